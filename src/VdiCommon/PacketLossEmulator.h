#pragma once

// A test aid of the channel adapter: it drops packets received from the channel before the session
// layer sees them, once, at a chosen moment, as a real channel might lose them. Off unless
// "MbcAdapterLoss" is set; the adapter is its only user (declared here for its tests).
//
// After the start delay it waits for the first pause of at least 400 ms between received packets.
// Single-packet mode drops the packet that ends that pause and nothing more. Whole-pack mode lets
// the packet that ends the pause pass, drops every packet after it until the next pause of at
// least 400 ms, and lets the packet after that pass again. Afterwards nothing is ever dropped.
// There is no timer: each step is taken when a packet arrives.
//
// Bound to its owner's thread; no lock.

#include <chrono>
#include <cstddef>

#include "OxMeta/OxMetaEnum.h"
#include "VdiCommon/MbcAdapterSettings.h"

namespace OxLogV2
{
    class Log;
}

namespace VdiCommon
{
    class PacketLossEmulator
    {
    public:
        using Clock = std::chrono::steady_clock;

        // The names appear in the records.
        OX_SMART_ENUM(State, WaitStartTime, WaitSilence, Dropping, Completed);

        // Off; log must outlive the emulator. startTime: the adapter's creation.
        PacketLossEmulator(const OxLogV2::Log& log, Clock::time_point startTime);

        // Switches the emulator on with these settings (once) and writes "enabled".
        void Enable(const PacketLossSettings& settings);
        // Enabled with a start delay above 0: only then does it decide anything.
        bool Active() const { return m_enabled && m_settings.m_dropAfterSec > 0; }

        // The decision on one received packet of `size` bytes that arrived at `now`; true: drop it.
        // Only for an active emulator.
        bool DropPacketImpl(std::size_t size, Clock::time_point now);

        State GetState() const { return m_state; }
        int DroppedCount() const { return m_dropped; }

    private:
        bool IsGap(Clock::time_point now) const;

        const OxLogV2::Log& m_log;
        bool m_enabled = false;
        PacketLossSettings m_settings;
        State m_state;
        const Clock::time_point m_startTime;
        bool m_hasLastPacket = false;
        Clock::time_point m_lastPacketTime;
        int m_dropped = 0;
    };
}  // namespace VdiCommon
