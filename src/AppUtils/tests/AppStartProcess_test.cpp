// Drives the built media host program as a process: start-up, dispatch and debug mode.

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    struct RunResult
    {
        int exitCode = -1;
        std::string out;
        std::string logs;  // every file the process left in its temporary folder
    };

    class MediaHostProcess : public testing::Test
    {
    protected:
        MediaHostProcess() : m_scratch("mediahost")
        {
            // The program is built next to the tests: <build>/src/PelionVdi/mediahost.
            const fs::path built =
                fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "PelionVdi" / "mediahost";
            m_builtExists = fs::exists(built);
            fs::create_directories(m_scratch.Path() / "bin");
            if (m_builtExists)
            {
                fs::copy_file(built, Exe());
            }
        }

        void SetUp() override
        {
            ASSERT_TRUE(m_builtExists) << "build the mediahost target before running this test";
        }

        fs::path Exe() const { return m_scratch.Path() / "bin" / "mediahost"; }

        void PutBeside(const char* name, const std::string& content) const
        {
            std::ofstream((m_scratch.Path() / "bin" / name).string()) << content;
        }

        RunResult Run(const QStringList& args)
        {
            const fs::path tmp = m_scratch.Path() / ("tmp" + std::to_string(++m_runs));
            fs::create_directories(tmp);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("TMPDIR", QString::fromStdString(tmp.string()));
            env.insert("QT_BEARER_POLL_TIMEOUT", "7");

            QProcess process;
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.setWorkingDirectory(QString::fromStdString(m_scratch.Path().string()));
            process.start(QString::fromStdString(Exe().string()), args);
            RunResult result;
            if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            {
                ADD_FAILURE() << "mediahost did not end normally";
                process.kill();
                process.waitForFinished();
                return result;
            }
            result.exitCode = process.exitCode();
            result.out = process.readAll().toStdString();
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
            return result;
        }

        TestSupport::ScratchDir m_scratch;
        bool m_builtExists = false;
        int m_runs = 0;
    };

    bool Has(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    TEST_F(MediaHostProcess, DispatchesToTheAppEntry)
    {
        // A config.ini beside the program is the entry's business, not the start-up's.
        PutBeside("config.ini", "MaxLogsFiles=not a number\n");
        for (const QStringList& args : {QStringList(), QStringList{"/entry", "entry_help"}, QStringList{"x", "{", "y"}})
        {
            SCOPED_TRACE(args.join(' ').toStdString());
            const RunResult run = Run(args);
            EXPECT_EQ(255, run.exitCode);
            EXPECT_TRUE(Has(run.out, "AppEntry: can't found item app\n\nRegistered items:\n")) << run.out;
            EXPECT_TRUE(Has(run.out, "\n    entry_help\n")) << run.out;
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

        const RunResult plain = Run({});
        EXPECT_EQ(255, plain.exitCode);
        EXPECT_TRUE(Has(plain.out, "AppEntry: can't found item app\n")) << plain.out;
    }

    TEST_F(MediaHostProcess, StartUpRecordsInOrder)
    {
        const RunResult run = Run({"a", "{", "b"});
        const std::string& logs = run.logs;
        const std::size_t mainRecord = logs.find("[R.Loading] | [Info] |main()");
        const std::size_t started = logs.find(" Started...");
        const std::size_t args = logs.find("ARGS:");
        const std::size_t completed = logs.find("main() completed");
        ASSERT_NE(std::string::npos, mainRecord) << logs;
        ASSERT_NE(std::string::npos, started) << logs;
        ASSERT_NE(std::string::npos, args) << logs;
        ASSERT_NE(std::string::npos, completed) << logs;
        EXPECT_LT(mainRecord, started);
        EXPECT_LT(started, args);
        EXPECT_LT(args, completed);
        EXPECT_TRUE(Has(logs, "main[2]: ")) << logs;
        EXPECT_TRUE(Has(logs, "Binary: " + Exe().string())) << logs;
    }
}  // namespace
