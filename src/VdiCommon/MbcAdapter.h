#pragma once

// The channel adapter: a local-link transport (MediaBridgeControl::IMbcTransp) whose bytes cross
// the virtual channel. It runs one session of the session transport layer over a channel transport
// (ILowLevelTransport), so that its owner sees a reliable, ordered byte link with the three link
// states while the channel below only moves whole packets of a bounded size.
//
//     VdiCommon::MbcAdapterEnv env(thread, log, false, *this, [](const VdiCommon::LlEnvToCreate& e) {
//         return CreateChannelDriver(e);
//     });
//     m_channel = VdiCommon::CreateTransport(env);   // Disconnected until the session is up
//
// States: Disconnected at creation; Connected while a session is up; Disconnected again when it
// ends. FatalError only when no channel transport could be made; nothing leaves it.
//
// Coming back after a loss:
// - The session itself starts over after errors (time-outs, damaged frames) as a client; a close by
//   the peer or by the owner stays down.
// - RestartConnection closes the session and connects again after the next reconnect delay; it
//   also brings back a session that was closed by the peer or by an earlier restart.
// - With m_autoReconnect the adapter connects again after every reported loss.
// - A packet the channel refused (Failed, TryLater, RemoteNotReady) or a send queue over its bound
//   ends the session as a transport error; while the channel is still up, a client connects again
//   after the next reconnect delay.
// - A channel that goes away and comes back restarts the session when it is usable again.
// The reconnect delays run through m_timings.m_reconnectDelaysMs (50, 100, 250, 500, 1000, 3000,
// then 12000 ms for every further attempt) and start again at the first after a Connected.
//
// Sending: bytes given to SendData outside Connected are dropped with a warning. Connected, they go
// into one session frame, cut into packets of the negotiated size. At most
// m_limits.m_maxPacketsInFlight packets wait for their result in the channel (which takes no more
// than 1000 pending writes); later ones wait in order in the adapter, up to m_limits.m_maxQueuedBytes
// (ChannelSendPath.h).
// Nothing is lost without the owner hearing Disconnected. UnsentBytes counts the waiting packets
// (with their bookkeeping) and those in flight; RequestSendRoom is answered as their results come.
// Once the channel transport says its channel has gone (ILowLevelTransport::ChannelGone) nothing
// more is written to it. CloseSendAccount says which of the owner's sends (SendCounted, in the
// owner's units) did not go out whole, and why (ChannelSendPath.h): for an owner whose session
// ended, it asks the channel transport what became of the writes whose results have not come.
//
// Receiving: PauseReceiving(true) holds what the session delivers, up to m_limits.m_maxHeldReceived,
// while the session goes on reading the channel (its keep-alive and the later pieces of a frame do
// not wait for the owner). The client hands data over by callback and cannot be made to wait: a
// message beyond the bound is dropped with an Error record ("Channel data dropped: ...") and the
// session ends as after a transport error, and starts over; messages held when a session ends go
// with it.
//
// Test aids read from config.ini when the adapter is made: "MbcAdapterMaxPacketSize" lowers the
// packet size, "MbcAdapterLoss" drops received packets once (PacketLossEmulator.h). A malformed
// value is an Error record and counts as absent.
//
// Threads: the adapter, its session and its channel transport live on m_thread; CreateTransport,
// every IMbcTransp call and the destruction run there, and every event reaches the owner there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "Utils/BoundedQueue.h"
#include "VdiCommon/LowLevelTransport.h"

namespace iCore
{
    class MsgThread;
}

namespace OxLogV2
{
    class Log;
}

namespace VdiCommon
{
    // The timings of the adapter and of its session.
    struct MbcAdapterTimings
    {
        // Waits before the Connect of a reconnection, in order; the last one repeats. Each at least
        // 1 ms; at least one entry.
        std::vector<int> m_reconnectDelaysMs = {50, 100, 250, 500, 1000, 3000, 12000};
        // The session's response time-out, ping interval and fragmentation time-out.
        std::uint32_t m_respTimeoutMs = 8000;
        std::uint32_t m_pingIntervalMs = 12000;
        std::uint32_t m_fragmentationTimeoutMs = 1200;
    };

    // How much the adapter lets wait for the channel.
    struct MbcAdapterLimits
    {
        // Packets handed to the channel whose result has not come back; at least 1. The channel
        // refuses writes beyond 1000 pending ones.
        std::size_t m_maxPacketsInFlight = 900;
        // Bytes of packets waiting in the adapter for a free place in the channel, each packet
        // counted with 64 bytes more for its bookkeeping (ChannelSendPath.h), so that the memory
        // held stays near this however small the packets; beyond this the session ends with a
        // transport error. Four session frames of the largest size.
        std::size_t m_maxQueuedBytes = 16 * 1024 * 1024;
        // Received messages held while the owner has paused receiving; beyond either bound the
        // session ends as after a transport error (the channel cannot be made to wait). As much as
        // the queue toward the channel: what a media host that lags behind the channel for a while
        // (a busy machine) leaves waiting, so that a burst from the hosted side still arrives whole.
        Utils::QueueLimits m_maxHeldReceived{16384, 16 * 1024 * 1024};
    };

    // The settings of CreateTransport; copied where kept.
    struct MbcAdapterEnv
    {
        // The raw text of a config.ini key, or nothing when the key is absent.
        using RawValueFn = std::function<boost::optional<std::string>(const std::string& key)>;

        MbcAdapterEnv(iCore::MsgThread& thread, OxLogV2::Log& log, bool isServer,
                      MediaBridgeControl::IMbcTranspEvents& events, CreateLowLevelTransportFn createFn)
            : m_thread(thread), m_log(log), m_isServer(isServer), m_events(events), m_createFn(std::move(createFn))
        {
        }

        // The adapter's thread; it must be the calling thread of CreateTransport.
        iCore::MsgThread& m_thread;
        // Parent node of the adapter's records (and of the channel transport's).
        OxLogV2::Log& m_log;
        // false: the session takes the client role; true: the server role.
        bool m_isServer;
        // The owner's callbacks; they must outlive the adapter.
        MediaBridgeControl::IMbcTranspEvents& m_events;
        // Makes the channel transport; must be set.
        CreateLowLevelTransportFn m_createFn;
        // Upper bound of the packet size; none: the channel's size.
        boost::optional<std::size_t> m_packetSizeLimit;
        // Connect again after every loss of the session, not only after RestartConnection.
        bool m_autoReconnect = false;
        MbcAdapterTimings m_timings;
        MbcAdapterLimits m_limits;
        // Reader of the test-aid keys; empty: the process-wide configuration when it exists (else
        // every key is absent).
        RawValueFn m_rawValueFn;
    };

    // The adapter, never empty. Hard assertions: a calling thread other than env.m_thread, an empty
    // "env.m_createFn", timings or limits outside their ranges. A factory that returns nothing gives
    // an adapter in FatalError, whose OnStateChanged comes once, after this call has returned.
    std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(const MbcAdapterEnv& env);
}  // namespace VdiCommon
