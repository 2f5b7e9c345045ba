#pragma once

// For a test that needs a process of its own: it sets up something that can be done only once per
// process and cannot be undone (say why in the reason). In the test body or SetUp:
//     OX_TEST_NEEDS_OWN_PROCESS("the crash hook stays installed for the life of the process");
// When the program runs more than one test (run whole, or with a filter that selects several), the
// test is skipped there with the reason, and the program runs it again alone, in a child process,
// once its other tests are done (src/TestSupport/TestMain.cpp): a whole run still runs every test.
// Prefer restoring the state (a scope object) over this.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace TestSupport
{
    inline bool SharesProcessWithOtherTests()
    {
        return ::testing::UnitTest::GetInstance()->test_to_run_count() > 1;
    }

    // Full names ("Suite.Name") of the tests of this process that asked for a process of their own,
    // in the order they asked.
    inline std::vector<std::string>& TestsDeferredToOwnProcess()
    {
        static std::vector<std::string> names;
        return names;
    }

    // Records the running test for a run of its own; always true (for the macro below).
    inline bool DeferToOwnProcess()
    {
        const ::testing::TestInfo* const info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::vector<std::string>& names = TestsDeferredToOwnProcess();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        if (names.empty() || names.back() != name)
            names.push_back(name);
        return true;
    }
}  // namespace TestSupport

#define OX_TEST_NEEDS_OWN_PROCESS(reason)                                                          \
    if (::TestSupport::SharesProcessWithOtherTests() && ::TestSupport::DeferToOwnProcess())       \
    GTEST_SKIP() << "needs a process of its own, run at the end of this program's run: " << (reason)
