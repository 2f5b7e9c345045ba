#pragma once

// When a listener that failed to accept tries again, and when it writes about it.
//
// A failed accept for want of descriptors or memory leaves the connection in the backlog, so the
// listening socket stays readable: a listener that tries again at once spins on the CPU, and one
// that logs every try floods the log. This gives the pause before the next try (from c_firstMs,
// doubling up to c_lastMs while the tries fail) and the records to write: at most one per
// c_recordMs, whatever the failures and the accepts between them do, each with the counts since the
// one before. An episode opens at a failure and ends once accepting works and no failure has come
// for c_recordMs, so a listener with one descriptor free, whose accepts fail and work by turns,
// stays in one episode; a record that is not due yet waits, counted, for its time.
//
//     after an accept:   m_backoff.Accepted(NowMs());
//     after EAGAIN:      m_backoff.NothingWaiting(); (try once at the end of each pause: with
//                        nothing waiting, the socket may never turn readable to say so)
//     after a failure:   pause = m_backoff.Failed(NowMs()); stop watching the socket for pause ms
//     after either, and at the record timer:
//         if (const auto record = m_backoff.Take(NowMs())) Log(*record);
//         if (const auto due = m_backoff.NextDueMs()) arm the record timer for *due
//     when the listener ends: if (const auto record = m_backoff.Finish(NowMs())) Log(*record);
//
// Times are the caller's monotonic milliseconds. Thread-safety: none (the listener's thread).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace OxNet
{
    class AcceptBackoff
    {
    public:
        static constexpr int c_firstMs = 100;
        static constexpr int c_lastMs = 1000;
        // The least time between two records, and the quiet after the last failure that ends an episode.
        static constexpr int c_recordMs = 1000;

        // Whether an accept failed for want of something the system may give back later (descriptors,
        // memory): worth trying again after a pause. Anything else is a fault of the listener.
        static bool IsShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

        struct Record
        {
            enum Kind
            {
                First,   // the episode's first record
                Update,  // the episode goes on
                End,     // accepting has worked with no failure for c_recordMs
            };
            Kind kind;
            std::uint64_t failures;         // since the record before (for First: the whole episode so far)
            std::uint64_t accepts;          // the same for the accepts that worked
            std::uint64_t episodeFailures;  // the whole episode
            std::uint64_t episodeAccepts;
            std::int64_t episodeMs;  // from the episode's first failure
        };

        // One try failed: the pause before the next.
        int Failed(std::int64_t nowMs)
        {
            if (!m_failing)
            {
                m_failing = true;
                m_nextMs = c_firstMs;
            }
            if (!m_open)
            {
                m_open = true;
                m_written = false;
                m_startMs = nowMs;
                m_episodeFailures = 0;
                m_episodeAccepts = 0;
            }
            m_lastFailureMs = nowMs;
            ++m_failures;
            ++m_episodeFailures;
            const int pause = m_nextMs;
            m_nextMs = std::min(m_nextMs * 2, c_lastMs);
            return pause;
        }

        void Accepted(std::int64_t /*nowMs*/)
        {
            m_failing = false;
            if (m_open)
            {
                ++m_accepts;
                ++m_episodeAccepts;
            }
        }

        // An accept found no connection waiting. Linux takes the descriptor before it looks at the
        // queue, so one was there: the shortage is over, as after an accept that worked (not counted).
        void NothingWaiting() { m_failing = false; }

        // The record due at nowMs, if one is.
        std::optional<Record> Take(std::int64_t nowMs)
        {
            const std::optional<std::int64_t> due = NextDueMs();
            if (!due || nowMs < *due)
            {
                return std::nullopt;
            }
            const Record::Kind kind = !m_written ? Record::First : m_failures != 0 && !EndPending() ? Record::Update
                                                                                                    : Record::End;
            const Record record{kind, m_failures, m_accepts, m_episodeFailures, m_episodeAccepts, nowMs - m_startMs};
            m_written = true;
            m_recorded = true;
            m_lastRecordMs = nowMs;
            m_failures = 0;
            m_accepts = 0;
            m_open = kind != Record::End;
            return record;
        }

        // The end of an open episode, whatever is due: the listener ends.
        std::optional<Record> Finish(std::int64_t nowMs)
        {
            if (!m_open)
            {
                return std::nullopt;
            }
            const Record record{Record::End, m_failures, m_accepts, m_episodeFailures, m_episodeAccepts,
                                nowMs - m_startMs};
            m_open = false;
            m_failures = 0;
            m_accepts = 0;
            return record;
        }

        // When the next record is due: none while nothing waits to be written.
        std::optional<std::int64_t> NextDueMs() const
        {
            if (!m_open || (m_written && m_failures == 0 && !EndPending()))
            {
                return std::nullopt;
            }
            const std::int64_t earliest = m_recorded ? m_lastRecordMs + c_recordMs : INT64_MIN;
            if (!m_written || (m_failures != 0 && !EndPending()))
            {
                return earliest;
            }
            return std::max(earliest, m_lastFailureMs + c_recordMs);
        }

        bool InEpisode() const { return m_open; }

    private:
        // The episode may end: its accepts work again. Due once the last failure is c_recordMs old.
        bool EndPending() const { return m_open && !m_failing; }

        bool m_open = false;     // in an episode
        bool m_written = false;  // its first record is written
        bool m_failing = false;  // the last try failed
        bool m_recorded = false;  // a record was ever written
        int m_nextMs = c_firstMs;
        std::int64_t m_startMs = 0;
        std::int64_t m_lastFailureMs = 0;
        std::int64_t m_lastRecordMs = 0;
        std::uint64_t m_failures = 0;
        std::uint64_t m_accepts = 0;
        std::uint64_t m_episodeFailures = 0;
        std::uint64_t m_episodeAccepts = 0;
    };
}  // namespace OxNet
