/*
 * Pins down how address texts and ports become HostAddr and Addr objects, how those convert to
 * Boost.Asio endpoints, and what the socket records hold. Most tests walk a table of cases and
 * print the failing text. Three kinds of refusal are kept apart: the HostAddr constructor throws
 * on text it cannot split but asserts on an inconsistent port or an unknown SpecHost, while
 * TryMakeHostAddr returns an error text for bad text and bad ports alike. The assertions end the
 * process with SIGTERM, so they are tested in child processes.
 */
#include "OxNet/HostAddr.h"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxNet/HostAddrEndPoint.h"
#include "OxNet/SocketRecords.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/LexicalCastV2.h"

namespace
{
    using OxNet::HostAddr;
    using OxNet::SpecHost;
    namespace ip = boost::asio::ip;

    // EXPECT_EXIT reads its last argument as a regular expression, in which the parentheses of
    // "IsConsistent()" would form a group; RegexLiteral makes the message match as plain text.
    std::string HostAddrDeathText(const std::string& message)
    {
        return TestSupport::AssertionText(TestSupport::RegexLiteral(message));
    }

    // The empty address counts as consistent although its port is -1; the same port given together
    // with a host does not.
    TEST(HostAddr, DefaultIsTheEmptyAddress)
    {
        const HostAddr empty;
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_TRUE(empty.IsConsistent());
        EXPECT_EQ("", empty.Host());
        EXPECT_EQ("", empty.Service());
        EXPECT_EQ(-1, empty.Port());
        EXPECT_EQ("Host:  Service:  Port: -1", empty.ToString());
    }

    TEST(HostAddr, SpecialHostsGiveTheirTexts)
    {
        const struct
        {
            SpecHost host;
            const char* text;
        } cases[] = {
            {SpecHost::LoopbackV4, "127.0.0.1"}, {SpecHost::LoopbackV6, "::1"}, {SpecHost::BroadcastV4, "255.255.255.255"},
            {SpecHost::AnyV4, "0.0.0.0"},        {SpecHost::AnyV6, "::"},
        };
        for (const auto& c : cases)
        {
            const HostAddr addr(c.host, 4000);
            EXPECT_EQ(c.text, addr.Host()) << static_cast<int>(c.host);
            EXPECT_EQ("", addr.Service());
            EXPECT_EQ(4000, addr.Port());
            EXPECT_FALSE(addr.IsEmpty());
        }
        // Pins the ends of the enum's range, 0 and 4. The death test below relies on them when it
        // takes -1 and 5 as the nearest values outside.
        EXPECT_EQ(0, static_cast<int>(SpecHost::LoopbackV4));
        EXPECT_EQ(4, static_cast<int>(SpecHost::AnyV6));
    }

    TEST(HostAddr, HostTextSplitsAtSchemeSeparators)
    {
        const struct
        {
            const char* text;
            const char* host;
            const char* service;
        } cases[] = {
            {"127.0.0.1", "127.0.0.1", ""},
            {"wss://127.0.0.1", "127.0.0.1", "wss"},
            {"http://example.org", "example.org", "http"},
            // Empty pieces are dropped before counting: a lone scheme is read as a host.
            {"://10.0.0.1", "10.0.0.1", ""},
            {"ws://", "ws", ""},
            {"ws://://10.0.0.1", "10.0.0.1", "ws"},
        };
        for (const auto& c : cases)
        {
            const HostAddr addr(c.text, 80);
            EXPECT_EQ(c.host, addr.Host()) << c.text;
            EXPECT_EQ(c.service, addr.Service()) << c.text;
        }
        EXPECT_EQ("Host: 127.0.0.1 Service: wss Port: 8080", HostAddr("wss://127.0.0.1", 8080).ToString());
    }

    TEST(HostAddr, HostTextWithNoneOrThreePiecesThrows)
    {
        for (const char* text : {"", "://", "://://", "a://b://c", "ws://h://x"})
        {
            try
            {
                HostAddr(text, 80);
                // Reached only when the constructor did not throw, which would otherwise let the
                // case pass unnoticed.
                ADD_FAILURE() << "accepted '" << text << "'";
            }
            catch (const RUV::Exception& e)
            {
                // The exception's text has no quotes around the address, unlike the error text of
                // TryMakeHostAddr.
                EXPECT_EQ(RUV::ToWide(std::string(text) + " is an incorrect address"), e.Message());
            }
        }
    }

