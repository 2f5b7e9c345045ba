#pragma once

// The one way the system creates a message thread: a host OS thread builds the message thread,
// runs an init function as the thread's first work and keeps the thread until the runner is
// joined. Construction, join and destruction belong to the creating thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"
#include "Utils/OutsideCall.h"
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
        // For StopOrLeaveBehind: 0 waits for the message thread whatever it does; otherwise a
        // message thread that has been inside a call of the host program (Utils::OutsideCall) for
        // this many ms is not waited for any longer.
        int m_leaveBehindOutsideMs = 0;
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

        // The end of a runner whose message thread may be held by the host program (a plug-in's
        // thread inside the client's function, which may never return): stops the message thread
        // and waits for its end, at most the profile's join time-out and, while the thread is
        // inside a call of the host program, at most m_leaveBehindOutsideMs from the call's start.
        // true: ended, and the runner destroyed. false: the thread is left behind, with the runner
        // kept until the process ends (never destroyed); why says why. A thread left behind runs
        // on as soon as the host lets it go, so whatever it uses must be kept alive by its owner
        // too (LeftBehindCount tells that one was). Any thread but the runner's own.
        static bool StopOrLeaveBehind(std::unique_ptr<ThreadRunnerFunc> runner, std::string* why = nullptr);

        // Message threads left behind in this process so far.
        static int LeftBehindCount();

        // For the process's end: waits, at most boundMs, until every message thread whose runner
        // is being stopped now (on any thread) or was left behind has ended, or waits inside a call
        // of the host program. true when that holds. Any thread.
        static bool WaitForStopping(int boundMs);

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

        // Stops the message thread and waits as StopOrLeaveBehind says (leaveBehindOutsideMs 0:
        // only the time-out bounds the wait). true when it ended.
        bool StopAndWait(int leaveBehindOutsideMs, std::string* why);
        // Whether the message thread has ended or waits inside a call of the host program.
        bool Settled() const;

        ThreadRunnerFuncProfile m_profile;
        RunFn m_fn;
        // The message thread's own, taken there before the constructor returns.
        std::shared_ptr<const Utils::OutsideCall::Probe> m_probe;
        std::atomic<bool> m_ended{false};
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
