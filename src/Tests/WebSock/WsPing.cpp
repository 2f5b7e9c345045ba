/*
 * Checks a WebSocket connection by echo: a server on a loopback port starts this same executable
 * as a second process, sends it random texts and compares what comes back. The server works in
 * cycles: a timer sends a burst, each echo is matched with the oldest outstanding text, and the
 * echo that empties the history schedules the next burst. Each fault goes through one method,
 * which either ends the run with the first reason recorded or drops the connection and starts the
 * child again a limited number of times. A generation counter makes timers set for a dropped
 * connection harmless. The code runs either as a command-line entry with an exit code or as an
 * object made by a factory for the media host.
 */
#include "Tests/WebSock/WsPing.h"

#include <unistd.h>

#include <algorithm>
#include <list>

#include <QProcessEnvironment>

#include "AppUtils/AppConfigInstance.h"
#include "OxWebSock/WsThread.h"
#include "PelionVdi/Client/VdiClient.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Platform/PlatformClock.h"
#include "Platform/PlatformWaitable.h"
#include "Tests/WebSock/WsEntrySupport.h"
#include "Utils/AppEntry.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"

namespace PelionVdi
{
    namespace Extras
    {
        namespace
        {
            constexpr int c_pingStatusMs = 10000;
            constexpr int c_pingKeyCheckMs = 100;
            constexpr int c_pingWatchdogMs = 250;
            // The limit is inclusive: an echo after 250 ms passes silently, one after 251 ms
            // prints a "delay 251" line.
            constexpr std::uint32_t c_pingSlowEchoMs = 251;
            // A media host restarts a failing echo client this often, then leaves the server idle.
            constexpr int c_pingMaxRestarts = 5;
            // Pause between dropping a failed client and starting the next child.
            constexpr int c_pingRestartDelayMs = 1000;
            // 24 hours are 86,400,000 ms, which still fits a 32-bit int.
            constexpr int c_pingMaxRunMs = 24 * 3600 * 1000;
            // The child is waited for this long after its server has closed the connection.
            constexpr int c_pingChildEndMs = 5000;

            // Cut to 32 bits, so times may only be compared by unsigned subtraction, which
            // survives the wrap: sent at 0xFFFFFFF0 and answered at 0x10 gives 0x20, that is 32
            // ms.
            std::uint32_t PingTick() { return static_cast<std::uint32_t>(Platform::GetSystemTickCount()); }
        }  // namespace

        const WsPingCfg& GetConfig()
        {
            // Parsed once, at the first call, and kept for the process. If the application
            // configuration is not initialised by then, the parser gets an unset value and that
            // result stays, so call this only after the start-up code has run.
            static const WsPingCfg s_cfg = ParseWsPingCfg(
                AppUtils::AppConfigInstanceInitialized() ? AppUtils::AppConfigInstance().GetRawValue("WsPingJson")
                                                         : boost::optional<std::string>());
            return s_cfg;
        }

        namespace WsPing
        {
            const OxLogV2::Log& LogNode()
            {
                // Allocated once and never deleted, so the node can still be used while other
                // static objects are being destroyed at exit.
                static const OxLogV2::Log* const s_log = new OxLogV2::Log(OxLogV2::RootNode(), "WsPingTest");
                return *s_log;
            }

            void Output(const std::string& line)
            {
                // The line goes to the log as an argument, not as the format, so braces in an
                // error text are not taken for placeholders.
                DiagWs::PrintLine(line);
                LogNode().Add(OxLogV2::g_info, "{}", line);
            }

