/*
 * Checks how a class's meta info is built, cached and shared, which preconditions array views and
 * field types enforce, and in which order a dispatcher walks an object. Small reflected classes
 * register their fields in MakeMetaInfo, and the tests read the result through MetaInfo or
 * straight from DefaultMetaCache. For walks, Recorder is the visitor: it turns callbacks into
 * text, which Join makes into one string to compare. The cache belongs to the process, so tests
 * that count builds reset the counter right before the part they measure. Broken preconditions are
 * tried in child processes, as they end the process with SIGTERM.
 */
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "OxMeta/OxMetaDispatcher.h"
#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/tests/OxMetaTestTypes.h"

using namespace OxMetaTest;
using OxMeta::FieldType;

namespace
{
    // Counts how often its meta info is built.
    class Counted : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // Shared by Counted and CountedHeir and kept across tests, so a test sets it to 0 before
        // the calls it counts.
        static std::atomic<int> s_built;

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            ++s_built;
            // The static type of this is Counted even when the object is an heir, and the info
            // takes its type name from that.
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_a", &m_a);
            return info;
        }

        int m_a = 0;
    };

    std::atomic<int> Counted::s_built{0};

    // Inherits Counted's MakeMetaInfo without overriding it.
    class CountedHeir : public Counted
    {
    public:
        int m_extra = 0;
    };

    // Asks for its meta info while many threads race for it.
    class Raced : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_a", &m_a);
            info->Add("m_b", &m_b);
            return info;
        }

        int m_a = 0;
        std::string m_b;
    };

    // Puts a non-reflected base in front of the object part, so the object part is not at the
    // object's start.
    struct Padding
    {
        // The virtual function matters: with a vtable of its own, Padding is placed at the
        // object's start under the Itanium C++ ABI. Without one, the object part would take that
        // place and Shifted would no longer test a shifted object.
        virtual ~Padding() = default;
        // Nonzero, so that a Clear working from a wrong start address shows up; the test reads the
        // last one back.
        long m_pad[3] = {1, 2, 3};
    };

    class Shifted : public Padding, public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // Runs after the member initializer, so m_v goes from 7 to 0 by way of its registered
        // offset.
        Shifted() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_v", &m_v);
            return info;
        }

        int m_v = 7;
    };

    // A reflected base: its fields are walked first.
    class Derived : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // Derived names Inner's meta info as its base without inheriting Inner in C++. The
            // walk follows m_base alone, and Recorder reads names and not values.
            info->m_base = Inner().MetaInfo();
            info->Add("m_own", &m_own);
            return info;
        }

        int m_own = 0;
    };

    // Records the callbacks of a walk as text.
    class Recorder
    {
    public:
        std::vector<std::string> m_calls;
        // The answer of FieldComplex: false makes the walk pass over the nested object's fields
        // and its End.
        bool m_enterNested = true;
        // The largest std::size_t means leave the array as it is, since 0 is a size one may ask
        // for.
        std::size_t m_resizeTo = static_cast<std::size_t>(-1);
        // Returned by VectorBegin in place of the array's size, like a reader's count.
        std::size_t m_count = static_cast<std::size_t>(-1);
        // The array's size at each item.
        std::vector<std::size_t> m_sizes;

        // The root is opened by this call and not by Begin, and closed by the last End.
        void RootBegin(OxMeta::ObjectBase*, const boost::shared_ptr<const OxMeta::Info>&) { m_calls.push_back("RootBegin"); }
        // Opens a reflected base and each object item of an array; an object field is announced by
        // FieldComplex instead.
        void Begin() { m_calls.push_back("Begin"); }
        // Closes the root, a base or an entered object field. Object items are closed by
        // VectorItemComplexEnd.
        void End(const std::wstring&) { m_calls.push_back("End"); }

        // The value pointer is not read: only the name and the order are recorded.
        template <class T>
        void FieldSimple(const OxMeta::DispatchedField& f, T*)
        {
            m_calls.push_back("Field " + f.m_field.m_name);
        }

        bool FieldComplex(const OxMeta::DispatchedField& f, OxMeta::ObjectBase*)
        {
            m_calls.push_back("Complex " + f.m_field.m_name);
            return m_enterNested;
        }

        std::size_t VectorBegin(const OxMeta::DispatchedVector& v)
        {
            m_calls.push_back("VectorBegin " + v.m_field.m_name);
            if (m_resizeTo != static_cast<std::size_t>(-1))
            {
                v.m_vector->Resize(m_resizeTo);
            }
            // What is returned decides how many items are walked. With m_count = 3 and an array of
            // 1, three items are reached and the array grows on the way.
            return m_count != static_cast<std::size_t>(-1) ? m_count : v.m_vector->Size();
        }

        template <class T>
        void VectorItemSimple(const OxMeta::DispatchedVector& v, std::size_t i, T*)
        {
            m_calls.push_back("Item " + v.m_field.m_name + " " + std::to_string(i));
            m_sizes.push_back(v.m_vector->Size());
        }

        // Comes after the item's fields, and is where the index of an object item is told, since
        // Begin has no arguments.
        void VectorItemComplexEnd(const OxMeta::DispatchedVector& v, std::size_t i)
        {
            m_calls.push_back("ItemEnd " + v.m_field.m_name + " " + std::to_string(i));
            m_sizes.push_back(v.m_vector->Size());
        }

        void VectorEnd(const OxMeta::DispatchedVector& v) { m_calls.push_back("VectorEnd " + v.m_field.m_name); }
    };

    class Walked : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("a", &m_a);
            info->Add("b", &m_b);
            info->Add("c", &m_c);
            info->Add("d", &m_d);
            return info;
        }

        int m_a = 0;
        Inner m_b;
        std::vector<int> m_c;
        std::vector<Inner> m_d;
    };

    std::string Join(const std::vector<std::string>& calls)
    {
        std::string result;
        for (const std::string& c : calls)
        {
            result += (result.empty() ? "" : ", ") + c;
        }
        return result;
    }

    TEST(MetaInfo, IsBuiltOncePerTypeAndShared)
    {
        // Built by the first object that asks, here or in an earlier test of the process (the cache
        // is the process's); never again.
        Counted first;
        const boost::shared_ptr<const OxMeta::Info> a = first.MetaInfo();
        // Reset only after the first object has its info, since that call may or may not have
        // built it.
        Counted::s_built = 0;
        Counted second;
        const boost::shared_ptr<const OxMeta::Info> b = second.MetaInfo();
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(0, Counted::s_built.load());
        EXPECT_EQ(a.get(), OxMeta::DefaultMetaCache::Get(typeid(Counted).name()).get());
    }

    TEST(MetaInfo, InheritedMakeMetaInfoMissesTheCacheAndCarriesTheBaseNames)
    {
        CountedHeir heir;
        Counted::s_built = 0;
        // The heir's own type name is not in the cache, while the info built carries Counted's
        // name, so the second call finds nothing either and builds again.
        const boost::shared_ptr<const OxMeta::Info> a = heir.MetaInfo();
        const boost::shared_ptr<const OxMeta::Info> b = heir.MetaInfo();
        EXPECT_EQ(2, Counted::s_built.load());
        // Both pointers are held, so the two infos live at once and can't happen to share an
        // address.
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(typeid(Counted).name(), a->m_typeIdName);
        EXPECT_FALSE(OxMeta::DefaultMetaCache::Get(typeid(CountedHeir).name()));
    }

    TEST(MetaInfo, ThreadsRacingForANewTypeAllGetACorrectOne)
    {
        // Sized up front, so each thread writes its own element and no lock is needed.
        std::vector<boost::shared_ptr<const OxMeta::Info>> results(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
        {
            // i is captured by value, as the loop changes it while threads run. The temporary
            // Raced dies at once; the info outlives it through the shared pointer.
            threads.emplace_back([&results, i] { results[i] = Raced().MetaInfo(); });
        }
        for (std::thread& t : threads)
        {
            t.join();
        }
        const boost::shared_ptr<const OxMeta::Info> stored = OxMeta::DefaultMetaCache::Get(typeid(Raced).name());
        ASSERT_TRUE(stored);
        for (const auto& info : results)
        {
            ASSERT_TRUE(info);
            ASSERT_EQ(2u, info->m_fields.size());
            EXPECT_EQ("m_b", info->m_fields[1].m_name);
            // Threads may have built infos of their own from different objects, so content is
            // compared and not addresses.
            EXPECT_EQ(info->m_fields[1].m_offset, stored->m_fields[1].m_offset);
        }
        EXPECT_EQ(stored.get(), Raced().MetaInfo().get());
    }

    TEST(MetaInfo, FieldsCarryNamesKindsAndRegistrationOrder)
    {
        AllKinds obj;
        const boost::shared_ptr<const OxMeta::Info> info = obj.MetaInfo();
        // The mangled name as the Itanium C++ ABI spells it, with the length before each part (10
        // for OxMetaTest, 8 for AllKinds); m_typeName is the readable form.
        EXPECT_EQ("N10OxMetaTest8AllKindsE", info->m_typeIdName);
        EXPECT_EQ("OxMetaTest::AllKinds", info->m_typeName);
        EXPECT_FALSE(info->m_base);
        // In registration order, so an entry's position is the field's index: the checks after the
        // loop rely on m_colour being 14, m_ints 15, m_inner 16 and m_inners 17.
        const struct
        {
            const char* m_name;
            FieldType::Type m_code;
        } expected[] = {
            {"m_b", FieldType::tBool},         {"m_u8", FieldType::tUInt8},      {"m_i16", FieldType::tInt16},
            {"m_i32", FieldType::tInt32},      {"m_i64", FieldType::tInt64},     {"m_u16", FieldType::tUInt16},
            {"m_u32", FieldType::tUInt32},     {"m_u64", FieldType::tUInt64},    {"m_f", FieldType::tFloat},
            {"m_d", FieldType::tDouble},       {"m_s", FieldType::tString},      {"m_w", FieldType::tWString},
            {"m_bytes", FieldType::tByteArray}, {"m_ev", FieldType::tEnumValue}, {"m_colour", FieldType::tSmartEnum},
            {"m_ints", FieldType::tVector},    {"m_inner", FieldType::tComplexType},
            {"m_inners", FieldType::tVector},
        };
        // An ASSERT, because the loop indexes expected by the field count and would run past its
        // end if there were more fields.
        ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), info->m_fields.size());
        for (std::size_t i = 0; i < info->m_fields.size(); ++i)
        {
            SCOPED_TRACE(expected[i].m_name);
            const OxMeta::Field& f = info->m_fields[i];
            EXPECT_EQ(expected[i].m_name, f.m_name);
            EXPECT_EQ(expected[i].m_code, f.m_type.m_type);
            // Each extra descriptor is present for its own kind and absent for the others: for
            // m_i32 both sides are false in all four checks.
            EXPECT_EQ(f.m_type.m_type == FieldType::tVector, static_cast<bool>(f.m_type.m_itemType));
            EXPECT_EQ(f.m_type.m_type == FieldType::tVector, static_cast<bool>(f.m_type.m_makeArray));
            EXPECT_EQ(f.m_type.m_type == FieldType::tComplexType, static_cast<bool>(f.m_type.m_complexType));
            EXPECT_EQ(f.m_type.m_type == FieldType::tSmartEnum, static_cast<bool>(f.m_type.m_enumInfo));
        }
        EXPECT_EQ(FieldType::tInt32, info->m_fields[15].m_type.m_itemType->m_type);
        EXPECT_EQ(FieldType::tComplexType, info->m_fields[17].m_type.m_itemType->m_type);
        EXPECT_EQ(Inner().MetaInfo().get(), info->m_fields[16].m_type.m_complexType.get());
        EXPECT_EQ(typeid(Colour).name(), info->m_fields[14].m_type.m_enumInfo->m_typeIdName);
        EXPECT_EQ(&Colour::RawInfo(), info->m_fields[14].m_type.m_enumInfo->m_rawInfo);
        // Members are declared in the reverse order: the walk follows registration, not memory.
        EXPECT_GT(info->m_fields[0].m_offset, info->m_fields[17].m_offset);
    }

    TEST(MetaInfo, OffsetsWorkWhenTheObjectPartIsNotAtTheStart)
    {
        Shifted obj;
        EXPECT_EQ(0, obj.m_v);
        EXPECT_EQ(3, obj.m_pad[2]);
        obj.m_v = 12;
        EXPECT_NE(std::wstring::npos, obj.ToString().find(L"m_v: 12"));
    }

    TEST(ArrayView, ResizeCreatesClearedItemsAndAtObjGivesThem)
    {
        std::vector<Inner> items;
        OxMeta::ArrayT<Inner> view(&items);
        view.Resize(3);
        ASSERT_EQ(3u, view.Size());
        EXPECT_EQ("", items[2].m_x);
        EXPECT_EQ(static_cast<OxMeta::ObjectBase*>(&items[1]), view.AtObj(1));
        EXPECT_EQ(&items[2], view.At(2));
        view.Resize(0);
        EXPECT_TRUE(items.empty());
    }

    using MetaInfoDeathTest = ::testing::Test;

    // EXPECT_EXIT runs its statement in a child process and matches the pattern against what that
    // writes to stderr. GoogleTest runs suites whose names end in DeathTest before the others, so
    // these children start before the racing test creates its threads.
    TEST_F(MetaInfoDeathTest, ProgrammingErrorsAreHardAssertions)
    {
        std::vector<std::string> texts(1);
        OxMeta::ArrayT<std::string> view(&texts);
        EXPECT_EXIT(view.AtObj(0), ::testing::KilledBySignal(SIGTERM), "c_isObj");
        EXPECT_EXIT(view.At(1), ::testing::KilledBySignal(SIGTERM), "index < m_vec.size\\(\\)");
        EXPECT_EXIT(OxMeta::ArrayT<int>(nullptr), ::testing::KilledBySignal(SIGTERM), "p != 0");
        EXPECT_EXIT(OxMeta::DefaultMetaCache::Put(boost::shared_ptr<const OxMeta::Info>()),
                    ::testing::KilledBySignal(SIGTERM), "info");
        // A vector type must come with a function that makes its array view; here that function is
        // empty.
        EXPECT_EXIT(FieldType(FieldType::tVector, FieldType(FieldType::tInt32), FieldType::MakeArrayFn()),
                    ::testing::KilledBySignal(SIGTERM), "fn");
        EXPECT_EXIT(FieldType(FieldType::tInt32, boost::shared_ptr<const OxMeta::EnumMetaInfo>()),
                    ::testing::KilledBySignal(SIGTERM), "m_type == tSmartEnum");
        EXPECT_EXIT(FieldType(FieldType::tVector, FieldType::ObjectExtractFn(), Inner().MetaInfo()),
                    ::testing::KilledBySignal(SIGTERM), "t == tComplexType");
    }

    TEST(Dispatcher, CallbacksFollowTheRegistrationOrder)
    {
        Walked obj;
        obj.m_c = {1, 2};
        obj.m_d.resize(2);
        Recorder recorder;
        OxMeta::DispatchMeta(&obj, recorder, true);
        EXPECT_EQ("RootBegin, Field a, Complex b, Field m_x, End, VectorBegin c, Item c 0, Item c 1, VectorEnd c, "
                  "VectorBegin d, Begin, Field m_x, ItemEnd d 0, Begin, Field m_x, ItemEnd d 1, VectorEnd d, End",
                  Join(recorder.m_calls));
    }

    TEST(Dispatcher, SkippedNestedObjectsAndResizedArrays)
    {
        Walked obj;
        obj.m_c = {1, 2, 3};
        Recorder recorder;
        recorder.m_enterNested = false;
        // Applies to both arrays: c shrinks from 3 items to 1, and d grows from 0 to 1.
        recorder.m_resizeTo = 1;
        OxMeta::DispatchMeta(&obj, recorder, true);
        EXPECT_EQ("RootBegin, Field a, Complex b, VectorBegin c, Item c 0, VectorEnd c, VectorBegin d, Begin, "
                  "Field m_x, ItemEnd d 0, VectorEnd d, End",
                  Join(recorder.m_calls));
    }

    // A reader's count above the array's size: the array grows by one item as each is reached,
    // never ahead of the walk.
    TEST(Dispatcher, ArraysGrowItemByItemToTheCountOfVectorBegin)
    {
        Walked obj;
        obj.m_c = {7};
        Recorder recorder;
        recorder.m_count = 3;
        OxMeta::DispatchMeta(&obj, recorder, true);
        EXPECT_EQ("RootBegin, Field a, Complex b, Field m_x, End, VectorBegin c, Item c 0, Item c 1, Item c 2, "
                  "VectorEnd c, VectorBegin d, Begin, Field m_x, ItemEnd d 0, Begin, Field m_x, ItemEnd d 1, Begin, "
                  "Field m_x, ItemEnd d 2, VectorEnd d, End",
                  Join(recorder.m_calls));
        // The first three sizes are from c, which starts with 1 item; the rest are from d, which
        // starts empty and has 1 item by the time item 0 is recorded.
        EXPECT_EQ((std::vector<std::size_t>{1, 2, 3, 1, 2, 3}), recorder.m_sizes);
        EXPECT_EQ((std::vector<int>{7, 0, 0}), obj.m_c);
        ASSERT_EQ(3u, obj.m_d.size());
    }

    TEST(Dispatcher, BaseFieldsComeFirstAndEmptyObjectsOnlyBeginAndEnd)
    {
        Derived derived;
        Recorder recorder;
        OxMeta::DispatchMeta(&derived, recorder, true);
        EXPECT_EQ("RootBegin, Begin, Field m_x, End, Field m_own, End", Join(recorder.m_calls));

        Recorder withoutBase;
        // false leaves the base out, and with it its Begin and End pair.
        OxMeta::DispatchMeta(&derived, withoutBase, false);
        EXPECT_EQ("RootBegin, Field m_own, End", Join(withoutBase.m_calls));

        Empty empty;
        Recorder forEmpty;
        OxMeta::DispatchMeta(&empty, forEmpty, true);
        EXPECT_EQ("RootBegin, End", Join(forEmpty.m_calls));
    }

    using DispatcherDeathTest = ::testing::Test;

    TEST_F(DispatcherDeathTest, BrokenMetaInfosAreHardAssertions)
    {
        Recorder recorder;
        EXPECT_EXIT(OxMeta::DispatchMeta(static_cast<OxMeta::ObjectBase*>(nullptr), recorder, true),
                    ::testing::KilledBySignal(SIGTERM), "pObj != 0");

        Inner inner;
        auto bad = boost::make_shared<OxMeta::Info>(&inner);
        // Put into m_fields directly, not through Add, which takes the kind from the member's
        // type; 17 is a code the dispatcher has no case for.
        bad->m_fields.emplace_back("m_x", FieldType(static_cast<FieldType::Type>(17)), 0);
        EXPECT_EXIT(OxMeta::MetaDispatcher<Recorder>::Do(&inner, bad, recorder, true),
                    ::testing::KilledBySignal(SIGTERM), "false && \"Bad type\"");

        // Goes to the call table directly: the table for single fields has no entry for tVector,
        // and the message gives the code's number.
        OxMeta::MetaDispatcher<Recorder>::CallForField call{recorder, {&inner, bad->m_fields[0]}};
        const OxMeta::TypedCall<OxMeta::TypedCallField, OxMeta::MetaDispatcher<Recorder>::CallForField> table;
        EXPECT_EXIT(table.Dispatch(FieldType::tVector, &inner.m_x, call), ::testing::KilledBySignal(SIGTERM),
                    "Can't dispatch type 15");
    }
}  // namespace
