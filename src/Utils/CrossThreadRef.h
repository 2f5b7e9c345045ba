#pragma once

// Cross-thread references: copyable handles, usable from any thread, to an interface or a function
// that lives on one host thread.
//
// The object that lives on the host thread (a message object, or a QObject on a Qt thread) owns a
// host as a member and makes references with it:
//     class Owner : public IOwner, public iCore::MsgObject
//     {
//         Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};   // last member
//         ...  m_host.MakeRef<IOwner*>(this) ...
//     };
// Any thread may copy and call such a reference:
//     ref.AsyncCall(&IOwner::OnData, data);      // false when the host is gone
// The call copies its arguments, is posted to the host thread (in posting order) and runs there
// only if the host is still alive when its turn comes. Destroying the host (its destructor, or
// DoDestroy with a result) cuts every reference at once: later calls are refused, queued ones are
// skipped, and the host's destroy-notification entries (OnHostDestroy) fire.
//
// How a call reaches the host thread depends on the hosting object: `CrossThreadSpecStream() <<
// object` yields its posting function. Message objects post through their message thread (below);
// QObjects through a UtilsQt::CtFuncRunner child (UtilsQt/QtCrossThreadRef.h).
//
// Lock order: a host's lock comes before its back-end's queue lock, and before another host's
// lock only from destroy notifications. A posted call runs on the host thread without any lock of
// this module.

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AnyValueHolder.h"
#include "Utils/IBasicInterface.h"
#include "Utils/LockGuard.h"
#include "Utils/ThreadContext.h"

namespace Utils
{
    // Tag of the posting-function lookup: `CrossThreadSpecStream() << object` is the function that
    // hands calls to object's thread. A host can be made over any type that has such an operator.
    struct CrossThreadSpecStream
    {
    };

    namespace CtRefImpl
    {
        // Hands one call to the host thread. Called with the host lock held, from any thread. It
        // may run the call at once (then the call may use the host again: the lock is recursive),
        // may drop calls whose object is gone, and an exception it raises reaches the poster.
        using PutMsgFn = boost::function<void(const boost::function<void()>&)>;
        using HostDestroyedCallback = boost::function<void(const AnyValueHolder&)>;

        // A destroy notification registered with a host. m_pParent is only the key for removal.
        struct HostLifeTracking
        {
            // Both must be set: hard assertions "m_pParent" and "m_fn".
            HostLifeTracking(IBasicInterface* pParent, const HostDestroyedCallback& fn);

            IBasicInterface* m_pParent;
            HostDestroyedCallback m_fn;
        };

        // The shared half of a host, held by the host, by every reference and by every queued call;
        // it outlives the host and tells them whether the host is still alive.
        class IHost : public IBasicInterface
        {
        public:
            // Any thread. false: the host is destroyed and the call was dropped; true: it was
            // handed to the posting function. An empty call is a hard assertion ("f").
            virtual bool PutMsg(const boost::function<void()>& fn) = 0;
            // Any thread; a snapshot unless the caller holds the lock (GetLock).
            virtual bool Alive() const = 0;
            // Host thread only ("m_threadId == Thread::GetCurrentThreadID()"); exact without a
            // lock, because only the host thread destroys the host.
            virtual bool AliveSafe() const = 0;
            // Any thread: the host lock, held until the guard goes. Destruction waits for it.
            virtual LockGuard GetLock() = 0;
            // Any thread, once destroyed ("!Alive()"): the value given to DoDestroy (empty when
            // the host's destructor destroyed it).
            virtual AnyValueHolder DestroyResult() const = 0;
            // Any thread. While alive the entry is kept and called at destruction, in registration
            // order; once destroyed it is called at once, on the calling thread, under the lock.
            virtual void Add(const HostLifeTracking& entry) = 0;
            // Any thread: drops every entry of pParent ("pParent" must be set).
            virtual void RemoveByParent(IBasicInterface* pParent) = 0;
        };

        // The one implementation of IHost; alive exactly while it has a posting function.
        class HostBody final : public IHost, private boost::noncopyable
        {
        public:
            // On the host thread, which the body remembers. An empty function is a hard assertion.
            explicit HostBody(const PutMsgFn& fn);
            // Wherever the last share goes: must be destroyed ("!m_fn") and without entries
            // ("m_notifyList.empty()").
            ~HostBody() override;

            // IHost
            bool PutMsg(const boost::function<void()>& fn) override;
            bool Alive() const override;
            bool AliveSafe() const override;
            LockGuard GetLock() override;
            AnyValueHolder DestroyResult() const override;
            void Add(const HostLifeTracking& entry) override;
            void RemoveByParent(IBasicInterface* pParent) override;

