#pragma once

// A line-based tokeniser for INI-like text: comments are removed (a line comment and block
// comments that may span lines and nest), what is left of each line is split into tokens at
// spaces, double quotes protecting spaces, and quoted tokens optionally lose their quotes.
//
//     Utils::IniFileParser::Config config{L"//", L"/*", L"*/", L'"', true};
//     const Utils::IniFileParser::Res res = Utils::IniFileParser::Parse(config, lines);
//     if (!res) report(res.Err());          // e.g. "Unquote error for line 3 'a "b'"
//     else for (const auto& line : *res) ...
//
// The first problem ends parsing and comes back as the result's error value; nothing is thrown.
// No state between calls; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/Result.h"

namespace Utils
{
    class IniFileParser
    {
    public:
        struct Config
        {
            std::wstring m_lineComment;        // runs to the end of the line
            std::wstring m_blockCommentBegin;  // opens a block comment
            std::wstring m_blockCommentEnd;    // closes one
            wchar_t m_quote;                   // comment markers between an odd count of these are text
            bool m_unquote;                    // quoted tokens lose their quotes; stray quotes are errors
        };
        // An empty comment token is never recognised: that kind of comment is off.

        struct Line
        {
            std::uint64_t m_index;              // zero-based position in the input (blank lines count)
            std::vector<std::wstring> m_items;  // never empty

            // By index, then by items.
            bool operator<(const Line& other) const;
        };

        using Res = ResultTx<std::vector<Line>, std::wstring, true>;

        // One Line for every input line that keeps a token after its comments are removed, in
        // input order. Lines are passed without their line ends. A block comment still open at the
        // end is no error.
        static Res Parse(const Config& config, const std::vector<std::wstring>& lines);

        // Self-test; throws RUV::TutException naming the first failed check.
        static void UnitTest();
    };
}  // namespace Utils
