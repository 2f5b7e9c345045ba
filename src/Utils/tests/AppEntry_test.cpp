/*
 * Checks how a program picks one of its registered entries, runs it and returns its result.
 * Entries are registered by global objects before main, so the tests share one registry and record
 * calls in globals that the fixture clears. Dispatch takes a default entry name, which the /entry
 * switch can replace in debug mode. Misuse such as a duplicate name or an escaping exception ends
 * the process, which the death tests observe in a child process.
 */
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "TestSupport/ExeNameScope.h"
#include "Utils/AppEntry.h"
#include "Utils/ArgStringList.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    struct Call
    {
        std::string entry;
        Utils::ArgStringList args;
    };
    // Global because the registered functions are created before any fixture exists and have no
    // other way to report to a test.
    std::vector<Call> g_calls;
    int g_hideCount = 0;

    // Passes result through, so the value returned by a dispatch also tells which entry ran: 7 for
    // app, 3 for quiet.
    int Record(const std::string& entry, const Utils::ArgStringList& args, int result)
    {
        g_calls.push_back(Call{entry, args});
        return result;
    }

    // Registered at start-up like every module's entries.
    Utils::AppEntryItem g_app("app", [](const Utils::ArgStringList& a) { return Record("app", a, 7); }, true);
    Utils::AppEntryItem g_quiet("quiet", [](const Utils::ArgStringList& a) { return Record("quiet", a, 3); }, false);
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // as returning void.
    Utils::AppEntryItem g_thrower(
        "thrower", [](const Utils::ArgStringList&) -> int { throw std::runtime_error("boom"); }, true);
    // Registration accepts an empty function; the failure shows only when the entry is run.
    Utils::AppEntryItem g_empty("empty", Utils::AppEntryItem::RunFn(), true);

    using TestSupport::Args;

    class AppEntryTest : public testing::Test
    {
    protected:
        // The hook is replaced by a counter, so the tests can see a request to hide the console
        // without one being hidden.
        void SetUp() override
        {
            g_calls.clear();
            g_hideCount = 0;
            Utils::detail::g_hideConsoleHook = []() { ++g_hideCount; };
        }

        // Captures standard output for this one dispatch into m_out, replacing the text of the one
        // before. Recorded calls are not cleared here.
        int Dispatch(std::initializer_list<const char*> args, const char* name, bool debug)
        {
            testing::internal::CaptureStdout();
            const int result = Utils::detail::AppEntryDispatch(Args(args), name, debug);
            m_out = testing::internal::GetCapturedStdout();
            return result;
        }

        std::string m_out;
    };

    TEST_F(AppEntryTest, EntrySwitchSelectsOnlyInDebugMode)
    {
        struct Case
        {
            std::initializer_list<const char*> args;
            bool debug;
            const char* entry;
            std::initializer_list<const char*> handed;
            int result;
        };
        // The switch counts only in debug mode, as the first argument, in lower case and with a
        // name after it. Then both words are removed, so "/entry quiet 1234" hands over just
        // "1234"; in the other rows the arguments reach app untouched.
        const Case cases[] = {
            {{}, false, "app", {}, 7},
            {{"/entry", "quiet", "1234"}, true, "quiet", {"1234"}, 3},
            {{"/entry", "quiet", "1234"}, false, "app", {"/entry", "quiet", "1234"}, 7},
            {{"/entry"}, true, "app", {"/entry"}, 7},
            {{"/ENTRY", "quiet"}, true, "app", {"/ENTRY", "quiet"}, 7},
            {{"x", "/entry", "quiet"}, true, "app", {"x", "/entry", "quiet"}, 7},
        };
        for (const Case& c : cases)
        {
            // SetUp runs once per test, not per row, so the record has to be emptied here for the
            // size check to hold.
            g_calls.clear();
            EXPECT_EQ(c.result, Dispatch(c.args, "app", c.debug));
            ASSERT_EQ(1u, g_calls.size());
            EXPECT_EQ(c.entry, g_calls[0].entry);
            EXPECT_EQ(Args(c.handed), g_calls[0].args);
        }
    }

    TEST_F(AppEntryTest, ConsoleIsHiddenOnlyForNonConsoleEntriesOutsideDebugMode)
    {
        Dispatch({}, "quiet", false);
        EXPECT_EQ(1, g_hideCount);
        Dispatch({}, "quiet", true);
        Dispatch({}, "app", false);
        // The count is still 1: debug mode suppressed the second request, and app is registered as
        // a console entry.
        EXPECT_EQ(1, g_hideCount);
    }

    TEST_F(AppEntryTest, UnknownEntryListsTheRegistry)
    {
        EXPECT_EQ(-1, Dispatch({"/entry", "nope"}, "app", true));
        EXPECT_TRUE(g_calls.empty());
        // The registry holds this program's entries (its own and the library's MapCryptoStorage
        // self-test, linked with its tests) in ascending byte order.
        EXPECT_EQ("AppEntry: can't found item nope\n"
                  "\n"
                  "Registered items:\n"
                  "    MapCryptoStorage\n"
                  "    app\n"
                  "    empty\n"
                  "    entry_help\n"
                  "    quiet\n"
                  "    thrower\n",
                  m_out);
    }

    // An empty name leads to the help text and result 0, whether it comes from the switch or from
    // the program's default.
    TEST_F(AppEntryTest, EmptyNameRunsHelp)
    {
        EXPECT_EQ(0, Dispatch({"/entry", ""}, "app", true));
        EXPECT_EQ(0u, m_out.find("Use: application.exe /entry <item name> [item params]\n\nRegistered items:\n    "))
            << m_out;
        EXPECT_EQ(0, Dispatch({}, "", false));
        EXPECT_EQ(0u, m_out.find("Use: application.exe /entry"));
    }

    TEST_F(AppEntryTest, EscapingExceptionsHaltTheProcess)
    {
        EXPECT_EXIT(Utils::detail::AppEntryDispatch(Args({}), "thrower", false), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Utils::AppEntry::Run");
        // Either text is accepted: the general halt message or the name of the exception an empty
        // function throws.
        EXPECT_EXIT(Utils::detail::AppEntryDispatch(Args({}), "empty", false), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception|bad_function_call");
    }

    TEST_F(AppEntryTest, DuplicateRegistrationEndsTheProcess)
    {
        EXPECT_EXIT(Utils::detail::AppEntryAdd("app", Utils::AppEntryItem::RunFn(), true),
                    testing::KilledBySignal(SIGTERM), "Duplicate AppEntry item: app");
    }

    // The arguments come from the program's own command line here. The "{" ends the part meant for
    // this program, so after "/entry quiet" is taken nothing is left for the entry.
    TEST_F(AppEntryTest, AppEntryRunTakesTheProgramsOwnArguments)
    {
        const TestSupport::ExeNameScope exe(
            {boost::filesystem::canonical("/proc/self/exe").string(), "/entry", "quiet", "{", "inner"});
        testing::internal::CaptureStdout();
        EXPECT_EQ(3, Utils::AppEntryRun("app", true));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(1u, g_calls.size());
        EXPECT_EQ("quiet", g_calls[0].entry);
        EXPECT_TRUE(g_calls[0].args.empty());
    }
}  // namespace
