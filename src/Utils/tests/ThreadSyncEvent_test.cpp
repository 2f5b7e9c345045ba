/*
 * Checks a one-shot hand-over between two threads, in which one calls Ready and the other calls
 * Wait on a shared event. The tests cover both orders of arrival, a wait that times out before the
 * signal, and many hand-overs in a row. Ready blocks until the other side has entered Wait, or
 * returns at once if that wait has already timed out. The last test runs forbidden uses in child
 * processes and matches the assertion text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "Utils/ThreadSyncEvent.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using Utils::ThreadSyncEvent;

    using TestSupport::c_noTimeLimit;

    TEST(ThreadSyncEventTest, ReadyBeforeWaitIsKeptAndBlocksUntilTheWait)
    {
        auto event = boost::make_shared<ThreadSyncEvent>();
        std::promise<void> aboutToSignal;
        std::atomic<bool> readyReturned(false);
        std::thread signaller([&]() {
            aboutToSignal.set_value();
            ThreadSyncEvent::Ready(event);
            readyReturned = true;
        });
        // This shows that the signaller is running, not that it is already inside Ready. The check
        // below holds in both cases.
        aboutToSignal.get_future().wait();
        // Ready cannot return before this thread has entered Wait.
        EXPECT_FALSE(readyReturned.load());
        EXPECT_TRUE(event->Wait(c_noTimeLimit));
        signaller.join();
        EXPECT_TRUE(readyReturned.load());
    }

    TEST(ThreadSyncEventTest, ReadyWhileWaitingWakesTheWaiter)
    {
        auto event = boost::make_shared<ThreadSyncEvent>();
        std::thread signaller([event]() { ThreadSyncEvent::Ready(event); });
        EXPECT_TRUE(event->Wait(c_noTimeLimit));
        signaller.join();
    }

    TEST(ThreadSyncEventTest, TimeOutThenLateReadyCompletesWithoutBlocking)
    {
        // Timeout 0 covers a wait that gives up at once, timeout 1 one that really waits first.
        for (Platform::dword timeout : {0u, 1u})
        {
            auto event = boost::make_shared<ThreadSyncEvent>();
            EXPECT_FALSE(event->Wait(timeout)) << timeout;
            // join() returns only if Ready does not wait for a second Wait.
            std::thread signaller([event]() { ThreadSyncEvent::Ready(event); });
            signaller.join();
            // A second Wait sees the signal.
            EXPECT_TRUE(event->Wait(0)) << timeout;
        }
    }

    TEST(ThreadSyncEventTest, UncheckedEventMayBeWaitedByAnotherThread)
    {
        // Passing false lifts the rule that the thread which created the event must be the one to
        // wait on it. The death test below shows that rule enforced on a default event.
        auto event = boost::make_shared<ThreadSyncEvent>(false);
        std::thread waiter([event]() { EXPECT_TRUE(event->Wait(c_noTimeLimit)); });
        ThreadSyncEvent::Ready(event);
        waiter.join();
    }

    // Many hand-overs in a row, with the waiter dropping its reference as soon as Wait returns: a
    // lost signal hangs, a signaller touching a freed event crashes.
    TEST(ThreadSyncEventTest, RepeatedHandOversLoseNoSignal)
    {
        for (int i = 0; i < 300; ++i)
        {
            auto event = boost::make_shared<ThreadSyncEvent>();
            // The lambda is mutable so that it can reset its own captured reference. Either thread
            // may therefore be the last owner.
            std::thread signaller([event]() mutable {
                ThreadSyncEvent::Ready(event);
                event.reset();
            });
            ASSERT_TRUE(event->Wait(c_noTimeLimit));
            event.reset();
            signaller.join();
        }
    }

    TEST(ThreadSyncEventDeathTest, MisuseIsAHardAssertion)
    {
        // By default the creating thread is the expected waiter, so a Wait from another thread
        // asserts.
        EXPECT_EXIT(
            {
                auto event = boost::make_shared<ThreadSyncEvent>();
                std::thread other([event]() { event->Wait(0); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), "Platform::Thread::GetCurrentThreadID\\(\\) == m_waitThreadID.get\\(\\)");
        // The reverse rule: the expected waiter may not signal itself, since it could not be in
        // Wait at the same time.
        EXPECT_EXIT(
            {
                ThreadSyncEvent event;
                event.Ready();
            },
            testing::KilledBySignal(SIGTERM), "Platform::Thread::GetCurrentThreadID\\(\\) != m_waitThreadID.get\\(\\)");
        // Destroying an event on which Ready has not completed asserts too.
        EXPECT_EXIT({ ThreadSyncEvent event; }, testing::KilledBySignal(SIGTERM), "m_readyDone.Get\\(\\)");
        EXPECT_EXIT(ThreadSyncEvent::Ready(boost::shared_ptr<ThreadSyncEvent>()), testing::KilledBySignal(SIGTERM),
                    ">>>\nevent\n<<<");
    }
}  // namespace
