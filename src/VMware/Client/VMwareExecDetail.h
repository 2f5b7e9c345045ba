#pragma once

// The parts of VMwareExec that tests drive without a process configuration.

#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "OxNet/PeerProcess.h"
#include "PelionVdi/Client/PluginBridge/ExecClient.h"
#include "PelionVdi/Common/ClientTransportType.h"
#include "Utils/IBasicInterface.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/PluginBridge/PluginBridge.h"

namespace OxLogV2
{
    class Log;
}

namespace VMware
{
    namespace Client
    {
        namespace detail
        {
            // The start delay that the raw text of "PluginDelayMs" asks for: none without the key;
            // none, after an Error record on log, for a text that is not a whole number from 0.
            boost::optional<int> StartDelayMs(const boost::optional<std::string>& rawText, const OxLogV2::Log& log);

            // The bridge profile for a link kind: its local-side server factory and media-host
            // launcher (started through startProcess when given), and the channel side over
            // createChannelTransport. Another kind is the hard assertion "Unimplemented!". A TCP
            // server serves the connections of one process alone, which tcpHost names: cleared as
            // each server is made, set by the launcher to the media host it started (a test that
            // plays the media host names itself); empty: a name of the profile's own.
            VdiCommon::PluginBridge::PluginBridgeProf MakeProfile(
                PelionVdi::Common::ClientTransportType type, const VdiCommon::CreateLowLevelTransportFn& createChannelTransport,
                const PelionVdi::Client::ClientParams::StartFn& startProcess = {}, OxNet::PeerRootPtr tcpHost = nullptr);

            struct ExecInput
            {
                // The raw text of "PluginDelayMs", if config.ini has the key.
                boost::optional<std::string> delayText;
                PelionVdi::Common::ClientTransportType type = PelionVdi::Common::SharedMemory;
                VdiCommon::CreateLowLevelTransportFn createChannelTransport;
                // Sleeps on the calling thread; empty: a real sleep.
                std::function<void(int ms)> sleepMs;
                // Adjusts the profile before the bridge starts (tests).
                std::function<void(VdiCommon::PluginBridge::PluginBridgeProf&)> tune;
            };

            // VMwareExec with its inputs given.
            std::unique_ptr<Utils::IVirtualDestroy> Exec(const ExecInput& input);
        }  // namespace detail
    }  // namespace Client
}  // namespace VMware
