// The pause of a listener that failed to accept and the records it writes: the pause doubles up to
// its last value while tries fail; records come at most once a second whatever the failures and the
// accepts between them do, each with its counts, and an episode ends only once accepting has
// worked for a second.

#include <gtest/gtest.h>

#include <vector>

#include "OxNet/AcceptBackoff.h"

namespace
{
    using OxNet::AcceptBackoff;
    using Record = AcceptBackoff::Record;

    TEST(AcceptBackoff, PausesDoubleUpToTheLastWhileTriesFail)
    {
        AcceptBackoff backoff;
        const int expected[] = {100, 200, 400, 800, 1000, 1000, 1000};
        std::int64_t now = 1000;
        for (std::size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
        {
            const int pause = backoff.Failed(now);
            EXPECT_EQ(expected[i], pause) << "failure " << i;
            now += pause;
        }
        // An accept that works starts the pauses over, even within the episode.
        backoff.Accepted(now);
        EXPECT_TRUE(backoff.InEpisode());
        EXPECT_EQ(100, backoff.Failed(now + 1));
        EXPECT_EQ(200, backoff.Failed(now + 2));
    }

    TEST(AcceptBackoff, OnlyShortagesAreWorthAnotherTry)
    {
        for (const int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        {
            EXPECT_TRUE(AcceptBackoff::IsShortage(err)) << err;
        }
        for (const int err : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP})
        {
            EXPECT_FALSE(AcceptBackoff::IsShortage(err)) << err;
        }
    }

    // Plays a listener: each event at its time, the record timer fired at NextDueMs whenever it
    // falls before the next event, and Take after every event as the listeners do.
    struct Listener
    {
        struct Event
        {
            std::int64_t ms;
            bool failed;
        };

        std::vector<std::pair<std::int64_t, Record>> Play(const std::vector<Event>& events, std::int64_t endMs)
        {
            for (const Event& e : events)
            {
                RunTimerUntil(e.ms);
                if (e.failed)
                {
                    backoff.Failed(e.ms);
                }
                else
                {
                    backoff.Accepted(e.ms);
                }
                Take(e.ms);
            }
            RunTimerUntil(endMs);
            return records;
        }

        void RunTimerUntil(std::int64_t ms)
        {
            for (auto due = backoff.NextDueMs(); due && *due <= ms; due = backoff.NextDueMs())
            {
                Take(*due);
            }
        }

        void Take(std::int64_t ms)
        {
            if (const auto record = backoff.Take(ms))
            {
                records.emplace_back(ms, *record);
            }
        }

        AcceptBackoff backoff;
        std::vector<std::pair<std::int64_t, Record>> records;
    };

    // Records of a played run: at least a second apart, the first a First, and the failures and
    // accepts they count are all there were.
    void ExpectSpacedAndComplete(const std::vector<std::pair<std::int64_t, Record>>& records, std::uint64_t failures,
                                 std::uint64_t accepts)
    {
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(Record::First, records.front().second.kind);
        std::uint64_t countedFailures = 0;
        std::uint64_t countedAccepts = 0;
        for (std::size_t i = 0; i < records.size(); ++i)
        {
            if (i > 0)
            {
                EXPECT_GE(records[i].first - records[i - 1].first, AcceptBackoff::c_recordMs) << "record " << i;
            }
            countedFailures += records[i].second.failures;
            countedAccepts += records[i].second.accepts;
        }
        EXPECT_EQ(failures, countedFailures);
        EXPECT_EQ(accepts, countedAccepts);
    }

    // One descriptor free: each accept takes it and the next fails until a refusal gives it back,
    // 49 times in 5.1 s. One episode, a record a second at most, and its end once accepting has
    // worked for a second.
    TEST(AcceptBackoff, AcceptsThatFailAndWorkByTurnsWriteOneRecordASecond)
    {
        std::vector<Listener::Event> events;
        for (int i = 0; i < 49; ++i)
        {
            events.push_back({i * 104, false});
            events.push_back({i * 104 + 1, true});
        }
        events.push_back({5100, false});
        Listener listener;
        const auto records = listener.Play(events, 10000);
        ExpectSpacedAndComplete(records, 49, 49);
        EXPECT_LE(records.size(), 7u);
        EXPECT_EQ(Record::End, records.back().second.kind);
        EXPECT_EQ(49u, records.back().second.episodeFailures);
        EXPECT_EQ(49u, records.back().second.episodeAccepts);
        EXPECT_GE(records.back().first, 48 * 104 + 1 + 1000) << "a second after the last failure at least";
        for (std::size_t i = 1; i + 1 < records.size(); ++i)
        {
            EXPECT_EQ(Record::Update, records[i].second.kind) << i;
        }
        EXPECT_FALSE(listener.backoff.InEpisode());
    }

    TEST(AcceptBackoff, EpisodesAndTheirRecords)
    {
        const struct
        {
            const char* name;
            std::vector<Listener::Event> events;
            // kind and time of each record
            std::vector<std::pair<Record::Kind, std::int64_t>> expected;
        } cases[] = {
            {"one failure, then accepting works: its start at once, its end a second later",
             {{100, true}, {200, false}},
             {{Record::First, 100}, {Record::End, 1100}}},
            {"tries that go on failing: one update a second, the end once an accept works a second on",
             {{0, true}, {100, true}, {300, true}, {700, true}, {1500, true}, {2500, true}, {2600, false}},
             {{Record::First, 0}, {Record::Update, 1000}, {Record::Update, 2000}, {Record::End, 3500}}},
            {"no failure since the last update: nothing until the end",
             {{0, true}, {100, true}, {1000, true}, {1200, false}, {1900, false}},
             {{Record::First, 0}, {Record::Update, 1000}, {Record::End, 2000}}},
            {"a failure right after an episode's end: the next episode's start waits its second",
             {{0, true}, {50, false}, {1060, true}, {1070, false}},
             {{Record::First, 0}, {Record::End, 1000}, {Record::First, 2000}, {Record::End, 3000}}},
            {"a failure before the end is due puts the end a second past it",
             {{0, true}, {10, false}, {900, true}, {910, false}},
             {{Record::First, 0}, {Record::End, 1900}}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            Listener listener;
            const auto records = listener.Play(c.events, 100000);
            ASSERT_EQ(c.expected.size(), records.size());
            std::uint64_t failures = 0;
            std::uint64_t accepts = 0;
            for (const auto& e : c.events)
            {
                // Accepts count only within an episode, which every case's accepts are.
                (e.failed ? failures : accepts) += 1;
            }
            ExpectSpacedAndComplete(records, failures, accepts);
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                EXPECT_EQ(c.expected[i].first, records[i].second.kind) << "record " << i;
                EXPECT_EQ(c.expected[i].second, records[i].first) << "record " << i;
            }
        }
    }

    TEST(AcceptBackoff, AListenerThatEndsWritesItsOpenEpisodeAtOnce)
    {
        AcceptBackoff backoff;
        EXPECT_FALSE(backoff.Finish(0).has_value());
        backoff.Failed(0);
        ASSERT_TRUE(backoff.Take(0).has_value());
        backoff.Failed(300);
        backoff.Accepted(400);
        const auto record = backoff.Finish(500);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(Record::End, record->kind);
        EXPECT_EQ(2u, record->episodeFailures);
        EXPECT_EQ(1u, record->episodeAccepts);
        EXPECT_EQ(1u, record->failures);
        EXPECT_EQ(500, record->episodeMs);
        EXPECT_FALSE(backoff.InEpisode());
        EXPECT_FALSE(backoff.NextDueMs().has_value());
        EXPECT_FALSE(backoff.Take(5000).has_value());
    }

    // A failure whose connection is gone: no accept works after it, but a try that finds nothing
    // waiting had its descriptor, so the episode still ends a second after the failure, with no
    // accept counted. Without such a try it stays open.
    TEST(AcceptBackoff, ATryThatFindsNothingWaitingEndsTheEpisodeLikeAnAccept)
    {
        AcceptBackoff backoff;
        backoff.Failed(0);
        ASSERT_TRUE(backoff.Take(0).has_value());
        EXPECT_FALSE(backoff.NextDueMs().has_value()) << "nothing to write while the tries fail";
        backoff.NothingWaiting();
        ASSERT_EQ(std::optional<std::int64_t>(1000), backoff.NextDueMs());
        const auto record = backoff.Take(1000);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(Record::End, record->kind);
        EXPECT_EQ(1u, record->episodeFailures);
        EXPECT_EQ(0u, record->episodeAccepts);
        EXPECT_FALSE(backoff.InEpisode());
    }
}  // namespace