            // The outcome may be null, as it is for the media host; otherwise it must outlive the
            // server, which writes to it until the thread ends. No child is started here, because
            // the port is not known before WsOnStartListen.
            Server::Server(iCore::MsgObject::ThreadOwnershipMode mode, const ServerOptions& options,
                           ServerOutcome* outcome)
                : iCore::MsgObject(mode), m_options(options), m_outcome(outcome), m_cfg(GetConfig())
            {
                // Loopback only: the diagnostic talks to its own child.
                m_srv = std::make_unique<OxWebSock::WebSocketSrv>(
                    *this, OxWebSock::WebSockSrvOptions(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0), ""));
                LogNode().Add(OxLogV2::g_info, "WsPingCfg, cntMin: {}, cntMax: {}, lenMin: {}, lenMax: {}", m_cfg.cntMin,
                              m_cfg.cntMax, m_cfg.lenMin, m_cfg.lenMax);
                m_waitSince = PingTick();
                RunFunctor([this]() { PrintStatus(); }, c_pingStatusMs, true);
                RunFunctor([this]() { Watchdog(); }, c_pingWatchdogMs, true);
                // Reading keys from anything but a terminal would eat a pipe's input.
                if (::isatty(STDIN_FILENO) == 1)
                {
                    RunFunctor([this]() { CheckKey(); }, c_pingKeyCheckMs, true);
                }
                // Zero means no time limit: the run then goes on until a key, a fault that ends
                // it, or the owner stops it.
                if (m_options.m_runMs > 0)
                {
                    RunFunctor([this]() { EndRun(); }, m_options.m_runMs, false);
                }
            }

            // Must run on the server's own message thread. The client connection goes before the
            // listener it was accepted from.
            Server::~Server()
            {
                CheckContext();
                m_sendHistory.clear();
                // Its disconnect ends the child.
                m_client.reset();
                m_srv.reset();
            }

            void Server::WsOnStartListen(OxWebSock::WebSocketSrv&, const OxNet::HostAddr& bound)
            {
                CheckContext();
                // The constructor asked for port 0, so the system picked a free one; this is the
                // first place where the real number is known and can be handed to the child.
                m_port = bound.Port();
                if (m_outcome != nullptr)
                {
                    m_outcome->m_port = m_port;
                }
                LogNode().Add(OxLogV2::g_info, "Listening on port {}", m_port);
                StartClient();
            }

            void Server::StartClient()
            {
                // Each start gets the full connection limit, whether it is the first one or a
                // restart.
                m_waitSince = PingTick();
                if (!m_options.m_startChild)
                {
                    // The listener stays open in this case, and the watchdog does not wait for a
                    // client.
                    LogNode().Add(OxLogV2::g_info, "Echo client not started: debug mode is off");
                    return;
                }
                const std::wstring exe = Utils::LocaleStringToUnicode(Utils::ExeName::Instance().m_exeName);
                // With port 40001 the child runs as "/entry WsSockPingClient 40001". The entry
                // name must equal the one registered at the end of this code.
                const std::list<std::wstring> args = {L"/entry", L"WsSockPingClient", std::to_wstring(m_port)};
                Platform::ProcExecOptions execOptions;
                // Keeps the child off the terminal, whose key presses CheckKey reads in this
                // process.
                execOptions.m_stdinFromDevNull = true;
                const Platform::ProcExecResult started =
                    Platform::ExecuteProcess(exe, args, QProcessEnvironment::systemEnvironment(), execOptions);
                if (!started.m_proc)
                {
                    // Counts as a fault like any other: it ends the run, or Reset schedules
                    // another attempt.
                    Fault("cannot start the echo client: " + Utils::WstringToUtf8(started.m_error));
                    return;
                }
                LogNode().Add(OxLogV2::g_info, "Echo client started, pid {}", started.m_pid);
                if (m_outcome != nullptr)
                {
                    // Kept outside the server so that the entry can still wait for the process
                    // after the server is gone.
                    m_outcome->m_child = started.m_proc;
                }
            }

            void Server::WsOnNewConnection(OxWebSock::WebSocketSrv&, OxWebSock::details::WebSockHandle& handle)
            {
                CheckContext();
                if (m_client)
                {
                    // One client at a time: take the extra connection and close it at once (an
                    // untaken one would stay pending).
                    LogNode().Add(OxLogV2::g_warning, "A second client is refused");
                    // This socket reports its events to the same server, which is why the socket
                    // handlers below compare the sender with m_client before they act.
                    std::shared_ptr<OxWebSock::WebSocket> extra =
                        std::make_shared<OxWebSock::WebSocket>(*this, handle);
                    // Released from the message queue, after this callback has returned.
                    PutFunctor([extra]() mutable { extra.reset(); });
                    return;
                }
                m_client = std::make_unique<OxWebSock::WebSocket>(*this, handle);
            }

