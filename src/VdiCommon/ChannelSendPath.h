#pragma once

// The channel adapter's way out: packets go to the channel transport with a bounded number waiting
// for their results, the rest wait here in order under a bound, and each result is matched to the
// channel and to the error burst it belongs to.
//
//     ChannelSendPath path(limits, log,
//                          [this](const Utils::ByteArray& p, const SendResFn& r) { m_ll->SendPacket(p, r); },
//                          [this](const SendDataRes& res, bool current) { ... a refused packet ... });
//     if (!path.Push(data)) { ... over the bound: the session ends ... }
//     path.NewChannel("the channel went away");     // pending results are the old channel's
//
// Memory: every packet is copied to a block of exactly its size (the channel may keep it until its
// result), and a waiting packet counts its bytes plus c_packetOverheadBytes against
// MbcAdapterLimits::m_maxQueuedBytes, so that a flood of tiny packets holds about what the bound
// says. Packets in flight are bounded by m_maxPacketsInFlight, each at most one channel packet.
//
// Results: an Ok frees its place and the next waiting packet goes. Any other result also frees the
// place, and reaches the failure function with current = true when it belongs to the present
// channel and error burst (the owner then reports the error and calls NewErrorBurst), else with
// current = false (a late result of a burst already reported, or of a channel that has gone).
// After each result, and after the waiting packets were dropped, the progress function (when set)
// hears that Unsent() may have fallen; it may be called from inside Push (a channel that answers
// inside its write).
//
// Thread-safety: none; one message thread (the adapter's). The channel transport must call the
// result functions on that thread and never after the path is destroyed: the path outlives it.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "OxLogV2/Log.h"
#include "Utils/BoundedQueue.h"
#include "Utils/ByteArray.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/MbcAdapter.h"

namespace VdiCommon
{
    class ChannelSendPath
    {
    public:
        // What one waiting packet costs beyond its bytes (its shared block and its queue entry).
        static constexpr std::size_t c_packetOverheadBytes = 64;

        using ChannelSendFn = std::function<void(const Utils::ByteArray& packet, const SendResFn& result)>;
        using FailureFn = std::function<void(const SendDataRes& res, bool current)>;
        using ProgressFn = std::function<void()>;

        // limits as checked by the adapter (both at least 1); log is the adapter's node; progress
        // may be empty.
        ChannelSendPath(const MbcAdapterLimits& limits, const OxLogV2::Log& log, ChannelSendFn send, FailureFn failure,
                        ProgressFn progress = ProgressFn());
        ChannelSendPath(const ChannelSendPath&) = delete;
        ChannelSendPath& operator=(const ChannelSendPath&) = delete;

        // Takes a non-empty packet: to the channel at once when nothing waits and a place is free,
        // else into the queue. false when the queue has no room for it: nothing is kept, and the
        // owner ends the session (the stream has a hole now).
        bool Push(const Utils::ByteArray& packet);

        // The channel went or came: results still pending belong to the old one and free no place;
        // the waiting packets are dropped (logged with why).
        void NewChannel(const char* why);
        // A send error was reported: later results of earlier packets are not current; the waiting
        // packets are dropped (logged with why).
        void NewErrorBurst(const char* why);

        std::size_t InFlight() const { return m_inFlight; }
        std::size_t QueuedCount() const { return m_queue.Count(); }
        // The bytes the waiting packets are counted for, overhead included.
        std::size_t QueuedCharge() const { return m_queue.Size(); }
        // What the channel has not confirmed yet: the waiting packets' charge and the bytes of the
        // present channel's packets in flight.
        std::uint64_t Unsent() const { return m_queue.Size() + m_inFlightBytes; }

    private:
        void SendToChannel(const Utils::ByteArray& packet);
        void Pump();
        void OnResult(const SendDataRes& res, std::size_t size, std::uint64_t channelEpoch, std::uint64_t errorEpoch);
        void Progress() const;
        void DropQueue(const char* why);

        const std::size_t m_maxInFlight;
        const OxLogV2::Log& m_log;
        const ChannelSendFn m_send;
        const FailureFn m_failure;
        const ProgressFn m_progress;
        Utils::BoundedQueue<Utils::ByteArray> m_queue;
        std::size_t m_inFlight = 0;
        std::uint64_t m_inFlightBytes = 0;
        // Changes when the channel goes or comes: its pending writes then belong to the old
        // channel and no longer count.
        std::uint64_t m_channelEpoch = 0;
        // Changes when a send error is reported: later results of earlier packets are only
        // logged, so that one failed burst ends one session, not many.
        std::uint64_t m_errorEpoch = 0;
        bool m_pumping = false;
    };
}  // namespace VdiCommon
