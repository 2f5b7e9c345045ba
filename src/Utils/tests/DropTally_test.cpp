#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/DropTally.h"

namespace DropTallyTest
{
    using Utils::DropTally;

    // One step of a script: at a time, a drop (of some bytes), a pass or the owner's end; and the
    // record it must give ("" for none), written as "<kind> <items>/<bytes> of <episode items>/<bytes>
    // in <ms>".
    struct Step
    {
        std::int64_t atMs;
        char what;  // 'd' drop, 'p' pass, 'f' finish
        std::uint64_t bytes;
        const char* record;
    };

    std::string Text(const std::optional<DropTally::Record>& record)
    {
        if (!record)
        {
            return std::string();
        }
        static const char* const kinds[] = {"first", "update", "end"};
        return std::string(kinds[record->kind]) + " " + std::to_string(record->items) + "/" +
               std::to_string(record->bytes) + " of " + std::to_string(record->episodeItems) + "/" +
               std::to_string(record->episodeBytes) + " in " + std::to_string(record->episodeMs);
    }

    // A drop of a relay's piece counts for the packets that end in it: several, or none (the first
    // piece of a longer packet), whose bytes still count.
    TEST(DropTally, ADropCountsForItsItemsSeveralOrNone)
    {
        DropTally tally(1000);
        EXPECT_EQ("first 0/40 of 0/40 in 0", Text(tally.Drop(0, 40, 0)));
        EXPECT_EQ("", Text(tally.Drop(10, 60, 3)));
        EXPECT_EQ("update 4/70 of 4/110 in 1000", Text(tally.Drop(1000, 10, 1)));
        EXPECT_EQ("end 0/0 of 4/110 in 1001", Text(tally.Finish(1001)));
    }

    TEST(DropTally, WritesTheFirstDropThenOnePerIntervalAndOneAtTheEpisodesEnd)
    {
        struct Case
        {
            const char* what;
            std::vector<Step> steps;
        };
        const Case cases[] = {
            {"a single drop, then the queue takes again a second later",
             {{0, 'p', 0, ""}, {10, 'd', 5, "first 1/5 of 1/5 in 0"}, {500, 'p', 0, ""}, {1010, 'p', 0, "end 0/0 of 1/5 in 1000"},
              {1020, 'p', 0, ""}}},
            {"a steady flood: drops between passes stay one episode, one record a second",
             {{0, 'd', 1, "first 1/1 of 1/1 in 0"}, {1, 'p', 0, ""}, {400, 'd', 1, ""}, {401, 'p', 0, ""},
              {999, 'd', 1, ""}, {1000, 'd', 1, "update 3/3 of 4/4 in 1000"}, {1500, 'd', 1, ""}, {1501, 'p', 0, ""},
              {2600, 'p', 0, "end 1/1 of 5/5 in 2600"}}},
            {"the owner's end closes an open episode at once, and only once",
             {{0, 'd', 2, "first 1/2 of 1/2 in 0"}, {3, 'd', 2, ""}, {4, 'f', 0, "end 1/2 of 2/4 in 4"}, {5, 'f', 0, ""}}},
            {"nothing dropped: no record at all", {{0, 'p', 0, ""}, {5000, 'p', 0, ""}, {6000, 'f', 0, ""}}},
            {"a later episode starts its counts and its clock anew",
             {{0, 'd', 1, "first 1/1 of 1/1 in 0"}, {2000, 'p', 0, "end 0/0 of 1/1 in 2000"},
              {2500, 'd', 7, "first 1/7 of 1/7 in 0"}, {2600, 'd', 7, ""}, {4000, 'p', 0, "end 1/7 of 2/14 in 1500"}}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            DropTally tally(1000);
            for (const Step& step : c.steps)
            {
                SCOPED_TRACE("at " + std::to_string(step.atMs));
                std::optional<DropTally::Record> record;
                switch (step.what)
                {
                case 'd':
                    record = tally.Drop(step.atMs, step.bytes);
                    break;
                case 'p':
                    record = tally.Pass(step.atMs);
                    break;
                default:
                    record = tally.Finish(step.atMs);
                    break;
                }
                EXPECT_EQ(Text(record), step.record);
            }
        }
    }

    TEST(DropTally, AFloodOfManyDropsGivesAboutOneRecordPerInterval)
    {
        DropTally tally(1000);
        int records = 0;
        std::uint64_t counted = 0;
        // 4 s of a drop every millisecond, each followed by a pass (the queue drains a little).
        for (std::int64_t ms = 0; ms < 4000; ++ms)
        {
            if (const auto record = tally.Drop(ms, 100))
            {
                ++records;
                counted += record->items;
            }
            if (const auto record = tally.Pass(ms))
            {
                ++records;
                counted += record->items;
            }
        }
        const auto end = tally.Finish(4000);
        ASSERT_TRUE(end);
        counted += end->items;
        ++records;
        EXPECT_EQ(counted, 4000u);
        EXPECT_EQ(end->episodeItems, 4000u);
        EXPECT_LE(records, 6);
    }
}  // namespace DropTallyTest
