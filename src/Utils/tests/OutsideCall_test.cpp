#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Utils/OutsideCall.h"
#include "Utils/SteadyMs.h"

namespace
{
    // A thread's probe tells another thread whether, and since when, the thread is inside a call of
    // the host program: from the outermost mark's start to its end, and after the thread has ended.
    TEST(OutsideCall, TheProbeFollowsTheOutermostMarkOfItsThreadAndOutlivesIt)
    {
        std::shared_ptr<const Utils::OutsideCall::Probe> probe;
        std::optional<std::int64_t> before, outer, nested, afterNested, after;
        std::int64_t start = 0;
        std::thread thread([&]() {
            probe = Utils::OutsideCall::OfThisThread();
            EXPECT_EQ(probe, Utils::OutsideCall::OfThisThread()) << "one probe per thread";
            before = probe->SinceMs();
            start = Utils::SteadyNowMs();
            {
                const Utils::OutsideCall call;
                outer = probe->SinceMs();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                {
                    const Utils::OutsideCall inner;
                    nested = probe->SinceMs();
                }
                afterNested = probe->SinceMs();
            }
            after = probe->SinceMs();
        });
        thread.join();
        EXPECT_FALSE(before.has_value());
        ASSERT_TRUE(outer.has_value());
        EXPECT_GE(*outer, start);
        EXPECT_EQ(outer, nested) << "a nested mark keeps the outermost start";
        EXPECT_EQ(outer, afterNested) << "the end of a nested mark is not the end of the call";
        EXPECT_FALSE(after.has_value());
        EXPECT_FALSE(probe->SinceMs().has_value()) << "read after its thread has ended";
        EXPECT_NE(probe, Utils::OutsideCall::OfThisThread()) << "each thread has its own";
    }
}  // namespace
