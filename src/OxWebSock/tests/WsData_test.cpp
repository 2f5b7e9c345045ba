/*
 * Checks the value types that the WebSocket code hands around, with no server or connection
 * running: the message WsData, the error kind WsErrorType and the address pair SockAddrInfo.
 * Whether a message shares its bytes or copies them is judged by comparing data pointers, since
 * equal content alone could not tell the two apart. The enum tests pin both the numbers and the
 * names, because errors from Qt are looked up by name.
 */
#include "OxWebSock/WsData.h"

#include <csignal>
#include <set>
#include <string>

#include <QAbstractSocket>
#include <QMetaEnum>

#include <gtest/gtest.h>

#include "OxWebSock/SockAddrInfo.h"
#include "OxWebSock/WsError.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using OxWebSock::WsData;
    using OxWebSock::WsErrorType;

    // The length comes from the string, so a literal passed straight in ends at its first zero
    // byte; "\x01\x02\x03" gives 3 bytes.
    Utils::ByteArray WsBytes(const std::string& text)
    {
        return Utils::ByteArray(text.data(), text.size());
    }

    TEST(WsData, TextIsCopiedOnceAndSharedByCopies)
    {
        // The two characters beyond ASCII take two and four bytes in UTF-8, so a conversion that
        // handled only single-byte characters would fail below.
        std::wstring text = L"{\"type\":\"ping\",\"d\":\"\u00e9\U0001F600\"}";
        const WsData message(text);
        // Changing the source after construction shows that the message holds its own text.
        text[0] = L'x';
        EXPECT_TRUE(message.IsTextMessage());
        EXPECT_EQ(L"{\"type\":\"ping\",\"d\":\"\u00e9\U0001F600\"}", message.GetTextMessage());
        EXPECT_EQ(u8"{\"type\":\"ping\",\"d\":\"\u00e9\U0001F600\"}",
                  std::string(reinterpret_cast<const char*>(message.GetText().GetConstData()), message.GetText().Size()));

        // Copying a message must not copy its block: both copies point at the same UTF-8 bytes.
        const WsData copy = message;
        EXPECT_EQ(message.GetText().GetConstData(), copy.GetText().GetConstData());
    }

    TEST(WsData, Utf8TextIsSharedNotCopied)
    {
        const Utils::ByteArray bytes = WsBytes(u8"caf\u00e9");
        const WsData message = WsData::Text(bytes);
        EXPECT_TRUE(message.IsTextMessage());
        EXPECT_EQ(bytes.GetConstData(), message.GetText().GetConstData());
        EXPECT_EQ(L"caf\u00e9", message.GetTextMessage());
        EXPECT_EQ(message, WsData(std::wstring(L"caf\u00e9")));
        // A null array still makes a text message, which reads as the empty string.
        EXPECT_EQ(L"", WsData::Text(Utils::ByteArray()).GetTextMessage());
    }

    TEST(WsData, BytesAreSharedNotCopied)
    {
        const Utils::ByteArray bytes = WsBytes("\x01\x02\x03");
        const WsData message(bytes);
        EXPECT_FALSE(message.IsTextMessage());
        EXPECT_EQ(bytes.GetConstData(), message.GetBinaryData().GetConstData());
        EXPECT_EQ(3u, message.GetBinaryData().Size());
    }

    // Equality needs the same kind first and then the same content: "abc" as text differs from the
    // bytes that spell it, and an empty text differs from null bytes, while null and empty bytes
    // are equal.
    TEST(WsData, EqualityByKindAndContent)
    {
        const struct
        {
            WsData a;
            WsData b;
            bool equal;
            const char* what;
        } cases[] = {
            {WsData(std::wstring(L"abc")), WsData(std::wstring(L"abc")), true, "same text"},
            {WsData(std::wstring(L"abc")), WsData(std::wstring(L"abd")), false, "other text"},
            {WsData(std::wstring(L"")), WsData(std::wstring(L"")), true, "empty texts"},
            {WsData(std::wstring(L"abc")), WsData(WsBytes("abc")), false, "text and bytes that spell it"},
            {WsData(std::wstring(L"")), WsData(Utils::ByteArray()), false, "empty text and null bytes"},
            {WsData(WsBytes("abc")), WsData(WsBytes("abc")), true, "same bytes in two blocks"},
            {WsData(WsBytes("abc")), WsData(WsBytes("abC")), false, "other bytes"},
            {WsData(WsBytes("abc")), WsData(WsBytes("ab")), false, "a prefix"},
            {WsData(Utils::ByteArray()), WsData(Utils::ByteArray(16)), true, "null and empty bytes"},
            {WsData(Utils::ByteArray()), WsData(Utils::ByteArray()), true, "two null arrays"},
            {WsData(Utils::ByteArray()), WsData(WsBytes("a")), false, "null and one byte"},
        };
        for (const auto& c : cases)
        {
            // Each pair is compared both ways round and through !=, so the operators must be
            // symmetric and agree with each other.
            EXPECT_EQ(c.equal, c.a == c.b) << c.what;
            EXPECT_EQ(c.equal, c.b == c.a) << c.what;
            EXPECT_EQ(!c.equal, c.a != c.b) << c.what;
        }
    }

    // Each call runs in a child process that must die by SIGTERM with the assertion's text in its
    // error output, so the test program itself goes on.
    TEST(WsDataDeathTest, AskingForTheOtherKindIsAHardAssertion)
    {
        const WsData text(std::wstring(L"abc"));
        const WsData binary(WsBytes("abc"));
        EXPECT_EXIT(binary.GetTextMessage(), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("m_isTextMessage"));
        EXPECT_EXIT(text.GetBinaryData(), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("!m_isTextMessage"));
    }

    TEST(WsErrorType, TableOfTwentyEightKinds)
    {
        const OxMeta::EnumRawInfo& info = WsErrorType::RawInfo();
        ASSERT_EQ(28u, info.m_count);
        for (std::size_t i = 0; i < info.m_count; ++i)
        {
            // Each value equals its position in the table, which lets the checks below name a kind
            // by its index.
            EXPECT_EQ(static_cast<std::int32_t>(i), info.m_values[i]) << info.m_names[i];
        }
        // These pin the ends of the two ranges: 0 to 23 carry Qt's names, 24 to 27 are the
        // WebSocket kinds.
        EXPECT_STREQ("ConnectionRefusedError", info.m_names[0]);
        EXPECT_STREQ("UnknownSocketError", info.m_names[23]);
        EXPECT_STREQ("WsInitialError", info.m_names[24]);
        EXPECT_STREQ("WsDisconnectedSocketError", info.m_names[25]);
        EXPECT_STREQ("WsDisconnectedServerError", info.m_names[26]);
        EXPECT_STREQ("WsServerError", info.m_names[27]);

        WsErrorType kind;
        EXPECT_EQ(WsErrorType::ConnectionRefusedError, kind);
        // 28 is one past the last value, 27, so the conversion must report failure.
        EXPECT_FALSE(kind.FromInt(28, false));
        EXPECT_TRUE(kind.FromInt(12, false));
        EXPECT_EQ("SslHandshakeFailedError", kind.ToString());
        EXPECT_LT(WsErrorType(WsErrorType::UnknownSocketError), WsErrorType(WsErrorType::WsServerError));
    }

    // Qt errors convert by name, so the first 24 names must be exactly Qt's.
    TEST(WsErrorType, QtSocketErrorsConvertByName)
    {
        const QMetaEnum qtErrors = QMetaEnum::fromType<QAbstractSocket::SocketError>();
        ASSERT_TRUE(qtErrors.isValid());
        std::set<std::string> qtNames;
        for (int i = 0; i < qtErrors.keyCount(); ++i)
        {
            const std::string name = qtErrors.key(i);
            qtNames.insert(name);
            // Starting from a kind outside Qt's range means that a conversion which left the value
            // untouched would fail the two checks after it.
            WsErrorType kind(WsErrorType::WsServerError);
            EXPECT_TRUE(kind.FromString(name, false)) << name;
            EXPECT_EQ(name, kind.ToString());
            EXPECT_LT(kind.CastToInt(), 24) << name;
        }
        std::set<std::string> ourNames;
        for (std::size_t i = 0; i < 24; ++i)
        {
            ourNames.insert(WsErrorType::RawInfo().m_names[i]);
        }
        // The loop above shows that each Qt name is known here; comparing the sets also shows that
        // the first 24 names hold none that Qt lacks. Numbers are not compared, as they differ:
        // UnknownSocketError is -1 in Qt but 23 here.
        EXPECT_EQ(qtNames, ourNames);

        WsErrorType kind(WsErrorType::UnknownSocketError);
        EXPECT_FALSE(kind.FromString("NoSuchError", false));
        // A failed conversion leaves the earlier value in place.
        EXPECT_EQ(WsErrorType::UnknownSocketError, kind);
    }

    TEST(SockAddrInfo, WritesEachEndOrEmpty)
    {
        EXPECT_EQ("local: <empty>; remote: <empty>", OxWebSock::SockAddrInfo().ToString());

        // The scheme given with the host does not appear in the written address.
        const OxWebSock::SockAddrInfo local(OxNet::HostAddr("wss://127.0.0.1", 5000), OxNet::HostAddr());
        EXPECT_EQ("local: 127.0.0.1:5000; remote: <empty>", local.ToString());

        // Port 0 beside a host is still written as ":0"; it does not make that end empty.
        const OxWebSock::SockAddrInfo both(OxNet::HostAddr("127.0.0.1", 5000), OxNet::HostAddr("10.0.0.7", 0));
        EXPECT_EQ("local: 127.0.0.1:5000; remote: 10.0.0.7:0", both.ToString());
    }
}  // namespace
