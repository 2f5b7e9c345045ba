// The media host launcher: its command line, its environment, failures, and the life of a released
// media host. The executable record points into a scratch folder, where the test puts the program
// to be launched.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "PelionVdi/Client/PluginBridge/ExecClient.h"
#include "SessTranspLayer/tests/StlTestSupport.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/ExeName.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace ExecClientTests
{
    namespace fs = boost::filesystem;
    using PelionVdi::Client::ClientParams;
    using StlTest::WaitFor;

    // Compares whole lines, so an expected text must carry its level prefix and full message, as
    // in "Error|cannot launch, breaking the thread"; part of a line does not match.
    bool HasLine(const std::vector<std::wstring>& lines, const std::wstring& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The plug-in's folder; a PluginRecord names a file in it as the executable.
    const fs::path& PluginDir()
    {
        // Made on first use and shared by every test in the process, so a file one test leaves
        // here is seen by the next. That is why the tests that create "stay" and "go" remove them
        // at their end.
        static TestSupport::ScratchDir s_dir("execclient");
        return s_dir.Path();
    }

    struct PluginRecord
    {
        TestSupport::ExeNameScope exe{TestSupport::StandInExe(PluginDir() / "libvchbridge.so")};
    };

    // A stand-in media host: writes its arguments and LD_LIBRARY_PATH to "<pid>.out" beside itself,
    // then, when "stay" exists, waits for "go".
    void WriteStandIn(const std::string& name = "mediahost")
    {
        const fs::path path = PluginDir() / name;
        // The temporary stream closes the file at the end of this statement, before anything runs
        // it; Linux refuses to execute a file still open for writing. The script writes to a .tmp
        // name and renames it, so a test that sees the .out file can read it complete. $$ is the
        // script's own pid, which lets a test find the file from host->Pid().
        std::ofstream(path.string()) << "#!/bin/sh\n"
                                        "dir=$(dirname \"$0\")\n"
                                        "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"lib=$LD_LIBRARY_PATH\"; }"
                                        " > \"$dir/$$.tmp\"\n"
                                        "mv \"$dir/$$.tmp\" \"$dir/$$.out\"\n"
                                        "if [ -e \"$dir/stay\" ]; then\n"
                                        "  while [ ! -e \"$dir/go\" ]; do sleep 0.05; done\n"
                                        "fi\n";
        // Adds the execute bit, which a newly written file lacks and a real launch needs.
        fs::permissions(path, fs::owner_all);
    }

    // Gives an empty string when the file cannot be opened, so callers wait for the file to exist
    // first.
    std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path.string());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The state letter of /proc/<pid>/stat, or 0 when the process is gone.
    char ProcState(std::int64_t pid)
    {
        // A process that has ended but was not collected by its parent still has this file, with
        // state Z. A result of 0 therefore means ended and reaped, not merely ended.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line))
        {
            return 0;
        }
        // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the
        // one to search for. In "4242 (mediahost) S 1" it is at index 15 and the state letter at
        // 15 + 2 = 17. A line too short for that gives 0.
        const std::size_t close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
    }

    // What a launch handed to the process starter.
    struct StartCall
    {
        // Held as copies, because the starter receives references and the test looks at the values
        // after the launch has returned.
        std::wstring path;
        std::list<std::wstring> args;
        QProcessEnvironment env;
    };

    class ExecClientTest : public ::testing::Test
    {
    protected:
        ExecClientTest() : thread("ExecTest", Platform::Thread::NormalPriority, true, true, 0) {}

        // Launches on the message thread, with the starter recorded (and failing with `error`
        // when given) or the real one.
        std::unique_ptr<PelionVdi::Client::IClientProc> Launch(ClientParams params, bool recordOnly,
                                                               const std::wstring& error = L"")
        {
            // params is this function's own copy, so a test can use its ClientParams again for
            // another launch without the recorder staying in it.
            if (recordOnly)
            {
                // Runs in place of the real starter, so no process is created. The error text is
                // captured by value and does not depend on the caller's string living on.
                params.startProcess = [this, error](const std::wstring& path, const std::list<std::wstring>& args,
                                                    const QProcessEnvironment& env) {
                    calls.push_back(StartCall{path, args, env});
                    Platform::ProcExecResult result;
                    if (error.empty())
                    {
                        result.m_proc = boost::shared_ptr<Platform::IProcExec>(new NoProc());
                        result.m_pid = 4242;
                    }
                    else
                    {
                        // On this path m_proc stays empty, and the error text is what the launcher
                        // puts in its log line.
                        result.m_error = error;
                    }
                    return result;
                };
            }
            // The launch runs on the message thread while this thread waits for its result, which
            // is what makes the capture by reference valid.
            return iCoreTest::RunOn(thread, [&]() { return PelionVdi::Client::CreateClient(params); });
        }

        // Looks like a process that keeps running: Ended() is false and there is no exit code, so
        // a recorded launch does not report an end.
        class NoProc : public Platform::IProcExec
        {
        public:
            bool Wait(const Platform::Interval&) override { return false; }
            std::wstring Kill() override { return L""; }
            std::optional<int> ExitCode() override { return std::nullopt; }
            bool Ended() override { return false; }
        };

        // Declared first, hence set up before the message thread and undone after it: the
        // executable record is in place for as long as that thread exists.
        PluginRecord record;
        StlTest::LogCapture capture;
        StlTest::TestLog log;
        iCore::MsgThread thread;
        std::vector<StartCall> calls;
    };

    TEST_F(ExecClientTest, TheMediaHostGetsTheLinkAddressAsItsOnlyArgument)
    {
        // Needed even though the starter is only recorded: the launcher looks for the executable
        // first and does not reach the starter when it is missing.
        WriteStandIn();
        struct Case
        {
            int port;
            std::string shMemName;
            boost::optional<std::string> mode;
            std::list<std::wstring> args;
        };
        const std::vector<Case> cases = {
            {0, "RuDodUvAvo123456789", boost::none, {L"RuDodUvAvo123456789"}},
            {40123, "", boost::none, {L"127.0.0.1:40123"}},
            {40123, "RuDodUvAvo7", boost::none, {L"RuDodUvAvo7"}},  // a segment name wins
            {1, "", std::string("x"), {L"modex", L"127.0.0.1:1"}},
        };
        for (const Case& c : cases)
        {
            // The recorder appends, so without this the count of one below would fail from the
            // second case on.
            calls.clear();
            ClientParams params(log.log);
            params.port = c.port;
            params.shMemName = c.shMemName;
            params.mode = c.mode;
            const auto host = Launch(params, true);
            ASSERT_EQ(1u, calls.size());
            EXPECT_TRUE(host->Started());
            EXPECT_EQ(4242, host->Pid());
            // exeName is left at its default here, which resolves to "mediahost" in the plug-in's
            // folder.
            EXPECT_EQ((PluginDir() / "mediahost").wstring(), calls[0].path);
            EXPECT_EQ(c.args, calls[0].args);
        }
        EXPECT_TRUE(WaitFor([&]() {
            return HasLine(capture.NodeLines("Exec"), L"Info|Launched: " + (PluginDir() / "mediahost").wstring());
        }));
    }

    TEST_F(ExecClientTest, TheEnvironmentIsThePreparedOneForTheMediaHostsFolder)
    {
        WriteStandIn();
        ::setenv("LD_LIBRARY_PATH", "/a", 1);
        ::setenv("OX_EXEC_CLIENT_MARK", "kept", 1);
        ClientParams params(log.log);
        params.port = 5;
        const auto host = Launch(params, true);
        ASSERT_EQ(1u, calls.size());
        // The folder is appended to the inherited value, not put in its place: "/a" becomes "/a:"
        // followed by the folder, so existing entries are still searched first.
        EXPECT_EQ(QString::fromStdString("/a:" + PluginDir().string()), calls[0].env.value("LD_LIBRARY_PATH"));
        EXPECT_EQ(QString("kept"), calls[0].env.value("OX_EXEC_CLIENT_MARK"));
    }

    TEST_F(ExecClientTest, AMissingExecutableOrAFailedStartIsAnErrorAndNoProcess)
    {
        ClientParams params(log.log);
        params.port = 7;
        params.exeName = L"no-such-host";
        auto host = Launch(params, true);
        EXPECT_FALSE(host->Started());
        EXPECT_EQ(0, host->Pid());
        // The lookup failed before the starter was called; a failed start, further down, does
        // leave one recorded call.
        EXPECT_TRUE(calls.empty());
        const std::wstring path = (PluginDir() / "no-such-host").wstring();
        EXPECT_TRUE(HasLine(capture.NodeLines("Exec"),
                                     L"Error|Launch 'no-such-host': cannot find exe file by path '" + path + L"'"));
        // The thread goes on unless asked to stop.
        EXPECT_TRUE(thread.IsRunning());

        // Now the file exists, so the launch gets as far as the starter, which reports the
        // failure. The count of one below is this call alone, as the first launch recorded none.
        WriteStandIn();
        params.exeName = L"mediahost";
        host.reset();
        host = Launch(params, true, L"Fork failed: test");
        EXPECT_FALSE(host->Started());
        EXPECT_EQ(1u, calls.size());
        EXPECT_TRUE(HasLine(capture.NodeLines("Exec"), L"Error|Launch '" + (PluginDir() / "mediahost").wstring() +
                                                                    L"' failed: Fork failed: test"));
        EXPECT_TRUE(thread.IsRunning());

        // Comes last in this test, because a stopped message thread cannot run another launch.
        params.breakThreadOnFailure = true;
        params.exeName = L"no-such-host";
        host.reset();
        host = Launch(params, true);
        EXPECT_TRUE(WaitFor([&]() { return !thread.IsRunning(); }));
        EXPECT_TRUE(HasLine(capture.NodeLines("Exec"), L"Error|cannot launch, breaking the thread"));
        // Released directly on the test's thread, unlike in the tests below, since the message
        // thread has stopped.
        host.reset();
    }

    TEST_F(ExecClientTest, AReleasedMediaHostRunsOnAndIsReapedWhenItEnds)
    {
        WriteStandIn();
        // Must exist before the launch: the script looks for it once, right after writing its
        // output, and ends at once when it is not there.
        std::ofstream((PluginDir() / "stay").string()) << "";
        ClientParams params(log.log);
        params.shMemName = "RuDodUvAvo42";
        auto host = Launch(params, false);
        ASSERT_TRUE(host->Started());
        const std::int64_t pid = host->Pid();
        const fs::path out = PluginDir() / (std::to_string(pid) + ".out");
        ASSERT_TRUE(WaitFor([&]() { return fs::exists(out); }));
        const std::string text = ReadFile(out);
        EXPECT_NE(std::string::npos, text.find("arg=RuDodUvAvo42\n")) << text;
        // The first and last positions are equal only when "arg=" occurs once.
        EXPECT_EQ(text.find("arg="), text.rfind("arg=")) << "one argument only: " << text;

        iCoreTest::RunOn(thread, [&]() { host.reset(); });
        // Gives an end caused by the release time to show; checked at once, a media host on its
        // way out could still pass as running.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Alive in whatever state the machine's load puts it (waiting on the disk, 'D', too):
        // neither gone nor ended.
        const char running = ProcState(pid);
        // The test for 0 is needed on its own, as a search for that character in "ZXx" finds
        // nothing and would count as running.
        EXPECT_TRUE(running != 0 && std::string("ZXx").find(running) == std::string::npos) << "state " << running;

        // Ends the script's wait loop, which looks for this file every 0.05 s.
        std::ofstream((PluginDir() / "go").string()) << "";
        // Ended and collected: no zombie stays behind.
        EXPECT_TRUE(WaitFor([&]() { return ProcState(pid) == 0; })) << "state " << ProcState(pid);
        fs::remove(PluginDir() / "stay");
        fs::remove(PluginDir() / "go");
    }

    // The watched end: reported once, on the launching thread, with the exit code; never for a
    // media host released before its end.
    TEST_F(ExecClientTest, TheEndOfAHeldMediaHostIsReportedOnceOnTheLaunchingThread)
    {
        WriteStandIn();
        // The callback runs on the message thread while the test's thread polls, so both take this
        // lock. These locals are declared before host and so outlive it, which the callback's
        // captures by reference rely on.
        std::mutex mutex;
        std::vector<std::optional<int>> ends;
        bool offThread = false;
        ClientParams params(log.log);
        params.port = 9;
        params.onEnded = [&](std::optional<int> exitCode) {
            std::lock_guard<std::mutex> lock(mutex);
            // Stays true once any call came from another thread, so the single check at the end
            // covers all of them.
            offThread = offThread || &iCore::CurrentMsgThread() != &thread;
            ends.push_back(exitCode);
        };
        const auto count = [&]() {
            std::lock_guard<std::mutex> lock(mutex);
            return ends.size();
        };

        // There is no "stay" file yet, so the script ends by itself with exit code 0 while host is
        // still held.
        auto host = Launch(params, false);
        ASSERT_TRUE(host->Started());
        ASSERT_TRUE(WaitFor([&]() { return count() == 1; }));
        const std::int64_t pid = host->Pid();
        EXPECT_TRUE(HasLine(capture.NodeLines("Exec"),
                            L"Warning|Media host (pid " + std::to_wstring(pid) + L") ended, exit code 0"));
        EXPECT_EQ(0, ProcState(pid));  // collected as it was seen
        iCoreTest::RunOn(thread, [&]() { host.reset(); });

        std::ofstream((PluginDir() / "stay").string()) << "";
        host = Launch(params, false);
        ASSERT_TRUE(host->Started());
        const std::int64_t released = host->Pid();
        ASSERT_TRUE(WaitFor([&]() { return fs::exists(PluginDir() / (std::to_string(released) + ".out")); }));
        // Released before "go" is written, so this end falls after the release and must not add to
        // the count.
        iCoreTest::RunOn(thread, [&]() { host.reset(); });
        std::ofstream((PluginDir() / "go").string()) << "";
        EXPECT_TRUE(WaitFor([&]() { return ProcState(released) == 0; }));
        // Leaves several polling periods after the process is gone, so that a late or repeated
        // report would still be counted.
        StlTest::Idle(3 * ClientParams::EndPollMs);
        EXPECT_EQ(1u, count());
        // Taken only after the last count(), which locks the same non-recursive mutex and would
        // block if called from here on.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(std::optional<int>(0), ends[0]);
        EXPECT_FALSE(offThread);
        fs::remove(PluginDir() / "stay");
        fs::remove(PluginDir() / "go");
    }

    TEST(ExecClientAssertTest, NeitherPortNorSegmentNameIsAHardAssertion)
    {
        // The statement runs in a child process, so the assertion ends only that one. It builds
        // its own record, thread and log there, and a plain TEST keeps the fixture's message
        // thread out of the process being forked. The pattern is a regular expression, hence the
        // escaped bars and parentheses.
        EXPECT_DEATH(
            {
                const PluginRecord record;
                iCore::MsgThread thread("ExecDeath", Platform::Thread::NormalPriority, true, true, 0);
                StlTest::TestLog log;
                ClientParams params(log.log);
                iCoreTest::RunOn(thread, [&]() { PelionVdi::Client::CreateClient(params); });
            },
            "port > 0 \\|\\| !shMemName.empty\\(\\)");
    }
}  // namespace ExecClientTests
