/*
 * Works out how large an incoming message and frame may be, from one configuration value. The
 * value is parsed strictly and checked against a lower bound and Qt's own maximum; a refused value
 * yields the defaults and a warning text, which the process-wide entry point logs. Parsing takes
 * its value source as a function, so it does not depend on the process's configuration.
 */
#include "OxWebSock/WsIncomingLimits.h"

#include <algorithm>

#include <QWebSocket>

#include "OxLogV2/Log.h"

namespace OxWebSock
{
    const char* const c_maxIncomingBytesKey = "OxWebSockMaxIncomingBytes";

    namespace
    {
        // Decimal digits only, with a value of at most `limit`.
        bool ParseByteCount(const std::string& text, std::uint64_t limit, std::uint64_t& count)
        {
            if (text.empty())
            {
                return false;
            }
            std::uint64_t value = 0;
            for (const char c : text)
            {
                if (c < '0' || c > '9')
                {
                    return false;
                }
                // Checking after each digit keeps value at or below limit before the next
                // multiplication, so a long digit string cannot wrap around as long as limit * 10
                // + 9 fits in 64 bits. With limit 2000, "2001" goes 2, 20, 200, 2001 and is
                // refused; count stays untouched.
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                if (value > limit)
                {
                    return false;
                }
            }
            count = value;
            return true;
        }
    }  // namespace

    namespace details
    {
        WsIncomingLimits ReadWsIncomingLimits(const RawValueFn& rawValue, std::string& warning)
        {
            warning.clear();
            WsIncomingLimits limits;
            const boost::optional<std::string> text = rawValue(c_maxIncomingBytesKey);
            if (!text)
            {
                // A missing key is no mistake, so warning stays empty; a key with an empty value
                // is refused below.
                return limits;
            }
            const std::uint64_t qtMax = QWebSocket::maxIncomingMessageSize();
            std::uint64_t value = 0;
            if (!ParseByteCount(*text, qtMax, value) || value < c_minMaxIncomingBytes)
            {
                warning = "config.ini: bad value of " + std::string(c_maxIncomingBytesKey) + " '" + *text +
                          "': a byte count from " + std::to_string(c_minMaxIncomingBytes) + " to " +
                          std::to_string(qtMax) + " is expected; the default " +
                          std::to_string(c_defaultMaxIncomingBytes) + " is used";
                return limits;
            }
            limits.m_maxMessageBytes = value;
            // Qt's frame maximum may be lower than its message maximum, so the frame limit is cut
            // separately and never exceeds the message limit.
            limits.m_maxFrameBytes = std::min<std::uint64_t>(value, QWebSocket::maxIncomingFrameSize());
            return limits;
        }
    }  // namespace details

    WsIncomingLimits GetWsIncomingLimits()
    {
        std::string warning;
        const WsIncomingLimits limits = details::ReadWsIncomingLimits(&details::ProcessRawValue, warning);
        if (!warning.empty())
        {
            OxLogV2::RootNode().Add(OxLogV2::g_warning, warning.c_str());
        }
        return limits;
    }
}  // namespace OxWebSock
