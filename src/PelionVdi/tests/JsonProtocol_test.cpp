/*
 * Checks the JSON protocol in both directions: texts parsed into typed messages, and messages
 * written as text through a send callback. The fixture gives each test a Protocol whose callback
 * collects what is sent; SendOne returns the newest text and ParseError turns a refusal into its
 * message. Ids come from one counter in the Protocol, so in tests that compare whole texts the
 * order of the sends matters. The log and death tests build their own objects, because they need a
 * capture in place first or expect the process to end.
 */
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"

#include <csignal>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogTestCapture.h"
#include "Platform/OsVersion.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/StringUtils.h"

namespace JsonProtocolTest
{
    using namespace PelionVdi::Ws2VirtCh;

    // A protocol under a log node of its own (every level admitted) whose sent texts are kept.
    class JsonProtocol : public testing::Test
    {
    protected:
        JsonProtocol() : m_parent(OxLogV2::RootNode(), "JsonProtoTest", true)
        {
            m_parent.SetLevel(0xFFFFFFFFu, true);
            // The bytes are UTF-8 and are kept as wide text, so the tests can compare them with
            // wide raw literals. The callback's second parameter plays no part in these tests.
            m_proto = std::make_unique<Protocol>(
                m_parent, [this](const Utils::ByteArray& text, bool) { m_sent.push_back(Utils::Utf8BytesToWstring(text)); });
        }

        // The text of the last send, checked to be the only new one.
        template <class T>
        std::wstring SendOne(const T& msg)
        {
            // One Send has to call the callback exactly once, and before it returns; a text
            // delivered later would be missed here.
            const std::size_t before = m_sent.size();
            m_proto->Send(msg);
            EXPECT_EQ(before + 1, m_sent.size());
            // The expectation above does not stop the test, so an empty list still has to be
            // handled: back() on it would be undefined behaviour.
            return m_sent.empty() ? std::wstring() : m_sent.back();
        }

        // The message of what ParseMessage throws, or "no exception".
        std::wstring ParseError(const std::wstring& text)
        {
            // Only RUV::Exception counts as a refusal. Any other exception leaves this function
            // and fails the test, so a wrong exception type does not pass for a bad message.
            try
            {
                m_proto->ParseMessage(text);
            }
            catch (const RUV::Exception& e)
            {
                return e.Message();
            }
            // Equal to none of the expected error texts, so a text that is accepted by mistake
            // fails the comparison and shows up as such.
            return L"no exception";
        }

        // m_proto is declared last and therefore destroyed first, while the log it was built on
        // and the list its callback writes to still exist.
        OxLogV2::Log m_parent;
        std::vector<std::wstring> m_sent;
        std::unique_ptr<Protocol> m_proto;
    };

