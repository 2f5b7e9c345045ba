/*
 * Runs functions on another thread through a posting function given by the user, either without
 * waiting or blocking until done. A synchronous run registers its pair of threads with a shared
 * deadlock detector, wraps the function in a shared job and posts it along the asynchronous path.
 * The waiter then sleeps on an event signalled when the job finishes or when its last copy is
 * dropped unrun. Posted wrappers share an alive flag with their context, so work still pending at
 * its destruction is skipped. A separate checker asserts that its user stays on one thread.
 */
#include "Utils/ThreadContext.h"

#include <algorithm>
#include <list>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/LockGuard.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadSyncEvent.h"

namespace Utils
{
    namespace
    {
        using ThreadID = Platform::Thread::ThreadID;

        // Gives "name (id)" for messages, or the id alone when there is no name registry or it has
        // no name for the thread.
        std::string ThreadForm(ThreadID id)
        {
            const std::string idText = Platform::Thread::ThreadIdToStr(id);
            ThreadNames* names = ThreadNames::InstancePtr();
            const std::string name = names != nullptr ? names->ThreadName(id) : std::string();
            return name.empty() ? idText : name + " (" + idText + ")";
        }

        // One entry per synchronous run in progress: {waiting thread, thread waited for}.
        class DeadlockDetector
        {
        public:
            struct Pair
            {
                ThreadID m_waiting;
                ThreadID m_waitedFor;

                bool operator==(const Pair& other) const
                {
                    return m_waiting == other.m_waiting && m_waitedFor == other.m_waitedFor;
                }
            };

            // Created on first use and never destroyed: a synchronous run may end during exit.
            static DeadlockDetector& Instance()
            {
                static DeadlockDetector* detector = new DeadlockDetector();
                return *detector;
            }

            // Lists the pair and returns the function that removes it, to be called exactly once:
            // a second call finds no entry and asserts. With {1, 2} listed, Register(1, 2) fails
            // as a duplicate and Register(2, 1) as a deadlock, because the reversed pair is found.
            boost::function<void()> Register(ThreadID waiting, ThreadID waitedFor)
            {
                const Pair pair{waiting, waitedFor};
                const char* failure = nullptr;
                {
                    LockGuard lock(m_mutex);
                    if (std::find(m_list.begin(), m_list.end(), pair) != m_list.end())
                    {
                        failure = "duplicate";
                    }
                    // A thread waiting for itself would wait for ever (or until its time-out).
                    else if (waiting == waitedFor ||
                             std::find(m_list.begin(), m_list.end(), Pair{waitedFor, waiting}) != m_list.end())
                    {
                        failure = "Deadlock detected";
                    }
                    else
                    {
                        m_list.push_back(pair);
                    }
                }
                // Reported after the lock is released, so the name lookups and the assertion do
                // not run with m_mutex held.
                if (failure != nullptr)
                {
                    const std::string text =
                        std::string(failure) + "; " + ThreadForm(waiting) + " -> " + ThreadForm(waitedFor);
                    RUV_ASSERT_MSG(false, text);
                }
                return [this, pair]() { Release(pair); };
            }

        private:
            void Release(const Pair& pair)
            {
                bool found = false;
                {
                    LockGuard lock(m_mutex);
                    auto i = std::find(m_list.begin(), m_list.end(), pair);
                    found = i != m_list.end();
                    // Register refuses duplicates, so at most one entry matches and erasing the
                    // first is enough.
                    if (found)
                    {
                        m_list.erase(i);
                    }
                }
                RUV_ASSERT_MSG(found, "i >= 0");
            }

            // Guards m_list, which waiting and target threads both change.
            Platform::Mutex m_mutex;
            std::list<Pair> m_list;
        };

        // What became of a synchronous job, read by its waiter.
        struct SyncJobFate
        {
            // The job was discarded without running.
            std::atomic<bool> m_dropped{false};
            // ... by the waiting thread itself, which was therefore not signalled.
            std::atomic<bool> m_droppedByWaiter{false};
        };

