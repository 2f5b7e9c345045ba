#include "Utils/JsonFixUtf16.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "Utils/DelayInit.h"
#include "Utils/JsonReader.h"

namespace Utils
{
    namespace
    {
        std::atomic<std::uint32_t> g_seqConverted{0};
        std::atomic<std::uint32_t> g_exceptions{0};
        std::atomic<std::uint64_t> g_steps{0};

        bool HexToNum(wchar_t c, unsigned& value)
        {
            if (c >= L'0' && c <= L'9')
            {
                value = value * 16 + static_cast<unsigned>(c - L'0');
            }
            else if (c >= L'a' && c <= L'f')
            {
                value = value * 16 + static_cast<unsigned>(c - L'a' + 10);
            }
            else if (c >= L'A' && c <= L'F')
            {
                value = value * 16 + static_cast<unsigned>(c - L'A' + 10);
            }
            else
            {
                return false;
            }
            return true;
        }

        enum class Seq
        {
            None,  // no \u escape starts here: the run has ended
            Read,
            Bad,   // a \u escape with fewer than four characters left or a non-hex digit
        };

        // One \uXXXX escape at `pos` into unit.
        Seq ReadSeq(const wchar_t* pos, const wchar_t* last, std::uint16_t& unit)
        {
            if (pos[0] != L'\\' || pos[1] != L'u')
            {
                return Seq::None;
            }
            if (last - pos < 6)
            {
                return Seq::Bad;
            }
            unsigned value = 0;
            for (int i = 2; i < 6; ++i)
            {
                if (!HexToNum(pos[i], value))
                {
                    return Seq::Bad;
                }
            }
            unit = static_cast<std::uint16_t>(value);
            return Seq::Read;
        }

        // Little-endian UTF-16 without byte-order-mark detection: a leading U+FEFF or U+FFFE is a
        // character like any other.
        void Utf16ToUtf32(const std::vector<std::uint16_t>& units, std::wstring& out)
        {
            for (std::size_t i = 0; i < units.size(); ++i)
            {
                const std::uint32_t unit = units[i];
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                    units[i + 1] <= 0xDFFF)
                {
                    out += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                    ++i;
                }
                else if (unit >= 0xD800 && unit <= 0xDFFF)
                {
                    out += static_cast<wchar_t>(0xFFFD);
                }
                else
                {
                    out += static_cast<wchar_t>(unit);
                }
            }
        }

        void InitCodec()
        {
            g_jsonFixUtf16Hook = &JsonFixUtf16;
        }

        struct Registration
        {
            Registration() { DelayInitHost::Inst().Register(&InitCodec, 0); }
        };
        const Registration g_registration;
    }  // namespace

    // A run it gives up on is only counted: a peer's text full of bad escapes must cost no more
    // than reading it (no exception, stack trace or copy of the rest of the text per escape).
    //
    // Given up on, a run of n well-formed escapes followed by a bad one is read the way the reader
    // reads it without a decoder, one character per escape. The reader would then ask again at each
    // of the n escapes, each time scanning the rest of the run to the same bad escape (quadratic in
    // n) and giving up once more; so all n are taken here at once and counted as those n give-ups.
    // The reader's text and the statistics are as if it had asked n times.
    std::size_t JsonFixUtf16(std::wstring& out, const wchar_t* first, const wchar_t* last)
    {
        try
        {
            std::vector<std::uint16_t> units;
            const wchar_t* pos = first;
            std::uint16_t unit = 0;
            Seq seq = Seq::None;
            while (last - pos >= 2 && (seq = ReadSeq(pos, last, unit)) == Seq::Read)
            {
                units.push_back(unit);
                pos += 6;
            }
            g_steps += units.size() + (seq == Seq::Bad ? 1 : 0);
            if (seq != Seq::Bad && units.size() == 1)
            {
                return 0;
            }
            if (units.empty())
            {
                ++g_exceptions;
                return 0;
            }
            std::wstring decoded;
            if (seq == Seq::Bad)
            {
                decoded.assign(units.begin(), units.end());
                out += decoded;
                g_exceptions += static_cast<std::uint32_t>(units.size());
                return units.size() * 6;
            }
            Utf16ToUtf32(units, decoded);
            out += decoded;
            ++g_seqConverted;
            return units.size() * 6;
        }
        catch (...)
        {
            ++g_exceptions;
            return 0;
        }
    }

    std::uint64_t GetJsonFixUtf16Steps()
    {
        return g_steps.load();
    }

    std::string GetJsonFixUtf16Stats()
    {
        return fmt::format("seq converted {}, exceptions {}", g_seqConverted.load(), g_exceptions.load());
    }
}  // namespace Utils
