#pragma once

// Guard for completion handlers that may outlive the object that handed them out.
//
// An object keeps an AliveCallback as a member and wraps every handler it gives to an asynchronous
// service through it:
//     m_alive(boost::function<void(boost::system::error_code)>([this](auto ec) { OnConnect(ec); }))
// A wrapped handler holds a share of the guard's proxy. Destroying the guard marks the proxy dead;
// a wrapped handler called after that does nothing, so it never reaches the destroyed object.
//
// Thread affinity: the guard belongs to the thread that constructed it. Calling a wrapped handler
// and destroying the guard are checked against that thread (hard assertion "Current()"), also
// after the guard is gone. Wrapping is not checked, and wrapped handlers may be copied and stored
// on any thread; but whichever of the guard and the wrapped handlers goes last releases the thread
// checker, which checks the thread once more. Nothing is locked.

#include <type_traits>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ThreadContext.h"

namespace Utils
{
    namespace details
    {
        // Single-thread use, enforced by the thread check; no lock.
        class AliveCallbackStrategyThreadUnsafe
        {
        };
    }  // namespace details

    template <class TStrategy = details::AliveCallbackStrategyThreadUnsafe>
    class AliveCallback : private TStrategy, private boost::noncopyable
    {
    public:
        using CheckerPtr = boost::shared_ptr<ThreadContextChecker>;

        // The record shared by a guard and the handlers wrapped through it. It outlives the guard
        // while any wrapped handler lives, so a late handler always finds it to ask.
        class Proxy : private boost::noncopyable
        {
        public:
            using Ptr = boost::shared_ptr<const Proxy>;

            Proxy(bool alive, const CheckerPtr& checker) : m_alive(alive), m_checker(checker) {}

            // The guard's thread only. A dead proxy never comes alive again.
            void SetDead() { m_alive = false; }
            bool Alive() const { return m_alive; }
            const CheckerPtr& Checker() const { return m_checker; }

            // ptr must hold this proxy (hard assertion "ptr.get() == this"). The result holds ptr
            // and a copy of fn; calling it runs fn with copies of the arguments when the proxy is
            // still alive.
            template <class... TArgs>
            boost::function<void(TArgs...)> MakeCallback(const Ptr& ptr,
                                                         const boost::function<void(TArgs...)>& fn) const
            {
                RUV_ASSERT(ptr.get() == this);
                return [ptr, fn](TArgs... args) {
                    if constexpr (sizeof...(TArgs) == 0)
                    {
                        ptr->CallbackSimple(ptr, fn);
                    }
                    else
                    {
                        ptr->Callback(ptr, fn, args...);
                    }
                };
            }

            template <class... TArgs>
            void Callback(const Ptr& /*ptr*/, const boost::function<void(TArgs...)>& fn,
                          const std::decay_t<TArgs>&... args) const
            {
                GeneralCbRuner(boost::function<void()>([fn, args...]() { fn(args...); }));
            }

            void CallbackSimple(const Ptr& /*ptr*/, const boost::function<void()>& fn) const
            {
                GeneralCbRuner(fn);
            }

            // Every wrapped handler ends here. The thread is checked before the alive flag, so a
            // call on a foreign thread is caught even when the guard is already gone. An empty
            // handler throws boost::bad_function_call while the proxy is alive.
            void GeneralCbRuner(const boost::function<void()>& fn) const
            {
                m_checker->Assert();
                if (m_alive)
                {
                    fn();
                }
            }

        private:
            bool m_alive;
            CheckerPtr m_checker;
        };

        AliveCallback()
            : m_checker(boost::make_shared<ThreadContextChecker>(
                  false, Platform::Thread::GetCurrentThreadID(), true)),
              m_proxy(boost::make_shared<Proxy>(true, m_checker))
        {
        }

        // The guard's thread only. Handlers still queued keep the proxy and find it dead.
        ~AliveCallback()
        {
            m_proxy->Checker()->Assert();
            m_proxy->SetDead();
        }

        // Any thread (derived guards that replace the proxy serialise this themselves).
        template <class TSignature>
        boost::function<TSignature> operator()(const boost::function<TSignature>& fn) const
        {
            const typename Proxy::Ptr proxy = m_proxy;
            return proxy->MakeCallback(proxy, fn);
        }

    protected:
        // For derived guards that retire the current proxy and install a fresh one on the same
        // checker.
        CheckerPtr m_checker;
        boost::shared_ptr<Proxy> m_proxy;
    };
}  // namespace Utils
