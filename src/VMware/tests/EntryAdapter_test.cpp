/*
 * Checks three things: the verdict on a client's function table, the copying of names into fixed
 * fields, and the adapter that stands between the driver and the client's C-style functions. The
 * table tests alter one property of a good table at a time and compare both verdict and text. The
 * adapter tests register callbacks through InitChannel and OpenChannel, then let the fake client
 * raise events or hold a write. Only one adapter may exist in the process, so each test keeps its
 * own in a local scope and leaves none behind for the next.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/PollUntil.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/OutsideCall.h"
#include "Utils/SteadyMs.h"
#include "VMware/Client/WtsCheck.h"
#include "VMware/Shared/ArrCopy.h"
#include "VMware/tests/FakeVChClient.h"
#include "VdiCommon/WtsEntryAdapter.h"

namespace
{
    namespace Api = libVMware;

    // --- the table check

    struct CheckCase
    {
        const char* m_name;
        bool m_extended;
        bool m_null;
        // The size the table claims. The memory behind it stays whole in RunCheck, so only the
        // claim is tested.
        std::uint32_t m_cbSize;
        // Stored right behind the table. It shows up in the text only when m_cbSize is large
        // enough to cover it.
        std::uint32_t m_magic;
        int m_missing;  // -1 none; else the index of the function left out: 0 init, 1 open, 2 close, 3 write
        std::string m_text;
        bool m_valid;
    };

    // Builds a good table with a magic number behind it, spoils it as the case demands and returns
    // the verdict. The template serves both table types, which have the same layout: the size
    // field, then four function pointers.
    template <class TTable>
    libVMware::WtsCheckRes RunCheck(TTable table, const CheckCase& c)
    {
        FakeVChClient::WithMagic<TTable> t{table, c.m_magic};
        t.m_table.cbSize = c.m_cbSize;
        // The pointers start at offset 8, after the 4-byte size and its padding, and are 8 bytes
        // each. Index 2 (close) is therefore at 8 + 2 * 8 = 24, and the table ends at 8 + 4 * 8 =
        // 40.
        void** fns = reinterpret_cast<void**>(reinterpret_cast<char*>(&t.m_table) + 8);
        if (c.m_missing >= 0)
        {
            fns[c.m_missing] = nullptr;
        }
        // The conditional has the type TTable* even when it yields null, so the check for the
        // right table type is still chosen. That is why the two null cases expect different texts.
        return libVMware::IsValid(c.m_null ? nullptr : &t.m_table);
    }

    // gtest finds this by argument-dependent lookup and prints the case name in place of the raw
    // bytes of the struct.
    void PrintTo(const CheckCase& c, std::ostream* os)
    {
        *os << c.m_name;
    }

    class WtsCheckTest : public ::testing::TestWithParam<CheckCase>
    {
    };

    TEST_P(WtsCheckTest, GivesVerdictAndText)
    {
        // The extended flag selects the table type, and with it the wording that mentions "ex".
        const CheckCase& c = GetParam();
        const libVMware::WtsCheckRes res =
            c.m_extended ? RunCheck(FakeVChClient::TableEx(), c) : RunCheck(FakeVChClient::Table(), c);
        EXPECT_EQ(res.m_valid, c.m_valid);
        EXPECT_EQ(res.ToString(), c.m_text);
    }

    // A size of 39 is one byte short of the 40 that four pointers and the size field need. An
    // unexpected magic number only changes the text, and the table stays valid. The last case
    // shows that a missing function and the magic number are reported together: size 48 covers the
    // number, whose value is 0, and index 3 is the missing write. The lambda makes the case names
    // part of the test names, so they must be unique and hold no spaces or punctuation.
    INSTANTIATE_TEST_SUITE_P(
        Tables, WtsCheckTest,
        ::testing::Values(
            CheckCase{"Ok", false, false, 40, 0, -1, "ok", true},
            CheckCase{"OkEx", true, false, 40, 0, -1, "ok", true},
            CheckCase{"Null", false, true, 40, 0, -1, "failed 'empty pointer'", false},
            CheckCase{"NullEx", true, true, 40, 0, -1, "failed 'empty ex pointer'", false},
            CheckCase{"Small", false, false, 39, 0, -1, "failed 'cbSize less than required'", false},
            CheckCase{"SmallEx", true, false, 8, 0, -1, "failed 'cbSize less than required for ex'", false},
            CheckCase{"MagicExpected", false, false, 48, 0x46524450, -1,
                      "ok, has magic number '0x46524450' that is expected", true},
            CheckCase{"MagicNotExpected", false, false, 48, 0x1234, -1,
                      "ok, has magic number '0x1234' that is not expected", true},
            CheckCase{"MagicExpectedEx", true, false, 48, 0x46524450, -1,
                      "ok, ex has magic number '0x46524450' that is expected", true},
            CheckCase{"NoClose", false, false, 40, 0, 2, "failed 'empty pointer'", false},
            CheckCase{"NoInitEx", true, false, 40, 0, 0, "failed 'empty pointer'", false},
            CheckCase{"NoOpen", false, false, 40, 0, 1, "failed 'empty pointer'", false},
            CheckCase{"NoWriteExWithMagic", true, false, 48, 0, 3,
                      "failed 'empty pointer', ex has magic number '0x0' that is not expected", false}),
        [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.m_name); });

    // A table whose cbSize ends its memory: a check that reads past cbSize ends the test with a
    // fault. With the address sanitizer, a heap block of exactly that size (aligned as the client's
    // table is); otherwise the table ends right before a page that cannot be read.
    template <class TTable>
    class TableOfItsSize
    {
    public:
        // cbSize must be at least sizeof(TTable), because the whole table is copied in whatever
        // the size says.
        TableOfItsSize(const TTable& table, std::uint32_t cbSize)
        {
            char* at = nullptr;
#ifdef OX_ASAN
            m_block = std::make_unique<char[]>(cbSize);
            at = m_block.get();
#else
            // Two pages are mapped and the second is made unreadable. With 4096-byte pages and
            // cbSize 41 the table starts at offset 4055, its last byte is at 4095, and reading one
            // byte more touches the guard page.
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            m_size = 2 * page;
            m_map = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            EXPECT_NE(m_map, MAP_FAILED);
            char* guard = static_cast<char*>(m_map) + page;
            EXPECT_EQ(::mprotect(guard, page, PROT_NONE), 0);
            at = guard - cbSize;
#endif
            // The filler goes in first and the table overwrites its first 40 bytes. What remains
            // up to cbSize is 0x5a, so a size of 44 yields the magic number 0x5a5a5a5a.
            std::memset(at, 0x5a, cbSize);
            std::memcpy(at, &table, sizeof(TTable));
            m_table = reinterpret_cast<TTable*>(at);
            // Set after the copy, which brought along the table's own cbSize.
            m_table->cbSize = cbSize;
        }
        ~TableOfItsSize()
        {
            // The map is null in the address sanitizer build, where m_block frees the memory
            // instead. One call releases both pages, the guard included.
            if (m_map != nullptr)
            {
                ::munmap(m_map, m_size);
            }
        }
        // A copy would hold the same mapping and unmap it a second time.
        TableOfItsSize(const TableOfItsSize&) = delete;
        TableOfItsSize& operator=(const TableOfItsSize&) = delete;

        TTable* Get() const { return m_table; }

    private:
        std::unique_ptr<char[]> m_block;
        void* m_map = nullptr;
        std::size_t m_size = 0;
        TTable* m_table = nullptr;
    };

    // cbSize 41..43 says that no whole magic number follows the table; 44 says one does.
    TEST(WtsCheck, ReadsNothingPastTheSizeTheTableGives)
    {
        for (std::uint32_t cbSize = 40; cbSize <= 44; ++cbSize)
        {
            SCOPED_TRACE(cbSize);
            // The number takes 4 bytes after the 40 of the table, so 44 is the first size that
            // contains it. For 41 to 43 the check has to answer as it does for 40, without
            // touching the partial bytes.
            const bool magic = cbSize == 44;
            const TableOfItsSize<libVMware::CHANNEL_ENTRY_POINTS> plain(FakeVChClient::Table(), cbSize);
            const libVMware::WtsCheckRes res = libVMware::IsValid(plain.Get());
            EXPECT_TRUE(res.m_valid);
            EXPECT_EQ(res.ToString(), magic ? "ok, has magic number '0x5a5a5a5a' that is not expected" : "ok");
            const TableOfItsSize<libVMware::CHANNEL_ENTRY_POINTS_EX> ex(FakeVChClient::TableEx(), cbSize);
            const libVMware::WtsCheckRes resEx = libVMware::IsValid(ex.Get());
            EXPECT_TRUE(resEx.m_valid);
            EXPECT_EQ(resEx.ToString(), magic ? "ok, ex has magic number '0x5a5a5a5a' that is not expected" : "ok");
        }
    }

    // --- the adapter

    TEST(ArrCopy, FillsTheFixedFieldWithZeros)
    {
        char field[8];
        // The field starts out non-zero, so a zero found later must have been written by ArrCopy.
        std::memset(field, 'x', sizeof(field));
        VMware::Shared::ArrCopy("OxPnVCh", field);
        // The name has 7 characters, which leaves one byte to be zeroed. The explicit length 8
        // keeps that zero in the expected string.
        EXPECT_EQ(std::string(field, 8), std::string("OxPnVCh\0", 8));
        VMware::Shared::ArrCopy("12345678", field);  // exactly 8: no terminating zero
        EXPECT_EQ(std::string(field, 8), "12345678");
        // The field still holds the eight digits of the previous step, so an empty name has to
        // clear all of them.
        VMware::Shared::ArrCopy("", field);
        EXPECT_EQ(std::string(field, 8), std::string(8, '\0'));
    }

    TEST(ArrCopyDeathTest, LongerNameIsFatal)
    {
        // In this style the child process starts the test binary afresh instead of continuing from
        // a plain fork, which matters once other threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        char field[8];
        // Nine characters do not fit into eight. The process must end by SIGTERM and print the
        // failed condition, whose parentheses would otherwise have a meaning in the regular
        // expression.
        EXPECT_EXIT(VMware::Shared::ArrCopy("123456789", field), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("TArrSize >= src.size()")));
    }

    TEST(WtsEntryAdapter, CopiesOnlyTheFirst40Bytes)
    {
        FakeVChClient::WithMagic<libVMware::CHANNEL_ENTRY_POINTS> t{FakeVChClient::Table(), 0xdeadbeef};
        // The size claims the magic number too, so the adapter has a reason to copy more than it
        // should.
        t.m_table.cbSize = 48;
        const VdiCommon::WtsChannelEntry copy = VdiCommon::MakeWtsChannelEntry(&t.m_table);
        // The comparison includes cbSize, so the copy still says 48 although it holds only 40
        // bytes.
        EXPECT_EQ(std::memcmp(&copy.m_entry, &t.m_table, 40), 0);
        EXPECT_EQ(sizeof(copy.m_entry), 40u);
    }

    TEST(WtsEntryAdapter, TrampolinesDropEventsWithoutAdapterOrCallback)
    {
        FakeVChClient::Reset();
        auto table = FakeVChClient::Table();
        // The counters live outside the adapter's scope, so that events raised after its
        // destruction can still be checked against them.
        int connections = 0;
        int channelEvents = 0;
        {
            VdiCommon::WtsEntryAdapter adapter(VdiCommon::MakeWtsChannelEntry(&table));
            EXPECT_TRUE(VdiCommon::WtsEntryAdapter::IsInstInit());
            EXPECT_EQ(&VdiCommon::WtsEntryAdapter::Inst(), &adapter);
            const auto [rc, handle] = adapter.InitChannel("OxPnVCh", [&](void*, std::uint32_t, void*, std::uint32_t) {
                ++connections;
            });
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(handle, reinterpret_cast<void*>(0x1001));
            // The fake plays the client here: the event goes through the function the adapter
            // registered and ends in the lambda above.
            FakeVChClient::Connection(Api::CHANNEL_EVENT_INITIALIZED);
            EXPECT_EQ(connections, 1);
            const auto [openRc, openHandle] =
                adapter.OpenChannel(handle, "OxPnVCh",
                                    [&](std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t,
                                        std::uint32_t) { ++channelEvents; });
            EXPECT_EQ(openRc, 0u);
            EXPECT_EQ(openHandle, 7u);
            FakeVChClient::Chunk("a", 1, 1, Api::CHANNEL_FLAG_ONLY);
            EXPECT_EQ(channelEvents, 1);
            // The write's user data is the data pointer.
            const char data[] = "wire";
            EXPECT_EQ(adapter.WriteToChannel(handle, openHandle, data, 4), 0u);
            ASSERT_EQ(FakeVChClient::Writes().size(), 1u);
            EXPECT_EQ(FakeVChClient::Writes()[0].m_userData, static_cast<const void*>(data));
            EXPECT_EQ(FakeVChClient::Writes()[0].m_bytes, "wire");
            // A length the client's field cannot carry never reaches it.
            EXPECT_NE(adapter.WriteToChannel(handle, openHandle, data, 0x100000000ull), 0u);
            EXPECT_EQ(FakeVChClient::Writes().size(), 1u);
        }
        EXPECT_FALSE(VdiCommon::WtsEntryAdapter::IsInstInit());
        // Both events now arrive with no adapter in place. The counters must stay at 1, and
        // nothing may reach the destroyed callbacks.
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        FakeVChClient::Chunk("a", 1, 1, Api::CHANNEL_FLAG_ONLY);
        EXPECT_EQ(connections, 1);
        EXPECT_EQ(channelEvents, 1);
        // Destroying the adapter does not close the channel by itself.
        EXPECT_FALSE(FakeVChClient::S().m_closeCalled);
    }

    // The client may keep the writing thread as long as it likes: for that time, and only then, the
    // thread is inside a call of the host program, so that a link it serves is not taken for hung.
    TEST(WtsEntryAdapter, AWriteMarksItsThreadAsInsideTheClientForTheCallsLength)
    {
        FakeVChClient::Reset();
        auto table = FakeVChClient::Table();
        VdiCommon::WtsEntryAdapter adapter(VdiCommon::MakeWtsChannelEntry(&table));
        const auto [rc, handle] = adapter.InitChannel("OxPnVCh", [](void*, std::uint32_t, void*, std::uint32_t) {});
        ASSERT_EQ(rc, 0u);
        const auto [openRc, openHandle] = adapter.OpenChannel(
            handle, "OxPnVCh", [](std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t, std::uint32_t) {});
        ASSERT_EQ(openRc, 0u);
        {
            // The mode is set under the fake's mutex and before the writer thread starts, so the
            // write is certain to block.
            std::lock_guard<std::mutex> lock(FakeVChClient::S().m_mutex);
            FakeVChClient::S().m_writeMode = FakeVChClient::WriteMode::BlockInside;
        }
        std::promise<std::shared_ptr<const Utils::OutsideCall::Probe>> probeOfWriter;
        const char data[] = "wire";
        // Starts as a failure value, so the 0 expected at the end can only come from the finished
        // write.
        std::uint32_t writeRc = 1;
        // The two handles are structured bindings, so they are captured by copies with names of
        // their own.
        std::thread writer([&, handle = handle, openHandle = openHandle]() {
            const auto probe = Utils::OutsideCall::OfThisThread();
            const bool before = probe->SinceMs().has_value();
            // The probe is handed over before the write, because the writer is stuck once it
            // enters the client. Null reports that the thread was already marked as inside a call.
            probeOfWriter.set_value(before ? nullptr : probe);
            writeRc = adapter.WriteToChannel(handle, openHandle, data, 4);
        });
        const auto probe = probeOfWriter.get_future().get();
        ASSERT_NE(probe, nullptr) << "a thread is in no call of the host program before its write";
        // Waiting until the fake counts one blocked write makes sure that the probe is read during
        // the call and not before it.
        ASSERT_TRUE(TestSupport::PollUntil([]() { return FakeVChClient::BlockedWrites() == 1; }, std::chrono::seconds(20)));
        const std::optional<std::int64_t> since = probe->SinceMs();
        EXPECT_TRUE(since.has_value()) << "the write waits in the client";
        // The start of the call is given on the same steady clock, so it cannot lie after the
        // present moment.
        EXPECT_LE(since.value_or(0), Utils::SteadyNowMs());
        FakeVChClient::ReleaseBlocked();
        // Joining first makes writeRc readable without a lock and guarantees that the call is
        // over. The shared pointer keeps the probe usable after its thread has ended.
        writer.join();
        EXPECT_EQ(writeRc, 0u);
        EXPECT_FALSE(probe->SinceMs().has_value()) << "the write has returned";
    }

    TEST(WtsEntryAdapter, ExtendedInitUsesTheEntrysHandle)
    {
        FakeVChClient::Reset();
        auto table = FakeVChClient::TableEx();
        VdiCommon::WtsEntryAdapter adapter(VdiCommon::MakeWtsChannelEntryEx(&table, reinterpret_cast<void*>(0x77)));
        const auto [rc, handle] = adapter.InitChannel("OxPnVCh", [](void*, std::uint32_t, void*, std::uint32_t) {});
        EXPECT_EQ(rc, 0u);
        // The extended client gets its handle from the entry, so InitChannel returns that same
        // 0x77, where the plain table's test gets 0x1001 from the fake. The next check shows that
        // the client's init function received it as well.
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x77));
        EXPECT_EQ(FakeVChClient::S().m_initHandleGiven, reinterpret_cast<void*>(0x77));
    }

    TEST(WtsEntryAdapterDeathTest, OneAdapterPerProcess)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // No adapter exists at this point, so asking for the instance is fatal. This relies on
        // earlier tests having destroyed theirs.
        EXPECT_EXIT(VdiCommon::WtsEntryAdapter::Inst(), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("IsInstInit()")));
        auto table = FakeVChClient::Table();
        VdiCommon::WtsEntryAdapter adapter(VdiCommon::MakeWtsChannelEntry(&table));
        // The second adapter is constructed only in the child process, where the first one exists
        // as well. The parent's adapter is not affected and is destroyed normally at the end of
        // the test.
        EXPECT_EXIT(VdiCommon::WtsEntryAdapter second(VdiCommon::MakeWtsChannelEntry(&table)),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("m_inst == nullptr"));
    }
}  // namespace
