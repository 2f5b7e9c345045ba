/*
 * Starts the bridge between the virtual channel and a local media host process, and hands back one
 * owner for everything started. VMwareExec gathers the configuration into an ExecInput; Exec then
 * waits out an optional delay, queues the clean-up steps, builds a profile and starts the bridge
 * with it. The profile is a set of callbacks for the bridge: one makes the channel side, one makes
 * a local server and yields its address as text, and one starts the media host with that address.
 * For TCP the last two also share a record of which process may connect.
 */
#include "VMware/Client/VMwareExec.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxNet/HostAddr.h"
#include "OxNet/NetThread.h"
#include "PelionVdi/Common/CfgParams.h"
#include "Platform/PlatformClock.h"
#include "Platform/PlatformThread.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/VirtDestroyList.h"
#include "VMware/Client/VMwareExecDetail.h"
#include "VMware/MbcClientTranspVMware/MbcClientTranspVMware.h"

namespace VMware
{
    namespace Client
    {
        namespace detail
        {
            using VdiCommon::PluginBridge::PluginBridgeProf;

            // The text "0" gives a set optional holding 0, not none, so Exec still logs the delay
            // and sleeps for 0 ms.
            boost::optional<int> StartDelayMs(const boost::optional<std::string>& rawText, const OxLogV2::Log& log)
            {
                if (!rawText)
                {
                    return boost::none;
                }
                // The fallback -1 sends text that cannot be converted down the same path as a
                // negative number: "abc" and "-5" both end in the error record, while "250" comes
                // back as 250.
                const int value = LexicalCast<int>(*rawText, boost::optional<int>(-1));
                if (value < 0)
                {
                    log.Add(OxLogV2::g_error, "PluginDelayMs '{}' is not a whole number of ms from 0; no delay",
                            *rawText);
                    return boost::none;
                }
                return value;
            }

            namespace
            {
                // peer, when given, names the started media host: its link serves that process alone.
                std::unique_ptr<Utils::IVirtualDestroy> Launch(PelionVdi::Client::ClientParams params,
                                                               const PluginBridgeProf::HostEndedFn& onEnded,
                                                               OxNet::PeerRoot* peer = nullptr)
                {
                    // params is a by-value copy, so the caller's object stays untouched; the end
                    // callback must be in place before CreateClient receives the parameters.
                    params.onEnded = onEnded;
                    std::unique_ptr<PelionVdi::Client::IClientProc> host = PelionVdi::Client::CreateClient(params);
                    if (!host->Started())
                    {
                        return nullptr;
                    }
                    // The process id is read only after Started() has confirmed the process. The
                    // shared memory launcher passes no peer.
                    if (peer != nullptr)
                    {
                        peer->Set(host->Pid());
                    }
                    return host;
                }
            }  // namespace

            // The callbacks hold their own copies of createChannelTransport, startProcess and the
            // peer pointer, because they run after this function has returned. No transport is
            // made and no process started until they are called.
            PluginBridgeProf MakeProfile(PelionVdi::Common::ClientTransportType type,
                                         const VdiCommon::CreateLowLevelTransportFn& createChannelTransport,
                                         const PelionVdi::Client::ClientParams::StartFn& startProcess,
                                         OxNet::PeerRootPtr tcpHost)
            {
                PluginBridgeProf prof;
                prof.m_createChannel = [createChannelTransport](iCore::MsgThread& thread, OxLogV2::Log& log,
                                                                MediaBridgeControl::IMbcTranspEvents& events) {
                    return MediaBridgeControl::CreateClientMbcTransport(
                        MediaBridgeControl::MbcTranspCtorParams{thread, log, events, createChannelTransport});
                };
                switch (type)
                {
                case PelionVdi::Common::Tcp:
                {
                    // The bridge makes one local side at a time and launches its media host right after
                    // it: each server serves the media host launched for it, and none before that.
                    const OxNet::PeerRootPtr host = tcpHost ? tcpHost : std::make_shared<OxNet::PeerRoot>();
                    prof.m_createServer = [host](OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events) {
                        // This PeerRoot is the same object that the launcher below fills in
                        // through Launch. It is cleared before the new server exists, or that
                        // server could start out accepting the process launched for the previous
                        // one.
                        host->Clear();
                        OxNet::HostAddr bound;
                        PluginBridgeProf::ServerTransp server;
                        server.m_transp = MediaBridgeControl::CreateTcpServerTransp(log, 0, events, &bound, host);
                        // The call above fills in bound, so the port can be read only now. It
                        // travels as text, for example 50123 as "50123", and m_launchClient
                        // converts it back to an int.
                        server.m_address = std::to_string(bound.Port());
                        return server;
                    };
                    prof.m_launchClient = [startProcess, host](OxLogV2::Log& log, const std::string& address,
                                                               const PluginBridgeProf::HostEndedFn& onEnded)
                        -> std::unique_ptr<Utils::IVirtualDestroy> {
                        PelionVdi::Client::ClientParams params(log);
                        // The fallback 0 makes an address that is not a number fail the port check
                        // below, so neither "abc" nor "0" leads to a process being started.
                        params.port = LexicalCast<int>(address, boost::optional<int>(0));
                        params.startProcess = startProcess;
                        if (params.port <= 0)
                        {
                            log.Add(OxLogV2::g_error, "No port to give the media host: '{}'", address);
                            return nullptr;
                        }
                        return Launch(params, onEnded, host.get());
                    };
                    break;
                }
                case PelionVdi::Common::SharedMemory:
                    prof.m_createServer = [](OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events) {
                        // The cast keeps the low 32 bits of the tick count, so the suffix has at
                        // most ten decimal digits; a count of 4294967301 would give 5.
                        const std::string name = fmt::format("{}{}", QtSharedMemTransp::c_linkNameLetters,
                                                             static_cast<std::uint32_t>(Platform::GetSystemTickCount()));
                        auto transp = std::make_unique<MediaBridgeControl::ShMemTransp>(log, name, events, true);
                        // Another of the same form when that one's key files were another's.
                        PluginBridgeProf::ServerTransp server;
                        // Read before the move below, which leaves transp empty. Using the local
                        // name instead would send the media host to the wrong segment whenever the
                        // transport had to pick another.
                        server.m_address = transp->Name();
                        server.m_transp = std::move(transp);
                        return server;
                    };
                    prof.m_launchClient = [startProcess](OxLogV2::Log& log, const std::string& address,
                                                         const PluginBridgeProf::HostEndedFn& onEnded) {
                        PelionVdi::Client::ClientParams params(log);
                        params.shMemName = address;
                        params.startProcess = startProcess;
                        return Launch(params, onEnded);
                    };
                    break;
                default:
                    RUV_ASSERT_MSG(false, "Unimplemented!");
                }
                return prof;
            }

