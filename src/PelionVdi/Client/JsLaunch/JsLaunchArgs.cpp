/*
 * Turns the JS media engine's command-line template into an argument list and recognises the
 * debugging switch in such a list. The template is cut into tokens first and the values go in
 * afterwards, one token at a time. A refusal at any token gives up the whole result, so callers
 * must look at m_error before they use m_args. The functions share no state beyond one constant
 * string.
 */
#include "PelionVdi/Client/JsLaunch/JsLaunchArgs.h"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Client
    {
        // IsDebugPortArg cuts off the first two characters to get the bare name, so the text must
        // keep its two leading dashes.
        const wchar_t* const c_jsDebugPortArg = L"--remote-debugging-port";

        namespace
        {
            // Split at every single blank: two blanks in a row give an empty token.
            std::vector<std::wstring> SplitAtBlanks(const std::wstring& text)
            {
                std::vector<std::wstring> tokens;
                std::wstring::size_type begin = 0;
                for (;;)
                {
                    const std::wstring::size_type blank = text.find(L' ', begin);
                    const std::wstring::size_type length = blank == std::wstring::npos ? blank : blank - begin;
                    // A length of npos means "to the end" for substr. A start equal to the size is
                    // allowed too, so a trailing blank gives an empty last token and an empty text
                    // gives one empty token.
                    tokens.push_back(text.substr(begin, length));
                    if (blank == std::wstring::npos)
                    {
                        return tokens;
                    }
                    begin = blank + 1;
                }
            }

            // Whether every brace of the token belongs to "{}", "{{" or "}}", read left to right as
            // the formatter reads them.
            bool OnlyPlainPlaceholders(const std::wstring& token)
            {
                // Pairs are taken whole from the left: "{{{}" passes as "{{" and "{}", while "{0}"
                // fails at its first brace and "{}}" at its last.
                for (std::wstring::size_type i = 0; i < token.size(); ++i)
                {
                    const wchar_t c = token[i];
                    if (c != L'{' && c != L'}')
                    {
                        continue;
                    }
                    const wchar_t next = i + 1 < token.size() ? token[i + 1] : L'\0';
                    if ((c == L'{' && (next == L'{' || next == L'}')) || (c == L'}' && next == L'}'))
                    {
                        ++i;
                        continue;
                    }
                    return false;
                }
                return true;
            }

            // Starts from a fresh result, so arguments gathered before the bad token are not
            // handed out along with the error.
            ArgsResult RefusedTemplate(const std::wstring& reason)
            {
                ArgsResult result;
                result.m_error = reason;
                return result;
            }
        }  // namespace

        ArgsResult ProcessSubstitutionArgs(const std::wstring& tmpl, const std::vector<std::wstring>& values)
        {
            ArgsResult result;
            std::size_t valueIndex = 0;
            // Splitting before substituting keeps a value with blanks in one piece: "--log-dir={}"
            // with "/my logs" becomes the single argument "--log-dir=/my logs".
            for (const std::wstring& token : SplitAtBlanks(tmpl))
            {
                std::wstring arg = token;
                if (token.find(L"{}") != std::wstring::npos)
                {
                    // Must come before the formatting below, which reads values[valueIndex]
                    // without a check of its own.
                    if (valueIndex >= values.size())
                    {
                        return RefusedTemplate(
                            fmt::format(L"more than {} tokens with '{{}}', at '{}'", values.size(), token));
                    }
                    if (!OnlyPlainPlaceholders(token))
                    {
                        return RefusedTemplate(
                            fmt::format(L"braces other than '{{}}', '{{{{' or '}}}}' in '{}'", token));
                    }
                    try
                    {
                        // "{}{}" passes the brace check but asks for a second argument, so the
                        // formatter throws and the template is refused.
                        arg = fmt::vformat(fmt::wstring_view(token), fmt::make_wformat_args(values[valueIndex]));
                    }
                    catch (const std::exception& e)
                    {
                        return RefusedTemplate(
                            fmt::format(L"'{}' does not format: {}", token, Utils::LocaleStringToUnicode(e.what())));
                    }
                    // Moves on even if the formatted text is empty and gets dropped below, so the
                    // later tokens still receive their own values.
                    ++valueIndex;
                }
                if (!arg.empty())
                {
                    result.m_args.push_back(std::move(arg));
                }
            }
            result.m_listing = Join(result.m_args);
            return result;
        }

        // For "-remote-debugging-port=9222" one dash is skipped, the name matches, and the
        // character after it is "=", so the answer is true. "--remote-debugging-portal" fails on
        // that last character. The comparison is case-sensitive.
        bool IsDebugPortArg(const std::wstring& arg)
        {
            // The name without its leading dashes: the engine takes "-name" as it takes "--name".
            const std::wstring name = std::wstring(c_jsDebugPortArg).substr(2);
            std::wstring::size_type dashes = 0;
            while (dashes < 2 && dashes < arg.size() && arg[dashes] == L'-')
            {
                ++dashes;
            }
            if (dashes == 0 || arg.compare(dashes, name.size(), name) != 0)
            {
                return false;
            }
            const std::wstring::size_type end = dashes + name.size();
            return arg.size() == end || arg[end] == L'=';
        }

        std::wstring FindDebugPortArg(const std::list<std::wstring>& args)
        {
            for (const std::wstring& arg : args)
            {
                if (IsDebugPortArg(arg))
                {
                    return arg;
                }
            }
            return std::wstring();
        }

        // For ProcessSubstitutionArgs the indexes count the arguments that are left, not the
        // template's tokens, since empty ones are gone by then.
        std::wstring Join(const std::list<std::wstring>& texts)
        {
            std::wstring joined;
            std::size_t index = 0;
            for (const std::wstring& text : texts)
            {
                if (index > 0)
                {
                    joined += L'\n';
                }
                joined += fmt::format(L"{}: {}", index, text);
                ++index;
            }
            return joined;
        }
    }  // namespace Client
}  // namespace PelionVdi
