/*
 * Checks that failures inside Boost, an empty boost::function call or a failed BOOST_ASSERT, reach
 * the error layer as assertions. With no hook installed they kill the process, so those cases run
 * in death-test children; with the rethrow hook they surface as HookRethrow in the test process
 * itself.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include <boost/assert.hpp>
#include <boost/function.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using TestSupport::AssertionText;

    void CallEmpty()
    {
        boost::function<void(int)> empty;
        empty(1);
    }

    int CheckPositive(int value)
    {
        BOOST_ASSERT(value > 0);
        BOOST_ASSERT_MSG(value < 100, "small values only");
        return value;
    }
}  // namespace

TEST(BoostHooksDeathTest, EmptyFunctionCallIsAHardAssertion)
{
    EXPECT_EXIT(CallEmpty(), testing::KilledBySignal(SIGTERM), AssertionText("boost::bad_function_call"));
}

TEST(BoostHooksDeathTest, BoostAssertionsAreHardAssertions)
{
    EXPECT_EQ(CheckPositive(5), 5);
    // 0 fails the first check, which has no message. 100 passes that one and fails the second,
    // whose message follows the condition after a colon.
    EXPECT_EXIT(CheckPositive(0), testing::KilledBySignal(SIGTERM),
                AssertionText("value > 0") + ".* @ .*BoostHooks_test.cpp:[0-9]+ in .*CheckPositive");
    EXPECT_EXIT(CheckPositive(100), testing::KilledBySignal(SIGTERM),
                AssertionText("value < 100: small values only"));
}

TEST(BoostHooks, RethrowHookSeesBoostFailuresAsAssertions)
{
    RUV::ScopedHook<RUV::ExceptionHookRethrow<RUV::HookRethrow>> hook;
    EXPECT_THROW(CallEmpty(), RUV::HookRethrow);
    EXPECT_THROW(CheckPositive(-1), RUV::HookRethrow);
    // One count from the empty call and one from CheckPositive(-1), which stops at value > 0.
    EXPECT_EQ(hook->Counter(), 2);
}

TEST(BoostHooks, OtherExceptionsAreThrownUnchanged)
{
    EXPECT_THROW(throw std::runtime_error("plain"), std::runtime_error);
    // Only boost::throw_exception's wrapper is stopped; a bare throw is left alone.
    EXPECT_THROW(throw boost::bad_function_call(), boost::bad_function_call);
}
