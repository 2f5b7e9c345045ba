/*
 * Checks a holder that hides the type of its value, shares that value among copies and gives it
 * back only as the exact type stored. A wrong type raises an exception the caller can catch, while
 * reading an empty holder ends the process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <typeinfo>

#include "TestSupport/TestHelpers.h"
#include "Utils/AnyValueHolder.h"

namespace AnyValueHolderTests
{
    // A type without operator==.
    struct Opaque
    {
        int m_value;
    };

    TEST(AnyValueHolderTest, HoldsOneSharedValueOrNothing)
    {
        const Utils::AnyValueHolder empty;
        EXPECT_TRUE(empty.Empty());
        // An empty holder equals nothing, not even a default-constructed value.
        EXPECT_FALSE(empty.Equal(std::string()));

        const Utils::AnyValueHolder text(std::string("Boom!"));
        const Utils::AnyValueHolder copy = text;
        EXPECT_FALSE(copy.Empty());
        EXPECT_EQ(copy.As<std::string>(), "Boom!");
        // Copies share the one value.
        EXPECT_EQ(&copy.As<std::string>(), &text.As<std::string>());
        EXPECT_STREQ(copy.TypeName(), typeid(std::string).name());

        EXPECT_TRUE(copy.Equal(std::string("Boom!")));
        EXPECT_FALSE(copy.Equal(std::string("Boom")));
        EXPECT_FALSE(copy.Equal(std::string("Boom!!")));
        // Another type is never equal, even when it would compare equal.
        EXPECT_FALSE(copy.Equal("Boom!"));
        // The types are compared before the values: 5 == 5L holds in C++, yet int and long differ,
        // so the result is false.
        EXPECT_FALSE(Utils::AnyValueHolder(5).Equal(5L));
        EXPECT_TRUE(Utils::AnyValueHolder(5).Equal(5));

        const Utils::AnyValueHolder opaque(Opaque{3});
        EXPECT_EQ(opaque.As<Opaque>().m_value, 3);
        // Without operator== the comparison still compiles and yields false, even for the same
        // type and the same value 3.
        EXPECT_FALSE(opaque.Equal(Opaque{3}));
    }

    // The message names the held type first and the requested one second, both as typeid spells
    // them.
    TEST(AnyValueHolderTest, ReadingAsAnotherTypeRaises)
    {
        const Utils::AnyValueHolder number(7);
        try
        {
            number.As<std::string>();
            FAIL() << "no exception";
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ(e.Message(), RUV::ToWide(std::string("AnyValueHolder can't cast '") + typeid(int).name() +
                                               "' to '" + typeid(std::string).name() + "'"));
        }
    }

    TEST(AnyValueHolderDeathTest, ReadingAnEmptyHolderIsAHardAssertion)
    {
        // RegexLiteral lets the parentheses of the expression match as plain characters in the
        // death test's pattern.
        const std::string text = TestSupport::AssertionText(TestSupport::RegexLiteral("!Empty()"));
        EXPECT_EXIT(Utils::AnyValueHolder().As<int>(), testing::KilledBySignal(SIGTERM), text);
        EXPECT_EXIT(Utils::AnyValueHolder().TypeName(), testing::KilledBySignal(SIGTERM), text);
    }
}  // namespace AnyValueHolderTests
