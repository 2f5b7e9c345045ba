/*
 * Runs every message timer of the process on one thread, which also watches message threads for
 * freezes and the wall clock for backward steps. One process-wide mutex guards the timer list, the
 * users, the profile and the break flag; starting or stopping a timer changes the list under it
 * and wakes the loop. Each pass tests the clock, fires due timers from the front of the sorted
 * list, runs the watchdog when its period is over and sleeps for the shorter remaining wait.
 * Timers must be off the list before the last user goes, or the thread's exit check aborts the
 * process.
 */
#include "iCore/TimerThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/PlatformClock.h"
#include "iCore/MsgBase.h"

namespace iCore
{
    namespace
    {
        // The wait reported for an empty list; the loop never sleeps that long, as the watchdog's
        // wait is the smaller one.
        constexpr Platform::dword c_infinite = 0xFFFFFFFFu;
        constexpr Platform::dword c_watchdogPeriodMs = 1000;

        // Process-wide state of the timer thread; created on first use and never destroyed, so that
        // a message thread that outlives static destruction still finds it.
        struct Globals
        {
            // This is the timer thread's lock; it outlives each TimerThread instance.
            std::mutex mutex;
            std::condition_variable waitCondition;
            std::vector<TimerThreadUser*> users;
            TimerThread* pInstance = nullptr;
            int useCount = 0;
        };

        Globals& G()
        {
            static Globals* g = new Globals();
            return *g;
        }

        std::atomic<TimerThread::WallClockFn> g_wallClock{nullptr};

        Platform::dword WallClock()
        {
            // Loaded once, so a switch back to null between the test and the call does no harm.
            TimerThread::WallClockFn fn = g_wallClock.load();
            return fn != nullptr ? fn() : Platform::GetSystemTickCount();
        }
    }  // namespace

