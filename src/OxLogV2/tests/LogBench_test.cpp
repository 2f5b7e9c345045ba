/*
 * Runs the logging benchmark by direct call and through its command-line entry, and checks the
 * line it returns or prints and the log file it leaves. RunLogBench sets up a direction named
 * "bench-dir" in the shared log root, and that direction is still there when the call returns. The
 * tests find the file through it, so BenchFile has to be asked after the run it is about. Stdout
 * is captured around the runs because the result line is printed there too.
 */
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogFileTestSupport.h"

#include <boost/filesystem/operations.hpp>

#include "OxLogV2/LogBenchV2.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AppEntry.h"
#include "Utils/FileSystem.h"

namespace fs = boost::filesystem;

namespace
{
    // The log file of the current "bench-dir" direction; empty when its output is not a file.
    fs::path BenchFile()
    {
        fs::path file;
        // The callback has to finish before ChangeDirections returns, because it fills file by
        // reference and file is returned right after.
        OxLogV2::Instance().ChangeDirections([&file](OxLogV2::LogDirections& dirs) {
            const OxLogV2::LogDirections::Direction* dir = dirs.Find("bench-dir");
            if (dir != nullptr)
            {
                // An output of another kind makes the cast null and leaves the path empty, which
                // is what NullDeviceRunsMakeNoFile checks.
                if (const auto* output = dynamic_cast<const OxLogV2::LogFileOutputBase*>(dir->m_output.get()))
                {
                    file = output->FileName();
                }
            }
        });
        return file;
    }

    int CountOf(const std::string& text, const std::string& part)
    {
        int count = 0;
        // The search resumes one character after the last match, so overlapping matches count:
        // "aa" is found twice in "aaa".
        for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        {
            ++count;
        }
        return count;
    }

    TEST(LogBench, ProfileText)
    {
        struct Case
        {
            OxLogV2::LogBenchProfile profile;
            const char* text;
        };
        // The first three numbers switch the node to non-active, the device to null and the format
        // to null: {0, 1, 0} reads "active", "dev null", "fmt csv".
        const Case cases[] = {
            {{0, 0, 0, OxLogV2::LogBenchProfile::CharFormat, 1}, "active for load CharFormat; dev file; fmt csv"},
            {{1, 1, 1, OxLogV2::LogBenchProfile::CharStr, 1}, "non-active for load CharStr; dev null; fmt null"},
            {{0, 1, 0, OxLogV2::LogBenchProfile::WCharStr, 1}, "active for load WCharStr; dev null; fmt csv"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.text, c.profile.ToString());
        }
        // 3 is not a load that ToString can name, so it throws instead of giving a text.
        const OxLogV2::LogBenchProfile bad{0, 0, 0, 3, 1};
        EXPECT_THROW(bad.ToString(), RUV::NoReturnException);
    }

    TEST(LogBench, FileRunsWriteTheHeaderTheProfileAndTheLoop)
    {
        struct Case
        {
            std::uint32_t nonActive;
            int loopLines;
        };
        // A non-active run still writes the header and the profile line, but none of its 500 loop
        // records.
        const Case cases[] = {{0, 500}, {1, 0}};
        for (const Case& c : cases)
        {
            testing::internal::CaptureStdout();
            const std::string line =
                OxLogV2::RunLogBench({c.nonActive, 0, 0, OxLogV2::LogBenchProfile::CharFormat, 500});
            EXPECT_EQ(line + "\n", testing::internal::GetCapturedStdout());

            const fs::path file = BenchFile();
            ASSERT_FALSE(file.empty());
            const std::string text = Utils::ReadWholeFile(file);
            // Removed before the content checks, so a failing one leaves no file behind.
            fs::remove(file);
            EXPECT_EQ(0u, text.find("\xEF\xBB\xBFtime|thread|path|tag|data\n")) << text.substr(0, 200);
            const std::string profile = c.nonActive ? "non-active" : "active";
            EXPECT_EQ(1, CountOf(text, "] |Profile: " + profile + " for load CharFormat; dev file; fmt csv\n"));
            EXPECT_EQ(c.loopLines, CountOf(text, "] | [Info] |loop "));
            if (c.loopLines > 0)
            {
                // Records count from 0, so 499 is the last of 500.
                EXPECT_EQ(1, CountOf(text, "|loop 499 value\n"));
            }
            // The number after "Bench-" is not fixed, hence a pattern instead of a plain search.
            EXPECT_TRUE(std::regex_search(text, std::regex("\\| \\[R\\.Bench-[0-9]+\\] \\|"))) << text.substr(0, 300);
        }
    }

    TEST(LogBench, NullDeviceRunsMakeNoFile)
    {
        testing::internal::CaptureStdout();
        const std::string line = OxLogV2::RunLogBench({0, 1, 1, OxLogV2::LogBenchProfile::WCharStr, 10});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ("Too fast for profile 'active for load WCharStr; dev null; fmt null'", line);
        EXPECT_TRUE(BenchFile().empty());
    }

    TEST(LogBench, LoopEntryRunsTheGivenCount)
    {
        Utils::ArgStringList args;
        args.push_back("1000");
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, Utils::detail::AppEntryDispatch(args, "OxLogBenchLoopV2", false));
        const std::string out = testing::internal::GetCapturedStdout();
        // Speed depends on the machine, so both the "Too fast" text and a rate with an optional
        // scale letter are accepted; regex_match allows no other output around the line.
        const std::regex line("(Too fast for profile '|[0-9.]+[KMGTP]? rec/sec for profile ')"
                              "active for load WCharStr; dev null; fmt csv'(; elapsed [0-9]+ ms)?\n");
        EXPECT_TRUE(std::regex_match(out, line)) << out;

        args[0] = "many";
        EXPECT_EXIT(
            {
                // Silenced, not captured: the child never hands a capture back, and GoogleTest keeps
                // its capture file in /tmp whatever the temporary folder.
                std::freopen("/dev/null", "w", stdout);
                Utils::detail::AppEntryDispatch(args, "OxLogBenchLoopV2", false);
            },
            testing::KilledBySignal(SIGTERM), "Halt on unexpected exception");
    }
}  // namespace
