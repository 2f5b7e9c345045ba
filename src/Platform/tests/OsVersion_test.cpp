/*
 * Checks how uname texts become a description of the system. Several tests fill UnameFields by
 * hand, build an OsVersionReader from it and compare the kind, the architecture or the copied
 * texts. One test takes the real uname of the machine and expects a default-built OsVersion to
 * hold what a reader makes of the same fields. The CpuArch test stands apart and needs no uname
 * data.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "Platform/OsVersion.h"
#include "Utils/StringUtils.h"

namespace
{
    using Platform::CpuArch;
    using Platform::OsVersionInfo;
    using Platform::OsVersionReader;
    using Platform::UnameFields;

    // One row: the three texts go into the uname fields and kind is the expected result. Release
    // and machine are the same for all rows.
    struct KindCase
    {
        const char* sysName;
        const char* nodeName;
        const char* version;
        int kind;
    };

    TEST(OsVersionReader, RecognisesDellThinOsByExactNameOrTenCharacterPrefixes)
    {
        // Both marker names have ten characters. The system name must match in full, so
        // "DellThinOS2" stays Linux, while version and node name need only begin with theirs:
        // "ThinClient-0042" matches, "ThinClien" is one character short and "my-ThinClient" has
        // the name in the wrong place. Upper and lower case count.
        const KindCase cases[] = {
            {"Linux", "build-host", "#1 SMP PREEMPT_DYNAMIC", OsVersionInfo::c_kindLinux},
            {"DellThinOS", "host", "#1", OsVersionInfo::c_kindDellThin},
            {"DellThinOS2", "host", "#1", OsVersionInfo::c_kindLinux},
            {"dellthinos", "host", "#1", OsVersionInfo::c_kindLinux},
            {"Linux", "host", "DellThinOS 9.4", OsVersionInfo::c_kindDellThin},
            {"Linux", "host", "DellThinO", OsVersionInfo::c_kindLinux},
            {"Linux", "ThinClient", "#1", OsVersionInfo::c_kindDellThin},
            {"Linux", "ThinClient-0042", "#1", OsVersionInfo::c_kindDellThin},
            {"Linux", "ThinClien", "#1", OsVersionInfo::c_kindLinux},
            {"Linux", "thinclient-0042", "#1", OsVersionInfo::c_kindLinux},
            {"Linux", "my-ThinClient", "#1", OsVersionInfo::c_kindLinux},
        };
        for (const KindCase& c : cases)
        {
            // The order is sysname, nodename, release, version, machine; two swapped texts would
            // still compile.
            const UnameFields fields{c.sysName, c.nodeName, "6.1.0", c.version, "x86_64"};
            const OsVersionReader reader(&fields);
            EXPECT_EQ(c.kind, reader.Kind()) << c.sysName << " / " << c.nodeName << " / " << c.version;
        }
    }

    TEST(OsVersionReader, DerivesArchitectureAndWordSizeFromMachineName)
    {
        // Machine names are matched whole and by case, so "x86_64 " with its trailing space and
        // "AMD64" are unknown.
        struct
        {
            const char* machine;
            int arch;
            bool is64Bit;
        } const cases[] = {
            {"x86_64", CpuArch::c_amd64, true},
            {"amd64", CpuArch::c_amd64, true},
            {"x86", CpuArch::c_i386, false},
            {"aarch64", CpuArch::c_unknown, false},
            {"i686", CpuArch::c_unknown, false},
            {"x86_64 ", CpuArch::c_unknown, false},
            {"AMD64", CpuArch::c_unknown, false},
            {"", CpuArch::c_unknown, false},
        };
        for (const auto& c : cases)
        {
            const UnameFields fields{"Linux", "host", "6.1.0", "#1", c.machine};
            const OsVersionReader reader(&fields);
            EXPECT_EQ(c.arch, reader.m_cpuArch.m_code) << '"' << c.machine << '"';
            // An unknown machine name gives false here, unlike a failed uname, which leaves the
            // flag true.
            EXPECT_EQ(c.is64Bit, reader.m_is64Bit) << '"' << c.machine << '"';
        }
    }

    TEST(OsVersionReader, TakesTextsFromUnameAndLeavesNumbersZero)
    {
        // Though the release begins with 6.1.0, the major, minor and build numbers stay 0: the
        // texts are copied, not parsed.
        const UnameFields fields{"Linux", "dev-box", "6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1", "x86_64"};
        const OsVersionReader reader(&fields);
        EXPECT_EQ(L"#1 SMP Debian 6.1.76-1", reader.m_versionText);
        EXPECT_EQ(L"6.1.0-18-amd64", reader.m_releaseText);
        EXPECT_EQ(L"dev-box", reader.m_nodeName);
        EXPECT_EQ(L"", reader.m_servicePackText);
        EXPECT_EQ(L"", reader.m_editionText);
        EXPECT_EQ(0, reader.m_major);
        EXPECT_EQ(0, reader.m_minor);
        EXPECT_EQ(0, reader.m_build);
        EXPECT_EQ(0, reader.m_platformId);
    }

    TEST(OsVersionReader, FailedUnameKeepsDefaults)
    {
        // A null pointer stands for a uname call that failed; the reader must accept it and keep
        // its starting values.
        const OsVersionReader reader(nullptr);
        EXPECT_EQ(OsVersionInfo::c_kindLinux, reader.m_kind);
        EXPECT_EQ(CpuArch::c_unknown, reader.m_cpuArch.m_code);
        EXPECT_TRUE(reader.m_is64Bit);
        EXPECT_EQ(L"Unsupported version", reader.m_versionText);
        EXPECT_EQ(L"Unk", reader.m_releaseText);
        EXPECT_EQ(L"", reader.m_nodeName);
        EXPECT_EQ(0, reader.m_major);
        EXPECT_EQ(0, reader.m_minor);
    }

    TEST(OsVersion, CopiesTheReadingOfThisMachine)
    {
        utsname name;
        // Without a successful call the structure holds nothing defined, so the test stops here.
        ASSERT_EQ(0, ::uname(&name));
        const UnameFields fields{name.sysname, name.nodename, name.release, name.version, name.machine};
        const OsVersionReader expected(&fields);

        const Platform::OsVersion ver;
        EXPECT_EQ(expected.m_kind, ver.m_kind);
        EXPECT_EQ(expected.m_cpuArch.m_code, ver.m_cpuArch.m_code);
        EXPECT_EQ(expected.m_is64Bit, ver.m_is64Bit);
        // The texts are compared with uname's own, converted here, and not with those of the other
        // reader.
        EXPECT_EQ(Utils::LocaleStringToUnicode(name.version), ver.m_versionText);
        EXPECT_EQ(Utils::LocaleStringToUnicode(name.release), ver.m_releaseText);
        EXPECT_EQ(Utils::LocaleStringToUnicode(name.nodename), ver.m_nodeName);
        EXPECT_EQ(L"0.0", ver.VersionString());

        EXPECT_FALSE(Platform::OsVersion::IsOSWin());
        EXPECT_FALSE(Platform::OsVersion::IsOSX());
        EXPECT_EQ(expected.m_kind == OsVersionInfo::c_kindLinux, Platform::OsVersion::IsOSLinux());
        EXPECT_EQ(expected.m_kind == OsVersionInfo::c_kindDellThin, Platform::OsVersion::IsOSDellThin());
        // On two bools, not equal means that exactly one is true.
        EXPECT_NE(Platform::OsVersion::IsOSLinux(), Platform::OsVersion::IsOSDellThin());
    }

    TEST(CpuArch, NamesKnownCodesAndNumbersTheOthers)
    {
        // Codes 1 to 5 have names; the others here, the negative one included, print their number.
        const std::pair<int, const wchar_t*> cases[] = {
            {1, L"AMD64"},      {2, L"ARM"},        {3, L"ARM64"},       {4, L"IA64"},
            {5, L"i386"},       {0, L"Unknown(0)"}, {7, L"Unknown(7)"}, {-1, L"Unknown(-1)"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.second, CpuArch(c.first).ToString());
        }
    }
}  // namespace
