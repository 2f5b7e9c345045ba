#pragma once

#include <boost/function.hpp>

namespace Utils
{
    // Holds a mutex (anything with lock() and unlock(): Platform::Mutex, Platform::NamedMutexEx)
    // from construction to destruction. Movable, so that a function may return a held lock; the
    // moved-from guard releases nothing. An exception escaping the unlock halts the process.
    class LockGuard
    {
    public:
        template <class TMutex>
        explicit LockGuard(TMutex& mutex)
        {
            mutex.lock();
            m_release = [&mutex]() { mutex.unlock(); };
        }

        LockGuard(LockGuard&& other) noexcept;
        LockGuard& operator=(LockGuard&& other) = delete;
        LockGuard(const LockGuard&) = delete;
        LockGuard& operator=(const LockGuard&) = delete;

        ~LockGuard();

    private:
        // Empty: nothing to release.
        boost::function<void()> m_release;
    };
}  // namespace Utils
