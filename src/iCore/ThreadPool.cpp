/*
 * Runs scheduled messages on worker threads that are created on demand up to a limit. Schedule
 * queues a message and offers the front of the queue to the workers; a worker that finishes one
 * pulls the next through PeekTask. A worker holds its own mutex while it works and takes the
 * pool's mutex inside it. The pool locks in the opposite order, so it only tries the worker's
 * mutex, since waiting there could deadlock. Messages still queued when the pool is destroyed are
 * deleted unrun.
 */
#include "iCore/ThreadPool.h"

#include "RUV/ErrorsSubsystem.h"

namespace iCore
{
    namespace
    {
        // Holds the pool's mutex with its locked flag set.
        class PoolLock
        {
        public:
            PoolLock(std::mutex& mutex, Utils::AtomicInt& locked) : m_lock(mutex), m_locked(locked)
            {
                m_locked.AtomicStore(1);
            }
            // This body runs before the members are destroyed, so the flag drops while the mutex
            // is still held.
            ~PoolLock() { m_locked.AtomicStore(0); }

        private:
            std::lock_guard<std::mutex> m_lock;
            Utils::AtomicInt& m_locked;
        };
    }  // namespace

    ThreadPoolThread::ThreadPoolThread(ThreadPool& pool, Platform::Thread::Priority priority,
                                       const Utils::SafeRef<IMsgProcessorErrorHook>& hook)
        : Platform::Thread("ThreadPoolThread"), m_pool(pool), m_stop(0), m_pTask(nullptr), m_processed(0)
    {
        if (!hook.IsEmpty())
        {
            m_processor.AddErrorHook(hook);
        }
        // Started after the hook is added, since from here on the worker uses m_processor without
        // a lock.
        m_thread.start(priority);
    }

    ThreadPoolThread::~ThreadPoolThread()
    {
        {
            // With the mutex held, the stop cannot fall between the worker's check of m_stop and
            // its wait, where the notification would be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop.AtomicStore(1);
            m_waitCondition.notify_one();
        }
        // Outside the lock, because the worker needs the mutex to return from its wait.
        m_thread.wait();
    }

    bool ThreadPoolThread::TryPutTask(MsgBase* pTask)
    {
        RUV_ASSERT(pTask != 0);
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
        {
            return false;
        }
        bool placed = false;
        if (m_pTask == nullptr)
        {
            m_pTask = pTask;
            placed = true;
        }
        m_waitCondition.notify_one();
        return placed;
    }

    void ThreadPoolThread::AddErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook)
    {
        // Has its own mutex because m_mutex stays held for a whole task, and SetErrorHook calls
        // this with the pool locked. The worker adopts the hook before its next task.
        std::lock_guard<std::mutex> lock(m_hookMutex);
        m_pendingHooks.push_back(hook);
    }

    void ThreadPoolThread::TakePendingHooks()
    {
        std::lock_guard<std::mutex> lock(m_hookMutex);
        for (const auto& hook : m_pendingHooks)
        {
            m_processor.AddErrorHook(hook);
        }
        m_pendingHooks.clear();
    }

    void ThreadPoolThread::run()
    {
        while (m_stop.AtomicLoad() == 0)
        {
            ThreadLoop();
        }
        RUV_ASSERT(m_pTask == 0);
    }

    void ThreadPoolThread::ThreadLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            MsgBase* task = m_pTask;
            m_pTask = nullptr;
            if (task == nullptr)
            {
                task = m_pool.PeekTask();
            }
            if (task == nullptr)
            {
                break;
            }
            TakePendingHooks();
            m_processor.DoProcessMsg(task);
            ++m_processed;
        }
        if (m_stop.AtomicLoad() == 0)
        {
            // A spurious wake-up does no harm: run checks m_stop again and ThreadLoop looks for
            // work again.
            m_waitCondition.wait(lock);
        }
    }

    ThreadPool::ThreadPool(unsigned int maxThreads, Platform::Thread::Priority priority)
        : m_locked(0), m_maxThreads(maxThreads), m_priority(priority)
    {
    }

    ThreadPool::~ThreadPool()
    {
        // Done without the pool's mutex: a worker may still need it in PeekTask before it can end,
        // and the delete waits for that.
        for (ThreadPoolThread* worker : m_workers)
        {
            delete worker;
        }
        m_workers.clear();
        m_errorHook = Utils::SafeRef<IMsgProcessorErrorHook>();
        for (MsgBase* task : m_tasks)
        {
            delete task;
        }
        m_tasks.clear();
    }

    void ThreadPool::Schedule(MsgBase* pTask)
    {
        PoolLock lock(m_mutex, m_locked);
        RUV_ASSERT(pTask);
        m_tasks.push_back(pTask);
        TryPeekTask();
    }

    void ThreadPool::TryPeekTask()
    {
        RUV_ASSERT_MSG(m_locked.AtomicLoad() != 0, "m_tasks.IsLockedByLocker()");
        // A message is popped only after a worker took it, so a refused one keeps its place at the
        // front.
        while (!m_tasks.empty() && PlaceTaskToThread(m_tasks.front()))
        {
            m_tasks.pop_front();
        }
    }

    bool ThreadPool::PlaceTaskToThread(MsgBase* pTask)
    {
        for (ThreadPoolThread* worker : m_workers)
        {
            if (worker->TryPutTask(pTask))
            {
                return true;
            }
        }
        if (m_workers.size() >= m_maxThreads)
        {
            return false;
        }
        auto* worker = new ThreadPoolThread(*this, m_priority, m_errorHook);
        m_workers.push_back(worker);
        // The new thread may already hold its mutex and be waiting in PeekTask for the pool's.
        // Then this returns false, the message stays queued, and the worker can fetch it once
        // Schedule unlocks.
        return worker->TryPutTask(pTask);
    }

    MsgBase* ThreadPool::PeekTask()
    {
        PoolLock lock(m_mutex, m_locked);
        if (m_tasks.empty())
        {
            return nullptr;
        }
        MsgBase* task = m_tasks.front();
        m_tasks.pop_front();
        return task;
    }

    void ThreadPool::RemoveTasksFor(const MsgObjectBase* obj)
    {
        PoolLock lock(m_mutex, m_locked);
        const std::size_t count = m_tasks.size();
        // One full turn of the queue keeps the remaining order: removing B from A B C gives B C A,
        // then C A, then A C. Messages already handed to a worker are not looked at.
        for (std::size_t n = 0; n < count; ++n)
        {
            MsgBase* p = m_tasks.front();
            m_tasks.pop_front();
            RUV_ASSERT(p);
            if (p->IsDestinationTo(obj))
            {
                delete p;
            }
            else
            {
                m_tasks.push_back(p);
            }
        }
    }

    void ThreadPool::SetErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook)
    {
        PoolLock lock(m_mutex, m_locked);
        for (ThreadPoolThread* worker : m_workers)
        {
            // An empty hook is not passed on: existing workers keep theirs, and only workers
            // created later start without one.
            if (!hook.IsEmpty())
            {
                worker->AddErrorHook(hook);
            }
        }
        m_errorHook = hook;
    }

    std::size_t ThreadPool::WorkerCount()
    {
        PoolLock lock(m_mutex, m_locked);
        return m_workers.size();
    }

    std::size_t ThreadPool::QueuedCount()
    {
        PoolLock lock(m_mutex, m_locked);
        return m_tasks.size();
    }
}  // namespace iCore
