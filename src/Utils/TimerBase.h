#pragma once

// Elapsed-time and time-out timer over an abstract millisecond tick source. All tick arithmetic is
// unsigned 32-bit, so it survives the wrap of the tick count. A timer belongs to one thread.

#include <cstdint>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    class TimerBase : public IBasicInterface
    {
    public:
        TimerBase();

        virtual std::uint32_t GetTicks() const = 0;
        // Busy-waits ms milliseconds on the tick source; returns at once for 0.
        virtual void Sleep(unsigned int ms);

        // Stopped: no start, time-out off.
        void Init();
        void Stop();
        std::uint32_t StartVal() const { return m_start; }
        // Restarts the elapsed time.
        void Reset();
        // Milliseconds since the (re)start.
        std::uint32_t Get() const;
        // Arms the time-out (interval 0 turns it off) and restarts the elapsed time.
        void Set(unsigned int interval, bool restart);
        // True once the interval has passed; then restarts the timer (restart set) or stops it.
        bool TimeOut();
        // Busy-waits ms milliseconds on the tick source and leaves the timer stopped; returns at
        // once for 0.
        void Wait(unsigned int ms);

    private:
        std::uint32_t m_start;
        std::uint32_t m_interval;
        bool m_restart;
    };

    // TimerBase on Platform::GetSystemTickCount, sleeping with Platform::ThreadSleep.
    class TimerTicks : public TimerBase
    {
    public:
        std::uint32_t GetTicks() const override;
        void Sleep(unsigned int ms) override;
    };
}  // namespace Utils
