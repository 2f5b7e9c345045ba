/*
 * Checks the Base64 encoder and decoder against fixed text and against each other. Two small
 * wrappers turn the pointer-and-length and byte-array interfaces into plain strings, so that cases
 * compare by value. Decoding is expected to stop quietly at the first character outside the
 * alphabet and to keep the whole bytes gathered so far.
 */
#include <string>

#include <gtest/gtest.h>

#include "Utils/Base64.h"
#include "Utils/StringUtils.h"

namespace
{
    std::string Encode(const std::string& bytes)
    {
        return Utils::Base64::Encode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    std::string Decode(const std::string& text)
    {
        return Utils::ByteArrayToString(Utils::Base64::Decode(text));
    }

    TEST(Base64, EncodePadsTheLastGroup)
    {
        EXPECT_EQ("TWFu", Encode("Man"));
        EXPECT_EQ("TWE=", Encode("Ma"));
        EXPECT_EQ("TQ==", Encode("M"));
        EXPECT_EQ("", Encode(""));
        EXPECT_EQ("AP8/+w==", Encode(std::string("\x00\xff\x3f\xfb", 4)));
    }

    TEST(Base64, DecodeIsLenient)
    {
        struct Case
        {
            const char* text;
            std::string expected;
        };
        // A cut-off group of n characters yields n - 1 bytes: "TWE" gives 2 and a lone "T" gives
        // none. Text after a space, newline, '=' or '-' is dropped, not skipped over to.
        const Case cases[] = {
            {"TWFu", "Man"},
            {"TWE=", "Ma"},
            {"TWE", "Ma"},
            {"TQ", "M"},
            {"TQ==", "M"},
            {"T", ""},
            {"", ""},
            {"TWFu TWFu", "Man"},
            {"TWFu\nTWFu", "Man"},
            {"TWFu=TWFu", "Man"},
            {"TW-Fu", "M"},
            {"TWFu\xc3\xa9TWFu", "Man"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, Decode(c.text)) << "'" << c.text << "'";
        }
    }

    TEST(Base64, DecodeTakesExactlyTheAlphabet)
    {
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int b = 0; b < 256; ++b)
        {
            const char c = static_cast<char>(b);
            const std::string::size_type index = alphabet.find(c);
            // "TW" + c + "u": the third character decides whether the group is complete.
            const std::string decoded = Decode(std::string("TW") + c + "u");
            if (index == std::string::npos)
            {
                EXPECT_EQ("M", decoded) << "byte " << b;
            }
            else
            {
                // 'W' is 22, so its low four bits 0110 head the second byte, and 'u' is 46. For c
                // = 'F', index 5, the bytes are 0x60 | 1 = 'a' and (1 << 6) | 46 = 110 = 'n',
                // giving "Man".
                const std::string expected = {'M', static_cast<char>(0x60 | (index >> 2)),
                                              static_cast<char>(((index & 3) << 6) | 46)};
                EXPECT_EQ(expected, decoded) << "byte " << b;
            }
        }
    }

    TEST(Base64, DecodeAlwaysGivesABlockLargeEnough)
    {
        const Utils::ByteArray empty = Utils::Base64::Decode("");
        EXPECT_FALSE(empty.IsNull());
        EXPECT_EQ(0u, empty.Size());

        const Utils::ByteArray full = Utils::Base64::Decode("TWFuTWFu");
        EXPECT_EQ(6u, full.Size());
        EXPECT_EQ(6u, full.Capacity());
    }

    TEST(Base64, RoundTripOfEveryLengthAndByte)
    {
        std::string bytes;
        for (int i = 0; i < 256; ++i)
        {
            // Lengths 1 to 256 cover the three possible sizes of the last group many times over.
            bytes += static_cast<char>(i);
            EXPECT_EQ(bytes, Decode(Encode(bytes))) << "length " << bytes.size();
        }
    }
}  // namespace
