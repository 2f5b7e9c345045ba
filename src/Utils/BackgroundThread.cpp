/*
 * Runs posted functions on a worker thread in queue order, and guards a single call with a
 * watchdog. Exec fills the queue that Body drains; start-up, synchronous calls and shutdown use
 * the same queue, so a function that has run proves that all queued before it have been taken.
 * RunWithTimeout works differently: the caller holds a mutex while the function runs, and a second
 * thread measures the time by trying to lock it.
 */
#include "Utils/BackgroundThread.h"

#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/ThreadSyncEvent.h"

namespace Utils
{
    namespace
    {
        class WorkerThread : public IWorkerThread
        {
        public:
            explicit WorkerThread(const std::string& name)
            {
                m_thread = CreateThreadRunFn([this]() { Body(); }, name, boost::function<void()>());
                // Once a function posted now has run, the body has set m_id.
                RunAndWait([]() {}, 0xFFFFFFFFu);
                RUV_ASSERT(m_id);
            }

            // Runs everything queued before, then joins.
            ~WorkerThread() override
            {
                // Stopping through the queue wakes a worker blocked in Get and keeps m_stop on one
                // thread. A function queued behind this one is not run, since the loop tests
                // m_stop before taking the next.
                Exec([this]() { m_stop = true; });
                m_thread.reset();
            }

            void Exec(const boost::function<void()>& f) override
            {
                RUV_ASSERT(f);
                m_queue.Put(f);
            }

            bool ExecSync(const boost::function<void()>& f, Platform::dword timeoutMs) override
            {
                RUV_ASSERT(m_id);
                RUV_ASSERT(f);
                // The worker cannot wait for its own queue: it would block in RunAndWait while f
                // stays queued behind it.
                if (Platform::Thread::GetCurrentThreadID() == m_id.get())
                {
                    f();
                    return true;
                }
                return RunAndWait(f, timeoutMs);
            }

        private:
            bool RunAndWait(const boost::function<void()>& fn, Platform::dword timeoutMs)
            {
                RUV_ASSERT(fn);
                // Shared with the queued function, because after a time-out this call returns
                // while that function may still have to signal the event.
                const auto event = boost::make_shared<ThreadSyncEvent>(true);
                Exec([event, fn]() {
                    // The guard signals when the scope ends, so the waiter is also released if fn
                    // leaves by an exception.
                    FuncRAII signal([event]() { ThreadSyncEvent::Ready(event); });
                    fn();
                });
                return event->Wait(timeoutMs);
            }

            // Worker thread only.
            void Body()
            {
                m_id = Platform::Thread::GetCurrentThreadID();
                while (!m_stop)
                {
                    boost::optional<boost::function<void()>> f = m_queue.Get(0xFFFFFFFFu);
                    if (f)
                    {
                        (*f)();
                    }
                }
            }

            // Read and written by the worker thread only.
            bool m_stop = false;
            MutexedQueue<boost::function<void()>> m_queue;
            // Written by the worker before it runs the first function; read by others after it.
            boost::optional<Platform::Thread::ThreadID> m_id;
            std::unique_ptr<IVirtualDestroy> m_thread;
        };

        IWorkerThread* g_pThread = nullptr;
    }  // namespace

    std::unique_ptr<IWorkerThread> CreateWorkerThread(const std::string& name)
    {
        return std::make_unique<WorkerThread>(name);
    }

    void ExecOnBackgroundThread(const boost::function<void()>& f)
    {
        static std::once_flag once;
        // Never destroyed: it may be posted to during exit.
        std::call_once(once, []() { g_pThread = CreateWorkerThread("UtilsBackThread").release(); });
        RUV_ASSERT(g_pThread);
        g_pThread->Exec(f);
    }

    void RunWithTimeout(const boost::function<void()>& fn, int timeoutMs, const boost::function<void()>& onError)
    {
        RUV_ASSERT(fn);
        QMutex mutex;
        // Locked before the watchdog exists; otherwise the watchdog could get the mutex at once
        // and take fn for finished.
        mutex.lock();
        const int limit = timeoutMs < 0 ? 0 : timeoutMs;
        std::unique_ptr<IVirtualDestroy> watchdog = CreateThreadRunFn(
            [&mutex, limit, onError]() {
                // Getting the lock means that fn has ended in time: with a limit of 500 and an fn
                // of 200 ms, it succeeds after about 200 ms and onError is not called.
                if (mutex.tryLock(limit))
                {
                    mutex.unlock();
                    return;
                }
                RUV_ASSERT(onError);
                onError();
            },
            "RunWithTimeout", boost::function<void()>());
        {
            FuncRAII unlock([&mutex]() { mutex.unlock(); });
            fn();
        }
        // Joins before the mutex goes out of scope, as the watchdog refers to it. If the time has
        // passed, this also waits for onError to return.
        watchdog.reset();
    }
}  // namespace Utils
