#pragma once

// The plug-in's channel driver: the process-wide state of the one virtual channel "OxPnVCh".
//
//     if (!VMware::Client::InitDriverInstance(entry))   // registers the channel with the client
//         return false;
//     VMware::Client::AddClientObject(std::move(startUp)); // destroyed, last first, at the disconnect
//     ...on the bridge thread, by the channel adapter's factory:
//     auto ll = VMware::Client::CreateLowLevelTransport(thread, log, events);
//
// The driver registers the channel, opens it on the client's connected event, joins the chunks of
// received messages (ChunkReassembler.h), takes the results of writes, and hands all of it to the
// channel transport (CreateLowLevelTransport) as messages posted to that transport's thread: it
// never calls a plug-in object on a client thread and never waits on a client thread except for
// its own short lock. At the client's disconnect, or its termination (the client is done with the
// plug-in, whether or not it disconnected before), it destroys the client objects, last added
// first, once, on the thread that reports the event; nothing is rebuilt afterwards. A client that
// ends its process without either leaves them to the exit handler (ArmExitCleanup).
//
// Locking: one mutex of the driver covers the registration and unregistration of the channel
// transport and each read-and-post of it from the client's event threads, so an event is never
// posted to a transport that is being destroyed. No client function is called under it.

#include <memory>

#include "Utils/IBasicInterface.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/WtsEntryAdapter.h"

namespace iCore
{
    class MsgThread;
}

namespace OxLogV2
{
    class Log;
}

namespace VMware
{
    namespace Client
    {
        // On the entry's thread. Destroys an earlier driver (as the process exit would), then builds
        // a new one and registers the channel. False, with the Error "InitDriverInstance cannot
        // create Core: <text>", when the client refuses the registration; no driver is left then.
        bool InitDriverInstance(const VdiCommon::WtsEntry& entry);

        // Registers the driver's exit handler with atexit, once per process (later calls do nothing);
        // any thread. Call it once the plug-in's start-up is done: handlers run in the reverse order
        // of their registration, so it runs before the static objects made until then go (Qt's,
        // the log's, ours). On the process's main thread (here, or at a later connection event
        // there) a thread-local object of that thread runs the handler earlier still, when the main
        // thread ends: its thread-local objects go before any exit handler or static object. The
        // handler ends a driver that no end event took down, as DestroyDriverInstance does but with
        // the log silenced for good (OxLogV2::SilenceForGood), on a thread of its own, and not at
        // all on a message thread of the plug-in (which cannot wait for itself) or in a child the
        // client forked. Everything the driver's objects do on their way must be safe at that
        // point (our own code, system calls and the threads' own objects: no Qt global object or
        // thread storage, no regular expression, no log record), and what the plug-in's threads use until they are stopped must not be a
        // static object that an earlier exit handler destroys.
        void ArmExitCleanup();

        // Whether a driver exists.
        bool DriverInstanceExists();

        // On the entry's thread: the driver takes the object and destroys it at the disconnect (or
        // at the process's end), after every object added later. Hard assertions: no driver
        // ("g_core"), a thread other than the first addition's. An object added after the
        // disconnect has cleared the list is destroyed at once (Warning): the client may report a
        // disconnect on another thread while the entry is still starting up.
        void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> object);

        // On the calling message thread (which is `thread`): the channel as a packet transport,
        // registered with the driver as its listener (replacing an earlier one). Hard assertion
        // "g_core" without a driver. Packets of 1..1600 bytes; at most 1000 writes pending (more are
        // answered TryLater). Results and events are posted to `thread`.
        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(iCore::MsgThread& thread,
                                                                               OxLogV2::Log& log,
                                                                               VdiCommon::ILowLevelTransportEvents& events);
        // The same as a factory of the channel adapter.
        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransportFromEnv(const VdiCommon::LlEnvToCreate& env);

        // Destroys the driver as the process's end does: client objects that no end event cleared
        // go first (Warning "DriverCore delayed cleanup for <n> obj:..."), last added first. Any
        // thread but one the objects own; for the end of the process and for tests.
        void DestroyDriverInstance();
    }  // namespace Client
}  // namespace VMware
