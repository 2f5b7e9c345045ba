/*
 * Tests a byte array that keeps a used size apart from the capacity of its block and shares that
 * block between copies until one of them writes. The cases follow an array from null through
 * construction, appending, resizing and cutting, and compare contents and capacity after each
 * step. Misuse is expected to fail an assertion, which is checked in child processes by signal and
 * message. A last test copies and changes one shared array from several threads.
 */
#include "Utils/ByteArray.h"

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using Utils::ByteArray;

namespace
{
    // A null array asserts on GetConstData, so the empty case is answered without touching the
    // data.
    std::string Bytes(const ByteArray& ba)
    {
        return ba.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(ba.GetConstData()), ba.Size());
    }

    // An array of `size` used bytes "abc..." in a block of `capacity` bytes.
    ByteArray Letters(std::size_t size, std::size_t capacity)
    {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
        {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        return ByteArray(text.data(), size, capacity);
    }

    struct Misuse
    {
        const char* name;
        std::function<void()> call;
        const char* message;  // regex
    };

    // Each call runs in a child process, so a case cannot affect those after it; the message is
    // matched against what the child prints to stderr.
    void ExpectDeaths(const std::vector<Misuse>& cases)
    {
        for (const Misuse& misuse : cases)
        {
            SCOPED_TRACE(misuse.name);
            EXPECT_EXIT(misuse.call(), testing::KilledBySignal(SIGTERM), misuse.message);
        }
    }
}  // namespace

TEST(ByteArrayTest, NullArrayIsEmptyAndRefusesByteAccess)
{
    const ByteArray ba;
    EXPECT_TRUE(ba.IsNull());
    EXPECT_TRUE(ba.IsEmpty());
    EXPECT_EQ(0u, ba.Size());
    EXPECT_EQ(0u, ba.Capacity());
    EXPECT_FALSE(ba.IsValidIndex(0));
    EXPECT_EQ("", ba.ToString(0, 0));

    const char* const notNull = "!IsNull\\(\\)";
    // Null differs from empty: even requests for zero bytes, such as Resize(0) or CutFromBegin(0),
    // assert while no block exists, though size queries and ToString are allowed.
    ExpectDeaths({
        {"GetConstData", [] { ByteArray().GetConstData(); }, notNull},
        {"GetData", [] { ByteArray().GetData(); }, notNull},
        {"operator[]", [] { (void)ByteArray()[0]; }, notNull},
        {"Resize", [] { ByteArray().Resize(0); }, notNull},
        {"Fill", [] { ByteArray().Fill(0, 1); }, notNull},
        {"CutFromBegin", [] { ByteArray().CutFromBegin(0); }, notNull},
    });
}

TEST(ByteArrayTest, ConstructorsSizeTheBlock)
{
    const ByteArray reserved(64);
    EXPECT_FALSE(reserved.IsNull());
    EXPECT_TRUE(reserved.IsEmpty());
    EXPECT_EQ(64u, reserved.Capacity());

    // Capacity 0 asks for a block of exactly the given size; a nonzero capacity below the size is
    // an assertion, not a request to enlarge.
    EXPECT_EQ(5u, ByteArray("hello", 5, 0).Capacity());
    EXPECT_EQ(5u, ByteArray("hello", 5, 5).Capacity());
    const ByteArray roomy("hello", 5, 9);
    EXPECT_EQ("hello", Bytes(roomy));
    EXPECT_EQ(9u, roomy.Capacity());

    const ByteArray filled(3, 0x7f, 8);
    EXPECT_EQ("\x7f\x7f\x7f", Bytes(filled));
    EXPECT_EQ(8u, filled.Capacity());
    EXPECT_EQ(4u, ByteArray(4, 0, 0).Capacity());

    const ByteArray fromString(std::string("ab\0c", 4));
    EXPECT_EQ(std::string("ab\0c", 4), Bytes(fromString));
    EXPECT_EQ(4u, fromString.Capacity());

    const ByteArray emptyFromPointer("x", 0, 0);
    EXPECT_FALSE(emptyFromPointer.IsNull());
    EXPECT_EQ(0u, emptyFromPointer.Capacity());

    ExpectDeaths({
        {"pointer", [] { ByteArray("hello", 5, 3); }, "capacity >= size"},
        {"fill", [] { ByteArray(5, 0, 3); }, "capacity >= size"},
        {"string", [] { ByteArray{std::string()}; }, "!s\\.empty\\(\\)"},
    });
}

TEST(ByteArrayTest, AppendToNullArrayMakesExactBlock)
{
    // With no block to outgrow, the grow flag makes no difference: the first append allocates
    // exactly what it needs, and appending zero bytes already turns null into empty.
    for (const bool grow : {false, true})
    {
        SCOPED_TRACE(grow);
        ByteArray ba;
        ba.Append("xyz", 3, grow);
        EXPECT_EQ("xyz", Bytes(ba));
        EXPECT_EQ(3u, ba.Capacity());

        ByteArray empty;
        empty.Append("xyz", 0, grow);
        EXPECT_FALSE(empty.IsNull());
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_EQ(0u, empty.Capacity());
    }

    ExpectDeaths({
        {"null pointer, no bytes", [] { ByteArray().Append(nullptr, 0, true); }, "p != NULL"},
        {"null pointer", [] { ByteArray(4).Append(nullptr, 2, false); }, "p != NULL"},
        {"null array", [] { ByteArray(4).Append(ByteArray(), true); }, "!ba\\.IsNull\\(\\)"},
    });
}

