#pragma once

// The plug-in's client end of the media-bridge link: always the channel side, a session of the
// session transport layer in the client role over the virtual channel's low-level transport (the
// channel adapter, VdiCommon/MbcAdapter.h), without automatic reconnection: after a drop the
// session comes back only when its owner calls RestartConnection.

#include <memory>

#include "MediaBridgeControl/MbcTransp.h"
#include "VdiCommon/LowLevelTransport.h"

namespace iCore
{
    class MsgThread;
}

namespace OxLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    struct MbcTranspCtorParams
    {
        // The caller's message thread; the link lives and reports there.
        iCore::MsgThread& m_thread;
        OxLogV2::Log& m_log;
        IMbcTranspEvents& m_events;
        // Makes the virtual channel's low-level transport; must be set.
        VdiCommon::CreateLowLevelTransportFn m_createChannelTransport;
    };

    // On params.m_thread. Never empty (see VdiCommon::CreateTransport).
    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params);
}  // namespace MediaBridgeControl
