#pragma once

// The engine's transport in the TCP-echo test mode of the media host: no WebSocket server and no
// engine, only a TCP echo server on the configured port, started after the configured delay, so that
// the endpoint's TCP path can be exercised while the rest of the media host runs as usual.
//
//     m_transp = std::make_unique<PelionVdi::Common::WsTranspTcpTest>(m_log, *echoDelayMs, cfg.m_pelWsTcpEchoPort);
//
// As a transport it is never connected and raises no event (so no engine is ever launched): Send
// discards the text, Subscribe keeps nothing. The echo server listens on 127.0.0.1; a port that
// cannot be listened on is logged by the echo server and the media host goes on.
//
// Thread: a message object of the creating message thread; the start runs there, at the earliest
// at the thread's next turn, never inside the constructor.

#include <memory>
#include <string>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/IWsTransp.h"
#include "Utils/IBasicInterface.h"
#include "iCore/MsgObject.h"

namespace PelionVdi
{
    namespace Common
    {
        class WsTranspTcpTest : public iCore::MsgObject, public IWsTransp
        {
        public:
            // The echo server starts delayMs after construction (below 1: at the thread's next turn).
            WsTranspTcpTest(const OxLogV2::Log& parentLog, int delayMs, int port);
            ~WsTranspTcpTest() override;

            WsTranspTcpTest(const WsTranspTcpTest&) = delete;
            WsTranspTcpTest& operator=(const WsTranspTcpTest&) = delete;

            // IWsTransp
            void Send(const Utils::ByteArray& text, bool counted = false) override;
            Utils::NotificationHandle Subscribe(const EventFn& fn) override;
            bool Connected() const override;

            // Whether the echo server has been started.
            bool Serving() const { return static_cast<bool>(m_test); }

        private:
            void StartEchoServer(int port);

            OxLogV2::Log m_log;
            std::unique_ptr<Utils::IVirtualDestroy> m_test;
        };
    }  // namespace Common
}  // namespace PelionVdi
