// Each test of a whole program's run has a bound of its own (scripts/run-test-program.sh with
// OX_TEST_CASE_TIMEOUT): a test that hangs ends the program within that bound, named as timed out,
// while a program whose tests each keep within it may run longer. The digest of failed tests
// (scripts/test.sh --digest) says which tests timed out, whether CTest ended one at its time-out or
// the runner ended a program in a test that ran past its bound.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/PollUntil.h"
#include "TestSupport/ScratchDir.h"

namespace TestTimeOutTests
{
    namespace fs = boost::filesystem;

    // Run only by the tests below, through this program again.
    TEST(TimedOutChild, DISABLED_Passes)
    {
    }

    TEST(TimedOutChild, DISABLED_SleepsForEver)
    {
        std::printf("@@sleeping %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }

    TEST(TimedOutChild, DISABLED_TakesTwoSeconds)
    {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    TEST(TimedOutChild, DISABLED_Fails)
    {
        FAIL() << "a failure of its own";
    }

    std::string Self()
    {
        return fs::read_symlink("/proc/self/exe").string();
    }

    struct Ended
    {
        std::string out;
        std::optional<int> status;  // nothing when it did not end within 2 minutes
        double seconds = 0;
    };

    Ended RunToItsEnd(const std::vector<std::string>& args)
    {
        const auto start = std::chrono::steady_clock::now();
        TestSupport::ChildProcess child(args, true);
        Ended ended;
        if (!child.Started())
            return ended;
        while (const std::optional<std::string> line = child.ReadLine(120000))
            ended.out += *line + "\n";
        ended.status = child.WaitExit(30000);
        ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ended;
    }

    bool Has(const std::string& text, const std::string& wanted)
    {
        return text.find(wanted) != std::string::npos;
    }

    const std::string c_runner = OX_RUN_TEST_PROGRAM;

    TEST(TestTimeOut, ThroughItsRunnerEachTestOfAWholeRunHasItsOwnBound)
    {
        const struct
        {
            const char* filter;
            const char* repeat;
            bool passes;
        } cases[] = {
            // The test after the hung one never runs: the program ends in the hung test.
            {"DISABLED_Passes:TimedOutChild.DISABLED_SleepsForEver:TimedOutChild.DISABLED_Fails", "1", false},
            // Three tests of two seconds each: the program runs past the bound, none of its tests does.
            {"DISABLED_TakesTwoSeconds", "3", true},
        };
        TestSupport::EnvVarScope bound("OX_TEST_CASE_TIMEOUT", std::string("3"));
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.filter);
            const Ended run = RunToItsEnd({"/bin/bash", c_runner, Self(), "--gtest_also_run_disabled_tests",
                                           std::string("--gtest_repeat=") + c.repeat,
                                           std::string("--gtest_filter=TimedOutChild.") + c.filter});
            ASSERT_TRUE(run.status.has_value()) << run.out;
            const std::string timedOut = "the test TimedOutChild.DISABLED_SleepsForEver timed out";
            if (c.passes)
            {
                EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << *run.status << "\n" << run.out;
                EXPECT_GE(run.seconds, 6.0) << run.out;
                EXPECT_FALSE(Has(run.out, "timed out")) << run.out;
                continue;
            }
            EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 1) << *run.status << "\n" << run.out;
            EXPECT_LT(run.seconds, 30.0) << run.out;
            EXPECT_TRUE(Has(run.out, "[       OK ] TimedOutChild.DISABLED_Passes")) << run.out;
            EXPECT_TRUE(Has(run.out, "run-test-program: ")) << run.out;
            EXPECT_TRUE(Has(run.out, timedOut)) << run.out;
            EXPECT_FALSE(Has(run.out, "[ RUN      ] TimedOutChild.DISABLED_Fails")) << run.out;
            // The runner's line comes after everything the program wrote.
            EXPECT_LT(run.out.find("@@sleeping "), run.out.find(timedOut)) << run.out;
            int sleeper = 0;
            const std::size_t at = run.out.find("@@sleeping ");
            ASSERT_NE(std::string::npos, at) << run.out;
            sleeper = std::stoi(run.out.substr(at + 11));
            EXPECT_TRUE(TestSupport::PollUntil([sleeper]() { return ::kill(sleeper, 0) != 0 && errno == ESRCH; },
                                               std::chrono::seconds(30)))
                << "the hung program " << sleeper;
        }
    }

