#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport/AtEnd.h"
#include "TestSupport/OwnProcess.h"
#include "Utils/DelayInit.h"

#if defined(OX_ASAN)
#include <sanitizer/common_interface_defs.h>

#include "TestSupport/SanitizerReports.h"
#endif

namespace
{
    const char* const c_scratchVar = "OX_TEST_SCRATCH_TMPDIR";
    const char* const c_prematureExitVar = "TEST_PREMATURE_EXIT_FILE";

    // Every test program writes temporary files (the log root's early CSV file among them). They go
    // to a temporary folder of this run, which the program that made it removes at the end; death
    // test children and child processes inherit it and leave the removal to that program.
    class TempFolderScope
    {
    public:
        TempFolderScope()
        {
            if (std::getenv(c_scratchVar) != nullptr)
                return;
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/oxtest-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr)
                return;
            m_path = pattern;
            m_pid = ::getpid();
            m_atEnd = TestSupport::AtEnd::Folder(m_path);
            ::setenv("TMPDIR", m_path.c_str(), 1);
            ::setenv(c_scratchVar, m_path.c_str(), 1);
        }

        // The folder when this program made it; empty in a death-test child or a program that
        // another test program started, which work in the folder of the program that started them.
        const std::string& Path() const { return m_path; }

        ~TempFolderScope()
        {
            // A child a test forked ends with exit() too; the folder is not its own.
            if (m_path.empty() || ::getpid() != m_pid)
                return;
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_path, ec);
            if (!ec)
                m_atEnd.Release();
        }

    private:
        std::string m_path;
        pid_t m_pid = 0;
        // Named for removal should the program be killed.
        TestSupport::AtEnd m_atEnd;
    };

    // GoogleTest's premature-exit file, kept by this program instead of by GoogleTest: made before
    // the first test, removed once every test has run, those deferred to processes of their own
    // included, so that whoever named it (scripts/run-test-program.sh) finds it after a program that
    // ended part way, whatever its exit code. The name is taken out of the environment first: the
    // processes the tests start (this program again among them, as a helper that a test may kill
    // part way) must not take it for theirs.
    class PrematureExitFile
    {
    public:
        PrematureExitFile()
        {
            const char* const path = std::getenv(c_prematureExitVar);
            if (path == nullptr || *path == '\0')
                return;
            m_path = path;
            ::unsetenv(c_prematureExitVar);
        }

        // Called once the arguments are known: a death test's child is part of its parent's test.
        void Begin()
        {
            if (m_path.empty() || !::testing::GTEST_FLAG(internal_run_death_test).empty())
            {
                m_path.clear();
                return;
            }
            boost::filesystem::ofstream(boost::filesystem::path(m_path)) << "the tests began and have not all run\n";
        }

        void End()
        {
            if (!m_path.empty())
                ::unlink(m_path.c_str());
        }

    private:
        std::string m_path;
    };

    // Made before every other static object of the program: some of them (the log root, made by a
    // module's static log node) already write their temporary file while they are constructed.
    TempFolderScope g_tempFolder __attribute__((init_priority(101)));

