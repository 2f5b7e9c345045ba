/*
 * Pins down the conversions between integers, hex text and byte dumps. Most tests run a table of
 * inputs through one function and compare both its return value and what it left in the output
 * argument. The table loops set that output to a marker first, so a written result can be told
 * from an untouched one. The death tests cover misuse that ends the process with SIGTERM.
 */
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IntToString.h"

namespace
{
    TEST(IntToString, BufferFormChecksTheRoom)
    {
        struct Case
        {
            int value;
            std::size_t size;
            const char* expected;  // null: the call fails
        };
        // The call wants room for 10 digits and the terminator, 11 characters, even for the value
        // 7. INT_MIN has a sign as well and needs 12, while -999999999 takes 1 + 9 + 1 = 11 and
        // still fits.
        const Case cases[] = {
            {0, 11, "0"},
            {-5, 11, "-5"},
            {INT_MIN, 12, "-2147483648"},
            {INT_MIN, 11, nullptr},
            {INT_MAX, 11, "2147483647"},
            {-999999999, 11, "-999999999"},
            {7, 10, nullptr},
        };
        for (const Case& c : cases)
        {
            char buff[16];
            std::memset(buff, '#', sizeof(buff));
            const bool ok = Utils::IntToString(c.value, buff, c.size);
            EXPECT_EQ(c.expected != nullptr, ok) << c.value << " in " << c.size;
            if (c.expected)
            {
                EXPECT_STREQ(c.expected, buff);
            }
            else
            {
                EXPECT_EQ('#', buff[0]) << "buffer touched on failure";
            }
        }
    }

    TEST(IntToString, WidthPadsTheWholeText)
    {
        EXPECT_EQ("0", Utils::IntToString(0, 1));
        EXPECT_EQ("007", Utils::IntToString(7, 3));
        // Zeros are put before the finished text, sign included, so -5 at width 4 gives 00-5 and
        // not -005. A width smaller than the text cuts nothing.
        EXPECT_EQ("00-5", Utils::IntToString(-5, 4));
        EXPECT_EQ("123", Utils::IntToString(123, 2));
        EXPECT_EQ("-2147483648", Utils::IntToString(INT_MIN, 0));

        EXPECT_EQ("+5", Utils::IntToStringSign(5));
        EXPECT_EQ("0", Utils::IntToStringSign(0));
        EXPECT_EQ("-5", Utils::IntToStringSign(-5));
    }

