/*
 * Checks how message threads start, run posted functions and stop, and how a pool shares out
 * tasks. A runner's init function executes on the new thread, and its captured results are read
 * once the constructor has returned or the thread has been joined. Blocked threads are held on a
 * shared future that the test releases, which makes the time-out and leave-behind paths
 * repeatable. Counters in shared pointers show whether objects and queued functions were
 * destroyed, even when those functions never ran.
 */
#include <csignal>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Utils/OutsideCall.h"
#include "Utils/SteadyMs.h"
#include "Utils/ThreadContext.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadPool.h"
#include "iCore/ThreadRunner.h"
#include "iCore/tests/iCoreTestSupport.h"

using iCore::MsgThread;
using iCore::ThreadRunnerFunc;
using iCore::ThreadRunnerFuncProfile;
using iCoreTest::LifeCounter;
using iCoreTest::Recorder;

namespace
{
    // Fields not set here keep their defaults, so a test adds only the time-outs it is about.
    ThreadRunnerFuncProfile Profile(const std::string& name, int waitThreadEnd)
    {
        ThreadRunnerFuncProfile profile;
        profile.m_name = name;
        profile.m_waitThreadEnd = waitThreadEnd;
        return profile;
    }

    // Leaving the inner block stops the thread. Init must be complete before the constructor
    // returns, and the stop must destroy a pending function without running it.
    TEST(ThreadRunnerTest, StartsWithInitDoneAndStopsByBreaking)
    {
        auto destroyed = std::make_shared<int>(0);
        auto freed = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> executed{0};
        // Plain variables are enough: init writes them on the new thread, and the test reads them
        // only after the constructor has waited for init.
        MsgThread* seen = nullptr;
        std::string name;
        {
            ThreadRunnerFunc runner(Profile("Worker", 0), [&](MsgThread& thread) {
                seen = iCore::CurrentMsgThreadPtr();
                name = thread.Name();
                // The thread owns this object, so nothing here deletes it; the destroyed counter
                // proves that the thread did.
                auto* rec = new Recorder(thread, Recorder::OwnedByThread, destroyed);
                // Queued behind a message that never lets the loop reach it before the stop.
                rec->PutFunctor([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; }, 100000, false);
            });
            EXPECT_NE(seen, nullptr);
            EXPECT_EQ(name, "Worker/HostWorker/main");
        }
        EXPECT_EQ(*destroyed, 1);
        EXPECT_EQ(executed.load(), 0);
        EXPECT_EQ(freed->load(), 1);
    }

    // With waitThreadEnd set to 1 the destructor waits for the thread to end by itself. With 0, as
    // in the test above, the pending 20 ms function would be dropped.
    TEST(ThreadRunnerTest, WaitThreadEndReturnsOnceTheThreadBrokeItself)
    {
        std::atomic<bool> broke{false};
        {
            ThreadRunnerFunc runner(Profile("SelfEnding", 1), [&](MsgThread& thread) {
                iCore::MsgThreadFnDelayed(thread, [&]() {
                    broke = true;
                    // The runner's destructor depends on this: without it the thread would not end
                    // and the wait would not return.
                    thread.Break();
                }, 20);
            });
        }
        EXPECT_TRUE(broke.load());
    }

    // The constructor gives up waiting after 1 ms and reports that through timedOut, while init
    // goes on in the background.
    TEST(ThreadRunnerTest, CreationTimeoutReturnsEarlyAndJoinsLater)
    {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> initDone{false};
        ThreadRunnerFuncProfile profile = Profile("Slow", 0);
        profile.m_createTimeoutMs = 1;
        bool timedOut = false;
        {
            ThreadRunnerFunc runner(profile, [&, released](MsgThread&) {
                released.wait();
                initDone = true;
            }, &timedOut);
            EXPECT_TRUE(timedOut);
            // Must come before JoinThread, since init is still blocked on this promise and the
            // join would wait for it.
            release.set_value();
            EXPECT_TRUE(runner.JoinThread());
        }
        EXPECT_TRUE(initDone.load());
    }

    // A stop that must not wait for good: a thread of the runner's is either done at once, kept
    // inside a call of the host program, or busy in our own code past the join time-out.
    struct LeaveBehindCase
    {
        const char* name;
        bool insideHostCall;   // the held message waits inside an OutsideCall
        bool held;             // the message thread is held at all when the stop comes
        bool ends;             // StopOrLeaveBehind's answer
        const char* why;       // the start of its reason, when left behind
        bool settledWhileHeld; // WaitForStopping's view while the thread is still held
    };

    class StopOrLeaveBehindTest : public testing::TestWithParam<LeaveBehindCase>
    {
    };

