#pragma once

// For the drivers that run the real media host with the stand-in engine in echo mode and play the
// plug-in's side of its link (RelaySoak_bench, PeerFlood_bench): the process set-up, a run folder
// laid out for the media host, its start and end, the engine's control port, the texts the engine
// echoes, and the link side that checks the echoes and follows the engine's state.
//
//     QCoreApplication app(argc, argv);
//     BenchSupport::SetUpDriverProcess();
//     const fs::path dir = BenchSupport::RunFolderPath("relay-soak");
//     BenchSupport::LayOutRunFolder(dir);
//     BenchSupport::EngineControlListener control;
//     BenchSupport::EchoLinkSide link(shm, segmentName, "SoakLink", onEcho);
//     const pid_t host = BenchSupport::SpawnMediaHost(dir, link.Arg(), control.Port());
//     const int engine = control.Accept(30000);     // the engine says "pid <n>" there first
//     link.WaitEngineUp(30000);
//     link.SendData(1, BenchSupport::EchoPayload(1, 100));   // onEcho(1, true, at) on the link's thread
//     link.Close();
//     BenchSupport::WaitMediaHostEnd(host, 30000);
//
// Needs OX_BENCH_MEDIAHOST_EXE and OX_BENCH_STANDIN_EXE (bench/CMakeLists.txt defines them for these
// drivers) and the PelionVdiRelay and MediaBridgeControl libraries. The free functions are for the
// driver's main thread; EchoLinkSide is as thread-safe as RealLinkServer (every member from any
// thread but the link's).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "PelionVdi/Common/ZlipCompress.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "PelionVdi/tests/RealLinkServer.h"
#include "TestSupport/TcpSockets.h"
#include "Utils/DelayInit.h"

extern char** environ;

namespace BenchSupport
{
    // Call once, right after the QCoreApplication is made. This process keeps no log records of its
    // own (they would pile up in the default in-memory store, and its memory would show them), and
    // it becomes the subreaper of its descendants: an engine whose media host is gone comes back to
    // it, and the driver reaps it. A write to a closed socket gives EPIPE here, not SIGPIPE.
    inline void SetUpDriverProcess()
    {
        Utils::DelayInitHost::Inst().DoInit();
        OxLogV2::DeleteDefaultTmpFile();
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::signal(SIGPIPE, SIG_IGN);
    }

    // "<$TMPDIR or /tmp>/<prefix>-<pid>": the run folder's path, not made yet; the driver removes it.
    inline std::filesystem::path RunFolderPath(const std::string& prefix)
    {
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
               (prefix + "-" + std::to_string(::getpid()));
    }

    // Makes dir with home/ (the media host's $HOME) and bin/: links to the media host and the
    // stand-in engine, and the config.ini that makes "engine" the media host's engine. Throws
    // std::filesystem::filesystem_error when a piece cannot be made (a link that is there already
    // included: one run folder per driver process).
    inline void LayOutRunFolder(const std::filesystem::path& dir)
    {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_symlink(OX_BENCH_MEDIAHOST_EXE, dir / "bin" / "mediahost");
        std::filesystem::create_symlink(OX_BENCH_STANDIN_EXE, dir / "bin" / "engine");
        std::ofstream(dir / "bin" / "config.ini") << "PelVdiJsExe=engine\n";
    }

