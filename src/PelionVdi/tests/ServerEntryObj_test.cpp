// The start-up object of the media host's entries. It sets the whole process up once, so each case
// expects a fresh process (as CTest runs them): the executable's record in bin/ of a scratch
// folder, config.ini beside it, the data folder under share/.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <QCoreApplication>

#include "AppUtils/AppConfigInstance.h"
#include "CrashReporter/CrHook.h"
#include "OxLogV2/Output/LogUdpOutput.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "PelionVdi/Common/CfgParams.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

// A named namespace: the test files of the program compile together in batches.
namespace ServerEntryObjTests
{
    namespace fs = boost::filesystem;
    using PelionVdi::Common::ServerEntryObj;

    // Whether the Qt core application still existed when the UDP output went.
    bool g_udpOutputWentBeforeQtApp = false;

    // Stands for the network module's UDP log output; sends nothing.
    class EntryObjFakeUdpOutput : public OxLogV2::ILogUdpOutput
    {
    public:
        ~EntryObjFakeUdpOutput() override { g_udpOutputWentBeforeQtApp = QCoreApplication::instance() != nullptr; }
        void Write(const std::wstring&) override {}
        std::wstring Info() const override { return L"fake enabled ok"; }
        bool SetEnabled(bool) override { return true; }
    };

    boost::shared_ptr<OxLogV2::ILogUdpOutput> MakeEntryObjFakeUdpOutput(const std::string&)
    {
        return boost::make_shared<EntryObjFakeUdpOutput>();
    }

    bool HasUdpDirection()
    {
        return OxLogV2::Instance().DirectionsInfo().find(L"id 'udp'") != std::wstring::npos;
    }

    class ServerEntryObjProcess : public testing::Test
    {
    protected:
        ServerEntryObjProcess()
            : m_scratch("entryobj"),
              m_exe((fs::create_directories(Bin()), TestSupport::StandInExe(Bin() / "mediahost"))),
              m_dataHome("XDG_DATA_HOME", (m_scratch.Path() / "share").string())
        {
            m_savedUdpFactory = OxLogV2::SetLogUdpOutputFactory(&MakeEntryObjFakeUdpOutput);
        }
        ~ServerEntryObjProcess() override { OxLogV2::SetLogUdpOutputFactory(m_savedUdpFactory); }

        void SetUp() override
        {
            OX_TEST_NEEDS_OWN_PROCESS("the start-up object sets the process up (configuration, log, crash hook) "
                                      "once per process");
        }

        fs::path Bin() const { return m_scratch.Path() / "bin"; }

        void WriteConfig(const std::string& text) const { TestSupport::WriteFile(Bin() / "config.ini", text); }

        // Adds a capturing direction beside those of the log set-up.
        static boost::shared_ptr<OxLogV2Test::TextCollector> CaptureToo()
        {
            const auto out = boost::make_shared<OxLogV2Test::TextCollector>();
            OxLogV2::Instance().ChangeDirections([&out](OxLogV2::LogDirections& dirs) {
                dirs.Add("capture", boost::make_shared<OxLogV2Test::LineFormatter>(), out);
            });
            return out;
        }

        static bool StartsWith(const fs::path& path, const fs::path& folder)
        {
            return path.string().compare(0, folder.string().size() + 1, folder.string() + "/") == 0;
        }

        TestSupport::ScratchDir m_scratch;
        TestSupport::ExeNameScope m_exe;
        TestSupport::EnvVarScope m_dataHome;
        OxLogV2::LogUdpOutputFactory m_savedUdpFactory = nullptr;
    };

