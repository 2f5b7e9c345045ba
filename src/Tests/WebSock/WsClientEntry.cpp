// The entry "WebSocketClient": checks the WebSocket client against an echo server (normally the
// entry "WebSocketServer"). It connects, sends one text message, answers the text echo with one
// binary message and ends on the binary echo.
//
//     mediahost /entry WebSocketClient [<port> | <host>:<port>] [true|TRUE] [<limit ms>]
//
// The check passes when both echoes come back unchanged, in order, within the limit (20000 ms by
// default), and the WebSocket thread is left without sockets; the entry then returns 0, otherwise
// 1 (2 for unusable arguments). The outcome is also the last line on standard output.
//
// A WebSocketServer entry with its peer check on (the default) closes the connection of any
// process but its own and its descendants, this entry's included; OxWebSockPeerCheck = 0 in the
// config.ini beside the server's mediahost lets it in (diagnostics only: any local process then
// gets in). The refusal comes as a plain close: a WebSocket's owner learns no close code (the
// server's 1008 "not the engine"), and a server may refuse before the handshake. So a connection
// that the server closed before the echoes were done (during its handshake, or once connected)
// puts a line before the outcome that names this cause as the likely one, with the hint; a
// connection that never reached the server (nothing listens) does not.

#include <memory>
#include <string>

