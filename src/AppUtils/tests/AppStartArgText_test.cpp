/*
 * Checks the conversion of an argument list to JSON text and back: SerializeArgs writes members
 * named arg0, arg1 and so on, and ArgsFromBytes collects them again. The tests look at the raw
 * text, at round trips and at text that SerializeArgs would not have written.
 */
#include <gtest/gtest.h>

#include "AppUtils/ArgStringListText.h"
#include "Utils/JsonNode.h"

namespace
{
    // The size is passed explicitly, so the result does not depend on a terminating zero.
    std::string Text(const Utils::ByteArray& bytes)
    {
        return std::string(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
    }

    Utils::ByteArray Bytes(const std::string& text)
    {
        return Utils::ByteArray(text);
    }

    Utils::ArgStringList List(std::initializer_list<const char*> items)
    {
        Utils::ArgStringList list;
        for (const char* item : items)
        {
            list.push_back(item);
        }
        return list;
    }

    TEST(ArgListText, MembersInPositionOrderOnePerLine)
    {
        const std::string text = Text(AppUtils::SerializeArgs(List({"a", "b", "c"})));
        const std::size_t a = text.find("\"arg0\" : \"a\"");
        const std::size_t b = text.find("\"arg1\" : \"b\"");
        const std::size_t c = text.find("\"arg2\" : \"c\"");
        ASSERT_NE(std::string::npos, a) << text;
        ASSERT_NE(std::string::npos, b) << text;
        ASSERT_NE(std::string::npos, c) << text;
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        EXPECT_NE(std::string::npos, text.find('\n', a)) << text;
        // The slice from the first member to the second must hold a line break, which proves they
        // are on separate lines.
        EXPECT_NE(std::string::npos, text.substr(a, b - a).find('\n')) << text;

        const Utils::ArgStringList none;
        EXPECT_EQ(none, AppUtils::ArgsFromBytes(AppUtils::SerializeArgs(none)));
        EXPECT_NE(std::string::npos, Text(AppUtils::SerializeArgs(none)).find('{'));
    }

    TEST(ArgListText, RoundTrip)
    {
        // The list of twelve checks numeric order: sorted as text, arg10 and arg11 would come
        // before arg2.
        const Utils::ArgStringList lists[] = {
            List({"a", "b", "c"}), List({"quote \" and \\ backslash", "", "{", "/entry"}), List({"x"}),
            List({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten", "eleven"}),
        };
        for (const Utils::ArgStringList& list : lists)
        {
            EXPECT_EQ(list, AppUtils::ArgsFromBytes(AppUtils::SerializeArgs(list)));
        }
    }

    TEST(ArgListText, ReadingForeignText)
    {
        struct Case
        {
            const char* text;
            std::vector<std::string> args;
        };
        // Reading starts at arg0 and stops at the first missing number, so arg2 is lost without
        // arg1, and arg1 alone gives nothing. Numbers and booleans become their text, other
        // members are ignored, and an array holds no arguments.
        const Case cases[] = {
            {R"({"arg0": "a", "arg2": "c"})", {"a"}},
            {R"({"arg1": "b"})", {}},
            {R"({"other": 1, "arg0": 7, "arg1": true})", {"7", "true"}},
            {R"(["a", "b"])", {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            const Utils::ArgStringList list = AppUtils::ArgsFromBytes(Bytes(c.text));
            EXPECT_EQ(c.args, std::vector<std::string>(list.begin(), list.end()));
        }

        // An empty array and one given only a size both count as no arguments, unlike the cut-off
        // object below, which throws.
        EXPECT_TRUE(AppUtils::ArgsFromBytes(Utils::ByteArray()).empty());
        EXPECT_TRUE(AppUtils::ArgsFromBytes(Utils::ByteArray(std::size_t(16))).empty());
        try
        {
            AppUtils::ArgsFromBytes(Bytes("{\"arg0\": "));
            ADD_FAILURE() << "accepted";
        }
        catch (const Utils::JsonNode::Error& e)
        {
            EXPECT_EQ(0u, e.Message().find(L"JSON format is incorrect: "));
        }
    }
}  // namespace
