// The readers of dates and times given as text with a pattern. Byte 0 (modulo 32): the length of
// the pattern that follows; the rest is the text. The pattern also writes two fixed values.
//
// Oracles besides the sanitizers: only the documented exceptions leave (a bad pattern run, a time
// or date that does not exist); a value read is null or valid, a date no earlier than 1900, and
// writes back in a fixed pattern that reads into the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Utils/UtilsDateTime.h"

namespace
{
    void CheckTime(const std::string& text, const std::string& pattern)
    {
        Utils::Time t;
        try
        {
            t = Utils::Time::FromString(text, pattern);
        }
        catch (const Utils::Time::InvalidTimeFormat&)
        {
            return;
        }
        catch (const Utils::Time::BadTime&)
        {
            return;
        }
        if (t.IsNull())
        {
            return;
        }
        if (!t.IsValid())
        {
            OxFuzz::Fail("a time read is neither null nor valid");
        }
        const char* const fixed = "HH:mm:ss.zzz";
        if (Utils::Time::FromString(t.ToString(fixed), fixed).Compare(t) != 0)
        {
            OxFuzz::Fail("a time read does not write and read back");
        }
    }

    void CheckDate(const std::string& text, const std::string& pattern)
    {
        Utils::Date d;
        try
        {
            d = Utils::Date::FromString(text, pattern);
        }
        catch (const Utils::Date::InvalidDateFormat&)
        {
            return;
        }
        catch (const Utils::Date::BadDate&)
        {
            return;
        }
        if (d.IsNull())
        {
            return;
        }
        if (!d.IsValid() || d.Year() < Utils::CDefaultYear)
        {
            OxFuzz::Fail("a date read is neither null nor a valid date from 1900 on");
        }
        const char* const fixed = "yyyy-MM-dd";
        if (Utils::Date::FromString(d.ToString(fixed), fixed).Compare(d) != 0)
        {
            OxFuzz::Fail("a date read does not write and read back");
        }
    }

    void CheckWriting(const std::string& pattern)
    {
        try
        {
            Utils::Time(23, 5, 7, 9).ToString(pattern);
        }
        catch (const Utils::Time::InvalidTimeFormat&)
        {
        }
        try
        {
            Utils::Date(2024, 3, 7).ToString(pattern);
        }
        catch (const Utils::Date::InvalidDateFormat&)
        {
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    std::size_t patternSize = input.TakeByte() % 32;
    std::string pattern;
    for (; patternSize > 0 && input.RestSize() > 0; --patternSize)
    {
        pattern += static_cast<char>(input.TakeByte());
    }
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    CheckTime(text, pattern);
    CheckDate(text, pattern);
    CheckWriting(pattern);
    return 0;
}