    INSTANTIATE_TEST_SUITE_P(
        Threads, StopOrLeaveBehindTest,
        testing::Values(LeaveBehindCase{"Idle", false, false, true, "", true},
                        LeaveBehindCase{"InsideHostCall", true, true, false, "inside a call of the host program", true},
                        LeaveBehindCase{"BusyInOurCode", false, true, false, "still running", false}),
        [](const testing::TestParamInfo<LeaveBehindCase>& info) { return std::string(info.param.name); });

    // Holds the thread in a chosen state, asks for a bounded stop, then releases the thread and
    // checks that it still finishes and frees its objects.
    TEST_P(StopOrLeaveBehindTest, StopsWithinItsBoundsAndKeepsALeftThreadsRunnerAlive)
    {
        const LeaveBehindCase& c = GetParam();
        ThreadRunnerFuncProfile profile = Profile("Held", 0);
        // Both bounds are far below the 5000 ms checked later, so a stop that ignored them would
        // be noticed.
        profile.m_leaveBehindOutsideMs = 100;
        profile.m_joinTimeoutMs = 300;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::promise<void> holding;
        auto destroyed = std::make_shared<int>(0);
        // The count belongs to the whole process and earlier cases may have raised it, so only the
        // difference is compared.
        const int leftBefore = ThreadRunnerFunc::LeftBehindCount();
        auto runner = std::make_unique<ThreadRunnerFunc>(profile, [&, released](MsgThread& thread) {
            new Recorder(thread, Recorder::OwnedByThread, destroyed);
            if (c.held)
            {
                // Posted with a delay rather than held in init, because the constructor waits for
                // init and would itself be stuck.
                iCore::MsgThreadFnDelayed(thread, [&, released]() {
                    // An optional lets the same function run with or without an OutsideCall. When
                    // present, the call lasts until the function returns, so it covers the wait.
                    std::optional<Utils::OutsideCall> call;
                    if (c.insideHostCall)
                    {
                        call.emplace();
                    }
                    holding.set_value();
                    released.wait();
                }, 1);
            }
        });
        if (c.held)
        {
            // Without this the stop could arrive before the thread is held, and the case would
            // behave like Idle.
            holding.get_future().wait();
        }

        const std::int64_t start = Utils::SteadyNowMs();
        std::string why;
        // The runner is handed over, so the test cannot touch it again; for a left thread it has
        // to stay alive elsewhere.
        EXPECT_EQ(ThreadRunnerFunc::StopOrLeaveBehind(std::move(runner), &why), c.ends);
        const std::int64_t took = Utils::SteadyNowMs() - start;
        EXPECT_LT(took, 5000) << "a stop with bounds waited for the held thread";
        EXPECT_EQ(ThreadRunnerFunc::LeftBehindCount() - leftBefore, c.ends ? 0 : 1);
        // Searching from position 0 makes this a prefix test, so the reason may go on after the
        // expected words.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        if (c.held)
        {
            // A thread held in a host call already counts as settled, while one busy in our own
            // code does not, although both are still blocked.
            EXPECT_EQ(ThreadRunnerFunc::WaitForStopping(50), c.settledWhileHeld);
            EXPECT_EQ(*destroyed, 0) << "the thread's objects went while it was held";
            release.set_value();
        }
        // Let go, a thread left behind runs to its end by itself, its runner still alive.
        EXPECT_TRUE(ThreadRunnerFunc::WaitForStopping(10000));
        // The held function refers to promises on this stack frame, so the test must not return
        // before the thread is through.
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return *destroyed == 1; }));
    }

    TEST(MsgThreadFnTest, PostedFunctionsRunInOrderAndBlockedRunsAtOnceOnTheThread)
    {
        MsgThread thread("Fn", Platform::Thread::NormalPriority, true, true, 0);
        std::vector<std::string> order;
        std::promise<void> done;
        iCore::MsgThreadFn(thread, [&]() { order.push_back("first"); });
        iCore::MsgThreadFn(thread, [&]() {
            iCore::MsgThreadFn(thread, [&]() {
                order.push_back("queued");
                done.set_value();
            });
            // Called from the target thread itself, so it has to run in place: waiting behind the
            // queued function would block the very thread that must run it. Hence "blocked" comes
            // before "queued".
            iCore::MsgThreadFnBlocked(thread, [&]() { order.push_back("blocked"); });
        });
        done.get_future().wait();
        iCore::MsgThreadFnBlocked(thread, [&]() {
            EXPECT_EQ(order, (std::vector<std::string>{"first", "blocked", "queued"}));
        });
    }

    // After Break the loop takes no more ordinary work, yet a strong function posted at that point
    // must still run on the thread.
    TEST(MsgThreadFnTest, StrongRunOutlivesTheLoopAndDelayedRunDoesNot)
    {
        MsgThread thread("Strong", Platform::Thread::NormalPriority, true, true, 0);
        std::atomic<int> strongRuns{0};
        std::atomic<bool> delayedRan{false};
        MsgThread* strongOn = nullptr;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            iCore::MsgThreadFnDelayed(thread, [&]() { delayedRan = true; }, 100000);
            // Comes before the strong post on purpose, so that the function is queued on a thread
            // already told to stop.
            thread.Break();
            iCore::MsgThreadFnStrong(thread, [&]() {
                ++strongRuns;
                strongOn = iCore::CurrentMsgThreadPtr();
            });
        });
        thread.Wait(false);
        EXPECT_EQ(strongRuns.load(), 1);
        EXPECT_EQ(strongOn, &thread);
        EXPECT_FALSE(delayedRan.load());
        // Once the thread has ended, nothing could run the function, and the caller learns this
        // from an exception instead of a silent loss.
        EXPECT_THROW(iCore::MsgThreadFnStrong(thread, []() {}), RUV::Exception);
    }

    TEST(MsgThreadFnTest, ContextRunsOnTheThreadAtOnceOrDelayed)
    {
        MsgThread thread("Ctx", Platform::Thread::NormalPriority, true, true, 0);
        {
            Utils::ThreadContext context = thread.CreateContext();
            EXPECT_FALSE(context.IsCurrent());
            MsgThread* ranOn = nullptr;
            // Returns after the function has run, so ranOn can be read without a lock. The delayed
            // run below does not wait and needs a promise.
            context.RunSync([&]() { ranOn = iCore::CurrentMsgThreadPtr(); }, 0xFFFFFFFFu);
            EXPECT_EQ(ranOn, &thread);
            std::promise<MsgThread*> delayed;
            context.RunAsync([&]() { delayed.set_value(iCore::CurrentMsgThreadPtr()); }, 5);
            EXPECT_EQ(delayed.get_future().get(), &thread);
        }
    }

    // From the queue a, b, a, c, removing a's tasks must leave b, c.
    TEST(ThreadPoolTest, RemoveTasksForKeepsTheOthersInOrder)
    {
        MsgThread thread("Pool", Platform::Thread::NormalPriority, true, true, 0);
        iCore::MsgThreadFnBlocked(thread, [&]() {
            Recorder a(thread), b(thread), c(thread);
            // No workers: every task stays queued.
            iCore::ThreadPool pool(0, Platform::Thread::NormalPriority);
            // Removing from an empty queue must do no harm.
            pool.RemoveTasksFor(&a);
            for (Recorder* r : {&a, &b, &a, &c})
            {
                pool.Schedule(iCore::MsgObject::CreateMsg(r, &Recorder::Record, 1, false));
            }
            pool.RemoveTasksFor(&a);
            ASSERT_EQ(pool.QueuedCount(), 2u);
            // Despite its name, PeekTask takes the task out of the queue: the second call returns
            // the next one. The caller then owns the message and has to delete it.
            iCore::MsgBase* first = pool.PeekTask();
            iCore::MsgBase* second = pool.PeekTask();
            EXPECT_TRUE(first->IsDestinationTo(&b));
            EXPECT_TRUE(second->IsDestinationTo(&c));
            delete first;
            delete second;
        });
    }

    // Three workers get four blocking tasks, so three start and one has to wait until a worker is
    // free.
    TEST(ThreadPoolTest, WorkersRunTasksUpToTheLimit)
    {
        MsgThread thread("Pool", Platform::Thread::NormalPriority, true, true, 0);
        iCore::MsgThreadFnBlocked(thread, [&]() {
            Recorder target(thread);
            // Declared outside the pool's block, so the promise and counters outlive the workers
            // that use them.
            std::promise<void> release;
            auto released = release.get_future().share();
            std::atomic<int> started{0};
            std::atomic<int> finished{0};
            {
                iCore::ThreadPool pool(3, Platform::Thread::NormalPriority);
                for (int i = 0; i < 4; ++i)
                {
                    pool.Schedule(target.CreateFunctorMsg([&, released]() {
                        ++started;
                        released.wait();
                        ++finished;
                    }));
                }
                // This polls on the target's own thread. The tasks start all the same, which shows
                // that they run on the workers and not on that thread.
                EXPECT_TRUE(iCoreTest::WaitFor([&]() { return started.load() == 3; }));
                EXPECT_EQ(pool.WorkerCount(), 3u);
                EXPECT_EQ(pool.QueuedCount(), 1u);
                release.set_value();
                EXPECT_TRUE(iCoreTest::WaitFor([&]() { return finished.load() == 4; }));
            }
        });
    }

    // Covers a negative time-out and also a runner created with an empty function; both must end
    // the process.
    TEST(ThreadRunnerDeathTest, NegativeTimeoutIsFatal)
    {
        EXPECT_EXIT(ThreadRunnerFunc::Timeout(-1, 0xFFFFFFFFu), testing::KilledBySignal(SIGTERM), "value >= 0");
        EXPECT_EXIT(ThreadRunnerFunc(Profile("NoFn", 0), ThreadRunnerFunc::RunFn()),
                    testing::KilledBySignal(SIGTERM), "fn");
    }
}  // namespace