            // Host thread only, once ("m_fn"): stops taking calls, keeps the result and calls every
            // entry with it, first to last, under the lock.
            void Destroy(const AnyValueHolder& result);

        private:
            mutable Platform::MutexRecursive m_mutex;
            PutMsgFn m_fn;
            std::vector<HostLifeTracking> m_notifyList;
            const Platform::Thread::ThreadID m_threadId;
            AnyValueHolder m_destroyResult;
        };

        template <class T>
        struct IsBoostFunction : std::false_type
        {
        };
        template <class TSig>
        struct IsBoostFunction<boost::function<TSig>> : std::true_type
        {
        };

        template <class TMember>
        struct CallSignature;
        template <class C, class R, class... A>
        struct CallSignature<R (C::*)(A...)>
        {
            using type = R(A...);
        };
        template <class C, class R, class... A>
        struct CallSignature<R (C::*)(A...) const>
        {
            using type = R(A...);
        };

        // The target type a reference stores: T itself for an interface pointer or a
        // boost::function, the boost::function of the call signature for a lambda.
        template <class T, class = void>
        struct IfLamdaToFuncType
        {
            using type = T;
        };
        template <class T>
        struct IfLamdaToFuncType<T, std::enable_if_t<std::is_class<T>::value && !IsBoostFunction<T>::value>>
        {
            using type = boost::function<typename CallSignature<decltype(&T::operator())>::type>;
        };

        using DestroyList = boost::ptr_vector<IVirtualDestroy>;

        // Helpers of the reference template that need no template parameter.
        void ReleaseReference(IHost& host, IBasicInterface* pBody, const boost::function<void()>& refLost);
        bool CompleteAllPendingsImpl(IHost& host);
        std::string DebugInfoText(long useCount, const DestroyList& list);
        std::string DestroyListText(const DestroyList& list);

        // A copyable reference to a target living on a host thread: an interface pointer (T = I*)
        // or a function (T = boost::function<...>). Copies share one body; the target itself is
        // owned elsewhere. Any thread may copy, call and destroy a reference; one reference object
        // is not guarded against being assigned on one thread while used on another.
        //
        // An empty reference (default-constructed, or built from a bool or a handler) hands every
        // call attempt to its empty-use handler, which lets the call report that nothing was done;
        // without a handler an attempt is the hard assertion "No handler, access to empty ref".
        template <class T>
        class CrossThreadRef : public IVirtualDestroy
        {
            static constexpr bool c_isInterface =
                std::is_pointer<T>::value && std::is_class<std::remove_pointer_t<T>>::value;
            static constexpr bool c_isFunction = IsBoostFunction<T>::value;
            static_assert(c_isInterface || c_isFunction,
                          "a cross-thread reference targets an interface pointer or a boost::function");

        public:
            using TEmptyBodyHandler = boost::function<void(const IVirtualDestroy&)>;

            class DataStore : private boost::noncopyable
            {
            public:
                DataStore(const T& target, const boost::shared_ptr<IHost>& host) : m_target(target), m_host(host) {}

                const T m_target;
                const boost::shared_ptr<IHost> m_host;
            };

            class Body : public IBasicInterface, private boost::noncopyable
            {
            public:
                Body(const boost::shared_ptr<DataStore>& data, const boost::function<void()>& refLost)
                    : m_data(data), m_refLost(refLost)
                {
                }

                // The last copy of the reference is gone: the reference-lost function goes to the
                // host thread, this body's destroy notifications leave the host, and the destroy
                // list is deleted, first to last.
                ~Body() override
                {
                    ReleaseReference(*m_data->m_host, this, m_refLost);
                    while (!m_destroyList.empty())
                    {
                        m_destroyList.erase(m_destroyList.begin());
                    }
                }

                const boost::shared_ptr<DataStore> m_data;
                const boost::function<void()> m_refLost;
                DestroyList m_destroyList;
            };

            // Empty, without handler.
            CrossThreadRef() = default;

            // Empty. false: a handler that ignores every attempt; true: no handler.
            template <class TBool, std::enable_if_t<std::is_same<TBool, bool>::value, int> = 0>
            explicit CrossThreadRef(TBool noHandler)
            {
                if (!noHandler)
                {
                    m_handler = boost::make_shared<TEmptyBodyHandler>([](const IVirtualDestroy&) {});
                }
            }

            // Empty, with a handler that is called with the reference on every attempt ("handler").
            explicit CrossThreadRef(const TEmptyBodyHandler& handler)
            {
                RUV_ASSERT(handler);
                m_handler = boost::make_shared<TEmptyBodyHandler>(handler);
            }

