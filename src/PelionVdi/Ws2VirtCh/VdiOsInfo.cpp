/*
 * Fills a PlatformInfo from the OS record for the engine's "response_info", converting the
 * architecture to text.
 */
#include "PelionVdi/Ws2VirtCh/VdiOsInfo.h"

#include "Platform/OsVersion.h"

namespace PelionVdi
{
    namespace VdiOs
    {
        PlatformInfo GetPlatformInfo()
        {
            const Platform::OsVersion os;
            PlatformInfo info;
            info.VendorDeviceModel = os.m_nodeName;
            // Two names are possible: whatever is not recognised as Dell ThinOS counts as Linux.
            info.PlatformOsName = Platform::OsVersion::IsOSDellThin() ? L"DellThinOS" : L"Linux";
            info.PlatformArch = os.m_cpuArch.ToString();
            info.PlatformOsFull = os.m_versionText;
            return info;
        }
    }  // namespace VdiOs
}  // namespace PelionVdi
