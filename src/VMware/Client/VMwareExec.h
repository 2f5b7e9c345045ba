#pragma once

// The plug-in's last start-up step: chooses the local link toward the media host from config.ini
// (shared memory or TCP on 127.0.0.1), starts the bridge between the virtual channel and that link
// on its own message thread "Bridge", and returns everything it started as one owning object.
//
//     auto bridge = VMware::Client::VMwareExec([](const VdiCommon::LlEnvToCreate& env) {
//         return MakeChannelTransport(env);   // the plug-in's channel driver
//     });
//     AddClientObject(std::move(bridge));     // destroyed when the channel disconnects
//
// Destroying the result stops and joins the bridge thread first (which drops the local link and
// releases the media host without ending it), then shuts the process-wide network thread down and
// removes the start-up logs that ended processes left in the temporary folder.

#include <memory>

#include "Utils/IBasicInterface.h"
#include "VdiCommon/LowLevelTransport.h"

namespace VMware::Client
{
    // Call on the entry's thread, after configuration and logging are set up (it reads the
    // configuration instance). Honours the raw key "PluginDelayMs" (a start delay on the calling
    // thread; a text that is not a non-negative whole number is an Error record and no delay).
    // createChannelTransport makes the virtual channel's low-level transport; it must be set, and
    // is called on the bridge thread when the bridge builds its channel side.
    // Errors of the start-up come back as RUV exceptions; nothing is left running then.
    std::unique_ptr<Utils::IVirtualDestroy> VMwareExec(VdiCommon::CreateLowLevelTransportFn createChannelTransport);
}  // namespace VMware::Client
