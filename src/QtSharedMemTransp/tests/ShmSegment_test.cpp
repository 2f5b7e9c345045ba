#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QtSharedMemTransp/ShmSegment.h"

namespace
{
    using QtSharedMemTransp::Buff;
    namespace Segment = QtSharedMemTransp::Segment;

    TEST(ShmSegmentLayout, CapacitiesMustFitTheMappingAndKeepRing2Aligned)
    {
        struct Case
        {
            std::uint32_t s;
            std::uint32_t c;
            std::uint64_t size;
            bool fits;
        };
        const Case cases[] = {
            {2 * 2, 2, 46, true},  // the smallest rings
            {16384, 16384, 40 + 32768, true},
            {16384, 16384, 40 + 32768 + 100, true},  // a mapping may be larger than asked
            {16384, 16384, 40 + 32767, false},
            {0, 16, 1000, false},
            {1, 16, 1000, false},
            {16, 1, 1000, false},
            {16, 0, 1000, false},
            {18, 16, 1000, false},  // ring 2's index words would be misaligned
            // 40 + s + c wraps 32 bits: computed in 64 it is far beyond the mapping.
            {0xFFFFFFFCu, 0xFFFFFFFFu, 0xFFFFFFFFull, false},
            {0xFFFFFFF0u, 100, 4000, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.s) + " " + std::to_string(c.c) + " " + std::to_string(c.size));
            const wchar_t* refusal = Segment::CheckLayout(c.s, c.c, c.size);
            if (c.fits)
            {
                EXPECT_EQ(nullptr, refusal);
            }
            else
            {
                ASSERT_NE(nullptr, refusal);
                EXPECT_EQ(std::wstring(L"bad ring sizes"), refusal);
            }
        }
    }

    // One ring at the start of an exact-size block (so that the sanitizer sees any stray access),
    // viewed by its writer and its reader as the two processes would.
    class ShmRingTest : public testing::Test
    {
    protected:
        explicit ShmRingTest(std::uint32_t capacity = 8)
            : m_capacity(capacity),
              m_block(new std::uint8_t[8 + capacity]()),
              m_writer(m_block.get(), 0, capacity, Buff::Role::Writer),
              m_reader(m_block.get(), 0, capacity, Buff::Role::Reader)
        {
        }

        void Write(const std::string& bytes)
        {
            ASSERT_LE(bytes.size(), *m_writer.BytesForWrite());
            m_writer.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        }

        std::string ReadAll()
        {
            const Utils::ByteArray out = m_reader.Read(*m_reader.BytesForRead());
            return out.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(out.GetConstData()), out.Size());
        }

        void SetWord(std::size_t at, std::uint32_t value) { std::memcpy(m_block.get() + at, &value, 4); }
        std::uint32_t GetWord(std::size_t at) const
        {
            std::uint32_t value;
            std::memcpy(&value, m_block.get() + at, 4);
            return value;
        }

        const std::uint32_t m_capacity;
        std::unique_ptr<std::uint8_t[]> m_block;
        Buff m_writer;
        Buff m_reader;
    };

    TEST_F(ShmRingTest, HoldsOneByteLessThanItsCapacityAndEqualIndicesMeanEmpty)
    {
        EXPECT_EQ(7u, *m_writer.BytesForWrite());
        EXPECT_EQ(0u, *m_reader.BytesForRead());
        Write("abcdefg");
        EXPECT_EQ(0u, *m_writer.BytesForWrite());
        EXPECT_EQ(7u, *m_reader.BytesForRead());
        EXPECT_EQ(7u, GetWord(0)) << "the write index is published";
        EXPECT_EQ("abcdefg", ReadAll());
        EXPECT_EQ(7u, GetWord(4)) << "the read index is published";
        EXPECT_EQ(7u, *m_writer.BytesForWrite());
        EXPECT_EQ(0u, *m_reader.BytesForRead());
    }

    TEST_F(ShmRingTest, WritesAndReadsAcrossTheEndKeepTheOrderFromEveryStart)
    {
        for (std::uint32_t start = 0; start < m_capacity; ++start)
        {
            for (std::uint32_t count = 1; count < m_capacity; ++count)
            {
                SCOPED_TRACE("start " + std::to_string(start) + " count " + std::to_string(count));
                // Both indices to `start` (from wherever the previous round left them).
                while (GetWord(0) != start)
                {
                    Write("#");
                    ReadAll();
                }
                std::string bytes;
                for (std::uint32_t i = 0; i < count; ++i)
                {
                    bytes.push_back(static_cast<char>('A' + i));
                }
                Write(bytes);
                EXPECT_EQ(count, *m_reader.BytesForRead());
                EXPECT_EQ(bytes, ReadAll());
                EXPECT_EQ((start + count) % m_capacity, GetWord(0));
                EXPECT_EQ(GetWord(0), GetWord(4));
            }
        }
    }

    TEST_F(ShmRingTest, APeerIndexOutOfRangeIsReportedAndNeverUsed)
    {
        Write("abc");
        for (const std::uint32_t bad : {m_capacity, m_capacity + 1, 0x80000000u, 0xFFFFFFFFu})
        {
            SCOPED_TRACE(bad);
            SetWord(4, bad);  // the reader's index, as the writer sees it
            EXPECT_FALSE(m_writer.BytesForWrite().has_value());
            SetWord(4, 0);
            SetWord(0, bad);  // the writer's index, as the reader sees it
            EXPECT_FALSE(m_reader.BytesForRead().has_value());
            SetWord(0, 3);
        }
        EXPECT_EQ("abc", ReadAll());
    }

    TEST_F(ShmRingTest, EachSideKeepsItsOwnIndexWhateverThePeerWritesOverIt)
    {
        Write("abc");
        SetWord(0, 6);  // someone overwrites the writer's published index
        Write("de");    // the writer goes on from its own index 3 and publishes 5
        EXPECT_EQ(5u, GetWord(0));
        EXPECT_EQ("abcde", ReadAll());
        SetWord(4, 1);  // someone overwrites the reader's published index
        Write("f");
        EXPECT_EQ("f", ReadAll()) << "the reader goes on from its own index";
        EXPECT_EQ(6u, GetWord(4));
    }
}  // namespace
