#pragma once

// Messages: deferred calls addressed to one message object, executed on the object's message
// thread. A message holds a safe reference to its destination, so every clean-up path deletes the
// queued messages of an object before the object itself goes. A message also records the
// destination's check signature when made; executing it against an object whose signature has
// changed (a destroyed object whose address was reused) is a hard assertion.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/AtomicBool.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"

namespace iCore
{
    class MsgBase;
    class ITimerManager;

    // Holder of the check signature of a message object; 0 after destruction.
    class ICheckObject
    {
    public:
        ICheckObject() : m_checkSignature(0) {}
        ~ICheckObject() { m_checkSignature.store(0, std::memory_order_relaxed); }

        // A difference is the hard assertion "signature == m_checkSignature.Get()".
        void SignatureCheck(std::uint32_t signature) const;
        std::uint32_t GetCheckSignature() const { return m_checkSignature.load(std::memory_order_relaxed); }

    protected:
        std::atomic<std::uint32_t> m_checkSignature;
    };

    class IMsgObject : public Utils::IBasicInterface
    {
    public:
        // Any thread. Queues msg on the object's thread. On an exception the message stays with
        // the caller.
        virtual void PutMsgInQueue(MsgBase* msg) = 0;
    };

    // What messages and timers see of a message object.
    class MsgObjectBase : public ICheckObject,
                          public virtual Utils::IVirtualDestroy,
                          public virtual IMsgObject,
                          public virtual Utils::SafeRefServer
    {
    public:
        virtual ITimerManager* GetTimerManager() = 0;
        virtual bool getDestroyRequested() const = 0;
    };

    namespace detail
    {
        // Recycling storage of messages. Blocks freed on a thread serve that thread's next
        // messages; surplus goes, in batches, to a process-wide store from which threads that post
        // more than they execute take theirs, so a message made on one thread and freed on another
        // costs no malloc in the steady state. Any thread; sizes above the largest class use the
        // global operator new.
        void* MsgAlloc(std::size_t size);
        void MsgFree(void* p, std::size_t size) noexcept;
    }  // namespace detail

    class MsgBase
    {
    public:
        // Every message type allocates through the recycling storage. Deleting through the
        // virtual destructor hands the dynamic type's size to the sized delete.
        static void* operator new(std::size_t size) { return detail::MsgAlloc(size); }
        static void operator delete(void* p, std::size_t size) noexcept { detail::MsgFree(p, size); }
        static void* operator new(std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
        static void operator delete(void* p, std::size_t size, std::align_val_t align) noexcept
        {
            ::operator delete(p, size, align);
        }

        // Made on any thread; a null destination is the hard assertion "pObject".
        explicit MsgBase(MsgObjectBase* pObject);
        virtual void Execute() = 0;
        virtual ~MsgBase();
        virtual MsgBase* Clone() const = 0;
        // "Msg " and the owner's run-time type name (with " param " and the parameter's for
        // MsgParam); used in watchdog reports.
        virtual std::string TypeName() const = 0;

        void SignatureCheck() const;
        // Executing a message whose destination is being destroyed from another thread is the
        // hard assertion "!m_destination->getDestroyRequested()".
        void CheckDestination() const;
        bool IsDestinationTo(const MsgObjectBase* obj) const { return m_destination.Get() == obj; }

        MsgObjectBase* Destination() const { return m_destination.Get(); }

        // Hard assertion "Counter.Get() == 0" when counted messages are still alive.
        static void CounterCheck();

        // Counts one live message for the check that no message outlives the last message thread.
        class MsgCounter
        {
        public:
            MsgCounter();
            MsgCounter(const MsgCounter&);
            ~MsgCounter();
        };

    protected:
        Utils::SafeRef<MsgObjectBase> m_destination;
        std::uint32_t m_signature;
    };

    namespace detail
    {
        void AssertNotNull(bool notNull);

        template <class T>
        void TryDeletePointer(T&)
        {
        }

        template <class T>
        void TryDeletePointer(T*& p)
        {
            AssertNotNull(p != nullptr);
            delete p;
            p = nullptr;
        }
    }  // namespace detail

    // Call of member function fn of owner with one argument. The argument is held by value and
    // handed to fn as an lvalue: fn taking it by value gets a copy. With keepParam false, a pointer
    // argument is owned by the message and deleted with it (a null one is the hard assertion
    // "p != 0"); only messages made with keepParam may be cloned.
    template <class TOwner, class TFn, class TParam>
    class MsgParam : public MsgBase
    {
    public:
        MsgParam(TOwner owner, TFn fn, const TParam& param, bool keepParam)
            : MsgBase(owner), m_owner(owner), m_fn(fn), m_param(param), m_keepParam(keepParam)
        {
        }

        MsgParam(TOwner owner, TFn fn, TParam&& param, bool keepParam)
            : MsgBase(owner), m_owner(owner), m_fn(fn), m_param(std::move(param)), m_keepParam(keepParam)
        {
        }

        ~MsgParam() override
        {
            if (!m_keepParam)
            {
                detail::TryDeletePointer(m_param);
            }
        }

        void Execute() override
        {
            CheckDestination();
            SignatureCheck();
            (m_owner->*m_fn)(m_param);
        }

        MsgBase* Clone() const override
        {
            RUV_ASSERT(m_keepParam);
            return new MsgParam(m_owner, m_fn, m_param, m_keepParam);
        }

        std::string TypeName() const override
        {
            return std::string("Msg ") + typeid(TOwner).name() + " param " + typeid(TParam).name();
        }

    private:
        TOwner m_owner;
        TFn m_fn;
        TParam m_param;
        bool m_keepParam;
    };

    // Call of member function fn of owner without arguments.
    template <class TOwner, class TFn>
    class MsgSimple : public MsgBase
    {
    public:
        MsgSimple(TOwner owner, TFn fn) : MsgBase(owner), m_owner(owner), m_fn(fn) {}

        void Execute() override
        {
            CheckDestination();
            SignatureCheck();
            (m_owner->*m_fn)();
        }

        MsgBase* Clone() const override { return new MsgSimple(m_owner, m_fn); }

        std::string TypeName() const override { return std::string("Msg ") + typeid(TOwner).name(); }

    private:
        TOwner m_owner;
        TFn m_fn;
    };

    // Member of every message thread: counts live message threads; when the last one goes, no
    // counted message may be left. Made before the deferred initialisers ran: "GPLock != 0".
    class ThreadMsgCounterChecker
    {
    public:
        ThreadMsgCounterChecker();
        ~ThreadMsgCounterChecker();
        ThreadMsgCounterChecker(const ThreadMsgCounterChecker&) = delete;
        ThreadMsgCounterChecker& operator=(const ThreadMsgCounterChecker&) = delete;
    };
}  // namespace iCore
