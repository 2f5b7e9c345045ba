#include <gtest/gtest.h>

#include "Utils/DelayInit.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; the thread-safe style re-executes the test program so that
    // Qt's and our process-wide state start fresh in the child.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // As in a real process: the deferred initialisers run once on the main thread before any work,
    // so registries such as the thread names see "main" on the main thread.
    Utils::DelayInitHost::Inst().DoInit();
    return RUN_ALL_TESTS();
}
