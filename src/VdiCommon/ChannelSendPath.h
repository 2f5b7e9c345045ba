#pragma once

// The channel adapter's way out: packets go to the channel transport with a bounded number waiting
// for their results, the rest wait here in order under a bound, and each result is matched to the
// channel and to the error burst it belongs to.
//
//     ChannelSendPath path(limits, log,
//                          [this](const Utils::ByteArray& p, const SendResFn& r) { ...; return true; },
//                          [this](const SendDataRes& res, bool current) { ... a refused packet ... });
//     path.BeginOwnerSend(units, bytes);              // the owner's send, as one or more packets
//     if (!path.Push(data)) { ... over the bound: the session ends ... }
//     path.EndOwnerSend();
//     path.NewChannel("the channel went away");     // pending results are the old channel's
//     auto lost = path.CloseAccount(fateOf);        // the session ended: what went nowhere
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
// The channel function returns false when the channel has gone (ILowLevelTransport::ChannelGone):
// the packet was not written, no result follows, and it is counted lost with the rest.
//
// The account: each send of the adapter's owner (BeginOwnerSend .. EndOwnerSend, its packets
// pushed in between; a packet pushed outside one is the session's own) counts as handed on once
// the channel took every packet of it (Ok), else as lost under the first Loss one of its packets
// met; at CloseAccount the sends still open count under what their packets wait for. The packets
// of a closed account still go out, counted nowhere.
//
// Thread-safety: none; one message thread (the adapter's). The channel transport must call the
// result functions on that thread and never after the path is destroyed: the path outlives it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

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

        // false: the channel has gone; the packet was not written and result is never called.
        using ChannelSendFn = std::function<bool(const Utils::ByteArray& packet, const SendResFn& result)>;
        using FailureFn = std::function<void(const SendDataRes& res, bool current)>;
        using ProgressFn = std::function<void()>;
        using FateFn = std::function<WriteFate(const Utils::ByteArray& packet)>;

        // Why an owner's send did not go out whole, in the account's order.
        enum class Loss
        {
            AfterError,    // dropped once the session was ending after a transport error
            OverBound,     // beyond the queue's bound
            ChannelGone,   // not written: the channel had gone
            Queued,        // waiting in the queue (at the account, or when the channel went)
            NotCompleted,  // in writes the channel had not answered
            NotTaken,      // in writes the channel refused or cancelled
        };
        static constexpr std::size_t c_losses = 6;
        // The reason as the account says it (no parentheses, no commas).
        static const char* LossText(Loss loss);

        using Units = MediaBridgeControl::SendUnits;
        struct LostSends
        {
            Loss why;
            Units units;
            std::uint64_t bytes = 0;
        };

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

        // The owner's send of units (its own count) and bytes begins; its packets follow through
        // Push or NotPushed. Not nested (a hard assertion).
        void BeginOwnerSend(const Units& units, std::uint64_t bytes);
        // A packet of the owner's send that the owner drops instead of pushing.
        void NotPushed(Loss why);
        void EndOwnerSend();

        // The channel went or came: results still pending belong to the old one and free no place;
        // the waiting packets are dropped (logged with why).
        void NewChannel(const char* why);
        // A send error was reported: later results of earlier packets are not current; the waiting
        // packets are dropped (logged with why).
        void NewErrorBurst(const char* why);

        // The owner's session has ended: the sends lost since the last account, and the open
        // ones, those in flight by what fateOf says of their packets (Completed counts as taken),
        // those waiting as Queued; by reason, in the order of Loss, those with none left out. A
        // new account begins.
        std::vector<LostSends> CloseAccount(const FateFn& fateOf);

        std::size_t InFlight() const { return m_inFlight; }
        std::size_t QueuedCount() const { return m_queue.Count(); }
        // The bytes the waiting packets are counted for, overhead included.
        std::size_t QueuedCharge() const { return m_queue.Size(); }
        // What the channel has not confirmed yet: the waiting packets' charge and the bytes of the
        // present channel's packets in flight.
        std::uint64_t Unsent() const { return m_queue.Size() + m_inFlightBytes; }

    private:
        // A packet and the owner's send it belongs to (0: none, the session's own).
        struct Piece
        {
            Utils::ByteArray packet;
            std::uint64_t send = 0;
        };
        // One owner's send of the open account.
        struct OwnerSend
        {
            Units units;
            std::uint64_t bytes = 0;
            // Its packets that wait here or in the channel, and those of them that wait here.
            std::size_t open = 0;
            std::size_t queued = 0;
            // Every packet of it has come (EndOwnerSend).
            bool whole = false;
            std::optional<Loss> loss;
            // Counted: handed on, or in its loss's tally.
            bool settled = false;
        };
        // A packet given to the channel, until its result (an entry of the account only).
        struct Flight
        {
            Utils::ByteArray packet;
            std::uint64_t send = 0;
            bool answered = false;
        };

        void SendToChannel(const Piece& piece);
        void Pump();
        void OnResult(const SendDataRes& res, std::size_t size, std::uint64_t channelEpoch, std::uint64_t errorEpoch,
                      std::uint64_t flight);
        void Progress() const;
        void DropQueue(const char* why, Loss loss);
        // The answered packets at the front leave the account's list.
        void TrimFlights();

        OwnerSend* Send(std::uint64_t id);
        // One packet of the send is done: taken by the channel (no loss) or lost.
        void PieceDone(std::uint64_t send, std::optional<Loss> loss);
        void SettleIfDone(OwnerSend& send);
        void Count(const OwnerSend& send, Loss loss);

        const std::size_t m_maxInFlight;
        const OxLogV2::Log& m_log;
        const ChannelSendFn m_send;
        const FailureFn m_failure;
        const ProgressFn m_progress;
        Utils::BoundedQueue<Piece> m_queue;
        std::size_t m_inFlight = 0;
        std::uint64_t m_inFlightBytes = 0;
        // Changes when the channel goes or comes: its pending writes then belong to the old
        // channel and no longer count.
        std::uint64_t m_channelEpoch = 0;
        // Changes when a send error is reported: later results of earlier packets are only
        // logged, so that one failed burst ends one session, not many.
        std::uint64_t m_errorEpoch = 0;
        bool m_pumping = false;

        // The open account: the owner's sends from m_firstSend on (ids count from 1), the send
        // that is coming in, the packets in flight from m_firstFlight on, and the lost sends'
        // tallies by reason.
        std::deque<OwnerSend> m_sends;
        std::uint64_t m_firstSend = 1;
        std::uint64_t m_current = 0;
        std::deque<Flight> m_flights;
        std::uint64_t m_firstFlight = 0;
        LostSends m_lost[c_losses];
    };
}  // namespace VdiCommon
