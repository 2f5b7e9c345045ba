#pragma once

// Clocks and sleeps. All of them keep no state and may be called from any thread.

#include <cstdint>
#include <ctime>

#include "Platform/PlatformTypes.h"

namespace Platform
{
    // Wall-clock milliseconds since the epoch, modulo 2^32: the time base of every timer.
    // Not monotonic: it wraps every 2^32 ms and jumps when the wall clock is set, so users take
    // differences modulo 2^32. No lock, no allocation.
    dword GetSystemTickCount();

    // Wall-clock microseconds since the epoch.
    std::uint64_t GetSystemMicrosecTickCount();
    // The same wall-clock microseconds: there is no per-thread CPU time on this platform.
    std::uint64_t GetCurrentThreadTimesMcs();

    // The CLOCK_MONOTONIC time the given milliseconds from now: the deadline of the waits that take
    // a point in time (sem_clockwait, futex_waitv).
    timespec MonotonicAfterMs(std::uint64_t milliseconds);

    // Sleeps of the calling thread. A signal may end a sleep early; it is not resumed.
    void ThreadSleep(unsigned int milliseconds);
    void ThreadWaitUS(int microseconds);
    // Sleeps 1 ms.
    void ThreadMinimalSleep();

    // Calendar time of a broken-down UTC time; a null pointer is a hard assertion.
    std::time_t TmToUtc(std::tm* timeptr);

    namespace detail
    {
        // The tick count at the given wall-clock time.
        dword TickCountAt(std::uint64_t seconds, std::uint64_t microseconds);
    }  // namespace detail
}  // namespace Platform
