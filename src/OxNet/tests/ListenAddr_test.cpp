/*
 * Pins down which texts can serve as a listen address and what is said about the rest.
 * ParseListenAddr takes a text and yields either an address in m_addr or a reason in m_error,
 * while ListenAddrError judges an address that is already built and returns an empty text when
 * there is nothing against it. Two tables run the parser over accepted and refused texts; the last
 * test calls ListenAddrError directly.
 */
#include "OxNet/ListenAddr.h"

#include <string>

#include <gtest/gtest.h>

namespace
{
    using OxNet::HostAddr;

    // The scheme becomes the service exactly as written, so "WSS" stays upper case. Leading zeros
    // do not change the base: "00080" is port 80. Both ends of the range, 0 and 65535, are
    // accepted.
    TEST(ListenAddr, AcceptsPortsAndHostPortsBehindAnOptionalScheme)
    {
        const struct
        {
            const char* text;
            const char* host;
            const char* service;
            int port;
        } cases[] = {
            // A bare port listens on the loopback interface, not on all of them.
            {"10120", "127.0.0.1", "", 10120},
            {"0", "127.0.0.1", "", 0},
            {"65535", "127.0.0.1", "", 65535},
            {"00080", "127.0.0.1", "", 80},
            {"wss://10120", "127.0.0.1", "wss", 10120},
            {"10.1.2.3:443", "10.1.2.3", "", 443},
            {"wss://127.0.0.1:10120", "127.0.0.1", "wss", 10120},
            {"WSS://127.0.0.1:10120", "127.0.0.1", "WSS", 10120},
            {"ws://127.0.0.1:0", "127.0.0.1", "ws", 0},
            // All interfaces only when asked for by name.
            {"0.0.0.0:8080", "0.0.0.0", "", 8080},
        };
        for (const auto& c : cases)
        {
            const OxNet::HostAddrOrError parsed = OxNet::ParseListenAddr(c.text);
            // ASSERT rather than EXPECT, because the checks below dereference m_addr.
            ASSERT_TRUE(parsed.m_addr) << c.text << ": " << parsed.m_error;
            EXPECT_EQ("", parsed.m_error);
            EXPECT_EQ(c.host, parsed.m_addr->Host()) << c.text;
            EXPECT_EQ(c.service, parsed.m_addr->Service()) << c.text;
            EXPECT_EQ(c.port, parsed.m_addr->Port()) << c.text;
            // What the parser accepts must also satisfy the check for addresses built by code.
            EXPECT_EQ("", OxNet::ListenAddrError(*parsed.m_addr)) << c.text;
        }
        EXPECT_STREQ("127.0.0.1", OxNet::c_defaultListenHost);
    }

    // Each refusal is a text, never an exception, an assertion or a port wrapped into 16 bits.
    TEST(ListenAddr, RefusesWhatNoListenerCanTake)
    {
        const struct
        {
            const char* text;
            // Looked up anywhere in the error, so a row may give just a part of it, as the row
            // with the long run of nines does.
            const char* reason;
        } cases[] = {
            {"", "empty"},
            {"70000", "the port 70000 is outside 0..65535"},
            {"65536", "the port 65536 is outside 0..65535"},
            {"99999999999999999999999", "is outside 0..65535"},
            {"127.0.0.1:70000", "the port 70000 is outside 0..65535"},
            {"wss://127.0.0.1:65536", "the port 65536 is outside 0..65535"},
            {"-1", "no port"},
            {"127.0.0.1:-5", "the port '-5' is not a decimal number"},
            {"127.0.0.1:+80", "the port '+80' is not a decimal number"},
            {"127.0.0.1: 80", "the port ' 80' is not a decimal number"},
            {"127.0.0.1:", "the port '' is not a decimal number"},
            {"127.0.0.1:8o", "the port '8o' is not a decimal number"},
            {":80", "no host before ':'"},
            {"wss://:80", "no host before ':'"},
            {"wss://127.0.0.1", "no port"},
            {"wss://", "no port"},
            {"ws://localhost", "no port"},
            {"://80", "no scheme before '://'"},
            {"a://b://127.0.0.1:80", "more than one '://'"},
            {"localhost:80", "the host 'localhost' is not an IP address"},
            {"wss://my-host:443", "the host 'my-host' is not an IP address"},
            {"::1:80", "no host before ':'"},
        };
        // The explicit length keeps the NUL inside the string, where a plain literal would end at
        // it: nine characters of address, the NUL, then ":8".
        EXPECT_FALSE(OxNet::ParseListenAddr(std::string("127.0.0.1\0:80", 12)).m_addr);
        for (const auto& c : cases)
        {
            const OxNet::HostAddrOrError parsed = OxNet::ParseListenAddr(c.text);
            EXPECT_FALSE(parsed.m_addr) << c.text;
            // Position 0 means that the error begins by quoting the input, even when that is
            // empty.
            EXPECT_EQ(0u, parsed.m_error.find("Listen address '" + std::string(c.text) + "': ")) << parsed.m_error;
            EXPECT_NE(std::string::npos, parsed.m_error.find(c.reason)) << c.text << " -> " << parsed.m_error;
        }
    }

    TEST(ListenAddr, ErrorOfAnAddressBuiltByCode)
    {
        // ListenAddrError gives the bare reason, without the "Listen address '...': " prefix that
        // the parser's errors carry.
        EXPECT_EQ("no address", OxNet::ListenAddrError(HostAddr()));
        EXPECT_EQ("the host 'localhost' is not an IP address", OxNet::ListenAddrError(HostAddr("localhost", 80)));
        EXPECT_EQ("", OxNet::ListenAddrError(HostAddr(OxNet::SpecHost::AnyV4, 0)));
        EXPECT_EQ("", OxNet::ListenAddrError(HostAddr(OxNet::SpecHost::LoopbackV6, 65535)));
        // The service is the caller's business.
        EXPECT_EQ("", OxNet::ListenAddrError(HostAddr("wss://127.0.0.1", 443)));
    }
}  // namespace
