/*
 * Checks how the crash reporter takes its settings from the command line and from config.ini. The
 * first two tests pass made-up argument lists straight to GetCrashCount; the CrConfigFile tests
 * load a file from a scratch folder and look at the process-wide Config, which the fixture resets
 * around each test. Cases that end the process or fill its executable record run in death-test
 * children, so the parent's state stays as it was.
 */
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/CfgExtensions.h"
#include "CrashReporter/CrConfig.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/LexicalCastV2.h"

namespace
{
    namespace fs = boost::filesystem;
    using TestSupport::ChildCheck;
    using CrashReporter::detail::GetCrashCount;
    using TestSupport::Args;

    // The first argument stands for the program. A value that is not a number counts as 0, while a
    // negative one is kept as it is.
    TEST(CrConfigCrashCount, SwitchValue)
    {
        struct Case
        {
            Utils::ArgStringList args;
            int expected;
        };
        // In the fifth row the switch appears twice: the first gives 7, and the second, with two
        // values, is neither used nor rejected. Two values after a single switch are a hard
        // assertion, as the next test shows.
        const Case cases[] = {
            {Args({"prog"}), 0},
            {Args({"prog", "--cr-crash-count", "3"}), 3},
            {Args({"prog", "--cr-crash-count", "three"}), 0},
            {Args({"prog", "--cr-crash-count", "-2"}), -2},
            {Args({"prog", "--cr-off", "--cr-crash-count", "7", "--cr-crash-count", "x", "y"}), 7},
            {Args({"prog", "--other", "a", "b", "--cr-crash-count", "5"}), 5},
            // The arguments must begin with a switch to be read as switches at all.
            {Args({"prog", "loose", "--cr-crash-count", "5"}), 0},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, GetCrashCount(c.args)) << c.args.size() << " arguments";
        }
    }

    TEST(CrConfigCrashCountDeathTest, MisuseIsAHardAssertion)
    {
        // Two values here and none in the next check both break the rule of exactly one. A hard
        // assertion ends the process with SIGTERM, so the predicate names that signal.
        EXPECT_EXIT(GetCrashCount(Args({"prog", "--cr-crash-count", "1", "2"})), testing::KilledBySignal(SIGTERM),
                    "argc == 1 && \"wrong crash count switch\"");
        EXPECT_EXIT(GetCrashCount(Args({"prog", "--cr-crash-count"})), testing::KilledBySignal(SIGTERM),
                    "argc == 1 && \"wrong crash count switch\"");
        // The parentheses are escaped because gtest matches this text as a regular expression
        // against the child's standard error.
        EXPECT_EXIT(GetCrashCount(Utils::ArgStringList()), testing::KilledBySignal(SIGTERM),
                    "args.size\\(\\) > 0 && \"command line should not be empty\"");
    }

    // Base for tests that change the global Config. Resetting it in both constructor and
    // destructor means a test neither inherits settings nor leaves any behind, even when it stops
    // early.
    class CrConfigFile : public testing::Test
    {
    protected:
        CrConfigFile() : m_dir("crconfig") { CrashReporter::GetConfig() = CrashReporter::Config(); }
        ~CrConfigFile() override { CrashReporter::GetConfig() = CrashReporter::Config(); }

        // Each call makes a new extension registry and keeps it in the fixture, so the registry
        // outlives the returned AppConfig that was built with it.
        std::unique_ptr<AppUtils::AppConfig> Load(const std::string& content)
        {
            TestSupport::WriteFile(m_dir.Path() / "config.ini", content);
            m_registries.push_back(std::make_unique<AppUtils::CfgExtensions>());
            return std::make_unique<AppUtils::AppConfig>(AppUtils::AppConfigParams(L"", m_dir.Path().string(), false),
                                                         *m_registries.back());
        }

        TestSupport::ScratchDir m_dir;
        // Held by pointer, so that growing the vector does not move a registry an earlier
        // AppConfig was built with.
        std::vector<std::unique_ptr<AppUtils::CfgExtensions>> m_registries;
    };

    TEST_F(CrConfigFile, CrashReporterDebugSetsDebugAndTrace)
    {
        struct Case
        {
            const char* content;
            bool expected;
        };
        const Case cases[] = {{"", false}, {"CrashReporterDebug=0\n", false}, {"CrashReporterDebug=true\n", true}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.content);
            // Reset per row, so the result comes from this row's file and not from the one before.
            CrashReporter::GetConfig() = CrashReporter::Config();
            CrashReporter::SetupConfig(*Load(c.content));
            EXPECT_EQ(c.expected, CrashReporter::GetConfig().m_debug);
            EXPECT_EQ(c.expected, CrashReporter::TraceEnabled());
        }
        CrashReporter::GetConfig() = CrashReporter::Config();
        // "yes" is not an accepted boolean: it throws instead of counting as false, and tracing
        // stays off afterwards.
        EXPECT_THROW(CrashReporter::SetupConfig(*Load("CrashReporterDebug=yes\n")), BadLexicalCast);
        EXPECT_FALSE(CrashReporter::TraceEnabled());
    }


    // In a child: the executable record exists once per process.
    void InitConfigFromCommandLine(const AppUtils::AppConfig& config, std::vector<std::string> args,
                                   const CrashReporter::CrInitResult& expected, bool trace)
    {
        const std::string exe = fs::canonical("/proc/self/exe").string();
        // The pointers refer to exe and args, which both live until the process ends; args is a
        // by-value copy, so its strings are writable.
        std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        // The closing null is part of the argv convention but is not counted, hence size() - 1
        // below: four extra arguments give argc 5.
        argv.push_back(nullptr);
        Utils::ExeName::Init(static_cast<int>(argv.size()) - 1, argv.data(), "{", "}");

        // The debug log file has been taken over by the log tree.
        const auto capture = OxLogV2Test::CaptureAll();
        // Receives only the config, so the command line has to be in the executable record by now.
        const CrashReporter::CrInitResult result = CrashReporter::CrInitConfig(config);
        ChildCheck(result.m_off == expected.m_off && result.m_noProcess == expected.m_noProcess &&
                       result.m_send == expected.m_send,
                   "flags");
        ChildCheck(result.m_crashCount == expected.m_crashCount, "crash count");
        ChildCheck(CrashReporter::GetCrashCountFromArgs() == expected.m_crashCount, "crash count from the record");
        // --cr-trace turns tracing on by itself; m_debug must stay false.
        ChildCheck(CrashReporter::TraceEnabled() == trace && !CrashReporter::GetConfig().m_debug, "trace");
        // An equality, so the line must appear with --cr-off and be absent without it.
        ChildCheck(OxLogV2Test::Contains(capture->m_texts, L"Info|R.UtilsDebugLog|Crash Reporter is disabled") ==
                       expected.m_off,
                   "debug log line");
        std::_Exit(0);
    }

    TEST_F(CrConfigFile, CommandLineOfTheProcess)
    {
        const std::unique_ptr<AppUtils::AppConfig> config = Load("");
        CrashReporter::CrInitResult expected;
        expected.m_off = true;
        expected.m_crashCount = 4;
        EXPECT_EXIT(
            InitConfigFromCommandLine(*config, {"--cr-off", "--cr-trace", "--cr-crash-count", "4"}, expected, true),
            testing::ExitedWithCode(0), "");
        // Back to the defaults, so the second run also expects m_off false and a crash count of 0.
        expected = CrashReporter::CrInitResult();
        expected.m_noProcess = true;
        expected.m_send = true;
        EXPECT_EXIT(InitConfigFromCommandLine(*config, {"--cr-no-process", "--cr-send"}, expected, false),
                    testing::ExitedWithCode(0), "");
    }
}  // namespace
