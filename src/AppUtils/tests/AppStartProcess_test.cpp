// Drives the built media host program as a process: start-up, dispatch and debug mode, and the
// environment it may meet (a missing locale, no usable temporary folder, non-ASCII names).

#include <clocale>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <locale.h>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/FileSystem.h"

namespace
{
    namespace fs = boost::filesystem;

    struct RunResult
    {
        int exitCode = -1;
        std::string out;   // standard output
        std::string err;   // standard error
        std::string logs;  // every file the process left in its temporary folder
    };

    // Changes to the inherited environment: a value sets the variable, none removes it.
    using EnvChanges = std::vector<std::pair<QString, boost::optional<QString>>>;

    // The locale variables removed, LANG set: what a user's shell hands over.
    EnvChanges LangOnly(const QString& lang)
    {
        EnvChanges changes;
        for (const QString& key : QProcessEnvironment::systemEnvironment().keys())
        {
            if (key.startsWith("LC_"))
            {
                changes.emplace_back(key, boost::none);
            }
        }
        changes.emplace_back("LANG", lang);
        return changes;
    }

    class MediaHostProcess : public testing::Test
    {
    protected:
        MediaHostProcess() : m_scratch("mediahost")
        {
            // The program is built next to the tests: <build>/src/PelionVdi/mediahost.
            m_built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "PelionVdi" / "mediahost";
            m_builtExists = fs::exists(m_built);
            fs::create_directories(m_scratch.Path() / "bin");
            fs::create_directories(WorkDir());
            if (m_builtExists)
            {
                fs::copy_file(m_built, Exe());
            }
        }

        void SetUp() override
        {
            ASSERT_TRUE(m_builtExists) << "build the mediahost target before running this test";
        }

        fs::path Exe() const { return m_scratch.Path() / "bin" / "mediahost"; }
        // The current folder of every run; nothing may appear in it.
        fs::path WorkDir() const { return m_scratch.Path() / "cwd"; }

        void PutBeside(const char* name, const std::string& content) const
        {
            std::ofstream((m_scratch.Path() / "bin" / name).string()) << content;
        }

