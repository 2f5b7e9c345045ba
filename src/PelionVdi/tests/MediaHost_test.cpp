// The media host end to end: the built `mediahost` program, started from a scratch folder (a link
// to the program, config.ini and the engine beside it), against a link server in this process (the
// plug-in's side: shared memory or TCP, with the tunnel's server role behind it) and a stand-in
// engine (MediaHostEngineStandIn) that this process drives through a control connection.
//
// This process is a child subreaper: the engine, and a media host whose parent was ended, come back
// to it, so every process a case starts is reaped before the case ends.

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "CrashReporter/tests/CrReportReader.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Client/VdiClient.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "PelionVdi/Common/RelayEndRecord.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "PelionVdi/tests/RealLinkServer.h"
#include "PelionVdi/tests/RelayLinkSupport.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "TestSupport/TcpSockets.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

extern char** environ;

// A named namespace: the test files of the program compile together in batches.
namespace MediaHostEndToEnd
{
    namespace fs = boost::filesystem;
    using Clock = std::chrono::steady_clock;
    using PelionVdi::Common::RelayEndCounts;

    // Waits for events that normally take well under a second; generous for a loaded machine.
    constexpr int c_eventMs = 20000;
    // How long a media host that must stay up is watched: several engine polls (200 ms) and key
    // checks (1000 ms).
    constexpr int c_staysUpMs = 2500;

