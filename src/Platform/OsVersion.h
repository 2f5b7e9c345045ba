#pragma once

// What the process runs on: the kind of operating system, the CPU architecture and the
// descriptive texts of the system, read once per process.

#include <cstdint>
#include <string>

namespace Platform
{
    // CPU architecture code. Codes without a name print as "Unknown(<code>)".
    struct CpuArch
    {
        static constexpr int c_unknown = 0;
        static constexpr int c_amd64 = 1;
        static constexpr int c_arm = 2;
        static constexpr int c_arm64 = 3;
        static constexpr int c_ia64 = 4;
        static constexpr int c_i386 = 5;

        int m_code = c_unknown;

        CpuArch() = default;
        CpuArch(int code) : m_code(code) {}

        std::wstring ToString() const;
    };

    // The OS record. Fields not known on this platform stay 0 or empty.
    struct OsVersionInfo
    {
        static constexpr int c_kindWindows = 0;
        static constexpr int c_kindMacOs = 1;
        static constexpr int c_kindLinux = 3;
        static constexpr int c_kindDellThin = 4;

        int m_kind = c_kindLinux;
        CpuArch m_cpuArch;
        std::int32_t m_major = 0;
        std::int32_t m_minor = 0;
        std::int32_t m_build = 0;
        std::int32_t m_platformId = 0;
        bool m_is64Bit = true;
        // The full OS description: what the crash report, the start-up log and the media engine
        // receive as the operating system.
        std::wstring m_versionText = L"Unsupported version";
        std::wstring m_releaseText = L"Unk";
        std::wstring m_servicePackText;
        std::wstring m_editionText;
        // Reported to the media engine as the device vendor.
        std::wstring m_nodeName;

        int Kind() const { return m_kind; }
        std::int32_t Minor() const { return m_minor; }
        std::int32_t Major() const { return m_major; }
    };

    // The text fields of a uname(2) reading, in the locale's narrow encoding.
    struct UnameFields
    {
        std::string m_sysName;
        std::string m_nodeName;
        std::string m_release;
        std::string m_version;
        std::string m_machine;
    };

    // One reading of the system. The default constructor calls uname(2); the other builds the
    // record from given fields, null meaning that uname failed (the defaults are then kept).
    class OsVersionReader : public OsVersionInfo
    {
    public:
        OsVersionReader();
        explicit OsVersionReader(const UnameFields* fields);
    };

    // A copy of the process-wide reading; cheap to construct on any thread.
    class OsVersion : public OsVersionInfo
    {
    public:
        OsVersion();

        static bool IsOSWin();
        static bool IsOSX();
        static bool IsOSLinux();
        static bool IsOSDellThin();

        // "<major>.<minor>"; "0.0" on Linux.
        std::wstring VersionString() const;
    };
}  // namespace Platform
