#include "Utils/LexicalCastV2.h"

#include <fmt/xchar.h>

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

    std::wstring MakeMsg(const std::string& reason, const std::wstring& value, const std::string& srcType,
                         const std::string& dstType)
    {
        return fmt::format(L"Can't cast '{}' -> '{}', value '{}': {}", ToWStr(srcType), ToWStr(dstType), value,
                           ToWStr(reason));
    }
}  // namespace LexCastHelpers
