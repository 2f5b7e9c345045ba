#pragma once

// The count of what a bounded queue drops, and when to write about it, so that a steady flood
// costs a few records a second rather than one or two per drop: the first drop of an episode is
// written at once, then at most one record per interval with the counts since the last record,
// and one when the episode ends. An episode ends at the first item that passes once no drop has
// come for an interval (a queue that drains and refills under a flood stays in one episode), or
// when the owner finishes it (its end).
//
//     if (auto record = m_drops.Drop(NowMs(), size)) Write(*record);   // refused by the queue
//     if (auto record = m_drops.Pass(NowMs())) Write(*record);         // taken by the queue
//
// Times are the caller's monotonic milliseconds. Thread-safety: none (the owner's thread or lock).

#include <cstdint>
#include <optional>

namespace Utils
{
    class DropTally
    {
    public:
        struct Record
        {
            enum Kind
            {
                First,   // the episode's first drop
                Update,  // the episode goes on: the drops since the last record
                End,     // the episode is over
            };
            Kind kind;
            // Since the last record of the episode (the episode's first drop included).
            std::uint64_t items;
            std::uint64_t bytes;
            // The whole episode, and how long it has lasted from its first drop.
            std::uint64_t episodeItems;
            std::uint64_t episodeBytes;
            std::int64_t episodeMs;
        };

        explicit DropTally(std::int64_t intervalMs = 1000) : m_intervalMs(intervalMs) {}

        // One drop at nowMs, of bytes that count for `items` (one item, or what a relay counts in
        // a piece of its stream: the packets that end in it, none or several).
        std::optional<Record> Drop(std::int64_t nowMs, std::uint64_t bytes, std::uint64_t items = 1)
        {
            m_items += items;
            m_bytes += bytes;
            m_episodeItems += items;
            m_episodeBytes += bytes;
            m_lastDropMs = nowMs;
            if (!m_open)
            {
                m_open = true;
                m_startMs = nowMs;
                return Take(Record::First, nowMs);
            }
            if (nowMs - m_recordMs >= m_intervalMs)
            {
                return Take(Record::Update, nowMs);
            }
            return std::nullopt;
        }

        // One item taken at nowMs: the end of an episode whose last drop is an interval old.
        std::optional<Record> Pass(std::int64_t nowMs)
        {
            if (!m_open || nowMs - m_lastDropMs < m_intervalMs)
            {
                return std::nullopt;
            }
            return Finish(nowMs);
        }

        // The end of an open episode, whatever its age (the queue's owner ends).
        std::optional<Record> Finish(std::int64_t nowMs)
        {
            if (!m_open)
            {
                return std::nullopt;
            }
            const Record record = Take(Record::End, nowMs);
            m_open = false;
            m_episodeItems = 0;
            m_episodeBytes = 0;
            return record;
        }

        bool InEpisode() const { return m_open; }

    private:
        Record Take(Record::Kind kind, std::int64_t nowMs)
        {
            const Record record{kind, m_items, m_bytes, m_episodeItems, m_episodeBytes, nowMs - m_startMs};
            m_items = 0;
            m_bytes = 0;
            m_recordMs = nowMs;
            return record;
        }

        const std::int64_t m_intervalMs;
        bool m_open = false;
        std::int64_t m_startMs = 0;
        std::int64_t m_recordMs = 0;
        std::int64_t m_lastDropMs = 0;
        std::uint64_t m_items = 0;
        std::uint64_t m_bytes = 0;
        std::uint64_t m_episodeItems = 0;
        std::uint64_t m_episodeBytes = 0;
    };
}  // namespace Utils
