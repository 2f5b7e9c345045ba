#pragma once

// The one thread on which every Qt object of the WebSocket layer lives ("OxWebSock"), and what
// it reports when it stops.
//
// The thread starts on the first WebSocket or WebSocketSrv and runs until FinalizeThreadApi (or
// process exit); a later WebSocket starts it again.

#include <cstdint>
#include <string>

#include "Utils/StatisticElement.h"

namespace OxWebSock
{
    // Counters of one run of the thread. Written only on the WebSocket thread.
    struct DetailStats
    {
        using Element = Utils::StatisticElement<int, long, unsigned int>;

        std::uint64_t m_srv = 0;         // servers that started listening
        std::uint64_t m_regularWs = 0;   // client sockets created
        std::uint64_t m_incomingWs = 0;  // accepted sockets taken over
        Element m_sendText{"", ""};              // sizes in UTF-16 code units
        Element m_sendBin{"", ""};               // sizes in bytes
        Element m_recvText{"", ""};
        Element m_recvBin{"", ""};

        // "Srv: a; RegularWs: b; IncomingWs: c" and one line per element; an element without
        // samples as "<label>: n/a".
        std::string ToString() const;
    };

    struct WorkStats
    {
        std::uint64_t m_objectsLeft = 0;  // Qt-side objects alive when the thread ended
        bool m_isInitialized = false;     // false when no thread ran
        DetailStats m_details;
    };

    // Stops the WebSocket thread after every call already queued to it has run (and the removals
    // that objects released just before queue in turn), and returns its
    // statistics (all zero and m_isInitialized false when no thread runs). Any thread but the
    // WebSocket thread; blocks until the thread has ended. Objects still alive on the thread are
    // destroyed with it; their users' later calls are dropped.
    WorkStats FinalizeThreadApi();
}  // namespace OxWebSock
