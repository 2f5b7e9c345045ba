/*
 * Saves crash reports into scratch folders and reads them back, to check both the content of a
 * report and which file it ends up in. The first test compares section names, order and values for
 * several inputs. The others set up old content, links and a swapped name, then look at the files
 * behind those names: a plain path must not be written through a link, while a claimed report
 * follows its descriptor and not its path. Every save uses the same exit information, so the
 * expected texts are fixed.
 */
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReporter/CrUtils.h"
#include "CrashReporter/CrashFileSaver.h"
#include "CrashReporter/tests/CrReportReader.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/TextFileWriter.h"

namespace
{
    namespace fs = boost::filesystem;
    using CrashReporter::AttachedFile;
    using CrashReporter::CrashFileSaver::Save;

    // The sections every report has up to the thread, with the CI link when this build has one.
    std::vector<std::string> SaverLeadingSections()
    {
        // The names are compared as an ordered list, so their order here is the order the sections
        // must have in the file.
        std::vector<std::string> names = {"date-time", "build-info", "version"};
        if (!AppUtils::AppBuildInfo().JenkinsUrl().empty())
            names.push_back("jenkins");
        names.push_back("os-version");
        names.push_back("thread");
        return names;
    }

    Platform::ExitInformation SaverExitInfo()
    {
        Platform::ExitInformation info;
        info.m_code = 1;
        // Line breaks and marker lines inside the text must come back unchanged. The reader ends a
        // value only at an empty line followed by a section header, so none of these lines cuts it
        // short.
        info.m_text = L"Exception \n>>>\nfull text\n<<<\nmore";
        info.m_briefText = L"brief text";
        return info;
    }

    TEST(CrashFileSaver, SectionsInOrder)
    {
        struct Case
        {
            const char* title;
            bool noExitTexts;
            std::wstring extraInfo;
            std::vector<AttachedFile> attaches;
            std::vector<std::string> tail;  // the sections after the thread
        };
        // The exit texts are filled in for the second case too, so only the flag can drop
        // text-brief and text. In the third, the second member of an attachment names its section
        // (log gives attach-log) and the first becomes the value.
        const std::vector<Case> cases = {
            {"bare", false, L"", {}, {"text-brief", "text", "user"}},
            {"without exit texts", true, L"", {}, {"user"}},
            {"everything",
             false,
             L"extra\nsecond line \u0142",
             {{"/var/log/a.log", "log"}, {"/tmp/b \u00e9.txt", "second"}},
             {"text-brief", "text", "extra-info", "user", "attach-log", "attach-second"}},
        };
        TestSupport::ScratchDir dir("crsave");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.title);
            const fs::path path = dir.Path() / (std::string(c.title) + ".crash");
            Save(path, c.attaches, c.extraInfo, SaverExitInfo(), c.noExitTexts);

            const CrReportTest::Report report = CrReportTest::ReadReport(path);
            EXPECT_TRUE(report.hasBom);
            EXPECT_TRUE(report.wellFormed);
            std::vector<std::string> expected = SaverLeadingSections();
            expected.insert(expected.end(), c.tail.begin(), c.tail.end());
            // Whole lists are compared, so a missing, extra, repeated or misplaced section fails.
            EXPECT_EQ(expected, report.Names());

            const AppUtils::AppBuildInfo build;
            EXPECT_EQ(build.DevVersion(), report.Value("version"));
            EXPECT_EQ(build.GetFullBuildInfo(true), report.Value("build-info"));
            EXPECT_EQ(0u, report.Value("thread").find("main ("));
            EXPECT_EQ("OXUser@UNIX", report.Value("user"));
            if (!c.noExitTexts)
            {
                EXPECT_EQ("brief text", report.Value("text-brief"));
                EXPECT_EQ("Exception \n>>>\nfull text\n<<<\nmore", report.Value("text"));
            }
        }
        const CrReportTest::Report full = CrReportTest::ReadReport(dir.Path() / "everything.crash");
        // The wide text is stored as UTF-8: U+0142 becomes the bytes C5 82 and U+00E9 becomes C3
        // A9.
        EXPECT_EQ("extra\nsecond line \xC5\x82", full.Value("extra-info"));
        EXPECT_EQ("/var/log/a.log", full.Value("attach-log"));
        EXPECT_EQ("/tmp/b \xC3\xA9.txt", full.Value("attach-second"));
    }

    TEST(CrashFileSaver, ReplacesAnExistingFileAndNeverFollowsALink)
    {
        TestSupport::ScratchDir dir("crsave");
        const fs::path path = dir.Path() / "report.crash";
        // A filler byte that the expected report text does not use, so any remainder of the old
        // content shows.
        TestSupport::WriteFile(path, std::string(10000, '\x01'));
        Save(path, {}, L"", SaverExitInfo(), false);
        const std::string content = Utils::ReadWholeFile(path);
        EXPECT_EQ(0u, content.find("[cr-section-date-time]\n"));
        EXPECT_EQ(std::string::npos, content.find('\x01'));

        const fs::path target = dir.Path() / "target";
        TestSupport::WriteFile(target, "kept");
        fs::create_symlink(target, dir.Path() / "link.crash");
        EXPECT_THROW(Save(dir.Path() / "link.crash", {}, L"", SaverExitInfo(), false), Utils::TextFileWriter::Error);
        EXPECT_EQ("kept", Utils::ReadWholeFile(target));

        // A hard link is another name of someone's file: neither emptied nor written.
        fs::create_hard_link(target, dir.Path() / "hard.crash");
        // To the file system this name is a regular file like any other, so refusing symbolic
        // links alone would not stop the write.
        EXPECT_THROW(Save(dir.Path() / "hard.crash", {}, L"", SaverExitInfo(), false), Utils::TextFileWriter::Error);
        EXPECT_EQ("kept", Utils::ReadWholeFile(target));
    }

    // The name of a claimed report is replaced before the report is written (by a hard link to
    // another file here): the report still goes to the file that was claimed, through the
    // descriptor kept since the claim, and the other file is left as it was.
    TEST(CrashFileSaver, ClaimedReportGoesToTheClaimedFileWhateverTheNameBecomes)
    {
        TestSupport::ScratchDir dir("crsave");
        CrashReporter::CrUtils::ClaimedReport report = CrashReporter::CrUtils::AllocateReportName(dir.Path());
        // A second name for the claimed file, to read the report back.
        const fs::path claimed = dir.Path() / "claimed";
        // After the rename below this is the only name left for the claimed file.
        fs::create_hard_link(report.m_path, claimed);

        const fs::path victim = dir.Path() / "victim";
        TestSupport::WriteFile(victim, "kept");
        const fs::path planted = dir.Path() / "planted";
        fs::create_hard_link(victim, planted);
        // The rename swaps the directory entry itself: the report's path now leads to the victim's
        // file, and opening it again by name would write there.
        fs::rename(planted, report.m_path);

        Save(std::move(report), {}, L"", SaverExitInfo(), false);
        EXPECT_EQ("kept", Utils::ReadWholeFile(victim));
        const CrReportTest::Report written = CrReportTest::ReadReport(claimed);
        EXPECT_TRUE(written.hasBom);
        EXPECT_TRUE(written.wellFormed);
        EXPECT_EQ("brief text", written.Value("text-brief"));
    }
}  // namespace
