// The argument template of the JS media engine (config.ini's PelVdiJsArgs) and its substitution
// rule. Byte 0 (modulo 5) is the number of values taken from "APP-FOLDER", "", "40123", "5000"; the
// rest is the template, each byte one character.
//
// Oracles besides the sanitizers: no exception; a refused template gives no arguments and a reason;
// otherwise the arguments are exactly those of an independent reading of the rule (blanks split,
// "{{" and "}}" give one brace, a single "{}" takes the next value, empty tokens drop), and a
// template that the independent reading refuses (too many placeholder tokens, two placeholders in
// a token, any other brace in a placeholder token) is refused; the listing names every argument.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PelionVdi/Client/JsLaunch/JsLaunchArgs.h"

namespace
{
    const std::vector<std::wstring> c_allValues = {L"APP-FOLDER", L"", L"40123", L"5000"};

    // The rule read independently; false when the template must be refused.
    bool ExpectedArgs(const std::wstring& tmpl, const std::vector<std::wstring>& values, std::list<std::wstring>& out)
    {
        std::size_t valueIndex = 0;
        std::wstring token;
        std::vector<std::wstring> tokens;
        for (const wchar_t c : tmpl)
        {
            if (c == L' ')
            {
                tokens.push_back(token);
                token.clear();
            }
            else
            {
                token.push_back(c);
            }
        }
        tokens.push_back(token);

        for (const std::wstring& t : tokens)
        {
            std::wstring arg;
            if (t.find(L"{}") == std::wstring::npos)
            {
                arg = t;
            }
            else
            {
                if (valueIndex >= values.size())
                {
                    return false;
                }
                int fields = 0;
                for (std::size_t i = 0; i < t.size(); ++i)
                {
                    const wchar_t c = t[i];
                    const wchar_t next = i + 1 < t.size() ? t[i + 1] : L'\0';
                    if (c == L'{' && next == L'{')
                    {
                        arg.push_back(L'{');
                        ++i;
                    }
                    else if (c == L'}' && next == L'}')
                    {
                        arg.push_back(L'}');
                        ++i;
                    }
                    else if (c == L'{' && next == L'}')
                    {
                        arg += values[valueIndex];
                        ++fields;
                        ++i;
                    }
                    else if (c == L'{' || c == L'}')
                    {
                        return false;
                    }
                    else
                    {
                        arg.push_back(c);
                    }
                }
                if (fields > 1)
                {
                    return false;
                }
                ++valueIndex;
            }
            if (!arg.empty())
            {
                out.push_back(arg);
            }
        }
        return true;
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::size_t valueCount = input.TakeByte() % 5;
    const std::vector<std::wstring> values(c_allValues.begin(), c_allValues.begin() + valueCount);
    std::wstring tmpl;
    for (std::size_t i = 0; i < input.RestSize(); ++i)
    {
        tmpl.push_back(static_cast<wchar_t>(input.Rest()[i]));
    }

    PelionVdi::Client::ArgsResult result;
    try
    {
        result = PelionVdi::Client::ProcessSubstitutionArgs(tmpl, values);
    }
    catch (const std::exception& e)
    {
        OxFuzz::Fail(std::string("the substitution threw: ") + e.what());
    }

    std::list<std::wstring> expected;
    const bool accepted = ExpectedArgs(tmpl, values, expected);
    if (!result.m_error.empty())
    {
        if (!result.m_args.empty() || !result.m_listing.empty())
        {
            OxFuzz::Fail("a refused template gave arguments");
        }
        if (accepted)
        {
            OxFuzz::Fail("a sound template was refused");
        }
        return 0;
    }
    if (!accepted)
    {
        OxFuzz::Fail("an unsound template was taken");
    }
    if (result.m_args != expected)
    {
        OxFuzz::Fail("the arguments differ from the rule");
    }
    if (result.m_listing != PelionVdi::Client::Join(result.m_args))
    {
        OxFuzz::Fail("the listing does not name the arguments");
    }
    return 0;
}
