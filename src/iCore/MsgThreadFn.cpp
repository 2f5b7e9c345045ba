#include "iCore/MsgThreadFn.h"

#include <atomic>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadSyncEvent.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace iCore
{
    namespace
    {
        class FnTask : public MsgThread::AsyncTask
        {
        public:
            explicit FnTask(const boost::function<void()>& fn) : m_fn(fn) {}
            void Execute() override { m_fn(); }

        private:
            boost::function<void()> m_fn;
        };

        // Runs its function after the delay, then has the thread delete it. Owned by the thread
        // until then, so that it goes with the thread's destroy list if the thread ends first.
        class DelayedRunner : public MsgObject
        {
        public:
            DelayedRunner(MsgThread& thread, const boost::function<void()>& fn)
                : MsgObject(thread, OwnedByThread), m_timer(this, &DelayedRunner::OnTimer), m_fn(fn)
            {
            }

            void Init(int delayMs) { m_timer.Start(static_cast<Platform::dword>(delayMs), false); }

            void OnTimer(MsgTimerT<int>*)
            {
                struct DeleteAfter
                {
                    DelayedRunner& self;
                    ~DeleteAfter() { self.AsyncDeleteSelf(); }
                } deleteAfter{*this};
                m_fn();
            }

        private:
            MsgTimerT<int> m_timer;
            boost::function<void()> m_fn;
        };

        void RunBlocked(const boost::function<void()>& fn, const boost::shared_ptr<Utils::ThreadSyncEvent>& event)
        {
            struct SignalAfter
            {
                const boost::shared_ptr<Utils::ThreadSyncEvent>& event;
                ~SignalAfter() { Utils::ThreadSyncEvent::Ready(event); }
            } signalAfter{event};
            fn();
        }

        // The blocked call as posted: runs RunBlocked, or, when the thread discards it unrun,
        // signals the waiter from its destructor so that the waiter does not wait for ever. That
        // destructor runs on the waiter's own thread when the waiter lets go of the task last.
        class BlockedTask : public MsgThread::AsyncTask
        {
        public:
            BlockedTask(const boost::function<void()>& fn, const boost::shared_ptr<Utils::ThreadSyncEvent>& event,
                        const boost::shared_ptr<std::atomic<bool>>& ran)
                : m_fn(fn), m_event(event), m_armed(true), m_ran(ran)
            {
            }

            ~BlockedTask() override
            {
                if (m_armed)
                {
                    Utils::ThreadSyncEvent::Ready(m_event);
                }
            }

            void Execute() override
            {
                m_armed = false;
                m_ran->store(true);
                RunBlocked(m_fn, m_event);
            }

            // The task never reached the thread: nobody is to be signalled from its destructor.
            void Disarm() { m_armed = false; }

        private:
            boost::function<void()> m_fn;
            boost::shared_ptr<Utils::ThreadSyncEvent> m_event;
            bool m_armed;
            boost::shared_ptr<std::atomic<bool>> m_ran;
        };
    }  // namespace

    void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn)
    {
        RUV_ASSERT(fn);
        thread.RunAsyncTask(boost::make_shared<FnTask>(fn));
    }

    void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs)
    {
        RUV_ASSERT(fn && delayMs > 0);
        auto* runner = new DelayedRunner(thread, fn);
        runner->PutMsg(runner, &DelayedRunner::Init, delayMs, false);
    }

    void MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn)
    {
        RUV_ASSERT(fn);
        if (thread.InCurrentThreadContext())
        {
            fn();
            return;
        }
        const Utils::SafeRef<MsgThread> keepThread(&thread);
        // No waiter check: this thread signals the event itself when the post is refused, and the
        // task's destructor may signal it on this thread too (see below).
        auto event = boost::make_shared<Utils::ThreadSyncEvent>(false);
        auto ran = boost::make_shared<std::atomic<bool>>(false);
        auto task = boost::make_shared<BlockedTask>(fn, event, ran);
        try
        {
            thread.RunAsyncTask(task);
        }
        catch (const std::exception&)
        {
            task->Disarm();
            event->Wait(0);
            event->Ready();
            throw;
        }
        // The thread may free the call unrun (it ended meanwhile) before this thread lets go of
        // the task; the task's destructor then runs here and signals the event. Entering the wait
        // first lets that signal return at once instead of blocking for a waiter that is this very
        // thread.
        event->Wait(0);
        task.reset();
        event->Wait(0xFFFFFFFFu);
        if (!ran->load())
        {
            RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, thread.NotRunningText(), boost::any());
        }
    }

    void MsgThreadFnStrong(MsgThread& thread, const boost::function<void()>& fn) { thread.RunStrong(fn); }
}  // namespace iCore
