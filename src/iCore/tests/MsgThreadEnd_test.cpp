// A message thread that ends by itself while work for it is still queued, or while its owner
// destroys it. Each scenario runs in a death-test child under a watchdog: a hang ends the child
// with "hung" instead of blocking the run, and a fatal assertion ends it by a signal.

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "Utils/BackgroundThread.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

using iCore::MsgThread;

namespace
{
    // Runs the scenario and ends the process with 0 and its outcome line on stderr, or with 3 and
    // "hung" when it has not returned within 30 s.
    [[noreturn]] void RunInChild(const std::function<std::string()>& scenario)
    {
        std::string outcome;
        Utils::RunWithTimeout([&]() { outcome = scenario(); }, 30000, []() {
            std::fputs("hung\n", stderr);
            std::_Exit(3);
        });
        std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
        std::_Exit(0);
    }

    pid_t KernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

    // Whether thread tid of this process sleeps on a futex whose word lies inside the given object:
    // for a thread blocked on that object's mutex.
    bool SleepsOnFutexInside(pid_t tid, const void* object, std::size_t size)
    {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        std::string firstArg;
        if (!(in >> number >> firstArg) || number != SYS_futex)
        {
            return false;
        }
        const std::uintptr_t word = std::stoull(firstArg, nullptr, 16);
        const auto begin = reinterpret_cast<std::uintptr_t>(object);
        return word >= begin && word < begin + size;
    }

