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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "iCore/MsgThread.h"

namespace Sim
{
    struct HostedOptions
    {
        // Ask the engine to drop its WebSocket and connect again (the page does; the stand-in
        // engine cannot).
        bool m_reconnectStep = false;
        // Benchmark mode when set: the hosted side plays no exchange of its own and sends only what
        // SendBenchData asks; each Data from the engine goes here, on the hosted thread, and nothing
        // per message goes to the journal.
        std::function<void(std::int64_t id, const std::string& text)> m_benchSink;
    };

    struct HostedCounters
    {
        int m_sessionConnects = 0;
        int m_dataIn = 0;
        int m_dataOut = 0;
        std::string m_sessionState = "none";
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
        // A burst of count Data of size barely compressible characters each toward the engine, all
        // sent from the hosted thread in one go (nothing per message goes to the journal).
        void SendFlood(int count, std::size_t size);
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
