/*
 * Runs a message loop on one OS thread and accepts posts from others. The thread's own posts go
 * straight into quick queues that belong to the loop; other threads push onto shared queues under
 * the mutex, and the loop moves those over in bulk, running urgent messages first. Atomic flags
 * announce new posts without a lock. Ending follows a strict order: object messages, owned
 * objects, finished state, remaining messages, tasker. Run must return before others post, and the
 * creating thread must destroy the object.
 */
#include "iCore/MsgThread.h"

#include <map>
#include <thread>

#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include <QDir>
#include <QFileInfo>
#include <QString>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExeName.h"
#include "Utils/LockGuard.h"
#include "Utils/StringList.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunner.h"

namespace iCore
{
    namespace
    {
        constexpr unsigned int c_maxPoolThreads = 3;

        // OS thread id -> its message thread. Created on first use, never destroyed.
        class Reg
        {
        public:
            static Reg& Instance()
            {
                // Staying allocated keeps the mutex and map usable for threads that unregister
                // while static objects are being destroyed.
                static Reg* reg = new Reg();
                return *reg;
            }

            Platform::Mutex m_mutex;
            std::map<Platform::Thread::ThreadID, MsgThread*> m_map;
        };

        // Runs cleanup when the scope ends.
        template <class TFn>
        class ScopeExit
        {
        public:
            explicit ScopeExit(TFn fn) : m_fn(std::move(fn)) {}
            ~ScopeExit() { m_fn(); }
            ScopeExit(const ScopeExit&) = delete;
            ScopeExit& operator=(const ScopeExit&) = delete;

        private:
            TFn m_fn;
        };

        // Returning by value relies on guaranteed elision, as the class can be neither copied nor
        // moved; fn therefore runs once.
        template <class TFn>
        ScopeExit<TFn> OnScopeExit(TFn fn)
        {
            return ScopeExit<TFn>(std::move(fn));
        }

        // Signals its event when released. The event's waiter must have entered Wait or be about to.
        class SignalOnRelease
        {
        public:
            explicit SignalOnRelease(const boost::shared_ptr<Utils::ThreadSyncEvent>& event) : m_event(event) {}
            ~SignalOnRelease() { Utils::ThreadSyncEvent::Ready(m_event); }
            SignalOnRelease(const SignalOnRelease&) = delete;
            SignalOnRelease& operator=(const SignalOnRelease&) = delete;

        private:
            boost::shared_ptr<Utils::ThreadSyncEvent> m_event;
        };
    }  // namespace

    // ---------------------------------------------------------------- registry

    MsgThread* CurrentMsgThreadPtr()
    {
        Reg& reg = Reg::Instance();
        Utils::LockGuard lock(reg.m_mutex);
        auto i = reg.m_map.find(Platform::Thread::GetCurrentThreadID());
        return i != reg.m_map.end() ? i->second : nullptr;
    }

    MsgThread& CurrentMsgThread()
    {
        MsgThread* p = CurrentMsgThreadPtr();
        RUV_ASSERT(p);
        return *p;
    }

    namespace
    {
        // A lock-free look, unlike the registry's. (In a plug-in, a thread's first access to the
        // module's thread storage may allocate; a thread interrupted inside a callback of ours has
        // made that access long before.)
        thread_local bool t_onMsgThread = false;
    }  // namespace

    // Set and cleared by MsgThreadTracker along with the registry entry. It tells that the caller
    // is some message thread, not which one.
    bool OnMsgThread() { return t_onMsgThread; }

    MsgThreadTracker::MsgThreadTracker(MsgThread& thread)
    {
        t_onMsgThread = true;
        Reg& reg = Reg::Instance();
        Utils::LockGuard lock(reg.m_mutex);
        const Platform::Thread::ThreadID id = Platform::Thread::GetCurrentThreadID();
        auto i = reg.m_map.find(id);
        RUV_ASSERT_MSG(i == reg.m_map.end() || i->second == nullptr, "m_map[id] == 0");
        reg.m_map[id] = &thread;
    }

