/*
 * Runs an echo server on a message thread of its own and turns the way it ended into an exit code.
 * The entry points settle the arguments and the process setup, then hand over to RunEchoServer,
 * which creates the owner object on the new thread and reads the outcome once that thread has
 * ended. The owner holds the listener and its connections, answers their events, and ends the
 * thread on a key, on the run time or on a server error. The outcome starts as passed, and only a
 * server error changes that.
 */
#include "Tests/WebSock/WsServerEntry.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <QCoreApplication>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "OxLogV2/Log.h"
#include "OxNet/ListenAddr.h"
#include "OxWebSock/PeerProcess.h"
#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WebSocketSrv.h"
#include "OxWebSock/details/RawConfig.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Platform/PlatformWaitable.h"
#include "TamselAppSetup/AppSetup.h"
#include "Tests/WebSock/WsEntrySupport.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"
#include "UtilsQt/QTimerTest.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace OxWebSock
{
    namespace
    {
        // The keyboard is polled, so a key press may take up to this long to end the run.
        constexpr int c_echoKeyCheckMs = 1000;
        // 86,400,000 ms, which still fits in an int.
        constexpr int c_echoMaxRunMs = 24 * 3600 * 1000;

        struct EchoServerArgs
        {
            OxNet::HostAddr m_listen;
            bool m_secure = false;
            int m_runMs = 0;  // 0: until a key or a server error (with a limit when no key can come)
        };

        // Created with new on the message thread and handed over as OwnedByThread; no code here
        // deletes it. The listener, the connections and the timers all report to this one object.
        class WebSocketSrvOwner : public IWebSockSrvEvents, public IWebSockEvents, public iCore::MsgObject
        {
        public:
            WebSocketSrvOwner(const EchoServerArgs& args, const EchoServerConnectedFn& onConnected,
                              DiagEntries::Outcome& outcome)
                : iCore::MsgObject(iCore::MsgObject::OwnedByThread),
                  m_onConnected(onConnected),
                  m_log(OxLogV2::RootNode(), "WebSocketSrvOwner"),
                  m_outcome(outcome)
            {
                // Made in the constructor body, when the log, the outcome and the connection list
                // that the event handlers use already exist. Without TLS the options get an empty
                // configuration pointer.
                m_srv = std::make_unique<WebSocketSrv>(
                    *this, WebSockSrvOptions(args.m_listen, "OxDiagEchoServer",
                                             args.m_secure ? GetDefaultSockSrvSslConfig() : details::SockSrvSslConfigPtr()));
                RunFunctor(
                    [this]() {
                        if (Platform::KeyWasPressed() >= 1)
                        {
                            AsyncExit();
                        }
                    },
                    c_echoKeyCheckMs, true);
                // A run time of 0 sets no timer here, which leaves a key or a server error to end
                // the run. Unlike the key check, this timer fires once.
                if (args.m_runMs > 0)
                {
                    RunFunctor([this]() { AsyncExit(); }, args.m_runMs, false);
                }
            }

            ~WebSocketSrvOwner() override
            {
                // Connections go before the listener. Clearing them in the body leaves m_sockets a
                // live, empty list while the listener is torn down, rather than an already
                // destroyed member.
                m_sockets.clear();
                m_srv.reset();
            }

            WebSocketSrvOwner(const WebSocketSrvOwner&) = delete;
            WebSocketSrvOwner& operator=(const WebSocketSrvOwner&) = delete;

            // IWebSockSrvEvents
            void WsOnStartListen(WebSocketSrv&, const OxNet::HostAddr& bound) override
            {
                // The port comes from the address the listener reports as bound, not from the
                // arguments.
                m_log.Add(OxLogV2::g_info, "Start listerning port: {}", bound.Port());
                DiagWs::PrintLine("WebSocketServer: listening on " + std::to_string(bound.Port()));
                DiagWs::PrintLine(PeerCheckLine());
            }

            void WsOnNewConnection(WebSocketSrv&, details::WebSockHandle& handle) override
            {
                m_log.Add(OxLogV2::g_info, "New connection");
                // The connection is listed before it reports itself connected, so that WsOnData
                // can find its entry and hold early messages there.
                m_sockets.push_back(Connection{std::make_unique<WebSocket>(*this, handle), {}});
            }

            void WsOnServerError(WebSocketSrv&, const WsError& error) override
            {
                m_log.Add(OxLogV2::g_info, L"Server error '{}': {}", Utils::LocaleStringToUnicode(error.m_type.ToString()),
                          error.m_text);
                DiagWs::PrintLine("WebSocketServer: failed: " + Utils::WstringToUtf8(error.m_text));
                // The outcome has to be set before the thread ends, since RunEchoServer derives
                // the exit code from it right afterwards.
                m_outcome.m_passed = false;
                AsyncExit();
            }

            // IWebSockEvents
            void WsOnConnected(WebSocket& sock) override
            {
                const boost::optional<SockAddrInfo> info = sock.GetAddrInfo();
                m_log.Add(OxLogV2::g_info, "Socket connected ({})", info ? info->ToString() : std::string("<empty>"));
                if (m_onConnected)
                {
                    // When no address is known the callback still runs, with a default
                    // SockAddrInfo, so a caller counting connections misses none.
                    m_onConnected(info ? *info : SockAddrInfo());
                }
                if (Connection* conn = Find(sock))
                {
                    // Held echoes leave in the order their messages came: if A and B arrived
                    // early, A is sent first, then B. The list is then emptied so that nothing is
                    // echoed twice.
                    for (const WsData& data : conn->m_held)
                    {
                        sock.Send(data);
                    }
                    conn->m_held.clear();
                }
            }

            void WsOnData(WebSocket& sock, const WsData& data) override
            {
                if (data.IsTextMessage())
                {
                    m_log.Add(OxLogV2::g_info, L"Text msg received: {}", data.GetTextMessage());
                }
                else
                {
                    const Utils::ByteArray& bytes = data.GetBinaryData();
                    m_log.Add(OxLogV2::g_info, "Binary msg received: [{}] {{ {} }}", bytes.Size(),
                              bytes.ToString(0, 0));
                }
                m_log.Add(OxLogV2::g_info, "Echo the message");
                // An accepted connection may deliver its first messages before it reports itself
                // connected; a send then would be dropped, so their echoes wait for that report.
                Connection* conn = Find(sock);
                if (sock.GetState() != WebSocket::sConnected && conn != nullptr)
                {
                    // The list keeps its own WsData, because the echo is sent only after this
                    // event has returned.
                    conn->m_held.push_back(data);
                    return;
                }
                sock.Send(data);
            }

            void WsOnError(WebSocket& sock, const WsError& error) override
            {
                // Never destroyed inside its own event.
                WebSocket* const failed = &sock;
                // The functor only compares the pointer and never dereferences it. Erasing the
                // entry destroys the socket together with any echoes still held for it.
                PutFunctor([this, failed]() {
                    m_sockets.erase(std::remove_if(m_sockets.begin(), m_sockets.end(),
                                                   [failed](const Connection& c) { return c.m_sock.get() == failed; }),
                                    m_sockets.end());
                });
                // A close by the other side is the normal end of a connection and is logged as
                // information. Neither branch touches the outcome or ends the thread: one broken
                // connection leaves the server and its exit code as they were.
                if (error.m_type == WsErrorType::RemoteHostClosedError ||
                    error.m_type == WsErrorType::WsDisconnectedSocketError)
                {
                    m_log.Add(OxLogV2::g_info, "Socket is closed");
                }
                else
                {
                    m_log.Add(OxLogV2::g_error, L"Error: {} '{}'", Utils::LocaleStringToUnicode(error.m_type.ToString()),
                              error.m_text);
                }
            }

        private:
            // The server read the same key of the same config.ini when it was made.
            static std::string PeerCheckLine()
            {
                // A missing key counts as check on; only a value that PeerCheckOn rejects gives
                // the "off" line.
                const boost::optional<std::string> check = details::ProcessRawValue(c_peerCheckKey);
                if (check && !details::PeerCheckOn(*check))
                {
                    return "WebSocketServer: peer check off (" + std::string(c_peerCheckKey) + " = " + *check +
                           " in config.ini): any local process may connect";
                }
                return "WebSocketServer: peer check on: only this process and its descendants may connect; " +
                       DiagWs::PeerCheckHint();
            }

            struct Connection
            {
                // Held by pointer so that the socket's address stays the same when the vector
                // grows or closes a gap; Find and the removal in WsOnError identify a connection
                // by that address.
                std::unique_ptr<WebSocket> m_sock;
                // Echoes of messages that came before the connection reported itself connected.
                std::vector<WsData> m_held;
            };

            // Returns null for a socket that is not listed. The result points into m_sockets, so
            // it must not be kept across an insertion or removal.
            Connection* Find(const WebSocket& sock)
            {
                for (Connection& conn : m_sockets)
                {
                    if (conn.m_sock.get() == &sock)
                    {
                        return &conn;
                    }
                }
                return nullptr;
            }

            void AsyncExit()
            {
                // The break is posted rather than called directly, so the event handler or timer
                // callback that asks for the end can return first.
                PutFunctor([]() { iCore::CurrentMsgThread().Break(); });
            }

            const EchoServerConnectedFn m_onConnected;
            OxLogV2::Log m_log;
            // Refers to a local of RunEchoServer, which stays in place until the message thread
            // has ended.
            DiagEntries::Outcome& m_outcome;
            std::unique_ptr<WebSocketSrv> m_srv;
            std::vector<Connection> m_sockets;
        };

        // The arguments as the entry reads them; the error text is empty when they are usable.
        std::string ReadEchoServerArgs(const Utils::ArgStringList& args, EchoServerArgs& out)
        {
            std::string listenText = DiagWs::ExtractArg(args, 0);
            const std::string secureText = DiagWs::ExtractArg(args, 1);
            const std::string runText = DiagWs::ExtractArg(args, 2);
            if (listenText.empty())
            {
                listenText = "1234";
            }
            const DiagWs::AddrOrError listen = DiagWs::ParseHostPort(listenText, "127.0.0.1", "");
            if (!listen.m_error.empty())
            {
                return listen.m_error;
            }
            // A server binds an interface: a host that is no IP address ("1.2.3") is an argument
            // error, not a failure of the server.
            const std::string listenError = OxNet::ListenAddrError(listen.m_addr);
            if (!listenError.empty())
            {
                return "'" + listenText + "' is refused: " + listenError;
            }
            out.m_listen = listen.m_addr;
            // Only these two spellings turn TLS on; any other text, such as "True" or "1", gives a
            // plain server without an error.
            out.m_secure = secureText == "true" || secureText == "TRUE";
            if (!runText.empty())
            {
                // An explicit "0" is refused, since 0 is the internal mark for no run time given.
                // "86400000" is the largest value accepted.
                const boost::optional<int> runMs = DiagWs::ParseBoundedInt(runText, 1, c_echoMaxRunMs);
                if (!runMs)
                {
                    return "'" + runText + "' is no run time in ms from 1 to " + std::to_string(c_echoMaxRunMs);
                }
                out.m_runMs = *runMs;
            }
            return std::string();
        }

        int RunEchoServer(EchoServerArgs args, const EchoServerConnectedFn& onConnected)
        {
            // The limit replaces only a missing run time; one given by the caller is kept. When
            // UnattendedLimitMs returns nothing, the value stays 0 and no end timer is set.
            if (args.m_runMs == 0)
            {
                if (const std::optional<int> limitMs = DiagEntries::UnattendedLimitMs())
                {
                    args.m_runMs = *limitMs;
                }
            }
            // Passed unless the server fails.
            DiagEntries::Outcome outcome;
            outcome.m_passed = true;
            // Capturing locals by reference relies on RunMsgThread returning only after the thread
            // has ended; the exit code below relies on it too.
            DiagWs::RunMsgThread("WebSocketThread", [&]() {
                OxLogV2::RootNode().Add(OxLogV2::g_info, "Launching WebSocketThread");
                (void)new WebSocketSrvOwner(args, onConnected, outcome);
            });
            OxLogV2::RootNode().Add(OxLogV2::g_info, "Finished WebSocketThread");
            return outcome.ExitCode();
        }

        int RunWebSocketServerEntry(const Utils::ArgStringList& args)
        {
            // Held until the server has ended. Setup comes before the arguments are read, so when
            // both are bad the setup exit code is returned.
            std::unique_ptr<PelionVdi::Common::ServerEntryObj> entry =
                DiagEntries::StartEntry("WebSocketServer");
            if (!entry)
            {
                return DiagWs::c_exitBadSetup;
            }
            UtilsQt::QTimerTest::Exec();
            return tests::ExecEchoServer(args, EchoServerConnectedFn());
        }

        Utils::AppEntryItem g_webSocketServerEntry("WebSocketServer", &RunWebSocketServerEntry, false);
    }  // namespace

    namespace tests
    {
        int ExecEchoServer(const Utils::ArgStringList& args, const EchoServerConnectedFn& onConnected)
        {
            // May be partly filled when an error comes back, for instance with the address set but
            // the run time refused, so it is used only after the check.
            EchoServerArgs parsed;
            const std::string error = ReadEchoServerArgs(args, parsed);
            if (!error.empty())
            {
                OxLogV2::RootNode().Add(OxLogV2::g_error, "WebSocketServer: {}", error);
                DiagWs::PrintLine("WebSocketServer: bad arguments: " + error);
                return DiagWs::c_exitBadArgs;
            }
            return RunEchoServer(parsed, onConnected);
        }
    }  // namespace tests

    int ExecWsSockServerEntry()
    {
        EchoServerArgs args;
        args.m_listen = OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 12345);
        args.m_secure = true;
        // Stays null when the process is already configured, which is no failure; the null check
        // therefore sits inside the block. It is declared outside so that a setup made here lasts
        // until the server has ended.
        std::unique_ptr<PelionVdi::Common::ServerEntryObj> entry;
        if (!AppUtils::AppConfigInstanceInitialized())
        {
            entry = DiagEntries::StartEntry("WsSockServer", L"config.ini", AppUtils::TamselAppMode::VdiModule);
            if (!entry)
            {
                return DiagWs::c_exitBadSetup;
            }
        }
        UtilsQt::QTimerTest::Exec();
        // No run time is set in these arguments, so the limit for unattended runs applies here as
        // well.
        return RunEchoServer(args, EchoServerConnectedFn());
    }
}  // namespace OxWebSock
