/*
 * Checks the helpers that run functions on other threads: a one-shot thread, a blocking queue, a
 * worker thread with a queue of its own, and a call watched by a time limit. The tests avoid
 * sleeping; they order threads through handles, joins, promises and synchronous calls, which also
 * makes it valid to read plain variables afterwards. Empty functions and escaping exceptions end
 * the process and are checked by death tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/PlatformThread.h"
#include "Utils/BackgroundThread.h"
#include "Utils/ThreadRunFn.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using TestSupport::c_noTimeLimit;

    TEST(ThreadRunFnTest, RunsOnANamedThreadAndTheHandleWaitsForIt)
    {
        struct Case
        {
            std::string name;
            std::string expected;
        };
        // An empty name falls back to "ThreadRunFn"; in both cases "/main" is appended.
        const Case cases[] = {{"", "ThreadRunFn/main"}, {"Waiter", "Waiter/main"}};
        for (const Case& c : cases)
        {
            std::string seenName;
            std::vector<std::string> order;
            auto handle = Utils::CreateThreadRunFn(
                [&]() {
                    seenName = Platform::Thread::GetCurrentThreadName();
                    order.push_back("fn");
                },
                c.name, [&]() { order.push_back("complete"); });
            // Releasing the handle waits for the thread, completion included, so seenName and
            // order can be read without a lock.
            handle.reset();
            EXPECT_EQ(seenName, c.expected);
            EXPECT_EQ(order, (std::vector<std::string>{"fn", "complete"}));
        }
    }

    // The pattern fixes the order as well: the completion's output must come before the halt
    // message.
    TEST(ThreadRunFnDeathTest, CompletionRunsWhenTheFunctionThrowsThenTheProcessHalts)
    {
        EXPECT_EXIT(
            {
                auto handle = Utils::CreateThreadRunFn([]() { throw std::runtime_error("body failed"); }, "Thrower",
                                                       []() { std::fputs("completion ran\n", stderr); });
            },
            testing::KilledBySignal(SIGTERM), "completion ran(.|\n)*Halt on unexpected exception");
        EXPECT_EXIT(Utils::CreateThreadRunFn(boost::function<void()>(), "", boost::function<void()>()),
                    testing::KilledBySignal(SIGTERM), ">>>\nfn\n<<<");
    }

    TEST(MutexedQueueTest, GetWaitsUpToItsLimit)
    {
        Utils::MutexedQueue<int> queue;
        // A limit of 0 polls without waiting; an empty result means nothing arrived in time.
        EXPECT_FALSE(queue.Get(0));
        EXPECT_FALSE(queue.Get(1));
        queue.Put(1);
        queue.Put(2);
        // value_or(0) turns a missing item into 0, which is never put into the queue, so a timeout
        // cannot pass for a value.
        EXPECT_EQ(queue.Get(0).value_or(0), 1);
        EXPECT_EQ(queue.Get(c_noTimeLimit).value_or(0), 2);

        std::thread putter([&queue]() { queue.Put(3); });
        // Correct whichever thread is first: the item is either already queued or Get waits for
        // it.
        EXPECT_EQ(queue.Get(c_noTimeLimit).value_or(0), 3);
        putter.join();
        std::thread laterPutter([&queue]() { queue.Put(4); });
        EXPECT_EQ(queue.Get(600000).value_or(0), 4);
        laterPutter.join();
    }

    TEST(WorkerThreadTest, RunsFunctionsInOrderOnItsThread)
    {
        auto worker = Utils::CreateWorkerThread("Worker");
        std::vector<int> order;
        Platform::Thread::ThreadID workerId = nullptr;
        for (int i = 0; i < 5; ++i)
        {
            worker->Exec([&order, i]() { order.push_back(i); });
        }
        // Queued behind the five functions, so its return proves they have finished, and order and
        // workerId can be read here.
        EXPECT_TRUE(worker->ExecSync([&]() { workerId = Platform::Thread::GetCurrentThreadID(); }, c_noTimeLimit));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_NE(workerId, Platform::Thread::GetCurrentThreadID());
    }

    // A synchronous call made on the worker itself cannot wait for its turn, since the worker is
    // busy with the caller. It runs at once, ahead of "queued", and succeeds even with a limit of
    // 0.
    TEST(WorkerThreadTest, ExecSyncOnTheWorkerRunsAheadOfTheQueue)
    {
        auto worker = Utils::CreateWorkerThread("Worker");
        Utils::IWorkerThread* w = worker.get();
        std::vector<std::string> order;
        worker->ExecSync(
            [&]() {
                w->Exec([&]() { order.push_back("queued"); });
                EXPECT_TRUE(w->ExecSync([&]() { order.push_back("sync"); }, 0));
            },
            c_noTimeLimit);
        // An empty task placed behind "queued"; once it returns, that entry is in order.
        worker->ExecSync([]() {}, c_noTimeLimit);
        EXPECT_EQ(order, (std::vector<std::string>{"sync", "queued"}));
    }

    // A timeout ends only the caller's wait, and the function stays queued. The two timed-out
    // functions and the three posted ones make the 5 expected at the end.
    TEST(WorkerThreadTest, TimedOutFunctionStillRunsAndDestructionRunsTheQueue)
    {
        std::atomic<int> ran(0);
        {
            auto worker = Utils::CreateWorkerThread("Worker");
            std::promise<void> release;
            auto released = std::make_shared<std::shared_future<void>>(release.get_future().share());
            // Blocks the worker so that the synchronous calls below cannot be served within their
            // limits.
            worker->Exec([released]() { released->wait(); });
            EXPECT_FALSE(worker->ExecSync([&ran]() { ++ran; }, 0));
            EXPECT_FALSE(worker->ExecSync([&ran]() { ++ran; }, 1));
            for (int i = 0; i < 3; ++i)
            {
                worker->Exec([&ran]() { ++ran; });
            }
            // Set only after both timeouts were seen, so their outcome does not depend on timing.
            release.set_value();
        }
        // The worker was destroyed at the end of the block above, and its destructor ran what was
        // still queued before returning.
        EXPECT_EQ(ran.load(), 5);
    }

    TEST(WorkerThreadTest, BackgroundThreadRunsPostedWork)
    {
        std::promise<std::string> done;
        Utils::ExecOnBackgroundThread([&done]() { done.set_value(Platform::Thread::GetCurrentThreadName()); });
        EXPECT_EQ(done.get_future().get(), "UtilsBackThread/main");
    }

    TEST(WorkerThreadDeathTest, EmptyFunctionsAreHardAssertions)
    {
        EXPECT_EXIT(Utils::CreateWorkerThread("Worker")->Exec(boost::function<void()>()),
                    testing::KilledBySignal(SIGTERM), ">>>\nf\n<<<");
        EXPECT_EXIT(Utils::CreateWorkerThread("Worker")->ExecSync(boost::function<void()>(), 0),
                    testing::KilledBySignal(SIGTERM), ">>>\nf\n<<<");
    }

    TEST(RunWithTimeoutTest, FunctionWithinTheLimitNeverCallsOnError)
    {
        bool ran = false;
        std::atomic<bool> error(false);
        // The flag is atomic because onError runs on another thread, while ran is read only after
        // RunWithTimeout has returned.
        Utils::RunWithTimeout([&ran]() { ran = true; }, 600000, [&error]() { error = true; });
        EXPECT_TRUE(ran);
        EXPECT_FALSE(error.load());
    }

    TEST(RunWithTimeoutTest, OverdueFunctionSeesOnErrorOnTheWatchdog)
    {
        // A limit of zero or below counts as overdue too, so onError is called for all three
        // values.
        for (int limit : {0, -5, 1})
        {
            std::promise<std::string> errorSeen;
            auto seen = errorSeen.get_future();
            std::string watchdogName;
            // fn returns only once onError has run, which proves it ran while fn was running.
            Utils::RunWithTimeout([&seen, &watchdogName]() { watchdogName = seen.get(); }, limit,
                                  [&errorSeen]() { errorSeen.set_value(Platform::Thread::GetCurrentThreadName()); });
            EXPECT_EQ(watchdogName, "RunWithTimeout/main") << limit;
        }
    }

    TEST(RunWithTimeoutDeathTest, MisuseIsAHardAssertion)
    {
        EXPECT_EXIT(Utils::RunWithTimeout(boost::function<void()>(), 0, []() {}), testing::KilledBySignal(SIGTERM),
                    ">>>\nfn\n<<<");
        // The promise is never fulfilled, so fn cannot finish by itself and the empty onError is
        // what ends the process.
        EXPECT_EXIT(
            {
                std::promise<void> never;
                auto f = never.get_future();
                Utils::RunWithTimeout([&f]() { f.wait(); }, 0, boost::function<void()>());
            },
            testing::KilledBySignal(SIGTERM), ">>>\nonError\n<<<");
    }
}  // namespace
