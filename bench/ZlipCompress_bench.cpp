// Deflating and inflating one relay payload with a fresh zlib state per call (the Utils pipes) and
// with the thread's reused state (ZlipCompress / ZlipDecompress), for 1 KB and 64 KB of JSON-like
// text. A fresh deflate state is about 260 KB that is allocated, faulted in and freed per call; the
// reused one is only reset. Both produce the same bytes (checked once before timing).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PelionVdi/Common/ZlipCompress.h"
#include "Utils/ZlibPipe.h"

namespace
{
    std::string Payload(std::size_t size)
    {
        std::string payload;
        for (int seq = 0; payload.size() < size; ++seq)
        {
            payload += "{\"seq\":" + std::to_string(seq) + ",\"kind\":\"rtp\",\"ssrc\":305419896,\"body\":\"" +
                       std::string(40, static_cast<char>('a' + seq % 26)) + "\"},";
        }
        payload.resize(size);
        return payload;
    }

    Utils::ByteArray FreshDeflate(const std::string& in)
    {
        Utils::ByteArray out(in.size() + in.size() / 2);
        PelionVdi::Common::ByteArrBiStream sink(out);
        Utils::ZlibDeflate deflate(sink, 8192);
        deflate.Add(in.data(), static_cast<int>(in.size()), true);
        return out;
    }

    Utils::ByteArray FreshInflate(const Utils::ByteArray& in)
    {
        Utils::ByteArray out(in.Size() * 8);
        PelionVdi::Common::ByteArrBiStream sink(out);
        Utils::ZlibInflate inflate(sink, 8192, PelionVdi::Common::c_zlipMaxInflatedSize);
        bool end = false;
        inflate.Add(in.GetConstData(), static_cast<int>(in.Size()), end);
        return out;
    }

    void CheckSame(const std::string& in)
    {
        const Utils::ByteArray a = FreshDeflate(in);
        const Utils::ByteArray b = PelionVdi::Common::ZlipCompress(in.data(), in.size());
        if (a.Size() != b.Size() || std::string(reinterpret_cast<const char*>(a.GetConstData()), a.Size()) !=
                                        std::string(reinterpret_cast<const char*>(b.GetConstData()), b.Size()))
        {
            std::fprintf(stderr, "reused and fresh streams differ for %zu bytes\n", in.size());
            std::abort();
        }
    }

    void BM_DeflateFresh(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        CheckSame(in);
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(FreshDeflate(in));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }

    void BM_DeflateReused(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(PelionVdi::Common::ZlipCompress(in.data(), in.size()));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }

    void BM_InflateFresh(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        const Utils::ByteArray z = PelionVdi::Common::ZlipCompress(in.data(), in.size());
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(FreshInflate(z));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }

    void BM_InflateReused(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        const Utils::ByteArray z = PelionVdi::Common::ZlipCompress(in.data(), in.size());
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(PelionVdi::Common::ZlipDecompress(z));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }
}  // namespace

BENCHMARK(BM_DeflateFresh)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_DeflateReused)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_InflateFresh)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_InflateReused)->Arg(1024)->Arg(64 * 1024);

BENCHMARK_MAIN();
