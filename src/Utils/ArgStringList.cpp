#include "Utils/ArgStringList.h"

#include "Platform/OsVersion.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    ArgStringList::ArgStringList(int argc, const char* const* argv)
    {
        const bool filter = Platform::OsVersion::IsOSX();
        for (int i = 0; i < argc; ++i)
        {
            const std::string arg = argv[i] != nullptr ? argv[i] : "";
            if (!filter || !FilterSpecialArg(arg))
            {
                push_back(arg);
            }
        }
    }

    bool ArgStringList::FilterSpecialArg(const std::string& arg)
    {
        return StartedWithNoCase(arg, "-psn_") || StartedWithNoCase(arg, "-qmljsdebugger");
    }

    std::vector<std::wstring> ArgStringList::ToLocale() const
    {
        std::vector<std::wstring> result;
        result.reserve(size());
        for (const std::string& arg : *this)
        {
            result.push_back(LocaleStringToUnicode(arg));
        }
        return result;
    }
}  // namespace Utils
