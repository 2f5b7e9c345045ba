#pragma once

// Plays the engine's part of the exchange (Scenario.h) through the native stand-in engine
// (MediaHostEngineStandIn), which joins its WebSocket to a control connection line by line. The
// driver listens on 127.0.0.1; Port() goes into OX_ENGINE_CTL_PORT before the plug-in starts the
// media host, whose child the stand-in is.
//
// The stand-in ends when its control connection closes: the driver closes it once the stand-in
// reports its WebSocket gone (the media host ended), as an engine ends when it loses its host.

#include <atomic>
#include <string>
#include <thread>

namespace Sim
{
    class EngineDriver
    {
    public:
        EngineDriver();
        ~EngineDriver();
        EngineDriver(const EngineDriver&) = delete;
        EngineDriver& operator=(const EngineDriver&) = delete;

        int Port() const { return m_port; }
        int EnginePid() const { return m_enginePid.load(); }
        void Stop();

    private:
        void Loop();
        void OnLine(const std::string& line);
        void Say(const std::string& line);
        void SendMsg(long long id, const std::string& data);

        int m_listen = -1;
        int m_conn = -1;
        int m_port = 0;
        int m_wake[2] = {-1, -1};
        std::atomic<int> m_enginePid{0};
        bool m_sentHello = false;
        std::thread m_thread;
    };
}  // namespace Sim
