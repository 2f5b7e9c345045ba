#pragma once

// Things a thread can wait for with a time limit: the end of a process, the end of this process's
// parent, a key press on the console, the release of a named mutex held elsewhere. Factories
// report failure as text next to a null waitable instead of throwing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Platform/PlatformTypes.h"
#include "Utils/IBasicInterface.h"

namespace Platform
{
    // A time limit in milliseconds; all bits set means no limit.
    struct Interval
    {
        static constexpr dword Infinite = 0xFFFFFFFFu;

        Interval() = default;
        explicit Interval(dword ms) : m_ms(ms) {}

        bool IsInfinite() const { return m_ms == Infinite; }

        dword m_ms = Infinite;
    };

    class IWaitable : public Utils::IBasicInterface
    {
    public:
        // True when the awaited condition occurred; false when the interval passed or the wait
        // was broken. Any thread, one wait at a time per waitable.
        virtual bool Wait(const Interval& interval) = 0;
    };

    class IBreakingWaitable : public IWaitable
    {
    public:
        // Makes a wait in progress, and every later wait, return false; the wait in progress ends
        // within its current sleep (at most 300 ms). Any thread, also while Wait runs.
        virtual void Break() = 0;
        // Whether Break ends a wait without limit; a user that gets false waits in bounded steps.
        virtual bool BreakIsSupported() const = 0;
    };

    struct WaitableResult
    {
        std::unique_ptr<IBreakingWaitable> m_waitable;  // null on failure
        std::wstring m_error;                           // empty on success
    };

    // The end of the process with this identifier: it no longer exists, or it has ended and waits
    // to be reaped. "Invalid PID" for 0, negative identifiers (process groups) and identifiers
    // beyond 32 bits.
    WaitableResult WaitableProcess(std::int64_t pid);
    // The end of this process's parent: its parent identifier differs from the one recorded when
    // the process started.
    WaitableResult WaitableParentProcess();
    // A key press on the console (only when standard input is a terminal of our foreground group).
    WaitableResult WaitableKeyboard();
    // The release of the named mutex by whoever holds it ("Name must be not empty" for an empty
    // name). A name that cannot be opened throws from the named mutex. A successful wait takes the
    // mutex and keeps it (later waits return true at once) until Break or the waitable's
    // destruction, which may run on another thread than the wait. It waits in steps of at most
    // 100 ms, so it keeps to its interval and notices a break while the mutex is held elsewhere.
    WaitableResult WaitableNamedMutex(const std::string& name);
    // Always fails with "Not implemented".
    WaitableResult WaitableThread(void* thread);

    // {parent identifier, ok}; on Linux always ok.
    std::pair<std::int64_t, bool> GetParentPID();
    // The parent identifier recorded at process start (before main).
    std::int64_t GetStartParentPID();

    // The code of the next key (byte) waiting on the console, or -1 when none is waiting. Acts only
    // when standard input is a terminal whose foreground process group is ours; otherwise -1, and
    // nothing is read or changed. The first call that acts takes the terminal out of line mode
    // (echo and the other modes stay), so that a key counts without Enter; line mode comes back
    // at the normal end of the process or at the first exit notice. Not for concurrent callers.
    int KeyWasPressed();

    // The handle points to a pthread_t, which a successful wait joins. 0 when the thread ended
    // within the time, 2 when the time passed, 1 on any other outcome (the calling thread itself,
    // a null handle, a thread that cannot be joined).
    int WaitThread(void* thread, int milliseconds);

    namespace detail
    {
        // How long the polled waitables (process, parent process, keyboard) sleep between two
        // tests of their condition: 300 ms above 3000 ms (no limit included), 10 ms below 51 ms,
        // otherwise a third of the interval.
        dword PollPeriod(const Interval& interval);

        // The clock and the sleep of a polled wait; by default the monotonic clock and
        // ThreadSleep.
        struct PollClock
        {
            std::function<std::uint64_t()> m_nowMs;
            std::function<void(dword)> m_sleepMs;

            static PollClock System();
        };

        // The polled wait: until the break flag is set, tests the condition (true when it holds),
        // gives up once more than the interval has passed since the start, sleeps one period.
        // False when the interval passed or the flag is set.
        bool PollUntil(const std::function<bool()>& condition, const Interval& interval,
                       const std::atomic<bool>& broken, const PollClock& clock = PollClock::System());
    }  // namespace detail
}  // namespace Platform
