// A whole run of a test program still runs the cases that need a process of their own: each alone,
// in a child, after the others; the program fails when one of them fails there.

#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/OwnProcess.h"

namespace
{
    // Run only by the test below, through this program again. Each needs a process of its own and
    // says whether it got one; the second then fails, so that its own run can be told from a skip.
    TEST(OwnProcessChild, DISABLED_Passes)
    {
        OX_TEST_NEEDS_OWN_PROCESS("asks for one, for the test below");
        std::printf("alone: Passes\n");
    }

    TEST(OwnProcessChild, DISABLED_Fails)
    {
        OX_TEST_NEEDS_OWN_PROCESS("asks for one, for the test below");
        std::printf("alone: Fails\n");
        FAIL() << "fails when it runs";
    }

    TEST(OwnProcessChild, DISABLED_Shares)
    {
    }

    TEST(OwnProcess, CasesThatNeedOneRunAloneAtTheEndAndTheirFailureFailsTheProgram)
    {
        TestSupport::ChildProcess self({boost::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_also_run_disabled_tests", "--gtest_filter=OwnProcessChild.*"});
        ASSERT_TRUE(self.Started());
        std::string out;
        while (const std::optional<std::string> line = self.ReadLine(120000))
            out += *line + "\n";
        const std::optional<int> status = self.WaitExit(30000);
        ASSERT_TRUE(status.has_value()) << out;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << out;
        // Both skipped in the shared process, then each ran alone: the first passed there, the
        // second failed there, and the one that shares was not run again.
        EXPECT_NE(std::string::npos, out.find("[  SKIPPED ] OwnProcessChild.DISABLED_Passes")) << out;
        EXPECT_NE(std::string::npos, out.find("alone: Passes")) << out;
        EXPECT_NE(std::string::npos, out.find("[ OWN PROC ] passed: OwnProcessChild.DISABLED_Passes")) << out;
        EXPECT_NE(std::string::npos, out.find("alone: Fails")) << out;
        EXPECT_NE(std::string::npos, out.find("[ OWN PROC ] FAILED: OwnProcessChild.DISABLED_Fails")) << out;
        EXPECT_EQ(std::string::npos, out.find("[ OWN PROC ] OwnProcessChild.DISABLED_Shares")) << out;
    }
}  // namespace
