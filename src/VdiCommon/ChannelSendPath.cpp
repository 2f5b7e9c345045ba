#include "VdiCommon/ChannelSendPath.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "OxLogV2/LogTag.h"
#include "RUV/ErrorsSubsystem.h"

namespace VdiCommon
{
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
        RUV_ASSERT(m_maxInFlight >= 1 && m_send && m_failure);
    }

    bool ChannelSendPath::Push(const Utils::ByteArray& packet)
    {
        RUV_ASSERT(!packet.IsEmpty());
        // The channel may keep the buffer until the result: a copy of its own, of exactly its size
        // (the caller's block may be a whole channel packet for one byte).
        Utils::ByteArray copy(packet.GetConstData(), packet.Size());
        if (m_queue.Empty() && m_inFlight < m_maxInFlight)
        {
            SendToChannel(copy);
            return true;
        }
        if (m_queue.TryPush(std::move(copy), packet.Size() + c_packetOverheadBytes))
        {
            return true;
        }
        m_log.Add(OxLogV2::g_error, "Send queue is full: {} packets counted as {} bytes wait, {} more in flight",
                  m_queue.Count(), m_queue.Size(), m_inFlight);
        return false;
    }

    void ChannelSendPath::NewChannel(const char* why)
    {
        ++m_channelEpoch;
        ++m_errorEpoch;
        m_inFlight = 0;
        m_inFlightBytes = 0;
        DropQueue(why);
        Progress();
    }

    void ChannelSendPath::NewErrorBurst(const char* why)
    {
        ++m_errorEpoch;
        DropQueue(why);
        Progress();
    }

    void ChannelSendPath::SendToChannel(const Utils::ByteArray& packet)
    {
        ++m_inFlight;
        const std::size_t size = packet.Size();
        m_inFlightBytes += size;
        const std::uint64_t channelEpoch = m_channelEpoch;
        const std::uint64_t errorEpoch = m_errorEpoch;
        // The channel transport calls this on our thread and never after its destruction, which
        // comes before ours.
        m_send(packet, [this, size, channelEpoch, errorEpoch](const SendDataRes& res) {
            OnResult(res, size, channelEpoch, errorEpoch);
        });
    }

    void ChannelSendPath::Pump()
    {
        // A result that comes from inside SendPacket must not start a second loop beneath this one.
        if (m_pumping)
        {
            return;
        }
        m_pumping = true;
        while (!m_queue.Empty() && m_inFlight < m_maxInFlight)
        {
            SendToChannel(m_queue.Pop());
        }
        m_pumping = false;
    }

    void ChannelSendPath::OnResult(const SendDataRes& res, std::size_t size, std::uint64_t channelEpoch,
                                   std::uint64_t errorEpoch)
    {
        const bool sameChannel = channelEpoch == m_channelEpoch;
        if (sameChannel && m_inFlight > 0)
        {
            --m_inFlight;
            m_inFlightBytes -= std::min<std::uint64_t>(size, m_inFlightBytes);
        }
        if (res != SendDataRes::Ok)
        {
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

    void ChannelSendPath::DropQueue(const char* why)
    {
        if (m_queue.Empty())
        {
            return;
        }
        m_log.Add(OxLogV2::g_warning, "Dropped {} queued packets counted as {} bytes: {}", m_queue.Count(),
                  m_queue.Size(), why);
        m_queue.Clear();
    }
}  // namespace VdiCommon
