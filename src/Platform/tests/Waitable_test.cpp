// Waitables: the polled wait and its periods, the process, parent-process, keyboard and
// named-mutex kinds with their breaks, the key reader and the thread wait. Processes whose parent
// dies and processes on a pseudo-terminal are this program again, running the disabled helper
// cases of WaitableHelper.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Platform/NamedMutexEx.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformWaitable.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/ChildProcess.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so that the spawned
// helper gets the same environment.
extern char** environ;

namespace
{
    namespace fs = boost::filesystem;
    using Platform::Interval;
    using TimedResult = Platform::NamedMutexEx::IMtxLock::TimedResult;

    // These variables carry the terminal's path and the way to end to the KeyOnTerminal helper,
    // which reads them at its start.
    const char* const c_wtPtyVar = "OX_TEST_WAITABLE_PTY";
    const char* const c_wtPtyExitVar = "OX_TEST_WAITABLE_PTY_EXIT";

    using WtClock = std::chrono::steady_clock;
    // The waits count whole milliseconds of their own clock readings.
    constexpr long long c_wtClockSlackMs = 2;

    // Cuts off fractions: 199.9 ms counts as 199. Lower bounds are therefore compared with the
    // slack taken off.
    long long MsSince(WtClock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(WtClock::now() - start).count();
    }

    // Runs a wait on a thread of its own, so that the test can break it and see whether it ends.
    // (A wait that never ends keeps the future's destructor waiting: the run's time limit ends it.)
    std::future<bool> WaitAsync(Platform::IBreakingWaitable& waitable, Interval interval)
    {
        // The async policy forces a real thread; a deferred call would not run before get(). The
        // waitable is captured by reference, so it must outlive the returned future.
        return std::async(std::launch::async, [&waitable, interval] { return waitable.Wait(interval); });
    }

    // With 0 seconds this only looks at the state without waiting. It does not take the result, so
    // get() can still be called afterwards.
    bool EndsWithin(std::future<bool>& wait, int seconds)
    {
        return wait.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    // Standard input replaced by the given descriptor for the life of the object.
    class StdinScope
    {
    public:
        // The initializer runs before dup2 replaces descriptor 0, so the original is saved in
        // time. The saved copy closes on exec and does not leak into helper programs. The given
        // descriptor still belongs to the caller.
        explicit StdinScope(int fd) : m_saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0))
        {
            ::dup2(fd, STDIN_FILENO);
        }
        ~StdinScope()
        {
            ::dup2(m_saved, STDIN_FILENO);
            ::close(m_saved);
        }
        // A copy would restore and close the same saved descriptor a second time.
        StdinScope(const StdinScope&) = delete;
        StdinScope& operator=(const StdinScope&) = delete;

