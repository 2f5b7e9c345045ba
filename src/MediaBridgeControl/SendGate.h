#pragma once

// The rule by which one hop holds back the hop before it: a gate over the bytes that wait in the
// next link (or socket). It closes when they reach the high-water mark, and opens again only when
// they have come down to the low-water mark, so that a busy hop switches a few times per
// high-minus-low bytes rather than at every message.
//
//     if (m_toLink.CloseIfFull(link.UnsentBytes()))        // after each send
//     {
//         engine.PauseReceiving(true);
//         link.RequestSendRoom(m_toLink.Marks().low);
//     }
//     ...
//     void OnSendRoom() { if (m_toLink.OpenIfRoom(link.UnsentBytes())) engine.PauseReceiving(false); }
//
// The marks are the owner's; the link's own bound stays above high plus the largest single send,
// as the last resort against a caller that ignores the gate. Thread-safety: none (one owner thread).

#include <cstdint>

#include "RUV/ErrorsSubsystem.h"

namespace MediaBridgeControl
{
    struct SendMarks
    {
        // Close at this backlog or more.
        std::uint64_t high;
        // Open at this backlog or less; below high.
        std::uint64_t low;
    };

    class SendGate
    {
    public:
        // Hard assertion "marks.low < marks.high".
        explicit SendGate(const SendMarks& marks) : m_marks(marks) { RUV_ASSERT(marks.low < marks.high); }

        const SendMarks& Marks() const { return m_marks; }
        bool Closed() const { return m_closed; }
        // How many times the gate has closed.
        std::uint64_t Closings() const { return m_closings; }

        // True when this backlog has just closed the gate.
        bool CloseIfFull(std::uint64_t backlog)
        {
            if (m_closed || backlog < m_marks.high)
            {
                return false;
            }
            m_closed = true;
            ++m_closings;
            return true;
        }

        // True when this backlog has just opened the gate.
        bool OpenIfRoom(std::uint64_t backlog)
        {
            if (!m_closed || backlog > m_marks.low)
            {
                return false;
            }
            m_closed = false;
            return true;
        }

        // Open, whatever the backlog: the link it watched has gone.
        void Reset() { m_closed = false; }

    private:
        const SendMarks m_marks;
        bool m_closed = false;
        std::uint64_t m_closings = 0;
    };
}  // namespace MediaBridgeControl