TEST(ByteArrayTest, AppendGrowsExactlyOnlyWhenAllowed)
{
    ByteArray ba = Letters(8, 10);
    ba.Append("12", 2, false);
    EXPECT_EQ("abcdefgh12", Bytes(ba));
    EXPECT_EQ(10u, ba.Capacity());

    // Growth leaves no slack: 8 + 3 gives capacity 11, and one more byte moves it to 12. Many
    // small appends are therefore cheaper on a block reserved beforehand.
    ByteArray grown = Letters(8, 10);
    grown.Append("123", 3, true);
    EXPECT_EQ("abcdefgh123", Bytes(grown));
    EXPECT_EQ(11u, grown.Capacity());
    grown.Append("4", 1, true);
    EXPECT_EQ("abcdefgh1234", Bytes(grown));
    EXPECT_EQ(12u, grown.Capacity());

    ByteArray fromArray = Letters(2, 2);
    fromArray.Append(ByteArray(std::string("XY")), true);
    EXPECT_EQ("abXY", Bytes(fromArray));

    EXPECT_EXIT(Letters(8, 10).Append("123", 3, false), testing::KilledBySignal(SIGTERM),
                "\\( ba\\.m_size \\+ size \\) <= ba\\.m_capacity");
    // A length that would wrap the room check must not slip through.
    EXPECT_EXIT(Letters(8, 10).Append("1", static_cast<std::size_t>(-4), false), testing::KilledBySignal(SIGTERM),
                "\\( ba\\.m_size \\+ size \\) <= ba\\.m_capacity");
    // As an unsigned value -4 is close to the maximum, and adding 8 wraps to 4, which would seem
    // to fit into 10. With growing allowed the same length ends in bad_alloc.
    EXPECT_THROW(Letters(8, 10).Append("1", static_cast<std::size_t>(-4), true), std::bad_alloc);
}

TEST(ByteArrayTest, WritesNeverReachOtherHolders)
{
    // Copies share one block until one of them writes, and the writer then works on its own copy.
    // Each step below changes a fresh copy in another way, and original is checked at the end.
    const ByteArray original = Letters(4, 16);

    ByteArray appended = original;
    appended.Append("XY", 2, false);
    EXPECT_EQ("abcdXY", Bytes(appended));
    EXPECT_EQ(16u, appended.Capacity()) << "a private copy keeps the spare capacity";

    ByteArray grown = original;
    grown.Append(std::string(20, 'z').data(), 20, true);
    EXPECT_EQ(24u, grown.Capacity());

    ByteArray written = original;
    written.GetData()[0] = 'Z';
    EXPECT_EQ("Zbcd", Bytes(written));

    ByteArray resized = original;
    resized.Resize(2);
    ByteArray filled = original;
    filled.Fill(3, '.');
    EXPECT_EQ("...", Bytes(filled));

    ByteArray cut = original;
    EXPECT_EQ("ab", Bytes(cut.CutFromBegin(2)));
    EXPECT_EQ("cd", Bytes(cut));
    EXPECT_EQ(16u, cut.Capacity());

    EXPECT_EQ("abcd", Bytes(original));
    EXPECT_EQ(16u, original.Capacity());
    EXPECT_EQ("ab", Bytes(resized));

    // Reading a shared array never copies its block.
    const ByteArray reader = original;
    EXPECT_EQ(original.GetConstData(), reader.GetConstData());
    EXPECT_EQ(original.GetConstData(), &reader[0]);
}

TEST(ByteArrayTest, AppendFromOwnBytes)
{
    // The source lies in the block being written, and the length to copy is the 3 bytes used
    // before the append.
    ByteArray inPlace = Letters(3, 10);
    inPlace.Append(inPlace, false);
    EXPECT_EQ("abcabc", Bytes(inPlace));

    // Growing replaces the block that the source points into, so its bytes must be copied before
    // the old block is released.
    ByteArray grown = Letters(3, 3);
    grown.Append(grown, true);
    EXPECT_EQ("abcabc", Bytes(grown));
    EXPECT_EQ(6u, grown.Capacity());

    ByteArray sharedGrown = Letters(3, 3);
    {
        ByteArray other = sharedGrown;
        sharedGrown.Append(sharedGrown.GetConstData() + 1, 2, true);
    }
    EXPECT_EQ("abcbc", Bytes(sharedGrown));

    // The source is the shared block; this array's own copy is written.
    ByteArray shared = Letters(3, 10);
    const ByteArray other = shared;
    shared.Append(other.GetConstData(), 3, false);
    EXPECT_EQ("abcabc", Bytes(shared));
    EXPECT_EQ("abc", Bytes(other));
}

