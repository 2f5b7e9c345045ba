/*
 * Checks comparison helpers: Level exposes an int through CastToInt and gets its relational
 * operators from its base, while two function templates reduce a comparison to -1, 0 or 1. The
 * container form takes the element comparison as an argument, so one routine serves ints and wide
 * strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/ComparableT.h"

namespace
{
    class Level : public Utils::ComparableT<Level>
    {
    public:
        explicit Level(int value) : m_value(value) {}
        int CastToInt() const { return m_value; }

    private:
        int m_value;
    };

    TEST(ComparableTTest, OperatorsFollowTheComparisonValue)
    {
        const Level low(1);
        const Level high(3);
        // A second object with an equal value, so that equality cannot come from comparing an
        // object with itself.
        const Level alsoLow(1);
        EXPECT_TRUE(low == alsoLow);
        EXPECT_FALSE(low != alsoLow);
        EXPECT_TRUE(low != high);
        EXPECT_TRUE(low < high);
        EXPECT_TRUE(high > low);
        EXPECT_TRUE(low <= alsoLow);
        EXPECT_TRUE(high >= low);
        EXPECT_FALSE(high < low);
    }

    TEST(CompareToIntTest, ThreeWayResults)
    {
        EXPECT_EQ(Utils::CompareToInt(std::wstring(L"a"), std::wstring(L"a")), 0);
        EXPECT_EQ(Utils::CompareToInt(std::wstring(L"a"), std::wstring(L"b")), -1);
        EXPECT_EQ(Utils::CompareToInt(std::wstring(L"b"), std::wstring(L"a")), 1);
    }

    TEST(CompareContToIntTest, FirstDifferenceDecidesBeforeTheSizes)
    {
        struct Case
        {
            std::vector<int> a;
            std::vector<int> b;
            int expected;
        };
        // {2} against {1, 9} gives 1 although it is shorter, as 2 > 1 settles it; {1} against {1,
        // 2} finds no difference, so the size gives -1.
        const Case cases[] = {
            {{}, {}, 0}, {{1}, {1, 2}, -1}, {{1, 2}, {1}, 1}, {{2}, {1, 9}, 1}, {{1, 9}, {2}, -1}, {{4, 5}, {4, 5}, 0},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(Utils::CompareContToInt(c.a, c.b, Utils::CompareToInt<int>), c.expected);
        }
        const std::vector<std::wstring> x{L"a", L"b"};
        const std::vector<std::wstring> y{L"a", L"c"};
        EXPECT_EQ(Utils::CompareContToInt(x, y, Utils::CompareToInt<std::wstring>), -1);
    }
}  // namespace
