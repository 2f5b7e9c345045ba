#pragma once

// What the media host tells the engine about the device it runs on ("response_info").

#include <string>

namespace PelionVdi
{
    namespace VdiOs
    {
        struct PlatformInfo
        {
            // The kernel's node name (uname).
            std::wstring VendorDeviceModel;
            // "DellThinOS" on Dell ThinOS, else "Linux".
            std::wstring PlatformOsName;
            // "AMD64", "ARM", "ARM64", "IA64", "i386" or "Unknown(<code>)".
            std::wstring PlatformArch;
            // The kernel's version text (uname).
            std::wstring PlatformOsFull;
        };

        // Read from the process-wide OS record; any thread.
        PlatformInfo GetPlatformInfo();
    }  // namespace VdiOs
}  // namespace PelionVdi
