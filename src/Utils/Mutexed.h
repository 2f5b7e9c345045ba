#pragma once

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    // A value reachable only through a locked proxy. Copies of a Mutexed share one value and one
    // mutex. With a recursive TMutex (Platform::MutexRecursive, what every user takes) a thread that
    // holds a Ptr may take another Ptr of the same value.
    //
    //     Utils::Mutexed<std::set<std::string>, Platform::MutexRecursive> keys(std::set<std::string>{});
    //     keys.LockPtr()->insert("a");  // the lock is held until the end of the full expression
    template <class T, class TMutex>
    class Mutexed
    {
    public:
        class Body
        {
        public:
            explicit Body(T&& value) : m_value(std::move(value)) {}

            TMutex m_mutex;
            T m_value;
        };

        // Holds the body's mutex for its whole life.
        class Ptr
        {
        public:
            explicit Ptr(Body* p) : m_p(p)
            {
                RUV_ASSERT(m_p != 0);
                m_p->m_mutex.lock();
            }

            Ptr(Ptr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
            Ptr(const Ptr&) = delete;
            Ptr& operator=(const Ptr&) = delete;
            Ptr& operator=(Ptr&&) = delete;

            ~Ptr()
            {
                if (m_p != nullptr)
                {
                    m_p->m_mutex.unlock();
                }
            }

            T* operator->() const
            {
                RUV_ASSERT(m_p != 0);
                return &m_p->m_value;
            }

            T& operator*() const
            {
                RUV_ASSERT(m_p != 0);
                return m_p->m_value;
            }

        private:
            Body* m_p;
        };

        explicit Mutexed(T value) : m_body(boost::make_shared<Body>(std::move(value))) {}

        Ptr LockPtr() const { return Ptr(m_body.get()); }

    private:
        boost::shared_ptr<Body> m_body;
    };

    // Self-test of the template; a failed check throws RUV::TutException.
    void MutexedTest();
}  // namespace Utils
