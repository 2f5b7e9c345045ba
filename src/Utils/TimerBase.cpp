/*
 * Measures elapsed time and time-outs as differences between ticks that a derived class supplies.
 * Set arms an interval and the caller polls TimeOut, which restarts or stops the timer itself, so
 * a one-shot time-out is reported once.
 */
#include "Utils/TimerBase.h"

#include "Platform/PlatformClock.h"

namespace Utils
{
    TimerBase::TimerBase() : m_start(0), m_interval(0), m_restart(false) {}

    void TimerBase::Init() { Stop(); }

    void TimerBase::Stop()
    {
        m_start = 0;
        m_interval = 0;
        m_restart = false;
    }

    void TimerBase::Reset() { m_start = GetTicks(); }

    std::uint32_t TimerBase::Get() const { return GetTicks() - m_start; }

    void TimerBase::Set(unsigned int interval, bool restart)
    {
        m_interval = interval;
        m_restart = restart;
        m_start = GetTicks();
    }

    bool TimerBase::TimeOut()
    {
        if (m_interval == 0)
        {
            return false;
        }
        const std::uint32_t now = GetTicks();
        // Holds across the wrap: from 0xFFFFFFF0 to 0x10 the difference is 32.
        if (static_cast<std::uint32_t>(now - m_start) < m_interval)
        {
            return false;
        }
        if (m_restart)
        {
            // Counts from the poll, not from the due time: an interval of 100 noticed at 130 is
            // next due at 230.
            m_start = now;
        }
        else
        {
            m_start = 0;
            m_interval = 0;
        }
        return true;
    }

    void TimerBase::Sleep(unsigned int ms) { Wait(ms); }

    void TimerBase::Wait(unsigned int ms)
    {
        // Interval 0 turns the time-out off, so the loop below would never end.
        if (ms == 0)
        {
            Stop();
            return;
        }
        Set(ms, false);
        while (!TimeOut())
        {
        }
    }

    std::uint32_t TimerTicks::GetTicks() const { return Platform::GetSystemTickCount(); }

    // Leaves an armed time-out untouched, unlike the base version, which goes through Wait.
    void TimerTicks::Sleep(unsigned int ms) { Platform::ThreadSleep(ms); }
}  // namespace Utils
