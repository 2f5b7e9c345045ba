/*
 * Sends packets to a channel with a bounded number in flight, lets the rest wait in a bounded
 * queue, and keeps an account of what was lost. Push writes at once or queues; the channel's
 * result comes back through OnResult, which frees a place and lets Pump send what waits. An owner
 * brackets the packets of one send with BeginOwnerSend and EndOwnerSend, so that a loss is counted
 * per send, under the first reason met. CloseAccount hands out the tallies and starts afresh.
 * Nothing is locked: all calls belong on one thread.
 */
#include "VdiCommon/ChannelSendPath.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "OxLogV2/LogTag.h"
#include "RUV/ErrorsSubsystem.h"

namespace VdiCommon
{
    const char* ChannelSendPath::LossText(Loss loss)
    {
        switch (loss)
        {
        case Loss::AfterError:
            return "dropped by the channel adapter after a transport error";
        case Loss::OverBound:
            return "beyond the channel adapter's send queue bound";
        case Loss::ChannelGone:
            return "not written: the channel had gone";
        case Loss::Queued:
            return "waiting in the channel adapter's send queue";
        case Loss::NotCompleted:
            return "in writes the client had not completed";
        case Loss::NotTaken:
            return "in writes the client refused or cancelled";
        }
        // Reached by a value that is none of the enumerators.
        return "?";
    }

    ChannelSendPath::ChannelSendPath(const MbcAdapterLimits& limits, const OxLogV2::Log& log, ChannelSendFn send,
                                     FailureFn failure, ProgressFn progress)
        : m_maxInFlight(limits.m_maxPacketsInFlight),
          m_log(log),
          m_send(std::move(send)),
          m_failure(std::move(failure)),
          m_progress(std::move(progress)),
          // The bytes bound the count as well: every packet costs at least its overhead.
          m_queue(Utils::QueueLimits{std::numeric_limits<std::size_t>::max(), limits.m_maxQueuedBytes})
    {
        // The progress callback may be empty, the other two may not. With a limit of 0 Pump could
        // never send and the queue would just fill.
        RUV_ASSERT(m_maxInFlight >= 1 && m_send && m_failure);
        for (std::size_t i = 0; i < c_losses; ++i)
        {
            // Count() uses the enumerator's value as the index, so entry i must carry reason i.
            m_lost[i].why = static_cast<Loss>(i);
        }
    }

    // False means the queue refused the packet. True means it was accepted, not delivered: a write
    // that fails at once also returns true and shows up as Loss::ChannelGone in the account.
    bool ChannelSendPath::Push(const Utils::ByteArray& packet)
    {
        RUV_ASSERT(!packet.IsEmpty());
        // The channel may keep the buffer until the result: a copy of its own, of exactly its size
        // (the caller's block may be a whole channel packet for one byte).
        Piece piece{Utils::ByteArray(packet.GetConstData(), packet.Size()), m_current};
        // Null when the packet is pushed outside an owner's send; it is then sent without being
        // accounted.
        OwnerSend* const send = Send(m_current);
        if (send != nullptr)
        {
            // Counted before the packet is handed on, because PieceDone may take it off again
            // before SendToChannel returns.
            ++send->open;
        }
        // A free place alone is not enough: while older packets wait, a new one has to queue
        // behind them or it would overtake them.
        if (m_queue.Empty() && m_inFlight < m_maxInFlight)
        {
            SendToChannel(piece);
            return true;
        }
        if (m_queue.TryPush(std::move(piece), packet.Size() + c_packetOverheadBytes))
        {
            if (send != nullptr)
            {
                ++send->queued;
            }
            return true;
        }
        m_log.Add(OxLogV2::g_error, "Send queue is full: {} packets counted as {} bytes wait, {} more in flight",
                  m_queue.Count(), m_queue.Size(), m_inFlight);
        // The send cannot settle here, since it is not whole until EndOwnerSend; further losses in
        // it leave this first reason standing.
        PieceDone(m_current, Loss::OverBound);
        return false;
    }

    void ChannelSendPath::BeginOwnerSend(const Units& units, std::uint64_t bytes)
    {
        RUV_ASSERT(m_current == 0);
        OwnerSend send;
        send.units = units;
        send.bytes = bytes;
        m_sends.push_back(send);
        // Ids run on from m_firstSend: with m_firstSend at 5 and two sends already held, the new
        // one gets 5 + 3 - 1 = 7. Id 0 is kept for "no send open".
        m_current = m_firstSend + m_sends.size() - 1;
    }

    // Records a loss for data of the open send that never reached Push. An earlier reason is kept,
    // and outside a send the call does nothing.
    void ChannelSendPath::NotPushed(Loss why)
    {
        if (OwnerSend* const send = Send(m_current))
        {
            send->loss = send->loss.value_or(why);
        }
    }

