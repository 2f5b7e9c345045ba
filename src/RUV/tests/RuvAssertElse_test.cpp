/*
 * Tests a check that can carry on after a failure if the installed policy allows it.
 * AssertElse::Process is given the condition, the location and a text to format. A policy with
 * EnableAssertions on makes the failure a hard assertion; otherwise NeedInformation decides
 * whether a description is built, and PutInformation receives it. The default policy halts, so its
 * cases run in death-test children or under a rethrow hook. An installed policy and the debug log
 * redirect outlast a test, hence the fixture resets both.
 */
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RUV/ErrorsSubsystem.h"
#include "RUV/RuvAssertElse.h"
#include "Utils/DebugLogFile.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using RUV::AssertElse;
    using TestSupport::AssertionText;
    using TestSupport::RegexLiteral;

    // The text below is this location as it appears in a description, so the two must change
    // together.
    const RUV::CppLocation c_softLoc("lib/list.cpp", "const T* List::GetAt(size_t) const", 12);
    const std::wstring c_softLocText = L"lib/list.cpp:12 in const T* List::GetAt(size_t) const";

    // A policy of the test's choosing, installed by Policy(); each test sets it up afresh, and the
    // fixture puts the default policy back.
    class SoftPolicy : public AssertElse::IHook
    {
    public:
        bool EnableAssertions() override { return m_enable; }
        bool NeedInformation(const RUV::CppLocation& location) override
        {
            // Recorded even when the answer is no, so a test can tell that the policy was asked
            // although nothing was put.
            m_asked.push_back(location.ToString());
            return m_needInfo;
        }
        void PutInformation(const std::wstring& description) override { m_seen.push_back(description); }

        bool m_enable = false;
        bool m_needInfo = true;
        std::vector<std::string> m_asked;
        std::vector<std::wstring> m_seen;
    };

    SoftPolicy& Policy(bool needInfo = true)
    {
        // Static because the hook stays in use after this function returns. Assigning a fresh
        // SoftPolicy clears the old records and settings while the object keeps its address.
        static SoftPolicy s_policy;
        s_policy = SoftPolicy();
        s_policy.m_needInfo = needInfo;
        // Works once per test: without the fixture's reset in between, a second SetHook is a hard
        // assertion.
        AssertElse::SetHook(s_policy);
        return s_policy;
    }

    // The debug log lines written from now on, until the fixture forgets the redirect.
    std::vector<std::wstring>& DebugLines()
    {
        // Static, as the redirect goes on writing here after this function has returned.
        static std::vector<std::wstring> s_lines;
        Utils::DebugLogFile::SetRedirect([](const std::wstring& text) { s_lines.push_back(text); });
        s_lines.clear();
        return s_lines;
    }

    // The policy and the debug log's redirect that a test installed go with it.
    class AssertElseTest : public testing::Test
    {
    protected:
        void TearDown() override
        {
            RUV::detail::ResetAssertElseHook();
            Utils::detail::ResetDebugLogFile();
        }
    };

    // The description without "; stack:\n" and the trace; fails the test when that part is missing.
    std::wstring WithoutStack(const std::wstring& description)
    {
        const std::size_t stack = description.find(L"; stack:\n");
        EXPECT_NE(std::wstring::npos, stack) << description;
        // If the marker is missing, stack is npos and substr returns the whole text, so the
        // caller's comparison still shows what arrived.
        return description.substr(0, stack);
    }

    std::wstring Described(const std::wstring& expr, const std::wstring& info)
    {
        // For expr x and info 42 this gives Assertion 'x' failed at '...'; info '42', with the
        // location between the second pair of quotes.
        return L"Assertion '" + expr + L"' failed at '" + c_softLocText + L"'; info '" + info + L"'";
    }

    TEST_F(AssertElseTest, DefaultPolicyMakesEveryFailureAHardAssertion)
    {
        AssertElse::IHook& defaultPolicy = AssertElse::GetHook();
        EXPECT_TRUE(defaultPolicy.EnableAssertions());
        // This answer does not matter while assertions are enabled: the halting failures below
        // still show their information in full.
        EXPECT_FALSE(defaultPolicy.NeedInformation(c_softLoc));

        EXPECT_EXIT(AssertElse::Process("index < m_list.size()", c_softLoc, "bad index {} for size {}", 5ul, 1ul),
                    testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("Assertion 'index < m_list.size()' failed at "
                                               "'lib/list.cpp:12 in const T* List::GetAt(size_t) const'; "
                                               "info 'bad index 5 for size 1'")));
        // A format that does not fit is no reason to halt: the failure is still the check's own.
        EXPECT_EXIT(AssertElse::Process("x", c_softLoc, "{} and {}", 1), testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("Assertion 'x' failed at "
                                               "'lib/list.cpp:12 in const T* List::GetAt(size_t) const'; "
                                               "info 'Unable to format string '{} and {}' for 1 args'")));
        // A failing check halts before it would get here, so a direct call is itself treated as an
        // error.
        EXPECT_EXIT(defaultPolicy.PutInformation(L"x"), testing::KilledBySignal(SIGTERM),
                    AssertionText("Unimplemented!"));
        // Wide information reaches standard error as UTF-8.
        EXPECT_EXIT(AssertElse::Process("x", c_softLoc, L"caf\u00e9 \u20ac \u0436"), testing::KilledBySignal(SIGTERM),
                    "info 'caf\xC3\xA9 \xE2\x82\xAC \xD0\xB6'");
    }

    TEST_F(AssertElseTest, HookMayTurnTheDefaultHardAssertionIntoAnException)
    {
        RUV::ScopedHook<RUV::ExceptionHookRethrow<RUV::HookRethrow>> rethrow;
        // The policy's halt takes the usual assertion path, so an exception hook can replace it
        // and the process lives on.
        EXPECT_THROW(AssertElse::Process("x", c_softLoc, "{}", 1), RUV::HookRethrow);
        EXPECT_EQ(1, rethrow->Counter());
    }

    TEST_F(AssertElseTest, SelfTestStopsAtItsFirstFailureUnderTheDefaultPolicy)
    {
        // The first failing check ends the child, so its text is the one that heads the list
        // expected from the permissive run further down.
        EXPECT_EXIT(RUV::RunRuvAssertElseTests(), testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("Assertion 'index < m_list.size()' failed at '") + ".*" +
                                  RegexLiteral("'; info 'bad index 1 for size 1'")));
    }

    TEST_F(AssertElseTest, PermissivePolicyReceivesTheDescriptionWithTheStack)
    {
        SoftPolicy& policy = Policy();
        // Under a permissive policy control comes back, and false tells the caller that the
        // condition did not hold.
        EXPECT_FALSE(
            AssertElse::Process("index < m_list.size()", c_softLoc, "bad index {} for size {}", 1ul, 1ul));
        EXPECT_EQ(std::vector<std::string>{"lib/list.cpp:12 in const T* List::GetAt(size_t) const"}, policy.m_asked);
        ASSERT_EQ(1u, policy.m_seen.size());
        // The size check that follows adds 9, the length of the stack marker with its line break,
        // so it passes only if some text comes after the marker.
        EXPECT_EQ(Described(L"index < m_list.size()", L"bad index 1 for size 1"), WithoutStack(policy.m_seen[0]));
        // The failing thread's stack follows.
        EXPECT_GT(policy.m_seen[0].size(), WithoutStack(policy.m_seen[0]).size() + 9) << policy.m_seen[0];
    }

    TEST_F(AssertElseTest, EveryFormOfInformation)
    {
        SoftPolicy& policy = Policy();
        const std::string narrowFmt = "{}";
        const std::wstring wideFmt = L"{}";
        struct Row
        {
            const char* name;
            std::function<bool()> check;
            std::wstring info;
        };
        // Without arguments the text is taken as it stands, so {} stays {}; with the argument 42
        // the same text is a format and gives 42. A null format counts as empty information.
        const std::vector<Row> rows = {
            {"narrow empty", [] { return AssertElse::Process("false", c_softLoc, ""); }, L""},
            {"narrow plain", [] { return AssertElse::Process("false", c_softLoc, "42"); }, L"42"},
            {"narrow, no arguments", [] { return AssertElse::Process("false", c_softLoc, "{}"); }, L"{}"},
            {"narrow format", [] { return AssertElse::Process("false", c_softLoc, "{}", 42); }, L"42"},
            {"narrow string format", [&] { return AssertElse::Process("false", c_softLoc, narrowFmt, 42); }, L"42"},
            {"wide plain", [] { return AssertElse::Process("false", c_softLoc, L"42"); }, L"42"},
            {"wide, no arguments", [] { return AssertElse::Process("false", c_softLoc, L"{}"); }, L"{}"},
            {"wide format", [] { return AssertElse::Process("false", c_softLoc, L"{}", 42); }, L"42"},
            {"wide string format", [&] { return AssertElse::Process("false", c_softLoc, wideFmt, 42); }, L"42"},
            {"two values",
             [] { return AssertElse::Process("false", c_softLoc, L"{} of {}", 3ul, std::wstring(L"\u00e9")); },
             L"3 of \u00e9"},
            {"null format", [] { return AssertElse::Process("false", c_softLoc, static_cast<const char*>(nullptr)); },
             L""},
        };
        for (const Row& row : rows)
        {
            // Emptied for each row, so a size of 1 proves that this row's check reported exactly
            // once.
            policy.m_seen.clear();
            EXPECT_FALSE(row.check()) << row.name;
            ASSERT_EQ(1u, policy.m_seen.size()) << row.name;
            EXPECT_EQ(Described(L"false", row.info), WithoutStack(policy.m_seen[0])) << row.name;
        }
    }

    TEST_F(AssertElseTest, FormatThatDoesNotFitIsLoggedAndTheCheckGoesOn)
    {
        SoftPolicy& policy = Policy();
        std::vector<std::wstring>& debugLines = DebugLines();
        struct Row
        {
            std::function<bool()> check;
            std::wstring info;
        };
        // The first format lacks an argument, the second wants a number and gets text, the third
        // leaves its brace open. In each case the information is replaced by a sentence with the
        // format and the number of arguments, and that same sentence goes to the debug log.
        const std::vector<Row> rows = {
            {[] { return AssertElse::Process("x", c_softLoc, "{} and {}", 1); },
             L"Unable to format string '{} and {}' for 1 args"},
            {[] { return AssertElse::Process("x", c_softLoc, std::string("{:d}"), "text"); },
             L"Unable to format string '{:d}' for 1 args"},
            {[] { return AssertElse::Process("x", c_softLoc, L"{", 1, 2); }, L"Unable to format string '{' for 2 args"},
        };
        for (const Row& row : rows)
        {
            policy.m_seen.clear();
            debugLines.clear();
            EXPECT_FALSE(row.check()) << row.info;
            ASSERT_EQ(1u, policy.m_seen.size()) << row.info;
            EXPECT_EQ(Described(L"x", row.info), WithoutStack(policy.m_seen[0]));
            EXPECT_EQ(std::vector<std::wstring>{row.info}, debugLines);
        }
    }

    // A death test's child is a fresh run of this program: static initialisation and no start-up,
    // so no executable is recorded and the debug log has no file. A format that does not fit is
    // logged there all the same, and under a permissive policy the check goes on.
    TEST_F(AssertElseTest, SoftCheckGoesOnInAProcessWithoutStartUp)
    {
        // Exit code 0 needs both descriptions to arrive; a halt or an escaping exception while
        // logging would end the child in another way.
        EXPECT_EXIT(
            {
                SoftPolicy& policy = Policy();
                AssertElse::Process("x", c_softLoc, "{} and {}", 1);
                AssertElse::Process("x", c_softLoc, L"{", 1, 2);
                std::_Exit(policy.m_seen.size() == 2 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(AssertElseTest, InformationIsBuiltOnlyWhenThePolicyAsksForIt)
    {
        SoftPolicy& policy = Policy(false);
        std::vector<std::wstring>& debugLines = DebugLines();
        int produced = 0;
        // DoProcess takes the information as a function, so a policy that declines it spares the
        // cost of building it. A call would show up in produced.
        EXPECT_FALSE(AssertElse::DoProcess("x", c_softLoc, [&produced]() -> std::wstring {
            ++produced;
            throw std::runtime_error("must not be called");
        }));
        // The format does not fit on purpose: had it been tried, the debug log would hold a line.
        EXPECT_FALSE(AssertElse::Process("x", c_softLoc, "{} and {}", 1));
        EXPECT_EQ(0, produced);
        EXPECT_TRUE(debugLines.empty());
        EXPECT_TRUE(policy.m_seen.empty());
        EXPECT_EQ(2u, policy.m_asked.size());
    }

    TEST_F(AssertElseTest, NarrowBytesAreWidenedOnTheirOwn)
    {
        EXPECT_EQ((std::wstring{L'A', 0xC3, 0xA9, 0x7F, 0xFF}), AssertElse::ToStr("A\xC3\xA9\x7F\xFF"));
        // A zero byte inside the string counts as a character, so the length must not be taken
        // from a terminator.
        EXPECT_EQ(std::wstring(1, L'\0'), AssertElse::ToStr(std::string(1, '\0')));

        SoftPolicy& policy = Policy();
        // A lone E9 is not valid UTF-8, so a decoder would reject or replace it. Both the plain
        // text and the format have to keep it.
        AssertElse::Process("caf\xC3\xA9", c_softLoc, "\xE9");
        AssertElse::Process("caf\xC3\xA9", c_softLoc, "{}\xE9", 1);
        ASSERT_EQ(2u, policy.m_seen.size());
        EXPECT_EQ(Described(std::wstring{L'c', L'a', L'f', 0xC3, 0xA9}, std::wstring(1, 0xE9)),
                  WithoutStack(policy.m_seen[0]));
        EXPECT_EQ(Described(std::wstring{L'c', L'a', L'f', 0xC3, 0xA9}, std::wstring{L'1', 0xE9}),
                  WithoutStack(policy.m_seen[1]));
    }

    TEST_F(AssertElseTest, SelfTestRunsToItsEndUnderAPermissivePolicy)
    {
        SoftPolicy& policy = Policy();
        std::vector<std::wstring>& debugLines = DebugLines();
        bool ended = false;
        // The self-test leaves by NoReturnException at its end, so reaching the handler shows that
        // no earlier check stopped it.
        try
        {
            RUV::RunRuvAssertElseTests();
        }
        catch (const RUV::NoReturnException& e)
        {
            ended = true;
            EXPECT_EQ(L"No return!", e.Message());
        }
        EXPECT_TRUE(ended);
        std::vector<std::wstring> infos;
        for (const std::wstring& description : policy.m_seen)
        {
            const std::wstring head = WithoutStack(description);
            const std::size_t info = head.rfind(L"; info '");
            ASSERT_NE(std::wstring::npos, info) << head;
            // Cuts out what stands between the quotes: 8 is the length of the "; info '" marker,
            // and the 9 also drops the closing quote. With the marker at p and the information 42,
            // head has p + 11 characters, which leaves 2.
            infos.push_back(head.substr(info + 8, head.size() - info - 9));
        }
        std::vector<std::wstring> expected = {L"bad index 1 for size 1", L"bad index 2 for size 1", L""};
        for (int round = 0; round < 2; ++round)
        {
            // Each round adds one empty text and six times 42, so with the three above the list
            // has 17 entries.
            expected.insert(expected.end(), {L"", L"42", L"42", L"42", L"42", L"42", L"42"});
        }
        EXPECT_EQ(expected, infos);
        ASSERT_EQ(1u, debugLines.size());
        EXPECT_EQ(0u, debugLines[0].find(L"RunRuvAssertElseTests @ ")) << debugLines[0];
    }

    TEST_F(AssertElseTest, SecondPolicyIsAHardAssertion)
    {
        // Policy() has taken the single place for a hook, and no fixture reset runs in between, so
        // installing other must halt.
        EXPECT_EXIT(
            {
                Policy();
                SoftPolicy other;
                AssertElse::SetHook(other);
            },
            testing::KilledBySignal(SIGTERM),
            AssertionText(RegexLiteral("(g_pHook == 0) && \"you can set hook only once\"")));
    }

    // Inherits m_enable as false, so the check gets as far as asking for information and meets the
    // exception there.
    class ThrowingPolicy : public SoftPolicy
    {
    public:
        bool NeedInformation(const RUV::CppLocation&) override { throw std::runtime_error("policy broke"); }
    };

    TEST_F(AssertElseTest, ExceptionOutOfThePolicyHalts)
    {
        // The exception is not handed to the caller of Process but ends the process as an
        // unexpected one. The type is matched loosely; the text policy broke identifies it.
        EXPECT_EXIT(
            {
                static ThrowingPolicy policy;
                AssertElse::SetHook(policy);
                AssertElse::Process("x", c_softLoc, "");
            },
            testing::KilledBySignal(SIGTERM),
            AssertionText("Halt on unexpected exception\nException type '.*' info 'policy broke'\n"));
    }
}  // namespace