            void Server::WsOnServerError(OxWebSock::WebSocketSrv&, const OxWebSock::WsError& error)
            {
                CheckContext();
                // Set before Fault, because Reset reads it: without a listener a new child could
                // not connect, so none is started.
                m_listenerFailed = true;
                Fault("listener failed: " + Utils::WstringToUtf8(error.m_text));
            }

            void Server::WsOnConnected(OxWebSock::WebSocket& sock)
            {
                CheckContext();
                // Events can still come from a refused connection or from one that Reset has
                // dropped; neither may touch the state of the current client.
                if (&sock != m_client.get())
                {
                    return;
                }
                // Ends the watchdog's wait for a client; from here on it only times the echoes.
                m_connected = true;
                LogNode().Add(OxLogV2::g_info, "Echo client connected");
                StartSendCycle();
            }

            void Server::WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data)
            {
                CheckContext();
                if (&sock != m_client.get())
                {
                    return;
                }
                // SendBurst sends text messages only, so a binary one cannot be an echo of
                // anything.
                if (!data.IsTextMessage())
                {
                    Fault("bad echo: a binary message");
                    return;
                }
                OnRecv(data.GetTextMessage());
            }

            void Server::WsOnError(OxWebSock::WebSocket& sock, const OxWebSock::WsError& error)
            {
                CheckContext();
                if (&sock != m_client.get())
                {
                    return;
                }
                // Every end of the current connection is a fault here, whatever the error type,
                // since it is the server's part to finish the exchange.
                Fault("client lost: " + Utils::WstringToUtf8(error.m_text));
            }

            void Server::StartSendCycle()
            {
                // Next excludes its bound, so Next(76) adds 0 to 75 and the delay is 25 to 100 ms.
                const int delayMs = 25 + static_cast<int>(m_random.Next(76));
                // Remembers the connection this burst is meant for. Without it, a timer left from
                // a dropped client could start a second cycle on its successor.
                const std::uint64_t generation = m_generation;
                RunFunctor([this, generation]() { SendBurst(generation); }, delayMs, false);
            }

            void Server::SendBurst(std::uint64_t generation)
            {
                // Skips a burst whose connection has been reset, or one that would start while
                // echoes are still outstanding.
                if (generation != m_generation || !m_client || !m_sendHistory.empty())
                {
                    return;
                }
                // The + 1 makes cntMax reachable: with 2 and 5, Next(4) gives 0 to 3 and the count
                // is 2 to 5. The maximum must not be below the minimum, and the count must be at
                // least 1, because only the last echo of a burst schedules the next one.
                const int count =
                    m_cfg.cntMin + static_cast<int>(m_random.Next(static_cast<std::uint32_t>(m_cfg.cntMax - m_cfg.cntMin + 1)));
                for (int i = 0; i < count; ++i)
                {
                    // Drawn anew for each message, with both limits included as for the count.
                    const int length =
                        m_cfg.lenMin + static_cast<int>(m_random.Next(static_cast<std::uint32_t>(m_cfg.lenMax - m_cfg.lenMin + 1)));
                    const std::wstring text = Utils::LocaleStringToUnicode(m_random.RandomString(length));
                    m_client->Send(OxWebSock::WsData(text));
                    // Appended in sending order, which OnRecv relies on. The time is taken per
                    // message, so later texts of a burst are not charged for the earlier ones.
                    m_sendHistory.emplace_back(PingTick(), text);
                }
            }

            // Echoes must come back in exactly the order sent. After sending A and B, an echo of B
            // that arrives first is compared with A and reported as a fault, even though B itself
            // is intact.
            void Server::OnRecv(const std::wstring& text)
            {
                if (m_sendHistory.empty())
                {
                    Fault("bad echo: nothing was outstanding");
                    return;
                }
                // Taken out of the history before the comparison; the local copy keeps the text
                // and time valid after the pop.
                const std::pair<std::uint32_t, std::wstring> sent = std::move(m_sendHistory.front());
                m_sendHistory.pop_front();
                if (text != sent.second)
                {
                    Fault("bad echo: the text differs from the oldest message sent");
                    return;
                }
                const std::uint32_t roundTrip = PingTick() - sent.first;
                if (roundTrip >= c_pingSlowEchoMs)
                {
                    Output("delay " + std::to_string(roundTrip));
                }
                // Capped at 2,147,483,647 so that the conversion to int cannot turn negative.
                m_stat.Add(static_cast<int>(std::min<std::uint32_t>(roundTrip, 0x7FFFFFFF)));
                if (m_outcome != nullptr)
                {
                    ++m_outcome->m_echoes;
                }
                // The run time had ended before any echo came. This first one is already counted
                // above, so EndRun now gets past its waiting branch and finishes.
                if (m_runOver)
                {
                    EndRun();
                    return;
                }
                // At most one burst is outstanding: of three messages, the third echo finds the
                // history empty and schedules the next burst.
                if (m_sendHistory.empty())
                {
                    StartSendCycle();
                }
            }