    bool WaitUntil(const std::function<bool()>& done, int limitMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (!done())
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string ReadWholeFile(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // ---- The stand-in engine's control connection ----

    class EngineControl
    {
    public:
        EngineControl() : m_listen(TestSupport::ListenOnLoopback(4, m_port)) {}

        ~EngineControl()
        {
            // The engine ends when its control connection closes.
            if (m_conn >= 0)
                ::close(m_conn);
            ::close(m_listen);
        }

        EngineControl(const EngineControl&) = delete;
        EngineControl& operator=(const EngineControl&) = delete;

        int Port() const { return m_port; }
        pid_t EnginePid() const { return m_pid; }

        // Engines count only as children of these processes (none: any process that says "pid").
        void ExpectParent(pid_t parent) { m_parents.push_back(parent); }

        // Waits for the engine's control connection and its "pid" line. A later engine's connection
        // takes the place of the earlier one. The listener's port is any free one, so on a busy
        // machine another program may come to it (one that checks a port it freed is refused, an
        // engine of an earlier test on a port of its own): a connection whose first line is no
        // "pid" line of an expected child is noted and closed, and the wait goes on.
        bool Accept(int limitMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            for (;;)
            {
                if (m_conn >= 0)
                {
                    ::close(m_conn);
                    m_conn = -1;
                    m_buffer.clear();
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                pollfd pfd{m_listen, POLLIN, 0};
                const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready != 1)
                    return false;
                m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (m_conn < 0)
                    return false;
                const std::size_t seen = m_lines.size();
                const std::optional<std::string> first = WaitLine("", static_cast<int>(std::max<long long>(left, 1)));
                const std::optional<pid_t> pid = first ? PidOf(*first) : std::nullopt;
                if (pid && ExpectedChild(*pid))
                {
                    m_pid = *pid;
                    return true;
                }
                m_lines.resize(seen);
                m_lines.push_back("(a connection that was no engine of this test: " +
                                  (first ? "\"" + *first + "\"" : std::string("closed without a line")) + ")");
            }
        }

        // The next line that starts with the prefix, the lines before it skipped.
        std::optional<std::string> WaitLine(const std::string& prefix, int limitMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            for (;;)
            {
                const std::size_t end = m_buffer.find('\n');
                if (end != std::string::npos)
                {
                    std::string line = m_buffer.substr(0, end);
                    m_buffer.erase(0, end + 1);
                    m_lines.push_back(line);
                    if (line.compare(0, prefix.size(), prefix) == 0)
                        return line;
                    continue;
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0 || m_conn < 0)
                    return std::nullopt;
                pollfd pfd{m_conn, POLLIN, 0};
                const int ready = ::poll(&pfd, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    return std::nullopt;
                char chunk[4096];
                const ssize_t n = ::read(m_conn, chunk, sizeof chunk);
                if (n <= 0)
                    return std::nullopt;
                m_buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }

        void Say(const std::string& line)
        {
            const std::string text = line + "\n";
            ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(m_conn, text.data(), text.size(), MSG_NOSIGNAL));
        }

        static std::optional<pid_t> PidOf(const std::string& line)
        {
            static const std::regex c_pidLine("pid ([0-9]{1,9})");
            std::smatch match;
            if (!std::regex_match(line, match, c_pidLine))
                return std::nullopt;
            return static_cast<pid_t>(std::stol(match[1]));
        }

        bool ExpectedChild(pid_t pid) const
        {
            if (m_parents.empty())
                return true;
            // The parent is the field after the name's closing parenthesis and the state.
            const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos)
                return false;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            pid_t parent = -1;
            fields >> state >> parent;
            return std::find(m_parents.begin(), m_parents.end(), parent) != m_parents.end();
        }

        // Every line read so far, for failure messages.
        std::string Seen() const
        {
            std::string all;
            for (const std::string& line : m_lines)
                all += line + "\n";
            return all;
        }

    private:
        int m_port = 0;
        int m_listen = -1;
        int m_conn = -1;
        pid_t m_pid = -1;
        std::vector<pid_t> m_parents;
        std::string m_buffer;
        std::vector<std::string> m_lines;
    };

    // ---- The plug-in's side of the link ----

    enum class LinkKind
    {
        Tcp,
        SharedMemory,
    };

    void PrintTo(LinkKind kind, std::ostream* out) { *out << (kind == LinkKind::Tcp ? "Tcp" : "SharedMemory"); }

    std::string LinkKindName(const testing::TestParamInfo<LinkKind>& info)
    {
        return info.param == LinkKind::Tcp ? "Tcp" : "SharedMemory";
    }

    std::string UniqueSegmentName()
    {
        static std::atomic<int> counter{0};
        return "OxMhE2E" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    }

    // The link server (RealLinkServer), with what arrives recorded for the test thread.
    class LinkServer
    {
    public:
        explicit LinkServer(LinkKind kind)
            : m_link(kind == LinkKind::SharedMemory, UniqueSegmentName(), "LinkServer",
                     PelionVdiTest::RealLinkServer::Events{
                         [this](const MbProtocol::Packet& packet) { OnPacket(packet); },
                         [this](const std::string& state) { Record(m_states, state); },
                         [this](const std::string& what) { Record(m_states, "stream error: " + what); }})
        {
        }

        LinkServer(const LinkServer&) = delete;
        LinkServer& operator=(const LinkServer&) = delete;

        // The media host's argument for this link.
        std::string Arg() const { return m_link.Arg(); }
        int Port() const { return m_link.Port(); }

        void SendData(const std::string& text, std::int64_t id) { m_link.SendData(id, text); }
        void SendRemoteStatus(bool connected) { m_link.SendRemoteStatus(connected); }
        void SendRaw(const std::string& bytes) { m_link.SendRaw(bytes); }
        // The plug-in drops its side of the link.
        void Close() { m_link.Close(); }

        bool WaitState(const std::string& state, int limitMs = c_eventMs)
        {
            return WaitFor([&]() { return Contains(m_states, state); }, limitMs);
        }
        bool WaitData(const std::string& text, int limitMs = c_eventMs)
        {
            return WaitFor([&]() { return Contains(m_data, text); }, limitMs);
        }
        // Waits until at least count Data have arrived; their ids in arrival order.
        std::vector<std::int64_t> WaitDataIds(std::size_t count, int limitMs = c_eventMs)
        {
            (void)WaitFor([&]() { return m_dataIds.size() >= count; }, limitMs);
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_dataIds;
        }
        bool WaitRemoteStatus(bool connected, int limitMs = c_eventMs)
        {
            return WaitFor([&]() { return Contains(m_remote, connected ? "true" : "false"); }, limitMs);
        }

        std::string Report()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string text = "link states:";
            for (const std::string& s : m_states)
                text += " [" + s + "]";
            text += "; data:";
            for (const std::string& d : m_data)
                text += " [" + d + "]";
            return text;
        }

    private:
        void OnPacket(const MbProtocol::Packet& packet)
        {
            if (const auto data = packet.As<PelionVdi::VirtChTunnel::Data>())
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_dataIds.push_back(data->m_id);
                }
                Record(m_data, data->m_strData);
            }
            else if (const auto status = packet.As<PelionVdi::VirtChTunnel::RemoteSideStatus>())
                Record(m_remote, status->m_connected ? "true" : "false");
        }

        void Record(std::vector<std::string>& list, const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            list.push_back(text);
            m_cond.notify_all();
        }

        bool Contains(const std::vector<std::string>& list, const std::string& text) const
        {
            for (const std::string& item : list)
                if (item.find(text) != std::string::npos)
                    return true;
            return false;
        }