    void ChannelSendPath::EndOwnerSend()
    {
        RUV_ASSERT(m_current != 0);
        const std::uint64_t id = m_current;
        m_current = 0;
        if (OwnerSend* const send = Send(id))
        {
            // Until this is set the send cannot settle, even if its packets so far are all
            // answered. A send with no packet open, or none at all, settles right here.
            send->whole = true;
            SettleIfDone(*send);
        }
    }

    void ChannelSendPath::NewChannel(const char* why)
    {
        // Results of the old channel carry the old epochs, so they can neither lower the new
        // channel's in-flight count nor be reported as a current failure. Their flights stay
        // listed and still settle their sends.
        ++m_channelEpoch;
        ++m_errorEpoch;
        m_inFlight = 0;
        m_inFlightBytes = 0;
        DropQueue(why, Loss::Queued);
        Progress();
    }

    void ChannelSendPath::NewErrorBurst(const char* why)
    {
        // The channel stays the same, so packets in flight keep their places; their later failures
        // reach the failure callback with false as second argument.
        ++m_errorEpoch;
        DropQueue(why, Loss::AfterError);
        Progress();
    }

    std::vector<ChannelSendPath::LostSends> ChannelSendPath::CloseAccount(const FateFn& fateOf)
    {
        RUV_ASSERT_MSG(m_current == 0, "the account is not closed inside an owner's send");
        // Oldest first: a send's loss is what its first packet not taken waits for. Packets in
        // flight are older than those waiting.
        for (Flight& flight : m_flights)
        {
            OwnerSend* const send = Send(flight.send);
            if (flight.answered || send == nullptr || send->settled)
            {
                continue;
            }
            // Marked as answered so that a result arriving later is not accounted twice.
            flight.answered = true;
            switch (fateOf ? fateOf(flight.packet) : WriteFate::Unknown)
            {
            case WriteFate::Completed:
                PieceDone(flight.send, std::nullopt);
                break;
            case WriteFate::NotTaken:
                // The open count is left as it is, which keeps the send unsettled for the loop
                // below to count. Example: of three packets one is completed, one pending, one
                // queued; the send is counted once, as NotCompleted, with all its units and bytes.
                send->loss = send->loss.value_or(Loss::NotTaken);
                break;
            case WriteFate::Pending:
            case WriteFate::Unknown:
                send->loss = send->loss.value_or(Loss::NotCompleted);
                break;
            }
        }
        for (OwnerSend& send : m_sends)
        {
            if (!send.settled && (send.loss || send.open > 0))
            {
                Count(send, send.loss.value_or(send.queued > 0 ? Loss::Queued : Loss::NotCompleted));
            }
        }
        std::vector<LostSends> lost;
        for (LostSends& tally : m_lost)
        {
            if (tally.units.all + tally.units.marked + tally.bytes > 0)
            {
                lost.push_back(tally);
            }
            tally.units = Units();
            tally.bytes = 0;
        }
        // What is still on its way belongs to no account from here on.
        m_firstSend += m_sends.size();
        // With m_firstSend at 5 and three sends cleared, the next id is 8, so a late result or
        // queued packet of send 6 finds no entry instead of a wrong one.
        m_sends.clear();
        m_firstFlight += m_flights.size();
        m_flights.clear();
        return lost;
    }

    void ChannelSendPath::SendToChannel(const Piece& piece)
    {
        // The place is taken and the flight listed before m_send is called, because the result may
        // arrive from inside that call.
        ++m_inFlight;
        const std::size_t size = piece.packet.Size();
        m_inFlightBytes += size;
        const std::uint64_t channelEpoch = m_channelEpoch;
        const std::uint64_t errorEpoch = m_errorEpoch;
        const std::uint64_t flight = m_firstFlight + m_flights.size();
        m_flights.push_back(Flight{piece.packet, piece.send, false});
        // The channel transport calls this on our thread and never after its destruction, which
        // comes before ours.
        const bool written =
            m_send(piece.packet, [this, size, channelEpoch, errorEpoch, flight](const SendDataRes& res) {
                OnResult(res, size, channelEpoch, errorEpoch, flight);
            });
        if (written)
        {
            return;
        }
        // Not written, no result: the place is free again and the packet goes with the channel.
        if (channelEpoch == m_channelEpoch && m_inFlight > 0)
        {
            --m_inFlight;
            m_inFlightBytes -= std::min<std::uint64_t>(size, m_inFlightBytes);
        }
        // The entry may already be trimmed. The lower bound is tested first, as the unsigned
        // subtraction would wrap.
        if (flight >= m_firstFlight && flight - m_firstFlight < m_flights.size())
        {
            m_flights[flight - m_firstFlight].answered = true;
            TrimFlights();
        }
        PieceDone(piece.send, Loss::ChannelGone);
    }

