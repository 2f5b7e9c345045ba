/*
 * Packs the caller's parameters into a channel adapter environment and builds the transport from
 * it; automatic reconnection must be switched off before CreateTransport receives the environment.
 */
#include "VMware/MbcClientTranspVMware/MbcClientTranspVMware.h"

#include "VdiCommon/MbcAdapter.h"

namespace MediaBridgeControl
{
    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params)
    {
        VdiCommon::MbcAdapterEnv env(params.m_thread, params.m_log, false, params.m_events,
                                     params.m_createChannelTransport);
        env.m_autoReconnect = false;
        return VdiCommon::CreateTransport(env);
    }
}  // namespace MediaBridgeControl