    private:
        const int m_saved;
    };

    // The read end of a pipe that holds the given bytes; stdin of the keyboard cases, so that a
    // terminal of whoever runs the tests by hand is never switched.
    class FilledPipe
    {
    public:
        explicit FilledPipe(const std::string& bytes)
        {
            // If pipe2 fails, both members keep -1, and closing -1 in the destructor merely
            // returns an error.
            int fds[2] = {-1, -1};
            if (::pipe2(fds, O_CLOEXEC) == 0)
            {
                m_read = fds[0];
                // The write end stays open until the destructor, so a reader of an empty pipe
                // finds no data yet instead of end of file. The bytes must fit into the pipe's
                // buffer, because nobody reads while this write runs.
                m_write = fds[1];
                (void)::write(m_write, bytes.data(), bytes.size());
            }
        }
        ~FilledPipe()
        {
            ::close(m_read);
            ::close(m_write);
        }
        FilledPipe(const FilledPipe&) = delete;
        FilledPipe& operator=(const FilledPipe&) = delete;

        int ReadEnd() const { return m_read; }

    private:
        int m_read = -1;
        int m_write = -1;
    };

    // A pseudo-terminal that is not this process's controlling terminal.
    class PseudoTerminal
    {
    public:
        // Any step that fails returns early and leaves m_slave at -1, which is what Opened()
        // tests. A master that was already opened is still closed by the destructor.
        PseudoTerminal()
        {
            m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            {
                return;
            }
            char name[128];
            if (::ptsname_r(m_master, name, sizeof name) != 0)
            {
                return;
            }
            m_slaveName = name;
            // Held open for the life of the object, so that LocalModes() can still read the
            // settings after a helper on this terminal has ended.
            m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        ~PseudoTerminal()
        {
            ::close(m_slave);
            ::close(m_master);
        }
        PseudoTerminal(const PseudoTerminal&) = delete;
        PseudoTerminal& operator=(const PseudoTerminal&) = delete;

        bool Opened() const { return m_slave >= 0; }
        int Master() const { return m_master; }
        int Slave() const { return m_slave; }
        const std::string& SlaveName() const { return m_slaveName; }

        tcflag_t LocalModes() const
        {
            // If the call fails the settings stay zero, and the tests notice that because they
            // first require ICANON to be set.
            termios settings{};
            ::tcgetattr(m_slave, &settings);
            return settings.c_lflag;
        }

    private:
        int m_master = -1;
        int m_slave = -1;
        std::string m_slaveName;
    };

    // This program again, running one disabled helper case, its output on a pipe.
    std::unique_ptr<TestSupport::ChildProcess> WtStartHelper(const std::string& helperCase)
    {
        // The link in /proc leads to the running program whatever its path. The filter selects a
        // single case, and without the other option gtest would skip it as disabled.
        return std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
            fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=WaitableHelper.DISABLED_" + helperCase});
    }

    // The helpers mark their lines with "@@", apart from the test program's own report.
    std::optional<std::string> WtHelperLine(TestSupport::ChildProcess& helper, int limitMs)
    {
        // Gives nullopt when no marked line arrives in time. A returned line still has its "@@" in
        // front.
        return helper.ReadLineStartingWith("@@", limitMs);
    }

    void WtSay(const std::string& line)
    {
        std::printf("@@%s\n", line.c_str());
        // Output to a pipe is buffered in blocks, so without the flush the test would not see the
        // line until the helper ended.
        std::fflush(stdout);
    }

    // The identifier of a process that has ended and been reaped.
    pid_t GonePid()
    {
        // Once waitpid has reaped the child its number is free again; the tests count on the
        // system not handing it out in the short time they use it.
        const pid_t pid = ::fork();
        // The child leaves through _exit, so it neither runs the test program's exit handlers nor
        // writes out buffers copied by the fork.
        if (pid == 0)
        {
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }

    // -------------------------------------------------------------------------------------------
    // The polled wait

    TEST(WaitablePoll, PeriodDependsOnTheInterval)
    {
        // The rows sit at the edges of three ranges. Up to 50 ms the period is 10, then it is a
        // third of the interval (51 / 3 = 17, 3000 / 3 = 1000), and from 3001 on, or without a
        // limit, it is 300.
        const struct
        {
            Platform::dword interval;
            Platform::dword period;
        } cases[] = {
            {0, 10}, {50, 10}, {51, 17}, {300, 100}, {3000, 1000}, {3001, 300}, {Interval::Infinite, 300},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.period, Platform::detail::PollPeriod(Interval(c.interval))) << c.interval;
        }
    }

    // On a clock that moves only when the wait sleeps: which tests and sleeps a wait makes.
    TEST(WaitablePoll, TestsUntilMoreThanTheIntervalHasPassed)
    {
        // With interval 50 the tests fall at 0, 10, 20, 30, 40, 50 and 60 ms. At 50 the interval
        // is reached but not exceeded, so there is a sixth sleep and a seventh test. In the last
        // row the condition would hold at the first test, but the break is looked at before it, so
        // no test is made.
        const struct
        {
            const char* what;
            Platform::dword interval;
            int trueFromTest;  // the condition holds from this test on (1-based); 0: never
            bool broken;
            bool result;
            int tests;
            std::vector<Platform::dword> sleeps;
        } cases[] = {
            {"interval 0", 0, 0, false, false, 2, {10}},
            {"interval 50", 50, 0, false, false, 7, {10, 10, 10, 10, 10, 10}},
            {"interval 3000", 3000, 0, false, false, 5, {1000, 1000, 1000, 1000}},
            {"condition at the third test", 3000, 3, false, true, 3, {1000, 1000}},
            {"condition at once", 0, 1, false, true, 1, {}},
            {"broken before the wait", 3000, 1, true, false, 0, {}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            // Starts away from zero, so that a wait that took the clock's reading for the time
            // passed would fail.
            std::uint64_t now = 5000;
            std::vector<Platform::dword> sleeps;
            int tests = 0;
            Platform::detail::PollClock clock;
            // The two functions replace the real clock: time moves on by exactly the length of
            // each sleep, and the test itself never sleeps.
            clock.m_nowMs = [&] { return now; };
            clock.m_sleepMs = [&](Platform::dword ms) {
                sleeps.push_back(ms);
                now += ms;
            };
            const std::atomic<bool> broken{c.broken};
            // The increment comes first in the condition, so tests are counted even in rows where
            // it never holds.
            const bool result = Platform::detail::PollUntil(
                [&] { return ++tests >= c.trueFromTest && c.trueFromTest > 0; }, Interval(c.interval), broken, clock);
            EXPECT_EQ(c.result, result);
            EXPECT_EQ(c.tests, tests);
            EXPECT_EQ(c.sleeps, sleeps);
        }
    }

    TEST(WaitablePoll, NoLimitWaitsUntilTheConditionHolds)
    {
        std::uint64_t now = 0;
        int tests = 0;
        Platform::detail::PollClock clock;
        clock.m_nowMs = [&] { return now; };
        clock.m_sleepMs = [&](Platform::dword ms) { now += ms; };
        const std::atomic<bool> broken{false};
        EXPECT_TRUE(Platform::detail::PollUntil([&] { return ++tests == 1000; }, Interval(), broken, clock));
        // The 1000th test succeeds, so there were 999 sleeps between tests, each of the 300 ms
        // used without a limit: 299700 ms on the simulated clock.
        EXPECT_EQ(999u * 300u, now);
    }

    // -------------------------------------------------------------------------------------------
    // Factories

    TEST(Waitable, FactoriesReportFailureAsText)
    {
        // An error text and a waitable exclude each other: the text is empty exactly when a
        // waitable is returned. The row with 2^32 matters because cutting it down to 32 bits would
        // turn it into pid 0.
        const struct
        {
            const char* what;
            std::function<Platform::WaitableResult()> make;
            std::wstring error;
        } cases[] = {
            {"pid 0", [] { return Platform::WaitableProcess(0); }, L"Invalid PID"},
            {"pid -1 (every process)", [] { return Platform::WaitableProcess(-1); }, L"Invalid PID"},
            {"pid beyond 32 bits", [] { return Platform::WaitableProcess(std::int64_t(1) << 32); }, L"Invalid PID"},
            {"empty mutex name", [] { return Platform::WaitableNamedMutex(""); }, L"Name must be not empty"},
            {"thread", [] { return Platform::WaitableThread(nullptr); }, L"Not implemented"},
            {"own process", [] { return Platform::WaitableProcess(::getpid()); }, L""},
            {"parent process", [] { return Platform::WaitableParentProcess(); }, L""},
            {"keyboard", [] { return Platform::WaitableKeyboard(); }, L""},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            const Platform::WaitableResult result = c.make();
            EXPECT_EQ(c.error, result.m_error);
            EXPECT_EQ(c.error.empty(), result.m_waitable != nullptr);
            if (result.m_waitable)
            {
                EXPECT_FALSE(result.m_waitable->BreakIsSupported());
            }
        }
    }

    TEST(Waitable, NamedMutexThatDoesNotExistThrows)
    {
        // The process id in the name keeps test runs that overlap on one machine apart.
        const std::string name = "oxwtmissing-" + std::to_string(::getpid());
        try
        {
            Platform::WaitableNamedMutex(name);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const RUV::Exception& e)
        {
            // A mutex that cannot be opened is reported by an exception, unlike the empty name in
            // the table above, which comes back as an error text.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("can't open")) << e.what();
        }
    }

    // -------------------------------------------------------------------------------------------
    // Process

    TEST(WaitableProcess, EndedProcessIsSeenAtTheFirstTest)
    {
        const auto waitable = Platform::WaitableProcess(GonePid()).m_waitable;
        ASSERT_TRUE(waitable);
        // An interval of 0 still makes one test, and that is enough for a process that is already
        // gone.
        EXPECT_TRUE(waitable->Wait(Interval(0)));
        // Reusable until broken.
        EXPECT_TRUE(waitable->Wait(Interval()));
    }

    TEST(WaitableProcess, RunningProcessTimesOut)
    {
        const auto waitable = Platform::WaitableProcess(::getpid()).m_waitable;
        ASSERT_TRUE(waitable);
        const auto start = WtClock::now();
        EXPECT_FALSE(waitable->Wait(Interval(0)));
        EXPECT_FALSE(waitable->Wait(Interval(200)));
        // Only a lower bound is checked here, since a busy machine may stretch the wait by any
        // amount.
        EXPECT_GE(MsSince(start), 200 - c_wtClockSlackMs);
    }

    // A child that has ended but is not reaped yet has ended all the same.
    TEST(WaitableProcess, UnreapedChildCountsAsEnded)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        const auto waitable = Platform::WaitableProcess(pid).m_waitable;
        EXPECT_TRUE(waitable->Wait(Interval(20000)));
        siginfo_t info{};
        // WNOWAIT looks at the ended child without reaping it. That this succeeds shows the
        // waitable has left the exit status for the parent, and the waitpid below then collects
        // it.
        EXPECT_EQ(0, ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
        EXPECT_EQ(pid, ::waitpid(pid, nullptr, 0));
    }

    TEST(WaitableProcess, BrokenWaitableStaysBroken)
    {
        // The process is already gone, so an unbroken wait would return true at once; false can
        // only come from the break.
        const auto waitable = Platform::WaitableProcess(GonePid()).m_waitable;
        waitable->Break();
        const auto start = WtClock::now();
        EXPECT_FALSE(waitable->Wait(Interval()));
        EXPECT_FALSE(waitable->Wait(Interval(0)));
        EXPECT_LT(MsSince(start), 5000);
    }

    // -------------------------------------------------------------------------------------------
    // A break from another thread, for every kind

    class WaitableBreakTest : public testing::Test
    {
    protected:
        // The holder is a local of the test and is gone by now. Unlinking a name that no longer
        // exists merely returns an error.
        ~WaitableBreakTest() override { ::sem_unlink(("/" + m_mutexName).c_str()); }

        const std::string m_mutexName = "oxwtbreak-" + std::to_string(::getpid());
    };

    TEST_F(WaitableBreakTest, BreakFromAnotherThreadEndsARunningWait)
    {
        // An empty pipe as standard input keeps a real key from ending the keyboard wait. It is
        // declared before the scope object, so standard input is restored before the pipe closes.
        FilledPipe noKeys("");
        StdinScope stdinScope(noKeys.ReadEnd());
        Platform::NamedMutexEx holder(m_mutexName, Platform::NamedMutexMode::Create);
        // While the test holds the mutex, the mutex wait cannot succeed and must be ended by the
        // break.
        ASSERT_TRUE(holder.lock());

        // None of these conditions is expected to come true during the test, so a wait that ends
        // does so because of Break().
        const struct
        {
            const char* what;
            std::function<Platform::WaitableResult()> make;
        } cases[] = {
            {"process", [] { return Platform::WaitableProcess(::getpid()); }},
            {"parent process", [] { return Platform::WaitableParentProcess(); }},
            {"keyboard", [] { return Platform::WaitableKeyboard(); }},
            {"named mutex", [this] { return Platform::WaitableNamedMutex(m_mutexName); }},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            const auto waitable = c.make().m_waitable;
            ASSERT_TRUE(waitable);
            std::future<bool> wait = WaitAsync(*waitable, Interval());
            EXPECT_FALSE(EndsWithin(wait, 0));
            // Gives the new thread time to enter its wait. Without the pause the break could come
            // first, and the test would only repeat the case of a waitable broken beforehand.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            waitable->Break();
            ASSERT_TRUE(EndsWithin(wait, 20));
            EXPECT_FALSE(wait.get());
            // Without a limit this call would hang if the break applied only to the wait that was
            // running.
            EXPECT_FALSE(waitable->Wait(Interval()));
        }
        // The unlock must still succeed, which shows that breaking the mutex waitable did not take
        // the lock from its holder.
        EXPECT_TRUE(holder.unlock());
    }

    // -------------------------------------------------------------------------------------------
    // Named mutex

    class WaitableNamedMutexTest : public testing::Test
    {
    protected:
        WaitableNamedMutexTest() : m_holder(m_name, Platform::NamedMutexMode::Create) {}

        // Whether anybody holds the mutex right now.
        bool Held()
        {
            // Opens the existing mutex instead of creating one, and tries it without waiting. If
            // the try succeeds, the probe itself now holds the mutex and has to unlock it, or the
            // next wait in the test would find it taken.
            const auto probe = Platform::NamedMutexEx::CreateNamedMutex(m_name, Platform::NamedMutexMode::Open);
            if (probe->LockFor(0) == TimedResult::TimedOut)
            {
                return true;
            }
            probe->Unlock();
            return false;
        }

        // Removes the name after the holder, its creator, even when the test failed.
        struct NameRemover
        {
            std::string name;
            ~NameRemover() { ::sem_unlink(("/" + name).c_str()); }
        };

        // The order of these three members matters. The name must exist before the other two use
        // it, and destruction runs backwards: first the holder, then the remover that unlinks the
        // name.
        const std::string m_name = "oxwtmutex-" + std::to_string(::getpid());
        const NameRemover m_remover{m_name};
        Platform::NamedMutexEx m_holder;
    };

    TEST_F(WaitableNamedMutexTest, TakesTheMutexOnceTheHolderReleasesIt)
    {
        ASSERT_TRUE(m_holder.lock());
        auto waitable = Platform::WaitableNamedMutex(m_name).m_waitable;
        ASSERT_TRUE(waitable);

        const auto start = WtClock::now();
        EXPECT_FALSE(waitable->Wait(Interval(0)));
        EXPECT_FALSE(waitable->Wait(Interval(300)));
        EXPECT_GE(MsSince(start), 300 - c_wtClockSlackMs);

        // This wait has no limit, so only the unlock below can let it succeed.
        std::future<bool> wait = WaitAsync(*waitable, Interval());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(m_holder.unlock());
        ASSERT_TRUE(EndsWithin(wait, 20));
        EXPECT_TRUE(wait.get());
        // A successful wait does more than report a free mutex: the waitable has locked it and
        // keeps it.
        EXPECT_TRUE(Held());
        // Holding it, the waitable has nothing more to wait for.
        EXPECT_TRUE(waitable->Wait(Interval(0)));

        // Break() also gives up a mutex the waitable holds, and from then on a wait fails even
        // though the mutex is free.
        waitable->Break();
        EXPECT_FALSE(Held());
        EXPECT_FALSE(waitable->Wait(Interval(0)));
    }

    TEST_F(WaitableNamedMutexTest, FreeMutexIsTakenAtOnceAndReleasedWithTheWaitable)
    {
        // The name is given with a leading slash here and without one in Held(); both must lead to
        // the same mutex.
        auto waitable = Platform::WaitableNamedMutex("/" + m_name).m_waitable;
        ASSERT_TRUE(waitable);
        EXPECT_TRUE(waitable->Wait(Interval(0)));
        EXPECT_TRUE(Held());
        // Destroying the waitable must release the mutex without a Break() before it.
        waitable.reset();
        EXPECT_FALSE(Held());
    }

    // -------------------------------------------------------------------------------------------
    // Parent process

    // The helper's parent dies; the helper's waitable notices. This process adopts the orphan, so
    // that it can reap it and knows its new parent.
    TEST(WaitableParentProcess, ParentThatEndsIsNoticed)
    {
        // Orphaned descendants now go to this process instead of init. The setting stays on for
        // the rest of the process's life.
        ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
        // Middle starts the watcher, and both write to the same pipe, so the watcher's lines are
        // read through this object as well.
        const auto middle = WtStartHelper("Middle");
        ASSERT_TRUE(middle->Started());
        const std::optional<std::string> watching = WtHelperLine(*middle, 30000);
        // "@@watching " is 11 characters long, and the watcher's process id follows it.
        ASSERT_TRUE(watching && watching->compare(0, 11, "@@watching ") == 0) << watching.value_or("<none>");
        const pid_t watcher = std::stoi(watching->substr(11));
        // Cleans up when an assertion leaves the test early, too. The kill must come before
        // waitpid, which would otherwise block until a watcher that is still waiting gives up by
        // itself.
        struct Reaper
        {
            pid_t pid;
            ~Reaper()
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reaper{watcher};

        // While the parent lives the watcher must stay silent; a line within these 300 ms would be
        // a false report.
        EXPECT_EQ(std::nullopt, WtHelperLine(*middle, 300));
        ASSERT_TRUE(middle->Signal(SIGKILL));
        ASSERT_TRUE(middle->WaitExit(30000));
        // The watcher reports its new parent, which has to be this process because it adopted the
        // orphan.
        EXPECT_EQ(std::optional<std::string>("@@parent-gone " + std::to_string(::getpid())),
                  WtHelperLine(*middle, 30000));
    }

    // Starts the watcher below, which shares this helper's output, and lives until killed.
    TEST(WaitableHelper, DISABLED_Middle)
    {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=WaitableHelper.DISABLED_Watcher"};
        // posix_spawn takes writable pointers ended by a null one. They point into the strings of
        // args, so args must not change or go away before the call.
        std::vector<char*> argv;
        for (std::string& arg : args)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Without file actions the new process inherits the open standard output, and that is how
        // its lines reach the test.
        ASSERT_EQ(0, ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ));
        // Outlasts the test's 30 second limits, yet lets the process end by itself if nobody kills
        // it.
        std::this_thread::sleep_for(std::chrono::seconds(100));
    }

    TEST(WaitableHelper, DISABLED_Watcher)
    {
        // Makes sure the parent recorded at the start is still the parent now; if it had already
        // died, the test would start from a wrong state.
        ASSERT_EQ(::getppid(), Platform::GetStartParentPID());
        const auto waitable = Platform::WaitableParentProcess().m_waitable;
        ASSERT_TRUE(waitable);
        // Sent only after the waitable exists, because the test kills the parent soon after it
        // reads this line.
        WtSay("watching " + std::to_string(::getpid()));
        // The limit keeps a watcher from staying around for good if the end of its parent goes
        // unnoticed.
        const bool gone = waitable->Wait(Interval(60000));
        WtSay(gone ? "parent-gone " + std::to_string(::getppid()) : std::string("timeout"));
    }

    // -------------------------------------------------------------------------------------------
    // Keys

    TEST(KeyWasPressed, LeavesAnyOtherStandardInputAlone)
    {
        {
            SCOPED_TRACE("pipe");
            FilledPipe pipe("k");
            StdinScope stdinScope(pipe.ReadEnd());
            EXPECT_EQ(-1, Platform::KeyWasPressed());
            char byte = 0;
            // The byte can still be read, so KeyWasPressed() has not consumed it.
            EXPECT_EQ(1, ::read(pipe.ReadEnd(), &byte, 1));
            EXPECT_EQ('k', byte);
        }
        {
            SCOPED_TRACE("terminal of another session");
            PseudoTerminal terminal;
            ASSERT_TRUE(terminal.Opened());
            const tcflag_t before = terminal.LocalModes();
            ASSERT_NE(0u, before & ICANON);
            // The line break is needed because a terminal in line mode hands over input only in
            // whole lines; without it the read below would block.
            ASSERT_EQ(2, ::write(terminal.Master(), "k\n", 2));
            StdinScope stdinScope(terminal.Slave());
            EXPECT_EQ(-1, Platform::KeyWasPressed());
            // Compares all local modes, so a switch out of line mode on a terminal that is not
            // ours would show up.
            EXPECT_EQ(before, terminal.LocalModes());
            char line[8] = {};
            EXPECT_EQ(2, ::read(terminal.Slave(), line, sizeof line));
            EXPECT_EQ('k', line[0]);
        }
    }

    // A helper on a pseudo-terminal as its controlling terminal, in the foreground: it sees a key
    // written to the terminal, and line mode is back once it has ended, whether normally or
    // through the fatal exit.
    TEST(KeyWasPressed, ReadsAKeyOnOurTerminalAndRestoresLineModeAtExit)
    {
        const struct
        {
            const char* exit;
            bool killed;
        } cases[] = {{"normal", false}, {"fatal", true}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.exit);
            PseudoTerminal terminal;
            ASSERT_TRUE(terminal.Opened());
            const tcflag_t before = terminal.LocalModes();
            ASSERT_NE(0u, before & ICANON);

            ::setenv(c_wtPtyVar, terminal.SlaveName().c_str(), 1);
            ::setenv(c_wtPtyExitVar, c.exit, 1);
            // The variables are set only around this start, so that helpers started later do not
            // inherit them.
            const auto helper = WtStartHelper("KeyOnTerminal");
            ::unsetenv(c_wtPtyVar);
            ::unsetenv(c_wtPtyExitVar);
            ASSERT_TRUE(helper->Started());
            // The -1 is the answer of the helper's first call, made before any key was sent. That
            // call has also switched line mode off, which the next check sees from this side of
            // the terminal.
            ASSERT_EQ(std::optional<std::string>("@@ready -1"), WtHelperLine(*helper, 30000));
            EXPECT_EQ(0u, terminal.LocalModes() & ICANON);

            // No line break follows the key, so it reaches the helper only because line mode is
            // off. The character q has the code 113.
            ASSERT_EQ(1, ::write(terminal.Master(), "q", 1));
            EXPECT_EQ(std::optional<std::string>("@@key 113"), WtHelperLine(*helper, 30000));
            const std::optional<int> status = helper->WaitExit(30000);
            ASSERT_TRUE(status);
            if (c.killed)
            {
                EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
            }
            else
            {
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
            }
            // Checked only after WaitExit(), because the modes are restored while the helper is
            // ending.
            EXPECT_EQ(before, terminal.LocalModes());
        }
    }

    TEST(WaitableHelper, DISABLED_KeyOnTerminal)
    {
        const char* terminal = std::getenv(c_wtPtyVar);
        const char* how = std::getenv(c_wtPtyExitVar);
        ASSERT_TRUE(terminal != nullptr && how != nullptr);
        // A session of its own, with the terminal as its controlling terminal: the session's only
        // process group is then the terminal's foreground group.
        ASSERT_NE(-1, ::setsid());
        const int fd = ::open(terminal, O_RDWR);
        ASSERT_GE(fd, 0);
        // Only the leader of a session without another controlling terminal may do this, so it has
        // to come after setsid().
        ASSERT_EQ(0, ::ioctl(fd, TIOCSCTTY, 0));
        ASSERT_EQ(STDIN_FILENO, ::dup2(fd, STDIN_FILENO));
        ::close(fd);

        WtSay("ready " + std::to_string(Platform::KeyWasPressed()));
        int key = -1;
        // Up to 3000 tries with 10 ms between them, or about 30 seconds; -1 means that no key has
        // arrived yet.
        for (int i = 0; i < 3000 && key == -1; ++i)
        {
            key = Platform::KeyWasPressed();
            if (key == -1)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Also printed when no key came, as "key -1", so that the test fails on a readable line
        // instead of running into its time limit.
        WtSay("key " + std::to_string(key));
        // Any other value falls through to the end of the case, and the program then ends normally
        // with status 0.
        if (std::string(how) == "fatal")
        {
            Platform::ExitWithMessage(L"fatal exit of the key helper", L"", nullptr);
        }
    }

    // -------------------------------------------------------------------------------------------
    // Thread wait

    TEST(WaitThread, JoinsAThreadThatEndsWithinTheTime)
    {
        // Waiting for the calling thread could never succeed, so it gives 1 at once, as does a
        // null pointer.
        pthread_t self = ::pthread_self();
        EXPECT_EQ(1, Platform::WaitThread(&self, 10));
        EXPECT_EQ(1, Platform::WaitThread(nullptr, 10));

        // Static, because the thread function must be a plain function pointer and its lambda
        // therefore cannot capture anything.
        static std::atomic<bool> s_mayEnd{false};
        pthread_t thread;
        ASSERT_EQ(0, ::pthread_create(
                         &thread, nullptr,
                         [](void*) -> void* {
                             while (!s_mayEnd)
                             {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             }
                             return nullptr;
                         },
                         nullptr));
        // 2 means the time ran out. The thread is not joined then, so the same handle can be
        // waited for again.
        EXPECT_EQ(2, Platform::WaitThread(&thread, 0));
        EXPECT_EQ(2, Platform::WaitThread(&thread, 50));
        s_mayEnd = true;
        // 0 means the thread has been joined. Its handle is used up and must not be passed to
        // another wait.
        EXPECT_EQ(0, Platform::WaitThread(&thread, 30000));
    }
}  // namespace
