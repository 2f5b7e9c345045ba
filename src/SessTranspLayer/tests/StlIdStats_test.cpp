// Source and session ids, and the statistics text.

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SessTranspLayer/StlConnection.h"
#include "Utils/Random.h"

namespace StlIdStatsTests
{
    using SessTranspLayer::IdGen;
    using SessTranspLayer::SrcId;
    using SessTranspLayer::StlStats;

    // Checks the ids and the statistics text against values worked out separately. A local copy of
    // the generator's arithmetic predicts each draw, and running it backwards yields seeds that
    // force the extreme draws 0 and 2^32 - 2, where an id is closest to zero or to wrapping. The
    // seeded test owns its generators and can compare exact ids; the threaded test has no seed to
    // predict from, so it checks only that ids are nonzero and distinct. The statistics test adds
    // sizes and compares the finished text.
    constexpr std::uint32_t c_lcgMultiplier = 134775813u;

    // The generator's steps and draws, written out: state' = state * 134775813 + 1, and a draw of
    // 2^32 - 1 is the upper half of (2^32 - 1) * state'.
    std::uint32_t LcgStep(std::uint32_t state)
    {
        // Unsigned arithmetic wraps modulo 2^32, so the line needs no explicit reduction. State 0
        // steps to 1, and 1 to 134775814.
        return state * c_lcgMultiplier + 1u;
    }

    std::uint32_t LcgDraw(std::uint32_t state)
    {
        // The product needs 64 bits, or its upper half would be lost. State 0 draws 0 and a larger
        // state s draws s - 1, so the top draw is 2^32 - 2 and draw + 1 stays within 1 to 2^32 -
        // 1.
        return static_cast<std::uint32_t>((std::uint64_t{0xFFFFFFFFu} * state) >> 32);
    }

    // The seed whose first step lands on `state`.
    std::uint32_t SeedFor(std::uint32_t state)
    {
        std::uint32_t inverse = c_lcgMultiplier;  // Newton's iteration for the inverse modulo 2^32
        for (int i = 0; i < 5; ++i)
        {
            // An odd number is its own inverse modulo 8, so the start value has 3 correct low
            // bits. Each pass doubles them: 6, 12, 24, 48. Four passes cover 32 bits and the fifth
            // changes nothing.
            inverse *= 2u - c_lcgMultiplier * inverse;
        }
        return (state - 1u) * inverse;
    }

    TEST(StlIdGen, IdsFollowTheFormulaAndAreNeverZeroWhateverTheSeed)
    {
        struct Case
        {
            const char* name;
            std::uint32_t seed;
        };
        // SeedFor(SeedFor(0)) puts the zero one step later: the first step lands on SeedFor(0),
        // the second on 0.
        const Case cases[] = {
            {"seed 0", 0},
            {"seed 1", 1},
            {"seed 0xFFFFFFFF", 0xFFFFFFFFu},
            {"first draw 0", SeedFor(0)},
            {"first draw 0 again (state 1)", SeedFor(1)},
            {"first draw 2^32 - 2", SeedFor(0xFFFFFFFFu)},
            {"second draw 0", SeedFor(SeedFor(0))},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::uint32_t s1 = LcgStep(c.seed);
            const std::uint32_t s2 = LcgStep(s1);
            const std::uint32_t s3 = LcgStep(s2);
            // Both factors are widened before the addition and the product. Each is at most 2^32 -
            // 1, so the product fits in 64 bits and cannot be zero.
            const SrcId expectedSrc = (std::uint64_t{LcgDraw(s1)} + 1) * (std::uint64_t{LcgDraw(s2)} + 1);

            // Source and session ids come from one sequence, in the order of the calls.
            Utils::Random rnd(c.seed);
            const SrcId src = IdGen::DrawSrcId(rnd);
            const std::uint32_t session = IdGen::DrawSessionId(rnd);
            EXPECT_EQ(expectedSrc, src);
            EXPECT_EQ(LcgDraw(s3) + 1u, session);
            EXPECT_NE(0u, src);
            EXPECT_NE(0u, session);

            // With the same seed, a session id drawn first uses state s1: it takes one draw where
            // a source id takes two.
            Utils::Random first(c.seed);
            EXPECT_EQ(LcgDraw(s1) + 1u, IdGen::DrawSessionId(first));
        }

        // The extremes.
        Utils::Random low(SeedFor(0));
        EXPECT_EQ(1u, IdGen::DrawSessionId(low));
        Utils::Random high(SeedFor(0xFFFFFFFFu));
        EXPECT_EQ(0xFFFFFFFFu, IdGen::DrawSessionId(high));
        Utils::Random highSrc(SeedFor(0xFFFFFFFFu));
        EXPECT_EQ(std::uint64_t{0xFFFFFFFFu} * (std::uint64_t{LcgDraw(LcgStep(0xFFFFFFFFu))} + 1),
                  IdGen::DrawSrcId(highSrc));
    }

