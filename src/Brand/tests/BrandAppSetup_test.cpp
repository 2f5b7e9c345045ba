/*
 * Checks the brand as the application set-up sees it, first through the adapter made by
 * CreateAppBrand and then through a whole set-up. Both tests write the fixture brand file into a
 * scratch directory. The second one runs in a child process, where CheckInChild turns a failed
 * check into a non-zero exit code that the parent notices.
 */
#include <cstdlib>
#include <iostream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfigInstance.h"
#include "Brand/BrandAppSetup.h"
#include "Brand/tests/BrandFixture.h"
#include "TamselAppSetup/AppSetup.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // Checks made in the child process (the set-up exists once per process) report here.
    void CheckInChild(bool ok, const char* what)
    {
        // A gtest expectation that fails in the child would not be recorded in the parent, so the
        // exit code carries the result and stderr the reason. std::_Exit ends the process at once,
        // without running static destructors.
        if (!ok)
        {
            std::cerr << "check failed: " << what << std::endl;
            std::_Exit(1);
        }
    }

    TEST(BrandAppSetup, AdapterGivesWhatTheSetUpReads)
    {
        TestSupport::ScratchDir scratch("brandsetup");
        const fs::path path = scratch.Path() / "brand.ini";
        BrandTest::WriteFile(path, BrandTest::FixtureBytes());
        const std::unique_ptr<TamselAppSetup::IAppBrand> brand = Brand::CreateAppBrand(path.wstring());
        EXPECT_EQ(brand->Subst(L"<CompanyName>/<ProgramAlias>"), L"Acme Corp/Acme Phone");
        EXPECT_EQ(brand->CommonAppDataPath(), L"Acme Phone");
        const TamselAppSetup::IAppBrand::Brand current = brand->CurrentBrand();
        EXPECT_EQ(current.platformServer, "https://platform.example/");
        EXPECT_EQ(current.urlUpdateServer, "https://update.example/");
        EXPECT_FALSE(current.syncLanguages);
        EXPECT_TRUE(current.dataCollectionEnabled);
        // The file holds this word as the Windows-1251 bytes D2 E5 F1 F2; the adapter hands out
        // the same four letters in two bytes each.
        EXPECT_EQ(current.dataCollectionPath, "/var/dc-\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82");  // UTF-8 now
    }

    // The set-up of mode Softphone finds the registered factory and takes its names and folders
    // from the brand.
    TEST(BrandAppSetup, SoftphoneSetUpReadsTheBrandThroughTheFactory)
    {
        TestSupport::ScratchDir scratch("brandsetup");
        fs::create_directories(scratch.Path() / "bin");
        fs::create_directories(scratch.Path() / "Resources");
        BrandTest::WriteFile(scratch.Path() / "bin" / "config.ini", "MaxLogsFiles=5\n");
        // The brand file lies in Resources, next to bin and not in it, while the set-up below is
        // given only the bin directory.
        BrandTest::WriteFile(scratch.Path() / "Resources" / "brand.ini", BrandTest::FixtureBytes());
        // The environment variable and the set-up instance exist only in the child. The mode
        // fields are changed after construction, so the set-up sees Softphone and no VDI mode.
        // Exit code 0 is reached only when each check has passed; the empty pattern accepts
        // whatever is on stderr.
        EXPECT_EXIT(
            {
                ::setenv("XDG_DATA_HOME", (scratch.Path() / "share").c_str(), 1);
                TamselAppSetup::AppSetupParams params(L"config.ini", L"", L"", AppUtils::TamselAppMode::VdiModulePelion,
                                                      TamselAppSetup::VdiMode::VMware, scratch.Path() / "bin");
                params.m_appMode = AppUtils::TamselAppMode::Softphone;
                params.m_vdiMode = boost::none;
                const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstanceSet(params);
                CheckInChild(setup.BrandConfigAvailable(), "brand available");
                CheckInChild(setup.BrandConfig().Subst(L"<CompanyName>") == L"Acme Corp", "company name");
                CheckInChild(setup.Paths().DataPath() == scratch.Path() / "share" / "Acme Corp" / "Acme Phone",
                             "data path from the brand");
                CheckInChild(setup.GetDefaultPlatformServer() == "https://platform.example/", "platform server");
                CheckInChild(setup.UrlUpdateServer() == "https://update.example/", "update server");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}  // namespace