            // Bound; normally made by a host's MakeRef. A null host is a hard assertion ("host").
            CrossThreadRef(const T& target, const boost::shared_ptr<IHost>& host,
                           const boost::function<void()>& refLost)
            {
                RUV_ASSERT(host);
                m_body = boost::make_shared<Body>(boost::make_shared<DataStore>(target, host), refLost);
            }

            CrossThreadRef(const CrossThreadRef&) = default;
            CrossThreadRef& operator=(const CrossThreadRef&) = default;
            ~CrossThreadRef() override = default;

            // --- Calls. Each posts through the host and returns at once; false when the reference
            // is empty (and its handler took the attempt) or the host is gone. An exception of the
            // host's posting function passes through.

            // Interface: AsyncCall(&I::Method, args...). Function: AsyncCall(args...). The arguments
            // are copied here in their decayed form (a string literal travels as its pointer) and
            // converted to the parameter types on the host thread, where the call runs only if the
            // host is still alive then.
            template <class... TArgs>
            bool AsyncCall(TArgs&&... args) const
            {
                if (CheckIfEmpty())
                {
                    return false;
                }
                const boost::shared_ptr<DataStore>& data = m_body->m_data;
                if constexpr (c_isInterface)
                {
                    return data->m_host->PutMsg(MakeForIntf::Do(data, std::forward<TArgs>(args)...));
                }
                else
                {
                    return data->m_host->PutMsg(MakeForFunc::Do(data, std::forward<TArgs>(args)...));
                }
            }

            // Function references: the same as AsyncCall.
            template <class... TArgs>
            bool operator()(TArgs&&... args) const
            {
                static_assert(c_isFunction, "only a function reference is called like a function");
                return AsyncCall(std::forward<TArgs>(args)...);
            }

            // Interface references: f(target) runs on the host thread if the host is still alive.
            template <class TFn>
            bool AsyncCallLambda(const TFn& f) const
            {
                static_assert(c_isInterface, "AsyncCallLambda takes an interface reference");
                if (CheckIfEmpty())
                {
                    return false;
                }
                const boost::shared_ptr<DataStore> data = m_body->m_data;
                return data->m_host->PutMsg([data, f]() mutable {
                    if (data->m_host->AliveSafe())
                    {
                        RUV_ASSERT(data->m_target != nullptr);
                        f(data->m_target);
                    }
                });
            }

            // Interface references: runs fn (a member of the interface, or a callable taking the
            // target first) on the calling thread with the host lock held, only while the host is
            // alive; empty when the reference is empty or the host is gone. fn must not wait for
            // the host thread, which may be waiting for the same lock.
            template <class TFn, class... TArgs>
            auto DirectCall(TFn fn, TArgs&&... args) const
                -> boost::optional<std::decay_t<std::invoke_result_t<TFn, const T&, TArgs&&...>>>
            {
                static_assert(c_isInterface, "DirectCall takes an interface reference");
                static_assert(!std::is_void<std::invoke_result_t<TFn, const T&, TArgs&&...>>::value,
                              "DirectCall returns the target's result");
                boost::optional<std::decay_t<std::invoke_result_t<TFn, const T&, TArgs&&...>>> result;
                if (CheckIfEmpty())
                {
                    return result;
                }
                const boost::shared_ptr<DataStore> data = m_body->m_data;
                const LockGuard lock = data->m_host->GetLock();
                if (data->m_host->Alive())
                {
                    RUV_ASSERT(data->m_target != nullptr);
                    result = std::invoke(fn, data->m_target, std::forward<TArgs>(args)...);
                }
                return result;
            }

            // Function references (returning void): a plain function that holds a copy of this
            // reference and makes an AsyncCall per call. Empty when the reference is empty and its
            // handler took the attempt.
            T ToFuncImpl(const T& = T()) const
            {
                static_assert(c_isFunction, "ToFuncImpl takes a function reference");
                if (CheckIfEmpty())
                {
                    return T();
                }
                return MakeFunc<T>::Do(*this);
            }

            // Any thread. Posts a marker and waits without limit until the host thread has reached
            // it, so every call posted through the same host before has run (or was dropped with
            // the marker). true when the marker ran; false at once when the host refused it, and
            // false when the back-end dropped the marker unrun (its object or thread went away).
            // Never on the host thread itself, which would wait for itself.
            bool CompleteAllPendings() const
            {
                if (CheckIfEmpty())
                {
                    return false;
                }
                const boost::shared_ptr<IHost> host = m_body->m_data->m_host;
                return CompleteAllPendingsImpl(*host);
            }

            // --- Host queries and life tracking.

