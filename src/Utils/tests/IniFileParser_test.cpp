/*
 * Checks the parser that turns a vector of wide lines into tokens, given the comment markers, the
 * quote character and the unquote flag. A parse ends either in a list of lines, where lines
 * without tokens do not appear, or in an error text. Tables of input and expected result drive the
 * larger tests, and ParsedLines flattens a result into plain pairs that EXPECT_EQ can compare. The
 * tests assert success before they dereference a result. The last test compares hand-made lines
 * without parsing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Utils/IniFileParser.h"
#include "Utils/StringUtils.h"

namespace
{
    using Utils::IniFileParser;
    using ParserTokens = std::vector<std::wstring>;

    // Filled by position: line comment, block comment start and end, quote character, unquote
    // flag. It is shared and const, so a test that needs another setting changes a copy.
    const IniFileParser::Config c_parserConfig{L"//", L"/*", L"*/", L'"', true};

    // Used for failure messages, which gtest streams as narrow text; the comparisons themselves
    // stay wide.
    std::string ParserNarrow(const std::wstring& s)
    {
        return Utils::WstringToUtf8(s);
    }

    // The tokens of every produced line, with its index.
    std::vector<std::pair<std::uint64_t, ParserTokens>> ParsedLines(const IniFileParser::Res& res)
    {
        std::vector<std::pair<std::uint64_t, ParserTokens>> out;
        for (const IniFileParser::Line& line : *res)
        {
            out.emplace_back(line.m_index, line.m_items);
        }
        return out;
    }

    // The self-test holds the table of comments, quotes and block comments across lines.
    TEST(IniFileParserTest, SelfTestPasses)
    {
        EXPECT_NO_THROW(IniFileParser::UnitTest());
    }

    TEST(IniFileParserTest, TokensAndComments)
    {
        struct Case
        {
            std::vector<std::wstring> input;
            // With false, an unclosed quote is an ordinary token that runs to the end of the line;
            // with true the same input is an error, as the error table below shows.
            bool unquote;
            std::vector<std::pair<std::uint64_t, ParserTokens>> expected;
        };
        const Case cases[] = {
            // Splitting: quotes stay without unquoting, runs of spaces give no empty token, tabs
            // do not split, an unclosed quote keeps the rest.
            {{L"  1   2  "}, false, {{0, {L"1", L"2"}}}},
            {{L"1 22 333"}, false, {{0, {L"1", L"22", L"333"}}}},
            {{L"   ", L""}, false, {}},
            {{L"\"1 22\"  3 \"4 x"}, false, {{0, {L"\"1 22\"", L"3", L"\"4 x"}}}},
            {{L"a\tb c"}, false, {{0, {L"a\tb", L"c"}}}},
            // Block comments nest and may close at the very end of a line.
            {{L"/* /* */ x */ y"}, true, {{0, {L"y"}}}},
            {{L"a /*", L"b", L"c */ d"}, true, {{0, {L"a"}}, {2, {L"d"}}}},
            {{L"x /* open to the end"}, true, {{0, {L"x"}}}},
            // A line comment inside an open block comment ends the line; the block stays open.
            {{L"/* // */", L"still */ out"}, true, {{1, {L"out"}}}},
            // Comment markers between quotes are text.
            {{L"k \"a /* b // c\" v"}, true, {{0, {L"k", L"a /* b // c", L"v"}}}},
        };
        for (const Case& c : cases)
        {
            // front() needs at least one input line in a case, so empty input has its own test.
            SCOPED_TRACE(ParserNarrow(c.input.front()));
            IniFileParser::Config config = c_parserConfig;
            config.m_unquote = c.unquote;
            const IniFileParser::Res res = IniFileParser::Parse(config, c.input);
            ASSERT_TRUE(static_cast<bool>(res)) << ParserNarrow(res.Err());
            EXPECT_EQ(c.expected, ParsedLines(res));
        }
    }

    TEST(IniFileParserTest, EmptyCommentTokensSwitchThatCommentOff)
    {
        const IniFileParser::Config config{L"", L"", L"", L'"', false};
        const IniFileParser::Res res = IniFileParser::Parse(config, {L"a // b /* c */"});
        ASSERT_TRUE(static_cast<bool>(res));
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ((ParserTokens{L"a", L"//", L"b", L"/*", L"c", L"*/"}), (*res).front().m_items);
    }

    TEST(IniFileParserTest, FirstProblemIsTheErrorValue)
    {
        struct Case
        {
            std::vector<std::wstring> input;
            std::wstring error;
        };
        // The line number counts from zero and includes lines without tokens: with "a b" and an
        // empty line before it, the bad line is number 2. The quoted text is the raw line, outer
        // blanks included.
        const Case cases[] = {
            {{L"*/"}, L"Cut comment error 'Can't close global comment' for line 0 '*/'"},
            {{L"ok", L"  x */ "}, L"Cut comment error 'Can't close global comment' for line 1 '  x */ '"},
            {{L"15 \" 17"}, L"Unquote error for line 0 '15 \" 17'"},
            {{L"15 \"16 17"}, L"Unquote error for line 0 '15 \"16 17'"},
            {{L"a b", L"", L"15 16\" 17"}, L"Unquote error for line 2 '15 16\" 17'"},
            {{L"\""}, L"Unquote error for line 0 '\"'"},
            // Braces in a line are text, not placeholders.
            {{L"{0} \"{1}"}, L"Unquote error for line 0 '{0} \"{1}'"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(ParserNarrow(c.error));
            const IniFileParser::Res res = IniFileParser::Parse(c_parserConfig, c.input);
            ASSERT_FALSE(static_cast<bool>(res));
            EXPECT_EQ(c.error, res.Err());
            // The text lives in the typed error value; the base part carries the place in the
            // source and no message.
            EXPECT_TRUE(res.ResultBase::Err().Msg().empty());
            EXPECT_NE(nullptr, std::strstr(res.ResultBase::Err().Location().file, "IniFileParser.cpp"));
        }
    }

    TEST(IniFileParserTest, EmptyInputIsAnEmptySuccess)
    {
        const IniFileParser::Res res = IniFileParser::Parse(c_parserConfig, {});
        ASSERT_TRUE(static_cast<bool>(res));
        EXPECT_TRUE((*res).empty());
    }

    TEST(IniFileParserTest, LinesOrderByIndexThenItems)
    {
        const IniFileParser::Line a1{1, {L"a"}};
        const IniFileParser::Line a3{3, {L"a"}};
        const IniFileParser::Line b1{1, {L"b"}};
        const IniFileParser::Line ab1{1, {L"a", L"b"}};
        EXPECT_EQ(-1, Utils::CompareToInt(a1, a3));
        // The index decides before the items: 3 is greater than 1, although "a" sorts before "b".
        EXPECT_EQ(1, Utils::CompareToInt(a3, b1));
        EXPECT_EQ(-1, Utils::CompareToInt(a1, b1));
        // With equal indexes and a common start, the shorter list of items comes first.
        EXPECT_EQ(-1, Utils::CompareToInt(a1, ab1));
        EXPECT_EQ(0, Utils::CompareToInt(a1, IniFileParser::Line{1, {L"a"}}));
    }
}  // namespace
