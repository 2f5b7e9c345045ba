#pragma once

// For a test that needs a process of its own: it sets up something that can be done only once per
// process and cannot be undone (say why in the reason). In the test body or SetUp:
//     OX_TEST_NEEDS_OWN_PROCESS("the crash hook stays installed for the life of the process");
// When the program runs more than one test (run whole, or with a filter that selects several), the
// test is skipped with the reason; CTest runs every case as a process of its own, where it runs.
// Prefer restoring the state (a scope object) over this.

#include <gtest/gtest.h>

namespace TestSupport
{
    inline bool SharesProcessWithOtherTests()
    {
        return ::testing::UnitTest::GetInstance()->test_to_run_count() > 1;
    }
}  // namespace TestSupport

#define OX_TEST_NEEDS_OWN_PROCESS(reason)                                                       \
    if (::TestSupport::SharesProcessWithOtherTests())                                           \
    GTEST_SKIP() << "needs a process of its own (run it alone, e.g. with --gtest_filter): " \
                 << (reason)
