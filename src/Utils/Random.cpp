/*
 * Draws pseudo-random numbers, bytes and strings from one 32-bit state. Each draw first advances
 * the state with Step and derives its result from the new value, so results depend on the seed and
 * on the draws made before. Test compares the two multiplications of Next on two generators with
 * the same seed.
 */
#include "Utils/Random.h"

#include <stdexcept>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace
    {
        // One more than a multiple of 4; with the odd increment 1 this takes the state through all
        // 2^32 values before it repeats, whatever the seed.
        const std::uint32_t c_multiplier = 134775813u;
        const char* const c_defaultAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

        // Upper 32 bits of a * b from 16-bit partial products.
        std::uint32_t MulHigh16(std::uint32_t a, std::uint32_t b)
        {
            const std::uint32_t aLo = a & 0xFFFFu;
            const std::uint32_t aHi = a >> 16;
            const std::uint32_t bLo = b & 0xFFFFu;
            const std::uint32_t bHi = b >> 16;
            const std::uint32_t loLo = aLo * bLo;
            const std::uint32_t hiLo = aHi * bLo;
            const std::uint32_t loHi = aLo * bHi;
            const std::uint32_t hiHi = aHi * bHi;
            // Sums three 16-bit parts, so it cannot overflow; its upper half is the carry. For a =
            // b = 0xFFFFFFFF it is 0x10000, carry 1, and the result is 0xFFFFFFFE.
            const std::uint32_t middle = (loLo >> 16) + (hiLo & 0xFFFFu) + (loHi & 0xFFFFu);
            return hiHi + (hiLo >> 16) + (loHi >> 16) + (middle >> 16);
        }
    }  // namespace

    Random::Random() : m_state(1), m_chainMultiply(false) {}

    Random::Random(std::uint32_t seed) : m_state(seed), m_chainMultiply(false) {}

    void Random::Step()
    {
        m_state = m_state * c_multiplier + 1u;
    }

    std::uint32_t Random::Next(std::uint32_t bound)
    {
        Step();
        if (m_chainMultiply)
        {
            return MulHigh16(bound, m_state);
        }
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(bound) * m_state) >> 32);
    }

    std::uint8_t Random::NextByte()
    {
        Step();
        // The low bits repeat soonest (bit 0 flips on every step), so the top byte is taken.
        return static_cast<std::uint8_t>(m_state >> 24);
    }

    std::string Random::RandomString(int length, const std::string& alphabet)
    {
        if (length < 0)
        {
            throw std::length_error("Utils::Random::RandomString: negative length");
        }
        static const std::string s_defaultAlphabet = c_defaultAlphabet;
        const std::string& chars = alphabet.empty() ? s_defaultAlphabet : alphabet;
        std::string result;
        result.reserve(static_cast<std::size_t>(length));
        for (int i = 0; i < length; ++i)
        {
            Step();
            result.push_back(chars[(m_state >> 24) % chars.size()]);
        }
        return result;
    }

    void Random::Test()
    {
        Random normal(0);
        Random withChain(0);
        withChain.m_chainMultiply = true;
        // The bound below falls from 4294967295 to 14921308 at i = 19999, so it never wraps.
        for (int i = 0; i < 20000; ++i)
        {
            if (normal.NextByte() != withChain.NextByte())
            {
                RUV_THROW(RUV::TutException, L"normal.NextByte() == withChain.NextByte()");
            }
            // The bytes never reach the multiplication: the bounded draws check it.
            const std::uint32_t bound = 4294967295u - static_cast<std::uint32_t>(i) * 214013u;
            if (normal.Next(bound) != withChain.Next(bound))
            {
                RUV_THROW(RUV::TutException, L"normal.Next(bound) == withChain.Next(bound)");
            }
        }
    }

    void DeletePointerTest() {}
}  // namespace Utils
