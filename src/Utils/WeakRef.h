#pragma once

// Weak references to values that live as long as a host.
//
// An object that owns a WeakRefHost hands out WeakRef<T>s to itself or to any value:
//     Utils::WeakRef<IFoo*> ref = m_host.Create<IFoo*>(this);
//     ...
//     if (!ref.Empty()) ref.Value()->Foo();
// Destroying the host turns every reference it made, and every copy of one, empty without telling
// its holder; Value() of an empty reference is a hard assertion, so holders ask Empty() first.
//
// Thread affinity: the host and the references it made belong to the host's creating thread.
// Create, the host's destruction and the release of a reference's last copy while the host lives
// are checked against that thread (hard assertion "Current()"). Nothing is locked.

#include <cstddef>
#include <list>

#include <boost/core/noncopyable.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ThreadContext.h"

namespace Utils
{
    namespace detail
    {
        // Both ends of a link between a host and a reference's body: Delete tells the receiver that
        // the sender goes away.
        class IWeakRef : public IBasicInterface
        {
        public:
            virtual void Delete(IWeakRef* pSender) = 0;
        };
    }  // namespace detail

    template <class T>
    class WeakRef;

    class WeakRefHost : public detail::IWeakRef, private boost::noncopyable
    {
    public:
        WeakRefHost() = default;
        // Invalidates every linked body, oldest first.
        ~WeakRefHost() override;

        // T is the value's type as the reference holds it: a value is copied, a pointer or
        // reference type (Create<IFoo&>(*this)) is held as such.
        template <class T>
        WeakRef<T> Create(T value);

        // Unlinks a body that goes away first. A body that is not linked is the hard assertion
        // "i != m_binds.end()".
        void Delete(detail::IWeakRef* pBody) override;

        // How many bodies are linked: references made and not yet released.
        std::size_t BindCount() const { return m_binds.size(); }

    private:
        ThreadContextChecker m_checker;
        // Not owned: each body unlinks itself before it is freed.
        std::list<detail::IWeakRef*> m_binds;
    };

    template <class T>
    class WeakRef
    {
    public:
        class Body : public detail::IWeakRef, private boost::noncopyable
        {
        public:
            Body(detail::IWeakRef* pOwner, T value) : m_pOwner(pOwner), m_value(value) {}

            ~Body() override
            {
                if (Valid())
                {
                    m_pOwner->Delete(this);
                }
            }

            // The host tells that it goes away; any other sender is the hard assertion
            // "m_pOwner == pSender".
            void Delete(detail::IWeakRef* pSender) override
            {
                RUV_ASSERT(m_pOwner == pSender);
                m_pOwner = nullptr;
            }

            bool Valid() const { return m_pOwner != nullptr; }

            // Hard assertion "Valid()" once the host is gone.
            const T& Value() const
            {
                RUV_ASSERT(Valid());
                return m_value;
            }

        private:
            detail::IWeakRef* m_pOwner;
            T m_value;
        };

        // A reference without a body: empty.
        WeakRef() = default;
        explicit WeakRef(const boost::shared_ptr<Body>& body) : m_body(body) {}

        // Hard assertion "m_body != 0" without a body, "Valid()" once the host is gone.
        const T& Value() const
        {
            RUV_ASSERT(m_body != 0);
            return m_body->Value();
        }

        bool Empty() const { return !m_body || !m_body->Valid(); }

    private:
        boost::shared_ptr<Body> m_body;
    };

    template <class T>
    WeakRef<T> WeakRefHost::Create(T value)
    {
        m_checker.Assert();
        const boost::shared_ptr<typename WeakRef<T>::Body> pBody =
            boost::make_shared<typename WeakRef<T>::Body>(this, value);
        RUV_ASSERT(pBody != 0);
        m_binds.push_back(pBody.get());
        return WeakRef<T>(pBody);
    }

    // Self-test of the module: throws RUV::Exception naming the failed check.
    void WeakRefTest();
}  // namespace Utils
