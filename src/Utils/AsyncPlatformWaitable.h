#pragma once

// A waiter: one thread of its own that blocks in a waitable and reports, through a cross-thread
// reference, when the awaited condition occurred.
//
//     Utils::AsyncWaitableSetup setup;
//     setup.m_callback = m_host.MakeRef([this]() { OnParentGone(); });
//     m_waiter = Utils::AsyncWaitable(std::move(result.m_waitable), setup);
//
// The callback is posted at most once, and never once the waiter's destruction has begun.
// Destroying the waiter stops the wait (see m_keepWaitingOnDestroy) and waits for its thread, so
// it blocks for at most one bounded wait of a waitable that cannot be broken.

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Platform/PlatformWaitable.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    struct AsyncWaitableSetup
    {
        // Posted when the wait ends by itself. The default one ignores the call.
        CtRefImpl::CrossThreadRef<boost::function<void()>> m_callback{false};
        // True: destruction neither breaks nor stops the wait; it waits until the condition occurs.
        bool m_keepWaitingOnDestroy = false;
        // Length of each bounded wait of a waitable whose Break cannot end a wait without limit;
        // it bounds how long destruction takes. Negative is a hard assertion.
        int m_pollIntervalMs = 300;
        // Display name of the waiter thread; empty for "AsyncWaitable".
        std::string m_threadName;
    };

    // Any thread: takes the waitable (null is the hard assertion "m_waitable") and returns once the
    // waiter thread runs. Destroy the result on any thread but the waiter's own.
    std::unique_ptr<IVirtualDestroy> AsyncWaitable(std::unique_ptr<Platform::IBreakingWaitable> waitable,
                                                   const AsyncWaitableSetup& setup);
}  // namespace Utils