    int FirstAllowedCpu()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) == 0)
        {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            {
                if (CPU_ISSET(cpu, &set))
                {
                    return cpu;
                }
            }
        }
        return 0;
    }

    void PinToCpu(pthread_t thread, int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(thread, sizeof(set), &set);
    }

    // A thread of the idle policy gives way to any other thread woken on its CPU at once.
    void MakeIdle(pthread_t thread)
    {
        sched_param param{};
        ::pthread_setschedparam(thread, SCHED_IDLE, &param);
    }

    void MakeOrdinary(pthread_t thread)
    {
        sched_param param{};
        ::pthread_setschedparam(thread, SCHED_OTHER, &param);
    }

    // Whether thread tid of this process still exists (a thread that has ended is gone at once).
    bool TaskExists(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

    // A function whose armed copy stalls until released. A strong post copies its function while
    // it holds the thread's mutex, so posting this one holds that mutex for as long as the test
    // wants.
    struct MutexHold
    {
        std::atomic<bool> armed{false};
        std::promise<void> holding;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };

    struct StallOnCopy
    {
        explicit StallOnCopy(std::shared_ptr<MutexHold> hold) : hold(std::move(hold)) {}
        StallOnCopy(const StallOnCopy& other) : hold(other.hold)
        {
            if (hold->armed.exchange(false))
            {
                hold->holding.set_value();
                hold->released.wait();
            }
        }
        StallOnCopy& operator=(const StallOnCopy&) = delete;
        void operator()() const {}

        std::shared_ptr<MutexHold> hold;
    };

    // The blocked call reaches the queue of a thread that has already broken itself, and the
    // thread frees it unrun before the caller has let go of its own reference to the call. The
    // caller must get the "is not running" exception, not wait for ever.
    //
    // The order is forced on one CPU: a strong post holds the thread's mutex; the caller and then
    // the thread (on its way to the end) block on it. Once the holder lets go (and, being on the
    // same CPU with the better policy, has finished before the idle caller runs), the caller
    // posts, and its unlock wakes the thread, which takes the CPU from the idle caller and ends
    // completely before the caller goes on. Where the blocking cannot be seen (no /proc), the
    // steps go on after a while; the order is then only likely, and the outcome must be the same.
    std::string BlockedCallFreedBeforeTheCallerLetsGo()
    {
        const int cpu = FirstAllowedCpu();
        MsgThread thread("SelfBreak", Platform::Thread::NormalPriority, true, true, 0);
        std::atomic<pid_t> threadTid{0};
        std::promise<void> goOn;
        std::shared_future<void> wentOn = goOn.get_future().share();
        std::promise<void> inBreakingCall;
        iCore::MsgThreadFn(thread, [&thread, &threadTid, &inBreakingCall, wentOn, cpu]() {
            PinToCpu(::pthread_self(), cpu);
            threadTid = KernelThreadId();
            thread.Break();
            inBreakingCall.set_value();
            wentOn.wait();
        });
        inBreakingCall.get_future().wait();

        auto hold = std::make_shared<MutexHold>();
        std::thread holder([&thread, hold, cpu]() {
            PinToCpu(::pthread_self(), cpu);
            const boost::function<void()> fn = StallOnCopy(hold);
            hold->armed = true;
            iCore::MsgThreadFnStrong(thread, fn);
        });
        hold->holding.get_future().wait();

        std::atomic<pid_t> callerTid{0};
        std::atomic<bool> ran{false};
        std::string outcome = "returned";
        std::thread caller([&]() {
            callerTid = KernelThreadId();
            try
            {
                iCore::MsgThreadFnBlocked(thread, [&ran]() { ran = true; });
            }
            catch (const std::exception&)
            {
                outcome = "not running";
            }
        });
        const auto waitUntilBlockedOnThread = [&thread](const std::atomic<pid_t>& tid) {
            iCoreTest::WaitFor(
                [&]() { return tid != 0 && SleepsOnFutexInside(tid, &thread, sizeof(thread)); },
                std::chrono::seconds(2));
        };
        waitUntilBlockedOnThread(callerTid);
        PinToCpu(caller.native_handle(), cpu);
        MakeIdle(caller.native_handle());
        goOn.set_value();
        waitUntilBlockedOnThread(threadTid);

        hold->release.set_value();
        holder.join();
        // On a loaded CPU the idle caller gets next to no time: once the thread has ended, and the
        // order no longer matters, it gets the ordinary policy back to finish.
        iCoreTest::WaitFor([&threadTid]() { return !TaskExists(threadTid); }, std::chrono::seconds(10));
        MakeOrdinary(caller.native_handle());
        caller.join();
        thread.Wait(false);
        return outcome + (ran ? ", ran" : "");
    }

    // The loop ended by itself and the body is still freeing the queue when the owner destroys
    // the thread: the destructor must wait for the body, which releases the thread's own objects.
    std::string DestroyedWhileTheBodyFreesTheQueue()
    {
        struct SlowToFree
        {
            SlowToFree(std::shared_future<void> destroying, std::atomic<bool>* freed)
                : destroying(std::move(destroying)), freed(freed)
            {
            }
            SlowToFree(const SlowToFree&) = delete;
            SlowToFree& operator=(const SlowToFree&) = delete;
            ~SlowToFree()
            {
                destroying.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                *freed = true;
            }

            std::shared_future<void> destroying;
            std::atomic<bool>* freed;
        };
        std::promise<void> destroying;
        std::atomic<bool> freed{false};
        auto* thread = new MsgThread("SelfEnd", Platform::Thread::NormalPriority, true, true, 0);
        std::shared_future<void> destroyingSeen = destroying.get_future().share();
        iCore::MsgThreadFn(*thread, [thread, destroyingSeen, &freed]() {
            // Made here and queued behind the break, so that the body frees it, and waits there,
            // after the loop has ended.
            auto slow = std::make_shared<SlowToFree>(destroyingSeen, &freed);
            iCore::MsgThreadFn(*thread, [slow]() {});
            thread->Break();
        });
        iCoreTest::WaitFor([thread]() { return thread->GetState() == MsgThread::StFinished; });
        destroying.set_value();
        delete thread;
        return freed ? "destroyed after the body" : "destroyed before the body ended";
    }

    TEST(MsgThreadEndDeathTest, BlockedCallFreedUnrunBeforeTheCallerLetsGoRaisesNotRunning)
    {
        EXPECT_EXIT(RunInChild(BlockedCallFreedBeforeTheCallerLetsGo), testing::ExitedWithCode(0),
                    "outcome: not running\n");
    }

    TEST(MsgThreadEndDeathTest, DestroyingAThreadThatEndedByItselfWaitsForItsBody)
    {
        EXPECT_EXIT(RunInChild(DestroyedWhileTheBodyFreesTheQueue), testing::ExitedWithCode(0),
                    "outcome: destroyed after the body\n");
    }
}  // namespace