        // The state of one synchronous run, shared by the copies of the posted job. Whichever
        // thread drops the last copy of a job that never started (the target thread discarded it,
        // or the context was destroyed first) wakes the waiter, which then reports the dropped job.
        class SyncJob
        {
        public:
            // Must be constructed on the thread that is going to wait, since the current thread is
            // recorded as the waiter.
            SyncJob(const boost::function<void()>& fn, const boost::shared_ptr<ThreadSyncEvent>& event,
                    const boost::function<void()>& release)
                : m_fn(fn),
                  m_event(event),
                  m_release(release),
                  m_waiter(Platform::Thread::GetCurrentThreadID()),
                  m_fate(boost::make_shared<SyncJobFate>())
            {
            }

            SyncJob(const SyncJob&) = delete;
            SyncJob& operator=(const SyncJob&) = delete;

            ~SyncJob()
            {
                // True means Run has begun and takes care of the release and the signal itself;
                // doing them again here would remove the pair twice.
                if (m_started.exchange(true))
                {
                    return;
                }
                if (m_release)
                {
                    m_release();
                }
                // Stored before the signal, so that the woken waiter can tell a dropped job from a
                // finished one.
                m_fate->m_dropped.store(true);
                if (Platform::Thread::GetCurrentThreadID() == m_waiter)
                {
                    // The waiter may not signal its own event; it looks at the fate instead.
                    m_fate->m_droppedByWaiter.store(true);
                    return;
                }
                ThreadSyncEvent::Ready(m_event);
            }

            void Run()
            {
                m_started.store(true);
                // Set up before the function is called. The pair is removed first and the event
                // signalled second; in the opposite order the waiter could wake, start another run
                // to the same thread and fail as a duplicate.
                FuncRAII finish([this]() {
                    if (m_release)
                    {
                        m_release();
                    }
                    ThreadSyncEvent::Ready(m_event);
                });
                m_fn();
            }

            // Lets the waiter keep the fate after it has given up its reference to the job.
            const boost::shared_ptr<SyncJobFate>& Fate() const { return m_fate; }

        private:
            boost::function<void()> m_fn;
            boost::shared_ptr<ThreadSyncEvent> m_event;
            boost::function<void()> m_release;
            ThreadID m_waiter;
            boost::shared_ptr<SyncJobFate> m_fate;
            std::atomic<bool> m_started{false};
        };
    }  // namespace

    // An explicit id wins over `current`. With neither, the id is found by running a job on the
    // target thread, which blocks the constructor until that thread handles it. This posts through
    // m_alive and m_runInThreadFn, so both are set first.
    ThreadContext::ThreadContext(const RunFn& runInThreadFn, bool current, boost::optional<ThreadID> id)
    {
        RUV_ASSERT(runInThreadFn);
        m_alive = boost::make_shared<std::atomic<bool>>(true);
        m_runInThreadFn = runInThreadFn;
        if (id)
        {
            m_id = id;
        }
        else if (current)
        {
            m_id = Platform::Thread::GetCurrentThreadID();
        }
        else
        {
            m_id = GetRunThreadId();
        }
    }

    // The copy gets an alive flag of its own: destroying either context cancels only the jobs
    // posted through that one.
    ThreadContext::ThreadContext(const ThreadContext& other)
        : m_alive(boost::make_shared<std::atomic<bool>>(true)), m_runInThreadFn(other.m_runInThreadFn), m_id(other.m_id)
    {
    }

    // Jobs that have not yet checked the flag will be skipped; one already past the check is not
    // waited for.
    ThreadContext::~ThreadContext() { m_alive->store(false); }

    void ThreadContext::RunAsync(const boost::function<void()>& fn, int delayMs) const
    {
        RUV_ASSERT(fn);
        // The wrapper holds the flag itself and not `this`, so it may outlive the context.
        boost::shared_ptr<std::atomic<bool>> alive = m_alive;
        boost::function<void()> wrapper = [alive, fn]() {
            if (alive->load())
            {
                fn();
            }
        };
        m_runInThreadFn(wrapper, delayMs);
    }

