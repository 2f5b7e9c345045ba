/*
 * Checks a list of program arguments: how it is built from argc and argv, converted to wide
 * strings, and written to and read back from JSON text. In that text each argument is a member
 * named arg0, arg1 and so on, and reading follows those numbers until one is absent.
 */
#include <gtest/gtest.h>

#include "Utils/ArgStringList.h"
#include "Utils/JsonNode.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using TestSupport::Args;

    // Takes the length from the array, so the bytes need no terminating zero.
    std::string Text(const Utils::ByteArray& bytes)
    {
        return std::string(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
    }

    TEST(ArgStringList, BuildsFromArgcArgv)
    {
        const char* argv[] = {"/bin/prog", "-psn_0_1234", "-QmlJsDebugger=port:1", "plain", nullptr};
        const Utils::ArgStringList list(4, argv);
        // Only macOS drops the special arguments.
        EXPECT_EQ(Args({"/bin/prog", "-psn_0_1234", "-QmlJsDebugger=port:1", "plain"}), list);
        // A count of zero or below gives an empty list without reading argv.
        EXPECT_TRUE(Utils::ArgStringList(0, argv).empty());
        EXPECT_TRUE(Utils::ArgStringList(-1, argv).empty());

        // The filter ignores case and looks only at the start: "x-psn_" fails because the prefix
        // comes later, "-psn" because the underscore is missing.
        EXPECT_TRUE(Utils::ArgStringList::FilterSpecialArg("-PSN_1"));
        EXPECT_TRUE(Utils::ArgStringList::FilterSpecialArg("-qmljsdebugger"));
        EXPECT_FALSE(Utils::ArgStringList::FilterSpecialArg("x-psn_"));
        EXPECT_FALSE(Utils::ArgStringList::FilterSpecialArg("-psn"));
    }

    TEST(ArgStringList, ToLocaleConvertsEachArgument)
    {
        EXPECT_TRUE(Utils::ArgStringList().ToLocale().empty());
        const Utils::ArgStringList list = Args({"a", "", "b c"});
        const std::vector<std::wstring> expected = {L"a", L"", L"b c"};
        EXPECT_EQ(expected, list.ToLocale());
        // Changing a copy must leave the source alone, so list still has three items after the
        // pop.
        Utils::ArgStringList copy = list;
        copy.pop_front();
        EXPECT_EQ(3u, list.size());
    }

    TEST(ArgStringListText, MembersInPositionOrderOnePerLine)
    {
        const std::string text = Text(Args({"a", "b", "c"}).Serialize());
        const std::size_t a = text.find("\"arg0\" : \"a\"");
        const std::size_t b = text.find("\"arg1\" : \"b\"");
        const std::size_t c = text.find("\"arg2\" : \"c\"");
        ASSERT_NE(std::string::npos, a) << text;
        ASSERT_NE(std::string::npos, b) << text;
        ASSERT_NE(std::string::npos, c) << text;
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        // The text between two neighbouring members must hold a line break, which proves they are
        // not on one line.
        EXPECT_NE(std::string::npos, text.substr(a, b - a).find('\n')) << text;
        EXPECT_NE(std::string::npos, text.substr(b, c - b).find('\n')) << text;
        EXPECT_EQ(' ', text[a - 1]) << text;  // indented
        // These bytes are the UTF-8 byte order mark, which must not appear in the output.
        EXPECT_EQ(std::string::npos, text.find("\xEF\xBB\xBF"));

        const Utils::ArgStringList none;
        const std::string empty = Text(none.Serialize());
        EXPECT_EQ(0u, empty.find('{')) << empty;
        EXPECT_EQ(std::string::npos, empty.find("arg")) << empty;
        EXPECT_EQ(none, Utils::ArgStringList(none.Serialize()));
    }

    // The lists cover characters JSON must escape, empty items and more than ten members. With
    // twelve items, reading in byte order of the names would put arg10 before arg2 and break the
    // comparison.
    TEST(ArgStringListText, RoundTrip)
    {
        const Utils::ArgStringList lists[] = {
            Args({"a", "b", "c"}),
            Args({"quote \" and \\ backslash", "", "{", "/entry", "tab\there", "line\nbreak"}),
            Args({"x"}),
            Args({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten", "eleven"}),
        };
        for (const Utils::ArgStringList& list : lists)
        {
            EXPECT_EQ(list, Utils::ArgStringList(list.Serialize()));
        }
        // The eleventh member is "arg10", not "arg010".
        const std::string text = Text(lists[3].Serialize());
        EXPECT_NE(std::string::npos, text.find("\"arg10\" : \"ten\"")) << text;
    }

    TEST(ArgStringListText, ReadingForeignText)
    {
        struct Case
        {
            const char* text;
            std::vector<std::string> args;
        };
        // Reading stops at the first gap, so arg0 with arg2 gives one item and arg1 alone gives
        // none. Numbers and booleans become their text, unrelated members are skipped, and an
        // array has no named members to find.
        const Case cases[] = {
            {R"({"arg0": "a", "arg2": "c"})", {"a"}},
            {R"({"arg1": "b"})", {}},
            {R"({"other": 1, "arg0": 7, "arg1": true})", {"7", "true"}},
            {R"(["a", "b"])", {}},
            {"{}", {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            const Utils::ArgStringList list{Utils::ByteArray(std::string(c.text))};
            EXPECT_EQ(c.args, std::vector<std::string>(list.begin(), list.end()));
        }

        // No bytes at all mean an empty list, not a format error.
        EXPECT_TRUE(Utils::ArgStringList(Utils::ByteArray()).empty());
        EXPECT_TRUE(Utils::ArgStringList(Utils::ByteArray(std::size_t(16))).empty());  // a block, no bytes
        // The three texts are cut off after a colon, a bare word, and a member lacking its colon.
        for (const char* bad : {"{\"arg0\": ", "arg0", "{\"arg0\" \"a\"}"})
        {
            SCOPED_TRACE(bad);
            try
            {
                // The braces are needed: with parentheses this line would declare a function
                // instead of a list.
                Utils::ArgStringList list{Utils::ByteArray(std::string(bad))};
                ADD_FAILURE() << "accepted, " << list.size() << " items";
            }
            catch (const Utils::JsonNode::Error& e)
            {
                EXPECT_EQ(0u, e.Message().find(L"JSON format is incorrect: ")) << e.Message();
            }
        }
    }
}  // namespace