    MsgThreadTracker::~MsgThreadTracker()
    {
        t_onMsgThread = false;
        Reg& reg = Reg::Instance();
        Utils::LockGuard lock(reg.m_mutex);
        auto i = reg.m_map.find(Platform::Thread::GetCurrentThreadID());
        RUV_ASSERT_MSG(i != reg.m_map.end(), "i != m_map.end()");
        // Thread ids can be reused by the system: an entry left behind would trip the
        // constructor's assertion for a later thread, or lead CurrentMsgThread to an object
        // already gone.
        reg.m_map.erase(i);
    }

    // ---------------------------------------------------------------- AsyncTasker

    AsyncTasker::AsyncTasker(MsgThread& thread) : MsgObject(thread, NotOwnedByThread) {}

    void AsyncTasker::Execute(const boost::shared_ptr<MsgThread::AsyncTask>& task)
    {
        // With keepParam false the message would delete a raw pointer, but a shared_ptr selects
        // the empty TryDeletePointer overload and simply drops its reference.
        PutMsg(this, &AsyncTasker::DoExecute, task, false);
    }

    void AsyncTasker::ExecStrong(const boost::function<void()>& fn)
    {
        std::unique_ptr<DtorExec> holder(new DtorExec(fn));
        // The holder keeps ownership until the message exists, so a failing allocation leaks
        // nothing. It is released straight afterwards, because from then on the message deletes
        // the DtorExec and two owners would delete it twice.
        std::unique_ptr<MsgBase> msg(CreateMsg(this, &AsyncTasker::ExecStrongImpl, holder.get(), false));
        holder.release();
        PutMsgToThread(msg.get(), false);
        msg.release();
    }

    void AsyncTasker::DoExecute(boost::shared_ptr<MsgThread::AsyncTask>& task) { task->Execute(); }

    // Empty because the function runs when the message deletes its DtorExec. That happens after
    // execution and equally when the message is freed unexecuted, which is what makes the run
    // strong.
    void AsyncTasker::ExecStrongImpl(DtorExec*) {}

    // ---------------------------------------------------------------- MsgThread

    MsgThread::MsgThread(const std::string& name, Platform::Thread::Priority priority, bool autoStart,
                         bool checkContext, unsigned int stackSize)
        : Platform::Thread(name, stackSize), m_timerUser(GetMaxMessageTimeMs()), m_runThreadId(nullptr),
          m_ownerThreadId(Platform::Thread::GetCurrentThreadID()), m_break(0), m_waiting(0), m_pending(0),
          m_urgentPending(0), m_state(StIdle), m_priority(priority), m_processedCount(0), m_wakeCount(0),
          m_destroyedObjectCount(0), m_pool(c_maxPoolThreads, priority), m_destroyListClearing(false),
          m_checkContext(checkContext), m_objCleanupActive(false), m_removalVisits(0)
    {
        if (autoStart)
        {
            Run();
        }
    }

    MsgThread::~MsgThread()
    {
        RUV_ASSERT(m_ownerThreadId == Platform::Thread::GetCurrentThreadID());
        // Also when the loop has already ended by itself: the body may still be freeing the queue
        // and releasing the tasker, which must happen on the thread and before anything below.
        BreakAndWaitFixed();
        for (std::size_t i = 0; i < m_destroyList.size(); ++i)
        {
            delete m_destroyList[i];
        }
        m_destroyList.clear();
        m_asyncTasker.reset();
        m_thread.wait();
        // A poster that has released the lock may still be signalling the ended loop.
        while (m_wakers.load(std::memory_order_acquire) != 0)
        {
            std::this_thread::yield();
        }
    }

