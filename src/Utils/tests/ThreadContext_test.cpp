/*
 * Tests contexts that run jobs on a chosen thread through a runner function, the detector that
 * ends the process when threads would wait for each other, and a checker that ties an object to
 * its thread. The fixture uses a real worker thread whose queue can be blocked, so the order of
 * posting, cancelling and running is controlled. Cases that would hang or break a rule run as
 * death tests in a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "Utils/BackgroundThread.h"
#include "Utils/ThreadContext.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using Utils::ThreadContext;
    using ThreadID = Platform::Thread::ThreadID;

    using TestSupport::c_noTimeLimit;

    // A context over a worker thread: the runner posts to the worker's queue.
    class WorkerContextTest : public testing::Test
    {
    protected:
        WorkerContextTest() : m_worker(Utils::CreateWorkerThread("Worker")) {}

        ThreadContext::RunFn Runner()
        {
            // The runner keeps a plain pointer, so contexts made from it must not outlive the
            // worker. Contexts local to a test body meet this, as the fixture's members are
            // destroyed later.
            Utils::IWorkerThread* worker = m_worker.get();
            return [worker](const boost::function<void()>& fn, int) { worker->Exec(fn); };
        }

        // Waits without limit for a job on the worker, so it must be called before BlockWorker(),
        // not while the block is in force.
        ThreadID WorkerId()
        {
            ThreadID id = nullptr;
            m_worker->ExecSync([&id]() { id = Platform::Thread::GetCurrentThreadID(); }, c_noTimeLimit);
            return id;
        }

        // Blocks the worker until the returned promise is fulfilled.
        std::promise<void> BlockWorker()
        {
            // The caller has to keep the promise alive for as long as the block is needed:
            // destroying it unfulfilled also makes the future ready and frees the worker. The
            // posted job shares ownership of the future, so it may run after this function has
            // returned.
            std::promise<void> release;
            auto released = std::make_shared<std::shared_future<void>>(release.get_future().share());
            m_worker->Exec([released]() { released->wait(); });
            return release;
        }

        // An empty synchronous job acts as a barrier: once it has run, the jobs queued before it
        // are done.
        void Flush() { m_worker->ExecSync([]() {}, c_noTimeLimit); }

        std::unique_ptr<Utils::IWorkerThread> m_worker;
    };

    TEST_F(WorkerContextTest, ThreadIdIsGivenTakenHereOrAskedFromTheThread)
    {
        const ThreadID workerId = WorkerId();
        // Neither an id nor the flag is given, so the context has to find its thread by running a
        // job there. This needs a worker that is not blocked.
        ThreadContext asked(Runner());
        EXPECT_EQ(asked.GetRunThreadId(), workerId);
        EXPECT_FALSE(asked.IsCurrent());

        ThreadContext given(Runner(), false, workerId);
        EXPECT_FALSE(given.IsCurrent());

        // The flag makes the calling thread the context's own, even though the runner would post
        // to the worker.
        ThreadContext here(Runner(), true);
        EXPECT_TRUE(here.IsCurrent());
    }

    TEST_F(WorkerContextTest, RunSyncRunsOnTheThreadAndReturnsAfterIt)
    {
        ThreadContext context(Runner());
        ThreadID ranOn = nullptr;
        int value = 0;
        // Capturing locals by reference works because RunSync returns after the job has finished.
        context.RunSync(
            [&]() {
                ranOn = Platform::Thread::GetCurrentThreadID();
                value = 5;
            },
            c_noTimeLimit);
        EXPECT_EQ(ranOn, WorkerId());
        EXPECT_EQ(value, 5);

        // With a limit too; the pair left the detector, so the same run may follow at once.
        context.RunSync([&]() { value = 6; }, 60000);
        EXPECT_EQ(value, 6);
    }

    TEST_F(WorkerContextTest, RunSyncOnItsOwnThreadRunsAtOnce)
    {
        ThreadContext context(Runner(), true);
        // The worker is blocked: a posted job could not run before RunSync returns.
        std::promise<void> release = BlockWorker();
        ThreadID ranOn = nullptr;
        // The limit of 0 leaves no time for waiting, so a job sent through the runner would end in
        // the time-out assertion.
        context.RunSync([&]() { ranOn = Platform::Thread::GetCurrentThreadID(); }, 0);
        EXPECT_EQ(ranOn, Platform::Thread::GetCurrentThreadID());
        release.set_value();
    }

    TEST_F(WorkerContextTest, DestroyingAContextCancelsItsPendingJobsButNotACopys)
    {
        std::atomic<int> ranByOriginal(0);
        std::atomic<int> ranByCopy(0);
        // The id is fetched before the worker is blocked and handed to the context; asking for it
        // later would wait for the blocked worker.
        const ThreadID workerId = WorkerId();
        std::promise<void> release = BlockWorker();
        {
            auto original = std::make_unique<ThreadContext>(Runner(), false, workerId);
            ThreadContext copy(*original);
            original->RunAsync([&]() { ++ranByOriginal; }, 0);
            copy.RunAsync([&]() { ++ranByCopy; }, 0);
            // The original goes while its job is still queued, and the worker is released only
            // afterwards. In the reverse order the job might already have run, and the count would
            // depend on timing.
            original.reset();
            release.set_value();
            Flush();
            // The copy must also accept new work after the original is gone, which brings its
            // count to 2.
            copy.RunAsync([&]() { ++ranByCopy; }, 0);
            Flush();
        }
        EXPECT_EQ(ranByOriginal.load(), 0);
        EXPECT_EQ(ranByCopy.load(), 2);
    }

    // The main thread waits for the worker, and the worker then asks to wait for main. The
    // deadlock is reported rather than a dropped job, although toMain's runner discards what it
    // gets, so the check comes before posting.
    TEST(ThreadContextDeathTest, ThreadsWaitingForEachOtherEndTheProcess)
    {
        // The worker, inside a synchronous run from the main thread, runs synchronously back.
        EXPECT_EXIT(
            {
                auto worker = Utils::CreateWorkerThread("Worker");
                Utils::IWorkerThread* w = worker.get();
                ThreadContext toWorker([w](const boost::function<void()>& fn, int) { w->Exec(fn); });
                ThreadContext toMain([](const boost::function<void()>&, int) {}, true);
                toWorker.RunSync([&]() { toMain.RunSync([]() {}, c_noTimeLimit); }, c_noTimeLimit);
            },
            testing::KilledBySignal(SIGTERM),
            "Deadlock detected; Worker/main \\([0-9]+\\) -> main \\([0-9]+\\)");
    }

    TEST(ThreadContextDeathTest, DetectorMisuseIsAHardAssertion)
    {
        // These ids belong to no real thread; the detector just compares and prints them, in
        // decimal: 0x1001 is 4097 and 0x1002 is 4098.
        const ThreadID a = reinterpret_cast<ThreadID>(0x1001);
        const ThreadID b = reinterpret_cast<ThreadID>(0x1002);
        EXPECT_EXIT(
            {
                auto release = ThreadContext::RegisterBlock(a, b);
                ThreadContext::RegisterBlock(a, b);
            },
            testing::KilledBySignal(SIGTERM), "duplicate; 4097 -> 4098");
        EXPECT_EXIT(
            {
                auto release = ThreadContext::RegisterBlock(a, b);
                ThreadContext::RegisterBlock(b, a);
            },
            testing::KilledBySignal(SIGTERM), "Deadlock detected; 4098 -> 4097");
        // The returned function removes the pair and may be called once; the second call finds no
        // pair to remove.
        EXPECT_EXIT(
            {
                auto release = ThreadContext::RegisterBlock(a, b);
                release();
                release();
            },
            testing::KilledBySignal(SIGTERM), "i >= 0");
        // A thread that waits for itself counts as a deadlock even with no other pair registered.
        EXPECT_EXIT(ThreadContext::RegisterBlock(a, a), testing::KilledBySignal(SIGTERM),
                    "Deadlock detected; 4097 -> 4097");
    }

    // RunSyncImpl is called directly because RunSync runs the job at once when it is already on
    // the right thread and would not get as far as the check.
    TEST(ThreadContextDeathTest, SyncRunTowardsItsOwnThreadWithoutShortcutIsADeadlock)
    {
        // The job could only run after the wait that waits for it: without the check this hangs.
        EXPECT_EXIT(
            {
                ThreadContext here([](const boost::function<void()>&, int) {}, true);
                here.RunSyncImpl([]() {}, c_noTimeLimit);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nDeadlock detected; [^\n]+ -> [^\n]+\n<<<");
    }

    // The reverse pair would be a deadlock while the first is held, so its acceptance proves that
    // the release took effect. Both pairs are released, leaving nothing behind in the detector.
    TEST(ThreadContextTest, ReleasedPairsMayBeRegisteredAgain)
    {
        const ThreadID a = reinterpret_cast<ThreadID>(0x2001);
        const ThreadID b = reinterpret_cast<ThreadID>(0x2002);
        auto first = ThreadContext::RegisterBlock(a, b);
        first();
        auto reverse = ThreadContext::RegisterBlock(b, a);
        reverse();
    }

    // The thread ids are invented and passed in so that the contexts need not ask their runner for
    // one, which a blocked worker or a discarding runner could not answer.
    TEST(ThreadContextDeathTest, SyncRunsThatCannotFinishAreHardAssertions)
    {
        // Time-out: the worker is blocked for good.
        EXPECT_EXIT(
            {
                auto worker = Utils::CreateWorkerThread("Worker");
                std::promise<void> never;
                auto blocked = std::make_shared<std::shared_future<void>>(never.get_future().share());
                worker->Exec([blocked]() { blocked->wait(); });
                Utils::IWorkerThread* w = worker.get();
                ThreadContext onWorker([w](const boost::function<void()>& fn, int) { w->Exec(fn); }, false,
                                       reinterpret_cast<ThreadID>(0x3001));
                onWorker.RunSync([]() {}, 0);
            },
            testing::KilledBySignal(SIGTERM), "event->Wait\\(timeout\\)");
        // A runner that discards the job on the calling thread.
        EXPECT_EXIT(
            {
                ThreadContext context([](const boost::function<void()>&, int) {}, false,
                                      reinterpret_cast<ThreadID>(0x3002));
                context.RunSync([]() {}, c_noTimeLimit);
            },
            testing::KilledBySignal(SIGTERM), "Synchronous job dropped before it ran");
        // A target that frees the job unrun on its own thread.
        EXPECT_EXIT(
            {
                auto worker = Utils::CreateWorkerThread("Worker");
                Utils::IWorkerThread* w = worker.get();
                ThreadContext context(
                    [w](const boost::function<void()>& fn, int) {
                        // The posted task holds a copy of the job and lets it go without calling
                        // it. The caller waits without limit, so it can end only because the loss
                        // of the job is noticed.
                        auto held = std::make_shared<boost::function<void()>>(fn);
                        w->Exec([held]() mutable { held.reset(); });
                    },
                    false, reinterpret_cast<ThreadID>(0x3003));
                context.RunSync([]() {}, c_noTimeLimit);
            },
            testing::KilledBySignal(SIGTERM), "Synchronous job dropped before it ran");
    }

    // An empty runner is refused at construction and an empty job when it is submitted, even
    // asynchronously. The >>> and <<< lines frame the failed condition, so the pattern matches the
    // whole of it and not a stray "fn" in the output.
    TEST(ThreadContextDeathTest, MisuseIsAHardAssertion)
    {
        EXPECT_EXIT(ThreadContext(ThreadContext::RunFn(), true), testing::KilledBySignal(SIGTERM),
                    ">>>\nrunInThreadFn\n<<<");
        EXPECT_EXIT(ThreadContext([](const boost::function<void()>&, int) {}, true)
                        .RunAsync(boost::function<void()>(), 0),
                    testing::KilledBySignal(SIGTERM), ">>>\nfn\n<<<");
        EXPECT_EXIT(ThreadContext([](const boost::function<void()>&, int) {}, true)
                        .RunSync(boost::function<void()>(), 0),
                    testing::KilledBySignal(SIGTERM), ">>>\nfn\n<<<");
    }

    TEST(ThreadContextCheckerTest, AcceptsItsThreadOnly)
    {
        Utils::ThreadContextChecker checker;
        EXPECT_TRUE(checker.Current());
        checker.Assert();
        // Starts as true, so the test fails if the other thread does not write its result. join()
        // comes before the read, so a plain bool is enough.
        bool currentElsewhere = true;
        std::thread other([&]() { currentElsewhere = checker.Current(); });
        other.join();
        EXPECT_FALSE(currentElsewhere);

        // An empty checker is bound to no thread, so Assert() passes on another thread too.
        Utils::ThreadContextChecker empty(true, nullptr, true);
        std::thread emptyElsewhere([&]() { empty.Assert(); });
        emptyElsewhere.join();
    }

    // The destructor checks the thread as well, so an object with such a checker must be destroyed
    // where it was created. The unique_ptr lets the other thread do the destroying.
    TEST(ThreadContextCheckerDeathTest, UseOrDestructionOnAnotherThreadIsAHardAssertion)
    {
        EXPECT_EXIT(
            {
                auto checker = std::make_unique<Utils::ThreadContextChecker>();
                std::thread other([&]() { checker.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), ">>>\nCurrent\\(\\)\n<<<");
        EXPECT_EXIT(
            {
                Utils::ThreadContextChecker checker;
                std::thread other([&]() { checker.Assert(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), ">>>\nCurrent\\(\\)\n<<<");
        // An empty checker has no thread to compare with, so this question is refused instead of
        // being answered with true or false.
        EXPECT_EXIT(Utils::ThreadContextChecker(true, nullptr, false).Current(), testing::KilledBySignal(SIGTERM),
                    ">>>\n!m_empty\n<<<");
    }
}  // namespace