    // Without a service a host and a port in range are needed; with one, only a port in range.
    TEST(HostAddr, ConsistencyOfHostServiceAndPort)
    {
        const struct
        {
            const char* text;
            int port;
            bool consistent;
        } cases[] = {
            {"10.0.0.1", 0, true},       {"10.0.0.1", 65535, true},      {"10.0.0.1", 65536, false},
            {"10.0.0.1", 70000, false},  {"10.0.0.1", -5, false},        {"10.0.0.1", -1, false},
            {"wss://10.0.0.1", 8080, true}, {"wss://10.0.0.1", -1, false}, {"wss://10.0.0.1", 70000, false},
            {"wss://10.0.0.1", -5, false},
        };
        for (const auto& c : cases)
        {
            // The constructor would end the process on the inconsistent rows, so the table goes
            // through TryMakeHostAddr.
            const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(c.text, c.port);
            EXPECT_EQ(c.consistent, made.m_addr.has_value()) << c.text << " " << c.port;
            // Together with the check above: exactly one of address and error text is filled.
            EXPECT_EQ(c.consistent, made.m_error.empty()) << c.text << " " << c.port;
            if (made.m_addr)
            {
                EXPECT_TRUE(made.m_addr->IsConsistent());
                // The constructor is called only for rows known to be consistent, and has to give
                // the same address.
                EXPECT_EQ(HostAddr(c.text, c.port).ToString(), made.m_addr->ToString());
            }
        }
    }

    // An error in the text names the text alone, an error in the port names both. Port -1 is told
    // as a missing port, while 70000 is told as out of range.
    TEST(HostAddr, TryMakeNamesTheReason)
    {
        EXPECT_EQ("'a://b://c' is an incorrect address", OxNet::TryMakeHostAddr("a://b://c", 80).m_error);
        EXPECT_EQ("'' is an incorrect address", OxNet::TryMakeHostAddr("", 80).m_error);
        EXPECT_EQ("'10.0.0.1' port 70000: the port 70000 is outside 0..65535",
                  OxNet::TryMakeHostAddr("10.0.0.1", 70000).m_error);
        EXPECT_EQ("'wss://10.0.0.1' port -1: no port", OxNet::TryMakeHostAddr("wss://10.0.0.1", -1).m_error);
    }

    // EXPECT_EXIT runs each statement in a child process, so the assertion's SIGTERM ends only
    // that child. GoogleTest runs suites whose names end in DeathTest ahead of the others.
    TEST(HostAddrDeathTest, MisuseIsAHardAssertion)
    {
        EXPECT_EXIT(HostAddr("127.0.0.1", 70000), testing::KilledBySignal(SIGTERM), HostAddrDeathText("IsConsistent()"));
        EXPECT_EXIT(HostAddr("wss://127.0.0.1", -1), testing::KilledBySignal(SIGTERM),
                    HostAddrDeathText("IsConsistent()"));
        EXPECT_EXIT(HostAddr(static_cast<SpecHost>(5), 0), testing::KilledBySignal(SIGTERM),
                    HostAddrDeathText("Wrong enum"));
        EXPECT_EXIT(HostAddr(static_cast<SpecHost>(-1), 0), testing::KilledBySignal(SIGTERM),
                    HostAddrDeathText("Wrong enum"));
        ip::tcp::endpoint tcp;
        // An empty address is misuse here, not a conversion that returns false as it does for a
        // host name.
        EXPECT_EXIT(OxNet::TryConvertTcpEndPoint(HostAddr(), tcp), testing::KilledBySignal(SIGTERM),
                    HostAddrDeathText("!addr.IsEmpty()"));
        ip::udp::endpoint udp;
        EXPECT_EXIT(OxNet::TryConvertUdpEndPoint(HostAddr(), udp), testing::KilledBySignal(SIGTERM),
                    HostAddrDeathText("!addr.IsEmpty()"));
    }

    // The text comes from the parsed address, not from the input, so IPv6 appears in its short
    // form: "2001:db8:0:0:0:0:0:7" becomes "2001:db8::7".
    TEST(HostAddr, FromIpAddresses)
    {
        EXPECT_EQ("192.168.1.20", HostAddr(ip::make_address("192.168.1.20"), 5).Host());
        EXPECT_EQ("::1", HostAddr(ip::make_address("::1"), 5).Host());
        EXPECT_EQ("2001:db8::7", HostAddr(ip::make_address("2001:db8:0:0:0:0:0:7"), 5).Host());

        // A scope id is kept, so that the text names the same address again.
        ip::address_v6 linkLocal = ip::make_address_v6("fe80::1");
        linkLocal.scope_id(1);
        const HostAddr scoped(ip::address(linkLocal), 443);
        // Only the '%' is looked for, because what follows it can be an interface name, which
        // differs between machines. The next check parses the text back and compares the scope id
        // too.
        EXPECT_NE(std::string::npos, scoped.Host().find('%')) << scoped.Host();
        EXPECT_EQ(ip::address(linkLocal), ip::make_address(scoped.Host()));
        EXPECT_EQ("", scoped.Service());
        EXPECT_EQ(443, scoped.Port());
    }

