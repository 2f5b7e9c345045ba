#pragma once

// Plays the engine's part of the exchange (Scenario.h) through the native stand-in engine
// (MediaHostEngineStandIn), which joins its WebSocket to a control connection line by line. The
// driver listens on 127.0.0.1; Port() goes into OX_ENGINE_CTL_PORT before the plug-in starts the
// media host, whose child the stand-in is.
//
// The stand-in ends when its control connection closes: the driver closes it once the stand-in
// reports its WebSocket gone (the media host ended), as an engine ends when it loses its host.
//
// In a burst (the stand-in's OX_ENGINE_BURST) the driver plays no exchange: the stand-in carries the
// burst itself and reports its state ("burst-state ..."), which BurstState() returns. The flood's
// messages (ids from Scenario::c_idFloodFirst) are echoed like any other, counted but not written
// to the journal one by one. Every public method may be called from any thread.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Sim
{
    class EngineDriver
    {
    public:
        // playExchange false: the engine's part of the exchange is not played (a burst).
        explicit EngineDriver(bool playExchange = true);
        ~EngineDriver();
        EngineDriver(const EngineDriver&) = delete;
        EngineDriver& operator=(const EngineDriver&) = delete;

        int Port() const { return m_port; }
        int EnginePid() const { return m_enginePid.load(); }
        // Asks the engine of the moment to sleep ms in the handler of each WebSocket text (0: not
        // at all); SlowMs() is what the engine last confirmed, -1 before any confirmation.
        void Slow(int ms);
        int SlowMs() const { return m_slowMs.load(); }
        // Asks the engine for its burst state; the answer comes to BurstState().
        void AskBurstState();
        // The fields of the engine's latest "burst-state" line ("done", "sent", "acked", "received",
        // "good", "bad", "first-bad"); empty before the first, and again for a new engine.
        std::map<std::string, std::string> BurstState() const;
        // How many lines of burst state have come (a new one after AskBurstState).
        int BurstStates() const { return m_burstStates.load(); }
        // Flood messages the engine received and echoed.
        long long FloodEchoed() const { return m_floodEchoed.load(); }
        // Lines read from the engines so far: an engine that still sends them is busy (with the
        // backlog a slow reader left, say), not stuck.
        long long LinesRead() const { return m_linesRead.load(); }
        // Flood messages that come from now on are taken and not echoed: the flood was cut short
        // with its session, so an echo reaches nobody, and the backlog of an engine that reads
        // fast again is many thousands of them, whose echoes would hold the driver (and the
        // engine's own end, which waits for the driver to read that its WebSocket is gone).
        void StopFloodEchoes() { m_floodEchoes = false; }
        // The stand-ins whose control connection the driver closed once their WebSocket was gone,
        // which ends a stand-in with exit code 0.
        std::set<int> Released() const;
        void Stop();

    private:
        void Loop();
        void OnLine(const std::string& line);
        void Say(const std::string& line);
        void SendMsg(long long id, const std::string& data, bool quiet = false);
        void CloseConn();

        const bool m_playExchange;
        int m_listen = -1;
        // Changed on the driver's thread only, under m_sayMutex.
        int m_conn = -1;
        int m_port = 0;
        int m_wake[2] = {-1, -1};
        std::atomic<int> m_enginePid{0};
        std::atomic<int> m_slowMs{-1};
        std::atomic<int> m_burstStates{0};
        std::atomic<long long> m_floodEchoed{0};
        std::atomic<long long> m_linesRead{0};
        std::atomic<bool> m_floodEchoes{true};
        bool m_sentHello = false;
        mutable std::mutex m_sayMutex;
        mutable std::mutex m_stateMutex;
        std::map<std::string, std::string> m_burstState;
        std::set<int> m_released;
        std::thread m_thread;
    };
}  // namespace Sim
