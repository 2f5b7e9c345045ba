/*
 * Checks how the limits on incoming messages and frames are read from the configuration. Each case
 * hands ReadWsIncomingLimits a lookup function in place of a real config.ini and inspects the
 * returned limits together with the warning text. One key sets both limits; a missing key gives
 * silent defaults, a bad value gives the same defaults plus a warning.
 */
#include "OxWebSock/WsIncomingLimits.h"

#include <map>
#include <string>

#include <QWebSocket>

#include <gtest/gtest.h>

namespace
{
    using OxWebSock::WsIncomingLimits;

    // A config.ini of one raw key, or of none.
    OxWebSock::details::RawValueFn LimitsConfig(const boost::optional<std::string>& value)
    {
        // The value is captured by copy, so the returned function does not depend on the caller's
        // argument, often a temporary, staying alive.
        return [value](const std::string& key) -> boost::optional<std::string> {
            if (key == OxWebSock::c_maxIncomingBytesKey)
            {
                return value;
            }
            return boost::none;
        };
    }

    TEST(WsIncomingLimits, DefaultsWithoutTheKey)
    {
        // Starts non-empty so that the check below proves the reader clears an old warning.
        std::string warning = "stale";
        const WsIncomingLimits limits = OxWebSock::details::ReadWsIncomingLimits(LimitsConfig(boost::none), warning);
        EXPECT_EQ(16u * 1024 * 1024, limits.m_maxMessageBytes);
        EXPECT_EQ(16u * 1024 * 1024, limits.m_maxFrameBytes);
        EXPECT_EQ("", warning);
        EXPECT_STREQ("OxWebSockMaxIncomingBytes", OxWebSock::c_maxIncomingBytesKey);

        // The process without a configuration has the defaults too.
        EXPECT_EQ(16u * 1024 * 1024, OxWebSock::GetWsIncomingLimits().m_maxMessageBytes);
    }

    TEST(WsIncomingLimits, ConfiguredValues)
    {
        const std::uint64_t qtMessageMax = QWebSocket::maxIncomingMessageSize();
        const std::uint64_t qtFrameMax = QWebSocket::maxIncomingFrameSize();
        // 1024 is the lowest value taken (1023 is refused below), and leading zeros stay decimal:
        // "0000004096" gives 4096. At Qt's message maximum the frame limit is capped at Qt's own
        // frame maximum, if that is smaller.
        const struct
        {
            std::string value;
            std::uint64_t message;
            std::uint64_t frame;
        } cases[] = {
            {"1024", 1024, 1024},
            {"1048576", 1048576, 1048576},
            {"0000004096", 4096, 4096},
            {std::to_string(qtMessageMax), qtMessageMax, std::min(qtMessageMax, qtFrameMax)},
        };
        for (const auto& c : cases)
        {
            std::string warning;
            const WsIncomingLimits limits = OxWebSock::details::ReadWsIncomingLimits(LimitsConfig(c.value), warning);
            EXPECT_EQ("", warning) << c.value;
            EXPECT_EQ(c.message, limits.m_maxMessageBytes) << c.value;
            EXPECT_EQ(c.frame, limits.m_maxFrameBytes) << c.value;
        }
    }

    TEST(WsIncomingLimits, BadValuesKeepTheDefaultsAndSayWhy)
    {
        // Qt's maximum plus one is just out of range; the last value, ten times 2^64, does not fit
        // 64 bits and must not wrap.
        const std::uint64_t qtMessageMax = QWebSocket::maxIncomingMessageSize();
        for (const std::string& value : {std::string(""), std::string("16M"), std::string("-1"), std::string("+4096"),
                                        std::string(" 4096"), std::string("0"), std::string("1023"),
                                        std::to_string(qtMessageMax + 1), std::string("184467440737095516160")})
        {
            std::string warning;
            const WsIncomingLimits limits = OxWebSock::details::ReadWsIncomingLimits(LimitsConfig(value), warning);
            EXPECT_EQ(OxWebSock::c_defaultMaxIncomingBytes, limits.m_maxMessageBytes) << value;
            EXPECT_EQ(OxWebSock::c_defaultMaxIncomingBytes, limits.m_maxFrameBytes) << value;
            // Position 0 means the warning starts with this text, quoting the raw value; whatever
            // follows is left open.
            EXPECT_EQ(0u, warning.find("config.ini: bad value of OxWebSockMaxIncomingBytes '" + value + "'")) << warning;
        }
    }
}  // namespace
