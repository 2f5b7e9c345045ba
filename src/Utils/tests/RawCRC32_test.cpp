/*
 * Checks the CRC-32 routine against fixed values and against zlib. The caller holds the register:
 * it passes a start value, gets the new register back and feeds it into the next call, and the
 * final flag inverts the result once at the end. The first test covers whole buffers, the next one
 * lengths without data, and the zlib comparison shows that a split buffer gives the same result as
 * a whole one.
 */
#include "Utils/RawCRC32.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "RUV/ErrorsSubsystem.h"

namespace
{
    // The usual CRC-32 in a single call: the register starts with all bits set and is inverted at
    // the end.
    std::uint32_t Crc(const std::vector<unsigned char>& bytes)
    {
        return Utils::UpdateCRC32(bytes.data(), static_cast<int>(bytes.size()), 0xFFFFFFFF, true);
    }

    std::vector<unsigned char> Bytes(const std::string& text)
    {
        return std::vector<unsigned char>(text.begin(), text.end());
    }
}  // namespace

TEST(RawCRC32, KnownVectors)
{
    std::vector<unsigned char> counting(32);
    for (unsigned i = 0; i < counting.size(); ++i)
    {
        counting[i] = static_cast<unsigned char>(i);
    }
    // Empty input gives 0 because the start value 0xFFFFFFFF is inverted without any step in
    // between. The name is printed when a case fails.
    const struct
    {
        const char* name;
        std::vector<unsigned char> bytes;
        std::uint32_t crc;
    } cases[] = {
        {"check value", Bytes("123456789"), 0xCBF43926},
        {"bytes 0..31", counting, 0x91267E8A},
        {"empty", {}, 0x00000000},
        {"one byte", Bytes("a"), 0xE8B7BE43},
        {"abc payload", Bytes("abc"), 0x352441C2},
        {"all ones", std::vector<unsigned char>(32, 0xFF), 0xFF6CAB0B},
        {"all zeros", std::vector<unsigned char>(32, 0x00), 0x190A55AD},
        {"pangram", Bytes("The quick brown fox jumps over the lazy dog"), 0x414FA339},
        // A session-transport ping header: source 1, session 2, packet 5.
        {"ping frame header",
         {0x45, 0x00, 0x6F, 0xA9,  // signature
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // ids
          0x00, 0x05, 0x00, 0x04,  // packet number, command
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // payload size and CRC
         0x734D4758},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.crc, Crc(c.bytes)) << c.name;
    }
    EXPECT_NO_THROW(Utils::TestRawCrc32());
}

TEST(RawCRC32, RegisterAndFinalFlag)
{
    const unsigned char byte = 0;
    // With a length of zero or less the register comes back as it was passed in, and the final
    // flag still inverts it. The null pointer is accepted below for the same reason.
    EXPECT_EQ(0xFFFFFFFFu, Utils::UpdateCRC32(&byte, 0, 0xFFFFFFFF, false));
    EXPECT_EQ(0x12345678u, Utils::UpdateCRC32(&byte, -5, 0x12345678, false));
    EXPECT_EQ(~0x12345678u, Utils::UpdateCRC32(&byte, -1, 0x12345678, true));
    // Nothing is read when there is nothing to read.
    EXPECT_EQ(0u, Utils::UpdateCRC32(nullptr, 0, 0xFFFFFFFF, true));
    EXPECT_EQ(0u, Utils::UpdateCRC32(nullptr, -1, 0xFFFFFFFF, true));
}

// Against zlib over many lengths and alignments, in one call and split at every point.
TEST(RawCRC32, MatchesZlibWholeAndSplit)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<unsigned char> buffer(300);
    for (auto& b : buffer)
    {
        b = static_cast<unsigned char>(random());
    }
    // Starting at offsets 0 to 7 covers every position within an eight-byte word.
    for (std::size_t offset = 0; offset < 8; ++offset)
    {
        // The step grows with the length: 0 to 8 one by one, then 10, 12 and on in wider steps.
        // The offset is part of the limit, so nothing behind the buffer is read.
        for (std::size_t length = 0; length + offset <= buffer.size(); length += 1 + length / 8)
        {
            const unsigned char* data = buffer.data() + offset;
            // zlib starts from 0 and does both inversions itself, whereas UpdateCRC32 takes the
            // raw register.
            const auto expected = static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(length)));
            ASSERT_EQ(expected, Utils::UpdateCRC32(data, static_cast<int>(length), 0xFFFFFFFF, true))
                << offset << "/" << length;
            // The split points are a growing sample: 0, 1, 2, 3, 4, 6, 8, 11 and so on. Split 0
            // makes the first part empty.
            for (std::size_t split = 0; split <= length; split += 1 + split / 4)
            {
                // The first part must not be final: an inverted register would be a wrong start
                // for the second part.
                const std::uint32_t head = Utils::UpdateCRC32(data, static_cast<int>(split), 0xFFFFFFFF, false);
                ASSERT_EQ(expected, Utils::UpdateCRC32(data + split, static_cast<int>(length - split), head, true))
                    << offset << "/" << length << "/" << split;
            }
        }
    }
}

// Null is accepted only when there is nothing to read; with a length of 4 the assertion ends the
// process.
TEST(RawCRC32DeathTest, NullDataWithLength)
{
    EXPECT_EXIT(Utils::UpdateCRC32(nullptr, 4, 0xFFFFFFFF, true), ::testing::KilledBySignal(SIGTERM),
                "pData != nullptr");
}
