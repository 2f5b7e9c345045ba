/*
 * Runs the relay client that joins a link to the plug-in with a WebSocket transport for the JS
 * engine. The Exec functions turn their arguments into Params and either start a thread that owns
 * the client or hand the client to the caller. The client chooses a transport and gives it to the
 * manager, which asks back for the link; once the client's own server reports that it listens, its
 * port is used to start the engine. Engine errors and manager events come back to the client,
 * which ignores them, relaunches the engine or asks for an orderly exit. The handlers check that
 * they run on the client's message thread.
 */
#include "PelionVdi/Client/VdiClient.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/Crasher.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "OxWebSock/WsThread.h"
#include "PelionVdi/Client/JsLaunch/JsMediaHandle.h"
#include "PelionVdi/Common/CfgParams.h"
#include "PelionVdi/Common/PortSet.h"
#include "PelionVdi/Common/WsTranspSrv.h"
#include "PelionVdi/Common/WsTranspTcpTest.h"
#include "Platform/PlatformWaitable.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/StringUtils.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace PelionVdi
{
    namespace Client
    {
        namespace
        {
            // A second engine failure within this time of the last relaunch ends the client.
            const std::chrono::milliseconds c_clientRelaunchWindow(15001);
            // Period of the key check, so a key press is noticed up to about a second late.
            const int c_clientKeyCheckMs = 1000;

            // Read once, in the client's constructor, so a factory set after that has no effect on
            // an existing client. Null means no ping object is made.
            WsPingFactory g_wsPingFactory = nullptr;

            // Holds the thread "VChPlugin" and, behind it, the end of the WebSocket thread: members
            // go in reverse order, so the thread is joined first.
            class ClientThreadHolder : public Utils::IVirtualDestroy
            {
            public:
                ClientThreadHolder(bool breakOnStop, const Params& params)
                    : m_stopOxWebSock([]() { (void)OxWebSock::FinalizeThreadApi(); })
                {
                    iCore::ThreadRunnerFuncProfile profile;
                    // The media host waits for the client to end its thread by itself.
                    profile.m_waitThreadEnd = breakOnStop ? 0 : 1;
                    profile.m_name = "VChPlugin";
                    profile.m_priority = Platform::Thread::LowPriority;
                    profile.m_createTimeoutMs = 0;
                    profile.m_joinTimeoutMs = 0;
                    profile.m_noWaitThreadCheck = false;
                    // The parameters are captured by value because the thread may still need them
                    // after the caller's copy is gone.
                    m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile,
                                                                         [params](iCore::MsgThread&) { Body(params); });
                }

                ClientThreadHolder(const ClientThreadHolder&) = delete;
                ClientThreadHolder& operator=(const ClientThreadHolder&) = delete;

            private:
                // The thread owns the client and destroys it when its loop ends.
                static void Body(const Params& params) { (void)new VdiClient(iCore::MsgObject::OwnedByThread, params); }

                Utils::FuncRAII m_stopOxWebSock;
                std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
            };

            // The caller gets only a destroyable handle; the client itself lives on the new thread
            // and is not reachable through it.
            std::unique_ptr<Utils::IVirtualDestroy> CreateClient(bool breakOnStop, const Params& params)
            {
                return std::make_unique<ClientThreadHolder>(breakOnStop, params);
            }
        }  // namespace

        // Works in two steps, splitting the text and then building the address. A failure in
        // either becomes a RUV::Exception that quotes the text and names its source, so the user
        // can tell which setting or argument was wrong.
        OxNet::HostAddr ParseLinkAddr(const std::string& text, const std::string& source)
        {
            std::string host;
            int port = -1;
            try
            {
                const OxNet::Addr split(text, std::string());
                host = split.Host();
                port = split.Port();
            }
            catch (const std::exception& e)
            {
                // The library's own exceptions carry a wide message that is used as it is; others
                // give only what(), which has to be converted from the locale's encoding.
                const RUV::BaseException* own = dynamic_cast<const RUV::BaseException*>(&e);
                RUV_THROW(RUV::Exception,
                          fmt::format(L"{} '{}' is no host:port: {}", Utils::LocaleStringToUnicode(source),
                                      Utils::LocaleStringToUnicode(text),
                                      own ? own->Message() : Utils::LocaleStringToUnicode(e.what())));
            }
            // Reports a refusal in its result instead of throwing, hence the separate check
            // outside the try block.
            const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(host, port);
            if (!made.m_addr)
            {
                RUV_THROW(RUV::Exception, fmt::format(L"{} '{}' is refused: {}", Utils::LocaleStringToUnicode(source),
                                                      Utils::LocaleStringToUnicode(text),
                                                      Utils::LocaleStringToUnicode(made.m_error)));
            }
            return *made.m_addr;
        }

        // Explicit arguments win: the configured address is read only when neither an address nor
        // a segment name was given. It applies outside plug-in mode as well, where ending up with
        // no link at all is accepted.
        Params::Params(const OxNet::HostAddr& srvAddr, const std::string& shMemName, Common::IWsTransp* externalTransp,
                       bool pluginMode)
            : m_srvAddr(srvAddr), m_shMemName(shMemName), m_externalTransp(externalTransp), m_pluginMode(pluginMode)
        {
            if (m_srvAddr.IsEmpty() && m_shMemName.empty())
            {
                const boost::optional<std::string> configured =
                    Common::g_cfg.Get(&Common::CfgParams::m_pelVdiCliTcpServer);
                if (configured)
                {
                    // A malformed setting throws out of the constructor, so no client is started
                    // with a wrong address.
                    m_srvAddr = ParseLinkAddr(*configured, "PelVdiCliTcpServer");
                }
            }
            // Tested after the configuration lookup, which may just have supplied the address.
            if (m_pluginMode && m_srvAddr.IsEmpty() && m_shMemName.empty())
            {
                RUV_THROW(RUV::Exception,
                          L"No link to the plug-in: no shared-memory name or host:port argument, and no "
                          L"PelVdiCliTcpServer in config.ini");
            }
        }

        void SetWsPingFactory(WsPingFactory factory) { g_wsPingFactory = factory; }

        // Builds the parts in order of need: the wait loop first, since an exit request goes to
        // it, then the transport, then the manager, which takes a reference to the transport and
        // may call back into this object.
        VdiClient::VdiClient(iCore::MsgObject::ThreadOwnershipMode mode, const Params& params)
            : iCore::MsgObject(mode),
              m_srvAddr(params.m_srvAddr),
              m_shMemName(params.m_shMemName),
              m_externalTransp(params.m_externalTransp),
              m_pluginMode(params.m_pluginMode),
              m_log(OxLogV2::RootNode(), "VdiClient")
        {
            m_crashFromConfig = std::make_unique<AppUtils::CrashFromConfig>();
            UtilsHL::WaitParams waitParams;
            waitParams.m_print = &VdiClient::LogText;
            waitParams.m_breakThread = true;
            m_waitLoop = std::make_unique<UtilsHL::iCoreWaitLoop>(waitParams);

            const Common::CfgParams& cfg = Common::CfgParams::Instance();
            Common::IWsTransp* transp = nullptr;
            if (cfg.m_pelWebRtcMode)
            {
                // This system has no WebRTC endpoint: the usual transport serves the engine.
                m_log.Add(OxLogV2::g_warning, "WebRTC mode is not supported!");
            }
            // Three sources of transport, in order of precedence: one passed in by the caller, the
            // echo test when a delay is configured, and otherwise a WebSocket server of our own.
            // Only the last is subscribed to, so in the first two cases this client starts no
            // engine.
            const boost::optional<int> echoDelayMs = Common::g_cfg.Get(&Common::CfgParams::m_pelWsTcpEchoDelayMs);
            if (m_externalTransp != nullptr)
            {
                // Borrowed, not owned: m_transp stays empty, and the caller must keep the object
                // alive as long as the manager uses it.
                transp = m_externalTransp;
            }
            else if (echoDelayMs)
            {
                m_transp = std::make_unique<Common::WsTranspTcpTest>(m_log, *echoDelayMs, cfg.m_pelWsTcpEchoPort);
                transp = m_transp.get();
            }
            else
            {
                Common::WsListenOptions listen =
                    Common::MakeWsListenOptions(Common::g_cfg.Get(&Common::CfgParams::m_pelVdiWebSocketListenPort));
                // Only the engine we launch (and its helper processes) may connect.
                listen.m_options.m_peerRoot = m_enginePeer;
                // A bad port setting is only logged; the server is still made with the options
                // that came back.
                if (!listen.m_error.empty())
                {
                    m_log.Add(OxLogV2::g_error, "PelVdiWebSocketListenPort: {}", listen.m_error);
                }
                auto server = std::make_unique<Common::WsTranspSrv>(m_log, listen.m_options, Common::PortSet());
                // Subscribed before the manager gets the server, so that a start of listening
                // brought about by the manager is not missed.
                m_transpSubscription =
                    server->Subscribe([this](const Common::IWsTransp::Event& event) { OnTransportEvent(event); });
                // The raw pointer must be taken before the move on the next line, which leaves
                // server null.
                transp = server.get();
                m_transp = std::move(server);
            }

            Common::MngParams mngParams(false, m_log, *transp,
                                        [this](OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events) {
                                            return CreateTranspot(log, events);
                                        });
            mngParams.m_printFn = [this](const std::string& text) { Print(text); };
            mngParams.m_eventFn = [this](const Common::VdiEvent& event) { ManagerEvent(event); };
            // The callbacks above capture this object, so the manager must not outlive it; the
            // destructor drops it first.
            m_manager = std::make_unique<Common::Manager>(mngParams);

            UtilsHL::WaitItems what;
            // The parent is among the things waited for only when a plug-in started this process.
            what.m_parent = m_pluginMode;
            UtilsHL::WaitItemsList items = UtilsHL::GetWaitItems(what);
            m_waitLoop->Wait(items);

            if (cfg.m_runWsPing)
            {
                m_log.Add(OxLogV2::g_info, "WsPingTest activated");
                // Without a registered factory the setting has no effect beyond the log record.
                if (g_wsPingFactory != nullptr)
                {
                    m_wsPing = g_wsPingFactory(m_log);
                }
            }
        }

        VdiClient::~VdiClient()
        {
            CheckContext();
            m_log.Add(OxLogV2::g_info, "Relay client ends");
            // The manager first: its link may still report while it goes, and those reports find
            // the wait loop, the transport and the console writer in place.
            m_manager.reset();
            m_wsPing.reset();
            m_waitLoop.reset();
            // Leaves a running engine running.
            m_jsMedia.reset();
            m_crashFromConfig.reset();
            // The subscription goes before the transport, so no event can reach this object while
            // the server is being destroyed.
            m_transpSubscription = Utils::NotificationHandle();
            // Empty when the transport came from the caller, whose object is left alone.
            m_transp.reset();
        }

        // Called by the manager when it wants its link. An address takes precedence over a segment
        // name, and a result with no transport in it means that there is no link.
        Common::TranspResult VdiClient::CreateTranspot(OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events)
        {
            Common::TranspResult result;
            if (!m_srvAddr.IsEmpty())
            {
                // Asked for on each creation of a link; a flag inside makes repeated calls
                // harmless.
                ExitByKeypress();
                result.m_transp = MediaBridgeControl::CreateTcpClientTransp(log, m_srvAddr, events);
            }
            else if (!m_shMemName.empty())
            {
                ExitByKeypress();
                result.m_transp = std::make_shared<MediaBridgeControl::ShMemTransp>(log, m_shMemName, events, false);
            }
            else
            {
                // Only a client made without plug-in mode gets here: it runs with no link at all
                // (the relay reports the link as never created) rather than end the process.
                m_log.Add(OxLogV2::g_error, "No link to the plug-in: Unsupported for Server");
            }
            return result;
        }

        // The event's content is not looked at: in plug-in mode any event the manager passes here
        // ends the client, and otherwise it is ignored.
        void VdiClient::ManagerEvent(const Common::VdiEvent&)
        {
            CheckContext();
            if (!m_pluginMode)
            {
                return;
            }
            m_log.Add(OxLogV2::g_warning, "Exiting by error in manager");
            RequestExit(Common::EndCause::LinkGone);
        }

        void VdiClient::OnTransportEvent(const Common::IWsTransp::Event& event)
        {
            CheckContext();
            // The rest of the transport's events belong to the relay's WebSocket leg.
            if (const auto* listening = boost::get<Common::IWsTransp::EvStartListening>(&event))
            {
                // Kept because a later relaunch has no event to take the port from.
                m_wsPort = listening->addr.Port();
                ExecJsMedia(m_wsPort);
            }
        }

        // Serves both the first start and each relaunch. The new handle replaces the old one, so
        // it must not be called from within a report of the current handle.
        void VdiClient::ExecJsMedia(int port)
        {
            CheckContext();
            // Destroying the old handle leaves an engine it started running.
            m_jsMedia.reset();
            // The start callback holds the shared peer object rather than this client. Each start
            // stores the new process id in it, so the server's check of who may connect follows
            // the newest engine.
            const OxWebSock::PeerRootPtr peer = m_enginePeer;
            m_jsMedia = CreateJsMediaHandle(
                JsMediaParams(m_log, port, [this](const std::wstring& text) { JsMediaError(text); }, boost::none,
                              [peer](std::int64_t pid) { peer->Set(pid); }));
        }

        // Three outcomes: ignored by configuration, an exit in plug-in mode, or a relaunch
        // otherwise. A relaunch is refused when the previous failure that led to one is less than
        // 15001 ms old. With failures at 0 s, 20 s and 30 s, the first two relaunch the engine,
        // while the third comes 10 s after the second and ends the client.
        void VdiClient::JsMediaError(const std::wstring& text)
        {
            CheckContext();
            const bool ignore = Common::CfgParams::Instance().m_pelVdiJsIgnoreErrors;
            m_log.Add(OxLogV2::g_error, L"JsMediaHandle error '{}', ignored {}", text, ignore);
            if (ignore)
            {
                return;
            }
            if (m_pluginMode)
            {
                RequestExit(Common::EndCause::EngineGone);
                return;
            }
            // A steady clock, so that setting the system time neither shortens nor stretches the
            // window.
            const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
            // The first failure has no earlier time and is never too soon. The comparison is
            // strict: a gap of exactly 15001 ms still allows a relaunch.
            const bool tooSoon = m_lastRelaunch && now - *m_lastRelaunch < c_clientRelaunchWindow;
            // Set after the comparison, which needs the old value. It records when the failure was
            // reported, slightly before the posted relaunch runs.
            m_lastRelaunch = now;
            if (tooSoon)
            {
                RequestExit(Common::EndCause::EngineGone);
                return;
            }
            // Not from inside the handle's own report: the handle is replaced on a message of its own.
            PutFunctor([this]() {
                m_log.Add(OxLogV2::g_info, "goinig to relaunch JsMedia...");
                ExecJsMedia(m_wsPort);
            });
        }

        // Prints the prompt and starts the repeating check once in the client's life, however
        // often a link is created.
        void VdiClient::ExitByKeypress()
        {
            if (m_keyCheckStarted)
            {
                return;
            }
            m_keyCheckStarted = true;
            Print("Press any key for exit...");
            PutFunctor([this]() { CheckKeypress(); }, c_clientKeyCheckMs, true);
        }

        void VdiClient::CheckKeypress()
        {
            CheckContext();
            // Only a key on a terminal whose foreground group is ours counts (the plug-in starts the
            // media host with standard input elsewhere).
            if (Platform::KeyWasPressed() >= 0)
            {
                m_log.Add(OxLogV2::g_info, "Key pressed: exit");
                // Breaks the message loop directly; unlike RequestExit, this does not go through
                // the manager's orderly end.
                getMsgThread().Break();
            }
        }

        // The exit event is raised by the manager once it has finished its orderly end, or at once
        // when there is no manager. The latter also covers a report arriving while the manager is
        // being built or destroyed: the pointer is null then, but the wait loop exists.
        void VdiClient::RequestExit(Common::EndCause cause)
        {
            // May run later, from the manager, so it reaches the wait loop through this object
            // instead of holding it.
            const auto exit = [this]() { m_waitLoop->Event(UtilsHL::WaitEventType::RequestExit); };
            if (!m_manager)
            {
                exit();
                return;
            }
            // What the engine handed over before the end still reaches the plug-in, or is counted.
            m_manager->EndInOrder(cause, exit);
        }

        // Writes the line to standard output and repeats it in the log. The flush makes it visible
        // at once even when the output is a pipe, which would otherwise be buffered.
        void VdiClient::Print(const std::string& text)
        {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            // The log node is made on the first print, so a client that prints nothing leaves no
            // "cout" node.
            if (!m_coutLog)
            {
                m_coutLog = std::make_unique<OxLogV2::Log>(OxLogV2::RootNode(), "cout");
            }
            // The text is passed as an argument and not as the format, so braces in it are printed
            // as they are.
            m_coutLog->Add(OxLogV2::g_info, "{}", text);
        }

        // Static and without a client of its own, as the wait loop takes it as a plain function;
        // it therefore logs to the root node.
        void VdiClient::LogText(const std::string& text) { OxLogV2::RootNode().Add(OxLogV2::g_info, "{}", text); }

        // Params is built on the calling thread, so an empty address with no configured one throws
        // here, before a thread is started.
        std::unique_ptr<Utils::IVirtualDestroy> ExecTcpClient(const OxNet::HostAddr& srvAddr)
        {
            return CreateClient(false, Params(srvAddr, std::string(), nullptr, true));
        }

        // An empty name falls back to the configured address in the same way as an empty address
        // does, and throws here if there is none.
        std::unique_ptr<Utils::IVirtualDestroy> ExecSharedMemClient(const std::string& shMemName)
        {
            return CreateClient(false, Params(OxNet::HostAddr(), shMemName, nullptr, true));
        }

        std::unique_ptr<VdiClient> ExecClientAsync(Common::IWsTransp* transp, const boost::optional<int>& port)
        {
            const OxNet::HostAddr addr = port ? OxNet::HostAddr("127.0.0.1", *port) : OxNet::HostAddr();
            return std::make_unique<VdiClient>(iCore::MsgObject::NotOwnedByThread,
                                               Params(addr, std::string(), transp, false));
        }

        // Passes no link and no plug-in mode, so the link can only come from the configuration,
        // and its absence is not an error here.
        std::unique_ptr<Utils::IVirtualDestroy> ExecRegularClient()
        {
            return CreateClient(true, Params(OxNet::HostAddr(), std::string(), nullptr, false));
        }
    }  // namespace Client
}  // namespace PelionVdi