    // Starts bin/mediahost of a run folder on the link linkArg, with engineEnv (items "NAME=value")
    // added to its environment for its engine. Its environment is this process's but for HOME, XDG_*
    // and OX_ENGINE_*: HOME is the run folder's home/, so that all it writes (its log under
    // $HOME/.local/share) stays in the run folder. Its stdin is /dev/null, its stdout and stderr go
    // to mediahost.out in the run folder. Returns its pid; -1 when it could not be started.
    inline pid_t SpawnMediaHost(const std::filesystem::path& dir, const std::string& linkArg,
                                const std::vector<std::string>& engineEnv)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string item(*e);
            if (item.rfind("HOME=", 0) != 0 && item.rfind("XDG_", 0) != 0 && item.rfind("OX_ENGINE_", 0) != 0)
            {
                env.push_back(item);
            }
        }
        env.push_back("HOME=" + (dir / "home").string());
        env.insert(env.end(), engineEnv.begin(), engineEnv.end());
        std::vector<char*> envp;
        for (std::string& item : env)
        {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
        std::string program = (dir / "bin" / "mediahost").string();
        std::string argument = linkArg;
        char* argv[] = {program.data(), argument.data(), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = (dir / "mediahost.out").string();
        ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    // The same for the stand-in engine of LayOutRunFolder, which echoes and connects to controlPort.
    inline pid_t SpawnMediaHost(const std::filesystem::path& dir, const std::string& linkArg, int controlPort)
    {
        return SpawnMediaHost(dir, linkArg, {"OX_ENGINE_CTL_PORT=" + std::to_string(controlPort), "OX_ENGINE_ECHO=1"});
    }

    // Reaps the media host once it has ended by itself (engine or link gone); one still running
    // after limitMs is killed (SIGKILL, with a line on stdout) and reaped. Nothing for host <= 0.
    inline void WaitMediaHostEnd(pid_t host, int limitMs)
    {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (host > 0 && ::waitpid(host, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                std::printf("the media host did not end: killed\n");
                ::kill(host, SIGKILL);
                ::waitpid(host, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Where the stand-in engine connects for its control (SpawnMediaHost's controlPort): a listening
    // socket on 127.0.0.1 at a port the system chooses, 0 when it could not listen. Each engine
    // connects once and ends when its connection closes.
    class EngineControlListener
    {
    public:
        EngineControlListener() : m_listen(TestSupport::ListenOnLoopback(8, m_port)) {}
        ~EngineControlListener() { ::close(m_listen); }
        EngineControlListener(const EngineControlListener&) = delete;
        EngineControlListener& operator=(const EngineControlListener&) = delete;

        int Port() const { return m_port; }

        // The next engine's connection, close-on-exec, for the caller to close; -1 when none came
        // within limitMs.
        int Accept(int limitMs)
        {
            pollfd pfd{m_listen, POLLIN, 0};
            if (::poll(&pfd, 1, limitMs) != 1)
            {
                return -1;
            }
            return ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }

    private:
        int m_port = 0;
        int m_listen = -1;
    };

    // The text the stand-in engine echoes for an id: "<id>:" and then letters up to size bytes (none
    // when size is shorter), the same for the same id and size.
    inline std::string EchoPayload(std::int64_t id, std::size_t size)
    {
        std::string text = std::to_string(id) + ":";
        std::uint32_t x = static_cast<std::uint32_t>(id) * 2654435761u;
        while (text.size() < size)
        {
            x = x * 1103515245u + 12345u;
            text += static_cast<char>('a' + (x >> 16) % 26);
        }
        return text;
    }

    // The plug-in's side of a link to one media host (RealLinkServer), which checks each Data that
    // comes back and follows the engine's state as the media host reports it. The driver keeps its
    // own record of the echoes it waits for under this side's lock, which its handler runs under
    // too; a driver's object holds its record before its EchoLinkSide, which goes first and so stops
    // calling the handler before the record is gone.
    class EchoLinkSide
    {
    public:
        using Clock = std::chrono::steady_clock;
        // Called on the link's thread, the lock held, for each Data from the media host (deflated
        // ones inflated): its id, whether its text starts as EchoPayload's for that id, and when it
        // came. Returns whether the driver expected it; one it did not counts as bad.
        using EchoHandler = std::function<bool(std::int64_t id, bool intact, Clock::time_point at)>;

        // segmentName: the shared-memory segment's (shm) or unused (TCP); threadName: the link's
        // thread's and log node's.
        EchoLinkSide(bool shm, const std::string& segmentName, const std::string& threadName, EchoHandler onEcho)
            : m_onEcho(std::move(onEcho)),
              m_link(shm, segmentName, threadName,
                     PelionVdiTest::RealLinkServer::Events{
                         [this](const MbProtocol::Packet& packet) { OnPacket(packet); }, nullptr,
                         [this](const std::string&) { CountBad(); }})
        {
        }

        // The media host's argument for this link.
        std::string Arg() const { return m_link.Arg(); }
        // A tunnel Data; false once the link is closed.
        bool SendData(std::int64_t id, const std::string& text) { return m_link.SendData(id, text); }
        // The plug-in drops its side of the link.
        void Close() { m_link.Close(); }

        // The lock of the driver's record of its echoes (not to be held across SendData or Close).
        std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(m_mutex); }
        // With Lock's lock: waits until pred is true, checked after every packet; false at the limit.
        template <class Pred>
        bool Wait(std::unique_lock<std::mutex>& lock, int limitMs, Pred pred)
        {
            return m_cond.wait_for(lock, std::chrono::milliseconds(limitMs), std::move(pred));
        }

        // Until the media host reports its engine connected; false at the limit.
        bool WaitEngineUp(int limitMs)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return Wait(lock, limitMs, [this]() { return m_engineUp; });
        }

        // Unexpected or wrong echoes, and bytes from the media host that were no tunnel packet.
        std::size_t Bad() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_bad;
        }
        // How often the media host reported its engine gone after it had been connected.
        int EngineDowns() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_engineDowns;
        }

    private:
        void CountBad()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_bad;
        }

        // On the link's thread.
        void OnPacket(const MbProtocol::Packet& packet)
        {
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (const auto data = packet.As<PelionVdi::VirtChTunnel::Data>())
            {
                // The media host deflates the longer texts.
                std::string text = data->m_strData;
                if (text.empty() && !data->m_binData.IsEmpty())
                {
                    const Utils::ByteArray raw = PelionVdi::Common::ZlipDecompress(data->m_binData);
                    text.assign(reinterpret_cast<const char*>(raw.GetConstData()), raw.Size());
                }
                const bool intact = text.rfind(std::to_string(data->m_id) + ":", 0) == 0;
                if (!m_onEcho(data->m_id, intact, now))
                {
                    ++m_bad;
                }
            }
            else if (const auto status = packet.As<PelionVdi::VirtChTunnel::RemoteSideStatus>())
            {
                if (m_engineUp && !status->m_connected)
                {
                    ++m_engineDowns;
                }
                m_engineUp = status->m_connected;
            }
            m_cond.notify_all();
        }

        mutable std::mutex m_mutex;
        std::condition_variable m_cond;
        const EchoHandler m_onEcho;
        bool m_engineUp = false;
        int m_engineDowns = 0;
        std::size_t m_bad = 0;
        // Last: its thread calls the handlers above until it is gone.
        PelionVdiTest::RealLinkServer m_link;
    };
}  // namespace BenchSupport
