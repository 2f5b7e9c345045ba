/*
 * Checks the set-up at three levels: parameters and pure functions in the test process, the whole
 * set-up in child processes, and a complete application start that fails on a bad configuration.
 * The set-up and the configuration exist once per process, so tests that make them do so inside
 * EXPECT_EXIT, and the child ends with its state. A child reports through its exit status and
 * standard error, which the parent compares with what it expects. Files are written by the parent
 * into a scratch folder before the child starts.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppStart.h"
#include "AppUtils/ResourcesRouter.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/AppEntry.h"

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::TamselAppMode;
    using TamselAppSetup::AppSetupParams;
    using TamselAppSetup::BridgeType;
    using TamselAppSetup::VdiMode;

    // The company and application names are empty, as a VDI mode has no brand to supply them and
    // AppPaths then decides the folder name.
    AppSetupParams MediaHostParams(const fs::path& exeDir, VdiMode vdi = VdiMode::VMware)
    {
        return AppSetupParams(L"config.ini", L"", L"", TamselAppMode::VdiModulePelion, vdi, exeDir);
    }

    // Checks made in a child process (the set-up exists once per process) report here.
    void Check(bool ok, const char* what)
    {
        // A gtest expectation that fails in a child would not reach the parent. Status 1 is
        // expected by no test, so the EXPECT_EXIT around it fails and prints the text from
        // standard error.
        if (!ok)
        {
            std::cerr << "check failed: " << what << std::endl;
            std::_Exit(1);
        }
    }

    // A hard assertion ends the process with SIGTERM and writes its condition to standard error,
    // which the patterns match. Each statement runs in a child, so params in this process changes
    // only through the assignments between them.
    TEST(AppSetupParamsDeathTest, CombinationsAndGetters)
    {
        // Softphone is not a VDI mode, so the constructor stops at its first assertion, before the
        // check of the whole state.
        EXPECT_EXIT(AppSetupParams(L"config.ini", L"", L"", TamselAppMode::Softphone, VdiMode::VMware, "/tmp"),
                    testing::KilledBySignal(SIGTERM), "IsVdi\\(\\)");

        AppSetupParams params = MediaHostParams("/tmp");
        EXPECT_EQ(VdiMode(VdiMode::VMware), params.GetVdiMode());
        EXPECT_EXIT(params.GetBridgeType(), testing::KilledBySignal(SIGTERM),
                    "m_appMode == TamselAppMode::Bridge");
        // The public field is set directly, which gives a VDI mode with a bridge type, a state the
        // constructor cannot produce.
        params.m_bridgeType = BridgeType(BridgeType::Mapi32);
        EXPECT_EXIT(params.AssertInvalidState(), testing::KilledBySignal(SIGTERM),
                    "\\( IsVdi\\(\\) && m_vdiMode && !m_bridgeType \\)");
        params.m_bridgeType = boost::none;
        // m_vdiMode still holds VMware here; the getter refuses because of the mode alone.
        params.m_appMode = TamselAppMode::Bridge;
        EXPECT_EXIT(params.GetVdiMode(), testing::KilledBySignal(SIGTERM), "IsVdi\\(\\)");
    }

    TEST(AppSetupPaths, RelativePathsAndSubFolders)
    {
        EXPECT_EQ(L"Mapi64", TamselAppSetup::BridgePaths::GetBridgeRelativePathByType(BridgeType::Mapi64));
        EXPECT_EQ(L"Citrix", TamselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::Citrix));
        EXPECT_EQ(L"VMware", TamselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::VMware));

        struct Case
        {
            TamselAppMode mode;
            VdiMode vdi;
            bool winOrLinux;
            const wchar_t* subFolder;
        };
        // The first two rows differ only in the platform flag, which shows that "Universal"
        // depends on it. The NonActive row has to give an empty text without reaching the
        // assertion of GetVdiRelativePathByType, and the last row shows that VdiModule keeps
        // "VMware" even with the flag set.
        const Case cases[] = {
            {TamselAppMode::VdiModulePelion, VdiMode::VMware, true, L"Universal"},
            {TamselAppMode::VdiModulePelion, VdiMode::VMware, false, L"VMware"},  // macOS
            {TamselAppMode::VdiModulePelion, VdiMode::Citrix, true, L"Citrix"},
            {TamselAppMode::VdiModulePelion, VdiMode::NonActive, true, L""},
            {TamselAppMode::VdiModule, VdiMode::VMware, true, L"VMware"},
        };
        for (const Case& c : cases)
        {
            AppSetupParams params(L"config.ini", L"", L"", c.mode, c.vdi, "/tmp");
            EXPECT_EQ(c.subFolder, TamselAppSetup::detail::SubFolder(params, c.winOrLinux));
        }
    }

    // SubFolder never passes these two values on, so the assertions are reached only by a direct
    // call.
    TEST(AppSetupPathsDeathTest, NoPathForNoneAndNonActive)
    {
        EXPECT_EXIT(TamselAppSetup::BridgePaths::GetBridgeRelativePathByType(BridgeType::None),
                    testing::KilledBySignal(SIGTERM), "t != BridgeType::None");
        EXPECT_EXIT(TamselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::NonActive),
                    testing::KilledBySignal(SIGTERM), "t != VdiMode::NonActive");
    }

    TEST(AppSetupSettings, LogProfile)
    {
        struct Case
        {
            bool dellThin;
            int files, sizeMb, diskMb;
            int expFiles, expSizeMb, expDiskMb;
        };
        // The first and third rows have no options and show the limits of each platform. The
        // second replaces one value and leaves the other two, and in the last -1 counts as not set
        // while 100 and 1 replace 750 and 0.
        const Case cases[] = {
            {true, 0, 0, 0, 20, 60, 512},
            {true, 5, 0, 0, 5, 60, 512},
            {false, 0, 0, 0, 20, 750, 0},
            {false, -1, 100, 1, 20, 100, 1},
        };
        for (const Case& c : cases)
        {
            const TamselAppSetup::AppLogProfile p =
                TamselAppSetup::detail::MakeLogProfile(c.dellThin, c.files, c.sizeMb, c.diskMb);
            EXPECT_EQ(c.expFiles, p.maxLogsFiles);
            EXPECT_EQ(c.expSizeMb, p.maxLogsSizeMb);
            EXPECT_EQ(c.expDiskMb, p.minDiskSpaceToLogMb);
        }
    }

    TEST(AppSetupSettings, PlatformServers)
    {
        const TamselAppSetup::AppSetup::PlatformServers expected = {{"Main", "srv-a"}, {"srv-b", "srv-b"}};
        // Covers blanks around both parts, an empty record between two separators, a record
        // without a name and a trailing separator in one text.
        EXPECT_EQ(expected, TamselAppSetup::detail::ParsePlatformServers(" Main = srv-a;;srv-b ;"));
        // A text of separators only is an empty list and not an error; GetDefaultPlatformServer is
        // the one that refuses an empty list.
        EXPECT_TRUE(TamselAppSetup::detail::ParsePlatformServers(";").empty());
        // The list comes from config.ini or the brand file: a record of three parts is an error
        // that names it, not a stop.
        for (const char* text : {"a=b=c", "Main = srv-a; x = y = z"})
        {
            try
            {
                TamselAppSetup::detail::ParsePlatformServers(text);
                // Reached only when the parse does not throw.
                ADD_FAILURE() << "accepted '" << text << "'";
            }
            catch (const RUV::Exception& e)
            {
                EXPECT_NE(std::wstring::npos, e.Message().find(L"Incorrect platform server record '")) << text;
                // The record is quoted as it was split, without trimming, so the second text gives
                // ' x = y = z' with its leading blank. The first character tells which of the two
                // texts is under test.
                EXPECT_NE(std::wstring::npos, e.Message().find(text[0] == 'a' ? L"'a=b=c'" : L"' x = y = z'")) << text;
            }
        }
    }

    // Gives each test its own folder with "bin" as the program folder and "share" as the root of
    // the data. The helpers that make a set-up are meant for a child process only.
    class AppSetupProcess : public testing::Test
    {
    protected:
        AppSetupProcess() : m_scratch("appsetup")
        {
            // The folder has to exist before WriteConfig opens a file in it, since the stream does
            // not create folders.
            fs::create_directories(m_scratch.Path() / "bin");
        }

        void WriteConfig(const std::string& text) const
        {
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before a child reads it. Opening truncates the file, which lets a loop write one
            // configuration after another.
            std::ofstream((m_scratch.Path() / "bin" / "config.ini").string()) << text;
        }

        // The media host's set-up with its data under the scratch folder.
        void SetUpMediaHost(VdiMode vdi = VdiMode::VMware) const
        {
            ::setenv("XDG_DATA_HOME", (m_scratch.Path() / "share").c_str(), 1);
            // XDG_DATA_HOME is set first because the paths are worked out during this call.
            TamselAppSetup::AppSetupInstanceSet(MediaHostParams(m_scratch.Path() / "bin", vdi));
        }

        // The media host's whole start with an "app" entry that makes the media host's set-up, every
        // log record going to standard error. Ends the process.
        void RunMediaHost(const std::string& exe) const;

        // Made in the parent; children end by _Exit or by a signal and do not run its destructor,
        // so the folder outlives them.
        TestSupport::ScratchDir m_scratch;
    };

    TEST_F(AppSetupProcess, MediaHostSetUp)
    {
        // The bad server list does not hinder the set-up, because the text is parsed only when the
        // list is asked for.
        WriteConfig("MaxLogsFiles=5\nPlatformSslCertValidationMode=Forced\nPlatformServer=a=b=c\n");
        // The set-up uses VdiModulePelion with VMware, so on this platform the last folder is
        // "Universal" and not "VMware".
        const fs::path data = m_scratch.Path() / "share" / "OxAppVdiModule" / "Universal";
        EXPECT_EXIT(
            {
                Check(!TamselAppSetup::AppSetupInstanceInitialized(), "no set-up before");
                SetUpMediaHost();
                const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstance();
                Check(TamselAppSetup::AppSetupInstanceInitialized(), "set-up exists");
                Check(AppUtils::AppConfigInstanceInitialized(), "configuration exists");
                Check(!setup.BrandConfigAvailable(), "no brand");
                Check(setup.Paths().DataPath() == data, "data path");
                Check(fs::is_directory(data), "data folder made");
                Check(!fs::exists(setup.Paths().ReportPath()), "no report folder");
                Check(AppUtils::CreateEnv()->m_dataPath == data, "environment record");
                const TamselAppSetup::AppLogProfile profile = setup.GetLogProfile();
                Check(profile.maxLogsFiles == 5 && profile.maxLogsSizeMb == 750 && profile.minDiskSpaceToLogMb == 0,
                      "log profile");
                Check(setup.GetSslValidationMode() == TamselAppSetup::SslValidationMode::Forced, "ssl mode");
                bool refused = false;
                try
                {
                    // The option is not empty, so the brand is not asked for; in this mode
                    // BrandConfig() would stop the process instead of throwing.
                    setup.GetDefaultPlatformServer();
                }
                catch (const RUV::Exception&)
                {
                    // The exception is noted here and checked after the block, so a call that
                    // returns normally is also caught.
                    refused = true;
                }
                Check(refused, "a bad platform server list is an error");
                const std::vector<Utils::Path>& roots = AppUtils::ResourcesRouter::Instance().Paths();
                Check(roots.size() == 3 && roots[0].Text() == ":/brand" && roots[1].Text() == ":/" &&
                          roots[2].Text() == QString::fromStdString((m_scratch.Path() / "bin" / "../Resources/").string()),
                      "router roots");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    // No config.ini is written, which a VDI mode accepts, and every option keeps its default. The
    // second set-up then stops at its first assertion. A failed check before it would end the
    // child with status 1 instead of the signal.
    TEST_F(AppSetupProcess, CitrixWithoutConfigFileAndSecondSetUp)
    {
        EXPECT_EXIT(
            {
                SetUpMediaHost(VdiMode::Citrix);
                const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstance();
                Check(setup.Paths().DataPath() == m_scratch.Path() / "share" / "OxAppVdiModule" / "Citrix",
                      "data path");
                Check(setup.GetSslValidationMode() == TamselAppSetup::SslValidationMode::Default, "ssl mode");
                SetUpMediaHost();
            },
            testing::KilledBySignal(SIGTERM), "!g_pAppSetup");
    }

    TEST_F(AppSetupProcess, SslModeIsCaseSensitive)
    {
        // Only the case of the first letter differs from the value "Forced", which MediaHostSetUp
        // shows to be accepted.
        WriteConfig("PlatformSslCertValidationMode=forced\n");
        EXPECT_EXIT(
            {
                SetUpMediaHost();
                Check(TamselAppSetup::AppSetupInstance().GetSslValidationMode() ==
                          TamselAppSetup::SslValidationMode::Default,
                      "ssl mode");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(AppSetupProcess, ConfigFailuresAreShownAndPassOn)
    {
        struct Case
        {
            const char* title;
            const char* content;
            const char* message;  // regular expression of the standard error text
        };
        // The bad key stands on the second line and is reported at 1; the section header stands on
        // the third and is reported at 2.
        const Case cases[] = {
            // Lines are counted from 0, as the INI reader reports them.
            {"bad value", "// comment\nMaxLogsFiles=many\n",
             "Config file '.*/bin/config.ini', key 'MaxLogsFiles' at 1: Can't cast .* value 'many'"},
            {"does not parse", "LogToCout=1\n\n[section]\n",
             "Config file '.*/bin/config.ini': Sections not allowed at 2; data: \\[section\\]"},
        };
        for (const Case& c : cases)
        {
            // Adds the title to a failure message, as both rows run through the same lines below.
            SCOPED_TRACE(c.title);
            WriteConfig(c.content);
            // The status tells the outcomes apart: 3 means that the exception arrived and all
            // checks held, 1 that a check failed and 0 that the set-up accepted the file.
            EXPECT_EXIT(
                {
                    const auto capture = OxLogV2Test::CaptureAll();
                    try
                    {
                        SetUpMediaHost();
                    }
                    catch (const std::exception&)
                    {
                        // The failure comes from the configuration, before an AppSetup is
                        // constructed, so neither of the two instances may exist.
                        Check(!AppUtils::AppConfigInstanceInitialized(), "no configuration kept");
                        Check(!TamselAppSetup::AppSetupInstanceInitialized(), "no set-up kept");
                        // The capture sees the log record, while the message pattern of
                        // EXPECT_EXIT sees the text on standard error; together they cover both
                        // places a failure is written to.
                        Check(OxLogV2Test::Contains(capture->m_texts, L"Error|R.Loading|Config file '"),
                              "loading log record");
                        std::_Exit(3);
                    }
                    std::_Exit(0);
                },
                testing::ExitedWithCode(3), c.message);
        }
    }

    // Every record as one line of standard error, written at once: what the process logged shows
    // beside what it wrote there itself, in order, and survives its abrupt end.
    class LinesToStderr : public OxLogV2::IOutputDevice
    {
    public:
        // The path type serves only to convert the wide text to narrow; the text is not a path.
        void Write(const std::wstring& text) override { std::cerr << fs::path(text).string() << std::endl; }
    };

    void AppSetupProcess::RunMediaHost(const std::string& exe) const
    {
        // Clearing first leaves standard error as the only direction, so each record appears there
        // once, in the form LineFormatter gives it.
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            dirs.Add("stderr", boost::make_shared<OxLogV2Test::LineFormatter>(), boost::make_shared<LinesToStderr>());
        });
        // Registers the entry that AppStart is to run. On a bad configuration SetUpMediaHost
        // throws, the return of 0 is not reached, and the common start-up has to turn the
        // exception into a failure status.
        Utils::detail::AppEntryAdd(
            "app",
            [this](const Utils::ArgStringList&) {
                SetUpMediaHost();
                return 0;
            },
            true);
        // The array has the form main gets, with a null pointer after the last argument. The
        // const_cast is needed because that form has no const.
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        // _Exit passes the status on at once, without running static destructors in the child.
        std::_Exit(AppUtils::AppStart(1, argv));
    }

    // The media host's road: the common start-up, then the entry "app", whose bootstrap makes the
    // set-up first. A config.ini that cannot be used ends the process with a failure status; the
    // file, the key with its line and the reason go to standard error and to the loading log.
    TEST_F(AppSetupProcess, MediaHostEndsOnABadConfig)
    {
        WriteConfig("// comment\nMaxLogsFiles=many\n");
        // Serves only as argv[0]; no file of that name is written.
        const std::string exe = (m_scratch.Path() / "bin" / "mediahost").string();
        // Accepts any end except a normal exit with 0, so both a non-zero status and a signal
        // count as failure.
        const auto failed = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
        // The order in the pattern is the order of the writes: the start record of main(), then
        // the plain text from ReportConfigFailure, then its log record. [^\n]* keeps those parts
        // of the match within one line, so the message has to be found twice, once without and
        // once with the "Error|R.Loading|" prefix.
        EXPECT_EXIT(RunMediaHost(exe), failed,
                    "Info\\|R\\.Loading\\|main\\(\\)\n"
                    "(.*\n)?"
                    "Config file '[^\n]*/bin/config.ini', key 'MaxLogsFiles' at 1: Can't cast [^\n]* value 'many'[^\n]*\n"
                    "Error\\|R\\.Loading\\|Config file '[^\n]*/bin/config.ini', key 'MaxLogsFiles' at 1: "
                    "Can't cast [^\n]* value 'many'");
    }
}  // namespace
