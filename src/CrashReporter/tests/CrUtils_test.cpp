/*
 * Tests how crash report names are claimed on disk, how the versioned folder is formed and how a
 * failed check ends the process. The two naming tests race the clock, since the expected name
 * holds the current second: each attempt works in a fresh scratch folder, one that crossed a
 * second is repeated, and ten attempts without a match fail the test. The death tests let a child
 * process die and match what it wrote.
 */
#include <csignal>
#include <regex>
#include <string>

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReporter/CrUtils.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/PosixDateTime.h"

namespace
{
    namespace fs = boost::filesystem;
    using CrashReporter::CrUtils::AllocateReportName;

    // "crash-YYMMDD-HHMMSS" of this second.
    std::string CurrentReportBase()
    {
        return "crash-" + Utils::PosixDtFormat<std::string>("%y%m%d-%H%M%S",
                                                            boost::posix_time::second_clock::local_time());
    }

    // The part of a report name before a number and the extension.
    std::string ReportNameBase(const fs::path& report)
    {
        // Six characters of "crash-", six of date, a dash and six of time make 19, so
        // crash-240131-235959-1.crash gives crash-240131-235959.
        return report.filename().string().substr(0, 19);
    }

    TEST(CrUtilsReportName, SameSecondGetsTheNextNumberAndEachNameIsClaimed)
    {
        // Names come from the clock: a second that ends between the two calls gives two bases, and
        // the case is tried again.
        bool sameSecondSeen = false;
        for (int attempt = 0; attempt < 10 && !sameSecondSeen; ++attempt)
        {
            TestSupport::ScratchDir dir("crname");
            // Neither level exists yet, so the claim also has to create the whole chain of
            // folders.
            const fs::path folder = dir.Path() / "missing" / "parents";
            const std::string before = CurrentReportBase();
            const fs::path first = AllocateReportName(folder).m_path;
            const fs::path second = AllocateReportName(folder).m_path;
            const std::string after = CurrentReportBase();

            EXPECT_EQ(folder, first.parent_path());
            EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex("crash-\\d{6}-\\d{6}\\.crash")))
                << first;
            // The claim read the clock somewhere between the two readings; a second that ended in
            // between makes either one right.
            EXPECT_TRUE(ReportNameBase(first) == before || ReportNameBase(first) == after) << first;
            // Claimed: an empty file of the owner's alone, so that no other process takes the name.
            struct stat st;
            // lstat does not follow links, so a symbolic link under this name would fail the
            // regular-file check.
            ASSERT_EQ(0, ::lstat(first.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0, st.st_size);
            EXPECT_EQ(0600u, st.st_mode & 0777u);
            EXPECT_TRUE(fs::is_regular_file(second));
            if (ReportNameBase(first) == ReportNameBase(second))
            {
                sameSecondSeen = true;
                EXPECT_EQ(ReportNameBase(first) + "-1.crash", second.filename().string());
            }
        }
        EXPECT_TRUE(sameSecondSeen);
    }

    TEST(CrUtilsReportName, AnyEntryTakesAName)
    {
        bool checked = false;
        for (int attempt = 0; attempt < 10 && !checked; ++attempt)
        {
            TestSupport::ScratchDir dir("crname");
            const std::string base = CurrentReportBase();
            TestSupport::WriteFile(dir.Path() / (base + ".crash"), "older report");
            // A check that follows links would report this name as free, so the link itself has to
            // count as an entry.
            fs::create_symlink(dir.Path() / "nowhere", dir.Path() / (base + "-1.crash"));  // dangling
            fs::create_directory(dir.Path() / (base + "-2.crash"));
            const fs::path report = AllocateReportName(dir.Path()).m_path;
            // The second changed after the entries were made: none of them stands in the way of
            // the new name, so nothing can be checked.
            if (ReportNameBase(report) != base)
                continue;
            checked = true;
            EXPECT_EQ(base + "-3.crash", report.filename().string());
            EXPECT_EQ("older report", Utils::ReadWholeFile(dir.Path() / (base + ".crash")));
            // Creating the report through the dangling link would have made its target appear.
            EXPECT_FALSE(fs::exists(dir.Path() / "nowhere"));
        }
        EXPECT_TRUE(checked);
    }

    TEST(CrUtilsReportName, VersionedFolder)
    {
        EXPECT_EQ(fs::path("/data/CrashReports") / AppUtils::AppBuildInfo().DevVersion(),
                  CrashReporter::CrUtils::GetVersionedPath("/data/CrashReports"));
    }

    TEST(CrUtilsDeathTest, FailuresHaltWithoutTheFatalExit)
    {
        CrashReporter::CrUtils::Assert(true, "not shown");

        // The statement runs in a child process, which must die of SIGTERM rather than exit with a
        // code; the text is a regular expression searched for in the child's stderr.
        EXPECT_EXIT(CrashReporter::CrUtils::Assert(false, "why"), testing::KilledBySignal(SIGTERM),
                    "CrashReporter halt\nAssertion: why\n");
        EXPECT_EXIT(CrashReporter::CrUtils::Halt("stop here"), testing::KilledBySignal(SIGTERM),
                    "CrashReporter halt\nstop here\n0 ");

        // A folder that cannot be made: its parent is a file.
        TestSupport::ScratchDir dir("crname");
        TestSupport::WriteFile(dir.Path() / "file", "");
        EXPECT_EXIT(AllocateReportName(dir.Path() / "file" / "reports"), testing::KilledBySignal(SIGTERM),
                    "CrashReporter halt\nAssertion\n");
    }
}  // namespace
