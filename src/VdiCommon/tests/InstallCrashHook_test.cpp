#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/tests/CrReportReader.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/TestHelpers.h"
#include "VdiCommon/InstallCrashHook.h"

namespace
{
    namespace fs = boost::filesystem;
    using TestSupport::ChildCheck;
    using AppUtils::TamselAppMode;

    // The set-up and the hook exist once per process: each case runs in a death-test child, which
    // reports a failed check by its exit code; the reports it leaves are checked here.
    class InstallCrashHookProcess : public testing::Test
    {
    protected:
        InstallCrashHookProcess() : m_dir("vdihook") { fs::create_directories(m_dir.Path() / "bin"); }

        void WriteConfig(const std::string& text) const
        {
            TestSupport::WriteFile(m_dir.Path() / "bin" / "config.ini", text);
        }

        // The set-up of a module of that mode with its data under the scratch folder; every record
        // from then on is captured.
        boost::shared_ptr<OxLogV2Test::TextCollector> SetUp(TamselAppMode mode) const
        {
            ::setenv("XDG_DATA_HOME", DataRoot(mode).c_str(), 1);
            TamselAppSetup::AppSetupInstanceSet(TamselAppSetup::AppSetupParams(
                L"config.ini", L"", L"", mode, TamselAppSetup::VdiMode::VMware, m_dir.Path() / "bin"));
            return OxLogV2Test::CaptureAll();
        }

        // One per mode: a death-test child runs the test body again up to its own case, the checks
        // of the earlier cases included, and must find their files.
        fs::path DataRoot(TamselAppMode mode) const
        {
            return m_dir.Path() / ("share-" + std::to_string(static_cast<int>(mode)));
        }

        static bool Logged(const OxLogV2Test::TextCollector& capture, const std::wstring& outcome)
        {
            return OxLogV2Test::Contains(capture.m_texts, L"Info|R|InstallCrashHook: " + outcome);
        }

        TestSupport::DeathTestDir m_dir;
    };

    TEST_F(InstallCrashHookProcess, DisabledByConfig)
    {
        WriteConfig("VdiCrashHookEnabled=0\n");
        EXPECT_EXIT(
            {
                const auto capture = SetUp(TamselAppMode::VdiModulePelion);
                VdiCommon::InstallCrashHook();
                ChildCheck(!CrashReporter::IsHookSet(), "no hook");
                ChildCheck(Logged(*capture, L"crash hook is disabled by config"), "record");
                ChildCheck(!Logged(*capture, L"installed"), "no installation record");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(InstallCrashHookProcess, InstalledOnceWithTheReportFolderOfTheMode)
    {
        struct Case
        {
            TamselAppMode mode;
            fs::path reportFolder;  // below the data root, before the version
        };
        const Case cases[] = {
            {TamselAppMode::VdiModulePelion, fs::path("OxAppVdiModule") / "Universal" / "CrashReports"},
            {TamselAppMode::VdiModule, fs::path("OxSpVdiModule") / "VMware" / "CrashReports"},
        };
        WriteConfig("FullCrashDump=1\n");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(AppUtils::TamselAppModeName(c.mode));
            EXPECT_EXIT(
                {
                    const auto capture = SetUp(c.mode);
                    VdiCommon::InstallCrashHook();
                    ChildCheck(CrashReporter::IsHookSet(), "hook");
                    ChildCheck(Logged(*capture, L"installed"), "installation record");
                    ChildCheck(!Logged(*capture, L"crash hook is already setup"), "not yet set up");
                    VdiCommon::InstallCrashHook();
                    ChildCheck(Logged(*capture, L"crash hook is already setup"), "second call record");
                    const bool installCrashHookInvariant = false;
                    RUV_ASSERT(installCrashHookInvariant);
                },
                testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("installCrashHookInvariant"));

            const fs::path folder = DataRoot(c.mode) / c.reportFolder / AppUtils::AppBuildInfo().DevVersion();
            const std::vector<fs::path> reports = CrReportTest::ReportFiles(folder);
            ASSERT_EQ(1u, reports.size()) << folder;
            EXPECT_EQ("installCrashHookInvariant", CrReportTest::ReadReport(reports.front()).Value("text-brief"));
        }
    }
}  // namespace
