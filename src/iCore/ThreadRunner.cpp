/*
 * Keeps a message thread on a host OS thread and ends it within bounds. The constructor starts the
 * host and waits for the created event; run() builds the message thread on its own stack, has the
 * init function run there, signals, then sleeps on the stop latch. A stop sets the latch, enters
 * the runner in a process-wide list and waits for the finished event, which run() signals after
 * the message thread's end. Runners that ended in time leave the list; the others stay, so that
 * WaitForStopping can still look at them.
 */
#include "iCore/ThreadRunner.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/SteadyMs.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace iCore
{
    namespace
    {
        constexpr Platform::dword c_noLimit = 0xFFFFFFFFu;
        // How often a bounded stop looks at the thread it waits for.
        constexpr Platform::dword c_stopPollMs = 10;

        // The runners being stopped now and those left behind. Never destroyed: a thread left
        // behind may still run while the process ends.
        struct Stopping
        {
            // Guards both containers. The count is atomic, so reading it takes no lock.
            std::mutex mutex;
            std::vector<const ThreadRunnerFunc*> runners;
            std::vector<std::unique_ptr<ThreadRunnerFunc>> leftBehind;
            std::atomic<int> leftBehindCount{0};
        };

        Stopping& TheStopping()
        {
            // Initialised once even when several threads make the first call together.
            static Stopping& stopping = *new Stopping;
            return stopping;
        }
    }  // namespace

    int GetMaxMessageTimeMs() { return 0; }

    void ThreadRunner::FinalizeThreads() {}

    void DoFinalizeThreads() {}

    void ThreadRunnerFunc::StopLatch::Set()
    {
        // The flag changes under the mutex, so a waiter that has just found it false cannot miss
        // the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cond.notify_all();
    }

    void ThreadRunnerFunc::StopLatch::Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns at once when Set came first; the predicate also absorbs spurious wake-ups.
        m_cond.wait(lock, [this]() { return m_set; });
    }

    ThreadRunnerFunc::ThreadRunnerFunc(const ThreadRunnerFuncProfile& profile, const RunFn& fn, bool* timedOut)
        : Platform::Thread("Host" + profile.m_name), m_profile(profile), m_fn(fn), m_threadJoined(false)
    {
        RUV_ASSERT(fn);
        if (timedOut != nullptr)
        {
            *timedOut = false;
        }
        // Both events must exist before the host starts, because run() signals them. The profile
        // flag is negated: true there turns the check off.
        m_createdEvent = boost::make_shared<Utils::ThreadSyncEvent>(!m_profile.m_noWaitThreadCheck);
        m_finishedEvent = boost::make_shared<Utils::ThreadSyncEvent>(!m_profile.m_noWaitThreadCheck);
        m_thread.start(m_profile.m_priority);
        if (!m_createdEvent->Wait(Timeout(m_profile.m_createTimeoutMs, c_noLimit)))
        {
            if (timedOut != nullptr)
            {
                *timedOut = true;
                // The object counts as constructed, so its destructor still stops and joins the
                // host later.
                return;
            }
            RUV_ASSERT_MSG(false, "Creation timeout");
        }
    }

    ThreadRunnerFunc::~ThreadRunnerFunc()
    {
        if (!m_threadJoined)
        {
            RUV_ASSERT(JoinThread() && "Run timeout");
        }
        // The finished event is signalled while run() is still unwinding. Only this wait makes it
        // certain that the host no longer uses the events and m_fn released below.
        m_thread.wait();
        m_createdEvent.reset();
        m_finishedEvent.reset();
        m_fn.clear();
    }

    Platform::dword ThreadRunnerFunc::Timeout(int value, Platform::dword fallback)
    {
        RUV_ASSERT(value >= 0);
        // With fallback c_noLimit, 250 gives 250 and 0 gives 0xFFFFFFFF.
        return value >= 1 ? static_cast<Platform::dword>(value) : fallback;
    }

    bool ThreadRunnerFunc::JoinThread() { return StopAndWait(0, nullptr); }

    bool ThreadRunnerFunc::StopAndWait(int leaveBehindOutsideMs, std::string* why)
    {
        // The flag is set below whether or not the thread ended, so a second stop asserts even
        // after a time-out.
        RUV_ASSERT(!m_threadJoined);
        RUV_ASSERT(leaveBehindOutsideMs >= 0);
        m_stop.Set();
        Stopping& stopping = TheStopping();
        {
            std::lock_guard<std::mutex> lock(stopping.mutex);
            stopping.runners.push_back(this);
        }
        bool ended = false;
        if (leaveBehindOutsideMs == 0)
        {
            ended = m_finishedEvent->Wait(Timeout(m_profile.m_joinTimeoutMs, c_noLimit));
            if (!ended && why != nullptr)
            {
                *why = "still running " + std::to_string(m_profile.m_joinTimeoutMs) + " ms after it was asked to stop";
            }
        }
        else
        {
            const std::int64_t start = Utils::SteadyNowMs();
            // Waits in short slices, so that the probe and the join time-out are looked at in
            // between; the thread's end still cuts a slice short.
            while (!(ended = m_finishedEvent->Wait(c_stopPollMs)))
            {
                const std::int64_t now = Utils::SteadyNowMs();
                const std::optional<std::int64_t> outsideSince = m_probe ? m_probe->SinceMs() : std::nullopt;
                // The age counts from the start of the outside call, not from the stop request.
                // With a limit of 2000, a call already 5000 ms old ends the wait after the first
                // slice.
                if (outsideSince && now - *outsideSince >= leaveBehindOutsideMs)
                {
                    if (why != nullptr)
                    {
                        *why = "inside a call of the host program for " + std::to_string(now - *outsideSince) + " ms";
                    }
                    break;
                }
                // A join time-out of 0 sets no bound here; then only the thread's end or a long
                // outside call leaves the loop.
                if (m_profile.m_joinTimeoutMs > 0 && now - start >= m_profile.m_joinTimeoutMs)
                {
                    if (why != nullptr)
                    {
                        *why = "still running " + std::to_string(now - start) + " ms after it was asked to stop";
                    }
                    break;
                }
            }
        }
        m_threadJoined = true;
        if (ended)
        {
            // Taken off the list before the caller can destroy the runner, so WaitForStopping
            // never meets a dangling pointer from this path.
            std::lock_guard<std::mutex> lock(stopping.mutex);
            stopping.runners.erase(std::find(stopping.runners.begin(), stopping.runners.end(), this));
        }
        return ended;
    }

    bool ThreadRunnerFunc::Settled() const
    {
        return m_ended.load() || (m_probe && m_probe->SinceMs().has_value());
    }

    bool ThreadRunnerFunc::StopOrLeaveBehind(std::unique_ptr<ThreadRunnerFunc> runner, std::string* why)
    {
        RUV_ASSERT(runner != nullptr);
        if (runner->StopAndWait(runner->m_profile.m_leaveBehindOutsideMs, why))
        {
            // Already marked as joined, so the destructor only waits for the host to unwind.
            runner.reset();
            return true;
        }
        Stopping& stopping = TheStopping();
        std::lock_guard<std::mutex> lock(stopping.mutex);
        // The list of runners still points to this object; keeping it here for good keeps that
        // pointer valid.
        stopping.leftBehind.push_back(std::move(runner));
        stopping.leftBehindCount.fetch_add(1);
        return false;
    }

    int ThreadRunnerFunc::LeftBehindCount() { return TheStopping().leftBehindCount.load(); }

    bool ThreadRunnerFunc::WaitForStopping(int boundMs)
    {
        Stopping& stopping = TheStopping();
        // A negative bound counts as 0, and one check is made even then.
        const std::int64_t until = Utils::SteadyNowMs() + std::max(boundMs, 0);
        for (;;)
        {
            {
                // Tried, not waited for: at the process's end this may run in a signal handler on
                // a thread that holds the lock.
                std::unique_lock<std::mutex> lock(stopping.mutex, std::try_to_lock);
                // Holding the lock keeps the listed runners from being erased, and so destroyed,
                // during the check. An empty list counts as settled.
                if (lock.owns_lock() &&
                    std::all_of(stopping.runners.begin(), stopping.runners.end(),
                                [](const ThreadRunnerFunc* runner) { return runner->Settled(); }))
                {
                    return true;
                }
            }
            if (Utils::SteadyNowMs() >= until)
            {
                return false;
            }
            // The lock is already released here, so stopping threads can enter and leave the list
            // between checks.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void ThreadRunnerFunc::run()
    {
        MsgThread thread(m_profile.m_name, m_profile.m_priority, true, true, 0);
        RunFn fn = m_fn;
        MsgThreadFnBlocked(thread, [this, &thread, fn]() {
            // Must run on the message thread itself: taken on the host, the probe would watch the
            // wrong thread.
            m_probe = Utils::OutsideCall::OfThisThread();
            fn(thread);
        });
        Utils::ThreadSyncEvent::Ready(m_createdEvent);
        m_stop.Wait();
        // Declared after the message thread, so it is destroyed first: it waits for the loop's
        // end, records it and signals, and only then is the MsgThread destroyed.
        struct AtEnd
        {
            MsgThread& thread;
            const boost::shared_ptr<Utils::ThreadSyncEvent>& finished;
            std::atomic<bool>& ended;
            ~AtEnd()
            {
                thread.Wait(false);
                // Before the event: its waiter may destroy the runner as soon as it is signalled.
                ended.store(true);
                Utils::ThreadSyncEvent::Ready(finished);
            }
        } atEnd{thread, m_finishedEvent, m_ended};
        // With a non-zero m_waitThreadEnd nothing breaks the loop, and AtEnd waits until the
        // message thread ends by itself.
        if (thread.IsRunning() && m_profile.m_waitThreadEnd == 0)
        {
            thread.Break();
        }
    }
}  // namespace iCore