            void Server::PrintStatus()
            {
                // The figures cover the whole run, as Reset does not clear them. The average is
                // cut to whole milliseconds: echoes of 3 and 4 ms give 7 / 2 = 3. The test for
                // zero also keeps the division valid.
                const std::string text =
                    m_stat.Count() == 0
                        ? std::string("(none)")
                        : "count " + std::to_string(m_stat.Count()) + ", avg " +
                              std::to_string(m_stat.Sum() / static_cast<std::int64_t>(m_stat.Count())) + " ms, max " +
                              std::to_string(m_stat.Max()) + " ms";
                Output("status: " + text);
            }

            void Server::CheckKey()
            {
                // A negative result means that no key is waiting; any key ends the run after a
                // last status line.
                if (Platform::KeyWasPressed() < 0)
                {
                    return;
                }
                PrintStatus();
                Break();
            }

            // Runs every 250 ms, so an exceeded limit is noticed up to about that much later.
            void Server::Watchdog()
            {
                const std::uint32_t now = PingTick();
                if (!m_sendHistory.empty())
                {
                    // Looking at the front is enough: it is the oldest message, and the others
                    // have waited no longer.
                    if (now - m_sendHistory.front().first > static_cast<std::uint32_t>(m_options.m_echoLimitMs))
                    {
                        Fault("no echo within " + std::to_string(m_options.m_echoLimitMs) + " ms");
                    }
                    return;
                }
                // Waiting for a client only makes sense while one was started.
                if (!m_connected && m_options.m_startChild && m_port > 0 && !m_listenerFailed &&
                    m_restarts <= c_pingMaxRestarts &&
                    now - m_waitSince > static_cast<std::uint32_t>(m_options.m_connectLimitMs))
                {
                    Fault("no client within " + std::to_string(m_options.m_connectLimitMs) + " ms");
                }
            }

            // Called by the run timer and, if that came too early, again by OnRecv with the first
            // echo.
            void Server::EndRun()
            {
                if (m_stat.Count() == 0 && m_options.m_startChild)
                {
                    // The echo client starts with the run and, on a loaded machine, may not have
                    // answered yet: the run ends with its first echo. The watchdog's limits for
                    // the connection and for the echo still bound the wait.
                    m_runOver = true;
                    LogNode().Add(OxLogV2::g_info, "Run time over before the first echo: waiting for it");
                    return;
                }
                PrintStatus();
                // Still zero here only when no child was started, since the branch above keeps
                // waiting in the other case.
                if (m_stat.Count() == 0)
                {
                    Fault("no echo within the run time");
                    return;
                }
                Break();
            }

            // The common path of all faults. With m_endOnFault set it records the reason and stops
            // the thread; otherwise it resets the connection and the server lives on.
            void Server::Fault(const std::string& text)
            {
                Output("failed: " + text);
                LogNode().Add(OxLogV2::g_error, "{}", text);
                if (m_options.m_endOnFault)
                {
                    // Break takes effect later, so further faults may follow; the first reason is
                    // the one kept.
                    if (m_outcome != nullptr && !m_outcome->m_failed)
                    {
                        m_outcome->m_failed = true;
                        m_outcome->m_error = text;
                    }
                    Break();
                    return;
                }
                Reset();
            }