#include "OxLogV2/Log.h"
#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WsThread.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Tests/WebSock/WsEntrySupport.h"
#include "Utils/AppEntry.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace DiagWs
{
    namespace
    {
        const wchar_t* const c_clientText = L"Hello World! Bu!";
        const char* const c_clientBytes = "What is the weather today?";
        constexpr int c_clientDefaultLimitMs = 20000;
        constexpr int c_clientMaxLimitMs = 600000;

        Utils::ByteArray ClientBytes()
        {
            return Utils::ByteArray(std::string(c_clientBytes));
        }

        // Written on "WebSocketThread", read by the entry after that thread has ended.
        class WebSocketOwner : public OxWebSock::IWebSockEvents, public iCore::MsgObject
        {
        public:
            // closedByServer: set when the first failure is the server closing the connection.
            WebSocketOwner(const OxNet::HostAddr& addr, int limitMs, DiagEntries::Outcome& outcome,
                           bool& closedByServer)
                : iCore::MsgObject(iCore::MsgObject::OwnedByThread),
                  m_log(OxLogV2::RootNode(), "WebSocketOwner"),
                  m_addr(addr),
                  m_outcome(outcome),
                  m_closedByServer(closedByServer)
            {
                m_log.Add(OxLogV2::g_info, "Url: {}:{}", m_addr.Host(), m_addr.Port());
                // The TLS settings count only for a "wss" address; they accept any certificate,
                // since the server is our own test server.
                m_sock = std::make_unique<OxWebSock::WebSocket>(
                    *this, OxWebSock::WebSockOptions(m_addr, OxWebSock::GetDefaultSockSslConfig()));
                RunFunctor([this, limitMs]() { Fail("no echo within " + std::to_string(limitMs) + " ms"); }, limitMs,
                           false);
            }

            ~WebSocketOwner() override
            {
                m_sock.reset();
                const OxWebSock::WorkStats stats = OxWebSock::FinalizeThreadApi();
                std::string statsText = "OK";
                if (!stats.m_isInitialized)
                {
                    statsText = "(bad)";
                }
                else if (stats.m_objectsLeft != 0)
                {
                    statsText = "leaked sockets " + std::to_string(stats.m_objectsLeft);
                }
                m_log.Add(OxLogV2::g_info, "WorkStats {}", statsText);
                if (statsText != "OK")
                {
                    Fail("WorkStats " + statsText);
                }
            }

            WebSocketOwner(const WebSocketOwner&) = delete;
            WebSocketOwner& operator=(const WebSocketOwner&) = delete;

            // IWebSockEvents
            void WsOnConnected(OxWebSock::WebSocket& sock) override
            {
                const boost::optional<OxWebSock::SockAddrInfo> info = sock.GetAddrInfo();
                m_log.Add(OxLogV2::g_info, "Socket connected ({})", info ? info->ToString() : std::string("<empty>"));
                m_connected = true;
                m_log.Add(OxLogV2::g_info, "Sending text data to server...");
                sock.Send(OxWebSock::WsData(std::wstring(c_clientText)));
            }

            void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override
            {
                if (data.IsTextMessage())
                {
                    m_log.Add(OxLogV2::g_info, L"Text msg received: {}", data.GetTextMessage());
                    if (m_textEchoed || data.GetTextMessage() != c_clientText)
                    {
                        Fail("the text echo differs from the text sent");
                        return;
                    }
                    m_textEchoed = true;
                    m_log.Add(OxLogV2::g_info, "Sending binary data...");
                    sock.Send(OxWebSock::WsData(ClientBytes()));
                    return;
                }
                const Utils::ByteArray& bytes = data.GetBinaryData();
                m_log.Add(OxLogV2::g_info, "Binary msg received: [{}] {{ {} }}", bytes.Size(), bytes.ToString(0, 0));
                if (!m_textEchoed || data != OxWebSock::WsData(ClientBytes()))
                {
                    Fail("the binary echo differs from the bytes sent");
                    return;
                }
                if (!m_failed)
                {
                    m_outcome.m_passed = true;
                }
                AsyncExit();
            }

            void WsOnError(OxWebSock::WebSocket&, const OxWebSock::WsError& error) override
            {
                m_log.Add(OxLogV2::g_error, L"Error: {} '{}'", Utils::LocaleStringToUnicode(error.m_type.ToString()),
                          error.m_text);
                // A connection attempt that nothing answers also ends as a plain disconnection,
                // before any connected event; a server that closes a connection it accepted gives
                // a remote close, or a disconnection once connected.
                const bool closed = error.m_type == OxWebSock::WsErrorType::RemoteHostClosedError ||
                                    (m_connected && error.m_type == OxWebSock::WsErrorType::WsDisconnectedSocketError);
                if (!m_failed && closed)
                {
                    m_closedByServer = true;
                }
                Fail("socket error " + error.m_type.ToString() + ": " + Utils::WstringToUtf8(error.m_text));
            }

        private:
            // The first failure names the outcome and clears a pass set before it (the leak check
            // comes after the echoes).
            void Fail(const std::string& text)
            {
                if (!m_failed)
                {
                    m_outcome.m_error = text;
                }
                m_failed = true;
                m_outcome.m_passed = false;
                AsyncExit();
            }

            // The break runs after the handler that asked for it has returned.
            void AsyncExit()
            {
                PutFunctor([]() { iCore::CurrentMsgThread().Break(); });
            }

            OxLogV2::Log m_log;
            const OxNet::HostAddr m_addr;
            DiagEntries::Outcome& m_outcome;
            bool& m_closedByServer;
            bool m_connected = false;
            bool m_textEchoed = false;
            bool m_failed = false;
            std::unique_ptr<OxWebSock::WebSocket> m_sock;
        };

        int RunWebSocketClientEntry(const Utils::ArgStringList& args)
        {
            std::unique_ptr<PelionVdi::Common::ServerEntryObj> entry = DiagEntries::StartEntry("WebSocketClient");
            if (!entry)
            {
                return c_exitBadSetup;
            }
            std::string addrText = ExtractArg(args, 0);
            const std::string secureText = ExtractArg(args, 1);
            const std::string limitText = ExtractArg(args, 2);
            if (addrText.empty())
            {
                addrText = "1234";
            }
            const bool secure = secureText == "true" || secureText == "TRUE";
            const AddrOrError addr = ParseHostPort(addrText, "127.0.0.1", secure ? "wss" : "ws");
            const boost::optional<int> limitMs =
                limitText.empty() ? boost::optional<int>(c_clientDefaultLimitMs)
                                  : ParseBoundedInt(limitText, 1, c_clientMaxLimitMs);
            if (!addr.m_error.empty() || !limitMs)
            {
                const std::string reason =
                    addr.m_error.empty() ? "'" + limitText + "' is no limit from 1 to 600000 ms" : addr.m_error;
                OxLogV2::RootNode().Add(OxLogV2::g_error, "WebSocketClient: {}", reason);
                PrintLine("WebSocketClient: bad arguments: " + reason);
                return c_exitBadArgs;
            }

            DiagEntries::Outcome outcome;
            bool closedByServer = false;
            RunMsgThread("WebSocketThread", [&]() {
                OxLogV2::RootNode().Add(OxLogV2::g_info, "Launching WebSocketThread");
                (void)new WebSocketOwner(addr.m_addr, *limitMs, outcome, closedByServer);
            });
            OxLogV2::RootNode().Add(OxLogV2::g_info, "Finished WebSocketThread");
            if (closedByServer)
            {
                PrintLine("WebSocketClient: the server closed the connection before the echo; a WebSocketServer "
                          "entry with its peer check on (the default) refuses every process but its own and its "
                          "descendants: " +
                          PeerCheckHint());
            }
            PrintLine(outcome.m_passed ? "WebSocketClient: passed" : "WebSocketClient: failed: " + outcome.m_error);
            return outcome.m_passed ? c_exitPassed : c_exitFailed;
        }

        Utils::AppEntryItem g_webSocketClientEntry("WebSocketClient", &RunWebSocketClientEntry, false);
    }  // namespace
}  // namespace DiagWs