        bool WaitFor(const std::function<bool()>& done, int limitMs)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cond.wait_for(lock, std::chrono::milliseconds(limitMs), done);
        }

        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::vector<std::string> m_states;
        std::vector<std::string> m_data;
        std::vector<std::int64_t> m_dataIds;
        std::vector<std::string> m_remote;
        // Last: its thread calls the recorders above until it is gone.
        PelionVdiTest::RealLinkServer m_link;
    };

    // ---- The media host process ----

    struct StartOptions
    {
        std::vector<std::string> args;
        // Standard input: /dev/null, or this terminal (the process then leads a session of its
        // own, with the terminal as its controlling terminal).
        std::string terminal;
        // Started through a shell that stays its parent; its pid is the process the test knows.
        bool throughParent = false;
    };

    class MediaHostFixture : public testing::Test
    {
    protected:
        MediaHostFixture() : m_scratch("mediahost")
        {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            fs::create_directories(Bin());
            fs::create_directories(m_scratch.Path() / "home");
            fs::create_symlink(OX_MEDIAHOST_EXE, Bin() / "mediahost");
            fs::create_symlink(OX_ENGINE_STANDIN_EXE, Bin() / "engine");
        }

        ~MediaHostFixture() override
        {
            StopHost();
            m_control.reset();
            // Whatever came back to this process (the engine after its media host ended) ends with
            // its control connection; reap it, and end it if it does not go.
            const auto deadline = Clock::now() + std::chrono::milliseconds(c_eventMs);
            for (;;)
            {
                const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
                if (r < 0 && errno == ECHILD)
                    break;
                if (Clock::now() > deadline)
                {
                    if (m_enginePid > 0)
                        ::kill(m_enginePid, SIGKILL);
                    ADD_FAILURE() << "a child process did not end";
                    while (::waitpid(-1, nullptr, 0) > 0)
                    {
                    }
                    break;
                }
                if (r == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }

        fs::path Bin() const { return m_scratch.Path() / "bin"; }

        // Ends what this test started and is still running (a failed test), before the link it
        // may hold: a shared segment is removed only once no process is attached to it.
        void StopHost()
        {
            KillAndReap(m_pid);
            KillAndReap(m_hostPid);
        }

        // config.ini beside the program. The engine is the stand-in, or with withEngine false a
        // file that does not exist, unless the text names one itself.
        void WriteConfig(const std::string& text, bool withEngine = true)
        {
            std::string engine;
            if (text.find("PelVdiJsExe=") == std::string::npos)
                engine = withEngine ? "PelVdiJsExe=engine\n" : "PelVdiJsExe=no-such-engine\n";
            TestSupport::WriteFile(Bin() / "config.ini", engine + text);
        }

        EngineControl& Control()
        {
            if (!m_control)
                m_control = std::make_unique<EngineControl>();
            return *m_control;
        }

        void Start(const StartOptions& options)
        {
            std::vector<std::string> env;
            for (char** e = environ; *e != nullptr; ++e)
            {
                const std::string item(*e);
                if (item.rfind("HOME=", 0) != 0 && item.rfind("XDG_", 0) != 0 && item.rfind("OX_ENGINE_", 0) != 0)
                    env.push_back(item);
            }
            env.push_back("HOME=" + (m_scratch.Path() / "home").string());
            env.push_back("XDG_DATA_HOME=" + (m_scratch.Path() / "share").string());
            env.push_back("OX_ENGINE_CTL_PORT=" + std::to_string(Control().Port()));
            std::vector<char*> envp;
            for (std::string& item : env)
                envp.push_back(item.data());
            envp.push_back(nullptr);

            std::vector<std::string> argv;
            const std::string program = (Bin() / "mediahost").string();
            if (options.throughParent)
            {
                m_pidFile = m_scratch.Path() / "mediahost.pid";
                argv = {"/bin/sh", "-c", "\"$0\" \"$@\" & echo $! > '" + m_pidFile.string() + "'; exec sleep 600",
                        program};
            }
            else
            {
                argv = {program};
            }
            argv.insert(argv.end(), options.args.begin(), options.args.end());
            std::vector<char*> argvp;
            for (std::string& arg : argv)
                argvp.push_back(arg.data());
            argvp.push_back(nullptr);

            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            posix_spawnattr_t attr;
            ::posix_spawnattr_init(&attr);
            if (options.terminal.empty())
            {
                ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            }
            else
            {
                // After setsid, opening the terminal makes it the controlling one, with the new
                // session's group in the foreground.
                ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
                ::posix_spawn_file_actions_addopen(&actions, 0, options.terminal.c_str(), O_RDWR, 0);
            }
            const std::string out = Out().string();
            const std::string err = Err().string();
            ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            pid_t pid = -1;
            const int rc = ::posix_spawn(&pid, argvp[0], &actions, &attr, argvp.data(), envp.data());
            ::posix_spawn_file_actions_destroy(&actions);
            ::posix_spawnattr_destroy(&attr);
            ASSERT_EQ(0, rc);
            if (options.throughParent)
            {
                m_pid = pid;
                ASSERT_TRUE(WaitUntil([this]() { return ReadWholeFile(m_pidFile).find('\n') != std::string::npos; },
                                      c_eventMs));
                m_hostPid = static_cast<pid_t>(std::stol(ReadWholeFile(m_pidFile)));
            }
            else
            {
                m_hostPid = pid;
            }
            Control().ExpectParent(m_hostPid);
        }

        fs::path Out() const { return m_scratch.Path() / "out.txt"; }
        fs::path Err() const { return m_scratch.Path() / "err.txt"; }
        std::string Output() const { return ReadWholeFile(Out()); }
        std::string Errors() const { return ReadWholeFile(Err()); }

        bool WaitOutput(const std::string& text, int limitMs = c_eventMs) const
        {
            return WaitUntil([&]() { return Output().find(text) != std::string::npos; }, limitMs);
        }

        // The media host's wait status once it has ended (also when it came back to this process
        // after its parent ended); nothing at the limit.
        std::optional<int> WaitExit(int limitMs = c_eventMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            while (m_hostPid > 0)
            {
                int status = 0;
                const pid_t r = ::waitpid(m_hostPid, &status, WNOHANG);
                if (r == m_hostPid)
                {
                    m_hostPid = -1;
                    return status;
                }
                if (Clock::now() > deadline)
                    return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::nullopt;
        }

        bool Running() const { return m_hostPid > 0 && ::kill(m_hostPid, 0) == 0 && !IsZombie(m_hostPid); }

        static bool IsZombie(pid_t pid)
        {
            const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t close = stat.rfind(')');
            return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
        }

        // The engine has connected to the media host's WebSocket and heard the link is up.
        void ExpectEngineConnected()
        {
            ASSERT_TRUE(Control().Accept(c_eventMs)) << Diagnostics();
            m_enginePid = Control().EnginePid();
            ASSERT_TRUE(Control().WaitLine("ws-connected", c_eventMs)) << Control().Seen() << Diagnostics();
            ASSERT_TRUE(Control().WaitLine("recv {\"ver\":\"1.1\",\"type\":\"transport_state\"", c_eventMs))
                << Control().Seen() << Diagnostics();
        }

        std::string Diagnostics() { return "stdout:\n" + Output() + "\nstderr:\n" + Errors(); }

        void ExpectExitCode(int code, int limitMs = c_eventMs)
        {
            const std::optional<int> status = WaitExit(limitMs);
            ASSERT_TRUE(status) << "still running; " << Diagnostics();
            ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "; " << Diagnostics();
            EXPECT_EQ(code, WEXITSTATUS(*status)) << Diagnostics();
        }

        static void KillAndReap(pid_t& pid)
        {
            if (pid <= 0)
                return;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            {
            }
            pid = -1;
        }

        TestSupport::ScratchDir m_scratch;
        std::unique_ptr<EngineControl> m_control;
        fs::path m_pidFile;
        // The process this test started (the intermediate parent, when there is one).
        pid_t m_pid = -1;
        pid_t m_hostPid = -1;
        pid_t m_enginePid = -1;
    };

    // ---- Relay and the exits by link and engine, over both kinds of link ----

    class MediaHostLink : public MediaHostFixture, public testing::WithParamInterface<LinkKind>
    {
    protected:
        MediaHostLink() : m_linkServer(std::make_unique<LinkServer>(GetParam())), m_link(*m_linkServer) {}
        ~MediaHostLink() override
        {
            StopHost();
            m_linkServer.reset();
        }

        void StartOnLink(const std::string& config)
        {
            WriteConfig(config);
            StartOptions options;
            options.args = {m_link.Arg()};
            Start(options);
        }

        std::unique_ptr<LinkServer> m_linkServer;
        LinkServer& m_link;
    };

    TEST_P(MediaHostLink, RelaysTheEnginesMessagesBothWaysAndEndsOnRequestExit)
    {
        // A mode this system does not carry (WebRTC) and the ping diagnostic beside it leave the
        // relay as it is.
        StartOnLink("PelWebRtcMode=1\nRunWsPing=1\nLogToCout=1\n");
        ASSERT_TRUE(m_link.WaitState("Connected")) << m_link.Report() << Diagnostics();
        ASSERT_NO_FATAL_FAILURE(ExpectEngineConnected());
        EXPECT_TRUE(m_link.WaitRemoteStatus(true)) << Diagnostics();

        // The engine's text reaches the plug-in's side as a tunnel Data.
        Control().Say(R"(send {"ver":"1.1","type":"send","id":5,"data":"from-engine"})");
        EXPECT_TRUE(m_link.WaitData("from-engine")) << m_link.Report() << Diagnostics();
        // The hosted side's Data reaches the engine as "recv".
        m_link.SendData("from-hosted-side", 42);
        const std::optional<std::string> recv = Control().WaitLine("recv {\"ver\":\"1.1\",\"type\":\"recv\"", c_eventMs);
        ASSERT_TRUE(recv) << Control().Seen() << Diagnostics();
        EXPECT_NE(std::string::npos, recv->find("\"data\":\"from-hosted-side\"")) << *recv;
        EXPECT_NE(std::string::npos, recv->find("\"id_orig\":42")) << *recv;
        EXPECT_TRUE(Output().find("Press any key for exit...") != std::string::npos) << Diagnostics();
        EXPECT_TRUE(Output().find("WebRTC mode is not supported!") != std::string::npos) << Diagnostics();
        EXPECT_TRUE(Output().find("WsPingTest activated") != std::string::npos) << Diagnostics();

        Control().Say(R"(send {"ver":"1.1","type":"request_exit","id":6,"reason":"test"})");
        ExpectExitCode(0);
        // The engine is left to end by itself; its connection went with the media host.
        EXPECT_TRUE(Control().WaitLine("ws-disconnected", c_eventMs)) << Control().Seen();
    }

    TEST_P(MediaHostLink, EndsWhenThePlugInDropsTheLink)
    {
        StartOnLink("");
        ASSERT_TRUE(m_link.WaitState("Connected")) << m_link.Report() << Diagnostics();
        ASSERT_NO_FATAL_FAILURE(ExpectEngineConnected());
        m_link.Close();
        ExpectExitCode(0);
        EXPECT_NE(std::string::npos, Output().find("VDI connected: false")) << Diagnostics();
    }

    TEST_P(MediaHostLink, EndsWhenTheTunnelStreamBreaks)
    {
        StartOnLink("");
        ASSERT_TRUE(m_link.WaitState("Connected")) << m_link.Report() << Diagnostics();
        // Bytes that are no media-bridge packet: the link itself stays up, the relay's channel leg
        // reports FatalError.
        m_link.SendRaw(std::string(64, '\x5a'));
        ExpectExitCode(0);
    }

    TEST_P(MediaHostLink, EndsWhenTheEngineEnds)
    {
        StartOnLink("");
        ASSERT_TRUE(m_link.WaitState("Connected")) << m_link.Report() << Diagnostics();
        ASSERT_NO_FATAL_FAILURE(ExpectEngineConnected());
        Control().Say("exit 0");
        ExpectExitCode(0);
    }

    TEST_P(MediaHostLink, KeepsRelayingWhenEngineErrorsAreIgnored)
    {
        StartOnLink("PelVdiJsIgnoreErrors=1\n");
        ASSERT_TRUE(m_link.WaitState("Connected")) << m_link.Report() << Diagnostics();
        ASSERT_NO_FATAL_FAILURE(ExpectEngineConnected());
        Control().Say("exit 7");
        std::this_thread::sleep_for(std::chrono::milliseconds(c_staysUpMs));
        EXPECT_TRUE(Running()) << Diagnostics();
        // Still a relay: the link stays served until the plug-in drops it.
        m_link.Close();
        ExpectExitCode(0);
    }

    INSTANTIATE_TEST_SUITE_P(Links, MediaHostLink, testing::Values(LinkKind::Tcp, LinkKind::SharedMemory),
                             LinkKindName);

    // ---- Ending with the engine's messages in flight ----

    enum class EndKind
    {
        RequestExit,
        EngineExits,
        PlugInDropsLink,
    };

    struct InFlightCase
    {
        LinkKind link;
        EndKind end;
        unsigned seed;
    };

    std::string InFlightName(const testing::TestParamInfo<InFlightCase>& info)
    {
        static const char* const ends[] = {"RequestExit", "EngineExits", "PlugInDropsLink"};
        return std::string(info.param.link == LinkKind::Tcp ? "Tcp" : "SharedMemory") + "_" +
               ends[static_cast<int>(info.param.end)] + "_Seed" + std::to_string(info.param.seed);
    }

    void PrintTo(const InFlightCase& c, std::ostream* out)
    {
        *out << InFlightName(testing::TestParamInfo<InFlightCase>(c, 0));
    }

    class MediaHostInFlight : public MediaHostFixture, public testing::WithParamInterface<InFlightCase>
    {
    protected:
        MediaHostInFlight() : m_linkServer(std::make_unique<LinkServer>(GetParam().link)) {}
        ~MediaHostInFlight() override
        {
            StopHost();
            m_linkServer.reset();
        }

        std::unique_ptr<LinkServer> m_linkServer;
    };

    // The engine sends 300 messages (sizes drawn from the seed: most small, some deflated on the
    // way) and ends the relay at once, one way or another. Every message the media host took
    // reaches the plug-in's side, in order, or the media host's end record counts it; a relay that
    // ends on the engine's side loses none (and after "request_exit" has taken all 300).
    TEST_P(MediaHostInFlight, EveryMessageTakenArrivesOrIsCounted)
    {
        constexpr int c_messages = 300;
        LinkServer& link = *m_linkServer;
        WriteConfig("LogToCout=1\n");
        StartOptions options;
        options.args = {link.Arg()};
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();
        ASSERT_NO_FATAL_FAILURE(ExpectEngineConnected());
        ASSERT_TRUE(link.WaitRemoteStatus(true)) << Diagnostics();

        std::mt19937 random(GetParam().seed);
        for (int id = 1; id <= c_messages; ++id)
        {
            const std::size_t size = random() % 8 == 0 ? 1500 + random() % 3000 : 1 + random() % 200;
            std::string data;
            while (data.size() < size)
                data += static_cast<char>('a' + random() % 26);
            Control().Say(R"(send {"ver":"1.1","type":"send","id":)" + std::to_string(id) + R"(,"data":")" + data +
                          "\"}");
        }
        switch (GetParam().end)
        {
        case EndKind::RequestExit:
            Control().Say(R"(send {"ver":"1.1","type":"request_exit","id":0,"reason":"test"})");
            break;
        case EndKind::EngineExits:
            Control().Say("exit 0");
            break;
        case EndKind::PlugInDropsLink:
            link.Close();
            break;
        }
        ASSERT_NO_FATAL_FAILURE(ExpectExitCode(0));
        const std::optional<RelayEndCounts> record = RelayEndCounts::Parse(Output());
        ASSERT_TRUE(record) << Diagnostics();
        // Each message once.
        EXPECT_TRUE(record->AddsUp()) << record->Text() << Diagnostics();
        // The plug-in's read of the shared memory confirms delivery; TCP only takes it to the socket.
        EXPECT_EQ(0u, GetParam().link == LinkKind::Tcp ? record->m_delivered : record->m_written) << Diagnostics();
        const std::uint64_t delivered = record->m_delivered + record->m_written;
        std::vector<std::int64_t> ids;
        // On a starved machine the media host can miss the link's heartbeat before the engine's
        // end is handled: then the link ended first, and what it still held is counted as for a
        // dropped link. Only a logged heartbeat time-out excuses it.
        const bool linkTimedOut =
            record->m_cause == "the link is gone" && Output().find("Disc timeout") != std::string::npos;
        if (GetParam().end == EndKind::PlugInDropsLink || linkTimedOut)
        {
            EXPECT_EQ("the link is gone", record->m_cause);
            ids = link.WaitDataIds(0);
            // What the plug-in's side read before it dropped the link, in order.
            EXPECT_LE(ids.size(), delivered);
        }
        else
        {
            EXPECT_EQ(GetParam().end == EndKind::RequestExit ? "the engine asked to exit" : "the engine is gone",
                      record->m_cause);
            if (GetParam().end == EndKind::RequestExit)
                EXPECT_EQ(static_cast<std::uint64_t>(c_messages), record->m_taken) << Diagnostics();
            else
                // What an engine that ends at once still had unwritten never reached the media host.
                EXPECT_LT(0u, record->m_taken) << Diagnostics();
            EXPECT_EQ(0u, record->m_refused + record->m_queued + record->m_afterEnd) << Diagnostics();
            ids = link.WaitDataIds(delivered);
            EXPECT_EQ(delivered, ids.size()) << Diagnostics();
        }
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            ASSERT_EQ(static_cast<std::int64_t>(i + 1), ids[i]) << "arrival " << i;
        }
    }

    INSTANTIATE_TEST_SUITE_P(
        Links, MediaHostInFlight,
        testing::Values(InFlightCase{LinkKind::Tcp, EndKind::RequestExit, 11},
                        InFlightCase{LinkKind::Tcp, EndKind::EngineExits, 12},
                        InFlightCase{LinkKind::Tcp, EndKind::PlugInDropsLink, 13},
                        InFlightCase{LinkKind::SharedMemory, EndKind::RequestExit, 14},
                        InFlightCase{LinkKind::SharedMemory, EndKind::EngineExits, 15},
                        InFlightCase{LinkKind::SharedMemory, EndKind::PlugInDropsLink, 16}),
        InFlightName);

    // ---- Exits that do not depend on the kind of link ----

    TEST_F(MediaHostFixture, EndsWhenItsParentEnds)
    {
        LinkServer link(LinkKind::Tcp);
        WriteConfig("", false);
        StartOptions options;
        options.args = {link.Arg()};
        options.throughParent = true;
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(Running());
        KillAndReap(m_pid);
        ExpectExitCode(0);
    }

    TEST_F(MediaHostFixture, EndsOnAKeyPressOnItsOwnTerminal)
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, ::grantpt(master));
        ASSERT_EQ(0, ::unlockpt(master));
        const std::string terminal = ::ptsname(master);

        LinkServer link(LinkKind::Tcp);
        WriteConfig("", false);
        StartOptions options;
        options.args = {link.Arg()};
        options.terminal = terminal;
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();
        ASSERT_TRUE(WaitOutput("Press any key for exit...")) << Diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(c_staysUpMs));
        EXPECT_TRUE(Running()) << "ended before the key; " << Diagnostics();
        // A key now and then until it ends: the terminal leaves line mode at the first check.
        std::optional<int> status;
        for (int i = 0; i < c_eventMs / 500 && !status; ++i)
        {
            // The terminal goes away with the media host: a late write may fail.
            (void)!::write(master, "x", 1);
            status = WaitExit(500);
        }
        ::close(master);
        ASSERT_TRUE(status) << Diagnostics();
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(0, WEXITSTATUS(*status)) << Diagnostics();
    }

    // ---- No engine, or no engine server: the media host stays up ----

    struct NoEngineCase
    {
        const char* name;
        const char* config;
        // Prepares the scratch folder's bin/ (the engine file).
        std::function<void(const fs::path&)> prepare;
    };

    void PrintTo(const NoEngineCase& c, std::ostream* out) { *out << c.name; }

    class MediaHostWithoutEngine : public MediaHostFixture, public testing::WithParamInterface<NoEngineCase>
    {
    };

    TEST_P(MediaHostWithoutEngine, KeepsRunningUntilTheLinkEnds)
    {
        LinkServer link(LinkKind::Tcp);
        WriteConfig(GetParam().config, false);
        GetParam().prepare(Bin());
        StartOptions options;
        options.args = {link.Arg()};
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();
        EXPECT_FALSE(Control().Accept(c_staysUpMs)) << "an engine was started";
        EXPECT_TRUE(Running()) << Diagnostics();
        link.Close();
        ExpectExitCode(0);
    }

    int TakenPort(int& fd)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return -1;
        return ntohs(addr.sin_port);
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, MediaHostWithoutEngine,
        testing::Values(
            NoEngineCase{"MissingExecutable", "PelVdiJsExe=no-such-engine\n", [](const fs::path&) {}},
            NoEngineCase{"NotExecutable", "PelVdiJsExe=engine.txt\n",
                         [](const fs::path& bin) { TestSupport::WriteFile(bin / "engine.txt", "text"); }},
            NoEngineCase{"TemplateWithTooManyPlaceholders", "PelVdiJsExe=engine\nPelVdiJsArgs={} {} {} {} {}\n",
                         [](const fs::path&) {}},
            // The engine is there, but no WebSocket server listens for it.
            NoEngineCase{"UnusableListenAddress", "PelVdiJsExe=engine\nPelVdiWebSocketListenPort=not-a-port\n",
                         [](const fs::path&) {}}),
        [](const testing::TestParamInfo<NoEngineCase>& info) { return std::string(info.param.name); });

    TEST_F(MediaHostFixture, KeepsRunningWhenItsWebSocketPortIsTaken)
    {
        int taken = -1;
        const int port = TakenPort(taken);
        ASSERT_GT(port, 0);
        LinkServer link(LinkKind::Tcp);
        WriteConfig("PelVdiWebSocketListenPort=" + std::to_string(port) + "\n");
        StartOptions options;
        options.args = {link.Arg()};
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();
        EXPECT_FALSE(Control().Accept(c_staysUpMs)) << "an engine was started";
        EXPECT_TRUE(Running()) << Diagnostics();
        link.Close();
        ExpectExitCode(0);
        ::close(taken);
    }

    // ---- TCP-echo test mode ----

    TEST_F(MediaHostFixture, TcpEchoModeAnswersOnItsPortAndStartsNoEngine)
    {
        LinkServer link(LinkKind::Tcp);
        WriteConfig("PelWsTcpEchoDelayMs=0\nLogToCout=1\n");
        StartOptions options;
        options.args = {link.Arg()};
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();

        const std::string prefix = "Listening on Host: 127.0.0.1 Service:  Port: ";
        ASSERT_TRUE(WaitOutput(prefix)) << Diagnostics();
        const std::string out = Output();
        const int port = std::atoi(out.c_str() + out.find(prefix) + prefix.size());
        ASSERT_GT(port, 0) << out;

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        const std::string ping = "echo me, please";
        ASSERT_EQ(static_cast<ssize_t>(ping.size()), ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL));
        std::string echoed;
        while (echoed.size() < ping.size())
        {
            pollfd pfd{fd, POLLIN, 0};
            ASSERT_EQ(1, ::poll(&pfd, 1, c_eventMs)) << "no echo";
            char chunk[64];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            ASSERT_GT(n, 0);
            echoed.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(ping, echoed);
        ::close(fd);

        EXPECT_FALSE(Control().Accept(500)) << "an engine was started";
        link.Close();
        ExpectExitCode(0);
    }

    // ---- The link named on the command line or in config.ini ----

    TEST_F(MediaHostFixture, WithoutAnArgumentConnectsToTheConfiguredServer)
    {
        LinkServer link(LinkKind::Tcp);
        WriteConfig("PelVdiCliTcpServer=127.0.0.1:" + std::to_string(link.Port()) + "\n", false);
        ASSERT_NO_FATAL_FAILURE(Start(StartOptions()));
        ASSERT_TRUE(link.WaitState("Connected")) << link.Report() << Diagnostics();
        link.Close();
        ExpectExitCode(0);
    }

    TEST_F(MediaHostFixture, RefusesAStartThatNamesNoUsableLink)
    {
        struct Case
        {
            std::vector<std::string> args;
            std::string config;
            std::string error;
        };
        const std::vector<Case> cases = {
            {{}, "", "No link to the plug-in"},
            {{""}, "", "No link to the plug-in"},
            {{":5000"}, "", "Argument ':5000' is refused"},
            {{"127.0.0.1:70000"}, "", "Argument '127.0.0.1:70000' is refused"},
            {{"127.0.0.1:-1"}, "", "Argument '127.0.0.1:-1' is refused"},
            {{"127.0.0.1:abc"}, "", "Argument '127.0.0.1:abc' is no host:port: Can't cast 'text' -> 'a whole number from "
                                    "-2147483648 to 2147483647', value 'abc'"},
            {{}, "PelVdiCliTcpServer=6000\n", "PelVdiCliTcpServer '6000' is no host:port"},
            {{}, "PelVdiCliTcpServer=\n", "PelVdiCliTcpServer '' is no host:port"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "args " << (c.args.empty() ? "(none)" : c.args[0]) << ", config " << c.config);
            fs::remove(Err());
            WriteConfig(c.config, false);
            StartOptions options;
            options.args = c.args;
            ASSERT_NO_FATAL_FAILURE(Start(options));
            ExpectExitCode(1);
            EXPECT_NE(std::string::npos, Errors().find("mediahost: " + c.error)) << Diagnostics();
            EXPECT_EQ(std::string::npos, Errors().find("Aborted!")) << Diagnostics();
        }
    }

    // ---- A crash of the shipped program ----

    // Every ".crash" file under the folder, at any depth.
    std::vector<fs::path> CrashReportsUnder(const fs::path& folder)
    {
        std::vector<fs::path> found;
        boost::system::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        {
            if (it->path().extension() == ".crash")
                found.push_back(it->path());
        }
        return found;
    }

    TEST_F(MediaHostFixture, CrashArmedFromConfigLeavesAReportThatNamesTheLogFile)
    {
        LinkServer link(LinkKind::Tcp);
        WriteConfig("DoCrashJSON={\"time_ms\": 1, \"crash_type\": \"Assert\"}\n", false);
        StartOptions options;
        options.args = {link.Arg()};
        ASSERT_NO_FATAL_FAILURE(Start(options));
        const std::optional<int> status = WaitExit();
        ASSERT_TRUE(status) << "still running; " << Diagnostics();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status << "; "
                                                                          << Diagnostics();

        const std::vector<fs::path> reports = CrashReportsUnder(m_scratch.Path() / "share");
        ASSERT_EQ(1u, reports.size()) << Diagnostics();
        const CrReportTest::Report report = CrReportTest::ReadReport(reports[0]);
        EXPECT_TRUE(report.wellFormed);
        const fs::path logFile = report.Value("attach-log");
        EXPECT_TRUE(fs::is_regular_file(logFile)) << logFile;
        // The log file of this run: in the same data folder as the reports.
        EXPECT_EQ(0u, logFile.string().find((m_scratch.Path() / "share").string() + "/")) << logFile;
        EXPECT_GT(fs::file_size(logFile), 0u) << logFile;
    }

    // ---- A client without plug-in mode, in this process ----

    // No entry of the media host makes such a client: the engine's end starts it again, and only a
    // second end within 15 s ends the client.
    TEST(MediaHostClientInProcess, WithoutPlugInModeRelaunchesTheEngineOnceThenEnds)
    {
        OX_TEST_NEEDS_OWN_PROCESS("the start-up object sets the process up once per process");
        TestSupport::ScratchDir scratch("vdiclient");
        const fs::path bin = scratch.Path() / "bin";
        fs::create_directories(bin);
        const std::string exe = (bin / "mediahost").string();
        TestSupport::WriteFile(exe, "x");
        fs::create_symlink(OX_ENGINE_STANDIN_EXE, bin / "engine");
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        Utils::ExeName::Init(1, argv, "{", "}");
        ::setenv("XDG_DATA_HOME", (scratch.Path() / "share").c_str(), 1);

        LinkServer link(LinkKind::Tcp);
        EngineControl control;
        control.ExpectParent(::getpid());
        ::setenv("OX_ENGINE_CTL_PORT", std::to_string(control.Port()).c_str(), 1);
        TestSupport::WriteFile(bin / "config.ini",
                               "PelVdiJsExe=engine\nPelVdiCliTcpServer=127.0.0.1:" + std::to_string(link.Port()) + "\n");
        {
            PelionVdi::Common::ServerEntryObj entry(L"config.ini");
            std::unique_ptr<Utils::IVirtualDestroy> client = PelionVdi::Client::ExecRegularClient();
            ASSERT_TRUE(link.WaitState("Connected")) << link.Report();

            ASSERT_TRUE(control.Accept(c_eventMs));
            ASSERT_TRUE(control.WaitLine("ws-connected", c_eventMs)) << control.Seen();
            control.Say("exit 0");
            // Started again, on the same port, while the relay goes on.
            ASSERT_TRUE(control.Accept(c_eventMs)) << link.Report();
            ASSERT_TRUE(control.WaitLine("ws-connected", c_eventMs)) << control.Seen();
            EXPECT_FALSE(link.WaitState("Disconnected", 0)) << link.Report();
            control.Say("exit 0");
            // The client ends its thread, and its link goes with it.
            EXPECT_TRUE(link.WaitState("Disconnected")) << link.Report();
            client.reset();
        }
        // Both engines have ended; nothing started a third.
        EXPECT_FALSE(control.Accept(300));
    }
}  // namespace MediaHostEndToEnd