    // A test project of three tests, as CTest runs them, then the digest of the run.
    TEST(TestTimeOut, TheDigestSaysWhichTestsTimedOut)
    {
        TestSupport::ScratchDir dir("timed-out-digest");
        const fs::path project = dir.Path() / "project";
        fs::create_directories(project);
        const std::string program = "[==[" + Self() + "]==] --gtest_also_run_disabled_tests --gtest_filter=TimedOutChild.";
        {
            fs::ofstream lists(project / "CMakeLists.txt");
            lists << "cmake_minimum_required(VERSION 3.16)\nproject(TimedOut NONE)\nenable_testing()\n"
                  << "add_test(NAME CutByItsRunner COMMAND bash [==[" << c_runner << "]==] " << program
                  << "DISABLED_SleepsForEver)\n"
                  << "set_tests_properties(CutByItsRunner PROPERTIES TIMEOUT 120 ENVIRONMENT OX_TEST_CASE_TIMEOUT=2)\n"
                  << "add_test(NAME EndedByCTest COMMAND bash [==[" << c_runner << "]==] " << program
                  << "DISABLED_SleepsForEver)\n"
                  << "set_tests_properties(EndedByCTest PROPERTIES TIMEOUT 3 ENVIRONMENT OX_TEST_CASE_TIMEOUT=0)\n"
                  << "add_test(NAME FailsByItself COMMAND bash [==[" << c_runner << "]==] " << program
                  << "DISABLED_Fails)\n"
                  << "set_tests_properties(FailsByItself PROPERTIES TIMEOUT 120 ENVIRONMENT OX_TEST_CASE_TIMEOUT=0)\n";
        }
        const fs::path build = project / "build";
        const Ended configured = RunToItsEnd({"/bin/sh", "-c", "cmake -S \"$0\" -B \"$1\" 2>&1", project.string(),
                                              build.string()});
        ASSERT_TRUE(configured.status && WIFEXITED(*configured.status) && WEXITSTATUS(*configured.status) == 0)
            << configured.out;
        const Ended tested = RunToItsEnd({"/bin/sh", "-c", "ctest --test-dir \"$0\" -j 3 2>&1", build.string()});
        ASSERT_TRUE(tested.status.has_value()) << tested.out;
        EXPECT_FALSE(WIFEXITED(*tested.status) && WEXITSTATUS(*tested.status) == 0) << tested.out;

        const std::string testScript = (fs::path(c_runner).parent_path() / "test.sh").string();
        const Ended digest = RunToItsEnd({"/bin/bash", testScript, "--digest", build.string()});
        ASSERT_TRUE(digest.status && WIFEXITED(*digest.status) && WEXITSTATUS(*digest.status) == 0) << digest.out;
        // Each failed test's line in the digest: "-- <name> (<time>[; why])".
        auto headOf = [&digest](const std::string& name) {
            const std::size_t at = digest.out.find("\n-- " + name + " (");
            return at == std::string::npos ? std::string()
                                           : digest.out.substr(at + 1, digest.out.find('\n', at + 1) - at - 1);
        };
        const std::string cut = headOf("CutByItsRunner");
        const std::string ended = headOf("EndedByCTest");
        const std::string failed = headOf("FailsByItself");
        EXPECT_TRUE(Has(cut, "; a test in it timed out)")) << digest.out;
        EXPECT_TRUE(Has(digest.out, "the test TimedOutChild.DISABLED_SleepsForEver timed out: it ran for more than 2 s"))
            << digest.out;
        EXPECT_TRUE(Has(ended, "; timed out: CTest ended it at its time-out of 3 s)")) << digest.out;
        EXPECT_FALSE(failed.empty()) << digest.out;
        EXPECT_FALSE(Has(failed, "timed out")) << digest.out;
        EXPECT_TRUE(Has(digest.out, "a failure of its own")) << digest.out;
    }

    // The digest judges a test's time against its CTest time-out. CTest's timer runs on its event
    // loop's clock, behind the test's own start stamp on a loaded machine: a test it ended at 3 s
    // was seen to take 2.96 s. A run written by hand (CTest's description of its tests, the failed
    // list and the log) holds each case.
    TEST(TestTimeOut, TheDigestCountsATimeWithinASecondOfTheLimitAsCTestsEnd)
    {
        struct Case
        {
            const char* name;
            const char* time;
            bool timedOut;
        };
        const Case cases[] = {
            {"AtTheLimit", "3.01", true},
            {"JustUnder", "2.96", true},
            {"WellUnder", "1.50", false},
        };
        TestSupport::ScratchDir dir("digest-near-the-limit");
        const fs::path build = dir.Path() / "build";
        fs::create_directories(build / "Testing" / "Temporary");
        {
            fs::ofstream tests(build / "CTestTestfile.cmake");
            fs::ofstream failed(build / "Testing" / "Temporary" / "LastTestsFailed.log");
            fs::ofstream log(build / "Testing" / "Temporary" / "LastTest.log");
            int number = 0;
            for (const Case& c : cases)
            {
                ++number;
                tests << "add_test(" << c.name << " /bin/false)\nset_tests_properties(" << c.name
                      << " PROPERTIES TIMEOUT 3)\n";
                failed << number << ":" << c.name << "\n";
                log << number << "/3 Testing: " << c.name << "\n"
                    << number << "/3 Test: " << c.name << "\nOutput:\n"
                    << "----------------------------------------------------------\n"
                    << "@@sleeping\n<end of output>\nTest time =   " << c.time << " sec\n"
                    << "----------------------------------------------------------\nTest Failed.\n";
            }
        }
        const std::string testScript = (fs::path(c_runner).parent_path() / "test.sh").string();
        const Ended digest = RunToItsEnd({"/bin/bash", testScript, "--digest", build.string()});
        ASSERT_TRUE(digest.status && WIFEXITED(*digest.status) && WEXITSTATUS(*digest.status) == 0) << digest.out;
        for (const Case& c : cases)
        {
            const std::size_t at = digest.out.find(std::string("\n-- ") + c.name + " (");
            ASSERT_NE(std::string::npos, at) << c.name << "\n" << digest.out;
            const std::string head = digest.out.substr(at + 1, digest.out.find('\n', at + 1) - at - 1);
            EXPECT_EQ(c.timedOut, Has(head, "; timed out: CTest ended it at its time-out of 3 s)")) << head;
        }
    }
}  // namespace TestTimeOutTests
