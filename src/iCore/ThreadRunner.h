#pragma once

// The one way the system creates a message thread: a host OS thread builds the message thread,
// runs an init function as the thread's first work and keeps the thread until the runner is
// joined. Construction, join and destruction belong to the creating thread.

#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"
#include "Utils/ThreadSyncEvent.h"

namespace iCore
{
    class MsgThread;

    // The freeze limit every message thread gives the watchdog: 0, so it never reports.
    int GetMaxMessageTimeMs();

    struct ThreadRunnerFuncProfile
    {
        // 0: stopping the runner breaks the message loop; otherwise stopping waits until the
        // message thread has ended by itself.
        int m_waitThreadEnd = 0;
        std::string m_name;
        Platform::Thread::Priority m_priority = Platform::Thread::LowPriority;
        // Longest waits in ms; 0 without limit; negative is a hard assertion when used.
        int m_createTimeoutMs = 0;
        int m_joinTimeoutMs = 0;
        // Created and finished events without their waiting-thread check.
        bool m_noWaitThreadCheck = false;
    };

    class ThreadRunnerFunc : public Platform::Thread
    {
    public:
        using RunFn = boost::function<void(MsgThread&)>;

        // Starts the host, builds the message thread named profile.m_name there and returns once
        // fn has run on it. With a creation time-out: when it runs out, sets *timedOut and returns
        // (the start may still complete); without timedOut that is the hard assertion
        // "Creation timeout". An empty fn is the hard assertion "fn".
        ThreadRunnerFunc(const ThreadRunnerFuncProfile& profile, const RunFn& fn, bool* timedOut = nullptr);
        // Joins when not joined yet (a late end is the hard assertion `JoinThread() && "Run
        // timeout"`), then waits for the host without limit.
        ~ThreadRunnerFunc() override;

        // Once ("!m_threadJoined"): stops the message thread (or lets it end by itself) and waits
        // for its end within the join time-out; true when it ended in time.
        bool JoinThread();

        // value when 1 or more, fallback for 0; negative is the hard assertion "value >= 0".
        static Platform::dword Timeout(int value, Platform::dword fallback);

    protected:
        void run() override;

    private:
        // The creator's stop request to the host. Not an event of the waiting-thread kind: the
        // creator may signal it before the host has reached its wait.
        class StopLatch
        {
        public:
            void Set();
            void Wait();

        private:
            std::mutex m_mutex;
            std::condition_variable m_cond;
            bool m_set = false;
        };

        ThreadRunnerFuncProfile m_profile;
        RunFn m_fn;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_createdEvent;
        StopLatch m_stop;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_finishedEvent;
        bool m_threadJoined;
    };

    namespace ThreadRunner
    {
        // Do nothing; kept for callers of the thread set-up.
        void FinalizeThreads();
    }  // namespace ThreadRunner

    void DoFinalizeThreads();
}  // namespace iCore