            void Server::Reset()
            {
                // Invalidates the pending burst and any pending restart, which compare their own
                // number with this one.
                ++m_generation;
                m_sendHistory.clear();
                m_connected = false;
                if (m_client)
                {
                    // Never destroyed inside its own event.
                    std::shared_ptr<OxWebSock::WebSocket> dropped(std::move(m_client));
                    // m_client is already empty at this point, so late events of the old socket
                    // are ignored and a new connection can be accepted. The shared pointer makes
                    // the functor copyable, which a captured unique_ptr would not.
                    PutFunctor([dropped]() mutable { dropped.reset(); });
                }
                if (m_listenerFailed || m_port <= 0 || !m_options.m_startChild)
                {
                    return;
                }
                // The count runs over the server's whole life; a successful connection does not
                // lower it. At 5 the next fault makes it 6, no child is started any more, and the
                // watchdog also stops reporting a missing client.
                if (++m_restarts > c_pingMaxRestarts)
                {
                    LogNode().Add(OxLogV2::g_error, "Echo client failed {} times: the ping stays idle", m_restarts);
                    return;
                }
                // Restarts the watchdog's wait at once, so the pause before the restart is not
                // measured from the failed attempt; StartClient sets it again.
                m_waitSince = PingTick();
                const std::uint64_t generation = m_generation;
                RunFunctor(
                    [this, generation]() {
                        // Does nothing if another fault has come in the meantime, which schedules
                        // its own restart, or if a client has connected by itself.
                        if (generation == m_generation && !m_client)
                        {
                            StartClient();
                        }
                    },
                    c_pingRestartDelayMs, false);
            }

            // Ends the message loop of the thread, which lets the entry's RunMsgThread return.
            void Server::Break()
            {
                // After the handler that asked for it has returned.
                PutFunctor([this]() { getMsgThread().Break(); });
            }

