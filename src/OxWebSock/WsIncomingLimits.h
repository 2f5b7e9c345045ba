#pragma once

// How much a peer may make us hold: the largest WebSocket message and frame we accept. Every
// socket of the layer, client or accepted, is given these limits before it reads, so a peer cannot
// grow our memory without bound; a message or frame above them closes the connection.
//
//     const OxWebSock::WsIncomingLimits limits = OxWebSock::GetWsIncomingLimits();
//     socket.setMaxAllowedIncomingMessageSize(limits.m_maxMessageBytes);
//     socket.setMaxAllowedIncomingFrameSize(limits.m_maxFrameBytes);

#include <cstdint>
#include <string>

#include "OxWebSock/details/RawConfig.h"

namespace OxWebSock
{
    // 16 MiB.
    constexpr std::uint64_t c_defaultMaxIncomingBytes = 16 * 1024 * 1024;
    // A smaller configured value is taken for a mistake of unit and refused.
    constexpr std::uint64_t c_minMaxIncomingBytes = 1024;

    // The raw key of config.ini that sets both limits, in bytes: "OxWebSockMaxIncomingBytes".
    extern const char* const c_maxIncomingBytesKey;

    struct WsIncomingLimits
    {
        std::uint64_t m_maxMessageBytes = c_defaultMaxIncomingBytes;
        // Never above m_maxMessageBytes.
        std::uint64_t m_maxFrameBytes = c_defaultMaxIncomingBytes;
    };

    // The limits that config.ini of the process sets, or the defaults (also before the process's
    // configuration exists). A bad value is logged as a warning and the defaults are used. Any
    // thread.
    WsIncomingLimits GetWsIncomingLimits();

    namespace details
    {
        // The limits from the key's value: decimal digits from c_minMaxIncomingBytes up to the
        // largest message Qt accepts (the frame limit is cut to the largest frame Qt accepts).
        // Without the key: the defaults. A bad value: the defaults, and `warning` says why (it is
        // left empty otherwise).
        WsIncomingLimits ReadWsIncomingLimits(const RawValueFn& rawValue, std::string& warning);
    }  // namespace details
}  // namespace OxWebSock
