// Costs of the byte buffer on the paths every packet takes: building a buffer from pieces, passing
// copies around, the first write to a shared block, and cutting frames off a receive buffer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Utils/ByteArray.h"

namespace
{
    const std::vector<Platform::byte> c_piece(64, 0x5a);

    // A packet built from 64-byte pieces: into a buffer reserved at its final size (the usual
    // pattern), or with exact growth, where every append reallocates (quadratic copying).
    void BM_Append(benchmark::State& state, bool reserve)
    {
        const auto pieces = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            Utils::ByteArray ba = reserve ? Utils::ByteArray(pieces * c_piece.size()) : Utils::ByteArray();
            for (std::size_t i = 0; i < pieces; ++i)
            {
                ba.Append(c_piece.data(), c_piece.size(), !reserve);
            }
            benchmark::DoNotOptimize(ba.GetConstData());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pieces * c_piece.size()));
    }
    BENCHMARK_CAPTURE(BM_Append, Reserved, true)->Arg(1)->Arg(16)->Arg(256);
    BENCHMARK_CAPTURE(BM_Append, Growing, false)->Arg(1)->Arg(16)->Arg(256);

    // Handing a buffer on: a reference-count increment, independent of the size.
    void BM_CopyShared(benchmark::State& state)
    {
        const Utils::ByteArray source(static_cast<std::size_t>(state.range(0)), 0x11, 0);
        for (auto _ : state)
        {
            Utils::ByteArray copy = source;
            benchmark::DoNotOptimize(copy.GetConstData());
        }
    }
    BENCHMARK(BM_CopyShared)->Arg(64)->Arg(64 * 1024);

    // Copy, then the first write: the shared block is copied once (used bytes only).
    void BM_CopyOnWrite(benchmark::State& state)
    {
        const auto size = static_cast<std::size_t>(state.range(0));
        const Utils::ByteArray source(size, 0x11, 2 * size);
        for (auto _ : state)
        {
            Utils::ByteArray copy = source;
            copy.GetData()[0] = 0x22;
            benchmark::DoNotOptimize(copy.GetConstData());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    }
    BENCHMARK(BM_CopyOnWrite)->Arg(64)->Arg(4 * 1024)->Arg(64 * 1024);

    // A write to an unshared block: no copy, only the count check.
    void BM_WriteUnshared(benchmark::State& state)
    {
        Utils::ByteArray ba(static_cast<std::size_t>(state.range(0)), 0x11, 0);
        for (auto _ : state)
        {
            ba.GetData()[0] = 0x22;
            benchmark::ClobberMemory();
        }
    }
    BENCHMARK(BM_WriteUnshared)->Arg(64 * 1024);

    // A receive buffer filled by a read, then cut into 32-byte frames.
    void BM_CutFrames(benchmark::State& state)
    {
        const auto frames = static_cast<std::size_t>(state.range(0));
        const std::size_t frameSize = 32;
        Utils::ByteArray buffer(frames * frameSize);
        for (auto _ : state)
        {
            std::memset(buffer.GetData(), 0x33, frames * frameSize);
            buffer.Resize(frames * frameSize);
            while (!buffer.IsEmpty())
            {
                Utils::ByteArray frame = buffer.CutFromBegin(frameSize);
                benchmark::DoNotOptimize(frame.GetConstData());
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    }
    BENCHMARK(BM_CutFrames)->Arg(16)->Arg(256);
}  // namespace

BENCHMARK_MAIN();
