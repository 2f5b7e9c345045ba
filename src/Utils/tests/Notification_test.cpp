/*
 * Checks a list of callbacks whose registrations last as long as their handles, and a guard that
 * runs a function at scope exit. CreateHandle registers a callback, NotifyAll calls the registered
 * ones in order, and dropping the last copy of a handle removes its callback. While a pass is
 * running the list is frozen: adding a callback, starting a nested pass or dropping an ordinary
 * handle ends the process. A handle created with a flag is the exception and may go during a pass.
 * The typed tests run once for each of the two threading strategies.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "Utils/FuncRAII.h"
#include "Utils/Notification.h"

namespace
{
    // The message goes into the regular expression unescaped, so it must not contain characters
    // that are special there.
    std::string AssertionText(const std::string& message)
    {
        return "Aborted!.*\n>>>\n" + message + "\n<<<\n";
    }

    template <class TStrategy>
    class NotificationTest : public testing::Test
    {
    protected:
        using List = Utils::Notification<int, TStrategy>;

        // The callback appends its name and the value to m_calls, for example "A1 ", so one string
        // shows who was called, in what order and with what. It captures the fixture, which must
        // outlive the registration.
        typename List::Fn Recorder(const std::string& name)
        {
            return [this, name](int value) { m_calls += name + std::to_string(value) + " "; };
        }

        std::string m_calls;
    };

    using Strategies =
        testing::Types<Utils::details::NotificationStrategyThreadSafe, Utils::details::NotificationStrategyThreadUnsafe>;
    TYPED_TEST_SUITE(NotificationTest, Strategies);

    TYPED_TEST(NotificationTest, CallsInRegistrationOrderWhileHandlesLive)
    {
        typename TestFixture::List list;
        list.NotifyAll(0);
        Utils::NotificationHandle a = list.CreateHandle(this->Recorder("A"));
        Utils::NotificationHandle b = list.CreateHandle(this->Recorder("B"));
        Utils::NotificationHandle c = list.CreateHandle(this->Recorder("C"));
        list.NotifyAll(1);
        EXPECT_EQ(this->m_calls, "A1 B1 C1 ");

        // Copies of a handle share one registration. Resetting b alone changes nothing, so B still
        // gets 2; only when bCopy goes as well is B left out of the third pass.
        Utils::NotificationHandle bCopy = b;
        b.reset();
        list.NotifyAll(2);
        EXPECT_EQ(this->m_calls, "A1 B1 C1 A2 B2 C2 ");

        bCopy.reset();
        list.NotifyAll(3);
        EXPECT_EQ(this->m_calls, "A1 B1 C1 A2 B2 C2 A3 C3 ");
    }

    TYPED_TEST(NotificationTest, ThrowingCallbackStopsOnlyThatPass)
    {
        typename TestFixture::List list;
        bool fail = true;
        Utils::NotificationHandle a = list.CreateHandle(this->Recorder("A"));
        Utils::NotificationHandle thrower = list.CreateHandle([&fail](int) {
            if (fail)
            {
                throw std::runtime_error("stop");
            }
        });
        Utils::NotificationHandle c = list.CreateHandle(this->Recorder("C"));
        // The exception passes through NotifyAll to the caller. A has already run and C, which
        // comes after the thrower, is skipped for this pass but stays registered.
        EXPECT_THROW(list.NotifyAll(1), std::runtime_error);
        EXPECT_EQ(this->m_calls, "A1 ");

        fail = false;
        list.NotifyAll(2);
        EXPECT_EQ(this->m_calls, "A1 A2 C2 ");
        // The list is open again: registering works.
        Utils::NotificationHandle d = list.CreateHandle(this->Recorder("D"));
    }

    TYPED_TEST(NotificationTest, HandleOutlivingItsListDoesNothing)
    {
        Utils::NotificationHandle handle;
        {
            typename TestFixture::List list;
            handle = list.CreateHandle(this->Recorder("A"));
        }
        // The list is already destroyed here, so the reset must work without reaching into it.
        handle.reset();
        EXPECT_EQ(this->m_calls, "");
    }

    TYPED_TEST(NotificationTest, CountChangeCallbackSeesEveryChange)
    {
        std::string counts;
        typename TestFixture::List list([&counts](int n) { counts += std::to_string(n); });
        Utils::NotificationHandle a = list.CreateHandle(this->Recorder("A"));
        Utils::NotificationHandle b = list.CreateHandle(this->Recorder("B"));
        a.reset();
        b.reset();
        // The callback receives the new count after each change: 1 and 2 for the two
        // registrations, then 1 and 0 for the two removals.
        EXPECT_EQ(counts, "1210");
    }

    TYPED_TEST(NotificationTest, HandleWithFlagMayGoDuringAPass)
    {
        // The flag is declared before the handle that reports to it, so it is still alive when the
        // registration ends. The killer captures victim by reference, which lets it be registered
        // first and run before V in the pass.
        typename TestFixture::List list;
        bool removed = false;
        Utils::NotificationHandle victim;
        Utils::NotificationHandle killer = list.CreateHandle([&victim](int) { victim.reset(); });
        victim = list.CreateHandle(this->Recorder("V"), &removed);
        Utils::NotificationHandle last = list.CreateHandle(this->Recorder("L"));
        list.NotifyAll(1);
        EXPECT_TRUE(removed);
        // V is removed before its turn and is not called, while L still is. The second pass shows
        // that the list stays usable.
        EXPECT_EQ(this->m_calls, "L1 ");
        killer.reset();
        list.NotifyAll(2);
        EXPECT_EQ(this->m_calls, "L1 L2 ");
    }

    TEST(NotificationDeathTest, FrozenListAndMisuseAreHardAssertions)
    {
        using List = Utils::Notification<int, Utils::details::NotificationStrategyThreadSafe>;
        // The misuse lambdas capture nothing, so they convert to plain function pointers and each
        // case builds its own list.
        struct Case
        {
            const char* message;
            void (*misuse)();
        };
        const Case cases[] = {
            {"fn", [] { List list; list.CreateHandle(List::Fn()); }},
            {"!m_readOnlyMode",
             [] {
                 List list;
                 Utils::NotificationHandle inner;
                 // Registers a second callback from inside a pass.
                 Utils::NotificationHandle h = list.CreateHandle([&](int) { inner = list.CreateHandle([](int) {}); });
                 list.NotifyAll(0);
             }},
            {"!m_readOnlyMode",
             [] {
                 List list;
                 // Starts a nested pass on the same list.
                 Utils::NotificationHandle h = list.CreateHandle([&](int v) { list.NotifyAll(v); });
                 list.NotifyAll(0);
             }},
            {"Read only mode",
             [] {
                 List list;
                 Utils::NotificationHandle other = list.CreateHandle([](int) {});
                 // Drops another callback's handle during the pass. That handle was created
                 // without a flag, so the removal is refused.
                 Utils::NotificationHandle h = list.CreateHandle([&](int) { other.reset(); });
                 list.NotifyAll(0);
             }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.message);
            EXPECT_EXIT(c.misuse(), testing::KilledBySignal(SIGTERM), AssertionText(c.message));
        }
    }

    TEST(FuncRAII, RunsOnceAtScopeExitAlsoOnException)
    {
        int runs = 0;
        {
            Utils::FuncRAII guard([&runs] { ++runs; });
            EXPECT_EQ(runs, 0);
        }
        EXPECT_EQ(runs, 1);

        try
        {
            // The guard is destroyed while the exception unwinds the block, before the handler is
            // entered, so the count is already 2 after it.
            Utils::FuncRAII guard([&runs] { ++runs; });
            throw std::runtime_error("leave");
        }
        catch (const std::runtime_error&)
        {
        }
        EXPECT_EQ(runs, 2);
    }

    // An empty function is refused when the guard is built, not at the scope exit where it would
    // be called.
    TEST(FuncRAIIDeathTest, EmptyFunctionIsAHardAssertion)
    {
        EXPECT_EXIT(Utils::FuncRAII guard{boost::function<void()>()}, testing::KilledBySignal(SIGTERM),
                    AssertionText("m_fn"));
    }
}  // namespace
