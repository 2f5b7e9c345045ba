#pragma once

// The hosted side of the simulated client's channel: a session of the session transport layer in
// the server role over the channel (the channel adapter with a channel transport of our own), the
// tunnel's server role on top of it, and the hosted side's part of the exchange (Scenario.h).
// Everything lives on the message thread "Hosted"; what crosses is written to the Journal.
//
//     Sim::HostedSide hosted(options);   // starts the thread, the session waits for the channel
//     ...
//     hosted.Done();                     // every check of the exchange has passed
//     hosted.Stop();                     // the session and the thread go
//
// Bulk sends (the flood, a burst toward the engine) are paced as a hosted server's channel writes
// are: while the session's UnsentBytes() is at or above c_bulkHighWater no further message goes,
// and the sender goes on at OnSendRoom once it is down to c_bulkLowWater. A session that holds no
// bytes of its own (UnsentBytes() always 0) lets them all go at once. The marks are modest: the
// plug-in's keep-alive answers wait behind what the hosted side has queued, and must reach it
// within the session's response time-out also in a slow (sanitizer) build.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "iCore/MsgThread.h"

namespace Sim
{
    constexpr std::uint64_t c_bulkHighWater = 1024 * 1024;
    constexpr std::uint64_t c_bulkLowWater = 256 * 1024;

    // A burst (vchsim --burst): count messages of Scenario::NumberedText(id, size), ids from
    // Scenario::c_idBurstFirst in order, each acknowledged by the receiving end.
    struct HostedBurst
    {
        // The engine sends and the hosted side checks and acknowledges; else the hosted side sends,
        // at most m_window unacknowledged, and the engine checks and acknowledges.
        bool m_fromEngine = true;
        int m_count = 0;
        std::size_t m_size = 0;
        int m_window = 0;
        // From the engine only. The hosted side acknowledges each message with its own text (the
        // reply direction then carries as much as the burst's).
        bool m_echo = false;
        // From the engine only, 0: none. The engine sends "request_exit" after this many messages
        // and no more; the media host then ends, and every message it took must arrive all the same.
        int m_exitAfter = 0;
        // 0: none. The client keeps one of the plug-in's writes this long inside the call, once the
        // burst is well under way (SimClient::StallOneWrite).
        int m_writeStallMs = 0;
        // From the engine only, 0: none. The client disconnects this long after the burst began,
        // whatever is on its way; it completes every write inside the call meanwhile
        // (SimClient::CompleteInside), so that what it took is what the hosted side receives.
        int m_disconnectAfterMs = 0;

        // The messages that must reach the receiving end.
        int Expected() const { return m_exitAfter > 0 ? m_exitAfter : m_count; }
    };

    struct HostedOptions
    {
        // Ask the engine to drop its WebSocket and connect again (the page does; the stand-in
        // engine cannot).
        bool m_reconnectStep = false;
        // Benchmark mode when set: the hosted side plays no exchange of its own and sends only what
        // SendBenchData asks; each Data from the engine goes here, on the hosted thread, and nothing
        // per message goes to the journal.
        std::function<void(std::int64_t id, const std::string& text)> m_benchSink;
        // Burst mode when m_burst.m_count > 0: the hosted side plays no exchange of its own.
        HostedBurst m_burst;
    };

    struct HostedCounters
    {
        int m_sessionConnects = 0;
        int m_dataIn = 0;
        int m_dataOut = 0;
        // Every Data of any kind that the hosted side's session took toward the media hosts: each
        // must reach a media host's relay or be counted lost by the plug-in (CheckRelayEnds).
        std::uint64_t m_dataTaken = 0;
        // Every tunnel packet the session took toward the media hosts (the Data and one
        // RemoteSideStatus per session): the plug-in's tallies count packets, not Data.
        std::uint64_t m_packetsTaken = 0;
        // Every Data that came from the media hosts, of any kind (a flood's echoes included).
        std::uint64_t m_dataReceived = 0;
        std::string m_sessionState = "none";
        // Pacing of the bulk sends: the most the session held unsent, and how often the sender
        // waited for room.
        std::uint64_t m_maxUnsent = 0;
        int m_roomWaits = 0;
        // The flood: Data handed to the session (the session took them), their tunnel bytes, Data
        // the session refused, whether the sender has finished (every Data handed, or cut short by
        // the session's end), and the echoes that came back from the engine (once each, intact) or
        // came back wrong (twice, or with other text).
        int m_floodCount = 0;
        int m_floodHanded = 0;
        std::uint64_t m_floodBytes = 0;
        int m_floodRefused = 0;
        bool m_floodFinished = false;
        bool m_floodCut = false;
        int m_floodEchoed = 0;
        int m_floodEchoBad = 0;
        // The burst: sent and acknowledged (toward the engine), received in order and intact or
        // not (from the engine), and the first fault seen.
        int m_burstSent = 0;
        int m_burstAcked = 0;
        int m_burstReceived = 0;
        int m_burstGood = 0;
        int m_burstBad = 0;
        std::string m_burstFirstBad;
    };

    class HostedSide
    {
    public:
        explicit HostedSide(const HostedOptions& options);
        ~HostedSide();
        HostedSide(const HostedSide&) = delete;
        HostedSide& operator=(const HostedSide&) = delete;

        bool Done() const;
        // One more Data for the engine, whose echo the plug-in then writes into the channel.
        void SendLastWords();
        // Benchmark mode: the media host has reported its remote side up (Data can go).
        bool Greeted() const;
        // Benchmark mode: one Data to the engine, sent from the hosted thread.
        void SendBenchData(std::int64_t id, std::string text);
        // A flood of count Data of size barely compressible characters each toward the engine
        // (Scenario::NumberedText, ids from Scenario::c_idFloodFirst), paced by the session only;
        // nothing per message goes to the journal, the echoes are counted (HostedCounters).
        void SendFlood(int count, std::size_t size);
        // Burst mode, toward the engine: starts the burst of the options (once greeted).
        void SendBurst();
        // The checks still open, for a failure report.
        std::string Missing() const;
        HostedCounters Counters() const;
        void Stop();

        class Body;

    private:
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::shared_ptr<Body> m_body;
    };
}  // namespace Sim
