#include <csignal>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/AppConfigScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/ExeName.h"

namespace
{
    namespace fs = boost::filesystem;

    // The executable's record points into a scratch folder, so that the marker can be put beside it.
    class ExeInScratch : public testing::Test
    {
    protected:
        const fs::path& ExeDir() const { return m_dir.Path(); }

        TestSupport::ScratchDir m_dir{"cfginst"};
        TestSupport::ExeNameScope m_exe{TestSupport::StandInExe(m_dir.Path() / "host")};
        TestSupport::DebugModeScope m_debugMode;
    };
    using DebugMode = ExeInScratch;

    bool FreshDebugMode()
    {
        AppUtils::detail::ResetDebugModeCache();
        return AppUtils::AppDebugMode();
    }

    TEST_F(DebugMode, MarkerFileOrFolderNextToTheExecutable)
    {
        const fs::path marker = ExeDir() / "debug.mode";
        EXPECT_FALSE(FreshDebugMode());

        // Cached: a marker made after the first answer changes nothing.
        std::ofstream(marker.string()) << "";
        EXPECT_FALSE(AppUtils::AppDebugMode());
        EXPECT_TRUE(FreshDebugMode());
        fs::remove(marker);
        EXPECT_TRUE(AppUtils::AppDebugMode());

        fs::create_directory(marker);
        EXPECT_TRUE(FreshDebugMode());
        fs::remove(marker);
        EXPECT_FALSE(FreshDebugMode());

        // Another name, or the marker in another folder, does not count.
        std::ofstream((ExeDir() / "debug.mode.txt").string()) << "";
        fs::create_directories(ExeDir() / "sub");
        std::ofstream((ExeDir() / "sub" / "debug.mode").string()) << "";
        EXPECT_FALSE(FreshDebugMode());
    }

    TEST(LoadingLog, StagesAreTimed)
    {
        AppUtils::AppLoadingLog();
        const auto capture = OxLogV2Test::CaptureAll();
        int runs = 0;
        AppUtils::LoadingStage("config", [&runs]() { ++runs; });
        EXPECT_EQ(1, runs);
        ASSERT_EQ(1u, capture->m_texts.size());
        EXPECT_TRUE(std::regex_match(capture->m_texts[0], std::wregex(L"Info\\|R\\.Loading\\|state 'config' time [0-9]+ ms")))
            << capture->m_texts[0];
        EXPECT_EQ(&AppUtils::AppLoadingLog(), &AppUtils::AppLoadingLog());

        capture->m_texts.clear();
        EXPECT_THROW(AppUtils::LoadingStage("bad", []() { throw std::runtime_error("no"); }), std::runtime_error);
        EXPECT_TRUE(capture->m_texts.empty());
    }

    TEST(LoadingLogDeathTest, StageWithoutNameOrFunction)
    {
        EXPECT_EXIT(AppUtils::LoadingStage("", []() {}), testing::KilledBySignal(SIGTERM), "!name.empty\\(\\) && f");
        EXPECT_EXIT(AppUtils::LoadingStage("x", boost::function<void()>()), testing::KilledBySignal(SIGTERM),
                    "!name.empty\\(\\) && f");
    }

    using ConfigInstanceDeathTest = ExeInScratch;

    TEST_F(ConfigInstanceDeathTest, MadeOnceAndReadAfter)
    {
        const TestSupport::AppConfigScope config;
        EXPECT_EXIT(AppUtils::AppConfigInstance(), testing::KilledBySignal(SIGTERM), "g_pCfg != 0");
        EXPECT_EXIT(AppUtils::CreateEnv(), testing::KilledBySignal(SIGTERM), "g_pAppSetup");

        // No config.ini in the folder: every option keeps its default, and the configuration exists.
        EXPECT_FALSE(AppUtils::AppConfigInstanceInitialized());
        const AppUtils::AppConfig& cfg =
            AppUtils::AppConfigInstanceSet(AppUtils::AppConfigParams(L"", ExeDir().string(), false));
        EXPECT_TRUE(AppUtils::AppConfigInstanceInitialized());
        EXPECT_EQ(&cfg, &AppUtils::AppConfigInstance());
        EXPECT_EQ(0, cfg.m_maxLogsFiles.Value());

        EXPECT_EXIT(AppUtils::AppConfigInstanceSet(AppUtils::AppConfigParams(L"", ExeDir().string(), false)),
                    testing::KilledBySignal(SIGTERM), "g_pCfg == 0");
    }
}  // namespace
