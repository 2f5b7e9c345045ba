// CRC-32 throughput of Utils::UpdateCRC32 beside zlib's crc32 on the same buffers, from frame
// headers (17 and 28 bytes) up to 1 MiB, with a table of the ratio at the end. A byte-wise table
// loop is measured as well, for reference.

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Utils/RawCRC32.h"

namespace
{
    // The largest entry must not exceed the 1 MiB that Buffer() holds, since the timed functions
    // read that many bytes from its start.
    const int c_sizes[] = {17, 64, 1024, 64 * 1024, 1024 * 1024};

    const std::vector<unsigned char>& Buffer()
    {
        // Built once, on the first call, from a fixed seed, so each function and each run reads
        // the same bytes.
        static const std::vector<unsigned char> buffer = [] {
            std::vector<unsigned char> bytes(1024 * 1024);
            std::uint32_t x = 12345;
            for (auto& b : bytes)
            {
                x = x * 1103515245 + 12345;
                // Takes bits 16 to 23, because the low bits of a generator modulo 2^32 repeat
                // after very few steps.
                b = static_cast<unsigned char>(x >> 16);
            }
            return bytes;
        }();
        return buffer;
    }

    std::uint32_t Ours(const unsigned char* data, int size)
    {
        return Utils::UpdateCRC32(data, size, 0xFFFFFFFF, true);
    }

    std::uint32_t Zlib(const unsigned char* data, int size)
    {
        // zlib does the initial and final inversion itself, so the start value is 0 here, where
        // ByteWise starts from 0xFFFFFFFF and returns ~crc.
        return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size)));
    }

    std::uint32_t ByteWise(const unsigned char* data, int size)
    {
        // Filled on the first call, which is main's check, so building it is not timed.
        static const std::vector<std::uint32_t> table = [] {
            std::vector<std::uint32_t> t(256);
            for (std::uint32_t i = 0; i < 256; ++i)
            {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k)
                {
                    // One bit of the reflected CRC-32 division. For i = 128, seven plain shifts
                    // bring c to 1 and the eighth step gives t[128] = 0xEDB88320.
                    c = (c & 1) != 0 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
                }
                t[i] = c;
            }
            return t;
        }();
        std::uint32_t crc = 0xFFFFFFFF;
        for (int i = 0; i < size; ++i)
        {
            crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
        }
        return ~crc;
    }

    template <std::uint32_t (*TFn)(const unsigned char*, int)>
    void BM_Crc(benchmark::State& state)
    {
        const int size = static_cast<int>(state.range(0));
        const unsigned char* data = Buffer().data();
        for (auto _ : state)
        {
            // Keeps the compiler from dropping a call whose result is otherwise unused.
            benchmark::DoNotOptimize(TFn(data, size));
        }
        // From this total the library derives the bytes_per_second counter that CollectingReporter
        // reads.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    }

    // Keeps the throughput of every run for the comparison table.
    class CollectingReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
            {
                const auto it = run.counters.find("bytes_per_second");
                // Aggregates such as mean and median are left out. Repetitions share a name, so
                // the last one's rate stays.
                if (run.run_type == Run::RT_Iteration && it != run.counters.end())
                {
                    m_rates[run.benchmark_name()] = it->second.value;
                }
            }
        }

        double Rate(const std::string& name) const
        {
            const auto it = m_rates.find(name);
            // A benchmark that did not run, for example one filtered out on the command line,
            // gives 0.
            return it != m_rates.end() ? it->second : 0.0;
        }

    private:
        std::map<std::string, double> m_rates;
    };
}  // namespace

int main(int argc, char** argv)
{
    // 1 << 20 is the whole buffer. Differing results end the program before anything is timed.
    if (Ours(Buffer().data(), 1 << 20) != Zlib(Buffer().data(), 1 << 20) ||
        ByteWise(Buffer().data(), 1 << 20) != Zlib(Buffer().data(), 1 << 20))
    {
        std::fprintf(stderr, "CRC mismatch\n");
        return 1;
    }
    for (const int size : c_sizes)
    {
        benchmark::RegisterBenchmark("Crc32/UpdateCRC32", BM_Crc<Ours>)->Arg(size);
        benchmark::RegisterBenchmark("Crc32/zlib_crc32", BM_Crc<Zlib>)->Arg(size);
        benchmark::RegisterBenchmark("Crc32/bytewise_table", BM_Crc<ByteWise>)->Arg(size);
    }
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%10s %16s %16s %16s %12s\n", "bytes", "UpdateCRC32", "zlib crc32", "byte-wise", "ours/zlib");
    for (const int size : c_sizes)
    {
        // Arg(size) adds the size to the registered name, so the key for 17 bytes is
        // "Crc32/UpdateCRC32/17".
        const std::string arg = "/" + std::to_string(size);
        const double ours = reporter.Rate("Crc32/UpdateCRC32" + arg);
        const double zlib = reporter.Rate("Crc32/zlib_crc32" + arg);
        const double byteWise = reporter.Rate("Crc32/bytewise_table" + arg);
        // A ratio above 1 means UpdateCRC32 was faster; without a zlib rate it prints 0.00 instead
        // of dividing by zero.
        std::printf("%10d %11.0f MB/s %11.0f MB/s %11.0f MB/s %12.2f\n", size, ours / 1e6, zlib / 1e6, byteWise / 1e6,
                    zlib > 0 ? ours / zlib : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
