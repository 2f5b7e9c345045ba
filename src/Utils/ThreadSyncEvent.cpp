/*
 * Passes one signal between two threads as a handshake: Wait and Ready each set a flag under the
 * same mutex and wait for the flag of the other side. Neither flag is cleared again, so a later
 * Wait on a signalled event returns at once.
 */
#include "Utils/ThreadSyncEvent.h"

#include <chrono>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    ThreadSyncEvent::ThreadSyncEvent(bool checkWaitThread) : m_signalled(false), m_waitEntered(false)
    {
        if (checkWaitThread)
        {
            m_waitThreadID = Platform::Thread::GetCurrentThreadID();
        }
    }

    ThreadSyncEvent::~ThreadSyncEvent() { RUV_ASSERT_MSG(m_readyDone.AtomicLoad() != 0, "m_readyDone.Get()"); }

    bool ThreadSyncEvent::Wait(Platform::dword timeoutMs)
    {
        if (m_waitThreadID)
        {
            RUV_ASSERT(Platform::Thread::GetCurrentThreadID() == m_waitThreadID.get());
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_waitEntered)
        {
            m_waitEntered = true;
            // A Ready that came first is blocked until the waiter arrives.
            m_cond.notify_all();
        }
        if (timeoutMs == 0xFFFFFFFFu)
        {
            m_cond.wait(lock, [this]() { return m_signalled; });
            return true;
        }
        // Fixed once, so spurious wake-ups do not lengthen the wait. A timeout of 0 merely tests
        // the flag.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        return m_cond.wait_until(lock, deadline, [this]() { return m_signalled; });
    }

    void ThreadSyncEvent::Ready()
    {
        if (m_waitThreadID)
        {
            RUV_ASSERT(Platform::Thread::GetCurrentThreadID() != m_waitThreadID.get());
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_signalled = true;
        // Set before the waiter can run on: it may destroy the event as soon as Wait returns.
        m_readyDone.AtomicStore(1);
        m_cond.notify_all();
        // Waiting releases the mutex, which lets a late waiter enter Wait. If no thread ever calls
        // Wait, this blocks for good.
        m_cond.wait(lock, [this]() { return m_waitEntered; });
    }

    void ThreadSyncEvent::Ready(const boost::shared_ptr<ThreadSyncEvent>& event)
    {
        RUV_ASSERT(event);
        const boost::shared_ptr<ThreadSyncEvent> keep(event);
        keep->Ready();
    }
}  // namespace Utils
