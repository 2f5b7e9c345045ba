// A sanitizer finding in a process that a test starts fails that test (TestMain.cpp), even when the
// test reads only the child's standard output and ignores how it ended; a finding in a death-test
// child stays on that child's standard error, where the death test matches it.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/SanitizerReports.h"

namespace SanitizerReportsTest
{
    // The faulty child's ways of failing, each with what its report says, and the ways it is run.
    struct FaultCase
    {
        const char* name;
        const char* fault;     // SanitizerFaultyChild's argument
        bool throughShell;     // started by a shell that the test starts: a grandchild of the test
        const char* reported;  // a line of the sanitizer's report
    };

    const FaultCase c_faultCases[] = {
        {"HeapOverflow", "heap-overflow", false, "ERROR: AddressSanitizer: heap-buffer-overflow"},
        {"SignedOverflow", "signed-overflow", false, "runtime error: signed integer overflow"},
        {"Leak", "leak", false, "ERROR: LeakSanitizer: detected memory leaks"},
        {"HeapOverflowOfAGrandchild", "heap-overflow", true, "ERROR: AddressSanitizer: heap-buffer-overflow"},
    };

    void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

    // Marks this program's own lines in its output, apart from GoogleTest's report.
    const char* const c_mark = "@@";

    class SanitizerFaultyChild : public ::testing::TestWithParam<FaultCase>
    {
    };

    // Run only by SanitizerReports.AFindingInAChildFailsTheTestThatStartedIt below. Careless on
    // purpose: it reads the child's standard output and nothing else, and ignores its end.
    TEST_P(SanitizerFaultyChild, DISABLED_RunsAndIgnoresTheOutcome)
    {
        const FaultCase& c = GetParam();
        std::vector<std::string> args = {OX_SANITIZER_FAULTY_CHILD, c.fault};
        if (c.throughShell)
            args = {"/bin/sh", "-c", "\"$0\" \"$1\"", args[0], args[1]};
        TestSupport::ChildProcess child(args);
        ASSERT_TRUE(child.Started());
        while (child.ReadLine(30000))
        {
        }
        const std::optional<int> status = child.WaitExit(30000);
        ASSERT_TRUE(status);
        std::cout << c_mark << "exit code " << (WIFEXITED(*status) ? WEXITSTATUS(*status) : -1) << std::endl;
    }

    INSTANTIATE_TEST_SUITE_P(Faults, SanitizerFaultyChild, ::testing::ValuesIn(c_faultCases),
                             [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

#if defined(OX_ASAN)
    const bool c_sanitized = true;
#else
    const bool c_sanitized = false;
#endif

    // This program again, as CTest starts it (a temporary folder and report folder of its own),
    // running the careless tests above: each test's lines by its name, from "[ RUN" to its result.
    struct CarelessRun
    {
        std::map<std::string, std::string> tests;
        std::optional<int> status;
    };

    CarelessRun RunCarelessTests()
    {
        const TestSupport::EnvVarScope starter("OX_TEST_SCRATCH_TMPDIR", boost::none);
        TestSupport::ChildProcess self({boost::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=Faults/SanitizerFaultyChild.DISABLED_*"});
        CarelessRun run;
        if (!self.Started())
            return run;
        std::string current;
        while (const std::optional<std::string> line = self.ReadLine(120000))
        {
            if (line->rfind("[ RUN      ] ", 0) == 0)
                current = line->substr(13);
            if (!current.empty())
                run.tests[current] += *line + "\n";
            if (line->rfind("[       OK ] ", 0) == 0 || line->rfind("[  FAILED  ] ", 0) == 0)
                current.clear();
        }
        run.status = self.WaitExit(30000);
        return run;
    }

    TEST(SanitizerReports, AFindingInAChildFailsTheTestThatStartedIt)
    {
        if (!c_sanitized)
            GTEST_SKIP() << "the faulty child faults unnoticed without the sanitizers";
        const CarelessRun run = RunCarelessTests();
        ASSERT_TRUE(run.status);
        EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 1) << *run.status;
        for (const FaultCase& c : c_faultCases)
        {
            const std::string name = std::string("Faults/SanitizerFaultyChild.DISABLED_RunsAndIgnoresTheOutcome/") + c.name;
            const auto test = run.tests.find(name);
            ASSERT_NE(test, run.tests.end()) << name;
            const std::string& lines = test->second;
            // The child (or the shell, with its child's code) ended with the sanitizers' own code...
            EXPECT_NE(lines.find(std::string(c_mark) + "exit code " + std::to_string(TestSupport::c_sanitizerExitCode)),
                      std::string::npos)
                << lines;
            // ... and the test failed with the report, which no line of the test looked at.
            EXPECT_NE(lines.find("Sanitizer report of a process this test started (report.SanitizerFaultyChild."),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find(c.reported), std::string::npos) << lines;
            EXPECT_NE(lines.find("[  FAILED  ] " + name), std::string::npos) << lines;
        }
    }

    __attribute__((noinline)) void SrStore(char* block, int at) { block[at] = 1; }
    __attribute__((noinline)) int SrAdd(int a, int b) { return a + b; }

    TEST(SanitizerReportsDeathTest, AFindingInADeathTestChildStaysOnItsStandardError)
    {
        if (!c_sanitized)
            GTEST_SKIP() << "the faults are undefined without the sanitizers";
        // The death test sees the report it expects, and this test does not fail for a child's report.
        const volatile int past = 16;
        EXPECT_EXIT(SrStore(static_cast<char*>(std::malloc(8)), past),
                    ::testing::ExitedWithCode(TestSupport::c_sanitizerExitCode), "AddressSanitizer: heap-buffer-overflow");
        EXPECT_EXIT(std::printf("%d\n", SrAdd(INT_MAX, past)), ::testing::ExitedWithCode(TestSupport::c_sanitizerExitCode),
                    "runtime error: signed integer overflow");
    }
}  // namespace SanitizerReportsTest
