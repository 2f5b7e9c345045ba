#pragma once

// When a listener that failed to accept tries again, and when it writes about it.
//
// A failed accept for want of descriptors or memory leaves the connection in the backlog, so the
// listening socket stays readable: a listener that tries again at once spins on the CPU, and one
// that logs every try floods the log. This gives the pause before the next try (from c_firstMs,
// doubling up to c_lastMs) and says which failure opens an episode, so that an episode costs one
// record when it starts and one when an accept works again.
//
//     if (accept failed for want of resources)
//     {
//         const OxNet::AcceptBackoff::Pause pause = m_backoff.Failed(NowMs());
//         if (pause.m_first) Log("accept failed ...; trying again in {} ms", pause.m_ms);
//         stop watching the socket for pause.m_ms
//     }
//     else if (const auto episode = m_backoff.Accepted(NowMs()))
//         Log("accepting again after {} failed tries in {} ms", episode->m_failures, episode->m_ms);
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

        // Whether an accept failed for want of something the system may give back later (descriptors,
        // memory): worth trying again after a pause. Anything else is a fault of the listener.
        static bool IsShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

        struct Pause
        {
            int m_ms;      // before the next try
            bool m_first;  // the episode's first failure: the one to write about
        };

        struct Episode
        {
            std::uint64_t m_failures;
            std::int64_t m_ms;  // from the first failure to the accept that worked
        };

        Pause Failed(std::int64_t nowMs)
        {
            const bool first = m_failures == 0;
            if (first)
            {
                m_startMs = nowMs;
                m_nextMs = c_firstMs;
            }
            ++m_failures;
            const Pause pause{m_nextMs, first};
            m_nextMs = std::min(m_nextMs * 2, c_lastMs);
            return pause;
        }

        // An accept worked: the episode it ends, if one was open.
        std::optional<Episode> Accepted(std::int64_t nowMs)
        {
            if (m_failures == 0)
            {
                return std::nullopt;
            }
            const Episode episode{m_failures, nowMs - m_startMs};
            m_failures = 0;
            return episode;
        }

        bool InEpisode() const { return m_failures != 0; }

    private:
        std::uint64_t m_failures = 0;
        std::int64_t m_startMs = 0;
        int m_nextMs = c_firstMs;
    };
}  // namespace OxNet
