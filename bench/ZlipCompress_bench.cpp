// Deflating and inflating one relay payload with a fresh zlib state per call (the Utils pipes) and
// with the thread's reused state (ZlipCompress / ZlipDecompress), for 1 KB and 64 KB of JSON-like
// text. A fresh deflate state is about 260 KB that is allocated, faulted in and freed per call; the
// reused one is only reset. Both produce the same bytes (checked once before timing).
//
// The reference is raw zlib doing the same work with the least around it: one reused z_stream per
// direction, and the whole output made by a single call into a reused buffer that is already large
// enough (what a caller that knows the output's size could do). Ours must in addition hand out a
// new array of its own for each payload. With --benchmark_repetitions=N each benchmark also prints
// the min and max of its repetitions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include "PelionVdi/Common/ZlipCompress.h"
#include "Utils/ZlibPipe.h"
#include "BenchSpread.h"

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

    // A heap that other work keeps busy, as in the relay: with the second argument 1, each payload
    // is followed by the freeing and allocating of two blocks of 16 B to 96 KiB among 256 live
    // ones (the same sequence on both sides of a pair).
    class HeapNoise
    {
    public:
        explicit HeapNoise(bool on) : m_on(on)
        {
            if (m_on)
            {
                for (auto& block : m_blocks)
                {
                    block = std::make_unique<char[]>(Next());
                }
            }
        }

        void Step()
        {
            if (!m_on)
            {
                return;
            }
            for (int i = 0; i < 2; ++i)
            {
                auto& block = m_blocks[Next() % (sizeof(m_blocks) / sizeof(m_blocks[0]))];
                block.reset();
                const std::size_t size = Next();
                block = std::make_unique<char[]>(size);
                block[size - 1] = 1;
            }
        }

    private:
        std::size_t Next()
        {
            m_seed = m_seed * 6364136223846793005u + 1442695040888963407u;
            return 16 + static_cast<std::size_t>(m_seed >> 33) % (96 * 1024);
        }

        const bool m_on;
        std::uint64_t m_seed = 12345;
        std::unique_ptr<char[]> m_blocks[256];
    };

    void BM_InflateReused(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        const Utils::ByteArray z = PelionVdi::Common::ZlipCompress(in.data(), in.size());
        HeapNoise noise(state.range(1) != 0);
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(PelionVdi::Common::ZlipDecompress(z));
            noise.Step();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }

    // Raw zlib, one state per direction kept across calls as ours keeps its thread's state.
    class RawZlib
    {
    public:
        RawZlib()
        {
            if (deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION) != Z_OK || inflateInit(&m_inflate) != Z_OK)
            {
                std::abort();
            }
        }
        ~RawZlib()
        {
            deflateEnd(&m_deflate);
            inflateEnd(&m_inflate);
        }
        RawZlib(const RawZlib&) = delete;
        RawZlib& operator=(const RawZlib&) = delete;

        // The zlib stream of in, in out (sized by deflateBound, so one call finishes it).
        std::size_t Deflate(const std::string& in, std::vector<unsigned char>& out)
        {
            deflateReset(&m_deflate);
            out.resize(deflateBound(&m_deflate, static_cast<uLong>(in.size())));
            m_deflate.next_in = reinterpret_cast<const Bytef*>(in.data());
            m_deflate.avail_in = static_cast<uInt>(in.size());
            m_deflate.next_out = out.data();
            m_deflate.avail_out = static_cast<uInt>(out.size());
            if (deflate(&m_deflate, Z_FINISH) != Z_STREAM_END)
            {
                std::abort();
            }
            return out.size() - m_deflate.avail_out;
        }

        // The bytes of the stream z into out, which holds at least all of them.
        std::size_t Inflate(const Utils::ByteArray& z, std::vector<unsigned char>& out)
        {
            inflateReset(&m_inflate);
            m_inflate.next_in = z.GetConstData();
            m_inflate.avail_in = static_cast<uInt>(z.Size());
            m_inflate.next_out = out.data();
            m_inflate.avail_out = static_cast<uInt>(out.size());
            if (inflate(&m_inflate, Z_FINISH) != Z_STREAM_END)
            {
                std::abort();
            }
            return out.size() - m_inflate.avail_out;
        }

    private:
        z_stream m_deflate{};
        z_stream m_inflate{};
    };

    void BM_DeflateRawZlib(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        RawZlib zlib;
        std::vector<unsigned char> out;
        const Utils::ByteArray ours = PelionVdi::Common::ZlipCompress(in.data(), in.size());
        if (zlib.Deflate(in, out) != ours.Size())
        {
            std::abort();
        }
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(zlib.Deflate(in, out));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }

    void BM_InflateRawZlib(benchmark::State& state)
    {
        const std::string in = Payload(static_cast<std::size_t>(state.range(0)));
        const Utils::ByteArray z = PelionVdi::Common::ZlipCompress(in.data(), in.size());
        RawZlib zlib;
        std::vector<unsigned char> out(in.size());
        if (zlib.Inflate(z, out) != in.size())
        {
            std::abort();
        }
        HeapNoise noise(state.range(1) != 0);
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(zlib.Inflate(z, out));
            noise.Step();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }
}  // namespace

BENCHMARK(BM_DeflateFresh)->Arg(1024)->Arg(64 * 1024)->Apply(BenchSupport::Spread);
BENCHMARK(BM_DeflateReused)->Arg(1024)->Arg(64 * 1024)->Apply(BenchSupport::Spread);
BENCHMARK(BM_DeflateRawZlib)->Arg(1024)->Arg(64 * 1024)->Apply(BenchSupport::Spread);
BENCHMARK(BM_InflateFresh)->Arg(1024)->Arg(64 * 1024)->Apply(BenchSupport::Spread);
// Arguments: payload size, busy heap (0 or 1).
BENCHMARK(BM_InflateReused)->ArgsProduct({{1024, 64 * 1024}, {0, 1}})->Apply(BenchSupport::Spread);
BENCHMARK(BM_InflateRawZlib)->ArgsProduct({{1024, 64 * 1024}, {0, 1}})->Apply(BenchSupport::Spread);

BENCHMARK_MAIN();
