/*
 * Runs real programs through Platform::ExecuteProcess and checks what the child is given
 * (arguments, environment, descriptors, signals) and what its handle then reports through Wait,
 * Kill, ExitCode and Ended. Child wraps the result and kills a process still running when a test
 * ends. Where the child's own view matters, a shell script writes it to a file in a scratch
 * folder, read back after Wait; other tests look into /proc. Some tests change state of the whole
 * process, such as descriptors or signal dispositions, and later tests depend on its being put
 * back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "Platform/PlatformProcExec.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "TestSupport/Threads.h"

namespace
{
    namespace fs = boost::filesystem;
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    using std::chrono::seconds;

    const std::wstring c_sh = L"/bin/sh";
    const std::wstring c_sleep = L"/usr/bin/sleep";
    constexpr Platform::dword c_long = 20000;  // a wait for something that happens soon

    // A started child that the test cannot leave behind: one still running at the end is killed,
    // and the released handle has it collected.
    class Child
    {
    public:
        Child(const std::wstring& path, const std::list<std::wstring>& args,
              const QProcessEnvironment& env = QProcessEnvironment(),
              const Platform::ProcExecOptions& options = Platform::ProcExecOptions())
            : m_result(Platform::ExecuteProcess(path, args, env, options))
        {
        }
        // Without an exit code the child may be running or may have been reaped by the system, so
        // /proc is asked before the signal is sent. After Release there is no handle and nothing
        // is killed. The handle itself goes after this body, with m_result, and so sees the child
        // already signalled.
        ~Child()
        {
            if (m_result.m_proc && !m_result.m_proc->ExitCode() && ProcessExists(Pid()))
            {
                ::kill(Pid(), SIGKILL);
            }
        }
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;

        // True for a zombie too: its /proc entry stays until it has been collected.
        static bool ProcessExists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

        // The pid must be positive, because kill with 0 or a negative number addresses whole
        // process groups.
        bool Started() const { return m_result.m_error.empty() && m_result.m_proc && m_result.m_pid > 0; }
        pid_t Pid() const { return static_cast<pid_t>(m_result.m_pid); }
        // Needs a handle: check Started first, and don't call this after Release.
        Platform::IProcExec& Proc() const { return *m_result.m_proc; }
        void Release() { m_result.m_proc.reset(); }

        // The exit code once the child's end is known, polling up to a generous limit.
        std::optional<int> AwaitExitCode() const
        {
            // Polls the exit code because Wait can't serve after Kill: it then returns false even
            // when the child has ended. An empty result means that 20 seconds passed without a
            // known code.
            const auto deadline = Clock::now() + seconds(20);
            while (Clock::now() < deadline)
            {
                if (std::optional<int> code = Proc().ExitCode())
                {
                    return code;
                }
                std::this_thread::sleep_for(milliseconds(5));
            }
            return std::nullopt;
        }

        const Platform::ProcExecResult& Result() const { return m_result; }

    private:
        Platform::ProcExecResult m_result;
    };

    // The whole file, or what could be read of it: a /proc file of a process that goes away
    // meanwhile fails to read.
    std::string ReadFile(const fs::path& path)
    {
        std::string content;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            return content;
        }
        char chunk[4096];
        // Reads until nothing more comes, since /proc files don't tell their size beforehand. An
        // error ends the loop as the end of the file does, and what was read so far is kept.
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        {
            content.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return content;
    }

    // Takes a zero as the end of a part, as in /proc environ and cmdline: "a", zero, zero gives
    // "a" and an empty part. Text after the last zero is dropped.
    std::vector<std::string> SplitZeros(const std::string& text)
    {
        std::vector<std::string> parts;
        std::string::size_type begin = 0;
        for (std::string::size_type end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        {
            parts.push_back(text.substr(begin, end - begin));
        }
        return parts;
    }

    // A shell command that writes the output of `command` to the file named by its first argument.
    std::wstring WriteToFirstArg(const std::wstring& command)
    {
        // With sh -c, the first argument after the script is $0, not $1. The quotes keep a path
        // with spaces in one piece.
        return command + L" > \"$0\"";
    }

    // The state letter of /proc/<pid>/stat, or nothing when the process is gone.
    std::optional<char> ProcessState(pid_t pid)
    {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // last one counts. In "25 (sleep) S 1" it is at index 9, and the state letter S at 11.
        const std::string::size_type end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size())
        {
            return std::nullopt;
        }
        return stat[end + 2];
    }

    // A zombie still has a state, so this turns true only once the process has been collected, by
    // us or by the system.
    bool AwaitGone(pid_t pid)
    {
        const auto deadline = Clock::now() + seconds(20);
        while (Clock::now() < deadline)
        {
            if (!ProcessState(pid))
            {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    // The whole reply of Kill when there is no process to signal; a Kill that worked replies with
    // an empty text.
    std::wstring NoSuchProcessText(pid_t pid)
    {
        return L"Cannot kill '" + std::to_wstring(pid) + L"': No such process";
    }

    // A signal disposition changed for the test and restored after it.
    class SignalDisposition
    {
    public:
        // A disposition holds for the whole process, and an ignored signal stays ignored across
        // fork and exec, so leaving one behind would change later tests and their children. The
        // old action goes to m_saved for the destructor.
        SignalDisposition(int sig, void (*handler)(int)) : m_sig(sig)
        {
            struct sigaction action
            {
            };
            action.sa_handler = handler;
            sigemptyset(&action.sa_mask);
            ::sigaction(sig, &action, &m_saved);
        }
        ~SignalDisposition() { ::sigaction(m_sig, &m_saved, nullptr); }

    private:
        const int m_sig;
        struct sigaction m_saved
        {
        };
    };
}  // namespace

TEST(ProcExec, ExitCodeTellsHowTheChildEnded)
{
    // A normal exit gives its own status, an end by signal 128 plus the signal number: 128 + 9 =
    // 137 for SIGKILL and 128 + 15 = 143 for SIGTERM. killed marks the row where the test calls
    // Kill; exec there makes sleep take the shell's place, so the signal reaches it directly.
    const struct
    {
        const wchar_t* script;
        bool killed;
        int code;
    } cases[] = {
        {L"exit 0", false, 0},
        {L"exit 3", false, 3},
        {L"exit 255", false, 255},
        {L"kill -KILL $$", false, 128 + SIGKILL},
        {L"exec /usr/bin/sleep 60", true, 128 + SIGTERM},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.script, c.script + std::wcslen(c.script)));
        Child child(c_sh, {L"-c", c.script});
        ASSERT_TRUE(child.Started()) << child.Result().m_error;
        if (c.killed)
        {
            // The child still sleeps, so there is no code yet.
            EXPECT_FALSE(child.Proc().ExitCode());
            EXPECT_EQ(L"", child.Proc().Kill());
        }
        else
        {
            // A child that ends by its own doing, even by a signal it sends itself, makes Wait
            // true.
            EXPECT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
        }
        // Polled for both kinds of row, since after Kill no Wait has seen the end.
        EXPECT_EQ(c.code, child.AwaitExitCode());
        EXPECT_TRUE(child.Proc().Ended());
    }
}

TEST(ProcExec, ProgramThatCannotRunStillStartsAndEndsWith127)
{
    TestSupport::ScratchDir dir("procexec");
    const fs::path notExecutable = dir.Path() / "plain-file";
    TestSupport::WriteFile(notExecutable, "not a program\n");
    // A missing file, a file that is no program and a folder: the program can't be executed in any
    // of the three.
    for (const std::wstring& path : {(dir.Path() / "missing").wstring(), notExecutable.wstring(), dir.Path().wstring()})
    {
        SCOPED_TRACE(fs::path(path).string());
        Child child(path, {L"x"});
        // The start itself succeeds and gives a pid; that the program could not run shows only in
        // exit code 127.
        ASSERT_TRUE(child.Started()) << child.Result().m_error;
        EXPECT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
        EXPECT_EQ(127, child.Proc().ExitCode());
    }
}

TEST(ProcExec, ChildGetsExactlyTheGivenEnvironment)
{
    TestSupport::ScratchDir dir("procexec");
    QProcessEnvironment given;
    given.insert("ALPHA", "1");
    given.insert("WITH_SPACES", "two words");
    // Only the first equals sign parts name from value, so the others must arrive as text.
    given.insert("WITH_EQUALS", "a=b=c");
    given.insert("EMPTY", "");
    given.insert("NON_ASCII", QString::fromUtf8("\xc3\xbc \xe2\x82\xac"));
    const std::set<std::string> expected = {"ALPHA=1", "WITH_SPACES=two words", "WITH_EQUALS=a=b=c", "EMPTY=",
                                            "NON_ASCII=\xc3\xbc \xe2\x82\xac"};

    // The empty row expects no variables at all: the environment of the test process must not slip
    // in.
    const struct
    {
        const char* name;
        QProcessEnvironment env;
        std::set<std::string> variables;
    } cases[] = {
        {"given", given, expected},
        {"empty", QProcessEnvironment(), {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path out = dir.Path() / c.name;
        // The shell's own environment as it was handed to execve (the shell adds PWD only for
        // the programs it starts).
        Child child(c_sh, {L"-c", WriteToFirstArg(L"/bin/cat /proc/$$/environ"), out.wstring()}, c.env);
        ASSERT_TRUE(child.Started()) << child.Result().m_error;
        ASSERT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
        ASSERT_EQ(0, child.Proc().ExitCode());
        const std::vector<std::string> variables = SplitZeros(ReadFile(out));
        EXPECT_EQ(c.variables, std::set<std::string>(variables.begin(), variables.end()));
        // The set ignores order but would also swallow a variable passed twice; the count reveals
        // it.
        EXPECT_EQ(c.variables.size(), variables.size());
    }
}

TEST(ProcExec, EnvironmentEntryWithZeroCharacterIsLeftOut)
{
    TestSupport::ScratchDir dir("procexec");
    QProcessEnvironment env;
    env.insert("KEPT", "yes");
    // The length 3 keeps the zero inside the value. Environment entries end at a zero, so passing
    // this one on would have cut it to "BROKEN=a".
    env.insert("BROKEN", QString::fromLatin1("a\0b", 3));
    const fs::path out = dir.Path() / "env";
    Child child(c_sh, {L"-c", WriteToFirstArg(L"/bin/cat /proc/$$/environ"), out.wstring()}, env);
    ASSERT_TRUE(child.Started()) << child.Result().m_error;
    ASSERT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
    // Compared as a list, so one extra entry or a cut one would fail.
    EXPECT_EQ(std::vector<std::string>{"KEPT=yes"}, SplitZeros(ReadFile(out)));
}

TEST(ProcExec, ArgumentVectorIsThePathAsGivenThenTheArguments)
{
    TestSupport::ScratchDir dir("procexec");
    const fs::path out = dir.Path() / "cmdline";
    // The detour must show up unchanged as the first entry of the argument vector, not shortened
    // to /bin/sh.
    const std::wstring path = L"/bin/../bin/sh";
    const std::wstring script = WriteToFirstArg(L"/bin/cat /proc/$$/cmdline");
    // The output path is $0 of the script. What follows it is there to be seen in cmdline: an
    // empty argument must not vanish, and quotes, $HOME and * must arrive unexpanded.
    Child child(path, {L"-c", script, out.wstring(), L"", L"two words", L"'quoted' \"x\" $HOME *"});
    ASSERT_TRUE(child.Started()) << child.Result().m_error;
    ASSERT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
    const std::vector<std::string> expected = {"/bin/../bin/sh", "-c", fs::path(script).string(), out.string(), "",
                                               "two words", "'quoted' \"x\" $HOME *"};
    EXPECT_EQ(expected, SplitZeros(ReadFile(out)));
}

TEST(ProcExec, ArgumentOrPathWithZeroCharacterStartsNothing)
{
    // The length is given because a literal alone would end at the zero: 9 characters, the zero
    // and 10 more make 20. Cut there, the path would name /bin/true and start it.
    const std::wstring zeroed(L"/bin/true\0/bin/false", 20);
    for (const Platform::ProcExecResult& r :
         {Platform::ExecuteProcess(zeroed, {}, QProcessEnvironment()),
          Platform::ExecuteProcess(L"/bin/true", {L"a", zeroed}, QProcessEnvironment())})
    {
        // A failed start has no handle, pid 0 and an error text.
        EXPECT_FALSE(r.m_proc);
        EXPECT_EQ(0, r.m_pid);
        EXPECT_FALSE(r.m_error.empty());
    }
}

TEST(ProcExec, ChildInheritsOnlyTheStandardDescriptors)
{
    TestSupport::ScratchDir dir("procexec");
    // Descriptors without close-on-exec, at numbers the child's listing cannot use itself.
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    // dup2 makes copies without close-on-exec, so the child would inherit them if they were not
    // closed for it.
    ASSERT_EQ(100, ::dup2(file, 100));
    ASSERT_EQ(101, ::dup2(pipeFds[0], 101));
    ASSERT_EQ(102, ::dup2(pipeFds[1], 102));
    // Only the copies at 100 to 102 stay open for the test.
    for (int fd : {file, pipeFds[0], pipeFds[1]})
    {
        ::close(fd);
    }

    std::set<int> standard = {1};  // the listing's output, and those of 0 and 2 the test has
    for (int fd : {0, 2})
    {
        // Fails for a descriptor the test process doesn't have; the child can't have inherited it
        // then.
        if (::fcntl(fd, F_GETFD) != -1)
        {
            standard.insert(fd);
        }
    }

    for (bool closeLoopOnly : {false, true})
    {
        SCOPED_TRACE(closeLoopOnly ? "close loop" : "close_range");
        // Chooses between the two ways of closing descriptors, which must give the same result.
        // The setting outlives the loop, so it is turned off again below.
        Platform::detail::SetProcExecCloseLoopOnly(closeLoopOnly);
        const fs::path out = dir.Path() / (closeLoopOnly ? "loop" : "range");
        // ls started by exec lists what the shell inherited, the output file on 1 and the folder
        // it reads itself, which is left out below.
        Child child(c_sh, {L"-c", L"exec /bin/ls -l /proc/self/fd > \"$0\"", out.wstring()});
        ASSERT_TRUE(child.Started()) << child.Result().m_error;
        ASSERT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
        EXPECT_EQ(0, child.Proc().ExitCode());
        std::set<int> fds;
        std::istringstream listing(ReadFile(out));
        for (std::string line; std::getline(listing, line);)
        {
            // "lr-x------ 1 root root 64 Dec 14 22:37 3 -> /proc/25404/fd"
            const std::string::size_type arrow = line.find(" -> ");
            // Lines without an arrow, such as the total at the top, describe no descriptor.
            if (arrow == std::string::npos)
            {
                continue;
            }
            const std::string target = line.substr(arrow + 4);
            // The folder that ls itself has open, like "/proc/25404/fd" in the sample line.
            if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd")
            {
                continue;
            }
            // The number stands between the last space before the arrow and the arrow itself:
            // "22:37 3 -> " gives 3.
            fds.insert(std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1)));
        }
        EXPECT_EQ(standard, fds) << ReadFile(out);
    }
    Platform::detail::SetProcExecCloseLoopOnly(false);
    for (int fd : {100, 101, 102})
    {
        ::close(fd);
    }
}

TEST(ProcExec, StandardInputFromDevNullOnRequest)
{
    TestSupport::ScratchDir dir("procexec");
    // The test's own standard input is a pipe nobody writes to: a child that inherited it would
    // block in its read.
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(0, ::dup2(pipeFds[0], 0));
    // Puts standard input back even if an assertion leaves the test early. The write end must stay
    // open until then: once it is closed, an inherited pipe would report its end and cat would
    // finish, as if /dev/null had been used. Declared before the child, it is destroyed after it.
    struct Restore
    {
        int saved;
        int writeEnd;
        ~Restore()
        {
            ::dup2(saved, 0);
            ::close(saved);
            ::close(writeEnd);
        }
    } restore{savedStdin, pipeFds[1]};
    ::close(pipeFds[0]);

    Platform::ProcExecOptions options;
    options.m_stdinFromDevNull = true;
    const fs::path out = dir.Path() / "stdin";
    // readlink names what the child has as standard input, cat returns at once only if that is at
    // its end, and "end" proves that the script got past cat.
    Child child(c_sh, {L"-c", L"readlink /proc/self/fd/0 > \"$0\"; cat; echo end >> \"$0\"", out.wstring()},
                QProcessEnvironment(), options);
    ASSERT_TRUE(child.Started()) << child.Result().m_error;
    ASSERT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
    EXPECT_EQ(0, child.Proc().ExitCode());
    // Nothing stands between the two lines, so cat has read nothing.
    EXPECT_EQ("/dev/null\nend\n", ReadFile(out));
}

TEST(ProcExec, ChildStartsWithDefaultSignalsAndAnEmptyMask)
{
    // Ignored signals and the signal mask both survive exec. SIGTERM is ignored here and blocked
    // below, so unless the start resets both, the Kill at the end would have no effect.
    SignalDisposition ignoreTerm(SIGTERM, SIG_IGN);
    SignalDisposition ignoreHup(SIGHUP, SIG_IGN);
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &saved));

    // Started while the signals are blocked. The mask is put back before the assertion, which
    // might leave the test.
    Child child(c_sleep, {L"60"});
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(child.Started()) << child.Result().m_error;

    // Read once the program has replaced the forked copy of the test (sleep itself touches no
    // signal).
    const std::string proc = "/proc/" + std::to_string(child.Pid());
    // The exe link in /proc names the real file, so symbolic links in the path of sleep are
    // resolved before comparing.
    const fs::path program = fs::canonical(fs::path(c_sleep));
    const auto deadline = Clock::now() + seconds(20);
    boost::system::error_code ec;
    while (fs::read_symlink(proc + "/exe", ec) != program && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(program, fs::read_symlink(proc + "/exe", ec));
    std::istringstream status(ReadFile(proc + "/status"));
    std::string masks;
    for (std::string line; std::getline(status, line);)
    {
        // SigBlk is the blocked mask and SigIgn the ignored signals, one bit for each signal; all
        // digits must be zero.
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
        {
            masks += line + "\n";
        }
    }
    EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", masks);
    EXPECT_EQ(L"", child.Proc().Kill());
    // An end by SIGTERM confirms it in practice: the signal was neither blocked nor ignored.
    EXPECT_EQ(128 + SIGTERM, child.AwaitExitCode());
}

// A zero interval is a poll, which a message thread makes every few hundred milliseconds: it must
// not sleep. A hundred polls that each slept the shortest wait period (10 ms) would take a second.
TEST(ProcExec, ZeroIntervalOnRunningChildIsFalseAtOnce)
{
    Child child(c_sleep, {L"60"});
    ASSERT_TRUE(child.Started()) << child.Result().m_error;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_FALSE(child.Proc().Wait(Platform::Interval(0)));
    }
    // Below the full second that a hundred sleeping polls would need, with room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // An interval that runs out also gives false, and the child is left running.
    EXPECT_FALSE(child.Proc().Wait(Platform::Interval(30)));
    EXPECT_FALSE(child.Proc().ExitCode());
    EXPECT_FALSE(child.Proc().Ended());
}

TEST(ProcExec, WaitAfterKillIsFalseEvenOnceTheChildHasEnded)
{
    Child child(c_sleep, {L"60"});
    ASSERT_TRUE(child.Started()) << child.Result().m_error;
    EXPECT_EQ(L"", child.Proc().Kill());
    // The end is established first, so the false results below come from the Kill and not from a
    // child still running.
    ASSERT_EQ(128 + SIGTERM, child.AwaitExitCode());
    EXPECT_FALSE(child.Proc().Wait(Platform::Interval(2000)));
    // An interval without a value sets no limit; even so this call must return and not hang.
    EXPECT_FALSE(child.Proc().Wait(Platform::Interval()));
}

TEST(ProcExec, KillOfAnEndedChildSendsNothing)
{
    // Collected by a wait, and ended but not yet collected (a zombie): either way the text for a
    // missing process, and the exit code stays the child's own.
    for (bool waitedFirst : {true, false})
    {
        SCOPED_TRACE(waitedFirst ? "collected" : "zombie");
        Child child(L"/bin/true", {});
        ASSERT_TRUE(child.Started()) << child.Result().m_error;
        if (waitedFirst)
        {
            ASSERT_TRUE(child.Proc().Wait(Platform::Interval(c_long)));
        }
        else
        {
            const auto deadline = Clock::now() + seconds(20);
            // Watches /proc and not the handle, whose calls could collect the child and so destroy
            // the state wanted here.
            while (ProcessState(child.Pid()) != 'Z' && Clock::now() < deadline)
            {
                std::this_thread::sleep_for(milliseconds(5));
            }
            ASSERT_EQ('Z', ProcessState(child.Pid()));
        }
        EXPECT_EQ(NoSuchProcessText(child.Pid()), child.Proc().Kill());
        // The late Kill must not turn the child's 0 into 128 + SIGTERM.
        EXPECT_EQ(0, child.Proc().ExitCode());
    }
}

TEST(ProcExec, ReleasedOrKilledHandleLeavesNoZombieAndNoThread)
{
    // Taken first, so that threads the test process already had are not counted as left over.
    const std::set<std::string> threadsBefore = TestSupport::ThreadIds();
    const struct
    {
        const char* name;
        bool kill;
        bool release;
    } cases[] = {
        {"released while running", false, true},
        {"killed", true, false},
        {"killed and released", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Ends by itself after 0.3 seconds: late enough to be released or killed while it runs,
        // soon enough for the released one to be gone within the limit.
        Child child(c_sh, {L"-c", L"/usr/bin/sleep 0.3"});
        ASSERT_TRUE(child.Started()) << child.Result().m_error;
        const pid_t pid = child.Pid();
        if (c.kill)
        {
            EXPECT_EQ(L"", child.Proc().Kill());
        }
        if (c.release)
        {
            child.Release();
        }
        // Here the row that is only killed still holds its handle, so the child must be collected
        // without a release.
        EXPECT_TRUE(AwaitGone(pid)) << "state " << ProcessState(pid).value_or('?');
        if (!c.release)
        {
            child.Release();
        }
        // The collecting thread ends once it has nothing left to watch.
        const auto deadline = Clock::now() + seconds(20);
        // The thread may need a moment after the last child is gone, hence the polling; the check
        // below then names the threads that stayed.
        while (!TestSupport::ThreadsNotIn(threadsBefore).empty() && Clock::now() < deadline)
        {
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(std::set<std::string>(), TestSupport::ThreadsNotIn(threadsBefore));
    }
}

TEST(ProcExecDeathTest, ProcessExitsWhileReleasedChildrenAreWatched)
{
    // All of this runs in a process of its own. sleep is killed so that it does not outlive the
    // test, and exit is called while the collecting thread may still be at work; the exit code 0
    // shows that this neither crashes nor changes the result.
    EXPECT_EXIT(
        {
            Platform::ProcExecResult r =
                Platform::ExecuteProcess(c_sleep, {L"60"}, QProcessEnvironment());
            TestSupport::ChildCheck(r.m_proc != nullptr, "started");
            r.m_proc.reset();  // handed over to the collecting thread
            ::kill(static_cast<pid_t>(r.m_pid), SIGKILL);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProcExec, KillOnAnotherThreadEndsAWaitWithoutLimit)
{
    Child child(c_sleep, {L"60"});
    ASSERT_TRUE(child.Started()) << child.Result().m_error;
    // Tells that the thread has begun, not that it is already inside Wait; the 50 ms pause below
    // gives it time to get there.
    std::atomic<bool> waiting{false};
    std::optional<bool> waitResult;
    std::thread waiter([&] {
        waiting = true;
        waitResult = child.Proc().Wait(Platform::Interval());
    });
    while (!waiting)
    {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(milliseconds(50));
    // Without this the waiter would stay in Wait, and the join below would block, for as long as
    // sleep runs.
    EXPECT_EQ(L"", child.Proc().Kill());
    waiter.join();
    // Read after the join, so it needs no lock. An empty optional would differ from false, so this
    // also shows that Wait returned.
    EXPECT_EQ(false, waitResult);
    EXPECT_EQ(128 + SIGTERM, child.AwaitExitCode());
}

TEST(ProcExec, EndIsSeenWhenTheHostLetsTheSystemReapChildren)
{
    // With SIGCHLD ignored the system reaps children itself: there is no zombie, and the exit
    // status is lost. Declared before the children, it is restored after they are destroyed.
    SignalDisposition ignoreChild(SIGCHLD, SIG_IGN);
    Child running(c_sleep, {L"60"});
    ASSERT_TRUE(running.Started()) << running.Result().m_error;
    EXPECT_FALSE(running.Proc().Wait(Platform::Interval(0)));
    EXPECT_EQ(L"", running.Proc().Kill());
    // Gone without a known exit code: for this case the destructor of Child looks into /proc
    // before it kills.
    EXPECT_TRUE(AwaitGone(running.Pid()));

    Child ending(c_sh, {L"-c", L"exit 3"});
    ASSERT_TRUE(ending.Started()) << ending.Result().m_error;
    // True although the 3 can't be learned: the end of the child is seen, only its status is
    // missing.
    EXPECT_TRUE(ending.Proc().Wait(Platform::Interval(c_long)));
    EXPECT_FALSE(ending.Proc().ExitCode());  // the status went to the system
    EXPECT_TRUE(ending.Proc().Ended());
    EXPECT_EQ(NoSuchProcessText(ending.Pid()), ending.Proc().Kill());
}

TEST(ProcExecDeathTest, EmptyPathIsAHardAssertion)
{
    // The assertion ends a separate process and not the test run. RegexLiteral lets the
    // parentheses and the dot in the condition stand for themselves.
    EXPECT_DEATH(Platform::ExecuteProcess(L"", {}, QProcessEnvironment()),
                 TestSupport::AssertionText(TestSupport::RegexLiteral("!name.empty()")));
}