    // A text shorter than the prefix compares as different and does not throw, because the
    // comparison starts at position 0.
    bool StartsWith(const std::wstring& text, const std::wstring& prefix)
    {
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    // ---------------------------------------------------------------- incoming

    TEST_F(JsonProtocol, ParsesEveryIncomingType)
    {
        {
            // "data" is a string that happens to hold JSON, not a nested object. Parsing removes
            // one level of escapes, and the result is kept as UTF-8 bytes without being read any
            // further.
            const Message m = m_proto->ParseMessage(LR"({"ver":"1.1","type":"send","id":12,"data":"{\"a\":1}","method":"post"})");
            const auto send = m.As<MsgSend>();
            ASSERT_TRUE(send);
            EXPECT_EQ(12, send->m_id);
            EXPECT_EQ(L"{\"a\":1}", Utils::Utf8BytesToWstring(send->m_data));
            EXPECT_EQ(L"post", send->m_method);
            // Asking for a type the message does not have gives an empty result and no exception,
            // so a caller can try one type after another.
            EXPECT_FALSE(m.As<MsgRequestExit>());
            EXPECT_EQ("PelionVdi::Ws2VirtCh::MsgSend", m.Info());
        }
        {
            // Ids are signed, so a negative one is valid and kept.
            const Message m = m_proto->ParseMessage(LR"({"ver":"1.1","type":"request_exit","id":-3,"reason":"bye"})");
            const auto exit = m.As<MsgRequestExit>();
            ASSERT_TRUE(exit);
            EXPECT_EQ(-3, exit->m_id);
            EXPECT_EQ(L"bye", exit->m_reason);
            EXPECT_EQ("PelionVdi::Ws2VirtCh::MsgRequestExit", m.Info());
        }
        {
            // Uses the older accepted version, so both versions are seen to lead to a parsed
            // message.
            const Message m = m_proto->ParseMessage(LR"({"ver":"1.0","type":"request_info","id":7})");
            const auto info = m.As<MsgRequestInfo>();
            ASSERT_TRUE(info);
            EXPECT_EQ(7, info->m_id);
            EXPECT_FALSE(m.As<MsgSend>());
            EXPECT_EQ("PelionVdi::Ws2VirtCh::MsgRequestInfo", m.Info());
        }
    }

    TEST_F(JsonProtocol, SendMembersAreReadAsText)
    {
        struct Case
        {
            const wchar_t* text;
            const wchar_t* data;
            const wchar_t* method;
        };
        // Numbers and booleans are taken as their text, so 42 reads as "42". Objects, arrays and
        // null are refused instead, as CheckFailuresAndTheirTexts shows. In the last case an
        // escaped and a directly written character have to come out the same.
        const Case cases[] = {
            {LR"({"ver":"1.1","type":"send","id":0,"data":"x"})", L"x", L""},  // no method: empty
            {LR"({"ver":"1.1","type":"send","id":0,"data":42,"method":true})", L"42", L"true"},
            {LR"({"ver":"1.1","type":"send","id":0,"data":"","extra":[1,{}]})", L"", L""},  // unknown members ignored
            {LR"({"ver":"1.1","type":"send","id":0,"data":"\u00e9 é😀"})", L"\u00e9 \u00e9\U0001F600", L""},
        };
        for (const Case& c : cases)
        {
            const auto send = m_proto->ParseMessage(c.text).As<MsgSend>();
            ASSERT_TRUE(send) << Utils::WstringToUtf8(c.text);
            EXPECT_EQ(c.data, Utils::Utf8BytesToWstring(send->m_data)) << Utils::WstringToUtf8(c.text);
            EXPECT_EQ(c.method, send->m_method) << Utils::WstringToUtf8(c.text);
        }
    }

    TEST_F(JsonProtocol, VersionAcceptance)
    {
        struct Case
        {
            const wchar_t* ver;
            bool accepted;
        };
        // The version is compared as a whole text and not as a number: "1" and "1.1 " with its
        // blank are refused although they look close to an accepted one. Each entry carries its
        // own quotes, so it can be put into the JSON as it is.
        const Case cases[] = {
            {L"\"1.0\"", true}, {L"\"1.1\"", true}, {L"\"1.2\"", false}, {L"\"1\"", false},
            {L"\"\"", false},   {L"\"1.1 \"", false}, {L"\"2.0\"", false},
        };
        for (const Case& c : cases)
        {
            const std::wstring text = std::wstring(L"{\"ver\":") + c.ver + L",\"type\":\"request_info\",\"id\":1}";
            const std::wstring error = ParseError(text);
            if (c.accepted)
            {
                EXPECT_EQ(L"no exception", error) << Utils::WstringToUtf8(text);
            }
            else
            {
                // Cuts off the quotes to get what the error reports: the entry for 1.2 is five
                // characters long and the middle three remain. For the empty version nothing
                // remains, and the error ends after the colon and blank.
                const std::wstring ver(c.ver + 1, c.ver + std::wcslen(c.ver) - 1);
                EXPECT_EQ(L"Bad version: " + ver, error) << Utils::WstringToUtf8(text);
            }
        }
        // The full set is fixed here, so accepting a further version means changing this test.
        EXPECT_EQ((std::set<std::wstring>{L"1.0", L"1.1"}), Protocol::CompatVersions());
    }

    TEST_F(JsonProtocol, CheckFailuresAndTheirTexts)
    {
        struct Case
        {
            const wchar_t* text;
            const wchar_t* error;  // exact, or a prefix when prefix is set
            bool prefix;
        };
        // "[1,2]" passes as a root and fails only when "ver" is looked up. "status" exists as an
        // outgoing message but cannot be received, and the type 5 is read as text before the
        // lookup fails. Unlike "data", "id" has to be a JSON integer, so "1" and 1.5 are refused.
        // The last two ids, 2^64-1 and 2^63, fit an unsigned 64-bit number but not a signed one
        // and get a message of their own.
        const Case cases[] = {
            {L"not json", L"JSON format is incorrect: ", true},
            {L"", L"JSON format is incorrect: ", true},
            {L"\"a string\"", L"JSON data is incorrect: root element is not an object and is not an array.", false},
            {L"[1,2]", L"Node \"ver\" does not exist.\nParent node: ", true},
            {LR"({"type":"send","id":1,"data":"x"})", L"Node \"ver\" does not exist.\nParent node: ", true},
            {LR"({"ver":"1.1","id":1,"data":"x"})", L"Node \"type\" does not exist.\nParent node: ", true},
            {LR"({"ver":"1.1","type":"send","data":"x"})", L"Node \"id\" does not exist.\nParent node: ", true},
            {LR"({"ver":"1.1","type":"send","id":1})", L"Node \"data\" does not exist.\nParent node: ", true},
            {LR"({"ver":"1.1","type":"request_exit","id":1})", L"Node \"reason\" does not exist.\nParent node: ", true},
            {LR"({"ver":"1.1","type":"Send","id":1,"data":"x"})", L"Can't find type in factory: Send", false},
            {LR"({"ver":"1.1","type":"status","id":1})", L"Can't find type in factory: status", false},
            {LR"({"ver":"1.1","type":5,"id":1})", L"Can't find type in factory: 5", false},
            {LR"({"ver":"1.1","type":"send","id":"1","data":"x"})", L"Could not convert value of node 'id' to ", true},
            {LR"({"ver":"1.1","type":"send","id":1.5,"data":"x"})", L"Could not convert value of node 'id' to ", true},
            {LR"({"ver":"1.1","type":"send","id":1,"data":{"a":1}})", L"Could not convert value of node 'data' to ", true},
            {LR"({"ver":"1.1","type":"send","id":1,"data":[1]})", L"Could not convert value of node 'data' to ", true},
            {LR"({"ver":"1.1","type":"send","id":1,"data":null})", L"Could not convert value of node 'data' to ", true},
            {LR"({"ver":null,"type":"send","id":1,"data":"x"})", L"Could not convert value of node 'ver' to ", true},
            {LR"({"ver":"1.1","type":"send","id":18446744073709551615,"data":"x"})",
             L"Node \"id\" is out of the signed 64-bit range: 18446744073709551615", false},
            {LR"({"ver":"1.1","type":"send","id":9223372036854775808,"data":"x"})",
             L"Node \"id\" is out of the signed 64-bit range: 9223372036854775808", false},
        };
        for (const Case& c : cases)
        {
            const std::wstring error = ParseError(c.text);
            // Some messages go on with details, such as the parent node or a type name, that the
            // table does not repeat; those are compared by their beginning only.
            if (c.prefix)
            {
                EXPECT_TRUE(StartsWith(error, c.error)) << Utils::WstringToUtf8(c.text) << " -> " << Utils::WstringToUtf8(error);
            }
            else
            {
                EXPECT_EQ(c.error, error) << Utils::WstringToUtf8(c.text);
            }
        }
    }

    TEST_F(JsonProtocol, IdLimitsAreKeptExactly)
    {
        struct Case
        {
            const wchar_t* id;
            std::int64_t value;
        };
        // The two limits have 19 digits, more than a double can hold: read through one,
        // 9223372036854775807 would become 9223372036854775808. Getting them back unchanged shows
        // that ids stay integers all the way.
        const Case cases[] = {
            {L"0", 0},
            {L"-1", -1},
            {L"9223372036854775807", INT64_MAX},
            {L"-9223372036854775808", INT64_MIN},
        };
        for (const Case& c : cases)
        {
            const std::wstring text = std::wstring(LR"({"ver":"1.1","type":"request_info","id":)") + c.id + L"}";
            const auto info = m_proto->ParseMessage(text).As<MsgRequestInfo>();
            ASSERT_TRUE(info) << Utils::WstringToUtf8(text);
            EXPECT_EQ(c.value, info->m_id);
        }
    }

    TEST_F(JsonProtocol, HostileTextsAreErrorsNotCrashes)
    {
        // Numbers past every integer range, deep nesting, huge or odd members: each text is either
        // refused with the reason or read whole, never cut short or taken for something else.
        const std::wstring head = LR"({"ver":"1.1","type":"send","id":1,"data":)";
        // 1048576 characters, far beyond the size of an ordinary message, to show that a long
        // member is not cut.
        const std::wstring megabyte(1 << 20, L'a');
        struct Case
        {
            const char* name;
            std::wstring text;
            const wchar_t* error;  // a prefix of the error; null: the text is read
            std::wstring data;     // what "data" reads as, when the text is read
        };
        // The two oversized ids fail in different places: 1e400 is read as a number and then
        // refused as an id, while the 30-digit integer is already refused by the reader. The texts
        // with a raw NUL are built with an explicit length, since a plain literal would end at the
        // NUL and the case would test something else.
        const Case cases[] = {
            {"nesting past the reader's depth", std::wstring(100000, L'[') + std::wstring(100000, L']'),
             L"JSON format is incorrect: nesting too deep", L""},
            {"deep nesting inside a member", head + std::wstring(5000, L'[') + std::wstring(5000, L']') + L"}",
             L"JSON format is incorrect: nesting too deep", L""},
            {"an id past every floating range", LR"({"ver":"1.1","type":"send","id":1e400,"data":"x"})",
             L"Could not convert value of node 'id' to ", L""},
            {"an id past every integer range",
             LR"({"ver":"1.1","type":"send","id":123456789012345678901234567890,"data":"x"})",
             L"JSON format is incorrect: ", L""},
            {"a document cut short", head + LR"("x")", L"JSON format is incorrect: ", L""},
            {"a raw NUL inside the data", head + std::wstring(L"\"a\0b\"}", 6), nullptr, std::wstring(L"a\0b", 3)},
            // UTF-8 cannot carry it: U+FFFD, as the tunnel always got.
            {"a lone surrogate escape", head + LR"("\ud800"})", nullptr, std::wstring(1, static_cast<wchar_t>(0xFFFD))},
            {"an escaped NUL inside the data", head + LR"("a\u0000b"})", nullptr, std::wstring(L"a\0b", 3)},
            {"a data member of a mebibyte", head + L"\"" + megabyte + L"\"}", nullptr, megabyte},
        };
        for (const Case& c : cases)
        {
            // The texts can be very long, so a failure is labelled with the short name of the
            // case.
            SCOPED_TRACE(c.name);
            if (c.error != nullptr)
            {
                const std::wstring error = ParseError(c.text);
                EXPECT_TRUE(StartsWith(error, c.error)) << Utils::WstringToUtf8(error);
                continue;
            }
            const auto send = m_proto->ParseMessage(c.text).As<MsgSend>();
            ASSERT_TRUE(send);
            EXPECT_EQ(1, send->m_id);
            // Compared outside EXPECT_EQ on purpose, as a mismatch in the last case would
            // otherwise print a mebibyte of text; the number of bytes is enough to see where it
            // went wrong.
            EXPECT_TRUE(Utils::Utf8BytesToWstring(send->m_data) == c.data) << "read " << send->m_data.Size() << " bytes";
        }
    }

    // ---------------------------------------------------------------- outgoing

    TEST_F(JsonProtocol, EveryOutgoingTypeHasItsExactText)
    {
        // All the messages go through one Protocol, so their ids run from 0 to 10 in the order of
        // the sends. Adding, removing or moving a send changes the expected id of everything after
        // it. The order of the members is part of the comparison too.
        MsgRecv recv;
        recv.m_data = Utils::WstringToUtf8Bytes(L"{\"x\":1}");
        recv.m_idOrig = -5;
        EXPECT_EQ(LR"({"ver":"1.1","type":"recv","id":0,"data":"{\"x\":1}","id_orig":-5})", SendOne(recv));

        MsgTranspState state;
        state.m_connected = true;
        EXPECT_EQ(LR"({"ver":"1.1","type":"transport_state","id":1,"connected":true,"remote_connected":false})",
                  SendOne(state));
        // "resuming" is written only when it is true, which is why the text before has no such
        // member, while the two connection flags are written even when false.
        state.m_remoteConnected = true;
        state.m_resuming = true;
        EXPECT_EQ(
            LR"({"ver":"1.1","type":"transport_state","id":2,"connected":true,"remote_connected":true,"resuming":true})",
            SendOne(state));

        // The four platform values go out in the order of the structure, but under other names:
        // the first one becomes "device_vendor" and the last one "os_full".
        MsgResponseInfo info;
        info.m_vdiInfo = L"N/A";
        info.m_platformInfo = {L"box", L"Linux", L"AMD64", L"#1 SMP"};
        EXPECT_EQ(
            LR"({"ver":"1.1","type":"response_info","id":3,"vdi_info":"N/A","device_vendor":"box","os_kind":"Linux","cpu_arch":"AMD64","os_full":"#1 SMP"})",
            SendOne(info));

        // A default error carries just its name. An empty info text and a missing original id each
        // leave their member out of the JSON.
        EXPECT_EQ(LR"({"ver":"1.1","type":"error","id":4,"name":"generic"})", SendOne(MsgError()));
        EXPECT_EQ(LR"({"ver":"1.1","type":"error","id":5,"name":"bad_msg_format","info":"bad"})",
                  SendOne(MsgError(ErrKind::bad_msg_format, L"bad", boost::none)));
        // An original id of 0 is still written: 0 is a valid id, the first one the numbering
        // gives, and must not be mistaken for "none".
        EXPECT_EQ(LR"({"ver":"1.1","type":"error","id":6,"name":"bad_state_for_send","id_orig":0})",
                  SendOne(MsgError(ErrKind::bad_state_for_send, L"", std::int64_t(0))));
        EXPECT_EQ(LR"({"ver":"1.1","type":"error","id":7,"name":"win_service","info":"i","id_orig":9})",
                  SendOne(MsgError(ErrKind::win_service, L"i", std::int64_t(9))));

        // While nothing is detected, neither the info nor the kind is written, even if the info is
        // filled in. Once detected, the kind is there every time and the info only when it is not
        // empty.
        MsgStatus status;
        status.m_vdiInfo = L"ignored while not detected";
        EXPECT_EQ(LR"({"ver":"1.1","type":"status","id":8,"vdi_detected":false})", SendOne(status));
        status.m_vdiDetected = true;
        status.m_vdiInfo.clear();
        EXPECT_EQ(LR"({"ver":"1.1","type":"status","id":9,"vdi_detected":true,"vdi_kind":"VMware"})", SendOne(status));
        status.m_vdiInfo = L"VMware ver. 8";
        // The flag decides the kind by itself: it becomes "Azure" although the info text still
        // speaks of VMware.
        status.m_isRdp = true;
        EXPECT_EQ(LR"({"ver":"1.1","type":"status","id":10,"vdi_detected":true,"vdi_info":"VMware ver. 8","vdi_kind":"Azure"})",
                  SendOne(status));
    }

    TEST_F(JsonProtocol, PayloadTextSurvivesTheWriterExactly)
    {
        // Whatever the hosted side sends must reach the engine unchanged: escapes, controls,
        // characters outside the BMP.
        const std::wstring payloads[] = {
            L"",
            L"plain",
            L"quote \" backslash \\ slash / tab \t cr \r lf \n bs \b ff \f",
            std::wstring(L"nul \0 and \x01\x1f\x7f", 16),
            L"\u00e9\u4e2d\uFFFF",
            L"{\"nested\":\"json \\\" text\"}",
        };
        for (const std::wstring& payload : payloads)
        {
            MsgRecv recv;
            recv.m_data = Utils::WstringToUtf8Bytes(payload);
            const std::wstring text = SendOne(recv);
            // A message stays on one line: a line break inside the payload has to appear as an
            // escape.
            EXPECT_EQ(std::wstring::npos, text.find(L'\n'));
            const Utils::JsonNode node(text);
            // Read back with the JSON reader, so the check does not depend on which form of escape
            // the writer picks for a character.
            EXPECT_EQ(payload, node[L"data"].AsString()) << Utils::WstringToUtf8(text);
            for (wchar_t c : text)
            {
                // Everything outside printable ASCII has to be escaped, with DEL (0x7F) counted as
                // not printable. The text therefore has one byte for each character in UTF-8.
                EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "written as an escape: " << static_cast<int>(c);
            }
        }
    }

    TEST_F(JsonProtocol, CharactersAboveTheBmpAreWrittenAsSurrogatePairs)
    {
        MsgRecv recv;
        recv.m_data = Utils::WstringToUtf8Bytes(L"\U0001F600");
        EXPECT_EQ(LR"({"ver":"1.1","type":"recv","id":0,"data":"\uD83D\uDE00","id_orig":0})", SendOne(recv));
    }

    TEST_F(JsonProtocol, ResponseInfoCarriesThePlatform)
    {
        // The expected values are read from the running system, so the test holds on any machine;
        // what it fixes is which system value goes into which field.
        const PelionVdi::VdiOs::PlatformInfo platform = PelionVdi::VdiOs::GetPlatformInfo();
        const Platform::OsVersion os;
        EXPECT_EQ(os.m_nodeName, platform.VendorDeviceModel);
        EXPECT_EQ(Platform::OsVersion::IsOSDellThin() ? L"DellThinOS" : L"Linux", platform.PlatformOsName);
        EXPECT_EQ(os.m_cpuArch.ToString(), platform.PlatformArch);
        EXPECT_EQ(os.m_versionText, platform.PlatformOsFull);
#if defined(__x86_64__)
        // Comparing two values from the same source would not notice a change of the name itself,
        // so it is written out for this one architecture.
        EXPECT_EQ(L"AMD64", platform.PlatformArch);
#endif
    }

    // ---------------------------------------------------------------- numbering

    TEST_F(JsonProtocol, IdsRunAcrossTypesAndRestartOnlyWhenTold)
    {
        MsgTranspState state;
        // Asking for the next id does not use it up: the message sent right after still gets 0.
        EXPECT_EQ(0, m_proto->NextId());
        // The comma belongs to the search, so that "id":1 does not also match 10 or 12.
        EXPECT_NE(std::wstring::npos, SendOne(state).find(L"\"id\":0,"));
        EXPECT_NE(std::wstring::npos, SendOne(MsgError()).find(L"\"id\":1,"));

        // An explicit id goes out as it is and takes no number.
        MsgRecv recv;
        // A message whose id is already set keeps it. The counter stays at 2, so there is no gap
        // in the numbers of the messages that follow.
        recv.m_id = 77;
        EXPECT_NE(std::wstring::npos, SendOne(recv).find(L"\"id\":77,"));
        EXPECT_EQ(2, m_proto->NextId());

        // A reconnection the WebSocket side hides (grace period): the relay is not told, the
        // numbers go on.
        EXPECT_NE(std::wstring::npos, SendOne(state).find(L"\"id\":2,"));

        // A connection the relay is told about: numbering starts over.
        m_proto->RestartNumbering();
        // Numbering goes back to 0 for all message types together, since they share the one
        // counter.
        EXPECT_EQ(0, m_proto->NextId());
        EXPECT_NE(std::wstring::npos, SendOne(state).find(L"\"id\":0,"));
        EXPECT_NE(std::wstring::npos, SendOne(state).find(L"\"id\":1,"));
    }

    TEST_F(JsonProtocol, RepliesToOldVersionAreWrittenAsCurrent)
    {
        // The version of a request is not carried over to what is sent afterwards: the answer to a
        // 1.0 message still says 1.1.
        const auto info = m_proto->ParseMessage(LR"({"ver":"1.0","type":"request_info","id":7})").As<MsgRequestInfo>();
        ASSERT_TRUE(info);
        EXPECT_TRUE(StartsWith(SendOne(MsgError(ErrKind::generic, L"", info->m_id)), LR"({"ver":"1.1",)"));
    }

    // ---------------------------------------------------------------- data and logs

    TEST_F(JsonProtocol, RecvDataForTheDataLogIsCompactJsonOrNothing)
    {
        // The blanks in the payload show whether the text is written anew from the parsed document
        // or just passed through.
        MsgRecv recv;
        recv.m_data = Utils::WstringToUtf8Bytes(L"{ \"a\" : [ 1 , 2 ] }");
        const boost::optional<std::wstring> json = recv.GetData();
        ASSERT_TRUE(json);
        EXPECT_EQ(Utils::JsonNode(Utils::Utf8BytesToWstring(recv.m_data)).ToString(), *json);
        // A payload that cannot be read gives no value and does not throw, so writing the data log
        // cannot disturb the relaying of a message.
        recv.m_data = Utils::WstringToUtf8Bytes(L"not json");
        EXPECT_FALSE(recv.GetData());
        // A message type without a payload has nothing to show, and neither has a "send" whose
        // data is empty.
        EXPECT_FALSE(MsgTranspState().GetData());
        EXPECT_FALSE(MsgSend().GetData());
    }

    // The data log shows exactly the payloads that read as a JSON object or array, whatever blanks,
    // comments or other leading characters come first.
    TEST_F(JsonProtocol, DataLogShowsExactlyTheJsonDocuments)
    {
        const std::vector<std::wstring> payloads = {
            L"{\"a\":1}", L"[1, 2]", L"{}", L"[]", L" \t\r\n\v\f{\"a\":1}", L"/* note */ {\"a\":1}", L"// note\n[1]",
            L"/* open", L"/ {}", L"42", L"\"text\"", L"true", L"null", L"", L"   ", L"plain text", L"plain {\"a\":1}",
            L"{ broken", L"[1,", std::wstring(1, L'\x01') + L"{\"a\":1}", L"\u00a0{}", L"\ufeff{}", L"{\"a\":1} trailing",
        };
        for (const std::wstring& payload : payloads)
        {
            // The expected result comes from the JSON reader itself, not from a table: what it
            // reads has to be shown, and what it refuses has to be left out. A quick look at the
            // first character would fail here, for example on a leading comment or on "plain {".
            // Bare values such as 42 or null are refused as well, because the root has to be an
            // object or an array.
            boost::optional<std::wstring> expected;
            try
            {
                expected = Utils::JsonNode(payload).ToString();
            }
            catch (const Utils::JsonNode::Error&)
            {
            }
            MsgRecv recv;
            recv.m_data = Utils::WstringToUtf8Bytes(payload);
            const boost::optional<std::wstring> shown = recv.GetData();
            // Has to stop the test on a difference, because both values are dereferenced below
            // once the expected one is set.
            ASSERT_EQ(static_cast<bool>(expected), static_cast<bool>(shown)) << Utils::WstringToUtf8(payload);
            if (expected)
            {
                EXPECT_EQ(Utils::WstringToUtf8(*expected), Utils::WstringToUtf8(*shown));
            }
        }
    }

    TEST(JsonProtocolLog, RecordsBothDirectionsAndNeverFailsOnPayloadLogging)
    {
        // Taken before the log node and the Protocol are made and held to the end, so that it sees
        // every record they write.
        const auto capture = OxLogV2Test::CaptureAll();
        OxLogV2::Log parent(OxLogV2::RootNode(), "JsonProtoLogTest", true);
        parent.SetLevel(0xFFFFFFFFu, true);
        std::vector<std::wstring> sent;
        Protocol proto(parent, [&sent](const Utils::ByteArray& text, bool) { sent.push_back(Utils::Utf8BytesToWstring(text)); });

        // A "send" whose data is not JSON parses all the same; only a JSON payload is shown.
        proto.ParseMessage(LR"({"ver":"1.1","type":"send","id":5,"data":"not json {"})");
        proto.ParseMessage(LR"({"ver":"1.1","type":"send","id":6,"data":"{\"k\":2}"})");
        MsgRecv recv;
        recv.m_data = Utils::WstringToUtf8Bytes(L"[3]");
        proto.Send(recv);

        std::vector<std::wstring> mine;
        for (const std::wstring& line : capture->m_texts)
        {
            // The capture takes in the whole process, so only the lines of this test's node are
            // kept, without its "LogInfo" lines.
            if (line.find(L"JsonProtoLogTest") != std::wstring::npos && !StartsWith(line, L"LogInfo|"))
            {
                // Drops the middle field, the name of the node: a line "Rx|node|recv ..." becomes
                // "Rx|recv ...". The level and the message are what is compared.
                mine.push_back(line.substr(0, line.find(L'|')) + line.substr(line.find(L'|', line.find(L'|') + 1)));
            }
        }
        // The order matters: in both directions the full message comes first and its payload after
        // it. The texts are produced by the same JSON writer, so its spacing is not fixed here.
        const std::vector<std::wstring> expected = {
            L"Rx|recv " + Utils::JsonNode(LR"({"ver":"1.1","type":"send","id":5,"data":"not json {"})").ToString(),
            L"Rx|recv " + Utils::JsonNode(LR"({"ver":"1.1","type":"send","id":6,"data":"{\"k\":2}"})").ToString(),
            L"Rx|" + Utils::JsonNode(L"{\"k\":2}").ToString(),
            L"Tx|send " + sent.at(0),
            L"Tx|" + Utils::JsonNode(L"[3]").ToString(),
        };
        EXPECT_EQ(expected, mine);
        // The id of a received message is the relay manager's record ("WsData: ..., id 5"), not one
        // of its own on the root.
        EXPECT_FALSE(OxLogV2Test::Contains(capture->m_texts, L"|R|MsgBase"));
    }

    // ---------------------------------------------------------------- misuse

    TEST(JsonProtocolDeathTest, OwnMisuseIsAHardAssertion)
    {
        // Each statement runs in a child process, so the end of that process does not take the
        // test program with it. The case passes only if the child is killed by SIGTERM and its
        // output names the failed condition. An empty send function is thus refused at
        // construction, not at the first send.
        EXPECT_EXIT(Protocol(OxLogV2::RootNode(), Protocol::SendFn()), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("m_sendFn"));
        // A message without content is refused when it is built, so As and Info can count on
        // having one.
        EXPECT_EXIT(Message(std::shared_ptr<const MsgBase>()), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("m_msg"));
    }
}  // namespace JsonProtocolTest
