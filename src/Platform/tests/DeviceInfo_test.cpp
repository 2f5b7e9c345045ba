/*
 * Checks what the platform layer reports about the machine: the CPU model, the wording of drives,
 * the fixed answers for names, languages and monitors, and the functions that end the process. The
 * CPU tests write their own input into a scratch folder and hand its path to the reader, so the
 * results don't depend on the processor they run on. The other tests call the platform functions
 * directly and share no state.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include <boost/filesystem.hpp>

#include "Platform/DriveInfo.h"
#include "Platform/PlatformDesktop.h"
#include "Platform/PlatformLocale.h"
#include "Platform/PlatformProcessInfo.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    class TempFolder : public ::testing::Test
    {
    protected:
        fs::path Write(const std::string& name, const std::string& content)
        {
            const fs::path file = m_dir / name;
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before a test reads it. Writing a std::string keeps embedded null
            // characters.
            std::ofstream(file.string(), std::ios::binary) << content;
            return file;
        }

        // Must stay declared before m_dir: members are initialised in declaration order, and m_dir
        // takes its value from this one.
        TestSupport::ScratchDir m_scratch{"deviceinfo"};
        const fs::path m_dir = m_scratch.Path();
    };

    using HardwareInformation = TempFolder;

    TEST_F(HardwareInformation, KeepsTheLastTrimmedModelName)
    {
        // The key appears twice with one colon, and the later value wins. The two lines after it
        // hold a second colon and must not replace it. The bytes C3 A9 are UTF-8 for one
        // character, U+00E9.
        const fs::path file = Write("cpuinfo",
                                    "processor\t: 0\n"
                                    "model name\t: First CPU\n"
                                    "flags\t\t: fpu vme\n"
                                    "model name\t:   Caf\xC3\xA9 EPYC 7B13  \n"
                                    "model name : with : colon\n"
                                    "model name::double\n");
        const Platform::HardwareInformation info = Platform::detail::GetHardwareInformationFrom(file);
        EXPECT_EQ(L"Caf\u00E9 EPYC 7B13", info.m_cpuModel);
        EXPECT_EQ(L"", info.m_cpuVendor);
        EXPECT_EQ(L"not implemented", info.m_videoAdapter);
        EXPECT_EQ(L"not implemented", info.m_soundAdapter);
        EXPECT_EQ(L"", info.m_systemManufacturer);
    }

    TEST_F(HardwareInformation, OddLinesAreSkippedOrReadWithoutHarm)
    {
        // A later empty value replaces an earlier one, so "A" followed by nothing gives an empty
        // model. The length 16 carries the text past its null character up to the newline. A stray
        // byte on another line does no harm, while one inside the value becomes U+FFFD.
        const struct
        {
            std::string content;
            std::wstring model;
        } cases[] = {
            {"", L""},
            {"\n\n\n", L""},
            {":\n::\n", L""},
            {"model name\n", L""},
            {"model name: A\nmodel name:\n", L""},
            {"model name: A\r\n", L"A"},
            {"model name: no newline at the end", L"no newline at the end"},
            {std::string("model name: A\0B\n", 16), std::wstring(L"A\0B", 3)},
            {std::string(1 << 20, 'x') + "\nmodel name: after a long line\n", L"after a long line"},
            {"\xFF\xFE: \x80\nmodel name: \xC3 broken\n", L"\uFFFD broken"},
        };
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        {
            const fs::path file = Write("cpuinfo" + std::to_string(i), cases[i].content);
            EXPECT_EQ(cases[i].model, Platform::detail::GetHardwareInformationFrom(file).m_cpuModel) << "case " << i;
        }
    }

    TEST_F(HardwareInformation, MissingOrUnreadableFileGivesEmptyModel)
    {
        const Platform::HardwareInformation info = Platform::detail::GetHardwareInformationFrom(m_dir / "absent");
        EXPECT_EQ(L"", info.m_cpuModel);
        EXPECT_EQ(L"not implemented", info.m_videoAdapter);
        // The folder itself exists but can't be read as text, which must give the same empty model
        // as a missing file.
        EXPECT_EQ(L"", Platform::detail::GetHardwareInformationFrom(m_dir).m_cpuModel);
    }

    TEST(DriveInfo, TypeTexts)
    {
        // The named types are single bits. 3 is 1 and 2 together and 24 is 8 and 16 together, so
        // both must give "Unknown" rather than the first bit that matches.
        const std::pair<int, const wchar_t*> cases[] = {
            {1, L"Removable"}, {2, L"Fixed"},   {4, L"Remote"},  {8, L"CD-Rom"},
            {16, L"RAM"},      {3, L"Unknown"}, {0, L"Unknown"}, {24, L"Unknown"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.second, Platform::DriveInfo::TypeToString(static_cast<Platform::DriveInfo::Type>(c.first)));
        }
    }

    TEST(DriveInfo, TextShowsSizesWithBinaryPrefixes)
    {
        Platform::DriveInfo drive;
        drive.m_name = L"/mnt/data";
        drive.m_type = Platform::DriveInfo::Remote;
        // The suffix makes the product 64 bits wide: 3221225472 doesn't fit a 32-bit int. 1536 *
        // 1024 is one and a half times 1024 * 1024, hence "1.5M", and 1000 stays below 1024, so it
        // is shown without prefix or decimals.
        drive.m_totalBytes = 3ull * 1024 * 1024 * 1024;
        drive.m_freeBytes = 1536ull * 1024;
        drive.m_availableBytes = 1000;
        EXPECT_EQ(L"Drive /mnt/data Remote, total space: 3.0G, free space: 1.5M, available: 1000", drive.ToString());
    }

    TEST(DeviceInfo, FixedAnswersOfThisPlatform)
    {
        EXPECT_EQ(L"UNIX", Platform::GetComputerName());
        EXPECT_EQ(L"OXUser", Platform::GetComputerUserName(true));
        EXPECT_EQ(L"", Platform::GetComputerDomain());
        EXPECT_EQ(1052, Platform::GetLanguageSystem());
        EXPECT_EQ(1052, Platform::GetLanguageUser());
        EXPECT_EQ(L"ENU", Platform::GetLocaleCountry());
        EXPECT_EQ(static_cast<std::int64_t>(::getpid()), Platform::GetOwnPID());
        EXPECT_EQ(nullptr, Platform::CreateProcSnapshot());
        // An odd number, so rounding to any even boundary would show.
        EXPECT_EQ(12345ul, Platform::PlatformDataAlign(12345ul));
        EXPECT_FALSE(Platform::CreateGlobalHotkey(Platform::HotKeyDescriptor(), {}, {}));
        EXPECT_EQ(0, Platform::CreateLegacySoftPhoneLocker()->Status());
        const Platform::MonitorInfo monitor = Platform::GetPrimaryMonitor();
        EXPECT_EQ(0, monitor.m_width);
        EXPECT_EQ(0, monitor.m_height);
    }

    TEST(DeviceInfo, SystemLocaleGivesItsOwnFormats)
    {
        // The locale is passed in, so the machine's own settings play no part. The expected
        // formats are asked from Qt instead of written out, as its locale data may differ between
        // versions.
        const Platform::SystemLocale locale(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(QLocale(QLocale::German, QLocale::Germany).dateFormat(QLocale::ShortFormat),
                  locale.DateFormat(QLocale::ShortFormat));
        EXPECT_EQ(QLocale(QLocale::German, QLocale::Germany).timeFormat(QLocale::LongFormat),
                  locale.TimeFormat(QLocale::LongFormat));
    }

    TEST(DeviceInfoDeathTest, UnimplementedFunctionsEndTheProcess)
    {
        const std::function<void()> calls[] = {
            [] { Platform::OpenUrl("https://example.com"); },
            [] { Platform::ExecuteAssociation("/tmp/log.txt", L""); },
            [] { Platform::ExecuteAssociationTrackable("/tmp/log.txt", L""); },
            [] { Platform::GetCurrentProcessThreadCount(); },
            [] { Platform::OpenStdIOFile("/tmp/log.txt", "r"); },
        };
        for (const auto& call : calls)
        {
            // Each call runs in a child process, so the loop goes on after it dies. A call that
            // returned, or left with an ordinary exit code, would fail the check.
            EXPECT_EXIT(call(), ::testing::KilledBySignal(SIGTERM), "Unimplemented!");
        }
    }
}  // namespace
