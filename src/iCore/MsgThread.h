#pragma once

// The message thread: one OS thread running a loop over two queues of messages.
//
// Messages posted from the thread itself go to the quick queue without a lock; messages from other
// threads go to the shared queue under the thread mutex and are appended behind the quick queue's
// messages in one step. So older messages run first, and cross-thread messages never overtake the
// ones already queued. After the fourth message of a pass the loop looks at the shared queue again
// when other threads have posted, so a handler that keeps posting to its own thread cannot starve
// them.
//
// Urgent messages (PutMsgUrgent) keep a queue of their own, which the loop looks at before each
// message: one runs as soon as the message under way ends, before every ordinary one queued,
// urgent ones in the order posted. They are for short reports whose delay matters more than their
// order among the thread's other messages, such as a socket's news that its sends have left: the
// owner waiting for room must not hear of it only after a backlog of received data.
//
// The loop ends when broken. Then the messages still queued for message objects are deleted
// unexecuted, the thread-owned objects are destroyed (while posting still works), the thread
// counts as finished (posting raises "... is not running"), and every message left (the tasker's,
// and what was posted meanwhile) is deleted unexecuted. So a long queue costs the end one pass,
// however many objects go. The object must be destroyed on the thread that built it,
// after every message object bound to it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "Utils/AtomicInt.h"
#include "Utils/IBasicInterface.h"
#include "Utils/Random.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadContext.h"
#include "Utils/ThreadSyncEvent.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgProcessor.h"
#include "iCore/ThreadPool.h"
#include "iCore/TimerThread.h"

namespace iCore
{
    class ICheckGenerator : public Utils::IBasicInterface
    {
    public:
        virtual std::uint32_t GenerateCheckSignature() const = 0;
    };

    class AsyncTasker;

    class MsgThread : public Platform::Thread, public ICheckGenerator, public Utils::SafeRefServer
    {
    public:
        enum State
        {
            StIdle = 0,
            StRunning = 1,
            StFinished = 2,
        };

        // Work run on the thread through its asynchronous tasker.
        class AsyncTask
        {
        public:
            virtual ~AsyncTask() = default;
            virtual void Execute() = 0;
        };

        template <class T>
        class AsyncDeleteTask : public AsyncTask
        {
        public:
            explicit AsyncDeleteTask(T* p) : m_p(p) {}
            void Execute() override { delete m_p; }

        private:
            T* m_p;
        };

        // Built by the message-thread runner with autoStart and checkContext set and stack size 0.
        MsgThread(const std::string& name, Platform::Thread::Priority priority, bool autoStart,
                  bool checkContext, unsigned int stackSize);
        // On the constructing thread ("m_ownerThreadId == Platform::Thread::GetCurrentThreadID()"):
        // breaks the loop when it runs and, for a thread that was ever started, waits until its body
        // has ended (also when the loop ended by itself), then deletes what is left and joins.
        ~MsgThread() override;

        // Creating thread: starts the OS thread and returns once the body runs.
        void Run();

        // Any thread. Takes msg over and deletes it after executing or discarding it. When the
        // thread does not run, raises RUV::Exception "Can't execute PutMsg because thread
        // <name>[<id>] is not running" and leaves msg with the caller.
        void PutMsg(MsgBase* msg);
        // Any thread, as PutMsg, but msg runs before every ordinary message that has not begun
        // (see Urgent messages above).
        void PutMsgUrgent(MsgBase* msg);
        // Hands msg to the worker pool ("IsRunning()").
        void PutTask(MsgBase* msg);

        // Any thread; do nothing unless the thread runs.
        void Break();
        // Not on the thread itself ("!InCurrentThreadContext()"): waits until the OS thread ended.
        void Wait(bool breakFirst);
        // Break and Wait while the thread runs; returns at once otherwise, even while the body of
        // a loop that ended by itself is still freeing the queue.
        void BreakAndWait();
        // Break while the thread runs; then Wait whenever the thread was ever started.
        void BreakAndWaitFixed();

