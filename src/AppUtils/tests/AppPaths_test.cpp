/*
 * Checks which folders AppPaths derives from company, app and data names, a running mode, a
 * sub-folder name and a description of the system, and which of them it creates on disk. The tests
 * take an AppPathsSystem from Linux() or DellThin(), whose roots lie in the fixture's scratch
 * folder, pass it as the last constructor argument and compare the answers with paths put together
 * by hand. The constructor itself makes the data folder, so a folder that cannot be made shows up
 * there, while an unsupported mode shows up only when a path is asked for.
 */
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppPaths.h"
#include "Platform/OsVersion.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::AppPaths;
    using AppUtils::TamselAppMode;

    class AppPathsTest : public testing::Test
    {
    protected:
        AppPathsTest() : m_scratch("apppaths") {}

        // The share folder is only named here, not created, so a test that finds it on disk knows
        // that AppPaths made it.
        AppUtils::AppPathsSystem Linux() const
        {
            AppUtils::AppPathsSystem system;
            system.m_osKind = Platform::OsVersionInfo::c_kindLinux;
            system.m_genericRoot = m_scratch.Path() / "share";
            return system;
        }

        // Keeps the generic root from Linux() and adds m_fsRoot, which is put in front of the
        // absolute thin-client folder. Without it the path would start at the real /compat, as
        // OsSpecificRootByModeAndSystem shows.
        AppUtils::AppPathsSystem DellThin() const
        {
            AppUtils::AppPathsSystem system = Linux();
            system.m_osKind = Platform::OsVersionInfo::c_kindDellThin;
            system.m_fsRoot = m_scratch.Path() / "thin";
            return system;
        }

        TestSupport::ScratchDir m_scratch;
    };

    TEST_F(AppPathsTest, MediaHostOnLinux)
    {
        // Empty company, app and data names add no path component, so the mode's folder follows
        // the root directly.
        const AppPaths paths(L"", L"", L"", TamselAppMode::VdiModulePelion, L"Universal", Linux());
        const fs::path data = m_scratch.Path() / "share" / "OxAppVdiModule" / "Universal";
        EXPECT_EQ(data, paths.DataPath());
        EXPECT_EQ(data / "CrashReports", paths.ReportPath());
        EXPECT_TRUE(fs::is_directory(data));
        // The report path is only computed; making the data folder does not make CrashReports.
        EXPECT_FALSE(fs::exists(paths.ReportPath()));
        EXPECT_TRUE(paths.CanWorkWithoutWritingToDisk());
        EXPECT_EQ(L"mode: VdiModulePelion\ncompanyName: \nappName: \nappDataName: \ndataPath: " + data.wstring() +
                      L"\nreportPath: " + (data / "CrashReports").wstring() + L"\n",
                  paths.ToString());
    }

    TEST_F(AppPathsTest, MediaHostOnDellThinOs)
    {
        const AppPaths paths(L"", L"", L"", TamselAppMode::VdiModulePelion, L"Universal", DellThin());
        // Written without a leading slash so that it is appended below the thin folder.
        const fs::path root = m_scratch.Path() / "thin" / "compat/linux/var/log/diravaraze";
        EXPECT_EQ(root / "OxAppVdiModule" / "Universal", paths.DataPath());
        EXPECT_EQ(root / "OxAppVdiModule" / "Universal" / "CrashReports", paths.ReportPath());
        EXPECT_TRUE(fs::is_directory(root));
        EXPECT_TRUE(fs::is_directory(paths.DataPath()));
        EXPECT_FALSE(fs::exists(paths.ReportPath()));
        // DellThin() sets the generic root too, so its absence on disk proves that the OS-specific
        // root replaced it.
        EXPECT_FALSE(fs::exists(m_scratch.Path() / "share"));
    }

    TEST_F(AppPathsTest, OsSpecificRootByModeAndSystem)
    {
        // m_fsRoot keeps its default here, so the bare absolute folders come back.
        AppUtils::AppPathsSystem thin;
        thin.m_osKind = Platform::OsVersionInfo::c_kindDellThin;
        EXPECT_EQ(fs::path("/compat/linux/var/log/diravaraze/"),
                  *AppUtils::GetOSSpecificRootAppDataDirectory(TamselAppMode::VdiModulePelion, thin));
        for (TamselAppMode mode : {TamselAppMode::Softphone, TamselAppMode::Bridge, TamselAppMode::VdiModule})
        {
            EXPECT_EQ(fs::path("/compat/linux/var/log/velmoraphone/"),
                      *AppUtils::GetOSSpecificRootAppDataDirectory(mode, thin));
        }
        // On Linux there is no OS-specific root, which leaves m_genericRoot to be used.
        EXPECT_FALSE(AppUtils::GetOSSpecificRootAppDataDirectory(TamselAppMode::VdiModulePelion, Linux()));

        const AppPaths vdi(L"", L"", L"", TamselAppMode::VdiModule, L"", DellThin());
        EXPECT_EQ(m_scratch.Path() / "thin" / "compat/linux/var/log/velmoraphone" / "OxSpVdiModule", vdi.DataPath());
    }

    TEST_F(AppPathsTest, NamesAreCleanedAndNotRepeated)
    {
        EXPECT_EQ(L"Velmora Inc", AppPaths::PrepareFileName(L"Velmora, Inc."));
        // Characters that are not allowed are dropped, not replaced: the ampersand, both slashes,
        // the colon and the accented letter vanish, while the space stays.
        EXPECT_EQ(L"ATT 2", AppPaths::PrepareFileName(L"AT&T 2/\\:\u00e9"));

        // Removing the ampersand leaves the spaces on both sides of it, hence the double space in
        // the folder name. Equal app and data names give one Phone folder, and Softphone adds no
        // folder of its own.
        const AppPaths same(L"Velmora & Co.", L"Phone", L"Phone", TamselAppMode::Softphone, L"", Linux());
        EXPECT_EQ(m_scratch.Path() / "share" / "Velmora  Co" / "Phone", same.DataPath());
        EXPECT_EQ(L"Velmora  Co", same.CompanyName());
        EXPECT_EQ(same.DataPath() / "CrashReports", same.ReportPath());
        EXPECT_FALSE(same.CanWorkWithoutWritingToDisk());

        // Different app and data names nest, and the mode folder and the sub-folder follow them:
        // share/Phone/Data/Bridge/Mapi64.
        const AppPaths different(L"", L"Phone", L"Data", TamselAppMode::Bridge, L"Mapi64", Linux());
        const fs::path base = m_scratch.Path() / "share" / "Phone" / "Data";
        EXPECT_EQ(base / "Bridge" / "Mapi64", different.DataPath());
        EXPECT_EQ(base / "Bridge" / "Mapi64" / "CrashReports", different.ReportPath());
        EXPECT_TRUE(fs::is_directory(base / "Bridge" / "Mapi64"));
    }

    TEST_F(AppPathsTest, ExplicitDataFolder)
    {
        const fs::path explicitDir = m_scratch.Path() / "elsewhere" / "MyData";
        // A leading colon marks the data name as a full path. Root, company and app name then play
        // no part in it, and AppDataName() is its last component.
        const AppPaths paths(L"Co", L"App", L":" + explicitDir.wstring(), TamselAppMode::Softphone, L"", Linux());
        EXPECT_EQ(explicitDir, paths.DataPath());
        EXPECT_EQ(L"MyData", paths.AppDataName());
        EXPECT_TRUE(fs::is_directory(explicitDir));
    }

    TEST_F(AppPathsTest, PerModeAnswersWithAndWithoutSubFolder)
    {
        // One object answers for the other modes as well as its own. The main app has no mode
        // folder, so its reports go straight below the root.
        const AppPaths plain(L"", L"", L"", TamselAppMode::VdiModulePelion, L"", Linux());
        const fs::path base = m_scratch.Path() / "share";
        EXPECT_EQ(base / "OxAppVdiModule", plain.VdiPelionAppDataPath());
        EXPECT_EQ(base / "OxSpVdiModule", plain.VdiAppDataPath());
        EXPECT_EQ(base / "Bridge", plain.BridgeAppDataPath());
        EXPECT_EQ(base / "CrashReports", plain.MainAppReportPath());
        EXPECT_EQ(base / "Bridge" / "CrashReports", plain.BridgeAppReportPath());

        const AppPaths sub(L"", L"", L"", TamselAppMode::VdiModule, L"Citrix", Linux());
        EXPECT_EQ(base / "OxSpVdiModule" / "Citrix" / "CrashReports", sub.VdiAppReportPath());
        EXPECT_EQ(base / "OxAppVdiModule" / "Citrix" / "CrashReports", sub.VdiPelionAppReportPath());
        EXPECT_TRUE(fs::is_directory(base / "OxSpVdiModule" / "Citrix"));
        // Asking for another mode's path creates nothing; only the folder of the object's own mode
        // was made.
        EXPECT_FALSE(fs::exists(base / "OxAppVdiModule" / "Citrix"));
    }

    TEST_F(AppPathsTest, FailuresByMode)
    {
        // A regular file where the root folder should be: nothing can be created below it.
        const fs::path blocker = m_scratch.Path() / "blocker";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // AppPaths meets it.
        std::ofstream(blocker.string()) << "x";
        AppUtils::AppPathsSystem blocked = Linux();
        blocked.m_genericRoot = blocker / "share";

        // This is the mode for which CanWorkWithoutWritingToDisk() is true: the failed folder is
        // tolerated, whereas Softphone below throws.
        EXPECT_NO_THROW(AppPaths(L"", L"", L"", TamselAppMode::VdiModulePelion, L"Universal", blocked));
        try
        {
            AppPaths(L"Co", L"", L"", TamselAppMode::Softphone, L"", blocked);
            ADD_FAILURE() << "no failure";
        }
        catch (const std::runtime_error& e)
        {
            // Only the beginning of the message is fixed; the text after the last quote is left
            // open.
            EXPECT_EQ(0u, std::string(e.what()).find("Unable to create path \"" + (blocker / "share" / "Co").string() +
                                                     "\" with error 20 \""))
                << e.what();
        }

        AppUtils::AppPathsSystem noRoot = Linux();
        noRoot.m_genericRoot.clear();
        try
        {
            AppPaths(L"", L"", L"", TamselAppMode::VdiModule, L"", noRoot);
            ADD_FAILURE() << "no failure";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("Unable to obtain user's path", e.what());
        }

        // Construction passes with a mode value that has no paths; the error comes from the
        // getters, while CanWorkWithoutWritingToDisk() still answers false.
        const AppPaths odd(L"", L"", L"", static_cast<TamselAppMode>(7), L"", Linux());
        EXPECT_THROW(odd.DataPath(), std::runtime_error);
        try
        {
            odd.ReportPath();
            ADD_FAILURE() << "no failure";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("Incorrect running mode.", e.what());
        }
        EXPECT_FALSE(odd.CanWorkWithoutWritingToDisk());
    }
}  // namespace
