/*
 * Checks two helpers for self-tests: one that runs a function and tells whether it asserted, and a
 * macro that throws when its condition is false. Both report failure as the same exception type,
 * so the tests catch it and look at its message and source location.
 */
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/TutUtils.h"

namespace TutUtilsTest
{
    TEST(CheckAssertion, TellsWhetherTheFunctionAsserted)
    {
        EXPECT_TRUE(Utils::CheckAssertion([]() { RUV_ASSERT(1 + 1 == 3); }, true));
        // The second argument says whether the assertion is required. It changes the outcome only
        // when none comes: false returns false, while true throws.
        EXPECT_TRUE(Utils::CheckAssertion([]() { RUV_ASSERT(1 + 1 == 3); }, false));
        EXPECT_FALSE(Utils::CheckAssertion([]() {}, false));
    }

    TEST(CheckAssertion, MissingAssertionThatMustComeIsASelfTestFailure)
    {
        try
        {
            (void)Utils::CheckAssertion([]() {}, true);
            FAIL() << "no failure";
        }
        catch (const RUV::TutException& e)
        {
            EXPECT_EQ(L"ok", e.Message());
            // Compared as the compiler names this function, whatever its spelling.
            EXPECT_NE(std::string::npos, std::string(e.GetLocation().function).find("CheckAssertion"));
        }
    }

    TEST(CheckAssertion, OtherExceptionsPassAndTheHookGoesWithThem)
    {
        // An exception that is not an assertion must come through to the caller even though none
        // was required.
        EXPECT_THROW((void)Utils::CheckAssertion([]() { RUV_THROW(RUV::TutException, L"inner"); }, false),
                     RUV::TutException);
        // The hook of the call above is gone: a later call registers its own and works as before.
        EXPECT_TRUE(Utils::CheckAssertion([]() { RUV_ASSERT(false); }, false));
    }

    TEST(TutEnsure, FailureCarriesTheExpressionAndItsPlace)
    {
        const int val = 3;
        try
        {
            // The line check in the handler counts six lines back from itself to this macro.
            // Adding or removing a line between the two breaks it.
            UTILS_TUT_ENSURE(val == 4);
            FAIL() << "no failure";
        }
        catch (const RUV::TutException& e)
        {
            EXPECT_EQ(L"val == 4", e.Message());
            EXPECT_EQ(__LINE__ - 6, e.GetLocation().line);
            EXPECT_NE(std::string::npos, std::string(e.GetLocation().file).find("TutUtils_test.cpp"));
        }
        // A condition that holds gives a true value, so the macro can be used inside an
        // expression.
        EXPECT_TRUE(UTILS_TUT_ENSURE(val == 3));
    }
}  // namespace TutUtilsTest