        bool IsRunning() const { return m_state.load(std::memory_order_acquire) == StRunning; }
        State GetState() const { return static_cast<State>(m_state.load(std::memory_order_acquire)); }
        bool InCurrentThreadContext() const
        {
            return m_runThreadId.load(std::memory_order_acquire) == Platform::Thread::GetCurrentThreadID();
        }
        void AssertContext() const;
        bool CheckContextEnabled() const { return m_checkContext; }

        // Any thread: the task runs on the thread after everything posted before. Raises the "is
        // not running" exception once the thread has finished.
        void RunAsyncTask(const boost::shared_ptr<AsyncTask>& task);
        // Any thread: fn runs exactly once on the thread, also when the loop ends before reaching
        // it (then while the remaining messages are freed).
        void RunStrong(const boost::function<void()>& fn);
        MsgObject& GetAsyncTasker();
        // Any thread: p is deleted on the thread after everything posted before.
        void AsyncDelete(MsgObject* p);

        // A context whose runner posts to this thread (a delay of 1 or more through a delayed
        // runner made on the thread).
        Utils::ThreadContext CreateContext();

        // ICheckGenerator
        std::uint32_t GenerateCheckSignature() const override;

        // Listing of the quick queue: first and last msgLimit/2 (rounded up) messages. Any thread:
        // from another thread the listing is made on the loop, waiting up to 1000 ms; a thread that
        // does not answer in time gives "Thread is busy; quick queue not listed\n", one that has
        // ended (or ends first) "Thread is not running\n".
        void GetMsgQueueDebugInfo(std::string& out, int msgLimit);

        // The loop's per-message steps.
        void MsgProcess(MsgBase* msg);
        static void MsgQueueCopy(std::deque<MsgBase*>& from, std::deque<MsgBase*>& to);

        // On the thread, by its message objects.
        void AddObjectToDestroyList(Utils::IVirtualDestroy* p);
        void RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p);
        void MsgObjectDestroyed(MsgObjectBase* obj);
        void RemoveMessagesForObject(MsgObjectBase* obj);
        void RemoveTimerForObject(MsgObjectBase* obj);
        void RemoveTesksForObject(MsgObjectBase* obj);

        ITimerManager* GetTimerManager() const { return m_timerUser.GetTimerManager(); }
        IMsgProcessorProfiler* GetProfiler() const { return m_processor.GetProfiler(); }
        void SetProfiler(const Utils::SafeRef<IMsgProcessorProfiler>& profiler) { m_processor.SetProfiler(profiler); }

        // Counters for diagnostics (run thread).
        std::uint64_t ProcessedCount() const { return m_processedCount; }
        std::uint64_t WakeCount() const { return m_wakeCount; }
        int DestroyedObjectCount() const { return m_destroyedObjectCount; }
        // Whether the loop sleeps until a message comes (any thread; a snapshot).
        bool IsWaitingForMessages() const { return m_waiting.AtomicLoad() != 0; }
        // Queued messages looked at to remove those of destroyed objects (run thread).
        std::uint64_t RemovalVisitCount() const { return m_removalVisits; }

        // Text of the exception a post to a thread that does not run raises.
        std::wstring NotRunningText() const;

    protected:
        void run() override;

    private:
        void MsgLoop();
        void FreeAllMessagesInQueue();
        // At the loop's end: deletes every queued message but those of the tasker (strong runs and
        // tasks, which run while the queue is freed after the thread's objects have gone).
        void FreeObjectMessages();
        [[noreturn]] void ThrowNotRunning() const;
        void Put(MsgBase* msg, bool urgent);
        // Queues under m_mutex; true when the caller must call WakeAfterUnlock once it has released it.
        bool PostLocked(MsgBase* msg);
        bool PostUrgentLocked(MsgBase* msg);
        // Under m_mutex: whether the loop sleeps and this poster is the one to wake it.
        bool ClaimWakeLocked();
        // Loop: runs the next urgent message, if one waits; false when none did.
        bool RunUrgent();
        // Loop: the urgent messages of other threads join the loop's own (takes m_mutex).
        void GatherUrgent();
        void WakeAfterUnlock();
        // Posts the message made for the tasker; the "is not running" exception once finished.
        void PostToTasker(const std::function<MsgBase*(AsyncTasker*)>& makeMsg);

