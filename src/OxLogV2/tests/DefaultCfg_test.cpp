/*
 * Tests the directions a new log root starts with, their removal through DeleteDefaultTmpFile, and
 * the fallback to memory alone. Take copies the live directions into a Snapshot, and Stored counts
 * the records in its collector, so a test compares the count before and after a log call. The log
 * root is shared by the whole process and the tests change it, so the two that look at its initial
 * directions ask for a process of their own. The death test builds its roots in child processes.
 */
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <QDir>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogBenchV2.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/FileSystem.h"

namespace fs = boost::filesystem;

namespace
{
    // Plugged in before the deferred initialisers run, as the application framework does.
    struct DebugModeSource
    {
        DebugModeSource()
        {
            OxLogV2::SetDebugModeProvider([]() { return true; });
        }
    } g_debugModeSource;

    struct Snapshot
    {
        std::vector<std::string> ids;
        // Stays empty when no direction writes to a file.
        fs::path tmpFile;
        // Null without a "mem-store" direction; Stored dereferences it, so such a snapshot must
        // not be passed there.
        boost::shared_ptr<OxLogV2::IFormatter> collector;
    };

    Snapshot Take()
    {
        Snapshot snap;
        OxLogV2::Instance().ChangeDirections([&snap](OxLogV2::LogDirections& dirs) {
            for (const OxLogV2::LogDirections::Direction& dir : dirs.List())
            {
                snap.ids.push_back(dir.m_id);
                // Chosen by type, not by id: an output of another kind casts to null and is passed
                // over, even under the id "tmp-file".
                if (const auto* file = dynamic_cast<const OxLogV2::LogFileOutputBase*>(dir.m_output.get()))
                {
                    snap.tmpFile = file->FileName();
                }
                if (dir.m_id == "mem-store")
                {
                    snap.collector = dir.m_formatter;
                }
            }
        });
        return snap;
    }

    std::size_t Stored(const Snapshot& snap)
    {
        // A cast to a reference throws std::bad_cast for another kind of formatter, so a wrong
        // set-up fails the test.
        return dynamic_cast<OxLogV2::FormatterCollector&>(*snap.collector).m_records.size();
    }

    TEST(DefaultLogConfig, EarlyRecordsGoToATemporaryCsvFileAndToMemory)
    {
        OX_TEST_NEEDS_OWN_PROCESS("looks at the default log directions the process's log root was made with, which "
                                  "the tests before it replace");
        const Snapshot snap = Take();
        // The order of the directions counts too. An ASSERT, because the steps below need both the
        // file and the collector.
        ASSERT_EQ((std::vector<std::string>{"tmp-file", "mem-store"}), snap.ids);
        EXPECT_EQ(fs::path(QDir::tempPath().toStdString()), snap.tmpFile.parent_path());
        struct stat st;
        // lstat does not follow a link, so a symbolic link at this name would fail the
        // regular-file check.
        ASSERT_EQ(0, ::lstat(snap.tmpFile.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        // Position 0 means the file begins with the byte-order mark and the column line, with
        // nothing before them.
        EXPECT_EQ(0u, Utils::ReadWholeFile(snap.tmpFile).find("\xEF\xBB\xBFtime|thread|path|tag|data\n"));

        const std::size_t before = Stored(snap);
        OxLogV2::RootNode().Add(OxLogV2::g_important, "early record {}", 1);
        EXPECT_EQ(before + 1, Stored(snap));
        // Readable while the output is still open, because each record is written straight to the
        // file without buffering.
        EXPECT_NE(std::string::npos, Utils::ReadWholeFile(snap.tmpFile).find("| [R] | [Important] |early record 1\n"));

        OxLogV2::DeleteDefaultTmpFile();
        EXPECT_EQ((std::vector<std::string>{"mem-store"}), Take().ids);
        EXPECT_FALSE(fs::exists(fs::symlink_status(snap.tmpFile)));
        // A second call finds no such direction and must change nothing.
        OxLogV2::DeleteDefaultTmpFile();
        EXPECT_EQ((std::vector<std::string>{"mem-store"}), Take().ids);
    }

    TEST(DefaultLogConfig, TmpFileDirectionOfAnotherKindStaysAndIsReported)
    {
        OX_TEST_NEEDS_OWN_PROCESS("looks at the default log directions the process's log root was made with, which "
                                  "the tests before it replace");
        // Taken before the swap, since afterwards no direction knows the file's name.
        const Snapshot original = Take();
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) {
            dirs.Remove("tmp-file");
            dirs.Add("tmp-file", boost::make_shared<OxLogV2::NullFormatter>(), boost::make_shared<OxLogV2::DevNull>());
        });
        // The replaced direction can no longer lead DeleteDefaultTmpFile to the file, so the test
        // deletes it itself.
        if (!original.tmpFile.empty())
        {
            Utils::RemoveFile(original.tmpFile);
        }

        const Snapshot snap = Take();
        const std::size_t before = Stored(snap);
        OxLogV2::DeleteDefaultTmpFile();
        // The replacement was added after the removal, so it now stands behind "mem-store".
        EXPECT_EQ((std::vector<std::string>{"mem-store", "tmp-file"}), Take().ids);

        const auto& records = dynamic_cast<OxLogV2::FormatterCollector&>(*snap.collector).m_records;
        bool reported = false;
        // Starting at the earlier count leaves out older records, so only a warning logged since
        // then can satisfy the test.
        for (std::size_t i = before; i < records.size(); ++i)
        {
            const OxLogV2::LogRecord& record = records[i];
            if (record.m_tag == "Warning" && record.m_path == "R" &&
                record.m_message.find(L"cast error") != std::wstring::npos)
            {
                reported = true;
            }
        }
        EXPECT_TRUE(reported);
    }

