#pragma once

// The description of the remote session the program runs in. Absent (an empty optional) when no
// remote session was detected.

#include <string>

#include "TamselAppSetup/AppSetup.h"

namespace VdiCommon
{
    struct VdiInfo
    {
        // NonActive: not in a virtual desktop.
        TamselAppSetup::VdiMode m_mode;
        // May be empty.
        std::wstring m_version;
        // May be empty.
        std::wstring m_name;
        // The session is an RDP one: the text names it "MS-RDP" instead of the mode.
        bool m_isRdp = false;

        // "N/A" for NonActive; otherwise the mode's name (or "MS-RDP"), then " ver. <version>" and
        // " '<name>'" for those that are not empty: "VMware ver. 8.9 'desk1'".
        std::wstring ToString() const;
    };
}  // namespace VdiCommon
