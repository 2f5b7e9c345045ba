#pragma once

// The relay client: the object that makes the media host a relay. It lives on the message thread
// "VChPlugin" and owns everything the relay needs there: the engine's transport (the local WebSocket
// server, or the TCP-echo test transport), the relay manager with the local link to the plug-in,
// the watch on the parent process, the console key-press exit, the engine launch once the WebSocket
// server listens, and the policy for engine failures.
//
//     // The media host's entry (main thread): waits inside the holder's destruction until the
//     // client ends its thread, then the WebSocket thread is finalised.
//     PelionVdi::Client::ExecSharedMemClient("RuDodUvAvo1234").reset();
//
// Every way the media host ends is a break of the client's thread: the parent process ends, a key
// is pressed on our own terminal, the local link is lost or fails, the engine ends (unless
// PelVdiJsIgnoreErrors), or the engine sends "request_exit". An end by the engine or the link lets
// the relay finish what it holds first (Manager::EndInOrder: about 2 s at most without progress).
// The thread then destroys the client and everything it owns, on itself. A running engine is never
// killed.
//
// Thread: the client is a message object of "VChPlugin" (or of the caller's thread for
// ExecClientAsync); all its work and its destruction happen there. The free functions that start a
// thread run on the caller's thread (the main thread in the media host).

#include <chrono>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "OxLogV2/Log.h"
#include "OxNet/HostAddr.h"
#include "OxWebSock/PeerProcess.h"
#include "PelionVdi/Common/IWsTransp.h"
#include "PelionVdi/Common/Manager.h"
#include "PelionVdi/Common/VdiLeg.h"
#include "Utils/ArgStringList.h"
#include "Utils/IBasicInterface.h"
#include "Utils/Notification.h"
#include "iCore/MsgObject.h"

namespace AppUtils
{
    class CrashFromConfig;
}

namespace UtilsHL
{
    class iCoreWaitLoop;
}

namespace PelionVdi
{
    namespace Client
    {
        // "host:port" of the plug-in's TCP link, from the command line or config.ini. Throws
        // RUV::Exception naming the source, the text and the reason for a text without a colon or a
        // decimal port, an empty host, and a port outside 0..65535.
        OxNet::HostAddr ParseLinkAddr(const std::string& text, const std::string& source);

        // The client's start parameters.
        struct Params
        {
            // Copies the values. With neither an address nor a name, the TCP link falls back to
            // config.ini's PelVdiCliTcpServer when the key is present. Throws RUV::Exception when
            // that text is no usable address, and, in plug-in mode, when no link is named at all:
            // a media host started by the plug-in without a way back to it has nothing to do.
            // Needs the configuration made.
            Params(const OxNet::HostAddr& srvAddr, const std::string& shMemName, Common::IWsTransp* externalTransp,
                   bool pluginMode);

            // The plug-in's TCP address; empty: not a TCP link.
            OxNet::HostAddr m_srvAddr;
            // The plug-in's shared-memory segment; empty: not a shared-memory link.
            std::string m_shMemName;
            // Not owned; null in every start of the media host's entry.
            Common::IWsTransp* m_externalTransp = nullptr;
            // Started by the plug-in: watch the parent, end on a failure of the link or the engine.
            bool m_pluginMode = false;
        };

        // A later diagnostic (the WebSocket ping server) registers its maker here; while none is
        // registered, RunWsPing only logs "WsPingTest activated". Set during start-up, before any
        // client exists. The maker runs on the client's thread and its result is destroyed there.
        using WsPingFactory = std::unique_ptr<Utils::IVirtualDestroy> (*)(const OxLogV2::Log& parentLog);
        void SetWsPingFactory(WsPingFactory factory);

        class VdiClient : public iCore::MsgObject
        {
        public:
            // On the client's thread. Creates the engine's transport, the manager (which creates the
            // local link at once) and the parent watch (plug-in mode).
            VdiClient(iCore::MsgObject::ThreadOwnershipMode mode, const Params& params);
            ~VdiClient() override;

            VdiClient(const VdiClient&) = delete;
            VdiClient& operator=(const VdiClient&) = delete;

        private:
            // The link factory handed to the manager.
            Common::TranspResult CreateTranspot(OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events);
            void ManagerEvent(const Common::VdiEvent& event);
            void OnTransportEvent(const Common::IWsTransp::Event& event);
            void ExecJsMedia(int port);
            void JsMediaError(const std::wstring& text);
            void ExitByKeypress();
            void CheckKeypress();
            // Ends the relay in order (Manager::EndInOrder), then the thread through the wait loop.
            void RequestExit(Common::EndCause cause);
            // The console writer: standard output, and the log node "cout".
            void Print(const std::string& text);
            static void LogText(const std::string& text);

            const OxNet::HostAddr m_srvAddr;
            const std::string m_shMemName;
            Common::IWsTransp* const m_externalTransp;
            const bool m_pluginMode;
            OxLogV2::Log m_log;
            // Made on the first Print.
            std::unique_ptr<OxLogV2::Log> m_coutLog;
            std::unique_ptr<Common::IWsTransp> m_transp;
            Utils::NotificationHandle m_transpSubscription;
            std::unique_ptr<AppUtils::CrashFromConfig> m_crashFromConfig;
            std::unique_ptr<Utils::IVirtualDestroy> m_jsMedia;
            // The engine's process, whose connections (and its descendants') the server accepts.
            OxWebSock::PeerRootPtr m_enginePeer = std::make_shared<OxWebSock::PeerRoot>();
            std::unique_ptr<UtilsHL::iCoreWaitLoop> m_waitLoop;
            std::unique_ptr<Utils::IVirtualDestroy> m_wsPing;
            int m_wsPort = -1;
            boost::optional<std::chrono::steady_clock::time_point> m_lastRelaunch;
            // The key check runs once the link exists, and only once however often it is asked for.
            bool m_keyCheckStarted = false;
            std::unique_ptr<Common::Manager> m_manager;
        };

        // Starts the thread "VChPlugin" with a client in plug-in mode for the TCP link at srvAddr
        // (an empty address: config.ini's PelVdiCliTcpServer) and returns its holder. Destroying
        // the holder waits, without limit, until the client has ended its thread, then finalises
        // the WebSocket thread. Throws as Params does, before any thread starts.
        std::unique_ptr<Utils::IVirtualDestroy> ExecTcpClient(const OxNet::HostAddr& srvAddr);
        // The same for the shared-memory link of that segment name.
        std::unique_ptr<Utils::IVirtualDestroy> ExecSharedMemClient(const std::string& shMemName);

        // A client without plug-in mode on the caller's message thread, with the given transport
        // (not owned) and, when a port is given, the TCP link to 127.0.0.1 at that port. No entry
        // of the media host uses it.
        std::unique_ptr<VdiClient> ExecClientAsync(Common::IWsTransp* transp, const boost::optional<int>& port);
        // A client without plug-in mode on a thread of its own; destroying the holder ends that
        // thread. No entry of the media host uses it.
        std::unique_ptr<Utils::IVirtualDestroy> ExecRegularClient();

        // The "app" entry: "mediahost <shm-name>" or "mediahost <host>:<port>" (none: config.ini's
        // PelVdiCliTcpServer). 0 once the client's thread has ended; 1, with an Error record and a
        // line on standard error, when the argument or the configuration names no usable link.
        int ExecClient(const Utils::ArgStringList& args);
    }  // namespace Client
}  // namespace PelionVdi
