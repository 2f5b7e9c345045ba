/*
 * Holds two splitters to tables of text, separator and expected parts. Split appends to a
 * container and returns the container's size, and its flag keeps empty parts; StringParser
 * replaces the content of a ManagedList, and its flag drops them, so the same bool has opposite
 * effects. They also part ways on an empty separator: Split ends the process, while StringParser
 * takes the whole text as one part. The last test covers the search for a value in a container.
 */
#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ManagedList.h"
#include "Utils/StringParser.h"
#include "Utils/StringUtils.h"
#include "Utils/StringUtilsTempl.h"

namespace
{
    using Strings = std::vector<std::string>;

    // `flag` is Split's keepEmpty or StringParser's skipEmpty.
    struct PartsCase
    {
        const char* text;
        const char* delim;
        bool flag;
        Strings expected;
    };

    template <class T>
    std::vector<T> ToVector(const Utils::ManagedList<T>& list)
    {
        std::vector<T> res;
        for (std::size_t i = 0; i < list.Size(); ++i)
        {
            // The list gives access through pointers, so the strings are copied out to be compared
            // by value.
            res.push_back(*list[i]);
        }
        return res;
    }

    TEST(Split, PartsAndEmptyParts)
    {
        // Matches are taken from the left and do not overlap: "aaa" at "aa" is an empty part and
        // then "a". Empty text counts as one empty part, which the flag keeps or drops.
        const PartsCase cases[] = {
            {"mother north ", " ", false, {"mother", "north"}},
            {"mother north ", " ", true, {"mother", "north", ""}},
            {"", ",", true, {""}},
            {"", ",", false, {}},
            {"aaa", "aa", true, {"", "a"}},
            {"a,,b", ",", true, {"a", "", "b"}},
            {"a,,b", ",", false, {"a", "b"}},
            {"a<>b", "<>", false, {"a", "b"}},
            {"abc", "x", false, {"abc"}},
        };
        for (const PartsCase& c : cases)
        {
            Strings parts;
            // The container starts empty, so the returned size equals the number of parts.
            EXPECT_EQ(c.expected.size(), Utils::Split(parts, std::string(c.text), std::string(c.delim), c.flag))
                << "'" << c.text << "' at '" << c.delim << "'";
            EXPECT_EQ(c.expected, parts) << "'" << c.text << "' at '" << c.delim << "'";
        }
    }

    TEST(Split, AppendsToWhatTheContainerHolds)
    {
        Strings parts = {"1", "2", "3"};
        EXPECT_EQ(5u, Utils::Split(parts, std::string("a,b"), std::string(","), false));
        EXPECT_EQ((Strings{"1", "2", "3", "a", "b"}), parts);
        // The only part is empty and gets dropped, yet the result is again 5: it is the total
        // size, not the number added.
        EXPECT_EQ(5u, Utils::Split(parts, std::string(""), std::string(","), false));
    }

    TEST(Split, WideTextAndOtherContainers)
    {
        std::deque<std::wstring> parts;
        // Four separators make five parts, the empty ones at both ends included.
        EXPECT_EQ(5u, Utils::Split(parts, std::wstring(L"<>mother<><>north<>"), std::wstring(L"<>"), true));
        EXPECT_EQ((std::deque<std::wstring>{L"", L"mother", L"", L"north", L""}), parts);

        EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), Utils::SplitToVec(L";a;;b", L";", false));
        EXPECT_EQ((std::vector<std::wstring>{L"", L"a", L"", L"b"}), Utils::SplitToVec(L";a;;b", L";", true));
    }

    TEST(Split, SelfTestPasses)
    {
        EXPECT_NO_THROW(Utils::SplitTest());
    }

    TEST(SplitDeathTest, EmptySeparatorIsAnAssertion)
    {
        Strings parts;
        EXPECT_EXIT(Utils::Split(parts, std::string("abc"), std::string(), true), testing::KilledBySignal(SIGTERM),
                    "!delim.empty\\(\\)");
    }

    TEST(StringParser, FlagDropsEmptyParts)
    {
        // With an empty separator nothing is cut: "a,b" stays whole, and empty text is one empty
        // part that the flag still drops.
        const PartsCase cases[] = {
            {"", "", false, {""}},
            {"", "", true, {}},
            {"a,b", "", true, {"a,b"}},
            {",a,,b,", ",", false, {"", "a", "", "b", ""}},
            {",a,,b,", ",", true, {"a", "b"}},
            {"aaa", "aa", false, {"", "a"}},
            {"", ",", false, {""}},
            {"", ",", true, {}},
        };
        for (const PartsCase& c : cases)
        {
            Utils::ManagedList<std::string> list;
            // Must not appear in the result: the parser discards what the list held.
            list.Add(new std::string("stale"));
            Utils::StringParser(c.text, c.delim, list, c.flag);
            EXPECT_EQ(c.expected, ToVector(list)) << "'" << c.text << "' at '" << c.delim << "'";
        }
    }

    TEST(StringParser, WideTwin)
    {
        Utils::ManagedList<std::wstring> list;
        Utils::StringParser(std::wstring(L"x::y::"), std::wstring(L"::"), list, false);
        EXPECT_EQ((std::vector<std::wstring>{L"x", L"y", L""}), ToVector(list));
        // Reuses the filled list, so leftovers of the first call would show here.
        Utils::StringParser(std::wstring(L"x::y::"), std::wstring(L"::"), list, true);
        EXPECT_EQ((std::vector<std::wstring>{L"x", L"y"}), ToVector(list));
    }

    TEST(ExistsInContValue, ExactWholeStringMatch)
    {
        // "--X" differs from an element only in case and "--" is only its beginning; neither may
        // match.
        const Strings args = {"a", "--x"};
        EXPECT_TRUE(Utils::ExistsInContValue(args, std::string("--x")));
        EXPECT_FALSE(Utils::ExistsInContValue(args, std::string("--X")));
        EXPECT_FALSE(Utils::ExistsInContValue(args, std::string("--")));
        EXPECT_FALSE(Utils::ExistsInContValue(Strings(), std::string("")));
    }
}  // namespace
