/*
 * Converts the composed wide text to a narrow line for std::cerr; the error variant only adds a
 * prefix and reuses the plain one.
 */
#include "VdiCommon/ConsoleLog.h"

#include <iostream>

#include "Utils/StringUtils.h"

namespace VdiCommon
{
    void Log(const std::wstring& context, const std::wstring& text)
    {
        const std::string line = Utils::UnicodeToLocaleString(L"OxSharedUtils " + context + L": " + text) + "\n";
        std::cerr << line;
    }

    void LogError(const std::wstring& context, const std::wstring& error)
    {
        Log(context, L", err " + error);
    }
}  // namespace VdiCommon
