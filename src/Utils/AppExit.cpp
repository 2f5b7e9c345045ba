#include "Utils/AppExit.h"

#include <cstdlib>

#include "Platform/PlatformShared.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    void AppExit(const std::wstring& reason)
    {
        // Straight to the descriptor as UTF-8: the wide stdio stream would drop the text when
        // standard error is already byte-oriented or the C locale cannot encode it.
        Platform::PlatformShared::WriteStdErr("AppExit, reason: " + WstringToUtf8(reason) + "\n");
        std::abort();
    }

    void AppExit(const std::wstring& reason, const CppLocation& location)
    {
        const std::string where = location.ToString();
        std::wstring text = reason + L" @ ";
        for (char c : where)
        {
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        }
        AppExit(text);
    }
}  // namespace Utils
