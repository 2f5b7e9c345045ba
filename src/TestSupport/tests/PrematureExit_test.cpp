// How CTest runs a test program (scripts/run-test-program.sh) and what the program does for it: a
// program that ends part way fails whatever its exit code, in CTest and, for a test deferred to a
// process of its own, in the program that ran it there; a program killed with its runner leaves
// nothing it named behind.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "TestSupport/AtEnd.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/PollUntil.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // Run only by the tests below, through this program again.
    TEST(PrematureExitChild, DISABLED_ExitsWithZeroPartWay)
    {
        std::fflush(stdout);
        std::exit(0);
        FAIL() << "after the exit";
    }

    TEST(PrematureExitChild, DISABLED_EndsWithUnderscoreExitPartWay)
    {
        std::fflush(stdout);
        ::_exit(0);
    }

    TEST(PrematureExitChild, DISABLED_Fails)
    {
        FAIL() << "the test after the early end";
    }

    TEST(PrematureExitChild, DISABLED_Passes)
    {
    }

    // What a test starts (this program again, as a helper) does not take the file for its own.
    TEST(PrematureExitChild, DISABLED_GivesItsChildrenNoFile)
    {
        EXPECT_EQ(nullptr, std::getenv("TEST_PREMATURE_EXIT_FILE"));
    }

    TEST(PrematureExitChild, DISABLED_AloneExitsWithZeroPartWay)
    {
        OX_TEST_NEEDS_OWN_PROCESS("asks for one, for the tests below");
        std::fflush(stdout);
        std::exit(0);
    }

    // Names a folder and a process group (a sleeper in a group of its own) for the end, says where
    // they are and what its own scratch folder is, then waits to be killed.
    TEST(PrematureExitChild, DISABLED_LeavesThingsAndWaits)
    {
        const char* const tmp = std::getenv("TMPDIR");
        ASSERT_NE(nullptr, tmp);
        std::string folder = std::string(tmp) + "/../left-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder.data()));
        static TestSupport::AtEnd folderName = TestSupport::AtEnd::Folder(folder);
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
        pid_t sleeper = 0;
        char sleep[] = "sleep";
        char minutes[] = "600";
        char* argv[] = {sleep, minutes, nullptr};
        ASSERT_EQ(0, ::posix_spawnp(&sleeper, "sleep", nullptr, &attr, argv, environ));
        ::posix_spawnattr_destroy(&attr);
        static TestSupport::AtEnd groupName = TestSupport::AtEnd::Group(sleeper);
        std::printf("@@ready %d %s %s %d\n", static_cast<int>(::getpid()), folder.c_str(), tmp, static_cast<int>(sleeper));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::minutes(1));
    }

    std::string Self()
    {
        return fs::read_symlink("/proc/self/exe").string();
    }

    // The child's whole output and its wait status (nothing when it did not end within 2 minutes).
    std::pair<std::string, std::optional<int>> RunToItsEnd(TestSupport::ChildProcess& child)
    {
        std::string out;
        while (const std::optional<std::string> line = child.ReadLine(120000))
            out += *line + "\n";
        return {out, child.WaitExit(30000)};
    }

    const std::string c_earlyEnd = "ended with exit code 0 before its tests had all run";

    TEST(PrematureExit, ThroughItsRunnerAProgramThatEndsPartWayFails)
    {
        const struct
        {
            const char* filter;
            bool passes;
        } cases[] = {
            {"DISABLED_ExitsWithZeroPartWay:PrematureExitChild.DISABLED_Fails", false},
            {"DISABLED_EndsWithUnderscoreExitPartWay", false},
            {"DISABLED_Passes:PrematureExitChild.DISABLED_GivesItsChildrenNoFile", true},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.filter);
            TestSupport::ChildProcess runner({"/bin/bash", OX_RUN_TEST_PROGRAM, Self(), "--gtest_also_run_disabled_tests",
                                              std::string("--gtest_filter=PrematureExitChild.") + c.filter},
                                             true);
            ASSERT_TRUE(runner.Started());
            const auto [out, status] = RunToItsEnd(runner);
            ASSERT_TRUE(status.has_value()) << out;
            if (c.passes)
            {
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << out;
                EXPECT_EQ(std::string::npos, out.find(c_earlyEnd)) << out;
            }
            else
            {
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << out;
                EXPECT_NE(std::string::npos, out.find(c_earlyEnd)) << out;
            }
        }
    }

    TEST(PrematureExit, ATestThatEndsItsOwnProcessPartWayFailsTheProgramThatRanIt)
    {
        TestSupport::ChildProcess self({Self(), "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=PrematureExitChild.DISABLED_AloneExitsWithZeroPartWay:"
                                        "PrematureExitChild.DISABLED_Passes"},
                                       true);
        ASSERT_TRUE(self.Started());
        const auto [out, status] = RunToItsEnd(self);
        ASSERT_TRUE(status.has_value()) << out;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << out;
        EXPECT_NE(std::string::npos,
                  out.find("[ OWN PROC ] FAILED: PrematureExitChild.DISABLED_AloneExitsWithZeroPartWay (ended with exit "
                           "code 0 before its test had run to its end)"))
            << out;
    }

    // The processes below pid, found in /proc (each stopped as it is found, so that none starts
    // another meanwhile), as CTest 3.25 finds them when it kills a test at its time-out.
    std::vector<pid_t> StopTree(pid_t pid)
    {
        std::vector<pid_t> found{pid};
        ::kill(pid, SIGSTOP);
        for (bool more = true; more;)
        {
            more = false;
            for (const fs::directory_entry& entry : fs::directory_iterator("/proc"))
            {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                std::ifstream stat(entry.path().string() + "/stat");
                std::string line;
                std::getline(stat, line);
                const std::size_t close = line.rfind(')');
                if (close == std::string::npos)
                    continue;
                std::istringstream fields(line.substr(close + 2));
                char state = 0;
                pid_t parent = 0;
                fields >> state >> parent;
                const pid_t child = static_cast<pid_t>(std::stol(name));
                if (std::find(found.begin(), found.end(), parent) != found.end() &&
                    std::find(found.begin(), found.end(), child) == found.end())
                {
                    ::kill(child, SIGSTOP);
                    found.push_back(child);
                    more = true;
                }
            }
        }
        return found;
    }

    // However a test program's runner is killed (CTest kills it at its time-out): the program, its
    // scratch folder, and the folder and the process group it named go with it. CTest 3.25 kills
    // the runner and every process below it, whatever their sessions (as measured: a child of the
    // test in a session of its own went too); another runner may kill the runner alone, or its
    // process group.
    TEST(PrematureExit, AProgramKilledWithItsRunnerLeavesNothingItNamed)
    {
        enum class Kill
        {
            Runner,
            RunnersGroup,
            RunnersTree,
        };
        const struct
        {
            const char* name;
            Kill kill;
        } cases[] = {
            {"the runner alone", Kill::Runner},
            {"the runner's process group", Kill::RunnersGroup},
            {"the runner and every process below it, as CTest does", Kill::RunnersTree},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // A program of its own, with a scratch folder it makes (not the one of this program), in
            // a temporary folder of the case's own.
            TestSupport::ScratchDir dir("killed-runner");
            TestSupport::EnvVarScope tmp("TMPDIR", dir.Path().string());
            TestSupport::EnvVarScope scratch("OX_TEST_SCRATCH_TMPDIR", boost::none);
            // The runner leads a process group (and session) of its own: setsid does not fork when
            // its caller leads none.
            TestSupport::ChildProcess runner({"/usr/bin/setsid", "/bin/bash", OX_RUN_TEST_PROGRAM, Self(),
                                              "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=PrematureExitChild.DISABLED_LeavesThingsAndWaits"},
                                             true);
            ASSERT_TRUE(runner.Started());
            const std::optional<std::string> ready = runner.ReadLineStartingWith("@@ready ", 60000);
            ASSERT_TRUE(ready.has_value());
            std::istringstream fields(ready->substr(8));
            int program = 0;
            std::string folder;
            std::string programScratch;
            int group = 0;
            fields >> program >> folder >> programScratch >> group;
            ASSERT_GT(program, 0) << *ready;
            ASSERT_GT(group, 0) << *ready;
            ASSERT_TRUE(fs::is_directory(folder)) << *ready;
            ASSERT_TRUE(fs::is_directory(programScratch)) << *ready;
            ASSERT_NE(programScratch, dir.Path().string()) << "the program made no scratch folder of its own";
            ASSERT_EQ(dir.Path().string(), fs::path(programScratch).parent_path().string());

            switch (c.kill)
            {
            case Kill::Runner:
                ASSERT_TRUE(runner.Signal(SIGKILL));
                break;
            case Kill::RunnersGroup:
                ASSERT_EQ(0, ::kill(-runner.Pid(), SIGKILL));
                break;
            case Kill::RunnersTree:
                for (const pid_t pid : StopTree(runner.Pid()))
                    ::kill(pid, SIGKILL);
                break;
            }
            ASSERT_TRUE(runner.WaitExit(30000).has_value());
            auto ended = [](int pid) { return [pid]() { return ::kill(pid, 0) != 0 && errno == ESRCH; }; };
            EXPECT_TRUE(TestSupport::PollUntil(ended(program), std::chrono::seconds(30))) << "the test program " << program;
            EXPECT_TRUE(TestSupport::PollUntil(ended(-group), std::chrono::seconds(30))) << "the process group " << group;
            EXPECT_TRUE(TestSupport::PollUntil([&]() { return !fs::exists(folder); }, std::chrono::seconds(30))) << folder;
            // Nothing of the run is left in its temporary folder: neither the program's scratch
            // folder nor the runner's own.
            EXPECT_TRUE(TestSupport::PollUntil([&]() { return fs::is_empty(dir.Path()); }, std::chrono::seconds(30)))
                << [&]() {
                       std::string left;
                       for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
                           left += " " + entry.path().filename().string();
                       return "left:" + left;
                   }();
        }
    }
}  // namespace