    Platform::dword TimerTickCount()
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        // Keeps the low 32 bits: 4294967301 ms becomes 5. The tick wraps about every 49.7 days,
        // hence the modular differences elsewhere.
        return static_cast<Platform::dword>(static_cast<std::uint64_t>(ms.count()));
    }

    void OnDateChange(std::string) {}

    // ---------------------------------------------------------------- TimerThreadUser

    TimerThreadUser::TimerThreadUser(int freezeLimitMs)
        : m_activity(0), m_currentMsg(nullptr), m_lastSeen(0), m_lastChangeTick(0),
          m_freezeLimitMs(freezeLimitMs), m_timerThread(nullptr)
    {
        Globals& g = G();
        TimerThread* thread = nullptr;
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (g.pInstance == nullptr)
            {
                // Created with the lock held, although the constructor waits for the new thread.
                // That works because run() reports its start before Loop takes this lock.
                g.pInstance = new TimerThread();
            }
            ++g.useCount;
            auto i = std::find(g.users.begin(), g.users.end(), this);
            RUV_ASSERT_MSG(i == g.users.end(), "i == g_users.end()");
            // From the release of the lock on, the watchdog may look at this user; its activity of
            // 0 then reads as asleep.
            g.users.push_back(this);
            thread = g.pInstance;
        }
        m_timerThread = thread;
        m_currentMsg.store(nullptr);
        m_activity.AtomicStore(0);
    }

    TimerThreadUser::~TimerThreadUser()
    {
        Globals& g = G();
        TimerThread* toDelete = nullptr;
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            RUV_ASSERT_MSG(g.useCount > 0, "g_useCount > 0");
            --g.useCount;
            auto i = std::find(g.users.begin(), g.users.end(), this);
            RUV_ASSERT_MSG(i != g.users.end(), "i != g_users.end()");
            g.users.erase(i);
            // An empty list of users decides the thread's end, not the count, which is only
            // asserted.
            if (!g.users.empty())
            {
                return;
            }
            RUV_ASSERT_MSG(g.pInstance != 0, "g_pInstance != 0");
            toDelete = g.pInstance;
            // Cleared under the lock, so a user created from now on makes a new thread instead of
            // getting the one about to be deleted.
            g.pInstance = nullptr;
        }
        // Outside the lock: the thread's exit check takes it before the thread can end.
        delete toDelete;
    }

    ITimerManager* TimerThreadUser::GetTimerManager() const { return m_timerThread; }

    // With a limit of 3000, a counter first seen at tick 10000 and unchanged gives false at 13000,
    // since the difference must exceed the limit, and true at 14000.
    bool TimerThreadUser::MsgFreeze(Platform::dword now, std::string& text)
    {
        if (m_freezeLimitMs <= 0)
        {
            return false;
        }
        const int activity = m_activity.AtomicLoad();
        if (activity == 0)
        {
            // Forgets the last value, so the next non-zero one counts as a change and starts a
            // fresh measurement.
            m_lastSeen = 0;
            return false;
        }
        if (activity != m_lastSeen)
        {
            m_lastSeen = activity;
            m_lastChangeTick = now;
            return false;
        }
        // The subtraction survives the wrap of the tick: 100 minus 4294967196 gives 200.
        if (static_cast<std::int32_t>(now - m_lastChangeTick) <= m_freezeLimitMs)
        {
            return false;
        }
        // A negative limit makes the first test return early from now on, which is what limits the
        // report to one.
        m_freezeLimitMs = -1;
        MsgBase* msg = m_currentMsg.load();
        text = msg != nullptr ? msg->TypeName() : std::string();
        return true;
    }

    void TimerThreadUser::ResetFreeze(Platform::dword now)
    {
        // No running counter is 0, so the next check sees a change and measures anew.
        m_lastSeen = 0;
        m_lastChangeTick = now;
    }

    // ---------------------------------------------------------------- TimerThread

    TimerThread::TimerThread()
        : Platform::Thread("iCore::TimerThread"), m_profile(GetDefaultProfile()), m_profileChanged(0),
          m_break(false), m_lastWatchdogTick(TimerTickCount())
    {
        std::future<void> started = m_started.get_future();
        m_thread.start(Platform::Thread::HighPriority);
        if (m_thread.isRunning())  // false when the system refused a thread
        {
            // Without a running thread nothing would set m_started, and this wait would not end.
            started.wait();
        }
    }

    TimerThread::~TimerThread()
    {
        if (m_thread.isRunning())
        {
            // The flag is set under the lock, so it cannot slip in between the loop's test and its
            // sleep and have its wake-up lost.
            std::lock_guard<std::mutex> lock(G().mutex);
            m_break = true;
            Wake();
        }
        // Waits with the lock released, since both the loop and the exit check need it to finish.
        m_thread.wait();
        m_list.clear();
    }

    TimerThreadProfile TimerThread::GetDefaultProfile() { return TimerThreadProfile(); }

    void TimerThread::SetWallClockForTest(WallClockFn fn) { g_wallClock.store(fn); }

    void TimerThread::Wake() { G().waitCondition.notify_one(); }

    void TimerThread::TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated)
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        // Unlinking first keeps a timer in the list at most once and lets it be sorted by its new
        // wait.
        StopTimer(timer);
        timer->SafeStart(TimerTickCount(), intervalMs, repeated);
        // Comes after SafeStart, because the place in the list depends on the wait time that the
        // start has set.
        AddTimerToList(timer);
        // The new timer may be due before the loop's current sleep ends; a wake-up makes it work
        // out its wait again.
        Wake();
    }

    void TimerThread::TimerStop(IMsgTimer* timer)
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        StopTimer(timer);
        Wake();
    }

    void TimerThread::StopTimer(IMsgTimer* timer)
    {
        auto i = std::find(m_list.begin(), m_list.end(), timer);
        if (i != m_list.end())
        {
            // Only a listed timer gets SafeStop; for others, such as a one-shot that has fired,
            // the call changes nothing.
            timer->SafeStop();
            m_list.erase(i);
        }
    }

    void TimerThread::RemoveTimersFor(MsgObjectBase* obj)
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        for (IMsgTimer* timer : m_list)
        {
            timer->NotifyMsgObjectDestroyed(obj);
        }
        Wake();
    }

    void TimerThread::SetProfile(const TimerThreadProfile& profile)
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        m_profile = profile;
        m_profileChanged.AtomicStore(1);
        Wake();
    }

    void TimerThread::Break()
    {
        if (m_thread.isRunning())
        {
            std::lock_guard<std::mutex> lock(G().mutex);
            m_break = true;
            Wake();
        }
    }

    void TimerThread::BreakAndWait()
    {
        Break();
        // The caller must not hold the timer thread's lock, and the list must be empty by now: the
        // exit check aborts the process over a timer still listed.
        m_thread.wait();
    }

    void TimerThread::AddTimerToList(IMsgTimer* timer)
    {
        // One tick serves all comparisons, so the waits are measured from the same moment.
        const Platform::dword now = TimerTickCount();
        const Platform::dword wait = timer->GetWaitTime(now);
        auto i = m_list.begin();
        // The strict comparison puts a timer ahead of those with an equal wait: adding 20 to 10,
        // 20, 50 gives 10, new 20, old 20, 50.
        while (i != m_list.end() && (*i)->GetWaitTime(now) < wait)
        {
            ++i;
        }
        m_list.insert(i, timer);
    }

    void TimerThread::RemoveTimers(unsigned int count)
    {
        std::vector<IMsgTimer*> fired;
        fired.reserve(count);
        // All fired timers come off before any is re-armed. Otherwise one re-armed with a wait of
        // 0 would go to the front and be taken off again in place of the next fired one.
        for (unsigned int n = 0; n < count; ++n)
        {
            RUV_ASSERT(!m_list.empty());
            fired.push_back(m_list.front());
            m_list.pop_front();
        }
        // The new period starts here, not at the old due time. A 100 ms timer due at 1000 but
        // handled at 1007 is next due at 1107, so missed periods are not made up.
        const Platform::dword now = TimerTickCount();
        for (IMsgTimer* timer : fired)
        {
            if (timer->TryRestart(now))
            {
                AddTimerToList(timer);
            }
        }
    }

    Platform::dword TimerThread::ProcessTimersList(Platform::dword now, bool force)
    {
        unsigned int count = 0;
        // Only counts while walking; the list is changed afterwards, which keeps the iteration
        // valid.
        for (IMsgTimer* timer : m_list)
        {
            if (!timer->Process(now, force))
            {
                // The list is sorted by wait, so nothing behind the first timer that is not due
                // can be due. With waits 0, 0, 30 two timers fire.
                break;
            }
            ++count;
        }
        if (count != 0)
        {
            RemoveTimers(count);
        }
        return m_list.empty() ? c_infinite : m_list.front()->GetWaitTime(now);
    }

    bool TimerThread::DetectDateChanged(Platform::dword prevWall, Platform::dword nowWall,
                                        Platform::dword elapsedMono)
    {
        // The copy is taken under the lock, which the loop holds.
        const TimerThreadProfile profile = m_profile;
        m_profileChanged.AtomicStore(0);
        // May wrap when the clock went back. If the wall clock goes from 50000 to 44000 while 1000
        // ms pass, this is -6000 modulo 2^32 and back becomes 7000, over the default threshold of
        // 5000. A forward step makes back negative and is not reported.
        const Platform::dword elapsedWall = nowWall - prevWall;
        // How far the wall clock fell behind the monotonic clock during this pass.
        const std::int32_t back = static_cast<std::int32_t>(elapsedMono - elapsedWall);
        if (profile.m_dateChangeThresholdMs <= 0 || back <= profile.m_dateChangeThresholdMs)
        {
            return false;
        }
        if (!profile.m_dateChangeCallback.IsEmpty())
        {
            // Runs on the timer thread with its lock held, so a callback that starts or stops a
            // timer would block on that lock.
            profile.m_dateChangeCallback("TimerThread data changed; prev " + std::to_string(prevWall) +
                                         "; curr " + std::to_string(nowWall));
        }
        return true;
    }

    Platform::dword TimerThread::ProcessWatchdog(Platform::dword now, bool dateChanged)
    {
        const Platform::dword elapsed = now - m_lastWatchdogTick;
        // A date change runs the pass early; otherwise 400 ms after the last one the result is
        // 600.
        if (elapsed < c_watchdogPeriodMs && !dateChanged)
        {
            return c_watchdogPeriodMs - elapsed;
        }
        std::vector<TimerThreadUser*>& users = G().users;
        for (std::size_t i = 0; i < users.size(); ++i)
        {
            std::string text;
            if (dateChanged)
            {
                // After a date change the users are only reset, so this pass reports no freeze.
                users[i]->ResetFreeze(now);
            }
            else if (users[i]->MsgFreeze(now, text))
            {
                WatchdogForThread(text);
            }
        }
        m_lastWatchdogTick = now;
        return c_watchdogPeriodMs;
    }

    void TimerThread::WatchdogForThread(const std::string& text)
    {
        try
        {
            // A hook may throw out of this call. Only SuppressWatchdogException ends here; other
            // exceptions travel on through Loop and run.
            RUV::DoAssert(RUV::ToWide("Watchdog for thread!! " + text), RUV_LOCATION, true);
        }
        catch (const SuppressWatchdogException&)
        {
        }
    }

    void TimerThread::run()
    {
        // Must precede Loop: the creator may hold the lock that Loop takes while it waits for this
        // signal.
        m_started.set_value();
        m_thread.setPriority(Platform::Thread::HighestPriority);
        Loop();
        ExitCheck();
    }

    void TimerThread::Loop()
    {
        Globals& g = G();
        Platform::dword prev = TimerTickCount();
        Platform::dword prevWall = WallClock();
        std::unique_lock<std::mutex> lock(g.mutex);
        while (!m_break)
        {
            const Platform::dword now = TimerTickCount();
            const Platform::dword nowWall = WallClock();
            const bool dateChanged = DetectDateChanged(prevWall, nowWall, now - prev);
            // A date change no longer moves due times: they are monotonic.
            const Platform::dword timerWait = ProcessTimersList(now, false);
            const Platform::dword watchdogWait = ProcessWatchdog(now, dateChanged);
            // The watchdog's part is at most 1000, so the loop makes a pass about once a second
            // even without timers.
            const Platform::dword wait = std::min(timerWait, watchdogWait);
            if (!m_break && wait != 0)
            {
                // Releases the lock while asleep. An early or spurious wake-up is harmless, as the
                // next pass works out everything again.
                g.waitCondition.wait_for(lock, std::chrono::milliseconds(wait));
            }
            // When the wait is 0 the sleep is skipped, and this is the only point where the lock
            // is let go for threads that start or stop timers.
            lock.unlock();
            lock.lock();
            // Both are the readings from the start of the pass, so the next comparison covers the
            // whole pass with its sleep and leaves no gap.
            prev = now;
            prevWall = nowWall;
        }
    }

    void TimerThread::ExitCheck()
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        if (m_list.empty())
        {
            return;
        }
        std::string text = "Timer list not empty on exit:\n";
        for (IMsgTimer* timer : m_list)
        {
            text += timer->DebugInfo() + "\n";
        }
        RUV::DoAssert(RUV::ToWide(text), RUV_LOCATION, true);
        // Reached when the assertion returns, so the process does not go on with timers that no
        // thread serves.
        std::abort();
    }
}  // namespace iCore
