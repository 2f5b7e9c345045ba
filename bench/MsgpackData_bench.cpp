// Cost of the reflection layer on the relay's hottest message: the tunnel Data command written to and
// read from its msgpack body, beside msgpack-cxx packing and unpacking an equivalent plain struct
// in the same run. The payload travels in m_binData (the compressed case); the plain struct carries
// it as a bin item. Reading builds a fresh message each time, as the packet receiver does.
//
// After the usual table a summary prints messages per second of both paths and the ratio
// (reflection time / plain time; 1.0 means equal cost). "Serialize (ByteArray)" compares with
// msgpack-cxx packing into the same output container (Utils::ByteArray) instead of its own sbuffer,
// which isolates the cost of the reflection walk from that of the shared buffer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"

namespace
{
    struct PlainData
    {
        std::int64_t m_id = 0;
        std::string m_strData;
        std::vector<char> m_binData;
        MSGPACK_DEFINE(m_id, m_strData, m_binData);
    };

    PelionVdi::VirtChTunnel::Data MakeData(std::size_t payload)
    {
        PelionVdi::VirtChTunnel::Data data;
        data.m_id = 123456789;
        data.m_binData = Utils::ByteArray(payload, 0x5A);
        return data;
    }

    PlainData MakePlain(std::size_t payload)
    {
        PlainData data;
        data.m_id = 123456789;
        data.m_binData.assign(payload, 0x5A);
        return data;
    }

    void BM_ReflectionSerialize(benchmark::State& state)
    {
        const PelionVdi::VirtChTunnel::Data data = MakeData(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            Utils::ByteArray body;
            OxMeta::OxMetaMsgpackSerializer::Serialize(data, body);
            benchmark::DoNotOptimize(body.GetConstData());
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_PlainSerialize(benchmark::State& state)
    {
        const PlainData data = MakePlain(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            msgpack::sbuffer body;
            msgpack::pack(body, data);
            benchmark::DoNotOptimize(body.data());
        }
        state.SetItemsProcessed(state.iterations());
    }

    // msgpack-cxx's stream over the same output container as the reflection path, growing it
    // geometrically (first block of 256 bytes, then doubling).
    class ByteArrayStream
    {
    public:
        explicit ByteArrayStream(Utils::ByteArray& out) : m_out(out) {}

        void write(const char* data, std::size_t n)
        {
            if (m_out.IsNull() || m_out.Capacity() - m_out.Size() < n)
            {
                Utils::ByteArray grown(std::max({m_out.Size() + n, std::size_t(256), 2 * m_out.Capacity()}));
                if (!m_out.IsEmpty())
                {
                    grown.Append(m_out.GetConstData(), m_out.Size(), false);
                }
                m_out = std::move(grown);
            }
            m_out.Append(data, n, false);
        }

    private:
        Utils::ByteArray& m_out;
    };

    void BM_PlainToByteArraySerialize(benchmark::State& state)
    {
        const PlainData data = MakePlain(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            Utils::ByteArray body;
            ByteArrayStream stream(body);
            msgpack::pack(stream, data);
            benchmark::DoNotOptimize(body.GetConstData());
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_ReflectionDeserialize(benchmark::State& state)
    {
        Utils::ByteArray body;
        OxMeta::OxMetaMsgpackSerializer::Serialize(MakeData(static_cast<std::size_t>(state.range(0))), body);
        for (auto _ : state)
        {
            PelionVdi::VirtChTunnel::Data data;
            OxMeta::OxMetaMsgpackSerializer::Deserialize(data, body);
            benchmark::DoNotOptimize(data.m_binData.GetConstData());
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_PlainDeserialize(benchmark::State& state)
    {
        msgpack::sbuffer body;
        msgpack::pack(body, MakePlain(static_cast<std::size_t>(state.range(0))));
        for (auto _ : state)
        {
            const msgpack::object_handle handle = msgpack::unpack(body.data(), body.size());
            PlainData data;
            handle.get().convert(data);
            benchmark::DoNotOptimize(data.m_binData.data());
        }
        state.SetItemsProcessed(state.iterations());
    }

#define OX_PAYLOADS ->Arg(100)->Arg(1024)->Arg(64 * 1024)
    BENCHMARK(BM_ReflectionSerialize) OX_PAYLOADS;
    BENCHMARK(BM_PlainSerialize) OX_PAYLOADS;
    BENCHMARK(BM_PlainToByteArraySerialize) OX_PAYLOADS;
    BENCHMARK(BM_ReflectionDeserialize) OX_PAYLOADS;
    BENCHMARK(BM_PlainDeserialize) OX_PAYLOADS;
#undef OX_PAYLOADS

    // Keeps messages per second by benchmark name (the median of repetitions) for the summary.
    class SummaryReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
            {
                const auto it = run.counters.find("items_per_second");
                // With repetitions the median stands for the benchmark.
                const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
                if ((run.run_type == Run::RT_Iteration || median) && it != run.counters.end())
                {
                    m_rates[run.run_name.str()] = it->second.value;
                }
            }
        }

        void PrintSummary() const
        {
            std::printf("\n%-24s %-8s %18s %18s %8s\n", "operation", "payload", "reflection msg/s", "plain msg/s",
                        "ratio");
            const struct
            {
                const char* m_label;
                const char* m_reflection;
                const char* m_plain;
            } rows[] = {
                {"Serialize", "BM_ReflectionSerialize/", "BM_PlainSerialize/"},
                {"Serialize (ByteArray)", "BM_ReflectionSerialize/", "BM_PlainToByteArraySerialize/"},
                {"Deserialize", "BM_ReflectionDeserialize/", "BM_PlainDeserialize/"},
            };
            for (const auto& row : rows)
            {
                for (const char* payload : {"100", "1024", "65536"})
                {
                    const double reflection = Rate(row.m_reflection + std::string(payload));
                    const double plain = Rate(row.m_plain + std::string(payload));
                    if (reflection > 0 && plain > 0)
                    {
                        std::printf("%-24s %-8s %18.0f %18.0f %8.2f\n", row.m_label, payload, reflection, plain,
                                    plain / reflection);
                    }
                }
            }
        }

    private:
        double Rate(const std::string& name) const
        {
            const auto it = m_rates.find(name);
            return it == m_rates.end() ? 0 : it->second;
        }

        std::map<std::string, double> m_rates;
    };
}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