    void MsgThread::Run()
    {
        // A thread object starts once: the state never returns to StIdle, so a second call fails
        // here.
        RUV_ASSERT(m_state == StIdle);
        m_startEvent = boost::make_shared<Utils::ThreadSyncEvent>(true);
        m_thread.start(m_priority);
        // run() signals after it has stored the running state and the tasker, so a caller may post
        // as soon as this method returns.
        m_startEvent->Wait(0xFFFFFFFFu);
        RUV_ASSERT(m_state != StIdle);
    }

    void MsgThread::run()
    {
        // The id and the state come before the tasker is made: its constructor asserts that it is
        // on this thread and that the thread is running.
        m_runThreadId.store(Platform::Thread::GetCurrentThreadID(), std::memory_order_release);
        m_state.store(StRunning, std::memory_order_release);
        {
            auto tasker = std::make_shared<AsyncTasker>(*this);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asyncTasker = tasker;
        }
        Utils::ThreadSyncEvent::Ready(m_startEvent);

        RUV::TryCatchUnexpected(
            [this]() {
                // Lives to the end of the body, so destructors run during the clean-up below can
                // still find this thread through CurrentMsgThread.
                MsgThreadTracker tracker(*this);
                MsgLoop();
                // Messages go before the objects they address, since each holds a safe reference
                // to its destination. Those addressed to the tasker stay queued until the owned
                // objects are gone.
                FreeObjectMessages();

                // Makes RemoveObjectFromDestroyList return without erasing, as the destructors
                // below call it. With the list [A, B], erasing A at index 0 would move B there
                // while the loop goes on to index 1, and B would never be deleted.
                m_destroyListClearing = true;
                // Index loop: a destructor may still add objects while the list is emptied.
                for (std::size_t i = 0; i < m_destroyList.size(); ++i)
                {
                    delete m_destroyList[i];
                }
                m_destroyList.clear();
                m_destroyListClearing = false;

                {
                    // Posters from other threads test the state under this mutex. A post either
                    // gets in before the change, and is freed just below, or meets the finished
                    // state and throws with the message still its caller's.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_state.store(StFinished, std::memory_order_release);
                }
                FreeAllMessagesInQueue();

                std::shared_ptr<AsyncTasker> tasker;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Taken out under the lock because PostToTasker uses the tasker under it from
                    // other threads; the destruction itself then needs no lock.
                    tasker.swap(m_asyncTasker);
                }
                tasker.reset();
            },
            RUV::TryCatchPreferOsDiagnostic, L"MsgThread::run");
        m_state.store(StFinished, std::memory_order_release);
    }

    // An exception that no error hook absorbs passes through here and out of MsgLoop, which ends
    // the loop.
    void MsgThread::MsgProcess(MsgBase* msg)
    {
        m_timerUser.MsgBegins(msg);
        m_processor.DoProcessMsg(msg);
        m_timerUser.MsgEnds();
        ++m_processedCount;
    }

    // Moves everything from one queue to the end of the other and leaves the source empty: [1, 2]
    // and [3] become [1, 2, 3]. An empty target is swapped instead, which takes constant time
    // however many messages wait. For a shared queue the caller holds m_mutex.
    void MsgThread::MsgQueueCopy(std::deque<MsgBase*>& from, std::deque<MsgBase*>& to)
    {
        if (to.empty())
        {
            to.swap(from);
            return;
        }
        to.insert(to.end(), from.begin(), from.end());
        from.clear();
    }

    void MsgThread::GatherUrgent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        MsgQueueCopy(m_urgentShared, m_urgentQuick);
        // Cleared under the lock that posters hold when they push and set it. Cleared later, it
        // could wipe out the mark of a message pushed in between, which would then wait unnoticed.
        m_urgentPending.AtomicStore(0);
    }

    // Runs at most one urgent message and tells whether it did. The loop calls it again before
    // each ordinary message, so an urgent post made during a handler overtakes the whole ordinary
    // queue.
    bool MsgThread::RunUrgent()
    {
        if (m_urgentPending.AtomicLoad() != 0)
        {
            GatherUrgent();
        }
        if (m_urgentQuick.empty())
        {
            return false;
        }
        MsgBase* msg = m_urgentQuick.front();
        m_urgentQuick.pop_front();
        MsgProcess(msg);
        return true;
    }

    void MsgThread::MsgLoop()
    {
        while (m_break.AtomicLoad() == 0)
        {
            // Counts the ordinary messages of this pass; urgent ones do not count.
            int i = 0;
            while (m_break.AtomicLoad() == 0)
            {
                if (RunUrgent())
                {
                    continue;
                }
                if (m_quickQueue.empty())
                {
                    break;
                }
                MsgBase* msg = m_quickQueue.front();
                m_quickQueue.pop_front();
                MsgProcess(msg);
                // Keeps a long quick queue from holding up other threads' posts. With ten quick
                // messages and m_pending set, the fourth (i == 3) ends the pass, the shared
                // messages are appended behind the remaining six, and the count restarts. With
                // nothing pending the pass goes on without taking the lock.
                if (i >= 3 && m_pending.AtomicLoad() != 0)
                {
                    break;
                }
                ++i;
            }

            std::unique_lock<std::mutex> lock(m_mutex);
            // Tested again under the mutex, which Break holds while setting the flag and
            // notifying. Without this, a Break arriving between the loop's test and the lock would
            // signal nobody and the thread would go to sleep regardless.
            if (m_break.AtomicLoad() != 0)
            {
                break;
            }
            if (!m_sharedQueue.empty())
            {
                MsgQueueCopy(m_sharedQueue, m_quickQueue);
                m_pending.AtomicStore(0);
            }
            else if (m_quickQueue.empty() && m_urgentQuick.empty() && m_urgentShared.empty())
            {
                // Set under the lock, so a poster either pushed before the queues were found empty
                // or sees the flag and claims the wake-up. An urgent post already waiting prevents
                // the sleep and is fetched by RunUrgent on the next round.
                m_waiting.AtomicStore(1);
                m_timerUser.Idle();
                // No predicate is needed: after a spurious wake-up the outer loop finds the queues
                // empty and comes back here.
                m_waitCondition.wait(lock);
                // A poster has already cleared the flag when it claimed the wake-up; this covers
                // waking by Break or spuriously, after which a later poster would otherwise signal
                // a running loop.
                m_waiting.AtomicStore(0);
                ++m_wakeCount;
            }
        }
    }

    void MsgThread::FreeAllMessagesInQueue()
    {
        {
            // run() calls this once the state is finished, and every post tests the state, so
            // nothing can join the queues afterwards and one sweep empties them.
            std::lock_guard<std::mutex> lock(m_mutex);
            MsgQueueCopy(m_sharedQueue, m_quickQueue);
            m_pending.AtomicStore(0);
            MsgQueueCopy(m_urgentShared, m_quickQueue);
            MsgQueueCopy(m_urgentQuick, m_quickQueue);
            m_urgentPending.AtomicStore(0);
        }
        // Deleted outside the lock: a message's function object may take other locks, and a
        // strong run's function runs here.
        while (!m_quickQueue.empty())
        {
            MsgBase* p = m_quickQueue.front();
            m_quickQueue.pop_front();
            RUV_ASSERT(p);
            delete p;
        }
    }

    // Frees the queued messages except those to the tasker, which are kept in their order. Strong
    // runs are among the kept ones, so their functions run in FreeAllMessagesInQueue, after the
    // owned objects were destroyed.
    void MsgThread::FreeObjectMessages()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            MsgQueueCopy(m_sharedQueue, m_quickQueue);
            m_pending.AtomicStore(0);
            MsgQueueCopy(m_urgentShared, m_quickQueue);
            MsgQueueCopy(m_urgentQuick, m_quickQueue);
            m_urgentPending.AtomicStore(0);
        }
        // Taken out first: freeing a message may post to this thread.
        std::deque<MsgBase*> queued;
        queued.swap(m_quickQueue);
        std::deque<MsgBase*> tasks;
        const MsgObjectBase* tasker = m_asyncTasker.get();
        for (MsgBase* p : queued)
        {
            if (p->IsDestinationTo(tasker))
            {
                tasks.push_back(p);
            }
            else
            {
                delete p;
            }
        }
        // Put at the front because messages posted while the others were being freed may already
        // be in the queue, and the kept ones are older.
        m_quickQueue.insert(m_quickQueue.begin(), tasks.begin(), tasks.end());
    }

    std::wstring MsgThread::NotRunningText() const
    {
        return RUV::ToWide(fmt::format("Can't execute PutMsg because thread {}[{}] is not running", Name(),
                                       static_cast<const void*>(m_runThreadId.load())));
    }

    void MsgThread::ThrowNotRunning() const
    {
        RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, NotRunningText(), boost::any());
        // Guarantees that no caller goes on to queue its message should the call above ever
        // return.
        std::abort();
    }

    void MsgThread::PutMsg(MsgBase* msg) { Put(msg, false); }

    void MsgThread::PutMsgUrgent(MsgBase* msg) { Put(msg, true); }

    void MsgThread::Put(MsgBase* msg, bool urgent)
    {
        // The thread itself needs no lock: the quick queues are its own, and it is the one that
        // changes the running state. The test comes before the push, so a refused message stays
        // with the caller.
        if (InCurrentThreadContext())
        {
            if (!IsRunning())
            {
                ThrowNotRunning();
            }
            (urgent ? m_urgentQuick : m_quickQueue).push_back(msg);
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!IsRunning())
        {
            // Released first, so that the text is built and the exception thrown without holding
            // up the loop or other posters.
            lock.unlock();
            ThrowNotRunning();
        }
        const bool wake = urgent ? PostUrgentLocked(msg) : PostLocked(msg);
        lock.unlock();
        if (wake)
        {
            WakeAfterUnlock();
        }
    }

    bool MsgThread::PostLocked(MsgBase* msg)
    {
        m_sharedQueue.push_back(msg);
        // Written only on a change: the loop reads the flag after every message of a long pass.
        if (m_pending.AtomicLoad() == 0)
        {
            m_pending.AtomicStore(1);
        }
        return ClaimWakeLocked();
    }

    bool MsgThread::PostUrgentLocked(MsgBase* msg)
    {
        m_urgentShared.push_back(msg);
        // Read by the loop before every message.
        if (m_urgentPending.AtomicLoad() == 0)
        {
            m_urgentPending.AtomicStore(1);
        }
        return ClaimWakeLocked();
    }

    bool MsgThread::ClaimWakeLocked()
    {
        // One wake-up per sleep: the flag is cleared here, under the lock, so the posts that follow
        // before the loop runs again do not signal a thread that is already woken.
        if (m_waiting.AtomicLoad() == 0)
        {
            return false;
        }
        m_waiting.AtomicStore(0);
        // Counted while the lock is still held. The loop cannot take the message, nor the owner
        // finish destroying this thread, before the count shows that this poster still has a
        // signal to send.
        m_wakers.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void MsgThread::WakeAfterUnlock()
    {
        // Outside the lock: a loop woken under it would find the lock still held and sleep on it
        // once more, and when the woken loop takes the poster's core, the poster holds the lock
        // until the loop gives the core back. Once the lock is released the loop may run the
        // message and the owner destroy this thread: the destructor waits for m_wakers to drop.
        m_waitCondition.notify_one();
        // Pairs with the acquire load in the destructor: once that reads zero, the use of the
        // condition variable above is over. Nothing of this object may be touched after this line.
        m_wakers.fetch_sub(1, std::memory_order_release);
    }

    void MsgThread::PutTask(MsgBase* msg)
    {
        RUV_ASSERT(IsRunning());
        m_pool.Schedule(msg);
    }

    // Lets the message in hand finish; those still queued are freed by run() and not executed.
    void MsgThread::Break()
    {
        if (!IsRunning())
        {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_break.AtomicStore(1);
        // The thread itself is not asleep when it calls this, and its loop tests the flag before
        // the next message.
        if (!InCurrentThreadContext())
        {
            m_waitCondition.notify_one();
        }
    }

    void MsgThread::Wait(bool breakFirst)
    {
        // A thread waiting for its own end would never return.
        RUV_ASSERT(!InCurrentThreadContext());
        if (breakFirst && IsRunning())
        {
            Break();
        }
        m_thread.wait();
    }

    void MsgThread::BreakAndWait()
    {
        if (!IsRunning())
        {
            return;
        }
        Break();
        Wait(true);
    }

    void MsgThread::BreakAndWaitFixed()
    {
        if (IsRunning())
        {
            Break();
        }
        // The finished state is stored before run() has freed the last messages and the tasker, so
        // a finished thread is waited for as well. Only one that was never started is skipped.
        if (GetState() != StIdle)
        {
            Wait(true);
        }
    }

    void MsgThread::AssertContext() const
    {
        if (!InCurrentThreadContext())
        {
            RUV_ASSERT(false && "Not in thread context");
        }
    }

    void MsgThread::RunAsyncTask(const boost::shared_ptr<AsyncTask>& task)
    {
        RUV_ASSERT(task.get() != 0);
        // Capturing by reference is enough, as PostToTasker calls the maker before it returns.
        PostToTasker([&task](AsyncTasker* tasker) {
            return MsgObject::CreateMsg(tasker, &AsyncTasker::DoExecute, task, false);
        });
    }

    void MsgThread::RunStrong(const boost::function<void()>& fn)
    {
        RUV_ASSERT(fn);
        PostToTasker([&fn](AsyncTasker* tasker) {
            return MsgObject::CreateMsg(tasker, &AsyncTasker::ExecStrongImpl, new AsyncTasker::DtorExec(fn), false);
        });
    }

    void MsgThread::PostToTasker(const std::function<MsgBase*(AsyncTasker*)>& makeMsg)
    {
        // On the thread itself the tasker cannot go meanwhile, since only this thread releases it;
        // hence no lock in this branch.
        if (InCurrentThreadContext())
        {
            RUV_ASSERT(m_asyncTasker.get() != 0);
            std::unique_ptr<MsgBase> msg(makeMsg(m_asyncTasker.get()));
            m_asyncTasker->PutMsgToThread(msg.get(), false);
            msg.release();
            return;
        }
        // Under the mutex, so that the tasker cannot go while the message to it is made; the state
        // is tested first, so that a post racing with the thread's end gets the "is not running"
        // exception.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!IsRunning())
        {
            lock.unlock();
            ThrowNotRunning();
        }
        RUV_ASSERT(m_asyncTasker.get() != 0);
        // Pushes directly instead of going through the tasker's PutMsgToThread, which would end in
        // Put and lock the same non-recursive mutex a second time.
        const bool wake = PostLocked(makeMsg(m_asyncTasker.get()));
        lock.unlock();
        if (wake)
        {
            WakeAfterUnlock();
        }
    }

    MsgObject& MsgThread::GetAsyncTasker()
    {
        RUV_ASSERT(m_asyncTasker);
        return *m_asyncTasker;
    }

    void MsgThread::AsyncDelete(MsgObject* p)
    {
        RUV_ASSERT(p != 0);
        // Sent as a task to the tasker because a message addressed to p would still be current
        // while p is destroyed, and MsgObjectDestroyed would stop with "Delete self!".
        RunAsyncTask(boost::make_shared<AsyncDeleteTask<MsgObject>>(p));
    }

    Utils::ThreadContext MsgThread::CreateContext()
    {
        // The runner holds a safe reference: a context must not outlive its thread.
        Utils::SafeRef<MsgThread> self(this);
        Utils::ThreadContext::RunFn runner = [self](const boost::function<void()>& fn, int delayMs) {
            RUV_ASSERT(fn);
            MsgThread& thread = *self;
            if (delayMs < 1)
            {
                MsgThreadFn(thread, fn);
                return;
            }
            // Hops to the thread first and sets up the delay there, so the delay counts from the
            // moment the hop runs and not from the call.
            MsgThreadFn(thread, [self, fn, delayMs]() { MsgThreadFnDelayed(*self, fn, delayMs); });
        };
        return Utils::ThreadContext(runner, InCurrentThreadContext(), m_runThreadId.load());
    }

    std::uint32_t MsgThread::GenerateCheckSignature() const { return m_signatureGenerator.Next(0xFFFFFFFFu); }

    void MsgThread::GetMsgQueueDebugInfo(std::string& out, int msgLimit)
    {
        RUV_ASSERT(msgLimit > 0);
        if (GetState() != StIdle && !InCurrentThreadContext())
        {
            // The quick queue belongs to the loop, also while a finished loop frees it: list it
            // there, waiting a little. A thread stuck in a message cannot answer; then only that is
            // said.
            struct Result
            {
                std::string text;
                bool listed = false;
            };
            // Shared with the posted call, because this thread may give up after the timeout while
            // the call is still queued. It then writes into this object and not into a stack frame
            // that is gone.
            auto result = boost::make_shared<Result>();
            // No waiter check: when the post is refused, this thread signals the event itself.
            auto done = boost::make_shared<Utils::ThreadSyncEvent>(false);
            // Signals when the posted call goes, whether it ran or was freed unrun with the queue.
            auto signal = boost::make_shared<SignalOnRelease>(done);
            bool posted = true;
            try
            {
                MsgThreadFn(*this, [this, result, signal, msgLimit]() {
                    GetMsgQueueDebugInfo(result->text, msgLimit);
                    result->listed = true;
                });
            }
            catch (const std::exception&)
            {
                posted = false;
            }
            // Entering the wait first lets the release below signal without blocking when this
            // thread holds the last reference.
            done->Wait(0);
            signal.reset();
            if (posted && !done->Wait(1000))
            {
                out = "Thread is busy; quick queue not listed\n";
                return;
            }
            // A released event does not prove that the list was made: a call refused, or freed
            // with the queue, leaves listed false.
            out = result->listed ? result->text : std::string("Thread is not running\n");
            return;
        }
        const std::size_t n = m_quickQueue.size();
        // An odd limit is rounded up to split evenly. For msgLimit 5 and ten messages, limit is 6
        // and half is 3: entries 0 to 2 are listed, then "(...)", then 7 to 9. With no more
        // messages than the limit all are listed.
        const std::size_t limit = static_cast<std::size_t>(msgLimit + (msgLimit % 2));
        const std::size_t half = limit / 2;
        std::string text = "Total messages in quick queue " + std::to_string(n) + "\n";
        text += "List, from head to tail:\n";
        for (std::size_t i = 0; i < n; ++i)
        {
            if (n > limit && i == half)
            {
                text += "(...)\n";
            }
            if (i < half || i + half >= n)
            {
                const auto& queued = *m_quickQueue[i];
                text += std::to_string(i) + ": " + typeid(queued).name() + "\n";
            }
        }
        out = text;
    }

    // Writes the queue list, and the profiler's text if there is any, to a file beside the
    // executable. Exceptions are swallowed, so a failed report does not reach the caller; the file
    // is then simply not produced or incomplete.
    void MsgThreadMonitor::OnMonitoringError(MsgThread& thread)
    {
        try
        {
            std::string text;
            thread.GetMsgQueueDebugInfo(text, 32);
            IMsgProcessorProfiler* profiler = thread.GetProfiler();
            if (profiler != nullptr)
            {
                const std::string profile = profiler->DebugText();
                if (!profile.empty())
                {
                    text += "\n\n" + profile;
                }
            }
            Utils::StringList lines;
            lines.append(QString::fromStdString(text));
            const QString exe = QString::fromStdString(Utils::ExeName::Instance().m_exeName);
            const QString dir = QFileInfo(exe).absolutePath();
            lines.SaveToFile(dir + "/" + "ThreadMonitorCrushInfo.txt", "Windows-1251");
        }
        catch (...)
        {
        }
    }

    // ---------------------------------------------------------------- objects of the thread

    void MsgThread::AddObjectToDestroyList(Utils::IVirtualDestroy* p)
    {
        RUV_ASSERT(InCurrentThreadContext());
        RUV_ASSERT(IsRunning());
        RUV_ASSERT(p != 0);
        m_destroyList.push_back(p);
    }

    void MsgThread::RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p)
    {
        RUV_ASSERT(InCurrentThreadContext());
        RUV_ASSERT(IsRunning());
        RUV_ASSERT(p != 0);
        if (m_destroyListClearing)
        {
            return;
        }
        auto i = std::find(m_destroyList.begin(), m_destroyList.end(), p);
        RUV_ASSERT(i != m_destroyList.end());
        m_destroyList.erase(i);
    }

    void MsgThread::MsgObjectDestroyed(MsgObjectBase* obj)
    {
        // Freeing a message also frees its argument. If that destroys another message object of
        // this thread, its destructor arrives here while the queues are being rotated, and this
        // assertion stops it.
        RUV_ASSERT(!m_objCleanupActive && "function is not re-enterant");
        RUV_ASSERT(InCurrentThreadContext());
        m_objCleanupActive = true;
        auto reset = OnScopeExit([this]() { m_objCleanupActive = false; });
        // An object destroyed by its own handler would leave that handler running on freed memory,
        // so the message being executed must not be addressed to it.
        MsgBase* current = m_processor.CurrentMsg();
        if (current != nullptr && current->IsDestinationTo(obj))
        {
            RUV_ASSERT(0 && "Delete self!");
        }
        ++m_destroyedObjectCount;
        RemoveMessagesForObject(obj);
        RemoveTimerForObject(obj);
        RemoveTesksForObject(obj);
    }

    void MsgThread::RemoveMessagesForObject(MsgObjectBase* obj)
    {
        {
            // Messages from other threads are gathered first; otherwise those still in the shared
            // queues would outlive their destination.
            std::lock_guard<std::mutex> lock(m_mutex);
            MsgQueueCopy(m_sharedQueue, m_quickQueue);
            m_pending.AtomicStore(0);
            MsgQueueCopy(m_urgentShared, m_urgentQuick);
            m_urgentPending.AtomicStore(0);
        }
        for (std::deque<MsgBase*>* queue : {&m_urgentQuick, &m_quickQueue})
        {
            // The size is fixed beforehand and each message is taken from the front once; the kept
            // ones return to the back and end up in their old order. Removing a from [a1, b1, a2,
            // b2] takes four steps and leaves [b1, b2]. The cost is the length of the whole queue,
            // whatever the object has in it.
            const std::size_t count = queue->size();
            m_removalVisits += count;
            for (std::size_t n = 0; n < count; ++n)
            {
                MsgBase* p = queue->front();
                queue->pop_front();
                RUV_ASSERT(p);
                if (p->IsDestinationTo(obj))
                {
                    delete p;
                }
                else
                {
                    queue->push_back(p);
                }
            }
        }
    }

    void MsgThread::RemoveTimerForObject(MsgObjectBase* obj) { m_timerUser.GetTimerThread()->RemoveTimersFor(obj); }

    // Tasks given to PutTask are messages too and refer to their destination, so the pool has to
    // drop those of obj before it goes.
    void MsgThread::RemoveTesksForObject(MsgObjectBase* obj) { m_pool.RemoveTasksFor(obj); }
}  // namespace iCore