            std::unique_ptr<Utils::IVirtualDestroy> Exec(const ExecInput& input)
            {
                const OxLogV2::Log& root = OxLogV2::RootNode();
                root.Add(OxLogV2::g_info, "Hello world from the plugin No Qt init");
                if (const boost::optional<int> delay = StartDelayMs(input.delayText, root))
                {
                    root.Add(OxLogV2::g_info, "Delay: {}", *delay);
                    if (input.sleepMs)
                    {
                        input.sleepMs(*delay);
                    }
                    else
                    {
                        Platform::ThreadSleep(static_cast<unsigned int>(*delay));
                    }
                    root.Add(OxLogV2::g_info, "Delay completed");
                }

                // Entries are destroyed in the reverse of the order they are added: the bridge,
                // added last, goes first, then the network thread, then the log clean-up. Keep new
                // entries in that order.
                auto list = std::make_unique<Utils::VirtDestroyList>();
                // Last, once the bridge has let its media host go: a media host killed before its
                // log set-up leaves its start-up log behind.
                list->Add(std::make_unique<Utils::FuncRAII>([]() { OxLogV2::RemoveOrphanedTmpFiles(); }));
                list->Add(std::make_unique<Utils::FuncRAII>([]() { OxNet::NetThread::ManualShutdown(false); }));

                switch (input.type)
                {
                case PelionVdi::Common::Tcp:
                    root.Add(OxLogV2::g_info, "Run TCP socket transport");
                    break;
                case PelionVdi::Common::SharedMemory:
                    root.Add(OxLogV2::g_info, "Run shared memory transport");
                    break;
                default:
                    RUV_ASSERT_MSG(false, "Unimplemented!");
                }
                PluginBridgeProf prof = MakeProfile(input.type, input.createChannelTransport);
                // tune sees the finished profile and can replace its callbacks, which has to
                // happen before the bridge is started with it.
                if (input.tune)
                {
                    input.tune(prof);
                }
                list->Add(VdiCommon::PluginBridge::ExecPluginBridge(prof));
                return list;
            }
        }  // namespace detail

        std::unique_ptr<Utils::IVirtualDestroy> VMwareExec(VdiCommon::CreateLowLevelTransportFn createChannelTransport)
        {
            // Checked first, so that a missing factory shows up here on the caller's thread and
            // not later on the bridge thread, where it is called.
            RUV_ASSERT_MSG(createChannelTransport, "createChannelTransport");
            // sleepMs and tune stay empty here, so the delay is a real sleep and the profile is
            // used unchanged.
            detail::ExecInput input;
            input.delayText = AppUtils::AppConfigInstance().GetRawValue("PluginDelayMs");
            input.type = PelionVdi::Common::CfgParams::Instance().m_pelVdiTransportType;
            input.createChannelTransport = std::move(createChannelTransport);
            return detail::Exec(input);
        }
    }  // namespace Client
}  // namespace VMware