        // Runs the copy in bin/, or exe when given. The run's own temporary folder is TMPDIR
        // unless the changes name another. With crash the run must end by a signal instead of
        // normally.
        RunResult Run(const QStringList& args, const EnvChanges& changes = EnvChanges(),
                      const fs::path& exe = fs::path(), bool crash = false)
        {
            const fs::path tmp = m_scratch.Path() / ("tmp" + std::to_string(++m_runs));
            fs::create_directories(tmp);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("TMPDIR", QString::fromStdString(tmp.string()));
            // The relay entry keeps its logs in the user's data folder: one of the run's own.
            const fs::path home = m_scratch.Path() / "home";
            fs::create_directories(home);
            env.insert("HOME", QString::fromStdString(home.string()));
            env.remove("XDG_DATA_HOME");
            env.remove("XDG_CONFIG_HOME");
            env.insert("QT_BEARER_POLL_TIMEOUT", "7");
            for (const auto& change : changes)
            {
                if (change.second)
                {
                    env.insert(change.first, *change.second);
                }
                else
                {
                    env.remove(change.first);
                }
            }

            QProcess process;
            process.setProcessEnvironment(env);
            process.setWorkingDirectory(QString::fromStdString(WorkDir().string()));
            process.start(QString::fromStdString((exe.empty() ? Exe() : exe).string()), args);
            RunResult result;
            if (!process.waitForFinished(60000) || (process.exitStatus() != QProcess::NormalExit) != crash)
            {
                ADD_FAILURE() << (crash ? "mediahost did not crash: " : "mediahost did not end normally: ")
                              << process.readAllStandardError().toStdString();
                process.kill();
                process.waitForFinished();
                return result;
            }
            result.exitCode = process.exitCode();
            result.out = process.readAllStandardOutput().toStdString();
            result.err = process.readAllStandardError().toStdString();
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tmp))
            {
                if (fs::is_regular_file(entry.path()))
                {
                    std::ifstream in(entry.path().string());
                    std::ostringstream text;
                    text << in.rdbuf();
                    result.logs += text.str();
                }
            }
            EXPECT_TRUE(fs::is_empty(WorkDir())) << "the run left files in its current folder";
            return result;
        }

        // A scrambled log holding the texts, at path.
        static void WriteScrambled(const fs::path& path, const std::vector<std::wstring>& texts)
        {
            fs::path written;
            {
                const OxLogV2::FileOutputRes res =
                    OxLogV2::CreateLogEncFileOutput(Utils::PathToWstring(path.parent_path() / "scrambled.log"));
                written = Utils::PathFromWstring(res.m_fileName);
                for (const std::wstring& text : texts)
                {
                    res.m_device->Write(text);
                }
            }
            fs::rename(written, path);
        }

        // A debug-mode run that ends in "Halt on unexpected exception" (the log benchmark given a
        // count that is no number): the early log stays in the temporary folder.
        RunResult RunToCrash(const EnvChanges& changes = EnvChanges(), const fs::path& exe = fs::path())
        {
            return Run({"/entry", "OxLogBenchLoopV2", "not-a-number"}, changes, exe, true);
        }

        TestSupport::ScratchDir m_scratch;
        fs::path m_built;
        bool m_builtExists = false;
        int m_runs = 0;
    };

    bool Has(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    TEST_F(MediaHostProcess, DispatchesToTheAppEntry)
    {
        // A config.ini beside the program is the entry's business, not the start-up's: the relay
        // entry refuses it with one line on standard error. Without debug mode "/entry" selects
        // nothing.
        PutBeside("config.ini", "MaxLogsFiles=not a number\n");
        for (const QStringList& args : {QStringList(), QStringList{"/entry", "entry_help"}, QStringList{"x", "{", "y"}})
        {
            SCOPED_TRACE(args.join(' ').toStdString());
            const RunResult run = Run(args);
            EXPECT_EQ(1, run.exitCode);
            EXPECT_TRUE(Has(run.err, "mediahost: Config file '")) << run.err;
            EXPECT_TRUE(Has(run.err, "key 'MaxLogsFiles'")) << run.err;
            EXPECT_FALSE(Has(run.err, "Aborted!")) << run.err;
            EXPECT_FALSE(Has(run.out, "Use: application.exe")) << run.out;
        }
    }

    TEST_F(MediaHostProcess, DebugModeSelectsAnotherEntry)
    {
        PutBeside("debug.mode", "");
        const RunResult help = Run({"/entry", "entry_help"});
        EXPECT_EQ(0, help.exitCode);
        EXPECT_TRUE(Has(help.out, "Use: application.exe /entry <item name> [item params]")) << help.out;

        const RunResult unknown = Run({"/entry", "no_such_entry"});
        EXPECT_EQ(255, unknown.exitCode);
        EXPECT_TRUE(Has(unknown.out, "AppEntry: can't found item no_such_entry\n")) << unknown.out;

        // No entry named: the relay, which refuses a start that names no link.
        const RunResult plain = Run({});
        EXPECT_EQ(1, plain.exitCode);
        EXPECT_TRUE(Has(plain.err, "mediahost: No link to the plug-in")) << plain.err;
    }

    // The early log file keeps the start-up records in order; a run that ends without setting
    // logging up removes it when it ends normally, and only then.
    TEST_F(MediaHostProcess, StartUpRecordsInOrder)
    {
        PutBeside("debug.mode", "");
        const RunResult run = RunToCrash();
        const std::string& logs = run.logs;
        const std::size_t mainRecord = logs.find("[R.Loading] | [Info] |main()");
        const std::size_t started = logs.find(" Started...");
        const std::size_t args = logs.find("ARGS:");
        const std::size_t halt = logs.find("Halt on unexpected exception");
        ASSERT_NE(std::string::npos, mainRecord) << logs;
        ASSERT_NE(std::string::npos, started) << logs;
        ASSERT_NE(std::string::npos, args) << logs;
        ASSERT_NE(std::string::npos, halt) << logs;
        EXPECT_LT(mainRecord, started);
        EXPECT_LT(started, args);
        EXPECT_LT(args, halt);
        EXPECT_FALSE(Has(logs, "main() completed")) << logs;
        EXPECT_TRUE(Has(logs, "main[4]: ")) << logs;
        EXPECT_TRUE(Has(logs, "Binary: " + Exe().string())) << logs;
    }

    TEST_F(MediaHostProcess, NormalEndLeavesNoEarlyLog)
    {
        PutBeside("config.ini", "MaxLogsFiles=not a number\n");
        const RunResult failedStart = Run({"a", "{", "b"});
        EXPECT_EQ(1, failedStart.exitCode);
        EXPECT_EQ("", failedStart.logs);
        fs::remove(m_scratch.Path() / "bin" / "config.ini");

        PutBeside("debug.mode", "");
        const RunResult help = Run({"/entry", "entry_help"});
        EXPECT_EQ(0, help.exitCode);
        EXPECT_EQ("", help.logs);

        const fs::path logs = m_scratch.Path() / "logs";
        fs::create_directories(logs);
        WriteScrambled(logs / "s.log", {L"line"});
        const RunResult decr = Run({"/entry", "LogDecr", QString::fromStdString((logs / "s.log").string())});
        EXPECT_EQ(0, decr.exitCode) << decr.out << decr.err;
        EXPECT_EQ("", decr.logs);
    }

    // A locale named by LANG that is not installed must not end the process: file names and
    // texts do not depend on it.
    TEST_F(MediaHostProcess, StartsWithALocaleThatIsNotInstalled)
    {
        const char* const c_missing = "xx_XX.UTF-8";
        const locale_t probe = ::newlocale(LC_ALL_MASK, c_missing, static_cast<locale_t>(0));
        if (probe != static_cast<locale_t>(0))
        {
            ::freelocale(probe);
            GTEST_SKIP() << c_missing << " is installed here";
        }
        const EnvChanges missingLocale = LangOnly(c_missing);

        // The relay runs: the plug-in's segment "a" does not exist, so the link is down at once
        // and the media host ends in order.
        const RunResult plain = Run({"a", "{", "b"}, missingLocale);
        EXPECT_EQ(0, plain.exitCode) << plain.out << plain.err;
        EXPECT_TRUE(Has(plain.out, "VDI connected: false\n")) << plain.out << plain.err;

        PutBeside("debug.mode", "");
        const RunResult help = Run({"/entry", "entry_help"}, missingLocale);
        EXPECT_EQ(0, help.exitCode);
        EXPECT_TRUE(Has(help.out, "\n    LogDecr\n")) << help.out << help.err;

        const RunResult crash = RunToCrash(missingLocale);
        EXPECT_TRUE(Has(crash.logs, "Binary: " + Exe().string())) << crash.logs;
    }

    // Without a usable temporary folder the early records are kept in memory only, standard error
    // gets one line saying so, and the debug log is written nowhere (never into the current
    // folder). The unscrambler still runs.
    TEST_F(MediaHostProcess, RunsWithoutAUsableTemporaryFolder)
    {
        std::ofstream((m_scratch.Path() / "afile").string()) << "a regular file";
        const fs::path logs = m_scratch.Path() / "logs";
        fs::create_directories(logs);
        WriteScrambled(logs / "s.log", {L"first line", L"second line"});
        PutBeside("debug.mode", "");

        const struct
        {
            const char* name;
            fs::path tmp;
        } cases[] = {
            {"missing folder", m_scratch.Path() / "missing"},
            // Works as root too: nobody can make a folder under a regular file.
            {"under a regular file", m_scratch.Path() / "afile" / "sub"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const EnvChanges noTemp{{"TMPDIR", QString::fromStdString(c.tmp.string())}};

            const RunResult help = Run({"/entry", "entry_help"}, noTemp);
            EXPECT_EQ(0, help.exitCode);
            EXPECT_TRUE(Has(help.out, "Use: application.exe /entry <item name> [item params]")) << help.out;
            EXPECT_EQ("No temporary log file (the temporary folder cannot be found); "
                      "early log records are kept in memory only\n",
                      help.err);

            const RunResult decr = Run({"/entry", "LogDecr", QString::fromStdString((logs / "s.log").string())}, noTemp);
            EXPECT_EQ(0, decr.exitCode) << decr.out << decr.err;
            EXPECT_EQ("File saved as " + (logs / "s_dc.log").string() + "\n", decr.out);
            EXPECT_EQ("\xEF\xBB\xBF" "first line\r\nsecond line\r\n", Utils::ReadWholeFile(logs / "s_dc.log"));
            fs::remove(logs / "s_dc.log");
            EXPECT_FALSE(fs::exists(c.tmp));
        }
    }

    // Under LANG=C file names outside ASCII are still UTF-8 names: the unscrambler takes such a
    // file and writes its copy beside it, and the program runs from such a folder.
    TEST_F(MediaHostProcess, NonAsciiNamesUnderTheCLocale)
    {
        const EnvChanges cLocale = LangOnly("C");
        const fs::path logs = m_scratch.Path() / "logs";
        fs::create_directories(logs);
        const fs::path input = logs / "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.log";  // журнал.log
        const fs::path output = logs / "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB_dc.log";
        WriteScrambled(input, {L"\u0441\u0442\u0440\u043E\u043A\u0430"});  // строка
        PutBeside("debug.mode", "");

        const RunResult decr = Run({"/entry", "LogDecr", QString::fromStdString(input.string())}, cLocale);
        EXPECT_EQ(0, decr.exitCode) << decr.out << decr.err;
        EXPECT_EQ("File saved as " + output.string() + "\n", decr.out);
        EXPECT_EQ("\xEF\xBB\xBF\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0\r\n",
                  Utils::ReadWholeFile(output));
        fs::remove(output);

        const RunResult walk = Run({"/entry", "LogDecrPath", QString::fromStdString(logs.string())}, cLocale);
        EXPECT_EQ(0, walk.exitCode) << walk.out << walk.err;
        EXPECT_TRUE(fs::exists(output));

        const fs::path folder = m_scratch.Path() / "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";  // папка
        fs::create_directories(folder);
        fs::copy_file(m_built, folder / "mediahost");
        const RunResult moved = Run({"x"}, cLocale, folder / "mediahost");
        EXPECT_EQ(0, moved.exitCode) << moved.out << moved.err;
        EXPECT_TRUE(Has(moved.out, "VDI connected: false\n")) << moved.out << moved.err;
        std::ofstream((folder / "debug.mode").string()) << "";
        const RunResult crash = RunToCrash(cLocale, folder / "mediahost");
        EXPECT_TRUE(Has(crash.logs, "Binary: " + (folder / "mediahost").string())) << crash.logs;
    }
}  // namespace
