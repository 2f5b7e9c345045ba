/*
 * Drives a ChunkReassembler with a 1600-byte limit through sequences of chunks, and checks which
 * whole messages come out and which chunks are refused. A table of cases feeds one parameterised
 * test, which sums up a sequence as its delivered texts and its count of dropped chunks. Two plain
 * tests add what the table does not cover: splits at every position, and the count of bytes a new
 * first chunk replaces. State carries over from one Put to the next, so the order of the chunks
 * within a sequence is part of each case.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VMware/Client/ChunkReassembler.h"
#include "VMware/Shared/VChannelApi.h"

namespace
{
    using VMware::Client::ChunkReassembler;
    constexpr std::uint32_t F = libVMware::CHANNEL_FLAG_FIRST;
    constexpr std::uint32_t L = libVMware::CHANNEL_FLAG_LAST;
    constexpr std::uint32_t FL = F | L;

    // One chunk as the client hands it. A length without text sends that many filler bytes.
    struct ChunkIn
    {
        std::string m_text;
        std::uint32_t m_total;
        std::uint32_t m_flags;
        bool m_null = false;
        // NullData sets this to 3, so that the null pointer is the chunk's only defect. A real
        // length of zero is reached with an empty text, as in LengthZero.
        std::uint32_t m_length = 0;  // 0: the text's size
    };

    struct Case
    {
        const char* m_name;
        std::vector<ChunkIn> m_chunks;
        std::vector<std::string> m_delivered;
        // Counts refused chunks, not lost messages: one broken message can cost two.
        int m_dropped;
    };

    std::string Filler(std::size_t n, char c)
    {
        std::string s(n, c);
        for (std::size_t i = 0; i < n; ++i)
        {
            // Thirteen characters in rotation ('a' to 'm'), so bytes lost, repeated or put in the
            // wrong place usually show up in the comparison.
            s[i] = static_cast<char>(c + i % 13);
        }
        return s;
    }

    const std::string c_big = Filler(1600, 'a');

    // The sizes must add up to the message's length, since the last size gets the last flag
    // whatever is left over. "xyz" with {1, 2} gives "x" flagged F and "yz" flagged L, both with
    // total 3; a single size gets both flags.
    std::vector<ChunkIn> Split(const std::string& message, const std::vector<std::size_t>& sizes)
    {
        std::vector<ChunkIn> chunks;
        std::size_t at = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            std::uint32_t flags = (i == 0 ? F : 0) | (i + 1 == sizes.size() ? L : 0);
            chunks.push_back({message.substr(at, sizes[i]), static_cast<std::uint32_t>(message.size()), flags});
            at += sizes[i];
        }
        return chunks;
    }

    std::vector<ChunkIn> Join(std::vector<std::vector<ChunkIn>> parts)
    {
        std::vector<ChunkIn> all;
        for (auto& p : parts)
        {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    const std::vector<Case>& Cases()
    {
        // A dropped chunk also ends the message in progress. In BadChunkDropsTheUnfinishedMessage
        // the empty chunk is refused and takes "ab" with it, so "cdef" then has no start and is
        // refused too: two drops. A new first chunk in mid-message is no drop, only a replacement.
        static const std::vector<Case> cases = {
            {"OneChunk", {{"hello", 5, FL}}, {"hello"}, 0},
            {"ThreeChunks", {{"ab", 6, F}, {"cd", 6, 0}, {"ef", 6, L}}, {"abcdef"}, 0},
            {"LargestMessageInVariedChunks", Split(c_big, {1, 2, 97, 400, 1099, 1}), {c_big}, 0},
            {"LargestMessageInOneChunk", Split(c_big, {1600}), {c_big}, 0},
            {"TwoMessagesBackToBack", Join({Split("xyz", {1, 2}), Split("12345", {5})}), {"xyz", "12345"}, 0},
            {"FirstChunkReplacesUnfinishedMessage", {{"old", 10, F}, {"new", 3, FL}}, {"new"}, 0},
            {"NullData", {{"", 3, FL, true, 3}}, {}, 1},
            {"LengthZero", {{"", 3, FL}}, {}, 1},
            {"TotalZero", {{"abc", 0, FL}}, {}, 1},
            {"TotalAboveLimit", {{"abc", 1601, FL}}, {}, 1},
            {"LengthAboveTotal", {{"abcd", 3, FL}}, {}, 1},
            {"MiddleWithoutFirst", {{"ab", 4, 0}}, {}, 1},
            {"LastWithoutFirst", {{"ab", 2, L}}, {}, 1},
            {"LastAfterDeliveredMessageIsNotGlued", {{"one", 3, FL}, {"two", 3, L}}, {"one"}, 1},
            {"ChunksDisagreeOnTotal", {{"ab", 4, F}, {"cd", 5, L}, {"ok", 2, FL}}, {"ok"}, 1},
            {"MessageWouldExceedItsTotal", {{"abc", 4, F}, {"de", 4, L}, {"ok", 2, FL}}, {"ok"}, 1},
            {"LastLeavesMessageShort", {{"ab", 6, F}, {"cd", 6, L}}, {}, 1},
            {"BadChunkDropsTheUnfinishedMessage", {{"ab", 6, F}, {"", 6, 0}, {"cdef", 6, L}}, {}, 2},
            {"RecoversAfterDrops", {{"x", 0, FL}, {"y", 1, L}, {"fine", 4, FL}}, {"fine"}, 2},
        };
        return cases;
    }

    // GoogleTest finds this by argument-dependent lookup and prints the case's name in its
    // messages instead of the raw bytes.
    void PrintTo(const Case& c, std::ostream* os)
    {
        *os << c.m_name;
    }

    class ChunkReassemblerTest : public ::testing::TestWithParam<Case>
    {
    };

    TEST_P(ChunkReassemblerTest, DeliversWholeMessagesAndDropsBrokenChunks)
    {
        const Case& c = GetParam();
        ChunkReassembler r(1600);
        std::vector<std::string> delivered;
        int dropped = 0;
        for (const ChunkIn& in : c.m_chunks)
        {
            const std::uint32_t length = in.m_length != 0 ? in.m_length : static_cast<std::uint32_t>(in.m_text.size());
            const ChunkReassembler::Outcome out =
                r.Put(in.m_null ? nullptr : in.m_text.data(), length, in.m_total, in.m_flags);
            // Any other verdict, as for the first two chunks of ThreeChunks, counts as neither.
            if (out.m_verdict == ChunkReassembler::Verdict::Delivered)
            {
                delivered.emplace_back(reinterpret_cast<const char*>(out.m_message.GetConstData()), out.m_message.Size());
                EXPECT_FALSE(r.InMessage());
            }
            else if (out.m_verdict == ChunkReassembler::Verdict::Dropped)
            {
                ++dropped;
                EXPECT_FALSE(out.m_reason.empty());
                EXPECT_FALSE(r.InMessage());
            }
        }
        EXPECT_EQ(delivered, c.m_delivered);
        EXPECT_EQ(dropped, c.m_dropped);
    }

    // The case names become test names, so they must be unique and hold only letters, digits and
    // underscores.
    INSTANTIATE_TEST_SUITE_P(Sequences, ChunkReassemblerTest, ::testing::ValuesIn(Cases()),
                             [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.m_name); });

    TEST(ChunkReassembler, EverySplitOfAMessageGivesItBack)
    {
        const std::string message = Filler(300, 'A');
        ChunkReassembler r(1600);
        for (std::size_t first = 1; first < message.size(); ++first)
        {
            // Zero stands for a split in two, otherwise the rest is halved: first = 100 gives 100,
            // 100, 100. The last size is at least 1, so no chunk is empty.
            for (std::size_t second : {std::size_t(0), (message.size() - first) / 2})
            {
                std::vector<std::size_t> sizes = {first};
                if (second != 0)
                {
                    sizes.push_back(second);
                }
                sizes.push_back(message.size() - first - second);
                const std::vector<ChunkIn> chunks = Split(message, sizes);
                ChunkReassembler::Outcome out;
                for (const ChunkIn& in : chunks)
                {
                    out = r.Put(in.m_text.data(), static_cast<std::uint32_t>(in.m_text.size()), in.m_total, in.m_flags);
                }
                // Only the last chunk's outcome is left here.
                ASSERT_EQ(out.m_verdict, ChunkReassembler::Verdict::Delivered) << first;
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.m_message.GetConstData()), out.m_message.Size()),
                          message);
            }
        }
    }

    TEST(ChunkReassembler, FirstChunkReportsTheBytesItReplaced)
    {
        ChunkReassembler r(1600);
        r.Put("abcd", 4, 10, F);
        const ChunkReassembler::Outcome out = r.Put("xy", 2, 2, FL);
        // The four bytes held count, not the ten announced.
        EXPECT_EQ(out.m_discarded, 4u);
        EXPECT_EQ(out.m_verdict, ChunkReassembler::Verdict::Delivered);
    }
}  // namespace
