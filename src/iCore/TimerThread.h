#pragma once

// The process-wide timer thread that serves every message timer.
//
// Each message thread embeds one TimerThreadUser: the first user in the process creates the timer
// thread, the last one to go deletes it. Timers register through ITimerManager; the thread keeps
// the started timers in one list sorted by remaining wait and lets each due timer post its event.
//
// Due times are measured on a monotonic millisecond tick (TimerTickCount), so setting the wall
// clock neither fires timers early nor delays them. A backward step of the wall clock larger than
// the profile's threshold is still reported to the date-change callback.
//
// Lock order: the timer thread's lock comes before any message thread's queue lock (due timers
// post their events with it held). Never start, stop or remove timers while holding a message
// thread's queue lock, nor from the date-change callback.

#include <atomic>
#include <future>
#include <list>
#include <string>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AtomicInt.h"
#include "Utils/IBasicInterface.h"
#include "iCore/MethodBindArg.h"

namespace iCore
{
    class MsgBase;
    class MsgObjectBase;

    // Milliseconds of a monotonic clock modulo 2^32: the time base of every timer. Differences are
    // taken modulo 2^32. Any thread.
    Platform::dword TimerTickCount();

    // What the timer thread needs of a timer. Every operation is called by the timer thread (or a
    // starter/stopper) with the timer thread's lock held.
    class IMsgTimer : public Utils::IBasicInterface
    {
    public:
        virtual void SafeStop() = 0;
        // Marks the timer active with its period starting at now.
        virtual void SafeStart(Platform::dword now, Platform::dword interval, bool repeated) = 0;
        // Milliseconds until the timer is due; 0 when due.
        virtual Platform::dword GetWaitTime(Platform::dword now) = 0;
        // Fires the timer when it is due or when force is set; false (and nothing done) otherwise.
        virtual bool Process(Platform::dword now, bool force) = 0;
        // A repeating timer re-arms with its period starting at now; a one-shot one returns false.
        virtual bool TryRestart(Platform::dword now) = 0;
        // obj is being destroyed: a listed timer whose event still addresses it is a hard assertion.
        virtual void NotifyMsgObjectDestroyed(MsgObjectBase* obj) = 0;
        // One line naming the timer's owner.
        virtual std::string DebugInfo() const = 0;
    };

    // The timer thread as timers see it. Any thread; both take the timer thread's lock.
    class ITimerManager : public Utils::IBasicInterface
    {
    public:
        // Starts the timer, or restarts it with a fresh period when it is already listed.
        virtual void TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated) = 0;
        // Takes the timer off the list; a timer that is not listed is ignored.
        virtual void TimerStop(IMsgTimer* timer) = 0;
    };

    // Does nothing: the default date-change callback.
    void OnDateChange(std::string text);

    struct TimerThreadProfile
    {
        int m_reserved = 5;  // copied with the profile, read by nothing
        // A backward step of the wall clock by more than this many ms is a date change; 0 or less
        // switches the test off.
        int m_dateChangeThresholdMs = 5000;
        MethodBindArg<std::string> m_dateChangeCallback = MethodBindArg<std::string>(&OnDateChange);
    };

    class TimerThread;

    // One per message thread, embedded in it. The message thread writes the activity counter (odd
    // while a message runs, 0 while it sleeps) and the current message; the watchdog reads them.
    class TimerThreadUser
    {
    public:
        // freezeLimitMs: how long a message may run before the watchdog reports; 0 or less: never.
        explicit TimerThreadUser(int freezeLimitMs);
        ~TimerThreadUser();
        TimerThreadUser(const TimerThreadUser&) = delete;
        TimerThreadUser& operator=(const TimerThreadUser&) = delete;

        TimerThread* GetTimerThread() const { return m_timerThread; }
        ITimerManager* GetTimerManager() const;

        // Message thread only. Single writer: plain load and store keep the counter atomic to readers.
        void MsgBegins(MsgBase* msg)
        {
            m_currentMsg.store(msg, std::memory_order_relaxed);
            m_activity.AtomicStore(m_activity.AtomicLoad() + 1);
        }
        void MsgEnds()
        {
            m_currentMsg.store(nullptr, std::memory_order_relaxed);
            m_activity.AtomicStore(m_activity.AtomicLoad() + 1);
        }
        void Idle()
        {
            m_currentMsg.store(nullptr, std::memory_order_relaxed);
            m_activity.AtomicStore(0);
        }

        // Watchdog (timer thread, under its lock): true once the counter has stood still for longer
        // than the freeze limit; text is then the stuck message's type name. Reports only once.
        bool MsgFreeze(Platform::dword now, std::string& text);
        // A date change restarts the freeze measurement.
        void ResetFreeze(Platform::dword now);

    private:
        Utils::AtomicInt m_activity;
        std::atomic<MsgBase*> m_currentMsg;
        int m_lastSeen;
        Platform::dword m_lastChangeTick;
        int m_freezeLimitMs;
        TimerThread* m_timerThread;
    };

    class TimerThread : public Platform::Thread, public ITimerManager
    {
    public:
        // What an exception hook may throw in answer to the watchdog's assertion to let the timer
        // thread go on.
        class SuppressWatchdogException : public RUV::HookRethrow
        {
        public:
            using RUV::HookRethrow::HookRethrow;
        };

        // Returns once the thread is running: starting a Qt thread opens descriptors (its event
        // dispatcher's wakeup) on the new thread, which must not happen later, out of the creator's
        // sight, at a moment the process has none left.
        TimerThread();
        ~TimerThread() override;

        // ITimerManager
        void TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated) override;
        void TimerStop(IMsgTimer* timer) override;

        // Called on a message thread while obj is destroyed: each listed timer checks that it does
        // not address obj. Removes nothing.
        void RemoveTimersFor(MsgObjectBase* obj);

        static TimerThreadProfile GetDefaultProfile();

        // Offered for tools; nothing in the system calls them.
        void SetProfile(const TimerThreadProfile& profile);
        void Break();
        void BreakAndWait();
        // Unlinks a listed timer after its SafeStop; the caller holds the timer thread's lock.
        void StopTimer(IMsgTimer* timer);
        // Fires the due timers (all with force) and re-arms them; the caller holds the lock.
        // Returns the head's remaining wait, 4294967295 for an empty list.
        Platform::dword ProcessTimersList(Platform::dword now, bool force);

        // Reads the wall clock for the date-change test; tests replace it. Null restores the
        // platform's tick count.
        using WallClockFn = Platform::dword (*)();
        static void SetWallClockForTest(WallClockFn fn);

    protected:
        void run() override;

    private:
        void Loop();
        bool DetectDateChanged(Platform::dword prevWall, Platform::dword nowWall, Platform::dword elapsedMono);
        Platform::dword ProcessWatchdog(Platform::dword now, bool dateChanged);
        void RemoveTimers(unsigned int count);
        void AddTimerToList(IMsgTimer* timer);
        void WatchdogForThread(const std::string& text);
        void ExitCheck();
        void Wake();

        TimerThreadProfile m_profile;
        Utils::AtomicInt m_profileChanged;
        std::list<IMsgTimer*> m_list;
        bool m_break;
        Platform::dword m_lastWatchdogTick;
        // Set by the thread as its body begins.
        std::promise<void> m_started;
    };
}  // namespace iCore
