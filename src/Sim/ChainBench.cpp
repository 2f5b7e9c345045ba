/*
 * Times echo round trips for each message size. Run takes a size through warm-up, pipelined and
 * latency phases; Phase registers and sends messages on the calling thread, while OnEcho matches
 * the answers by id on the hosted thread. Both work on the outstanding map and the samples under
 * m_mutex, and each matched echo wakes a sender that waits for room in its window.
 */
#include "Sim/ChainBench.h"

#include <algorithm>
#include <cstdio>

#include "Sim/BenchPayload.h"
#include "Sim/HostedSide.h"
#include "Sim/Journal.h"

namespace Sim
{
    namespace ChainBenchDetail
    {
        // Takes a copy, because it sorts. The rank is rounded to the nearest index: with 20
        // values, p = 0.99 gives 18.81 + 0.5, so index 19, the largest.
        double Percentile(std::vector<double> values, double p)
        {
            // Without this, size() - 1 would wrap around.
            if (values.empty())
            {
                return 0;
            }
            std::sort(values.begin(), values.end());
            const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
            return values[std::min(at, values.size() - 1)];
        }

        // A phase that sees no echo for this long has stalled (the shared-memory link moves a
        // 64 KiB message in a few of its 50 ms polls).
        constexpr auto c_stallAfter = std::chrono::seconds(20);
    }  // namespace ChainBenchDetail

    void ChainBench::OnEcho(std::int64_t id, const std::string& text)
    {
        // Read before the lock, so that waiting for the mutex does not count as round-trip time.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_outstanding.find(id);
        // A second echo of one id, or one from an earlier phase that stalled: ids go on counting
        // across phases, so it cannot match a newer message.
        if (it == m_outstanding.end())
        {
            ++m_bad;
            return;
        }
        // A damaged echo is counted as bad but still gives a sample and frees its place in the
        // window.
        if (text != *it->second.m_text)
        {
            ++m_bad;
        }
        m_rttMs.push_back(std::chrono::duration<double, std::milli>(now - it->second.m_sentAt).count());
        m_lastEcho = now;
        m_outstanding.erase(it);
        m_cond.notify_all();
    }

    bool ChainBench::Phase(HostedSide& hosted, const char* name, std::size_t size, std::size_t window, double seconds,
                           std::size_t minSamples, std::size_t maxSamples, bool record)
    {
        using Clock = std::chrono::steady_clock;
        const std::vector<std::string> pool = BenchPayload::Pool(size);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outstanding.clear();
            m_rttMs.clear();
            m_bad = 0;
        }
        const auto start = Clock::now();
        const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::size_t sent = 0;
        bool stalled = false;
        for (;;)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Messages in flight count toward the minimum, since the drain below turns them into
            // samples. Warm-up passes 0 seconds and 10 for both limits, so it sends exactly 10.
            const bool enough =
                sent >= maxSamples || (Clock::now() >= until && m_rttMs.size() + m_outstanding.size() >= minSamples);
            if (enough)
            {
                break;
            }
            if (m_outstanding.size() >= window)
            {
                if (!m_cond.wait_for(lock, ChainBenchDetail::c_stallAfter,
                                     [&] { return m_outstanding.size() < window; }))
                {
                    stalled = true;
                    break;
                }
                continue;
            }
            const std::int64_t id = m_nextId++;
            const std::string& text = pool[sent % pool.size()];
            // Registered before the send, as the echo may arrive before SendBenchData returns. The
            // pointer leads into pool, so the map must be emptied before Phase returns.
            m_outstanding[id] = Outstanding{Clock::now(), &text};
            ++sent;
            // OnEcho needs this mutex, so it is not held during the send.
            lock.unlock();
            hosted.SendBenchData(id, text);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!stalled && !m_cond.wait_for(lock, ChainBenchDetail::c_stallAfter, [&] { return m_outstanding.empty(); }))
        {
            stalled = true;
        }
        const std::size_t lost = m_outstanding.size();
        m_outstanding.clear();
        // Ends at the last echo, so the wait of a stalled phase does not lower the rate.
        const double elapsed = std::chrono::duration<double>((m_rttMs.empty() ? Clock::now() : m_lastEcho) - start).count();
        if (record)
        {
            char line[400];
            std::snprintf(line, sizeof line,
                          "bench: phase=%s size=%zu window=%zu messages=%zu seconds=%.3f msg_s=%.1f p50_ms=%.3f "
                          "p99_ms=%.3f bad=%zu%s",
                          name, size, window, m_rttMs.size(), elapsed,
                          elapsed > 0 ? static_cast<double>(m_rttMs.size()) / elapsed : 0.0,
                          ChainBenchDetail::Percentile(m_rttMs, 0.50), ChainBenchDetail::Percentile(m_rttMs, 0.99),
                          m_bad + lost, stalled ? " STALLED" : "");
            lock.unlock();
            Journal::Instance().Line(line);
        }
        return !stalled;
    }

    bool ChainBench::Run(HostedSide& hosted, const std::vector<std::size_t>& sizes, double seconds)
    {
        bool ok = true;
        for (const std::size_t size : sizes)
        {
            const std::size_t window = BenchPayload::Window(size);
            // Warm-up: the first messages of a size set up buffers and deflate states on every hop.
            ok = Phase(hosted, "warmup", size, window, 0, 10, 10, false) && ok;
            // Phase stands left of &&, so it runs even after an earlier phase stalled.
            ok = Phase(hosted, "pipelined", size, window, seconds, 20, 1000000, true) && ok;
            ok = Phase(hosted, "latency", size, 1, seconds, 40, 5000, true) && ok;
        }
        return ok;
    }
}  // namespace Sim
