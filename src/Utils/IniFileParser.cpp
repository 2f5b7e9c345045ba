/*
 * Splits configuration lines into tokens and keeps, for each line with anything left after its
 * comments are cut, the tokens and the line's index. Parse takes each line through SimplifyLine,
 * DoSplit and, if configured, Unquote, carrying the block-comment depth from one line to the next.
 * The first line that fails ends the run, and the error comes back in the Res value instead of
 * being thrown. UnitTest checks the splitter and then Parse as a whole, and reports a failed check
 * by throwing RUV::TutException.
 */
#include "Utils/IniFileParser.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

// Self-test check: on failure the message is the checked expression as written.
#define INI_PARSER_TUT_CHECK(cond) \
    ((cond) ? true : ::RUV::DoException<::RUV::TutException>(::RUV::ToWide(#cond), RUV_LOCATION))

namespace Utils
{
    namespace IniFileParserDetail
    {
        using TextRes = ResultT<std::wstring, std::wstring>;

        // Whether the non-empty token occurs in s at pos.
        bool TokenAt(const std::wstring& s, std::size_t pos, const std::wstring& token)
        {
            // An empty token matches nowhere, so an empty marker in the config switches that kind
            // of comment off.
            return !token.empty() && s.compare(pos, token.size(), token) == 0;
        }

        // The line without its comments, trimmed. commentDepth carries the open block comments
        // from line to line.
        TextRes SimplifyLine(const std::wstring& line, const IniFileParser::Config& config, int& commentDepth)
        {
            // The space behind the text lets a block-comment end at the very end of the line be
            // seen: the end token is recognised at the character after it.
            const std::wstring s = TrimBlanks(line) + L' ';
            const std::size_t endLength = config.m_blockCommentEnd.size();
            int quotes = 0;
            std::wstring out;
            for (std::size_t p = 0; p < s.size(); ++p)
            {
                const wchar_t c = s[p];
                if (c == config.m_quote)
                {
                    ++quotes;  // also inside block comments
                }
                if (quotes % 2 == 0)
                {
                    if (TokenAt(s, p, config.m_blockCommentBegin))
                    {
                        ++commentDepth;
                    }
                    if (endLength > 0 && p >= endLength && TokenAt(s, p - endLength, config.m_blockCommentEnd))
                    {
                        // Refused before the decrement, so the depth never becomes negative.
                        if (commentDepth <= 0)
                        {
                            return TextRes(L"Can't close global comment", RUV_LOCATION, std::wstring());
                        }
                        --commentDepth;
                    }
                    if (TokenAt(s, p, config.m_lineComment))
                    {
                        break;
                    }
                }
                if (commentDepth <= 0)
                {
                    out += c;
                }
            }
            return TextRes(TrimBlanks(out));
        }

        // Tokens separated by spaces outside double quotes; the quotes stay in the tokens and empty
        // tokens are dropped. An unclosed quote keeps the rest of the text in one token.
        std::vector<std::wstring> DoSplit(const std::wstring& text, wchar_t separator)
        {
            // start marks the beginning of the current token, and the separator that ends a token
            // moves it one past itself. In "  1   2  " it reaches 2 before "1" is cut at i = 3,
            // and 6 before "2" is cut at i = 7.
            std::vector<std::wstring> tokens;
            bool inQuotes = false;
            std::size_t start = 0;
            for (std::size_t i = 0; i < text.size(); ++i)
            {
                if (text[i] == L'"')
                {
                    inQuotes = !inQuotes;
                }
                else if (text[i] == separator && !inQuotes)
                {
                    // False for leading and repeated separators, which is how empty tokens are
                    // dropped. A quoted empty value survives, because its two quotes are still
                    // characters of the token.
                    if (i > start)
                    {
                        tokens.push_back(text.substr(start, i - start));
                    }
                    start = i + 1;
                }
            }
            // Takes the text behind the last separator. If the text ends with a separator outside
            // quotes, start equals the size and nothing is added.
            if (start < text.size())
            {
                tokens.push_back(text.substr(start));
            }
            return tokens;
        }

        // Strips the quotes of a quoted token; false for a lone quote, a quoted token that does not
        // end with a quote, and a quote inside an unquoted token.
        bool Unquote(std::wstring& s, wchar_t quote)
        {
            // DoSplit produces no empty tokens, and front() below relies on that.
            RUV_ASSERT(!s.empty());
            if (s.front() == quote)
            {
                // The size test rejects a lone quote, whose first and last character are the same
                // one. Two quotes alone pass and become an empty string.
                if (s.size() < 2 || s.back() != quote)
                {
                    return false;
                }
                s = s.substr(1, s.size() - 2);
                return true;
            }
            return s.find(quote) == std::wstring::npos;
        }

        std::wstring LineInfo(std::size_t index, const std::wstring& line)
        {
            // The line is passed as an argument, so braces in it are not read as placeholders.
            return fmt::format(L"line {0} '{1}'", index, line);
        }

        void TestSplit()
        {
            using Tokens = std::vector<std::wstring>;
            const auto cmp = &CompareToInt<std::wstring>;
            INI_PARSER_TUT_CHECK(CompareContToInt(DoSplit(L"  1   2  ", L' '), Tokens{L"1", L"2"}, cmp) == 0);
            INI_PARSER_TUT_CHECK(CompareContToInt(DoSplit(L"1 22 333", L' '), Tokens{L"1", L"22", L"333"}, cmp) == 0);
            INI_PARSER_TUT_CHECK(DoSplit(L"   ", L' ').empty());
            INI_PARSER_TUT_CHECK(DoSplit(L"", L' ').empty());
            INI_PARSER_TUT_CHECK(CompareContToInt(DoSplit(L"1 22 ", L' '), Tokens{L"1", L"22"}, cmp) == 0);
            // The closed pair keeps "1 22" in one token, quotes included; the unclosed quote
            // before 4 takes the trailing space into the last token.
            INI_PARSER_TUT_CHECK(
                CompareContToInt(DoSplit(L"\"1 22\"  3 \"4 ", L' '), Tokens{L"\"1 22\"", L"3", L"\"4 "}, cmp) == 0);
        }
    }  // namespace IniFileParserDetail

    // The tokens decide only between equal indexes. Parse gives each line its own index, so
    // sorting one result keeps the source order.
    bool IniFileParser::Line::operator<(const Line& other) const
    {
        if (m_index != other.m_index)
        {
            return m_index < other.m_index;
        }
        return CompareContToInt(m_items, other.m_items, &CompareToInt<std::wstring>) < 0;
    }

    IniFileParser::Res IniFileParser::Parse(const Config& config, const std::vector<std::wstring>& lines)
    {
        using namespace IniFileParserDetail;
        std::vector<Line> result;
        int commentDepth = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            const TextRes cleaned = SimplifyLine(lines[i], config, commentDepth);
            // Tested before Val() is used. The message quotes the line as it came in, not the
            // cleaned text, and lines parsed earlier are not returned.
            if (!cleaned)
            {
                return Res(fmt::format(L"Cut comment error '{0}' for {1}", cleaned.Err(), LineInfo(i, lines[i])),
                           RUV_LOCATION, std::wstring());
            }
            // Skipped lines leave gaps in the indexes, so m_index is the position in the input and
            // not in the result.
            if (cleaned.Val().empty())
            {
                continue;
            }
            // Splitting has to come before unquoting, since the quotes are what holds a token with
            // spaces together.
            std::vector<std::wstring> tokens = DoSplit(cleaned.Val(), L' ');
            // Without this flag the tokens keep their quotes, and an unclosed quote is no error.
            if (config.m_unquote)
            {
                for (std::wstring& token : tokens)
                {
                    if (!Unquote(token, config.m_quote))
                    {
                        return Res(fmt::format(L"Unquote error for {0}", LineInfo(i, lines[i])), RUV_LOCATION,
                                   std::wstring());
                    }
                }
            }
            result.push_back(Line{i, std::move(tokens)});
        }
        return Res(std::move(result));
    }

    void IniFileParser::UnitTest()
    {
        // The splitter goes first because Parse builds on it, so a fault there is reported by the
        // narrower test.
        IniFileParserDetail::TestSplit();

        const Config config{L"//", L"/*", L"*/", L'"', true};
        // Each call starts with a comment depth of zero, so these cases cannot influence one
        // another.
        const auto failsAlone = [&config](const std::wstring& line) { return !Parse(config, {line}); };
        INI_PARSER_TUT_CHECK(failsAlone(L"*/"));
        // The quote opens a token that runs to the end of the text and does not end with a quote,
        // so Unquote refuses it; the next case fails the same way.
        INI_PARSER_TUT_CHECK(failsAlone(L"15 \" 17"));
        INI_PARSER_TUT_CHECK(failsAlone(L"15 \"16 17"));
        // Here the token begins without a quote but contains one, which is the other branch of
        // Unquote.
        INI_PARSER_TUT_CHECK(failsAlone(L"15 16\" 17"));

        const std::vector<std::wstring> lines = {
            L"// header ",
            L"a = b",
            L"",
            L"c 15 \"in // comment \"  63 // comment ",
            L"d     100 \" inside /*\" start /* boom ",
            L"booroom\"  // commented ",
            L"doom*/  ",
            L"zoo-o-o-m \"\" a \"0\"  ",
        };
        const std::vector<Line> refRes = {
            {1, {L"a", L"=", L"b"}},
            {3, {L"c", L"15", L"in // comment ", L"63"}},
            {4, {L"d", L"100", L" inside /*", L"start"}},
            {7, {L"zoo-o-o-m", L"", L"a", L"0"}},
        };
        const Res res = Parse(config, lines);
        // Has to precede the dereference below, which needs a successful result.
        INI_PARSER_TUT_CHECK(res);
        INI_PARSER_TUT_CHECK(CompareContToInt(*res, refRes, &CompareToInt<Line>) == 0);
    }
}  // namespace Utils

#undef INI_PARSER_TUT_CHECK
