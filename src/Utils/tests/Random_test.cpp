#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "Utils/Random.h"

TEST(Random, FollowsTheGenerator)
{
    Utils::Random seeded(1);
    EXPECT_EQ(seeded.NextByte(), 8);  // 1 * 134775813 + 1 = 134775814 = 0x08088406

    // The default generator starts at 1 as well; Next returns the upper half of bound * S.
    Utils::Random a;
    Utils::Random b(1);
    const std::uint32_t full = a.Next(4294967295u);
    EXPECT_EQ(full, static_cast<std::uint32_t>((4294967295ull * 134775814ull) >> 32));
    EXPECT_EQ(b.Next(0), 0u);
    // Bound 0 still advanced the state: both generators are in step again.
    EXPECT_EQ(a.NextByte(), b.NextByte());

    Utils::Random bounded(12345);
    for (int i = 0; i < 1000; ++i)
    {
        EXPECT_LT(bounded.Next(7), 7u);
    }
}

TEST(Random, RandomStringUsesTheAlphabet)
{
    Utils::Random r;
    EXPECT_EQ(r.RandomString(0), "");
    const std::string ab = r.RandomString(5, "ab");
    ASSERT_EQ(ab.size(), 5u);
    EXPECT_EQ(ab.find_first_not_of("ab"), std::string::npos);

    // Character i is the default alphabet's (S >> 24) % 62: seed 1 gives 8 first.
    Utils::Random seeded(1);
    EXPECT_EQ(seeded.RandomString(1), "8");
    EXPECT_THROW(seeded.RandomString(-1), std::length_error);
}

TEST(Random, SelfTestPasses)
{
    EXPECT_NO_THROW(Utils::Random::Test());
}