TEST(ByteArrayTest, ResizeAndFillStayWithinCapacity)
{
    ByteArray ba(8);
    // A reserved array has size 0, so the bytes go into spare room first and Resize then declares
    // them used. This works only because Resize leaves the contents alone.
    std::memcpy(ba.GetData(), "received", 8);
    ba.Resize(8);
    EXPECT_EQ("received", Bytes(ba));
    ba.Resize(3);
    EXPECT_EQ("rec", Bytes(ba));
    EXPECT_EQ(8u, ba.Capacity());

    // Fill sets the used size as well, here from 3 back to 8, but like Resize it does not grow the
    // block.
    ba.Fill(8, 'q');
    EXPECT_EQ("qqqqqqqq", Bytes(ba));

    ExpectDeaths({
        {"Resize", [] { ByteArray(8).Resize(9); }, "size <= ba\\.m_capacity"},
        {"Fill", [] { ByteArray(8).Fill(9, 0); }, "size <= ba\\.m_capacity"},
    });
}

TEST(ByteArrayTest, IndexStopsAtUsedLength)
{
    // Five of ten bytes are used, so index 5 lies inside the block and is still refused.
    const ByteArray ba = Letters(5, 10);
    EXPECT_EQ('e', ba[4]);
    EXPECT_TRUE(ba.IsValidIndex(4));
    EXPECT_FALSE(ba.IsValidIndex(5));
    EXPECT_EXIT((void)Letters(5, 10)[5], testing::KilledBySignal(SIGTERM), "IsValidIndex\\( index \\)");
}

TEST(ByteArrayTest, CutFromBegin)
{
    // The part cut off gets a block of its exact size, while the remainder keeps its capacity of
    // 10 even with nothing left in it.
    ByteArray all = Letters(6, 10);
    const ByteArray head = all.CutFromBegin(6);
    EXPECT_EQ("abcdef", Bytes(head));
    EXPECT_EQ(6u, head.Capacity());
    EXPECT_TRUE(all.IsEmpty());
    EXPECT_FALSE(all.IsNull());
    EXPECT_EQ(10u, all.Capacity());

    ByteArray none = Letters(6, 10);
    const ByteArray nothing = none.CutFromBegin(0);
    EXPECT_FALSE(nothing.IsNull());
    EXPECT_TRUE(nothing.IsEmpty());
    EXPECT_EQ(0u, nothing.Capacity());
    EXPECT_EQ("abcdef", Bytes(none));

    // Frames taken one by one off a receive buffer, which keeps its capacity for the next read.
    ByteArray stream = Letters(10, 32);
    EXPECT_EQ("abc", Bytes(stream.CutFromBegin(3)));
    EXPECT_EQ("defg", Bytes(stream.CutFromBegin(4)));
    stream.Append("XY", 2, false);
    EXPECT_EQ("hijXY", Bytes(stream));
    EXPECT_EQ(32u, stream.Capacity());

    EXPECT_EXIT(Letters(3, 10).CutFromBegin(4), testing::KilledBySignal(SIGTERM), "size <= m_data\\.Get\\(\\)\\.m_size");
}

TEST(ByteArrayTest, ToStringDumpsHex)
{
    std::vector<Platform::byte> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // 17 * i gives two equal hex digits up to i = 15 (ff); from 16 on the cast keeps the low
        // byte, so 272 becomes 10.
        bytes[i] = static_cast<Platform::byte>(i * 17);
    }
    const ByteArray ba(bytes.data(), bytes.size(), 0);
    // The first argument limits the bytes shown, with 0 for no limit, and the second is the start
    // offset. An offset equal to the size gives an empty string; one past it asserts.
    EXPECT_EQ("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff (...)", ba.ToString(16, 0));
    EXPECT_EQ("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 10 21 32 43", ba.ToString(0, 0));
    EXPECT_EQ("21 32 43", ba.ToString(0, 17));
    EXPECT_EQ("", ba.ToString(0, 20));
    EXPECT_EQ("", ByteArray(4).ToString(16, 0));

    EXPECT_EXIT(ByteArray("ab", 2, 0).ToString(0, 3), testing::KilledBySignal(SIGTERM), "offset <= Size\\(\\)");
}

TEST(ByteArrayTest, CopiesOnManyThreadsKeepTheirOwnBytes)
{
    const ByteArray source = Letters(64, 128);
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t t = 0; t < results.size(); ++t)
    {
        threads.emplace_back([&source, &results, t] {
            for (int round = 0; round < 2000; ++round)
            {
                // The copy shares the source's block until GetData splits it off; the append then
                // fits, since 64 + 1 is below 128.
                ByteArray copy = source;
                copy.GetData()[0] = static_cast<Platform::byte>('0' + t);
                copy.Append("!", 1, false);
                if (round == 0)
                {
                    results[t] = Bytes(copy);
                }
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    const std::string letters = Bytes(Letters(64, 64));
    EXPECT_EQ(letters, Bytes(source));
    for (std::size_t t = 0; t < results.size(); ++t)
    {
        EXPECT_EQ(std::string(1, static_cast<char>('0' + t)) + letters.substr(1) + "!", results[t]);
    }
}
