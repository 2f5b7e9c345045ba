/*
 * Drives waiter threads with a fake waitable whose condition the tests fire by hand, and counts
 * the callbacks that arrive on a separate message thread. Most cases run for two kinds of
 * waitable: one waited on in bounded steps, and one that can be broken and so is waited on once
 * without limit. The fake's state is shared with the test, which can therefore still read it after
 * the waiter has destroyed the waitable.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport/TestHelpers.h"
#include "Utils/AsyncPlatformWaitable.h"
#include "UtilsHL/tests/WaitTestSupport.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/iCoreTestSupport.h"

using WaitTest::CallCounter;
using WaitTest::FakeWaitState;

namespace
{
    // The counter lives on `thread`: it is created, referenced and destroyed there, while the
    // tests run on another thread.
    class AsyncWaitableTest : public ::testing::Test
    {
    protected:
        AsyncWaitableTest() : thread("Sink", Platform::Thread::NormalPriority, true, true, 0)
        {
            counter = iCoreTest::CreateOn<CallCounter>(thread);
        }
        // The destructor body runs before the members go, so the message thread still exists to
        // destroy the counter.
        ~AsyncWaitableTest() override { iCoreTest::DestroyOn(thread, counter); }

        Utils::AsyncWaitableSetup Setup(int pollIntervalMs = 40, bool keepWaitingOnDestroy = false,
                                        const std::string& threadName = std::string())
        {
            Utils::AsyncWaitableSetup setup;
            // The reference is made on the counter's own thread, and RunOn hands it back to the
            // test.
            setup.m_callback = iCoreTest::RunOn(thread, [this]() { return counter->MakeRef(); });
            setup.m_pollIntervalMs = pollIntervalMs;
            setup.m_keepWaitingOnDestroy = keepWaitingOnDestroy;
            setup.m_threadName = threadName;
            return setup;
        }

        // Calls from the waiter have reached the sink's thread once this returns.
        int CallsSoFar()
        {
            // The empty function runs behind the calls posted before it. Tests reset the waiter
            // first, so no later call can follow and the count is final.
            iCoreTest::RunOn(thread, []() {});
            return counter->calls.load();
        }

        iCore::MsgThread thread;
        CallCounter* counter = nullptr;
    };

    // The state letter of a thread of this process ('R' running, 'S' sleeping, ...); '?' when gone.
    char ThreadState(pid_t tid)
    {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The thread name stands in parentheses and may itself hold spaces or a ')', so the last
        // one counts: in "12 (a) b) S 1" the state is two characters after it, 'S'. An unreadable
        // file leaves the text empty and gives '?'.
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
    }

    // Whether the waitable can end a wait from outside decides how it is waited on, so the
    // expected intervals and breaks depend on it.
    struct WaitKind
    {
        const char* name;
        bool breakSupported;
    };
    const WaitKind c_waitKinds[] = {{"polled", false}, {"breakable", true}};

    TEST_F(AsyncWaitableTest, ConditionPostsTheCallbackOnceToTheHostThread)
    {
        for (const WaitKind& kind : c_waitKinds)
        {
            SCOPED_TRACE(kind.name);
            // Both kinds run within one test and share the fixture's counter.
            counter->calls = 0;
            auto state = std::make_shared<FakeWaitState>(kind.breakSupported);
            auto waiter = Utils::AsyncWaitable(WaitTest::MakeFake(state), Setup(40));
            // Several bounded steps pass before the condition, or the one wait without limit.
            ASSERT_TRUE(state->WaitUntil([&]() { return state->intervals.size() >= (kind.breakSupported ? 1u : 3u); }));
            state->Fire();
            ASSERT_TRUE(iCoreTest::WaitFor([&]() { return counter->calls.load() == 1; }));
            // Ends the waiter before the count is read again, so a second post would show up
            // below.
            waiter.reset();

            EXPECT_EQ(CallsSoFar(), 1);
            EXPECT_TRUE(counter->onOwnThread.load());
            EXPECT_TRUE(state->Read(&FakeWaitState::destroyed));
            EXPECT_FALSE(state->Read(&FakeWaitState::destroyedWhileWaiting));
            const std::vector<Platform::dword> intervals = state->Read(&FakeWaitState::intervals);
            if (kind.breakSupported)
            {
                EXPECT_EQ(intervals, std::vector<Platform::dword>{Platform::Interval::Infinite});
            }
            else
            {
                // The number of steps depends on timing, so the list is compared with one of its
                // own length filled with 40.
                EXPECT_EQ(intervals, std::vector<Platform::dword>(intervals.size(), 40u));
            }
        }
    }

    TEST(AsyncWaitable, WithoutCallbackTheConditionEndsTheWaitQuietly)
    {
        auto state = std::make_shared<FakeWaitState>(false);
        auto waiter = Utils::AsyncWaitable(WaitTest::MakeFake(state), Utils::AsyncWaitableSetup());
        ASSERT_TRUE(state->WaitUntil([&]() { return state->waiting; }));
        state->Fire();
        // The thread must end by itself once the condition occurs, before the waiter object is
        // reset.
        ASSERT_TRUE(iCoreTest::WaitFor([]() { return WaitTest::RunningThreadsNamed("AsyncWaitable") == 0; }));
        waiter.reset();
        EXPECT_TRUE(state->Read(&FakeWaitState::destroyed));
    }

    TEST_F(AsyncWaitableTest, WaiterThreadIsNamedAfterTheSetup)
    {
        // An empty name falls back to "AsyncWaitable"; "/main" is appended in both cases.
        const std::pair<std::string, std::string> cases[] = {{"", "AsyncWaitable/main"}, {"Watcher", "Watcher/main"}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.first);
            auto state = std::make_shared<FakeWaitState>(false);
            auto waiter = Utils::AsyncWaitable(WaitTest::MakeFake(state), Setup(40, false, c.first));
            ASSERT_TRUE(state->WaitUntil([&]() { return !state->intervals.empty(); }));
            EXPECT_EQ(state->Read(&FakeWaitState::threadName), c.second);
        }
    }

    TEST_F(AsyncWaitableTest, DestroyStopsTheWaitAndPostsNothing)
    {
        for (const WaitKind& kind : c_waitKinds)
        {
            SCOPED_TRACE(kind.name);
            auto state = std::make_shared<FakeWaitState>(kind.breakSupported);
            // A long step: a polled waiter ends at the end of the step it is in.
            auto waiter = Utils::AsyncWaitable(WaitTest::MakeFake(state), Setup(300));
            // The waiter has to be inside a wait, or the destruction would not show that it can
            // end one.
            ASSERT_TRUE(state->WaitUntil([&]() { return state->waiting; }));
            waiter.reset();

            EXPECT_EQ(CallsSoFar(), 0);
            // Only a waitable that says it can end a wait without limit is broken; the other is
            // stopped between its steps.
            EXPECT_EQ(state->Read(&FakeWaitState::breaks), kind.breakSupported ? 1 : 0);
            EXPECT_TRUE(state->Read(&FakeWaitState::destroyed));
            EXPECT_FALSE(state->Read(&FakeWaitState::destroyedWhileWaiting));
        }
    }

    // With the keep-waiting setting the destructor blocks until the condition occurs, so it runs
    // on a second thread while the test fires the condition from this one.
    TEST_F(AsyncWaitableTest, KeepWaitingOnDestroyWaitsForTheConditionAndPostsNothing)
    {
        for (const WaitKind& kind : c_waitKinds)
        {
            SCOPED_TRACE(kind.name);
            auto state = std::make_shared<FakeWaitState>(kind.breakSupported);
            auto waiter = Utils::AsyncWaitable(WaitTest::MakeFake(state), Setup(40, true));
            ASSERT_TRUE(state->WaitUntil([&]() { return state->waiting; }));
            // Zero means that the destroying thread has not started yet; it stores its id just
            // before the reset.
            std::atomic<pid_t> destroyer{0};
            auto destroyed = std::async(std::launch::async, [&waiter, &destroyer]() {
                destroyer = ::gettid();
                waiter.reset();
            });

            // Several polled steps pass, and the destruction is still waiting for the condition.
            ASSERT_TRUE(state->WaitUntil([&]() { return state->intervals.size() >= (kind.breakSupported ? 1u : 8u); }));
            // The condition comes only once the destruction has begun: a condition before it is
            // rightly posted. Its thread sleeps from then on, in the join of the waiter's thread.
            ASSERT_TRUE(iCoreTest::WaitFor([&]() { return destroyer != 0 && ThreadState(destroyer) == 'S'; }));
            // 200 ms is five steps of 40 ms, enough for a polled waiter to have stopped if it were
            // going to.
            EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
            EXPECT_FALSE(state->Read(&FakeWaitState::destroyed));
            state->Fire();
            ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);

            // The condition did occur, but during the destruction, so it ends the wait without a
            // call.
            EXPECT_EQ(CallsSoFar(), 0);
            // Even the breakable waitable is left to finish its wait.
            EXPECT_EQ(state->Read(&FakeWaitState::breaks), 0);
            EXPECT_TRUE(state->Read(&FakeWaitState::destroyed));
        }
    }

    TEST_F(AsyncWaitableTest, WaitThatGivesUpAtOnceIsRepeatedOncePerInterval)
    {
        auto state = std::make_shared<FakeWaitState>(false);
        // The fake's wait now returns at once without its condition, so the waiter itself has to
        // let the rest of the interval pass.
        state->failAtOnce = true;
        auto waiter = Utils::AsyncWaitable(WaitTest::MakeFake(state), Setup(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        waiter.reset();

        // About five; a spinning waiter makes many thousands.
        const std::size_t waits = state->Read(&FakeWaitState::intervals).size();
        // The bounds are wide because the count depends on scheduling: 500 ms at 100 ms each is
        // about five, and anything from one to ten passes.
        EXPECT_GE(waits, 1u);
        EXPECT_LE(waits, 10u);
        EXPECT_EQ(CallsSoFar(), 0);
    }

    // A null waitable is refused by an assertion, even with a default setup that has no callback.
    TEST(AsyncWaitableDeathTest, NullWaitableIsFatal)
    {
        EXPECT_EXIT(Utils::AsyncWaitable(nullptr, Utils::AsyncWaitableSetup()), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("m_waitable"));
    }
}  // namespace
