#pragma once

#include <cstdint>
#include <string>

namespace Utils
{
    // Small, fast 32-bit linear congruential generator (S = S * 134775813 + 1 mod 2^32) for cheap,
    // reproducible numbers: connection identities, check signatures, test traffic. Predictable by
    // design: never use it for anything that must not be guessed. No lock: each user guards its own.
    class Random
    {
    public:
        Random();
        explicit Random(std::uint32_t seed);

        // One step, then the upper 32 bits of bound * S: 0 .. bound - 1, and 0 for bound 0.
        // Ask for 4294967295 to get a full 32-bit value.
        std::uint32_t Next(std::uint32_t bound);

        // One step, then the upper 8 bits of S.
        std::uint8_t NextByte();

        // length characters of the alphabet (the digits and ASCII letters when empty); a negative
        // length throws std::length_error.
        std::string RandomString(int length, const std::string& alphabet = std::string());

        // Self-test: both ways of multiplying in Next give the same sequence; throws
        // RUV::TutException otherwise.
        static void Test();

    private:
        void Step();

        std::uint32_t m_state;
        bool m_chainMultiply;  // Next with 16-bit partial products instead of one 64-bit product
    };

    // Self-test entry kept for the registry of tests; it checks nothing.
    void DeletePointerTest();
}  // namespace Utils