    TEST(IntToString, HexText)
    {
        EXPECT_EQ("ff", Utils::IntToHexString(255, false, 0));
        // The last argument counts bytes, two digits each: 255 at 2 bytes becomes 00ff, and the
        // prefix comes on top. It is a minimum, so ffffffff survives a request for 1 byte.
        EXPECT_EQ("0x00ff", Utils::IntToHexString(255, true, 2));
        EXPECT_EQ("0", Utils::IntToHexString(0, false, 0));
        EXPECT_EQ("0x12ab", Utils::IntToHexString(0x12AB, true, 0));
        EXPECT_EQ("0x00008004", Utils::IntToHexString(0x8004, true, 4));
        EXPECT_EQ("ffffffff", Utils::IntToHexString(0xFFFFFFFFu, false, 1));

        char buff[11];
        // Byte counts of 5 and -1 are refused. So is a buffer without room for the longest result,
        // whatever the value: 2 + 8 + 1 = 11 characters with the prefix and 9 without it.
        EXPECT_FALSE(Utils::IntToHexString(1, buff, sizeof(buff), true, 5));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, sizeof(buff), true, -1));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, 10, true, 0));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, 8, false, 0));
        // Fatal on failure, because nothing up to here is known to have filled buff and the
        // comparison would read it.
        ASSERT_TRUE(Utils::IntToHexString(0xABCDEF01u, buff, 9, false, 0));
        EXPECT_STREQ("abcdef01", buff);
    }

    TEST(IntToStringDeathTest, StringHexFormAssertsOnBadByteCount)
    {
        // The string form calls the buffer form and asserts on the result. The pattern is that
        // asserted expression, matched against the error output, so renaming a variable in it
        // breaks this test.
        EXPECT_EXIT(Utils::IntToHexString(1, true, 5), testing::KilledBySignal(SIGTERM),
                    "IntToHexString\\(value, buff, sizeof\\(buff\\), add0xPrefix, minAddBytes\\)");
    }

    TEST(IntToString, HexDumps)
    {
        const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
        // The number after the length limits how many bytes are shown, with 0 meaning no limit.
        // The mark appears only when bytes were left out: a limit of 3 on 3 bytes adds none.
        EXPECT_EQ("01 ab ff", Utils::DumpToHexString(bytes, 3, 0));
        EXPECT_EQ("01 ab (...)", Utils::DumpToHexString(bytes, 3, 2));
        EXPECT_EQ("01 ab ff", Utils::DumpToHexString(bytes, 3, 3));
        EXPECT_EQ("", Utils::DumpToHexString(bytes, 0, 0));

        std::string out = "old";
        // The target is replaced, not appended to. An empty vector likewise clears it below.
        Utils::DumpToHexString(bytes, 3, out, 1, "<cut>");
        EXPECT_EQ("01 <cut>", out);

        const std::vector<unsigned char> vec(bytes, bytes + 3);
        EXPECT_EQ("01 ab ff", Utils::DumpToHexString(vec));
        Utils::DumpToHexString(std::vector<unsigned char>(), out);
        EXPECT_EQ("", out);
        EXPECT_EQ("", Utils::DumpToHexString(std::vector<unsigned char>()));
    }

    TEST(IntToStringDeathTest, DumpOfNullPointerIsAnAssertion)
    {
        std::string out;
        // A null pointer is refused even with a length of 0, so an empty dump still needs a
        // pointer that is not null.
        EXPECT_EXIT(Utils::DumpToHexString(nullptr, 0, out, 0, "(...)"), testing::KilledBySignal(SIGTERM),
                    "pData != 0");
    }

    TEST(StringToInt, SignedForm)
    {
        struct Case
        {
            const char* text;
            bool ok;
            int value;
        };
        // The digits are gathered without the sign, which is applied only on success: -12a fails
        // and leaves 12. Overflow is found before the digit that causes it is added, so 2147483648
        // stops at 214748364.
        const Case cases[] = {
            {"-12", true, -12},
            {"0", true, 0},
            {"007", true, 7},
            {"2147483647", true, INT_MAX},
            {"-2147483648", true, INT_MIN},
            {"+12", false, 0},
            {" 12", false, 0},
            {"12a", false, 12},
            {"-12a", false, 12},
            {"-", false, 0},
            {"", false, 0},
            // Overflow fails like a bad character, keeping the digits read before it.
            {"2147483648", false, 214748364},
            {"-2147483649", false, 214748364},
            {"4294967297", false, 429496729},
            {"99999999999999999999", false, 999999999},
        };
        for (const Case& c : cases)
        {
            int value = 77;
            EXPECT_EQ(c.ok, Utils::StringToInt(c.text, value)) << "'" << c.text << "'";
            EXPECT_EQ(c.value, value) << "'" << c.text << "'";
            value = 77;
            EXPECT_EQ(c.ok, Utils::StringToInt(std::string(c.text), value)) << "'" << c.text << "'";
        }

        int value = 77;
        EXPECT_FALSE(Utils::StringToInt(static_cast<const char*>(nullptr), value));
        EXPECT_EQ(0, value);
        // The text ends at its first zero character.
        EXPECT_TRUE(Utils::StringToInt(std::string("12\0x", 4), value));
        EXPECT_EQ(12, value);
    }

    TEST(StringToInt, UnsignedForm)
    {
        struct Case
        {
            const char* text;
            bool allowNegative;
            bool ok;
            unsigned int value;
        };
        // The number is held to the signed range, so 4294967295 is refused even with negatives
        // allowed, while -1 then wraps to 4294967295. Minus zero is not negative and passes
        // without the permission.
        const Case cases[] = {
            {"12", false, true, 12},
            {"-1", false, false, 0},
            {"-1", true, true, 4294967295u},
            {"-0", false, true, 0},
            {"2147483647", false, true, 2147483647u},
            {"-2147483648", true, true, 2147483648u},
            {"4294967295", false, false, 0},
            {"4294967295", true, false, 0},
            {"4294967297", true, false, 0},
            {"1x", true, false, 0},
        };
        for (const Case& c : cases)
        {
            unsigned int value = 5;
            EXPECT_EQ(c.ok, Utils::StringToInt(std::string(c.text), value, c.allowNegative)) << "'" << c.text << "'";
            // Unlike the signed form, a failure leaves the output as it was, here 5.
            EXPECT_EQ(c.ok ? c.value : 5u, value) << "'" << c.text << "'";
        }
    }

    TEST(HexStringToInt, PrefixDigitsAndLength)
    {
        struct Case
        {
            const char* text;
            bool needPrefix;
            int digits;
            bool ok;
            unsigned int value;
        };
        // The value left behind tells the failures apart. A missing prefix or no digit at all
        // leaves 1000; a bad character keeps what was read before it, so 0x1F read without a
        // prefix takes the 0 and stops at x. A digit count of 0 reads to the end of the text,
        // another count reads exactly that many and ignores the rest: 1F2 at 2 gives 31.
        const Case cases[] = {
            {"0x1F", true, 0, true, 31},
            {"1F", true, 0, false, 1000},
            {"0x1F", false, 0, false, 0},
            {"0X1F", true, 0, false, 1000},
            {"0x", true, 0, false, 1000},
            {"", false, 0, false, 1000},
            {"123456789", false, 0, false, 0x12345678},
            {"FFFFFFFF", false, 0, true, 4294967295u},
            {"0xffffffff", true, 0, true, 4294967295u},
            {"1F2", false, 2, true, 31},
            {"1", false, 2, false, 1},
            {"1g", false, 0, false, 1},
            {"12345678z", false, 8, true, 0x12345678},
        };
        for (const Case& c : cases)
        {
            unsigned int value = 1000;
            EXPECT_EQ(c.ok, Utils::HexStringToInt(c.text, value, c.needPrefix, c.digits)) << "'" << c.text << "'";
            EXPECT_EQ(c.value, value) << "'" << c.text << "'";
        }

        unsigned int value = 1000;
        EXPECT_TRUE(Utils::HexStringToInt(std::string("0xaB"), value, true));
        EXPECT_EQ(0xABu, value);
        EXPECT_FALSE(Utils::HexStringToInt(static_cast<const char*>(nullptr), value, false));
        EXPECT_EQ(0xABu, value);

        EXPECT_EQ(-1, Utils::HexCharToInt('g'));
        EXPECT_EQ(11, Utils::HexCharToInt('B'));
        EXPECT_EQ(11, Utils::HexCharToInt('b'));
        EXPECT_EQ(9, Utils::HexCharToInt('9'));
    }

    TEST(HexDumpToVector, InverseOfTheDump)
    {
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((std::vector<Platform::byte>{1, 171, 255}), Utils::HexDumpToVector("01 ab FF"));
        EXPECT_EQ((std::vector<Platform::byte>{1, 171}), Utils::HexDumpToVector("01 ab "));
        EXPECT_TRUE(Utils::HexDumpToVector("").empty());

        const unsigned char bytes[] = {0x00, 0x7F, 0x80, 0xFE};
        const std::string dump = Utils::DumpToHexString(bytes, sizeof(bytes), 0);
        EXPECT_EQ(std::vector<Platform::byte>(bytes, bytes + sizeof(bytes)), Utils::HexDumpToVector(dump));
    }

    TEST(HexDumpToVectorDeathTest, MalformedDumpIsAnAssertion)
    {
        // A byte is two hex digits, followed by one space or the end. The text "1 ab" is cut into
        // the pair "1 ", which is no hex number; with two spaces in the middle the second pair is
        // " a".
        EXPECT_EXIT(Utils::HexDumpToVector("01ab"), testing::KilledBySignal(SIGTERM), "s.at\\(pos\\) == ' '");
        EXPECT_EXIT(Utils::HexDumpToVector("1 ab"), testing::KilledBySignal(SIGTERM),
                    "HexStringToInt\\(subs, val, false\\)");
        EXPECT_EXIT(Utils::HexDumpToVector("01  ab"), testing::KilledBySignal(SIGTERM),
                    "HexStringToInt\\(subs, val, false\\)");
        EXPECT_EXIT(Utils::HexDumpToVector("01 a"), testing::KilledBySignal(SIGTERM), "subs.size\\(\\) == 2");
    }
}  // namespace