        TimerThreadUser m_timerUser;
        ThreadMsgCounterChecker m_counterChecker;
        // The quick queue belongs to the loop; the shared queue and the mutex are written by posters.
        // Kept on separate cache lines so that posting does not slow down the loop.
        alignas(64) std::deque<MsgBase*> m_quickQueue;
        alignas(64) std::deque<MsgBase*> m_sharedQueue;
        // The same two for urgent messages; m_urgentPending says that m_urgentShared has some.
        std::deque<MsgBase*> m_urgentQuick;
        std::deque<MsgBase*> m_urgentShared;
        std::atomic<Platform::Thread::ThreadID> m_runThreadId;
        Platform::Thread::ThreadID m_ownerThreadId;
        Utils::AtomicInt m_break;
        Utils::AtomicInt m_waiting;
        Utils::AtomicInt m_pending;
        Utils::AtomicInt m_urgentPending;
        std::atomic<int> m_state;
        alignas(64) std::mutex m_mutex;
        std::condition_variable m_waitCondition;
        // Posters between releasing m_mutex and the end of their signal.
        std::atomic<int> m_wakers{0};
        Platform::Thread::Priority m_priority;
        std::uint64_t m_processedCount;
        std::uint64_t m_wakeCount;
        int m_destroyedObjectCount;
        mutable Utils::Random m_signatureGenerator;
        MsgProcessor m_processor;
        ThreadPool m_pool;
        // Written by the body; read by posters under m_mutex.
        std::shared_ptr<AsyncTasker> m_asyncTasker;
        std::vector<Utils::IVirtualDestroy*> m_destroyList;
        bool m_destroyListClearing;
        bool m_checkContext;
        bool m_objCleanupActive;
        std::uint64_t m_removalVisits;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_startEvent;
    };

    // The message thread of the calling OS thread, or null.
    // Whether the calling thread is a message thread, without a lock: for callers that may run in an
    // exit handler that a signal handler started on a thread interrupted anywhere.
    bool OnMsgThread();
    MsgThread* CurrentMsgThreadPtr();
    // The same; hard assertion "p" when there is none.
    MsgThread& CurrentMsgThread();

    // Registers a message thread for the calling OS thread for its lifetime.
    class MsgThreadTracker
    {
    public:
        explicit MsgThreadTracker(MsgThread& thread);
        ~MsgThreadTracker();
        MsgThreadTracker(const MsgThreadTracker&) = delete;
        MsgThreadTracker& operator=(const MsgThreadTracker&) = delete;
    };

    class MsgThreadMonitor
    {
    public:
        // Writes the thread's queue listing to "ThreadMonitorCrushInfo.txt" beside the executable;
        // never fails outward.
        static void OnMonitoringError(MsgThread& thread);
    };

    // Message object of a thread that runs its asynchronous tasks. Not owned by the thread.
    class AsyncTasker : public MsgObject
    {
    public:
        // Runs its function when destroyed: after its message executed or when it is discarded.
        class DtorExec
        {
        public:
            explicit DtorExec(const boost::function<void()>& fn) : m_fn(fn) {}
            ~DtorExec() { m_fn(); }

        private:
            boost::function<void()> m_fn;
        };

        explicit AsyncTasker(MsgThread& thread);

        // Any thread.
        void Execute(const boost::shared_ptr<MsgThread::AsyncTask>& task);
        void ExecStrong(const boost::function<void()>& fn);

        void DoExecute(boost::shared_ptr<MsgThread::AsyncTask>& task);
        void ExecStrongImpl(DtorExec* holder);
    };
}  // namespace iCore
