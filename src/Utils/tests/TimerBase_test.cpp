/*
 * Checks interval timing on 32-bit ticks against a fake clock that the tests move by hand. The
 * fake overrides the tick source, so the base class's elapsed-time, time-out and wait logic runs
 * without real delays and can be pushed across the wrap at 2^32. The last test uses the system
 * clock instead.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Utils/TimerBase.h"

namespace
{
    // Ticks move only when the test says so, or by a step on every read.
    class FakeTimer : public Utils::TimerBase
    {
    public:
        std::uint32_t GetTicks() const override
        {
            // The value is returned before the step is added, so each read moves the clock on for
            // the next one. This is what lets a polling loop end.
            const std::uint32_t now = m_now;
            m_now += m_step;
            return now;
        }

        mutable std::uint32_t m_now = 0;
        std::uint32_t m_step = 0;
    };

    TEST(TimerBaseTest, StartsStoppedAndMeasuresAcrossTheWrap)
    {
        FakeTimer timer;
        EXPECT_EQ(timer.StartVal(), 0u);
        EXPECT_FALSE(timer.TimeOut());

        timer.m_now = 0xFFFFFFF0u;
        timer.Reset();
        EXPECT_EQ(timer.StartVal(), 0xFFFFFFF0u);
        // Unsigned subtraction carries the difference over the wrap: 0x10 - 0xFFFFFFF0 is 0x20.
        timer.m_now = 0x10u;
        EXPECT_EQ(timer.Get(), 0x20u);
    }

    TEST(TimerBaseTest, TimeOutWithRestartFiresOncePerInterval)
    {
        FakeTimer timer;
        timer.m_now = 0xFFFFFFF0u;
        timer.Set(100, true);
        struct Step
        {
            std::uint32_t advance;
            bool fires;
        };
        // With interval 100, 99 is too early and one more tick fires. 50 + 49 + 1 fires again,
        // counted from the restart. The jump of 250 fires once and the next check does not, so the
        // surplus 150 is not carried over.
        const Step steps[] = {{99, false}, {1, true}, {50, false}, {49, false}, {1, true}, {250, true}, {0, false}};
        for (const Step& s : steps)
        {
            timer.m_now += s.advance;
            EXPECT_EQ(timer.TimeOut(), s.fires) << "at " << timer.m_now;
        }
    }

    TEST(TimerBaseTest, TimeOutWithoutRestartFiresOnceAndStops)
    {
        FakeTimer timer;
        timer.m_now = 1000;
        timer.Set(10, false);
        timer.m_now += 10;
        EXPECT_TRUE(timer.TimeOut());
        EXPECT_EQ(timer.StartVal(), 0u);
        timer.m_now += 1000;
        EXPECT_FALSE(timer.TimeOut());

        timer.Set(0, true);  // interval 0: time-out off
        timer.m_now += 1000;
        EXPECT_FALSE(timer.TimeOut());
    }

    TEST(TimerBaseTest, WaitPollsTheTickSourceAndLeavesTheTimerStopped)
    {
        FakeTimer timer;
        timer.m_now = 0xFFFFFF00u;
        timer.m_step = 7;
        timer.Wait(1000);
        // The start lies 256 ticks before the wrap, so the wait has to cross it.
        EXPECT_GE(timer.m_now - 0xFFFFFF00u, 1000u);
        EXPECT_FALSE(timer.TimeOut());

        timer.m_step = 0;
        timer.Wait(0);  // would never end with a frozen clock otherwise
        timer.Sleep(0);
    }

    TEST(TimerTicksTest, FollowsTheSystemTickCount)
    {
        Utils::TimerTicks timer;
        timer.Init();
        timer.Reset();
        timer.Sleep(2);
        EXPECT_LT(timer.Get(), 60000u);
    }
}  // namespace