    // Results may come out of order, but entries leave from the front alone, so that id minus
    // m_firstFlight stays the index. If 11 is answered before 10, both go once 10 is answered.
    void ChannelSendPath::TrimFlights()
    {
        while (!m_flights.empty() && m_flights.front().answered)
        {
            m_flights.pop_front();
            ++m_firstFlight;
        }
    }

    void ChannelSendPath::Pump()
    {
        // A result that comes from inside SendPacket must not start a second loop beneath this one.
        if (m_pumping)
        {
            // Nothing is lost by returning: the outer loop tests the in-flight count again and
            // uses the place just freed.
            return;
        }
        m_pumping = true;
        while (!m_queue.Empty() && m_inFlight < m_maxInFlight)
        {
            const Piece piece = m_queue.Pop();
            if (OwnerSend* const send = Send(piece.send))
            {
                --send->queued;
            }
            SendToChannel(piece);
        }
        m_pumping = false;
    }

    void ChannelSendPath::OnResult(const SendDataRes& res, std::size_t size, std::uint64_t channelEpoch,
                                   std::uint64_t errorEpoch, std::uint64_t flight)
    {
        const bool sameChannel = channelEpoch == m_channelEpoch;
        if (sameChannel && m_inFlight > 0)
        {
            --m_inFlight;
            m_inFlightBytes -= std::min<std::uint64_t>(size, m_inFlightBytes);
        }
        if (flight >= m_firstFlight && flight - m_firstFlight < m_flights.size())
        {
            Flight& entry = m_flights[flight - m_firstFlight];
            if (!entry.answered)
            {
                entry.answered = true;
                PieceDone(entry.send, res == SendDataRes::Ok ? std::nullopt : std::optional<Loss>(Loss::NotTaken));
            }
            TrimFlights();
        }
        if (res != SendDataRes::Ok)
        {
            // Runs before Pump, so a handler that calls NewErrorBurst empties the queue before
            // more of it is sent. The flag is true if neither epoch has moved since the packet was
            // sent.
            m_failure(res, sameChannel && errorEpoch == m_errorEpoch);
        }
        Pump();
        Progress();
    }

    void ChannelSendPath::Progress() const
    {
        if (m_progress)
        {
            m_progress();
        }
    }

    void ChannelSendPath::DropQueue(const char* why, Loss loss)
    {
        if (m_queue.Empty())
        {
            return;
        }
        m_log.Add(OxLogV2::g_warning, "Dropped {} queued packets counted as {} bytes: {}", m_queue.Count(),
                  m_queue.Size(), why);
        // One id per packet, repeats included, since a send's open count falls once for each. The
        // ids are taken out first, so the queue is already empty when sends settle.
        std::vector<std::uint64_t> sends;
        m_queue.ForEach([&sends](const Piece& piece) { sends.push_back(piece.send); });
        m_queue.Clear();
        for (const std::uint64_t id : sends)
        {
            if (OwnerSend* const send = Send(id))
            {
                --send->queued;
            }
            PieceDone(id, loss);
        }
    }

    ChannelSendPath::OwnerSend* ChannelSendPath::Send(std::uint64_t id)
    {
        if (id < m_firstSend || id - m_firstSend >= m_sends.size())
        {
            return nullptr;
        }
        return &m_sends[id - m_firstSend];
    }

    void ChannelSendPath::PieceDone(std::uint64_t id, std::optional<Loss> loss)
    {
        OwnerSend* const send = Send(id);
        if (send == nullptr)
        {
            return;
        }
        if (loss && !send->loss)
        {
            send->loss = loss;
        }
        if (send->open > 0)
        {
            --send->open;
        }
        // May remove the send from m_sends, so the pointer must not be used after this.
        SettleIfDone(*send);
    }

    void ChannelSendPath::SettleIfDone(OwnerSend& send)
    {
        if (send.settled || !send.whole || send.open > 0)
        {
            return;
        }
        if (send.loss)
        {
            Count(send, *send.loss);
        }
        send.settled = true;
        // A settled send behind an unsettled one stays until those before it have gone, which
        // keeps Send()'s index arithmetic right.
        while (!m_sends.empty() && m_sends.front().settled)
        {
            m_sends.pop_front();
            ++m_firstSend;
        }
    }

    void ChannelSendPath::Count(const OwnerSend& send, Loss loss)
    {
        LostSends& tally = m_lost[static_cast<std::size_t>(loss)];
        // The whole send is counted even if one packet was lost: 10000 bytes in five packets with
        // one refused add 10000.
        tally.units += send.units;
        tally.bytes += send.bytes;
    }
}  // namespace VdiCommon
