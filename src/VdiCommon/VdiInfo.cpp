/*
 * Builds a one-line text for a remote session, appending version and name to a base label.
 */
#include "VdiCommon/VdiInfo.h"

#include "Utils/StringUtils.h"

namespace VdiCommon
{
    std::wstring VdiInfo::ToString() const
    {
        // Tested before m_isRdp, so a NonActive session gives "N/A" even with that flag set.
        if (m_mode == TamselAppSetup::VdiMode::NonActive)
        {
            return L"N/A";
        }
        std::wstring text = m_isRdp ? std::wstring(L"MS-RDP") : Utils::LocaleStringToUnicode(m_mode.ToString());
        if (!m_version.empty())
        {
            text += L" ver. " + m_version;
        }
        if (!m_name.empty())
        {
            text += L" '" + m_name + L"'";
        }
        return text;
    }
}  // namespace VdiCommon