    void ThreadContext::RunSync(const boost::function<void()>& fn, Platform::dword timeoutMs) const
    {
        RUV_ASSERT(fn);
        // On the target thread the function is called directly; posting it and waiting would be a
        // thread waiting for itself, which the detector rejects.
        if (IsCurrent())
        {
            fn();
            return;
        }
        RunSyncImpl(fn, timeoutMs);
    }

    void ThreadContext::RunSyncImpl(const boost::function<void()>& fn, Platform::dword timeoutMs) const
    {
        RUV_ASSERT(fn);
        boost::function<void()> release;
        // The id is still unknown while the constructor is finding it out; that run goes
        // unregistered and `release` stays empty.
        if (m_id)
        {
            release = RegisterBlock(Platform::Thread::GetCurrentThreadID(), m_id.get());
        }
        const auto event = boost::make_shared<ThreadSyncEvent>(true);
        auto job = boost::make_shared<SyncJob>(fn, event, release);
        const boost::shared_ptr<SyncJobFate> fate = job->Fate();
        try
        {
            RunAsync([job]() { job->Run(); }, 0);
        }
        catch (...)
        {
            // If the posting function threw without keeping a copy, this destroys the job on the
            // waiting thread, which removes the registered pair and sets m_droppedByWaiter.
            job.reset();
            if (fate->m_droppedByWaiter.load())
            {
                event->Abandon();
            }
            throw;
        }
        // The waiter must not hold a reference while it waits. Otherwise a job discarded by the
        // target thread would stay alive, its destructor would not run and no signal would come.
        job.reset();
        // True when the posting function discarded the job at once on this thread. Nobody signals
        // the event then, so waiting for it is skipped.
        if (fate->m_droppedByWaiter.load())
        {
            event->Abandon();
            RUV_ASSERT_MSG(false, "Synchronous job dropped before it ran");
        }
        const Platform::dword timeout = timeoutMs;
        RUV_ASSERT(event->Wait(timeout));
        // The event is signalled for finished and dropped jobs alike; only the fate separates
        // them.
        RUV_ASSERT_MSG(!fate->m_dropped.load(), "Synchronous job dropped before it ran");
    }

    bool ThreadContext::IsCurrent() const
    {
        RUV_ASSERT(m_id);
        return Platform::Thread::GetCurrentThreadID() == m_id.get();
    }

    ThreadContext::ThreadID ThreadContext::GetRunThreadId() const
    {
        ThreadID id = nullptr;
        // Uses RunSyncImpl because RunSync would first call IsCurrent, which asserts that m_id is
        // already set.
        RunSyncImpl([&id]() { id = Platform::Thread::GetCurrentThreadID(); }, 0xFFFFFFFFu);
        return id;
    }

    boost::function<void()> ThreadContext::RegisterBlock(ThreadID waiting, ThreadID waitedFor)
    {
        return DeadlockDetector::Instance().Register(waiting, waitedFor);
    }

    ThreadContextChecker::ThreadContextChecker()
        : m_empty(false), m_threadId(Platform::Thread::GetCurrentThreadID()), m_checkOnDestroy(true)
    {
    }

    ThreadContextChecker::ThreadContextChecker(bool empty, ThreadID threadId, bool checkOnDestroy)
        : m_empty(empty), m_threadId(threadId), m_checkOnDestroy(checkOnDestroy)
    {
    }

    // With the check enabled, a non-empty checker must also be destroyed on its own thread.
    ThreadContextChecker::~ThreadContextChecker()
    {
        if (m_checkOnDestroy)
        {
            Assert();
        }
    }

    bool ThreadContextChecker::Current() const
    {
        // An empty checker has no thread to compare with, so asking it is an error, whereas Assert
        // accepts it and does nothing.
        RUV_ASSERT(!m_empty);
        return Platform::Thread::GetCurrentThreadID() == m_threadId;
    }

    void ThreadContextChecker::Assert() const
    {
        if (m_empty)
        {
            return;
        }
        RUV_ASSERT(Current());
    }
}  // namespace Utils
