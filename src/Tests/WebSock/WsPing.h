#pragma once

// The WebSocket ping diagnostic: round trips of text messages over a local WebSocket connection.
// The server listens on 127.0.0.1 at a port the system chooses, starts its echo client as a child
// of the same executable ("/entry WsSockPingClient <port>", only in debug mode), sends bursts of
// random texts, checks that each echo comes back unchanged and in order, and prints running
// statistics ("status: count <n>, avg <ms> ms, max <ms> ms") every 10000 ms.
//
//     mediahost /entry WsSockPing [<run ms>]          the server, until a key or the run time
//                                                     (no key can come: DiagEntries::UnattendedLimitMs)
//     mediahost /entry WsSockPingClient <port>        the echo client
//
// Inside the media host (config.ini: RunWsPing=1) the relay client owns a server through
// Client/VdiClient.h's seam. There a lost client, a bad echo or a missing echo is logged, the
// client dropped and the exchange started again with a new child (five times at most, then the
// server stays idle); the media host goes on. The entry "WsSockPing" instead ends on such a fault
// with exit code 1; it returns 0 when its run time passed with at least one echo back (a run time
// that passes before the first echo ends the run with that echo), or when a key ended it. Every wait
// is bounded: the client must connect within 15 s and each echo come back within 10 s. Keys are watched only when standard input is a terminal; a key press prints the
// status and ends the server's thread (in the media host, the relay's).
//
// Settings: WsPingCfg.h.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "OxLogV2/Log.h"
#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WebSocketSrv.h"
#include "Platform/PlatformProcExec.h"
#include "Tests/WebSock/WsPingCfg.h"
#include "Utils/Random.h"
#include "Utils/StatisticElement.h"
#include "iCore/MsgObject.h"

namespace PelionVdi
{
    namespace Extras
    {
        // The settings of this process: parsed on the first call from the process's configuration
        // (defaults when there is none), the same values afterwards. Any thread.
        const WsPingCfg& GetConfig();

        namespace WsPing
        {
            // The log node "WsPingTest" under the root, made on first use.
            const OxLogV2::Log& LogNode();
            // The line and a line feed on standard output (flushed), and an Info record on LogNode.
            void Output(const std::string& line);

            struct ServerOptions
            {
                // The entry: a fault ends the run; otherwise it is survived (media host).
                bool m_endOnFault = false;
                // Start the echo client as a child (debug mode only).
                bool m_startChild = false;
                // The entry ends after this time (0: only by a key or a fault).
                int m_runMs = 0;
                // Longest wait for the client to connect, and for the oldest echo.
                int m_connectLimitMs = 15000;
                int m_echoLimitMs = 10000;
            };

            // Written by the server on its thread. The entry reads it after that thread has ended;
            // the atomic fields may be read meanwhile.
            struct ServerOutcome
            {
                // Set only by a server that ends on faults.
                bool m_failed = false;
                std::string m_error;
                std::atomic<std::uint64_t> m_echoes{0};
                std::atomic<int> m_port{0};
                // The last echo client started, for the entry to wait for.
                boost::shared_ptr<Platform::IProcExec> m_child;
            };

            class Server : public iCore::MsgObject, public OxWebSock::IWebSockSrvEvents, public OxWebSock::IWebSockEvents
            {
            public:
                // On the current message thread. outcome, when given, must outlive the server.
                Server(iCore::MsgObject::ThreadOwnershipMode mode, const ServerOptions& options,
                       ServerOutcome* outcome);
                ~Server() override;

                Server(const Server&) = delete;
                Server& operator=(const Server&) = delete;

                // IWebSockSrvEvents
                void WsOnStartListen(OxWebSock::WebSocketSrv& srv, const OxNet::HostAddr& bound) override;
                void WsOnNewConnection(OxWebSock::WebSocketSrv& srv, OxWebSock::details::WebSockHandle& handle) override;
                void WsOnServerError(OxWebSock::WebSocketSrv& srv, const OxWebSock::WsError& error) override;
                // IWebSockEvents
                void WsOnConnected(OxWebSock::WebSocket& sock) override;
                void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override;
                void WsOnError(OxWebSock::WebSocket& sock, const OxWebSock::WsError& error) override;

            private:
                void StartClient();
                void StartSendCycle();
                void SendBurst(std::uint64_t generation);
                void OnRecv(const std::wstring& text);
                void PrintStatus();
                void CheckKey();
                void Watchdog();
                void EndRun();
                void Fault(const std::string& text);
                // Drops the client and starts over with a new one (media host).
                void Reset();
                void Break();

                const ServerOptions m_options;
                ServerOutcome* const m_outcome;
                const WsPingCfg m_cfg;
                std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;
                std::unique_ptr<OxWebSock::WebSocket> m_client;
                Utils::Random m_random;
                Utils::StatisticElement<int, std::int64_t, std::uint32_t> m_stat{"", ""};
                // Send tick (ms, 32 bits) and text of every message not echoed yet, oldest first.
                std::deque<std::pair<std::uint32_t, std::wstring>> m_sendHistory;
                int m_port = 0;
                bool m_connected = false;
                bool m_listenerFailed = false;
                // Tick since which the server waits for a client.
                std::uint32_t m_waitSince = 0;
                // Bumped by every reset: a burst scheduled before it does not run.
                std::uint64_t m_generation = 0;
                int m_restarts = 0;
                // The run time has passed before the first echo came back.
                bool m_runOver = false;
            };

            // The echo client: sends every message back unchanged; ends its thread on the first
            // error or close, or when it has not connected within the limit.
            class Client : public iCore::MsgObject, public OxWebSock::IWebSockEvents
            {
            public:
                // passed becomes true when the connection came up and was closed by the server.
                Client(int port, int connectLimitMs, bool& passed);
                ~Client() override;

                Client(const Client&) = delete;
                Client& operator=(const Client&) = delete;

                // IWebSockEvents
                void WsOnConnected(OxWebSock::WebSocket& sock) override;
                void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override;
                void WsOnError(OxWebSock::WebSocket& sock, const OxWebSock::WsError& error) override;

            private:
                void Break();

                bool& m_passed;
                bool m_connected = false;
                std::unique_ptr<OxWebSock::WebSocket> m_sock;
            };
        }  // namespace WsPing
    }  // namespace Extras
}  // namespace PelionVdi