    TEST_F(ServerEntryObjProcess, SetsTheProcessUpAndTearsItDown)
    {
        WriteConfig("PelVdiDiscDelayMs=700\nPelVdiTransportType=Tcp\nLogToUdp=127.0.0.1:5555\n");
        auto entry = std::make_unique<ServerEntryObj>(L"config.ini");

        // Configuration and set-up, with the media host's section from config.ini.
        ASSERT_TRUE(AppUtils::AppConfigInstanceInitialized());
        ASSERT_TRUE(TamselAppSetup::AppSetupInstanceInitialized());
        EXPECT_EQ(AppUtils::TamselAppMode::VdiModulePelion, TamselAppSetup::AppSetupInstance().Params().m_appMode);
        EXPECT_EQ(Bin(), TamselAppSetup::AppSetupInstance().Params().m_exeDir);
        EXPECT_EQ(700, PelionVdi::Common::g_cfg->m_pelVdiDiscDelayMs);
        EXPECT_EQ(PelionVdi::Common::Tcp, PelionVdi::Common::CfgParams::Instance().m_pelVdiTransportType);

        // The log file in the data folder of the scratch folder, kept by the object.
        const fs::path data = TamselAppSetup::AppSetupInstance().Paths().DataPath();
        EXPECT_TRUE(StartsWith(data, m_scratch.Path())) << data;
        const fs::path logFile(Utils::WstringToUtf8(entry->LogSetup().m_logFileName));
        EXPECT_TRUE(StartsWith(logFile, data)) << logFile;
        EXPECT_TRUE(fs::exists(logFile)) << logFile;
        // The set-up's result is kept: its UDP direction lives as long as the object.
        EXPECT_TRUE(entry->LogSetup().m_udpShutdown);
        EXPECT_TRUE(HasUdpDirection());

        // Crash hook, error handling, the Qt core application on the process's arguments.
        EXPECT_TRUE(CrashReporter::IsHookSet());
        EXPECT_NE(nullptr, RUV::g_pExceptionStackTraceHook);
        ASSERT_NE(nullptr, QCoreApplication::instance());
        EXPECT_EQ(QStringList{QString::fromStdString((Bin() / "mediahost").string())},
                  QCoreApplication::arguments());

        const auto capture = CaptureToo();
        entry.reset();
        EXPECT_EQ(nullptr, QCoreApplication::instance());
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"Info|R|~EntryOb()"));
        EXPECT_FALSE(HasUdpDirection());
        EXPECT_TRUE(g_udpOutputWentBeforeQtApp);
        // The logging set-up goes on after the object: records still reach the log file.
        EXPECT_TRUE(fs::exists(logFile));
        EXPECT_GT(fs::file_size(logFile), 0u);
    }

    TEST_F(ServerEntryObjProcess, ConfigurationErrorLeavesTheConstructor)
    {
        WriteConfig("PelVdiJsReconnIntervalMs=soon\n");
        try
        {
            ServerEntryObj entry(L"config.ini");
            ADD_FAILURE() << "built";
        }
        catch (const BadLexicalCast& e)
        {
            const std::string message = Utils::WstringToUtf8(e.Message());
            EXPECT_NE(std::string::npos, message.find("key 'PelVdiJsReconnIntervalMs' at 0: ")) << message;
            EXPECT_NE(std::string::npos, message.find("'soon'")) << message;
        }
        EXPECT_FALSE(AppUtils::AppConfigInstanceInitialized());
        EXPECT_EQ(nullptr, QCoreApplication::instance());
    }

    TEST_F(ServerEntryObjProcess, MissingConfigIniLeavesTheDefaults)
    {
        const ServerEntryObj entry(L"config.ini");
        EXPECT_EQ(1200, PelionVdi::Common::g_cfg->m_pelVdiDiscDelayMs);
        EXPECT_FALSE(PelionVdi::Common::g_cfg.Get(&PelionVdi::Common::CfgParams::m_pelVdiCliTcpServer));
    }

    TEST_F(ServerEntryObjProcess, SecondObjectIsAHardAssertion)
    {
        WriteConfig("");
        EXPECT_EXIT(
            {
                const ServerEntryObj first(L"config.ini");
                const ServerEntryObj second(L"config.ini");
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("!g_entryInitDone"));
        // Also after the first one went.
        EXPECT_EXIT(
            {
                std::make_unique<ServerEntryObj>(L"config.ini").reset();
                const ServerEntryObj second(L"config.ini");
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("!g_entryInitDone"));
    }
}  // namespace ServerEntryObjTests