            // The result is written through a reference, so the caller's variable must outlive the
            // client. It is set only when the socket ends; a client that never connects leaves it
            // as it was, false in the entry below.
            Client::Client(int port, int connectLimitMs, bool& passed)
                : iCore::MsgObject(iCore::MsgObject::OwnedByThread), m_passed(passed)
            {
                m_sock = std::make_unique<OxWebSock::WebSocket>(
                    *this, OxWebSock::WebSockOptions(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, port)));
                RunFunctor(
                    [this, connectLimitMs]() {
                        // Checked once, when the limit is reached; a connection made before then
                        // makes this timer a no-op.
                        if (!m_connected)
                        {
                            LogNode().Add(OxLogV2::g_error, "Not connected within {} ms", connectLimitMs);
                            Break();
                        }
                    },
                    connectLimitMs, false);
            }

            // The socket reports to this object, so it is released first, while the other members
            // still exist.
            Client::~Client() { m_sock.reset(); }

            void Client::WsOnConnected(OxWebSock::WebSocket&)
            {
                CheckContext();
                m_connected = true;
            }

            void Client::WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data)
            {
                CheckContext();
                // Sent back unchanged and at once, so the order is kept; the server's comparison
                // depends on both.
                sock.Send(data);
            }

            void Client::WsOnError(OxWebSock::WebSocket&, const OxWebSock::WsError& error)
            {
                CheckContext();
                LogNode().Add(OxLogV2::g_info, L"Socket ends: {}", error.m_text);
                // The server ending the exchange is the normal end.
                m_passed = m_connected && (error.m_type == OxWebSock::WsErrorType::RemoteHostClosedError ||
                                           error.m_type == OxWebSock::WsErrorType::WsDisconnectedSocketError);
                Break();
            }

            void Client::Break()
            {
                PutFunctor([this]() { getMsgThread().Break(); });
            }
        }  // namespace WsPing

        namespace
        {
            std::unique_ptr<Utils::IVirtualDestroy> MakeHostPingServer(const OxLogV2::Log&)
            {
                WsPing::ServerOptions options;
                // In the media host a fault must not stop the message thread, which serves more
                // than the ping, so the server restarts its client instead.
                options.m_endOnFault = false;
                options.m_startChild = AppUtils::AppDebugMode();
                // Not owned by the thread: the caller holds the object and must destroy it on the
                // message thread, which the destructor checks.
                return std::unique_ptr<Utils::IVirtualDestroy>(
                    new WsPing::Server(iCore::MsgObject::NotOwnedByThread, options, nullptr));
            }

            // The media host's relay client finds the ping server through its seam.
            struct WsPingFactoryRegistration
            {
                WsPingFactoryRegistration()
                {
                    // Only registers a functor during static initialisation; the factory is set
                    // when that functor is run.
                    Utils::DelayInitHost::Inst().Register([]() { PelionVdi::Client::SetWsPingFactory(&MakeHostPingServer); }, 0);
                }
            };
            WsPingFactoryRegistration g_wsPingFactoryRegistration;

            int RunWsSockPingEntry(const Utils::ArgStringList& args)
            {
                // Held until the function returns, so the entry's set-up lasts for the whole run.
                const std::unique_ptr<Common::ServerEntryObj> entry = DiagEntries::StartEntry("WsSockPing", L"config.init");
                if (!entry)
                {
                    return DiagWs::c_exitBadSetup;
                }
                WsPing::ServerOptions options;
                options.m_endOnFault = true;
                options.m_startChild = AppUtils::AppDebugMode();
                const std::string runText = DiagWs::ExtractArg(args, 0);
                // No argument gives 0, meaning no limit was asked for. A written "0" is outside
                // 1..86400000 and is refused, while "5000" runs for five seconds.
                const boost::optional<int> runMs =
                    runText.empty() ? boost::optional<int>(0) : DiagWs::ParseBoundedInt(runText, 1, c_pingMaxRunMs);
                if (!runMs || args.size() > 1)
                {
                    WsPing::Output("WsSockPing: bad arguments: [<run ms> 1.." + std::to_string(c_pingMaxRunMs) + "]");
                    return DiagWs::c_exitBadArgs;
                }
                options.m_runMs = *runMs;
                if (options.m_runMs == 0)
                {
                    // Without a given time the limit for unattended runs applies, if there is one;
                    // otherwise 0 leaves the run open-ended.
                    options.m_runMs = DiagEntries::UnattendedLimitMs().value_or(0);
                }
                // Lives on this stack and is filled by the message thread; it is read only after
                // RunMsgThread has returned.
                WsPing::ServerOutcome outcome;
                DiagWs::RunMsgThread("WsSockPing", [&]() {
                    (void)new WsPing::Server(iCore::MsgObject::OwnedByThread, options, &outcome);
                });
                // Closes the connection for good, which ends the child; it is waited for so that
                // the entry leaves no process behind.
                (void)OxWebSock::FinalizeThreadApi();
                // Null when no child was started. A child that is still running after 5000 ms is
                // killed.
                if (outcome.m_child && !outcome.m_child->Wait(Platform::Interval(c_pingChildEndMs)))
                {
                    (void)outcome.m_child->Kill();
                }
                return outcome.m_failed ? DiagWs::c_exitFailed : DiagWs::c_exitPassed;
            }

            int RunWsSockPingClientEntry(const Utils::ArgStringList& args)
            {
                const std::unique_ptr<Common::ServerEntryObj> entry =
                    DiagEntries::StartEntry("WsSockPingClient", L"config.init");
                if (!entry)
                {
                    return DiagWs::c_exitBadSetup;
                }
                // A wrong number of arguments and an unusable port both end up as an unset value
                // and share one message.
                const boost::optional<int> port =
                    args.size() == 1 ? DiagWs::ParsePort(DiagWs::ExtractArg(args, 0)) : boost::none;
                if (!port)
                {
                    WsPing::Output("WsSockPingClient: bad arguments: exactly one port from 1 to 65535");
                    return DiagWs::c_exitBadArgs;
                }
                bool passed = false;
                // Used only for its default connection limit, so the child waits as long as a
                // server with default options does.
                const WsPing::ServerOptions limits;
                DiagWs::RunMsgThread("WsSockPing", [&]() {
                    (void)new WsPing::Client(*port, limits.m_connectLimitMs, passed);
                });
                return passed ? DiagWs::c_exitPassed : DiagWs::c_exitFailed;
            }

            Utils::AppEntryItem g_wsSockPingEntry("WsSockPing", &RunWsSockPingEntry, true);
            // StartClient passes this name on the child's command line; change both together.
            Utils::AppEntryItem g_wsSockPingClientEntry("WsSockPingClient", &RunWsSockPingClientEntry, true);
        }  // namespace
    }  // namespace Extras
}  // namespace PelionVdi
