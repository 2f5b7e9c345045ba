#pragma once

// vchsim's benchmark mode: the hosted side sends Data of one size, the native stand-in engine (in
// echo mode) answers each "recv" with a "send" of the same id and data, and the round trips are
// timed here, on a steady clock, from the hosted side's send to its receipt of the echo.
//
// For each size two phases: "pipelined" (BenchPayload::Window messages unanswered at most) gives
// messages/s; "latency" (one message in flight) gives p50/p99 of the round trip. 64 KiB runs one at
// a time in both. Each phase prints one line to the journal:
//   bench: phase=pipelined size=1024 window=16 messages=N seconds=S msg_s=R p50_ms=A p99_ms=B bad=K
// (bad: echoes whose text differed from what was sent, or that never came back).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Sim
{
    class HostedSide;

    class ChainBench
    {
    public:
        // HostedOptions::m_benchSink; the hosted thread.
        void OnEcho(std::int64_t id, const std::string& text);
        // The main thread, once the hosted side is greeted. False when a phase stalled.
        bool Run(HostedSide& hosted, const std::vector<std::size_t>& sizes, double seconds);

    private:
        struct Outstanding
        {
            std::chrono::steady_clock::time_point m_sentAt;
            const std::string* m_text = nullptr;
        };
        bool Phase(HostedSide& hosted, const char* name, std::size_t size, std::size_t window, double seconds,
                   std::size_t minSamples, std::size_t maxSamples, bool record);

        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::unordered_map<std::int64_t, Outstanding> m_outstanding;
        std::vector<double> m_rttMs;
        std::size_t m_bad = 0;
        std::chrono::steady_clock::time_point m_lastEcho;
        std::int64_t m_nextId = 1000000;
    };
}  // namespace Sim