    TEST(HostAddr, AddrSplitsHostAndPortAtTheFirstColon)
    {
        const struct
        {
            const char* text;
            const char* defaultHost;
            const char* host;
            int port;
        } cases[] = {
            {"10.0.0.5:7000", "", "10.0.0.5", 7000},
            {"10.0.0.5:7000", "127.0.0.1", "10.0.0.5", 7000},
            {"7000", "127.0.0.1", "127.0.0.1", 7000},
            {":80", "", "", 80},
            {"host:-5", "", "host", -5},
            {"host:70000", "", "host", 70000},
        };
        for (const auto& c : cases)
        {
            const OxNet::Addr addr(c.text, c.defaultHost);
            EXPECT_EQ(c.host, addr.Host()) << c.text;
            EXPECT_EQ(c.port, addr.Port()) << c.text;
        }
    }

    TEST(HostAddr, AddrRefusesWhatIsNoHostAndPort)
    {
        try
        {
            OxNet::Addr("7000", "");
            ADD_FAILURE() << "a bare port without a default host was accepted";
        }
        catch (const BadLexicalCast&)
        {
            ADD_FAILURE() << "wrong exception";
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ(L"Default IP is empty for 7000", e.Message());
        }
        // An IPv6 address splits at its first colon, and the rest is no port.
        for (const char* text : {"::1:80", "host:", "host:http", "host:80:81", "10.0.0.1: 80", "localhost"})
        {
            // "::1:80" leaves ":1:80" as the port, and "host:" leaves nothing. "localhost" has no
            // colon, so the whole text is taken as the port; the default host given here lets it
            // get as far as the number parse.
            EXPECT_THROW(OxNet::Addr(text, "127.0.0.1"), BadLexicalCast) << text;
        }
    }

    // Conversion never resolves anything: it succeeds for numeric addresses without a service,
    // IPv4 and IPv6 alike, and keeps the port, including the limits 0 and 65535.
    TEST(HostAddr, ConvertsNumericAddressesToEndPoints)
    {
        ip::tcp::endpoint tcp;
        ASSERT_TRUE(OxNet::TryConvertTcpEndPoint(HostAddr(SpecHost::AnyV4, 0), tcp));
        EXPECT_EQ(ip::tcp::endpoint(ip::address_v4::any(), 0), tcp);
        ASSERT_TRUE(OxNet::TryConvertTcpEndPoint(HostAddr(SpecHost::LoopbackV6, 80), tcp));
        EXPECT_EQ(ip::tcp::endpoint(ip::address_v6::loopback(), 80), tcp);
        ASSERT_TRUE(OxNet::TryConvertTcpEndPoint(HostAddr("10.1.2.3", 65535), tcp));
        EXPECT_EQ(ip::tcp::endpoint(ip::make_address("10.1.2.3"), 65535), tcp);

        ip::udp::endpoint udp;
        ASSERT_TRUE(OxNet::TryConvertUdpEndPoint(HostAddr(SpecHost::BroadcastV4, 9999), udp));
        EXPECT_EQ(ip::udp::endpoint(ip::address_v4::broadcast(), 9999), udp);

        // Names and services need resolution; the endpoint is left alone.
        const ip::tcp::endpoint before = tcp;
        // A zero character ends a C string early, yet the text is no address.
        for (const std::string& text : {std::string("localhost"), std::string("wss://127.0.0.1"),
                                       std::string("http://example.org"), std::string("10.1.2"),
                                       std::string("1.2.3.4.5"), std::string("127.0.0.1\0junk", 14)})
        {
            // HostAddr accepts all these texts as hosts; only the conversion refuses them. The
            // length 14 in the last one counts 9 characters of address, the zero and the 4 of
            // "junk", so the zero stays inside the string.
            EXPECT_FALSE(OxNet::TryConvertTcpEndPoint(HostAddr(text, 80), tcp)) << text;
            EXPECT_FALSE(OxNet::TryConvertUdpEndPoint(HostAddr(text, 80), udp)) << text;
            EXPECT_EQ(before, tcp);
        }
    }

    // Equal data pointers show that the record refers to the same storage instead of copying it.
    // Whoever fills a buffer must therefore not write to it again while a record made from it is
    // in use.
    TEST(HostAddr, SocketRecordsShareTheReceivedBytes)
    {
        const OxNet::SocketIdBase socket;
        const Utils::ByteArray bytes(std::string("abc"));
        const OxNet::SocketDataPtr data =
            boost::make_shared<OxNet::SocketData>(&socket, HostAddr(SpecHost::LoopbackV4, 5000), bytes);
        // The id is the address of the socket's SocketIdBase, so records are matched to their
        // socket by identity.
        EXPECT_EQ(&socket, data->m_id);
        EXPECT_EQ(bytes.GetConstData(), data->m_data.GetConstData());
        EXPECT_EQ(5000, data->m_sender.Port());

        const OxNet::SocketError error(&socket, L"Cannot resolve DNS name", -1);
        EXPECT_EQ(&socket, error.m_id);
        EXPECT_EQ(-1, error.m_code);
    }
}  // namespace
