/*
 * Moves a one-way state machine forward by at most one state per received packet and answers
 * whether that packet is lost. Enable must come first, since DropPacketImpl asserts an active
 * emulator. Pauses are measured between successive calls, so the owner has to report each packet,
 * including those it then discards.
 */
#include "VdiCommon/PacketLossEmulator.h"

#include "OxLogV2/Log.h"
#include "RUV/ErrorsSubsystem.h"

namespace VdiCommon
{
    namespace
    {
        // A pause is more than this many nanoseconds, that is 400 ms or more.
        constexpr std::chrono::nanoseconds c_lossGapAbove(399999999);
    }  // namespace

    PacketLossEmulator::PacketLossEmulator(const OxLogV2::Log& log, Clock::time_point startTime)
        : m_log(log), m_startTime(startTime)
    {
    }

    void PacketLossEmulator::Enable(const PacketLossSettings& settings)
    {
        RUV_ASSERT(!m_enabled);
        m_settings = settings;
        m_enabled = true;
        m_log.Add(OxLogV2::g_info, "enabled");
    }

    bool PacketLossEmulator::IsGap(Clock::time_point now) const
    {
        // Without the flag the first packet would be measured against a default time point and
        // could pass for the end of a pause.
        return m_hasLastPacket && now - m_lastPacketTime > c_lossGapAbove;
    }

    bool PacketLossEmulator::DropPacketImpl(std::size_t size, Clock::time_point now)
    {
        RUV_ASSERT(Active());
        const State prev = m_state;
        const bool gap = IsGap(now);
        bool drop = false;
        switch (static_cast<State::Value>(m_state.CastToInt()))
        {
        case State::WaitStartTime:
            // The cast truncates: with a delay of 5, a packet at 4.999 s still waits and one at
            // 5.000 s moves on. That packet passes even if it ends a pause.
            if (std::chrono::duration_cast<std::chrono::seconds>(now - m_startTime).count() >= m_settings.m_dropAfterSec)
            {
                m_state = State::WaitSilence;
            }
            break;
        case State::WaitSilence:
            if (gap && m_settings.m_dropWholePack)
            {
                m_state = State::Dropping;
            }
            else if (gap)
            {
                m_state = State::Completed;
                drop = true;
            }
            break;
        case State::Dropping:
            RUV_ASSERT(m_settings.m_dropWholePack);
            // At least one packet must be lost before a pause can end the dropping. With arrivals
            // at 0, 500, 1000, 1010 and 1500 ms from WaitSilence, 500 passes, 1000 and 1010 are
            // dropped, and 1500 passes.
            if (gap && m_dropped > 0)
            {
                m_state = State::Completed;
            }
            else
            {
                drop = true;
            }
            break;
        case State::Completed:
            break;
        }
        // Set only after the gap was taken, and for dropped packets too.
        m_lastPacketTime = now;
        m_hasLastPacket = true;
        if (drop)
        {
            ++m_dropped;
        }
        if (m_state != prev)
        {
            m_log.Add(OxLogV2::g_info, "{} -> {}", prev.ToString(), m_state.ToString());
        }
        if (drop)
        {
            m_log.Add(OxLogV2::g_info, "drop {} bytes", size);
        }
        return drop;
    }
}  // namespace VdiCommon