    TEST(DefaultLogConfig, DebugModeSwitchComesFromTheProvider)
    {
        EXPECT_TRUE(OxLogV2::Instance().DebugMode());
        // Cleans up the temporary file that the log root may have made in this process.
        OxLogV2::DeleteDefaultTmpFile();
    }

    // In a death-test child: a root built with TMPDIR set to tmp becomes the child's root; exits
    // with 0 when its directions are "mem-store" alone and an early record reached the store.
    void BuildRootWithTemporaryFolder(const std::string& tmp)
    {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        OxLogV2::LogRoot* root = new OxLogV2::LogRoot();  // kept: the child's root from now on
        const Snapshot snap = Take();
        if (snap.ids != std::vector<std::string>{"mem-store"})
        {
            // Status 1 means wrong directions and 2 below a record that was not stored, so a
            // failed case shows which check broke.
            std::exit(1);
        }
        const std::size_t before = Stored(snap);
        root->RootNode().Add(OxLogV2::g_important, "early record");
        std::exit(Stored(snap) == before + 1 ? 0 : 2);
    }

    // Logging is never a reason to end the process: without a temporary file the early records
    // are kept in memory only, and standard error says why.
    TEST(DefaultLogConfigDeathTest, WithoutATemporaryFileRecordsAreKeptInMemoryOnly)
    {
        TestSupport::ScratchDir scratch("defcfg");
        // The unnamed stream is destroyed at the end of this statement, so the file is closed
        // before a case uses it.
        std::ofstream((scratch.Path() / "afile").string()) << "a regular file";
        // EXPECT_EXIT matches this as a regular expression against the child's standard error,
        // hence the escaped parentheses.
        const std::string c_notFound =
            "No temporary log file \\(the temporary folder cannot be found\\); early log records are kept in memory only";
        const struct
        {
            const char* name;
            std::string tmp;
            std::string stderrText;
        } cases[] = {
            {"missing folder", (scratch.Path() / "missing").string(), c_notFound},
            // Works as root too: nobody can make a folder under a regular file.
            {"under a regular file", (scratch.Path() / "afile" / "sub").string(), c_notFound},
            // Exists, but no file can be created in it, not even by root.
            {"folder that takes no files", "/proc",
             "No temporary log file \\(Can't open file /proc/startlog_[0-9_]+_pid[0-9]+\\.log\\); early log records are "
             "kept in memory only"},
        };
        for (const auto& c : cases)
        {
            // Each case runs in its own child, so the changed TMPDIR and the new root reach
            // neither this process nor the next case.
            EXPECT_EXIT(BuildRootWithTemporaryFolder(c.tmp), testing::ExitedWithCode(0), c.stderrText) << c.name;
        }
    }
}  // namespace
