#include <gtest/gtest.h>

#include "Utils/ThreadTracking.h"

// The process's tracker was built before any observer could be added, so it reports nothing.
TEST(ThreadTracking, ObserversAreRegisteredButNeverCalled)
{
    int calls = 0;
    Utils::NotificationHandle first = Utils::AddThreadTracker([&calls](const Utils::ThreadTrackingInfo&) { ++calls; });
    Utils::NotificationHandle second = Utils::AddThreadTracker([&calls](const Utils::ThreadTrackingInfo&) { ++calls; });
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    first.reset();
    second.reset();
    EXPECT_EQ(calls, 0);
}
