/*
 * Pins down Utils::StatisticElement, which gathers count, sum, range and last value of its samples
 * and prints a chosen part of them between two texts. StatOf feeds samples through Add, and
 * DoubleStatSamples merges an element into itself to reach counts near 2^32 in a few steps. Many
 * results are checked through ToString, whose flags are bits: 1 last, 2 average, 4 and 8 the
 * range, 16 sum, 32 count, 64 the overflow mark "[!]". The value getters tested at the end need at
 * least one sample and end the process without it, while ToString prints "(empty)".
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Utils/StatisticElement.h"

namespace
{
    using IntStat = Utils::StatisticElement<int, long, unsigned int>;
    using DoubleStat = Utils::StatisticElement<double, double, unsigned int>;

    // 1 + 2 + 4 + 8 + 16 + 32 + 64: the six values and the overflow mark, which prints only after
    // something was lost.
    constexpr int c_allStatFlags = 127;

    // TSample is deduced from the list, so all samples in one call must have the same type; TStat
    // has to be named by the caller.
    template <class TStat, class TSample>
    TStat StatOf(std::initializer_list<TSample> samples, const std::string& front = "", const std::string& back = "")
    {
        TStat stat(front, back);
        for (const TSample& sample : samples)
        {
            stat.Add(sample);
        }
        return stat;
    }

    // Doubles the element's samples by merging it into itself, `times` times.
    void DoubleStatSamples(IntStat& stat, int times)
    {
        for (int i = 0; i < times; ++i)
        {
            // Source and destination are the same object, so Add must not overwrite a field it
            // still has to read. One sample becomes 2^31 after 31 rounds; one more round would
            // wrap the 32-bit count to 0.
            stat.Add(stat);
        }
    }

    TEST(StatisticElementTest, SamplesGiveCountSumRangeLastAndTruncatedAverage)
    {
        struct Case
        {
            std::vector<int> samples;
            long sum;
            int average;
            int min;
            int max;
            int last;
            std::string text;
        };
        // The average is an integer division that cuts toward zero: -5 / 2 gives -2, not -3. Each
        // printed value brings its own trailing space, the last one too.
        const Case cases[] = {
            {{1, 5, 3}, 9, 3, 1, 5, 3, "last = 3 avg = 3 min = 1 max = 5 sum = 9 count = 3 "},
            {{-7, 2}, -5, -2, -7, 2, 2, "last = 2 avg = -2 min = -7 max = 2 sum = -5 count = 2 "},
            {{0}, 0, 0, 0, 0, 0, "last = 0 avg = 0 min = 0 max = 0 sum = 0 count = 1 "},
            // The sum is 64-bit: no wrap at the int limits.
            {{2147483647, 2147483647, 2147483647},
             6442450941L,
             2147483647,
             2147483647,
             2147483647,
             2147483647,
             "last = 2147483647 avg = 2147483647 min = 2147483647 max = 2147483647 sum = 6442450941 count = 3 "},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            IntStat stat("", "");
            for (int sample : c.samples)
            {
                stat.Add(sample);
            }
            EXPECT_FALSE(stat.Empty());
            EXPECT_EQ(stat.Count(), c.samples.size());
            EXPECT_EQ(stat.Sum(), c.sum);
            EXPECT_EQ(stat.Average(), c.average);
            EXPECT_EQ(stat.Min(), c.min);
            EXPECT_EQ(stat.Max(), c.max);
            EXPECT_EQ(stat.Last(), c.last);
            EXPECT_EQ(stat.ToString(c_allStatFlags), c.text);
        }
    }

    TEST(StatisticElementTest, ToStringWritesTheSelectedValuesBetweenTheTexts)
    {
        const IntStat stat = StatOf<IntStat>({4, 8}, "rtt: ", " ms");
        // The space after a value and the one that opens " ms" both stay, hence the double space
        // in "last = 8  ms". With flags 0 the two texts simply meet.
        const std::pair<int, std::string> cases[] = {
            {0, "rtt:  ms"},
            {1, "rtt: last = 8  ms"},
            {2 | 32, "rtt: avg = 6 count = 2  ms"},
            {4 | 8 | 16, "rtt: min = 4 max = 8 sum = 12  ms"},
            {64, "rtt:  ms"},  // no overflow, no mark
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(stat.ToString(c.first), c.second) << "flags " << c.first;
        }
        std::string out = "replaced";
        // This overload assigns to the string and does not append, so the old content must be
        // gone.
        stat.ToString(out, 1);
        EXPECT_EQ(out, "rtt: last = 8  ms");

        IntStat empty("rtt: ", " ms");
        for (int flags : {0, 1, c_allStatFlags})
        {
            // An empty element prints "(empty)" whatever the flags, even 0, and with no trailing
            // space.
            EXPECT_EQ(empty.ToString(flags), "rtt: (empty) ms");
        }
        // 6 is 4 + 2, so it shares a bit with 4 and none with 1.
        EXPECT_TRUE(IntStat::Mask(6, 4));
        EXPECT_FALSE(IntStat::Mask(6, 1));
    }

    TEST(StatisticElementTest, FirstSampleAfterResetStartsAfresh)
    {
        // Both samples lie outside the later ones, so a range kept over Reset would show as min =
        // -100 max = 200. The two texts do survive Reset.
        IntStat stat = StatOf<IntStat>({-100, 200}, "[", "]");
        stat.Reset();
        EXPECT_TRUE(stat.Empty());
        EXPECT_EQ(stat.Count(), 0u);
        EXPECT_EQ(stat.ToString(c_allStatFlags), "[(empty)]");
        stat.Add(5);
        EXPECT_EQ(stat.ToString(c_allStatFlags), "[last = 5 avg = 5 min = 5 max = 5 sum = 5 count = 1 ]");

        stat.Clear();
        EXPECT_TRUE(stat.Empty());
        // A negative sample catches a range that restarts from 0 and not from the first sample:
        // max would then be 0.
        stat.Add(-1);
        EXPECT_EQ(stat.Min(), -1);
        EXPECT_EQ(stat.Max(), -1);
    }

    TEST(StatisticElementTest, UpdateMinMaxOnlyWidensTheRange)
    {
        IntStat stat = StatOf<IntStat>({3, 6});
        // 4 to 5 lies inside 3 to 6 and moves nothing; 1 to 9 moves both ends. Neither call is a
        // sample, so last and count stay.
        stat.UpdateMinMax(4, 5);
        EXPECT_EQ(stat.Min(), 3);
        EXPECT_EQ(stat.Max(), 6);
        stat.UpdateMinMax(1, 9);
        EXPECT_EQ(stat.Min(), 1);
        EXPECT_EQ(stat.Max(), 9);
        EXPECT_EQ(stat.Last(), 6);
        EXPECT_EQ(stat.Count(), 2u);
    }

    TEST(StatisticElementTest, MergingCombinesRangeSumCountAndTakesTheOthersLast)
    {
        IntStat stat = StatOf<IntStat>({2, 9, 4}, "a", "b");
        const IntStat other = StatOf<IntStat>({1, 5}, "x", "y");
        // The sums 15 and 6 give 21, and 21 / 5 is cut to 4. The minimum and last come from the
        // other element, the maximum and both texts from this one.
        stat += other;
        EXPECT_EQ(stat.ToString(c_allStatFlags), "alast = 5 avg = 4 min = 1 max = 9 sum = 21 count = 5 b");

        // Merging an empty element changes nothing, not even last.
        stat.Add(IntStat("x", "y"));
        EXPECT_EQ(stat.ToString(c_allStatFlags), "alast = 5 avg = 4 min = 1 max = 9 sum = 21 count = 5 b");

        // Merging into an empty element copies the other, texts included.
        IntStat empty = StatOf<IntStat>({100}, "p", "q");
        empty.Reset();
        // Neither the earlier 100 nor the texts "p" and "q" may show up afterwards: the average is
        // 6 / 2 = 3, between "x" and "y".
        empty.Add(other);
        EXPECT_EQ(empty.ToString(c_allStatFlags), "xlast = 5 avg = 3 min = 1 max = 5 sum = 6 count = 2 y");
    }

    TEST(StatisticElementTest, CountWrapInAMergeKeepsTheOtherMarkedAsOverflowed)
    {
        IntStat half = StatOf<IntStat>({1}, "", "");
        DoubleStatSamples(half, 31);
        ASSERT_EQ(half.Count(), 1u << 31);
        IntStat other = StatOf<IntStat>({2}, "o", "");
        DoubleStatSamples(other, 31);

        // An overflow mark carried by the other element survives a merge that does not wrap.
        IntStat small = StatOf<IntStat>({1});
        // Works on a copy, so that half stays unmarked for the last check.
        IntStat carrier = half;
        carrier.Add(carrier);  // wraps: a copy of itself, marked
        small.Add(carrier);
        // 1 + 2^31 = 2147483649 fits in 32 bits, so the mark can only have come from carrier.
        EXPECT_EQ(small.ToString(64 | 32), "count = 2147483649 [!]");

        // 2^31 + 2^31 is 2^32, which wraps to 0. The result is then the other element alone: its
        // text "o", its last 2, its sum 2 * 2^31 = 4294967296 and its count 2^31, plus the mark.
        half.Add(other);
        EXPECT_EQ(half.ToString(1 | 16 | 32 | 64), "olast = 2 sum = 4294967296 count = 2147483648 [!]");
    }

    TEST(StatisticElementTest, CountWrapOnASampleEmptiesTheElementUntilTheNextSample)
    {
        // Counts of every power of two up to 2^31 merged: 2^32 - 1 samples of 1.
        IntStat full = StatOf<IntStat>({1});
        IntStat power = StatOf<IntStat>({1});
        // After each round power holds 2^bit samples and full holds 2^(bit + 1) - 1: 3 after the
        // first round, 2^32 - 1 after bit 31.
        for (int bit = 1; bit < 32; ++bit)
        {
            power.Add(power);
            full.Add(power);
        }
        ASSERT_EQ(full.Count(), 0xFFFFFFFFu);
        EXPECT_EQ(full.ToString(16 | 64), "sum = 4294967295 ");

        // The count goes from 0xFFFFFFFF to 0, and the sample 7 is dropped along with the old
        // ones. The next sample starts at count 1 with no overflow mark.
        full.Add(7);
        EXPECT_TRUE(full.Empty());
        EXPECT_EQ(full.ToString(c_allStatFlags), "(empty)");
        full.Add(3);
        EXPECT_EQ(full.ToString(c_allStatFlags), "last = 3 avg = 3 min = 3 max = 3 sum = 3 count = 1 ");
    }

    TEST(StatisticElementTest, DoubleAverageIsFloatingAndLostSamplesMarkOverflow)
    {
        const DoubleStat stat = StatOf<DoubleStat>({1.0, 2.0});
        EXPECT_DOUBLE_EQ(stat.Average(), 1.5);
        EXPECT_EQ(stat.ToString(2 | 64), "avg = 1.5 ");

        DoubleStat big = StatOf<DoubleStat>({1e300});
        // A double keeps about 16 significant digits, so 1e300 + 1.0 is still 1e300. A nonzero
        // sample that leaves the sum unmoved raises the mark, though it is counted.
        big.Add(1.0);
        EXPECT_EQ(big.Sum(), 1e300);
        EXPECT_EQ(big.Count(), 2u);
        EXPECT_EQ(big.ToString(64), "[!]");

        DoubleStat negative = StatOf<DoubleStat>({-1e300});
        negative.Add(-1.0);
        EXPECT_EQ(negative.ToString(16 | 64), "sum = -1e+300 [!]");

        // Zero samples and samples that move the sum are no loss.
        DoubleStat moving = StatOf<DoubleStat>({0.0, -2.5, 4.0});
        EXPECT_EQ(moving.ToString(16 | 64), "sum = 1.5 ");

        // A merged sum that the sum cannot take in marks it as well.
        DoubleStat merged = StatOf<DoubleStat>({1e300});
        // The other element's sum of 3.0 disappears in 1e300, while the counts still add up: 1 + 2
        // = 3.
        merged.Add(StatOf<DoubleStat>({1.0, 2.0}));
        EXPECT_EQ(merged.ToString(32 | 64), "count = 3 [!]");
    }

    TEST(StatisticElementDeathTest, ReadingAnEmptyElementIsAHardAssertion)
    {
        IntStat reset = StatOf<IntStat>({1});
        reset.Reset();
        // The results are thrown away on purpose: only the check inside each getter matters.
        const std::function<void(const IntStat&)> reads[] = {
            [](const IntStat& s) { s.Sum(); },
            [](const IntStat& s) { s.Average(); },
            [](const IntStat& s) { s.Min(); },
            [](const IntStat& s) { s.Max(); },
            [](const IntStat& s) { s.Last(); },
        };
        for (const auto& read : reads)
        {
            EXPECT_EXIT(read(IntStat("", "")), testing::KilledBySignal(SIGTERM), ">>>\n!Empty\\(\\)\n<<<");
            // An element emptied by Reset must fail like one that never had a sample, and not hand
            // out its old 1.
            EXPECT_EXIT(read(reset), testing::KilledBySignal(SIGTERM), ">>>\n!Empty\\(\\)\n<<<");
        }
        EXPECT_EXIT(DoubleStat("", "").Average(), testing::KilledBySignal(SIGTERM), ">>>\n!Empty\\(\\)\n<<<");
    }
}  // namespace
