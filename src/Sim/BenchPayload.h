#pragma once

// Texts of the whole-chain benchmark (vchsim --bench and bench/ChainEcho_bench.cpp): printable
// ASCII drawn evenly from 92 characters (no quote, no backslash, so JSON carries them unescaped),
// by a 64-bit xorshift generator. Deflate gains little on them (about 6.5 bits of 8 stay), which
// is as close to incompressible as a JSON text gets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Sim
{
    namespace BenchPayload
    {
        inline std::string Text(std::size_t bytes, std::uint64_t seed)
        {
            std::string alphabet;
            for (char c = '!'; c <= '~'; ++c)
            {
                if (c != '"' && c != '\\')
                {
                    alphabet += c;
                }
            }
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
            std::string text(bytes, ' ');
            for (char& c : text)
            {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = alphabet[(x >> 32) % alphabet.size()];
            }
            return text;
        }

        // A few distinct texts of one size, used in turn, so no message repeats the one before it.
        inline std::vector<std::string> Pool(std::size_t bytes)
        {
            std::vector<std::string> pool;
            for (std::uint64_t i = 0; i < 8; ++i)
            {
                pool.push_back(Text(bytes, bytes * 131 + i));
            }
            return pool;
        }

        // Messages allowed in flight for one size: 64 KiB one at a time; the small ones a window
        // that keeps far below the channel's 1000 pending writes, the adapter's 900 packets and the
        // local links' send queues (16 x 1 KiB stays below one shared-memory ring of 16 KiB).
        inline std::size_t Window(std::size_t bytes) { return bytes >= 16384 ? 1 : 16; }
    }  // namespace BenchPayload
}  // namespace Sim