#if defined(OX_ASAN)
    namespace fs = boost::filesystem;

    // A sanitizer's report in a process that a test started (a child, or a child of a child) fails
    // that test: its standard error, where the report would go, is mostly not read, and its exit code
    // may pass for an expected failure. The sanitizers of those processes write to one folder of
    // this program; after each test, each report found there is a failure of that test, with its
    // text. A process that outlives its test fails a later one, or the program at its end.
    class ChildSanitizerReports : public ::testing::EmptyTestEventListener
    {
    public:
        explicit ChildSanitizerReports(fs::path folder) : m_folder(std::move(folder)) {}

        // The listener comes after the result printer, and a test's end reaches the listeners in
        // reverse order: the failure is recorded before the printer shows the test's result.
        void OnTestEnd(const ::testing::TestInfo&) override
        {
            for (const Report& report : Take())
                ADD_FAILURE() << "Sanitizer report of a process this test started (" << report.name << "):\n"
                              << report.text;
        }

        // Reports that came after the last test, written out; true when there was one.
        bool ShowLateReports()
        {
            const std::vector<Report> late = Take();
            for (const Report& report : late)
                std::cout << "Sanitizer report of a process started by this program, after its last test ("
                          << report.name << "):\n"
                          << report.text << std::endl;
            return !late.empty();
        }

    private:
        struct Report
        {
            std::string name;  // the report's file name: the program's name and process id
            std::string text;
        };

        std::vector<Report> Take() const
        {
            std::vector<Report> reports;
            boost::system::error_code ec;
            for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec))
            {
                fs::ifstream in(it->path());
                std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
                if (text.size() > c_maxShown)
                    text = text.substr(0, c_maxShown) + "\n[... " + std::to_string(text.size() - c_maxShown) + " more bytes]";
                reports.push_back({it->path().filename().string(), std::move(text)});
            }
            for (const Report& report : reports)
                fs::remove(m_folder / report.name, ec);
            std::sort(reports.begin(), reports.end(),
                      [](const Report& a, const Report& b) { return a.name < b.name; });
            return reports;
        }

        static constexpr std::size_t c_maxShown = 65536;  // a report's bytes shown with the failure

        fs::path m_folder;
    };

    // Adds options to a sanitizer's options in the environment, after those already there (the
    // later of two values of an option wins).
    void AddSanitizerOptions(const char* variable, const std::string& options)
    {
        const char* const set = std::getenv(variable);
        const std::string all = set != nullptr && *set != '\0' ? std::string(set) + ":" + options : options;
        ::setenv(variable, all.c_str(), 1);
    }

    // This program's own reports go to its standard error: CTest shows them with the test, and a
    // death test matches the text of its child's. The processes it starts report to the folder of
    // the listener it installs and gives back (none in a death-test child, or in a program that
    // another test program started: those report, and leave their children to report, where their
    // starter said).
    ChildSanitizerReports* SetUpSanitizerReports()
    {
        const bool deathTestChild = !::testing::GTEST_FLAG(internal_run_death_test).empty();
        const bool starter = !deathTestChild && !g_tempFolder.Path().empty();
        if (!deathTestChild && !starter)
            return nullptr;
        __sanitizer_set_report_path("stderr");
        TestSupport::SetUbsanReportPath("stderr");
        if (!starter)
            return nullptr;
        const fs::path folder = fs::path(g_tempFolder.Path()) / "sanitizer-reports";
        boost::system::error_code ec;
        fs::create_directories(folder, ec);
        const std::string common = ":exitcode=" + std::to_string(TestSupport::c_sanitizerExitCode) + ":log_path='" +
                                   (folder / "report").string() + "':log_exe_name=1";
        AddSanitizerOptions("ASAN_OPTIONS", common.substr(1));
        AddSanitizerOptions("UBSAN_OPTIONS", "halt_on_error=1" + common);
        auto* const listener = new ChildSanitizerReports(folder);
        ::testing::UnitTest::GetInstance()->listeners().Append(listener);  // which owns it
        return listener;
    }
#endif
}

namespace
{
    // Runs each test that asked for a process of its own, and was skipped in this shared one, alone
    // in a child: this program again, with the same arguments and a filter naming that test, and a
    // premature-exit file of its own. The child's output goes where ours does. True when every one
    // of them passed: ended with 0 after its test had run.
    bool RunDeferredTestsAlone(const std::vector<std::string>& arguments)
    {
        bool passed = true;
        const char* const tmp = std::getenv("TMPDIR");
        const std::string premature =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/premature-exit." + std::to_string(::getpid());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            if (std::string(*entry).rfind(std::string(c_prematureExitVar) + "=", 0) != 0)
                environment.push_back(*entry);
        }
        environment.push_back(std::string(c_prematureExitVar) + "=" + premature);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        for (const std::string& name : TestSupport::TestsDeferredToOwnProcess())
        {
            std::vector<std::string> args;
            for (const std::string& arg : arguments)
            {
                if (arg.rfind("--gtest_filter=", 0) != 0)
                    args.push_back(arg);
            }
            args.push_back("--gtest_filter=" + name);
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            std::cout << "[ OWN PROC ] " << name << std::endl;
            pid_t pid = 0;
            int status = 0;
            ::unlink(premature.c_str());
            const bool ran = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) == 0 &&
                             ::waitpid(pid, &status, 0) == pid;
            const bool early = ran && ::unlink(premature.c_str()) == 0;
            const bool ok = ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !early;
            // How the child ended, for a failure that its own output does not explain (a signal).
            std::string how;
            if (!ran)
                how = " (not started)";
            else if (WIFSIGNALED(status))
                how = " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
            else if (WEXITSTATUS(status) != 0)
                how = " (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
            else if (early)
                how = " (ended with exit code 0 before its test had run to its end)";
            std::cout << (ok ? "[ OWN PROC ] passed: " : "[ OWN PROC ] FAILED: ") << name << how << std::endl;
            passed = passed && ok;
        }
        return passed;
    }
}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    PrematureExitFile premature;
    ::testing::InitGoogleTest(&argc, argv);
    premature.Begin();
    // Death tests fork; the thread-safe style re-executes the test program so that
    // Qt's and our process-wide state start fresh in the child.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
#if defined(OX_ASAN)
    ChildSanitizerReports* const childReports = SetUpSanitizerReports();
#endif
    // As in a real process: the deferred initialisers run once on the main thread before any work,
    // so registries such as the thread names see "main" on the main thread.
    Utils::DelayInitHost::Inst().DoInit();
    int result = RUN_ALL_TESTS();
    if (!RunDeferredTestsAlone(arguments))
        result = 1;
#if defined(OX_ASAN)
    if (childReports && childReports->ShowLateReports())
        result = 1;
#endif
    premature.End();
    return result;
}
