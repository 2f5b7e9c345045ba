#pragma once

// Which thread an object belongs to.
//
// ThreadContext is a copyable handle to a thread that runs posted functions, made from a runner
// that posts to that thread (a message thread's CreateContext hands one out). It runs a function
// there asynchronously, optionally after a delay, or synchronously, waiting until it has run.
// Every synchronous run between two threads is registered with a process-wide deadlock detector:
// two threads that wait for each other end the process with "Deadlock detected; A (id) -> B (id)".
//
// ThreadContextChecker remembers a thread and asserts that calls come from it.

#include <atomic>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"

namespace Utils
{
    class ThreadContext
    {
    public:
        using ThreadID = Platform::Thread::ThreadID;
        // Posts the function to the context's thread; the int is a delay in ms (0 or less: at once).
        using RunFn = boost::function<void(const boost::function<void()>&, int)>;

        // The thread id is the given one; otherwise the constructing thread's when current is set;
        // otherwise it is asked from the thread through a synchronous run without time limit.
        // An empty runner is the hard assertion "runInThreadFn".
        explicit ThreadContext(const RunFn& runInThreadFn, bool current = false,
                               boost::optional<ThreadID> id = boost::none);
        // The copy has an alive flag of its own: destroying either copy cancels only what was
        // posted through that copy.
        ThreadContext(const ThreadContext& other);
        ThreadContext& operator=(const ThreadContext&) = delete;
        // Functions posted through this object that have not started yet will not run; one that
        // has started runs to its end.
        ~ThreadContext();

        // Any thread. An empty function is the hard assertion "fn".
        void RunAsync(const boost::function<void()>& fn, int delayMs) const;

        // Any thread. Runs fn on the context's thread and returns when it has finished (directly
        // when called on that thread). Not finishing within timeoutMs (0xFFFFFFFF: no limit) is
        // the hard assertion "event->Wait(timeout)"; a job dropped unrun by the target thread (it
        // stopped, or this context was destroyed meanwhile) is the hard assertion
        // "Synchronous job dropped before it ran". The context must outlive the call.
        void RunSync(const boost::function<void()>& fn, Platform::dword timeoutMs) const;
        // RunSync without the same-thread shortcut.
        void RunSyncImpl(const boost::function<void()>& fn, Platform::dword timeoutMs) const;

        // Any thread; whether the calling thread is the context's thread.
        bool IsCurrent() const;

        // Asks the context's thread for its id with a synchronous run.
        ThreadID GetRunThreadId() const;

        // Registers that thread `waiting` waits for thread `waitedFor` and returns the function
        // that removes the registration. A pair already registered is the hard assertion
        // "duplicate ...", the reverse pair or a thread waiting for itself "Deadlock detected ...".
        static boost::function<void()> RegisterBlock(ThreadID waiting, ThreadID waitedFor);

    private:
        // Set to false by the destructor; read by the wrapper of each posted function on the
        // target thread.
        boost::shared_ptr<std::atomic<bool>> m_alive;
        RunFn m_runInThreadFn;
        boost::optional<ThreadID> m_id;
    };

    // Remembers a thread; Assert() passes only on that thread (or always when empty). Embedded by
    // every object with thread affinity; with the destructor check on, destroying it on another
    // thread is the hard assertion "Current()".
    class ThreadContextChecker
    {
    public:
        using ThreadID = Platform::Thread::ThreadID;

        // Bound to the constructing thread, destructor check on.
        ThreadContextChecker();
        ThreadContextChecker(bool empty, ThreadID threadId, bool checkOnDestroy);
        ~ThreadContextChecker();

        // An empty checker is the hard assertion "!m_empty".
        bool Current() const;
        void Assert() const;

    private:
        bool m_empty;
        ThreadID m_threadId;
        bool m_checkOnDestroy;
    };
}  // namespace Utils
