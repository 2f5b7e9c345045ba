/*
 * Checks that a fixed set of spellings turns into true or false and that other text, including odd
 * case and stray spaces, gives an empty optional. One table drives the narrow and the wide
 * overload, so both must accept the same words.
 */
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "Utils/BoolFromStr.h"

namespace
{
    struct Case
    {
        const char* text;
        boost::optional<bool> expected;
    };

    const Case c_cases[] = {
        {"0", false},      {"F", false},      {"FALSE", false},  {"f", false},      {"false", false},
        {"False", false},  {"1", true},       {"T", true},       {"TRUE", true},    {"t", true},
        {"true", true},    {"True", true},    {"TRUE ", boost::none}, {" 1", boost::none},
        {"TrUe", boost::none}, {"fALSE", boost::none}, {"yes", boost::none}, {"2", boost::none},
        {"", boost::none}, {"truee", boost::none}, {"tru", boost::none},
    };

    TEST(BoolFromStr, NarrowWords)
    {
        for (const Case& c : c_cases)
        {
            EXPECT_EQ(c.expected, Utils::BoolFromStr(std::string(c.text))) << "'" << c.text << "'";
        }
        // The table holds C strings, which end at the first zero byte, so a word with a trailing
        // zero is tested apart.
        EXPECT_EQ(boost::none, Utils::BoolFromStr(std::string("1\0", 2)));
    }

    TEST(BoolFromStr, WideWords)
    {
        for (const Case& c : c_cases)
        {
            // The words are plain ASCII, so copying them character by character widens them
            // correctly.
            const std::string narrow(c.text);
            EXPECT_EQ(c.expected, Utils::BoolFromStr(std::wstring(narrow.begin(), narrow.end()))) << "'" << c.text << "'";
        }
        // A wide character is compared whole, not by its low byte.
        EXPECT_EQ(boost::none, Utils::BoolFromStr(std::wstring(1, L'1' + 0x100)));
    }
}  // namespace
