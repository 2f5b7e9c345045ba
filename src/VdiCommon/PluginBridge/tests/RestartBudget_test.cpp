// The restart allowance of the bridge: so many restarts per window, the window opening with the
// first restart of a series, on a clock the test gives.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "VdiCommon/PluginBridge/PluginBridge.h"

namespace RestartBudgetTests
{
    using VdiCommon::PluginBridge::RestartBudget;

    struct Step
    {
        std::int64_t nowMs;
        bool spent;  // TrySpend's answer
        int left;    // restarts left afterwards
    };

    void RunSteps(RestartBudget& budget, const std::vector<Step>& steps)
    {
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.nowMs);
            EXPECT_EQ(step.spent, budget.TrySpend(step.nowMs));
            EXPECT_EQ(step.left, budget.Left(step.nowMs));
        }
    }

    TEST(RestartBudget, ThreePerFiveMinutesCountedFromTheFirstRestartOfASeries)
    {
        RestartBudget budget(3, 300000);
        EXPECT_EQ(3, budget.Left(0));
        RunSteps(budget, {
                             {1000, true, 2},      // opens the window
                             {2000, true, 1},
                             {250000, true, 0},
                             {250001, false, 0},   // the fourth within the window
                             {300999, false, 0},   // one ms before the window closes
                             {301000, true, 2},    // full again: a new series opens here
                             {302000, true, 1},
                             {600999, true, 0},    // still the window of 301000
                             {601000, true, 2},
                         });
    }

    TEST(RestartBudget, AWindowThatPassedWithRestartsLeftStartsTheNextSeriesFresh)
    {
        RestartBudget budget(3, 300000);
        RunSteps(budget, {
                             {0, true, 2},
                             {400000, true, 2},  // the window of 0 has passed: refilled, then spent
                             {400001, true, 1},
                             {700000, true, 2},
                         });
        // Left alone refills too, but starts nothing.
        EXPECT_EQ(3, budget.Left(1000000));
    }

    TEST(RestartBudget, NoRestartsAllowedMeansNone)
    {
        RestartBudget budget(0, 1);
        RunSteps(budget, {{0, false, 0}, {1000000, false, 0}});
    }

    TEST(RestartBudget, SettingsOutOfRangeAreHardAssertions)
    {
        EXPECT_DEATH(RestartBudget(-1, 1), "restarts >= 0 && windowMs >= 1");
        EXPECT_DEATH(RestartBudget(3, 0), "restarts >= 0 && windowMs >= 1");
    }
}  // namespace RestartBudgetTests