    TEST(StlIdGen, ThreadsDrawDistinctIdsFromTheOneGenerator)
    {
        constexpr int c_threads = 4;
        constexpr int c_perThread = 2000;
        std::vector<std::vector<std::uint64_t>> drawn(c_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back([&drawn, t]() {
                for (int i = 0; i < c_perThread; ++i)
                {
                    // Each thread appends only to its own vector, so the lists need no lock and
                    // only the generator is shared.
                    drawn[t].push_back(t % 2 == 0 ? IdGen::GenSessionId() : IdGen::GenSrcId());
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        // A source id is a product and may equal a session id by value, so the two kinds are
        // counted apart.
        std::set<std::uint64_t> sessions;
        std::set<std::uint64_t> sources;
        for (int t = 0; t < c_threads; ++t)
        {
            for (std::uint64_t id : drawn[t])
            {
                EXPECT_NE(0u, id);
                (t % 2 == 0 ? sessions : sources).insert(id);
            }
        }
        // Consecutive states of the generator: a lost update under a race would repeat a value.
        EXPECT_EQ(static_cast<std::size_t>(c_threads / 2 * c_perThread), sessions.size());
        EXPECT_EQ(static_cast<std::size_t>(c_threads / 2 * c_perThread), sources.size());
    }

    TEST(StlStats, TextShowsNotAvailableUntilAValueAndScalesSumAndAverage)
    {
        StlStats stats(1600);
        EXPECT_EQ("max packet 1600 bytes; sessions 0; send N/A; recv N/A", stats.ToString());

        stats.m_sessions = 3;
        stats.m_send.Add(48);
        stats.m_send.Add(48);
        EXPECT_EQ("count 2, total 96bytes, avg 48bytes", StlStats::ToStr(stats.m_send));
        EXPECT_EQ("max packet 1600 bytes; sessions 3; send count 2, total 96bytes, avg 48bytes; recv N/A",
                  stats.ToString());

        struct Case
        {
            std::vector<int> samples;
            const char* text;
        };
        // Total and average pick their units separately: 1024 + 512 is 1.5K, but its average stays
        // 768 bytes. The unit changes at exactly 1024, and 21 / 2 is cut to 10.
        const Case cases[] = {
            {{1024, 512}, "count 2, total 1.5Kbytes, avg 768bytes"},
            {{1023}, "count 1, total 1023bytes, avg 1023bytes"},
            {{1024}, "count 1, total 1.0Kbytes, avg 1.0Kbytes"},
            {{3 * 1024 * 1024, 1024 * 1024}, "count 2, total 4.0Mbytes, avg 2.0Mbytes"},
            {{10, 11}, "count 2, total 21bytes, avg 10bytes"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            StlStats::Element element("", "");
            for (int sample : c.samples)
            {
                element.Add(sample);
            }
            EXPECT_EQ(c.text, StlStats::ToStr(element));
        }

        // A copy is a value of its own.
        StlStats copy = stats;
        copy.m_recv.Add(32);
        EXPECT_TRUE(stats.m_recv.Empty());
        EXPECT_EQ("count 1, total 32bytes, avg 32bytes", StlStats::ToStr(copy.m_recv));
    }
}  // namespace StlIdStatsTests
