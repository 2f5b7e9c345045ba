#pragma once

// The plug-in's bridge: relays media-bridge packets one for one, unchanged, between the virtual
// channel (the "channel side", a client-role session over the channel) and the local link toward
// the media host (the "local side", a link server), on a message thread of its own named "Bridge".
//
//     PluginBridgeProf prof;
//     prof.m_createChannel = ...;   // the channel side, made once on the bridge thread
//     prof.m_createServer = ...;    // a fresh local-link server and the address for the media host
//     prof.m_launchClient = ...;    // starts the media host against that address
//     std::unique_ptr<Utils::IVirtualDestroy> bridge = ExecPluginBridge(prof);
//     ...
//     bridge.reset();               // stops and joins "Bridge"; everything goes on that thread
//
// What the bridge does:
// - Channel side Connected: a new local side is made and a media host launched against it.
//   Channel side in any other state: the local side and the media host are dropped (the media host
//   is released, never ended: it ends by itself when its link goes). A session that restarts
//   itself therefore gets a new local side without spending anything; a session that stays down
//   leaves the bridge waiting.
// - Local side lost after Connected, a media host that could not be started, a local side that
//   could not be made, a media host that ended before it connected (as its launcher reports), or
//   a media host that did not connect within m_connectTimeoutMs: one
//   restart from the budget (m_restarts per m_restartWindowMs, counted from the first restart of a
//   series) drops the local side and the media host and restarts the channel-side session, whose
//   Connected brings a new pair. With the budget used up the local side is left as it is.
// - Packets from the channel that arrive while the local side has not reported Connected yet are
//   held in order (at most m_maxHeldPackets and m_maxHeldBytes) and passed on at its Connected;
//   beyond the bound they are dropped, and one Warning per hold period gives the count. Held
//   packets of a local side that goes away are dropped with it (also counted).
// - Packets from the channel while no local side exists are dropped, with one trace record for
//   the process.
// - Each local side's account, when it goes, counts every packet given to it once: passed on, or
//   lost on the way (refused by the side, or left in its link where the link shows that the media
//   host never took it: IMbcTransp::SendsNotTaken), the losses through one drop tally. A link that
//   this side ended may still have been read by its media host: the sends left in it and not seen
//   read (IMbcTransp::SendsMaybeTaken) are named apart among those passed on, as "left in the link
//   at its end (the media host may have read some)", an upper bound that the media host's own
//   record settles.
// - Each channel session's account, when the session ends (or the bridge goes), counts in the media
//   host's packets (where each ends in the local side's stream: MbProtocol/MbPacketEnds.h), and the
//   tunnel's Data among them (c_tunnelDataCommand), every one taken from the local side since the
//   last: handed to the client, or not and why (refused by the channel side, read by the local
//   link and not taken when it went, or what the channel side did not hand on:
//   IMbcTransp::CloseSendAccount); one record, an Error when any was not.
// - Flow control both ways (MbcTransp.h): while the channel side holds m_toChannel.high bytes or
//   more it stops taking from the local side, until it is down to m_toChannel.low; while the
//   local side holds m_toLocal.high or more (its held packets included) the channel side stops
//   handing on what it reads from the channel and holds it, under its own bound (the client hands
//   data over by callback and cannot be made to wait; MbcAdapter.h). A burst from either end therefore waits in the queues behind the
//   slow hop instead of overrunning it. The local side's high-water mark plus the largest packet
//   stays within the shared-memory link's send-queue bound.
//
// Threads: ExecPluginBridge and the destruction of its result on one (any) thread; the profile's
// functions and all of the bridge's work run on "Bridge".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MediaBridgeControl/MbcTransp.h"
#include "MediaBridgeControl/SendGate.h"
#include "Utils/IBasicInterface.h"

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
    namespace PluginBridge
    {
        // The command id of the tunnel's Data (the tunnel's command lists hold Data first:
        // PelionVdi/Ws2VirtCh/VirtChTunnel.h, which the plug-in does not link): the accounts toward
        // the channel count those packets apart from the media host's statuses.
        constexpr std::int32_t c_tunnelDataCommand = 0;

        struct PluginBridgeProf
        {
            // The local side: the link server and the address text the media host is given.
            struct ServerTransp
            {
                std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transp;
                std::string m_address;
            };

            // On "Bridge". log: the bridge's node; events outlive the transport. Must give a
            // transport (a hard assertion otherwise); a link that cannot serve reports FatalError.
            using CreateServerFn =
                std::function<ServerTransp(OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events)>;
            // The launched media host's end, with its exit code when known. On "Bridge".
            using HostEndedFn = std::function<void(std::optional<int> exitCode)>;
            // On "Bridge". The launched media host (released, never ended, when destroyed), or an
            // empty pointer when it could not be started. The launcher calls onEnded when that media
            // host ends, at most once and only while the returned object lives (a launcher that
            // cannot watch never calls it; the connect time-out then covers that case).
            using LaunchClientFn = std::function<std::unique_ptr<Utils::IVirtualDestroy>(
                OxLogV2::Log& log, const std::string& address, const HostEndedFn& onEnded)>;
            // On "Bridge", once: the channel side (a link whose RestartConnection restarts its
            // session). Must give a transport (a hard assertion otherwise).
            using CreateChannelFn = std::function<std::unique_ptr<MediaBridgeControl::IMbcTransp>(
                iCore::MsgThread& thread, OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events)>;
            // A monotonic clock in ms; any thread.
            using ClockFn = std::function<std::int64_t()>;

            CreateServerFn m_createServer;
            LaunchClientFn m_launchClient;
            CreateChannelFn m_createChannel;

            // Restarts of the local side allowed within the window that opens with the first one.
            int m_restarts = 3;
            std::int64_t m_restartWindowMs = 300000;
            // Longest wait for a launched media host to connect; at least 1.
            int m_connectTimeoutMs = 30000;
            // Channel packets held while the local side has not connected yet.
            std::size_t m_maxHeldPackets = 1024;
            std::size_t m_maxHeldBytes = 8 * 1024 * 1024;
            // Flow control (above). Toward the channel: the session's keep-alive waits in the same
            // queue (with the writes in flight in the client, up to 900 packets) and must cross it
            // well within its 8 s response time-out, also over a slow channel; the queue's own bound
            // is 16 MiB. Toward the local side: the shared-memory link's bound is 128 KiB plus one
            // largest packet.
            MediaBridgeControl::SendMarks m_toChannel{1024 * 1024, 256 * 1024};
            MediaBridgeControl::SendMarks m_toLocal{128 * 1024, 32 * 1024};
            // Empty: the steady clock.
            ClockFn m_clock;

            // Hard assertion "m_createServer && m_launchClient" (and of the other settings).
            void AssertValid() const;
        };

        // Restarts allowed per time window; the window opens with the first restart of a series
        // and the full allowance is back once it has passed. Single-threaded.
        class RestartBudget
        {
        public:
            // restarts >= 0, windowMs >= 1 (hard assertions).
            RestartBudget(int restarts, std::int64_t windowMs);

            // True, and one restart spent, when one is left at nowMs.
            bool TrySpend(std::int64_t nowMs);
            // Restarts left at nowMs.
            int Left(std::int64_t nowMs);

        private:
            void Refill(std::int64_t nowMs);

            const int m_restarts;
            const std::int64_t m_windowMs;
            int m_left;
            std::int64_t m_windowStartMs = 0;
        };

        // Starts the bridge thread with a copy of prof (prof.AssertValid() first) and returns once
        // the bridge exists. Destroying the result breaks the thread's loop and joins it, without
        // a time limit; the bridge is torn down on its thread (local side, media host, channel
        // side, in that order). Destroying it on the bridge thread itself is the hard assertion
        // "the Bridge thread is not released from itself".
        std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof);
    }  // namespace PluginBridge
}  // namespace VdiCommon