            // false when bound; otherwise the handler takes the attempt (true), or, without a
            // handler, the hard assertion "No handler, access to empty ref".
            bool CheckIfEmpty() const
            {
                if (m_body)
                {
                    return false;
                }
                if (m_handler)
                {
                    const TEmptyBodyHandler& fn = *m_handler;
                    RUV_ASSERT(fn);
                    fn(*this);
                    return true;
                }
                RUV_ASSERT_MSG(false, "No handler, access to empty ref");
                return true;
            }

            // No handler is involved in these four.
            bool Empty() const { return !m_body; }
            // Bound and the host alive (a snapshot).
            bool Alive() const { return m_body && m_body->m_data->m_host->Alive(); }
            explicit operator bool() const { return Alive(); }
            // Bound and the host gone.
            bool HostDestroyed() const { return m_body && !m_body->m_data->m_host->Alive(); }

            // The host's destroy result; only once it is destroyed ("HostDestroyed()").
            AnyValueHolder HostDestroyedResult() const
            {
                RUV_ASSERT(HostDestroyed());
                return m_body->m_data->m_host->DestroyResult();
            }

            // Both bound and served by one host.
            template <class U>
            bool IsSameHost(const CrossThreadRef<U>& other) const
            {
                return m_body && other.m_body && m_body->m_data->m_host == other.m_body->m_data->m_host;
            }

            // Both bound and one copied from the other.
            bool IsCopy(const CrossThreadRef& other) const { return m_body && m_body == other.m_body; }

            // Registers a notice for the destruction of this reference's host: notify's target is
            // called on notify's own host thread with the destroy result (at once, through that
            // host, when this host is already gone), and not at all when notify's host is gone by
            // then. The registration lasts until the last copy of this reference is gone. Nothing
            // is registered when this reference is empty (its handler took the attempt); an empty
            // notify whose handler takes the attempt is the hard assertion "m_fn".
            void OnHostDestroy(const CrossThreadRef<HostDestroyedCallback>& notify) const
            {
                if (CheckIfEmpty())
                {
                    return;
                }
                const HostDestroyedCallback fn = notify.ToFuncImpl();
                m_body->m_data->m_host->Add(HostLifeTracking(m_body.get(), fn));
            }

            // The same for a notice without the result. It reaches notify's host thread in two
            // posted steps.
            void OnHostDestroy(const CrossThreadRef<boost::function<void()>>& notify) const
            {
                if (CheckIfEmpty())
                {
                    return;
                }
                HostDestroyedCallback fn;
                if (!notify.CheckIfEmpty())
                {
                    const CrossThreadRef<boost::function<void()>> target = notify;
                    const CrossThreadRef<HostDestroyedCallback> valueRef(
                        HostDestroyedCallback([target](const AnyValueHolder&) { target.AsyncCall(); }),
                        notify.m_body->m_data->m_host, boost::function<void()>());
                    fn = valueRef.ToFuncImpl();
                }
                m_body->m_data->m_host->Add(HostLifeTracking(m_body.get(), fn));
            }

            // "(empty)", or "use count <copies>, destroy list [<type names>]".
            std::string DebugInfo() const
            {
                return m_body ? DebugInfoText(m_body.use_count(), m_body->m_destroyList) : std::string("(empty)");
            }

            // The run-time type names of the list's objects, joined with ", ".
            static std::string DestroyListInfo(const DestroyList& list) { return DestroyListText(list); }

        private:
            template <class U>
            friend class CrossThreadRef;

            // The posted call of an interface reference.
            struct MakeForIntf
            {
                template <class TMethod, class... TArgs>
                static boost::function<void()> Do(const boost::shared_ptr<DataStore>& data, TMethod method,
                                                  TArgs&&... args)
                {
                    static_assert(std::is_member_function_pointer<TMethod>::value,
                                  "AsyncCall on an interface reference takes a member function first");
                    return [data, method, carried = std::make_tuple(std::forward<TArgs>(args)...)]() mutable {
                        if (!data->m_host->AliveSafe())
                        {
                            return;
                        }
                        RUV_ASSERT(data->m_target != nullptr);
                        std::apply([&data, method](auto&... a) { ((*data->m_target).*method)(a...); }, carried);
                    };
                }
            };

            // The posted call of a function reference.
            struct MakeForFunc
            {
                template <class... TArgs>
                static boost::function<void()> Do(const boost::shared_ptr<DataStore>& data, TArgs&&... args)
                {
                    return [data, carried = std::make_tuple(std::forward<TArgs>(args)...)]() mutable {
                        if (!data->m_host->AliveSafe())
                        {
                            return;
                        }
                        std::apply([&data](auto&... a) { data->m_target(a...); }, carried);
                    };
                }
            };

