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
            bytes += static_cast<char>(i);
            EXPECT_EQ(bytes, Decode(Encode(bytes))) << "length " << bytes.size();
        }
    }
}  // namespace
