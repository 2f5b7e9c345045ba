/*
 * Supplies the plain functions behind the cast templates: they write doubles as text, word the
 * accepted values and build failure messages. MakeMsg passes the type names and the reason through
 * ToWStr, so the finished message is wide throughout.
 */
#include "Utils/LexicalCastV2.h"

#include <fmt/xchar.h>

#include "Utils/BoolFromStr.h"

namespace LexCastHelpers
{
    std::wstring ToWStr(const std::string& text)
    {
        std::wstring wide;
        wide.reserve(text.size());
        for (const char c : text)
        {
            wide.push_back(static_cast<wchar_t>(c));
        }
        return wide;
    }

    std::wstring ToWStr(const std::wstring& text)
    {
        return text;
    }

    void FormatDouble(double value, std::string& out)
    {
        // fmt's "g" is printf's, without the locale; it spells NaN and infinity as "nan" and "inf".
        out = fmt::format("{:.17g}", value);
    }

    void FormatDouble(double value, std::wstring& out)
    {
        // Must keep the same format as the narrow overload, so that both text kinds agree: 0.1
        // gives "0.10000000000000001" and 1.5 gives "1.5", since "g" drops trailing zeros.
        out = fmt::format(L"{:.17g}", value);
    }

    std::string BoolInWords()
    {
        return "a boolean: " + Utils::BoolWordsText();
    }

    std::string WholeNumberInWords(const std::string& min, const std::string& max)
    {
        return "a whole number from " + min + " to " + max;
    }

    std::wstring MakeMsg(const std::string& reason, const std::wstring& value, const std::string& srcType,
                         const std::string& dstType)
    {
        return fmt::format(L"Can't cast '{}' -> '{}', value '{}': {}", ToWStr(srcType), ToWStr(dstType), value,
                           ToWStr(reason));
    }
}  // namespace LexCastHelpers
