/*
 * Checks what Clear leaves in a field of each kind and the exact text ToString gives, first for
 * single values and then for whole messages with nested lists. Single values go through FieldLine,
 * which wraps one in a One<T> and cuts its line out of the listing; messages are compared with the
 * full text, blanks and line ends included. Custom and HoldsCustom show what becomes of the
 * listing when an object supplies its own text. The last test looks at messages fresh from their
 * constructors.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MediaBridgeControl/DataTypes.h"
#include "OxMeta/tests/OxMetaTestTypes.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"

using namespace OxMetaTest;
namespace Mbc = MediaBridgeControl;

namespace
{
    // Numbering starts at 1, so there is no entry for the 0 that Clear would set.
    OX_SMART_ENUM(NoZero, First = 1, Second);

    // Prints itself as a fixed text.
    class Custom : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_hidden", &m_hidden);
            return info;
        }

        // A set optional replaces the listing, both for the object on its own and as a field of
        // another, so the registered m_hidden is not printed.
        boost::optional<std::wstring> CustomToString() const override { return std::wstring(L"<custom>"); }

        int m_hidden = 0;
    };

    class HoldsCustom : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_c", &m_c);
            info->Add("m_n", &m_n);
            return info;
        }

        Custom m_c;
        int m_n = 4;
    };

    // Lines 2.. of a one-field listing: the field's line alone.
    template <class T>
    std::wstring FieldLine(const T& value)
    {
        const std::wstring text = One<T>(value).ToString();
        // The listing is the type line, the field and the closing brace, each ended by a line
        // feed. The result starts after the first line feed and stops before the second: for true
        // that is a three-blank indent and "m_v: true". This works only for values printed on one
        // line.
        const std::size_t first = text.find(L'\n') + 1;
        const std::size_t second = text.find(L'\n', first);
        return text.substr(first, second - first);
    }

    TEST(Clear, EveryKindGetsItsEmptyValue)
    {
        AllKinds obj;
        obj.m_b = true;
        obj.m_u8 = 1;
        obj.m_i16 = -1;
        obj.m_i32 = 2;
        obj.m_i64 = 3;
        obj.m_u16 = 4;
        obj.m_u32 = 5;
        obj.m_u64 = 6;
        obj.m_f = 7;
        obj.m_d = 8;
        obj.m_s = "s";
        obj.m_w = L"w";
        // 10 bytes of 0xAB in a block of 16: after Clear the size is 0 and the capacity still 16.
        obj.m_bytes = Utils::ByteArray(10, 0xAB, 16);
        obj.m_ev = OxMeta::EnumValue(9);
        obj.m_colour = Colour::Blue;
        obj.m_ints = {1, 2};
        obj.m_inner.m_x = "inner";
        obj.m_inners.resize(3);
        obj.Clear();

        EXPECT_FALSE(obj.m_b);
        EXPECT_EQ(0, obj.m_u8);
        EXPECT_EQ(0, obj.m_i16);
        EXPECT_EQ(0, obj.m_i32);
        EXPECT_EQ(0, obj.m_i64);
        EXPECT_EQ(0, obj.m_u16);
        EXPECT_EQ(0u, obj.m_u32);
        EXPECT_EQ(0u, obj.m_u64);
        EXPECT_EQ(0.0f, obj.m_f);
        EXPECT_EQ(0.0, obj.m_d);
        EXPECT_TRUE(obj.m_s.empty());
        EXPECT_TRUE(obj.m_w.empty());
        EXPECT_FALSE(obj.m_bytes.IsNull());  // the block stays for the next fill
        EXPECT_EQ(0u, obj.m_bytes.Size());
        EXPECT_EQ(16u, obj.m_bytes.Capacity());
        EXPECT_EQ(0, obj.m_ev.m_value);
        // Red is the entry with value 0; Clear sets an enum to that entry, not to a special empty
        // state.
        EXPECT_EQ("Red", obj.m_colour.ToString());
        EXPECT_TRUE(obj.m_ints.empty());
        EXPECT_EQ("", obj.m_inner.m_x);
        EXPECT_TRUE(obj.m_inners.empty());
    }

    TEST(Clear, NullByteArrayStaysNullAndSharersKeepTheirBytes)
    {
        One<Utils::ByteArray> null;
        null.Clear();
        EXPECT_TRUE(null.m_v.IsNull());

        One<Utils::ByteArray> shared(Utils::ByteArray(3, 1));
        // Shares the bytes with m_v. Clear changes the size of m_v alone, so this one still has 3
        // bytes.
        const Utils::ByteArray other = shared.m_v;
        shared.Clear();
        EXPECT_EQ(0u, shared.m_v.Size());
        EXPECT_EQ(3u, other.Size());
    }

    TEST(Clear, SmartEnumWithoutAValueZeroEntryThrows)
    {
        // The value constructor is needed here: the default one calls Clear itself and would throw
        // before the test could expect it.
        One<NoZero> obj{NoZero()};
        EXPECT_THROW(obj.Clear(), OxMeta::SmartEnum::ConvertionException);
        // The failed Clear has left the old value in place.
        EXPECT_EQ("First", obj.m_v.ToString());
    }

    TEST(ToString, ValuesAreShownByKind)
    {
        const struct
        {
            const char* m_what;
            // Filled while the table is built, before the loop runs. The least int64 is written as
            // -9223372036854775807L - 1 because 9223372036854775808 does not fit a long. Floating
            // values show six significant digits, so 1.0 / 3 gives 0.333333.
            std::wstring m_line;
            // Narrow text is widened byte by byte as signed char: 0xC3 becomes -61 and 0xA9
            // becomes -87, not one character for the pair. Byte arrays show their size and at most
            // 20 bytes; a 21st turns into "...".
            std::wstring m_expected;
        } cases[] = {
            {"true", FieldLine(true), L"   m_v: true"},
            {"uint8 is a number", FieldLine<unsigned char>(65), L"   m_v: 65"},
            {"int16", FieldLine<short>(-5), L"   m_v: -5"},
            {"int64 min", FieldLine(-9223372036854775807L - 1), L"   m_v: -9223372036854775808"},
            {"uint64 max", FieldLine(18446744073709551615ul), L"   m_v: 18446744073709551615"},
            {"double 0.5", FieldLine(0.5), L"   m_v: 0.5"},
            {"double 1e6", FieldLine(1000000.0), L"   m_v: 1e+06"},
            {"double third", FieldLine(1.0 / 3), L"   m_v: 0.333333"},
            {"float", FieldLine(2.25f), L"   m_v: 2.25"},
            {"narrow text byte by byte", FieldLine(std::string("a\xC3\xA9")),
             std::wstring(L"   m_v: \"a") + wchar_t(-61) + wchar_t(-87) + L"\""},
            {"wide text unescaped", FieldLine(std::wstring(L"q\"\u0416")), L"   m_v: \"q\"\u0416\""},
            {"bytes", FieldLine(Utils::ByteArray(std::string("\x01\xAB\xFF"))), L"   m_v: [3] \"01 ab ff \""},
            {"null bytes", FieldLine(Utils::ByteArray()), L"   m_v: [0] \"\""},
            {"20 bytes", FieldLine(Utils::ByteArray(20, 0x0F)),
             L"   m_v: [20] \"0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f \""},
            {"21 bytes", FieldLine(Utils::ByteArray(21, 0x0F)),
             L"   m_v: [21] \"0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f 0f ...\""},
            {"enum value", FieldLine(OxMeta::EnumValue(-2)), L"   m_v: -2"},
            {"smart enum by name", FieldLine(Colour(Colour::Green)), L"   m_v: Green"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.m_what);
            EXPECT_EQ(c.m_expected, c.m_line);
        }
    }

    TEST(ToString, NestedListsMatchTheDocumentedLayout)
    {
        Mbc::AudioDeviceListUpdate update;
        // One list gets a device and the other stays empty, so the expected text covers both forms
        // of an array.
        update.m_speakers.m_devices.resize(1);
        update.m_speakers.m_devices[0].m_pjName = L"p1";
        update.m_speakers.m_devices[0].m_uiName = L"Speaker";
        update.m_microphones.m_input = true;
        // Each level indents by three blanks, and only the root has a type line. A nested object's
        // brace carries an indent after the name, hence the four blanks after "m_speakers:". An
        // empty array still takes two lines.
        EXPECT_EQ(L"type = MediaBridgeControl::AudioDeviceListUpdate: {\n"
                  L"   m_speakers:    {\n"
                  L"      m_devices[1]: [\n"
                  L"         {\n"
                  L"            m_pjName: \"p1\"\n"
                  L"            m_uiName: \"Speaker\"\n"
                  L"         }\n"
                  L"      ]\n"
                  L"      m_input: false\n"
                  L"      m_default: 0\n"
                  L"   }\n"
                  L"   m_microphones:    {\n"
                  L"      m_devices[0]: [\n"
                  L"      ]\n"
                  L"      m_input: true\n"
                  L"      m_default: 0\n"
                  L"   }\n"
                  L"}\n",
                  update.ToString());

        Mbc::ClientEvent event;
        event.m_sender = "x";
        event.m_type = Mbc::ClientEventType::DtmfDetected;
        event.m_data = {"a", "bc"};
        EXPECT_EQ(L"type = MediaBridgeControl::ClientEvent: {\n"
                  L"   m_sender: \"x\"\n"
                  L"   m_type: DtmfDetected\n"
                  L"   m_data[2]: [\n"
                  L"      \"a\",\n"
                  L"      \"bc\"\n"
                  L"   ]\n"
                  L"}\n",
                  event.ToString());
    }

    TEST(ToString, ObjectItemsAreSeparatedByACommaAfterTheBrace)
    {
        Mbc::AudioDeviceList list;
        list.m_devices.resize(2);
        // The comma follows the first item's closing brace on the same line, and there is none
        // after the last item.
        EXPECT_EQ(L"type = MediaBridgeControl::AudioDeviceList: {\n"
                  L"   m_devices[2]: [\n"
                  L"      {\n"
                  L"         m_pjName: \"\"\n"
                  L"         m_uiName: \"\"\n"
                  L"      },\n"
                  L"      {\n"
                  L"         m_pjName: \"\"\n"
                  L"         m_uiName: \"\"\n"
                  L"      }\n"
                  L"   ]\n"
                  L"   m_input: false\n"
                  L"   m_default: 0\n"
                  L"}\n",
                  list.ToString());
    }

    TEST(ToString, CustomTextsReplaceTheListing)
    {
        // The custom text is the whole result, with no type line and no line feed added.
        EXPECT_EQ(L"<custom>", Custom().ToString());
        // _GLOBAL__N_1 is how the Itanium C++ ABI names an unnamed namespace; the type name keeps
        // it as it is.
        EXPECT_EQ(L"type = _GLOBAL__N_1::HoldsCustom: {\n"
                  L"   m_c: <custom>\n"
                  L"   m_n: 4\n"
                  L"}\n",
                  HoldsCustom().ToString());
        EXPECT_EQ(L"type = OxMetaTest::Empty: {\n}\n", Empty().ToString());
    }

    TEST(Messages, NewMessagesStartCleared)
    {
        // No Clear is called in this test, so the values come from the constructors.
        const Mbc::ClientEvent event;
        EXPECT_EQ("", event.m_sender);
        EXPECT_EQ("DtmfPlayCompleted", event.m_type.ToString());
        EXPECT_TRUE(event.m_data.empty());

        const Mbc::AudioDeviceListUpdate update;
        EXPECT_TRUE(update.m_speakers.m_devices.empty());
        EXPECT_FALSE(update.m_microphones.m_input);
        EXPECT_EQ(0, update.m_microphones.m_default);

        const PelionVdi::VirtChTunnel::Data data;
        EXPECT_EQ(0, data.m_id);
        EXPECT_TRUE(data.m_binData.IsEmpty());
        EXPECT_EQ(0.0f, Mbc::DevVolume().m_deviceVolume);
    }
}  // namespace
