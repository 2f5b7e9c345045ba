/*
 * Binds an object to one message thread and passes its posts through a common check before the
 * thread's queues take them. Construction draws the check signature that messages record and
 * compare on execution. Destruction goes in a fixed order on the thread: off the destroy list,
 * delayed runs released, then the thread drops the messages, timers and pool tasks addressed to
 * the object. Deferred deletion and flag setting go to the thread as tasks, so they are not
 * messages to the object itself.
 */
#include "iCore/MsgObject.h"

#include "RUV/ErrorsSubsystem.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace iCore
{
    MsgObject::MsgObject(MsgThread& thread, ThreadOwnershipMode mode) : m_thread(&thread), m_onDestroyList(false)
    {
        Init(mode);
    }

    MsgObject::MsgObject(ThreadOwnershipMode mode) : m_thread(&CurrentMsgThread()), m_onDestroyList(false)
    {
        Init(mode);
    }

    void MsgObject::Init(ThreadOwnershipMode mode)
    {
        // Zero is what ICheckObject leaves behind on destruction, so it is drawn again: a live
        // object carrying it could not be told from a destroyed one.
        std::uint32_t signature = 0;
        while (signature == 0)
        {
            signature = m_thread->GenerateCheckSignature();
        }
        m_checkSignature.store(signature, std::memory_order_relaxed);
        m_destroyRequested.Set(false);
        m_destroyProcessed.Set(false);
        CheckContext();
        RUV_ASSERT(m_thread->IsRunning());
        if (mode == OwnedByThread)
        {
            m_thread->AddObjectToDestroyList(this);
            m_onDestroyList = true;
        }
    }

    MsgObject::~MsgObject()
    {
        // Destruction is bound to the object's thread whatever the thread's context setting: no
        // thread of the system waits for another one to clean up for it.
        RUV_ASSERT(getMsgThread().InCurrentThreadContext());
        if (m_onDestroyList)
        {
            m_thread->RemoveObjectFromDestroyList(this);
        }
        m_delayRunner.reset();
        // The thread's own tasker is destroyed after the state became finished and the queues were
        // emptied, so nothing is left to remove for it.
        if (m_thread->IsRunning())
        {
            m_thread->MsgObjectDestroyed(this);
        }
    }

    ITimerManager* MsgObject::GetTimerManager() { return m_thread->GetTimerManager(); }

    void MsgObject::PutMsgInQueue(MsgBase* msg) { PutMsgToThread(msg, true); }

    void MsgObject::PutMsgToThread(MsgBase* msg, bool throwIfDestroying)
    {
        // Checked before the thread sees the message, so a throw here leaves the message with the
        // caller.
        CheckPost(msg, throwIfDestroying);
        m_thread->PutMsg(msg);
    }

    void MsgObject::PutUrgentToThread(MsgBase* msg)
    {
        CheckPost(msg, false);
        m_thread->PutMsgUrgent(msg);
    }

    void MsgObject::CheckPost(MsgBase* msg, bool throwIfDestroying) const
    {
        CondAssertNotDestroyReq(throwIfDestroying);
        CondAssertNotDestroyed(throwIfDestroying);
        RUV_ASSERT_MSG(msg != nullptr, "pMsg");
    }

    void MsgObject::CondAssertNotDestroyReq(bool throwIfDestroying) const
    {
        if (!m_destroyRequested.Get())
        {
            return;
        }
        if (throwIfDestroying)
        {
            RUV_THROW(RUV::Exception, L"Destroy requested");
        }
        RUV_ASSERT_MSG(false, "Destroy requested");
    }

    void MsgObject::CondAssertNotDestroyed(bool throwIfDestroying) const
    {
        if (!m_destroyProcessed.Get())
        {
            return;
        }
        if (throwIfDestroying)
        {
            RUV_THROW(RUV::Exception, L"Destroy processed");
        }
        RUV_ASSERT_MSG(false, "Destroy processed");
    }

    void MsgObject::CheckContext() const
    {
        if (m_thread->CheckContextEnabled())
        {
            RUV_ASSERT(getMsgThread().InCurrentThreadContext());
        }
    }

    void MsgObject::RunDelayed(const boost::function<void()>& fn, int delayMs, bool repeat)
    {
        RUV_ASSERT(fn);
        RUV_ASSERT(delayMs > 0);
        if (!m_delayRunner)
        {
            m_delayRunner.reset(new DelayRunner(*this));
        }
        m_delayRunner->Add(fn, delayMs, repeat);
    }

    void MsgObject::AsyncDeleteSelf() { m_thread->AsyncDelete(this); }

    namespace
    {
        class AsyncSetReadyForDeleteFlagTask : public MsgThread::AsyncTask
        {
        public:
            explicit AsyncSetReadyForDeleteFlagTask(Utils::AtomicBool* flag) : m_flag(flag) {}
            void Execute() override { m_flag->Set(true); }

        private:
            Utils::AtomicBool* m_flag;
        };
    }  // namespace

    // The task is addressed to the thread's tasker, so destroying this object does not cancel it.
    // The flag must outlive the task; if the loop ends first, the task is released unexecuted and
    // the flag stays as it was.
    void MsgObject::AsyncSetReadyForDeleteFlag(Utils::AtomicBool* flag)
    {
        m_thread->RunAsyncTask(boost::shared_ptr<MsgThread::AsyncTask>(new AsyncSetReadyForDeleteFlagTask(flag)));
    }

    void MsgObject::DelayTimer(IMsgTimer* timer)
    {
        DelayRunner* runner = m_delayRunner.get();
        // The raw runner pointer is usable because this functor is a message to this object: the
        // destructor has it deleted unexecuted.
        PutFunctor([runner, timer]() { runner->RunItem(timer); });
    }
}  // namespace iCore
