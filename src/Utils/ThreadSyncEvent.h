#pragma once

#include <condition_variable>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"
#include "Utils/AtomicInt.h"

namespace Utils
{
    // One-shot event between two threads: one thread waits, another signals once. With the check
    // on (the default) only the creating thread may wait and it may not signal.
    //
    // A signal is never lost: Ready called before Wait blocks the signalling thread until the
    // waiter has entered Wait, and that Wait then returns true at once. Ready after a Wait that
    // timed out returns without blocking. An event must be signalled before it is destroyed.
    //
    // Shared use goes through boost::shared_ptr and the static Ready, so that the signalling side
    // keeps the event alive until its Ready has returned.
    class ThreadSyncEvent : private boost::noncopyable
    {
    public:
        explicit ThreadSyncEvent(bool checkWaitThread = true);
        // Destroying an event that was never signalled is a hard assertion.
        ~ThreadSyncEvent();

        // Waits up to timeoutMs (0xFFFFFFFF: without limit) for the signal; true when signalled.
        // Waiting again after a first Wait is allowed: it returns true once the event is signalled.
        bool Wait(Platform::dword timeoutMs);

        // The waiter may destroy the event as soon as its Wait returns, possibly before this call
        // has left the event: a signaller that does not co-own the event uses the static Ready.
        void Ready();
        // Holds its own reference to the event for the duration of the call; an empty pointer is a
        // hard assertion.
        static void Ready(const boost::shared_ptr<ThreadSyncEvent>& event);

    private:
        friend class ThreadContext;

        // Lets a never-used event be destroyed: for a creator whose post failed before anyone
        // could signal.
        void Abandon() { m_readyDone.AtomicStore(1); }

        std::mutex m_mutex;
        std::condition_variable m_cond;
        boost::optional<Platform::Thread::ThreadID> m_waitThreadID;
        AtomicInt m_readyDone;
        // Guarded by m_mutex.
        bool m_signalled;
        bool m_waitEntered;
    };
}  // namespace Utils
