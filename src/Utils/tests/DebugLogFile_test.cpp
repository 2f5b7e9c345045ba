/*
 * Tests the time formatter, the text file writer and the debug log. The log keeps its open file,
 * its redirect and the executable record for the whole process, so most of its tests fork: the
 * child resets that state, runs the test body and reports through its exit status, and the parent
 * then reads the files left behind. A scratch folder holds a temporary directory for the log and a
 * separate working folder where stray output would show. Within a child, StartProcess has to come
 * before the first line that should reach the log.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "Utils/DebugLogFile.h"
#include "Utils/ExeName.h"
#include "Utils/PtimeFormatter.h"
#include "Utils/TextFileWriter.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    namespace fs = boost::filesystem;
    namespace pt = boost::posix_time;

    // The UTF-8 byte-order mark. Its bytes have no special meaning in a regular expression, so it
    // can be put into the patterns below as it is.
    const std::string c_bom = "\xEF\xBB\xBF";
    // Matches a time prefix such as "2025-03-07 14:05:09.123 03/07/2025: ", including the colon
    // and the space before the text.
    const char* const c_timedLine =
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\d{2}/\\d{2}/\\d{4}: ";

    // Binary mode keeps the byte-order mark and line ends as they are on disk. A file that cannot
    // be opened reads as an empty string, so a missing log shows up as a failed comparison.
    std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    using TestSupport::WriteFile;

    class TempDirTest : public testing::Test
    {
    protected:
        // Has to stay before m_dir, which is initialised from it: members are built in the order
        // of their declaration.
        TestSupport::ScratchDir m_scratch{"dbglog"};
        const fs::path m_dir = m_scratch.Path();
    };

    TEST(PtimeFormatterTest, FormatsDateAndTimeWithCutFraction)
    {
        const pt::ptime t(boost::gregorian::date(2025, 3, 7),
                          pt::hours(14) + pt::minutes(5) + pt::seconds(9) + pt::microseconds(123456));
        // The flag selects the short form, time first and a date without the year; the number sets
        // the digits of the fraction.
        EXPECT_EQ(L"2025-03-07 14:05:09.123 03/07/2025", Utils::PtimeFormatter(false, 3).FormatTime(t));
        EXPECT_EQ(L"14:05:09.123 03/07", Utils::PtimeFormatter(true, 3).FormatTime(t));
        // Five digits of 123456 microseconds give 12345; rounding would give 12346.
        EXPECT_EQ(L"14:05:09.12345 03/07", Utils::PtimeFormatter(true, 5).FormatTime(t));
        // The raw fraction keeps its six digits although this formatter is set to three: the cut
        // belongs to FormatTime.
        EXPECT_EQ(L"123456", Utils::PtimeFormatter(false, 3).GetFracSec(t));

        // A time without a fraction still prints ".000", so the width of the prefix stays
        // constant.
        const pt::ptime whole(boost::gregorian::date(2024, 12, 31), pt::hours(23));
        EXPECT_EQ(L"2024-12-31 23:00:00.000 12/31/2024",
                  Utils::PtimeFormatter(false, 3).FormatTime(whole));
    }

    using TextFileWriterTest = TempDirTest;

    TEST_F(TextFileWriterTest, NewFileGetsTheByteOrderMarkExistingOneDoesNot)
    {
        const fs::path path = m_dir / "out.txt";
        {
            // The block closes the writer before the file is read back; the later blocks do the
            // same.
            Utils::TextFileWriter writer(QString::fromStdString(path.string()), true, true, false, "UTF-8");
            EXPECT_TRUE(writer.Write(QString::fromUtf8("первая"), true));
            // Written without a line end, so the "b" of the next writer continues the same line as
            // "ab".
            EXPECT_TRUE(writer.Write("a", false));
        }
        EXPECT_EQ(c_bom + "первая\na", ReadFile(path));
        {
            Utils::TextFileWriter writer(QString::fromStdString(path.string()), true, true, false, "UTF-8");
            writer.Write("b", true);
        }
        EXPECT_EQ(c_bom + "первая\nab\n", ReadFile(path));
        {
            // With the first flag false the old content is discarded. The file existed already, so
            // the new content starts without a mark.
            Utils::TextFileWriter writer(QString::fromStdString(path.string()), false, true, false, "UTF-8");
            writer.Write("c", true);
        }
        EXPECT_EQ("c\n", ReadFile(path));
    }

    TEST_F(TextFileWriterTest, TimePrefix)
    {
        const fs::path path = m_dir / "out.txt";
        {
            Utils::TextFileWriter writer(QString::fromStdString(path.string()), true, true, true, "");
            writer.Write("text", true);
        }
        // The locale's codec writes a byte-order mark when it is a Unicode one.
        EXPECT_TRUE(std::regex_match(ReadFile(path), std::regex("(" + c_bom +
                                     ")?[1-9]\\d?\\.\\d{2} \\d{2}:\\d{2}:\\d{2}: text\n")))
            << ReadFile(path);
    }

    TEST_F(TextFileWriterTest, ErrorsAndWriteFailures)
    {
        // The folder "no" does not exist, so the file cannot be created and the constructor has to
        // throw.
        const QString bad = QString::fromStdString((m_dir / "no" / "dir.txt").string());
        try
        {
            Utils::TextFileWriter writer(bad, true, true, false, "UTF-8");
            ADD_FAILURE() << "no error";
        }
        catch (const Utils::TextFileWriter::Error& e)
        {
            EXPECT_EQ(L"Can't open file " + bad.toStdWString(), e.Message());
        }
        try
        {
            Utils::TextFileWriter writer(QString::fromStdString((m_dir / "c.txt").string()), true,
                                         true, false, "NoSuchCodec");
            ADD_FAILURE() << "no error";
        }
        catch (const Utils::TextFileWriter::Error& e)
        {
            EXPECT_EQ(L"Bad codec NoSuchCodec", e.Message());
        }

        // With auto-flush a full disk shows in the result of the very write that met it.
        Utils::TextFileWriter full("/dev/full", true, true, false, "UTF-8");
        EXPECT_FALSE(full.Write("line", true));
        // Tried again without a line end: the failure is reported for this write too.
        EXPECT_FALSE(full.Write("line", false));
    }

    // Runs fn in a forked child, so that each case starts with a process whose debug log and
    // executable record are not set up yet (whatever earlier tests of this process did), with cwd
    // as its current folder (a log that goes astray lands there, not in the folder the tests were
    // started from). Returns the child's wait status.
    int RunInChild(const fs::path& cwd, const std::function<void()>& fn)
    {
        // Output still buffered would be copied into the child by the fork and could then appear
        // twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            // An exception must not leave this block: it would unwind into the child's copy of the
            // test runner, which would go on with the remaining tests. The exit code tells the
            // cases apart: 4 for the folder, 3 for an exception, 0 for success.
            try
            {
                if (::chdir(cwd.c_str()) != 0)
                    ::_exit(4);
                Utils::detail::ResetDebugLogFile();
                Utils::detail::ExchangeExeName(nullptr).release();  // the child ends with _exit
                fn();
            }
            catch (...)
            {
                ::_exit(3);
            }
            ::_exit(0);
        }
        // If the wait gets no child, for instance after a failed fork, this value remains and
        // ExitedCleanly rejects it.
        int status = -1;
        ::waitpid(pid, &status, 0);
        return status;
    }

    bool ExitedCleanly(int status)
    {
        // A child ended by a signal has no exit code, so the kind of ending is tested first. A
        // hard assertion or the alarm therefore counts as a failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // A temporary directory for the debug log and an executable "mediahost" beside it.
    class DebugLogFileTest : public TempDirTest
    {
    protected:
        void SetUp() override
        {
            TempDirTest::SetUp();
            m_tmp = m_dir / "tmp";
            fs::create_directories(m_tmp);
            // Created empty and kept apart from the log's folder, so that one is_empty check
            // reveals a log written to the wrong place.
            m_cwd = m_dir / "cwd";
            fs::create_directories(m_cwd);
            fs::create_directories(m_dir / "bin");
            WriteFile(m_dir / "bin" / "mediahost", "x");
            WriteFile(m_dir / "bin" / "a.b.c", "x");
        }

        // In the child: the executable record and the temporary directory.
        void StartProcess(const std::string& exe, const fs::path& tmp)
        {
            ::setenv("TMPDIR", tmp.string().c_str(), 1);
            // A named string because argv needs writable characters; the array ends with a null
            // pointer, as the one passed to main does.
            std::string arg0 = (m_dir / "bin" / exe).string();
            char* argv[] = {&arg0[0], nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
        }

        fs::path LogPath() const { return m_tmp / "debug_log_mediahost.txt"; }

        // The qualified name reaches the free function, which this member would otherwise hide.
        int RunInChild(const std::function<void()>& fn) const { return ::RunInChild(m_cwd, fn); }

        fs::path m_tmp;
        fs::path m_cwd;  // the children's current folder
    };

    TEST_F(DebugLogFileTest, NewFileStartsWithBomAndHoldsOneLinePerWrite)
    {
        ASSERT_TRUE(ExitedCleanly(RunInChild([this] {
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::Write(L"plain", false);
            Utils::DebugLogFile::Write(L"timed строка", true);
        })));

        const std::string content = ReadFile(LogPath());
        EXPECT_TRUE(std::regex_match(content, std::regex(c_bom + "plain\n" + c_timedLine + "timed строка\n")))
            << content;
        struct stat info;
        ASSERT_EQ(0, ::stat(LogPath().c_str(), &info));
        // The log can hold private text in a shared directory, so the owner alone may read and
        // write it.
        EXPECT_EQ(0600u, info.st_mode & 0777u);

        // A second process finds the file in place: it appends its line and writes no second mark.
        ASSERT_TRUE(ExitedCleanly(RunInChild([this] {
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::Write(L"second run", false);
        })));
        EXPECT_EQ(content + "second run\n", ReadFile(LogPath()));
    }

    // Narrow text is widened byte by byte, not decoded: a UTF-8 sequence becomes one wide character
    // per byte, each byte sign-extended.
    TEST_F(DebugLogFileTest, NarrowTextIsWidenedBytewise)
    {
        const fs::path seen = m_dir / "seen.txt";
        ASSERT_TRUE(ExitedCleanly(RunInChild([this, seen] {
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::Write(std::string("narrow plain"), false);
            Utils::DebugLogFile::Write("narrow timed", true);
            // Prints each character as a number, so the check does not depend on how a stream
            // would encode wide text.
            Utils::DebugLogFile::SetRedirect([seen](const std::wstring& text) {
                std::ofstream out(seen.string(), std::ios::app);
                for (const wchar_t c : text)
                    out << static_cast<long>(c) << " ";
                out << "\n";
            });
            // "A" is 65 and 0x7F is 127. 0xC3 is 195, as a signed byte 195 - 256 = -61, and 0xA9
            // is 169 - 256 = -87. The timed flag adds nothing to redirected text, and the empty
            // line leaves just the line end.
            Utils::DebugLogFile::Write(std::string("A\xC3\xA9\x7F"), true);
            Utils::DebugLogFile::Write(std::string(), false);
        })));
        EXPECT_TRUE(std::regex_match(ReadFile(LogPath()),
                                     std::regex(c_bom + "narrow plain\n" + c_timedLine + "narrow timed\n")))
            << ReadFile(LogPath());
        EXPECT_EQ("65 -61 -87 127 \n\n", ReadFile(seen));
    }

    TEST_F(DebugLogFileTest, FileIsNamedAfterTheExecutableStem)
    {
        ASSERT_TRUE(ExitedCleanly(RunInChild([this] {
            StartProcess("a.b.c", m_tmp);
            Utils::DebugLogFile::Write(L"x", false);
        })));
        // Only the last extension is cut from the executable's name: "a.b.c" becomes "a.b".
        EXPECT_EQ(c_bom + "x\n", ReadFile(m_tmp / "debug_log_a.b.txt"));
    }

    TEST_F(DebugLogFileTest, RedirectTakesOverEveryLaterLine)
    {
        const fs::path seen = m_dir / "seen.txt";
        ASSERT_TRUE(ExitedCleanly(RunInChild([this, seen] {
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::Write(L"to file", true);
            Utils::DebugLogFile::SetRedirect([seen](const std::wstring& text) {
                std::ofstream(seen.string(), std::ios::app) << "1:" << fs::path(text).string() << "\n";
            });
            Utils::DebugLogFile::Write(L"first", true);
            // Replaces the first redirect instead of joining it, so "second" appears once, with
            // the mark "2:".
            Utils::DebugLogFile::SetRedirect([seen](const std::wstring& text) {
                std::ofstream(seen.string(), std::ios::app) << "2:" << fs::path(text).string() << "\n";
            });
            Utils::DebugLogFile::Write(L"second", false);
        })));
        EXPECT_TRUE(std::regex_match(ReadFile(LogPath()), std::regex(c_bom + c_timedLine + "to file\n")));
        EXPECT_EQ("1:first\n2:second\n", ReadFile(seen));
    }

    TEST_F(DebugLogFileTest, WriteFromInsideTheRedirectIsDroppedInsteadOfDeadlocking)
    {
        const fs::path seen = m_dir / "seen.txt";
        ASSERT_TRUE(ExitedCleanly(RunInChild([this, seen] {
            ::alarm(60);  // a deadlock ends the child with SIGALRM
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::SetRedirect([seen](const std::wstring& text) {
                // The inner line is dropped, but the redirect continues and stores the outer one.
                // The second outer line shows that the guard against re-entry is lifted again
                // afterwards.
                Utils::DebugLogFile::Write(L"inner " + text, true);
                std::ofstream(seen.string(), std::ios::app) << fs::path(text).string() << "\n";
            });
            Utils::DebugLogFile::Write(L"outer", true);
            Utils::DebugLogFile::Write(L"again", false);
        })));
        EXPECT_EQ("outer\nagain\n", ReadFile(seen));
        // The redirect was set before the first line, so the log file was not even created.
        EXPECT_FALSE(fs::exists(LogPath()));
    }

    TEST_F(DebugLogFileTest, UnwritableDirectoryLeavesTheLogClosed)
    {
        const fs::path missing = m_dir / "missing";
        ASSERT_TRUE(ExitedCleanly(RunInChild([this, missing] {
            StartProcess("mediahost", missing);
            Utils::DebugLogFile::Write(L"a", true);
            // Created too late: the opening is not retried.
            fs::create_directories(missing);
            // The first line made the only attempt to open the file. With the folder now in place,
            // a second attempt would create the log and fail the check below.
            Utils::DebugLogFile::Write(L"b", true);
        })));
        EXPECT_FALSE(fs::exists(missing / "debug_log_mediahost.txt"));
        EXPECT_TRUE(fs::is_empty(m_cwd));
    }

    // Before the executable is recorded (static initialisation, a host that never ran our start-up)
    // the log has no name: lines go nowhere and nothing halts; the first line after the record
    // opens the file.
    TEST_F(DebugLogFileTest, LinesBeforeTheExecutableIsRecordedGoNowhere)
    {
        ASSERT_TRUE(ExitedCleanly(RunInChild([this] {
            ::setenv("TMPDIR", m_tmp.string().c_str(), 1);
            Utils::DebugLogFile::Write(L"early", true);
            Utils::DebugLogFile::Write(std::string("early narrow"), false);
            // Checked inside the child, between the early lines and the record; afterwards the log
            // exists and the parent could no longer tell. An own exit code marks this failure.
            if (!fs::is_empty(m_tmp))
                ::_exit(5);
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::Write(L"recorded", false);
        })));
        EXPECT_EQ(c_bom + "recorded\n", ReadFile(LogPath()));
        EXPECT_TRUE(fs::is_empty(m_cwd));
    }

    // A temporary directory that cannot be resolved leaves no place for the log: it is written
    // nowhere, in particular not into the current folder.
    TEST_F(DebugLogFileTest, UnresolvableTemporaryDirectoryWritesNowhere)
    {
        WriteFile(m_dir / "afile", "a regular file");
        const struct
        {
            const char* name;
            fs::path tmp;
        } cases[] = {
            {"missing folder", m_dir / "missing"},
            {"under a regular file", m_dir / "afile" / "sub"},
        };
        for (const auto& c : cases)
        {
            const fs::path tmp = c.tmp;
            EXPECT_TRUE(ExitedCleanly(RunInChild([this, tmp] {
                StartProcess("mediahost", tmp);
                Utils::DebugLogFile::Write(L"nowhere", true);
            }))) << c.name;
            EXPECT_TRUE(fs::is_empty(m_cwd)) << c.name;
            // The log does not create its directory.
            EXPECT_FALSE(fs::exists(m_dir / "missing")) << c.name;
            EXPECT_EQ("a regular file", ReadFile(m_dir / "afile")) << c.name;
        }
    }

    // The temporary directory is shared: whatever another user planted under the log's name must
    // neither be written through nor truncated, and must not stall the process.
    TEST_F(DebugLogFileTest, RefusesFilesPlantedUnderTheLogName)
    {
        const fs::path victim = m_dir / "victim.txt";
        struct Case
        {
            const char* name;
            std::function<void(const fs::path& log)> plant;
        };
        const Case cases[] = {
            {"symlink", [&](const fs::path& log) { fs::create_symlink(victim, log); }},
            {"dangling symlink", [&](const fs::path& log) { fs::create_symlink(m_dir / "none", log); }},
            {"hard link", [&](const fs::path& log) { fs::create_hard_link(victim, log); }},
            {"fifo", [&](const fs::path& log) { ASSERT_EQ(0, ::mkfifo(log.c_str(), 0666)); }},
            {"directory", [&](const fs::path& log) { fs::create_directory(log); }},
        };
        for (const Case& c : cases)
        {
            // Restored for each case, so damage done in one round does not carry over into the
            // next.
            WriteFile(victim, "victim");
            c.plant(LogPath());
            EXPECT_TRUE(ExitedCleanly(RunInChild([this] {
                StartProcess("mediahost", m_tmp);
                Utils::DebugLogFile::Write(L"secret", true);
                // A second line checks that the refusal also holds after the first attempt.
                Utils::DebugLogFile::Write(L"secret", false);
            }))) << c.name;
            EXPECT_EQ("victim", ReadFile(victim)) << c.name;
            EXPECT_FALSE(fs::exists(m_dir / "none")) << c.name;
            // Clears the name for the next case, whether it is a file or a directory; for a
            // symbolic link the link goes and not its target.
            fs::remove_all(LogPath());
        }
    }

    TEST_F(DebugLogFileTest, RefusesAFileOfAnotherUser)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to hand a file to another user";
        // Made writable for everybody, so that the refusal has to come from the owner and not from
        // the permissions.
        WriteFile(LogPath(), "theirs");
        ::chmod(LogPath().c_str(), 0666);
        ASSERT_EQ(0, ::chown(LogPath().c_str(), 65534, 65534));
        EXPECT_TRUE(ExitedCleanly(RunInChild([this] {
            StartProcess("mediahost", m_tmp);
            Utils::DebugLogFile::Write(L"secret", false);
        })));
        EXPECT_EQ("theirs", ReadFile(LogPath()));
    }

    TEST(DebugLogFileDeathTest, EmptyRedirectIsAHardAssertion)
    {
        // Runs in a child of its own, so the redirect of the test process is left as it was.
        EXPECT_EXIT(Utils::DebugLogFile::SetRedirect(Utils::DebugLogFile::TLogFn()),
                    testing::KilledBySignal(SIGTERM), "fn");
    }
}  // namespace
