/*
 * Turns one uname(2) reading into the operating system record that the whole process shares.
 * OsVersionReader fills the record, ProcessReading keeps it, each OsVersion copies it, and the
 * static IsOS queries compare its kind without making a copy. The record does not change once
 * made, so later readers need no lock.
 */
#include "Platform/OsVersion.h"

#include <sys/utsname.h>

#include <cstring>

#include "Utils/DelayInit.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        bool StartsWith(const std::string& text, const char* prefix)
        {
            // compare clips the range to the text's length, so a text shorter than the prefix is
            // simply unequal: "Thin" does not start with "ThinClient".
            return text.compare(0, std::strlen(prefix), prefix) == 0;
        }

        // Made on the first OsVersion construction; the start-up initialiser below makes that
        // happen on the main thread before other threads exist.
        const OsVersionReader& ProcessReading()
        {
            static const OsVersionReader s_reading;
            return s_reading;
        }

        OsVersion* g_pVer = nullptr;
        Utils::DelayInit g_verInit(g_pVer, 0);
    }  // namespace

    std::wstring CpuArch::ToString() const
    {
        switch (m_code)
        {
        case c_amd64: return L"AMD64";
        case c_arm: return L"ARM";
        case c_arm64: return L"ARM64";
        case c_ia64: return L"IA64";
        case c_i386: return L"i386";
        // Also reached by c_unknown, which prints as "Unknown(0)".
        default: return L"Unknown(" + std::to_wstring(m_code) + L")";
        }
    }

    OsVersionReader::OsVersionReader()
    {
        struct utsname name;
        if (::uname(&name) != 0)
        {
            // Leaves the member defaults in place: Linux, 64-bit, "Unsupported version".
            return;
        }
        const UnameFields fields{name.sysname, name.nodename, name.release, name.version, name.machine};
        *this = OsVersionReader(&fields);
    }

    OsVersionReader::OsVersionReader(const UnameFields* fields)
    {
        if (fields == nullptr)
        {
            return;
        }

        // Any one of the three signs is enough. The system name must match in full, the other two
        // only at the start, so a host called "ThinClient7" counts.
        const bool dellThin = fields->m_sysName == "DellThinOS" || StartsWith(fields->m_version, "DellThinOS") ||
                              StartsWith(fields->m_nodeName, "ThinClient");
        // Only these two kinds are ever assigned, so IsOSWin and IsOSX are false here.
        m_kind = dellThin ? c_kindDellThin : c_kindLinux;

        const std::string& machine = fields->m_machine;
        m_is64Bit = machine == "x86_64" || machine == "amd64";
        if (m_is64Bit)
        {
            m_cpuArch = CpuArch::c_amd64;
        }
        else if (machine == "x86")
        {
            m_cpuArch = CpuArch::c_i386;
        }

        m_versionText = Utils::LocaleStringToUnicode(fields->m_version);
        m_releaseText = Utils::LocaleStringToUnicode(fields->m_release);
        m_nodeName = Utils::LocaleStringToUnicode(fields->m_nodeName);
    }

    // Copies just the OsVersionInfo part of the shared reading, so changing one object does not
    // affect the others.
    OsVersion::OsVersion() : OsVersionInfo(ProcessReading()) {}

    bool OsVersion::IsOSWin()
    {
        return ProcessReading().m_kind == c_kindWindows;
    }

    bool OsVersion::IsOSX()
    {
        return ProcessReading().m_kind == c_kindMacOs;
    }

    bool OsVersion::IsOSLinux()
    {
        return ProcessReading().m_kind == c_kindLinux;
    }

    bool OsVersion::IsOSDellThin()
    {
        return ProcessReading().m_kind == c_kindDellThin;
    }

    std::wstring OsVersion::VersionString() const
    {
        return std::to_wstring(m_major) + L"." + std::to_wstring(m_minor);
    }
}  // namespace Platform