            template <class TFunc>
            struct MakeFunc;
            template <class... P>
            struct MakeFunc<boost::function<void(P...)>>
            {
                static boost::function<void(P...)> Do(const CrossThreadRef& ref)
                {
                    return [ref](P... args) { ref.AsyncCall(std::forward<P>(args)...); };
                }
            };

            boost::shared_ptr<Body> m_body;
            boost::shared_ptr<TEmptyBodyHandler> m_handler;
        };

        // Lives on the thread that constructs it (the host thread) as a member of the hosting
        // object, declared after everything a posted call may touch, so that it stops posting
        // before the object's other parts and children go. Construction, MakeRef (when
        // c_maxThreadSafety is set), GetLock, DoDestroy and destruction belong to that thread;
        // c_maxThreadSafety = false lets MakeRef and GetLock run on any thread.
        template <bool c_maxThreadSafety>
        class CrossThreadRefHostEx : private boost::noncopyable
        {
        public:
            using Body = HostBody;

            // The posting function is `CrossThreadSpecStream() << object`; empty is "fn".
            template <class TObj>
            explicit CrossThreadRefHostEx(TObj& object)
            {
                const PutMsgFn fn = CrossThreadSpecStream() << object;
                RUV_ASSERT(fn);
                m_body = boost::make_shared<HostBody>(fn);
            }

            // Destroys the host with an empty result unless DoDestroy did; an exception out of a
            // destroy notification halts the process.
            ~CrossThreadRefHostEx()
            {
                if (m_body)
                {
                    RUV::TryCatchUnexpected([this]() { DoDestroy(AnyValueHolder()); }, RUV::TryCatchAlways,
                                            L"Utils::CtRefImpl::CrossThreadRefHostEx");
                }
            }

            // A reference to target (an interface pointer, a boost::function or a lambda, stored as
            // the function of its signature), served by this host. refLost, when set, is posted to
            // the host thread once the last copy of the reference is gone (dropped if the host is
            // gone by then). Hard assertions: "Current()" off the host thread (c_maxThreadSafety),
            // "!Destroyed()".
            template <class T>
            CrossThreadRef<typename IfLamdaToFuncType<T>::type> MakeRef(
                const T& target, const boost::function<void()>& refLost = boost::function<void()>())
            {
                ValidateState();
                using TTarget = typename IfLamdaToFuncType<T>::type;
                return CrossThreadRef<TTarget>(TTarget(target), m_body, refLost);
            }

            void ValidateState() const
            {
                if constexpr (c_maxThreadSafety)
                {
                    m_checker.Assert();
                }
                RUV_ASSERT(!Destroyed());
            }

            bool Destroyed() const { return !m_body; }
            explicit operator bool() const { return !Destroyed(); }

            // Holds the host lock, which keeps DirectCall of other threads out, until the guard goes.
            LockGuard GetLock()
            {
                ValidateState();
                HostBody* p = m_body.get();
                RUV_ASSERT(p != 0);
                return p->GetLock();
            }

            // Once ("m_body"), on the host thread: from here on every reference is cut and reports
            // result as the host's destroy result; the destroy notifications fire now.
            void DoDestroy(const AnyValueHolder& result)
            {
                RUV_ASSERT(m_body);
                // Dropped from the member first, so that a notification running now sees the host
                // destroyed; the local share keeps the body until the notifications are done.
                boost::shared_ptr<HostBody> body;
                body.swap(m_body);
                body->Destroy(result);
            }

        private:
            const ThreadContextChecker m_checker;
            boost::shared_ptr<HostBody> m_body;
        };
    }  // namespace CtRefImpl

    template <class T>
    using CtRef = CtRefImpl::CrossThreadRef<T>;
}  // namespace Utils

namespace iCore
{
    class MsgObject;

    // The posting function of a message object: each call is posted to the object's message thread
    // (RunFunctor without delay), in posting order. It keeps the object's address, which stays
    // valid while the host posts: the host is a member of the object and stops posting before the
    // object's base parts go. A template so that this header needs no message-thread header.
    template <class TObj, std::enable_if_t<std::is_base_of<MsgObject, TObj>::value, int> = 0>
    Utils::CtRefImpl::PutMsgFn operator<<(const Utils::CrossThreadSpecStream&, TObj& object)
    {
        TObj* const pObject = &object;
        return [pObject](const boost::function<void()>& fn) {
            RUV_ASSERT(fn);
            pObject->RunFunctor(fn, 0, false);
        };
    }
}  // namespace iCore
