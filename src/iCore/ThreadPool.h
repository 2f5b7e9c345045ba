#pragma once

// A small pool of worker threads on which a message thread can run messages (tasks) away from its
// own loop. Workers are made on demand, at most the pool's maximum, and run at the owner's
// priority. Tasks on workers run in parallel and do not share the message thread's single-thread
// guarantee.

#include <cstdint>
#include <deque>
#include <mutex>
#include <condition_variable>
#include <vector>

#include "Platform/PlatformThread.h"
#include "Utils/AtomicInt.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgProcessor.h"

namespace iCore
{
    class ThreadPool;

    class ThreadPoolThread : public Platform::Thread
    {
    public:
        // Starts the worker at once.
        // Starts the worker at once; hook (when set) goes to its processor first.
        ThreadPoolThread(ThreadPool& pool, Platform::Thread::Priority priority,
                         const Utils::SafeRef<IMsgProcessorErrorHook>& hook);
        // Stops the worker, waits for its end, then drops its processor.
        ~ThreadPoolThread() override;

        // Any thread: hands pTask ("pTask != 0") to this worker if it is idle; false when busy.
        bool TryPutTask(MsgBase* pTask);
        // Any thread: the worker adds the hook before its next task. Never waits for a busy worker.
        void AddErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook);

        std::uint64_t ProcessedCount() const { return m_processed; }

    protected:
        void run() override;

    private:
        void ThreadLoop();
        void TakePendingHooks();

        ThreadPool& m_pool;
        Utils::AtomicInt m_stop;
        std::condition_variable m_waitCondition;
        std::mutex m_mutex;
        MsgBase* m_pTask;
        std::uint64_t m_processed;
        MsgProcessor m_processor;
        // Hooks handed over by the pool; taken by the worker. Never held while waiting.
        std::mutex m_hookMutex;
        std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> m_pendingHooks;
    };

    class ThreadPool
    {
    public:
        ThreadPool(unsigned int maxThreads, Platform::Thread::Priority priority);
        // Destroys the workers, then drops the queued tasks unexecuted.
        ~ThreadPool();
        ThreadPool(const ThreadPool&) = delete;
        ThreadPool& operator=(const ThreadPool&) = delete;

        // Any thread: queues pTask ("pTask") and places queued tasks on idle or new workers.
        void Schedule(MsgBase* pTask);
        // Any thread: destroys every queued task addressed to obj; the others keep their order.
        void RemoveTasksFor(const MsgObjectBase* obj);
        void SetErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook);
        // Workers: the oldest queued task, or null.
        MsgBase* PeekTask();

        std::size_t WorkerCount();
        std::size_t QueuedCount();

    private:
        void TryPeekTask();
        bool PlaceTaskToThread(MsgBase* pTask);

        std::mutex m_mutex;
        Utils::AtomicInt m_locked;
        std::deque<MsgBase*> m_tasks;
        std::vector<ThreadPoolThread*> m_workers;
        unsigned int m_maxThreads;
        Platform::Thread::Priority m_priority;
        Utils::SafeRef<IMsgProcessorErrorHook> m_errorHook;
    };
}  // namespace iCore
