#pragma once

// Message objects: objects bound to one message thread. Construction, destruction and every
// operation but posting run on that thread (a hard assertion otherwise); any thread may post.
// Destroying an object deletes its queued messages unexecuted and checks that no started timer
// still addresses it. An object may not destroy itself from one of its own handlers: it uses
// AsyncDeleteSelf instead.

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/function.hpp>

#include "Utils/AtomicBool.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgBase.h"

namespace iCore
{
    class MsgThread;
    class IMsgTimer;

    class MsgObject : public MsgObjectBase
    {
    public:
        enum ThreadOwnershipMode
        {
            // The creator destroys the object (the usual mode).
            NotOwnedByThread = 0,
            // The thread destroys the object when its loop ends, unless it was destroyed before.
            OwnedByThread = 1,
        };

        class DelayRunner;

        // On the thread, which must run.
        MsgObject(MsgThread& thread, ThreadOwnershipMode mode);
        // Bound to the calling thread's message thread ("p" when there is none).
        explicit MsgObject(ThreadOwnershipMode mode = NotOwnedByThread);
        ~MsgObject() override;
        MsgObject(const MsgObject&) = delete;
        MsgObject& operator=(const MsgObject&) = delete;

        MsgThread& getMsgThread() const { return *m_thread; }

        // MsgObjectBase
        ITimerManager* GetTimerManager() override;
        bool getDestroyRequested() const override { return m_destroyRequested.Get(); }
        // Used by timers: PutMsgToThread(msg, true).
        void PutMsgInQueue(MsgBase* msg) override;

        // Any thread. Queues msg (owned by the thread from here on). On an exception ("Destroy
        // requested", "Destroy processed" with throwIfDestroying, the thread's "is not running")
        // the message stays with the caller.
        void PutMsgToThread(MsgBase* msg, bool throwIfDestroying);
        // The same for an urgent message, never throwing for the object's destruction.
        void PutUrgentToThread(MsgBase* msg);
        void CondAssertNotDestroyReq(bool throwIfDestroying) const;
        void CondAssertNotDestroyed(bool throwIfDestroying) const;

        // Any thread: posts a call of (owner->*fn)(param). With keepParam false a pointer param
        // belongs to the message.
        template <class TOwner, class TFn, class TParam>
        void PutMsg(TOwner owner, TFn fn, const TParam& param, bool keepParam)
        {
            Post(CreateMsg(owner, fn, param, keepParam));
        }

        // Any thread: posts a call of (owner->*fn)().
        template <class TOwner, class TFn>
        void PutMsg(TOwner owner, TFn fn)
        {
            Post(new MsgSimple<TOwner, TFn>(owner, fn));
        }

        template <class TOwner, class TFn, class TParam>
        static MsgBase* CreateMsg(TOwner owner, TFn fn, const TParam& param, bool keepParam)
        {
            return new MsgParam<TOwner, TFn, TParam>(owner, fn, param, keepParam);
        }

        // Any thread: f() runs on the object's thread after everything posted before.
        template <class F>
        void PutFunctor(F&& f)
        {
            Post(CreateFunctorMsg(std::forward<F>(f)));
        }

        // Any thread: f() runs on the object's thread before every ordinary message that has not
        // begun, after the urgent ones posted before (MsgThread::PutMsgUrgent).
        template <class F>
        void PutFunctorUrgent(F&& f)
        {
            std::unique_ptr<MsgBase> owned(CreateFunctorMsg(std::forward<F>(f)));
            PutUrgentToThread(owned.get());
            owned.release();
        }

        // Any thread. A delay below 1 is PutFunctor(f); otherwise f runs on the object's thread
        // after delayMs, again every delayMs when repeat (until the object is destroyed).
        template <class F>
        void PutFunctor(F&& f, int delayMs, bool repeat)
        {
            if (delayMs < 1)
            {
                PutFunctor(std::forward<F>(f));
                return;
            }
            boost::function<void()> fn(std::forward<F>(f));
            PutFunctor([this, fn, delayMs, repeat]() { RunDelayed(fn, delayMs, repeat); });
        }

        template <class F>
        void RunFunctor(F&& f, int delayMs, bool repeat)
        {
            PutFunctor(std::forward<F>(f), delayMs, repeat);
        }

        // The message of PutFunctor: a call of f on this object's thread, cloneable.
        template <class F>
        MsgBase* CreateFunctorMsg(F&& f)
        {
            return new FunctorMsg<std::decay_t<F>>(this, std::forward<F>(f));
        }

        // On the thread: fn runs after delayMs (>= 1), again every delayMs when repeat. Hard
        // assertions "fn" and "delayMs > 0".
        void RunDelayed(const boost::function<void()>& fn, int delayMs, bool repeat);

        // Hard assertion "getMsgThread().InCurrentThreadContext()" off the object's thread (when
        // the thread checks contexts).
        void CheckContext() const;

        // Any thread: the object is deleted on its thread after everything posted before.
        void AsyncDeleteSelf();
        // Any thread: *flag becomes true on the thread after everything posted before.
        void AsyncSetReadyForDeleteFlag(Utils::AtomicBool* flag);

        // Handler of the delayed runs' timers.
        void DelayTimer(IMsgTimer* timer);

    private:
        // The member-call message of Function(f), without the owner and member pointer it would
        // repeat: the destination is the owner. Half the size, which matters on the posting path.
        template <class TFunc>
        class FunctorMsg : public MsgBase
        {
        public:
            template <class F>
            FunctorMsg(MsgObject* owner, F&& f) : MsgBase(owner), m_f(std::forward<F>(f))
            {
            }

            void Execute() override
            {
                CheckDestination();
                SignatureCheck();
                m_f();
            }

            MsgBase* Clone() const override { return new FunctorMsg(static_cast<MsgObject*>(Destination()), m_f); }

            std::string TypeName() const override
            {
                return std::string("Msg ") + typeid(MsgObject*).name() + " param " + typeid(TFunc).name();
            }

        private:
            TFunc m_f;
        };

        void Post(MsgBase* msg)
        {
            std::unique_ptr<MsgBase> owned(msg);
            PutMsgToThread(owned.get(), false);
            owned.release();
        }

        void Init(ThreadOwnershipMode mode);
        // What every post checks: the object is not being destroyed, and msg is one.
        void CheckPost(MsgBase* msg, bool throwIfDestroying) const;

        Utils::SafeRef<MsgThread> m_thread;
        Utils::AtomicBool m_destroyRequested;
        Utils::AtomicBool m_destroyProcessed;
        std::unique_ptr<DelayRunner> m_delayRunner;
        bool m_onDestroyList;
    };
}  // namespace iCore
