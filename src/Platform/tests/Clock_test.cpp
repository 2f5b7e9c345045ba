/*
 * Checks the platform clock, sleep and calendar conversion functions against the system's own
 * clocks and fixed values. The tick arithmetic is tested with given times, so the 32-bit wrap
 * needs no waiting; the live readings are then bracketed between two gettimeofday calls. Sleeps
 * are timed on the steady clock, mostly against lower bounds, since a busy machine may stretch
 * them.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstdint>

#include "Platform/PlatformClock.h"

namespace
{
    using Platform::dword;

    TEST(TickCount, IsWallClockMillisecondsModulo2To32)
    {
        struct
        {
            std::uint64_t seconds;
            std::uint64_t microseconds;
            dword ticks;
        } const cases[] = {
            {0, 0, 0},
            {0, 999, 0},
            {1, 999, 1000},
            {4294967, 295999, 0xFFFFFFFFu},  // last millisecond before the wrap
            {4294967, 296000, 0},            // 2^32 ms
            {4294967, 297500, 1},
            {1700000000, 123456, static_cast<dword>(1700000000123ull)},
        };
        // The division drops the part below a millisecond before the cut to 32 bits: 4294967 s and
        // 297500 us give 4294967297 ms, which leaves 1.
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.ticks, Platform::detail::TickCountAt(c.seconds, c.microseconds))
                << c.seconds << "s " << c.microseconds << "us";
        }
    }

    TEST(TickCount, FollowsTheWallClock)
    {
        timeval before;
        timeval after;
        ::gettimeofday(&before, nullptr);
        const dword ticks = Platform::GetSystemTickCount();
        const std::uint64_t micros = Platform::GetSystemMicrosecTickCount();
        ::gettimeofday(&after, nullptr);

        const dword low = Platform::detail::TickCountAt(before.tv_sec, before.tv_usec);
        const dword high = Platform::detail::TickCountAt(after.tv_sec, after.tv_usec);
        // Differences modulo 2^32, as the timers take them.
        EXPECT_LE(static_cast<dword>(ticks - low), static_cast<dword>(high - low));

        const std::uint64_t lowUs = before.tv_sec * 1000000ull + before.tv_usec;
        const std::uint64_t highUs = after.tv_sec * 1000000ull + after.tv_usec;
        EXPECT_GE(micros, lowUs);
        EXPECT_LE(micros, highUs);
        // This function reads the wall clock too, not processor time, so a later call gives no
        // smaller value unless the clock is set back.
        EXPECT_GE(Platform::GetCurrentThreadTimesMcs(), micros);
    }

    template <class F>
    std::chrono::microseconds Elapsed(F f)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }

    TEST(Sleep, SleepsAtLeastTheAskedTime)
    {
        using std::chrono::milliseconds;
        using std::chrono::seconds;
        EXPECT_LT(Elapsed([] { Platform::ThreadSleep(0); }), seconds(1));
        EXPECT_GE(Elapsed([] { Platform::ThreadSleep(30); }), milliseconds(29));
        EXPECT_GE(Elapsed([] { Platform::ThreadSleep(1200); }), milliseconds(1199));  // crosses a second
        EXPECT_GE(Elapsed([] { Platform::ThreadWaitUS(2500); }), std::chrono::microseconds(2400));
        EXPECT_GE(Elapsed([] { Platform::ThreadMinimalSleep(); }), std::chrono::microseconds(900));
        // A negative time is raised to 0 before the sleep, so the call returns at once.
        EXPECT_LT(Elapsed([] { Platform::ThreadWaitUS(-5); }), seconds(1));
    }

    TEST(TmToUtc, ReadsBrokenDownTimeAsUtc)
    {
        std::tm t{};
        t.tm_year = 1994 - 1900;
        // Months count from 0, so 10 is November.
        t.tm_mon = 10;
        t.tm_mday = 6;
        t.tm_hour = 8;
        t.tm_min = 49;
        t.tm_sec = 37;
        EXPECT_EQ(784111777, Platform::TmToUtc(&t));
    }

    TEST(TmToUtcDeathTest, NullIsAHardAssertion)
    {
        // The assertion ends the process, so the call runs in a child whose error output must
        // contain "timeptr".
        EXPECT_EXIT(Platform::TmToUtc(nullptr), ::testing::KilledBySignal(SIGTERM), "timeptr");
    }
}  // namespace
