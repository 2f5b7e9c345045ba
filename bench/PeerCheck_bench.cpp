// What the WebSocket server's peer check costs per connection: finding the client socket's inode
// in /proc/net/tcp, then the allowed processes and their descriptors. The client is a shell that
// holds a TCP connection to a listener of this program: "engine" (the shell is the root), "helper"
// (the shell is the root's child) and "refused" (the root is another process; every allowed
// descriptor is read in vain). The figures depend on the number of processes on the machine,
// which is printed.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "OxWebSock/PeerProcess.h"

extern char** environ;

namespace
{
    pid_t Spawn(const std::string& script)
    {
        pid_t pid = -1;
        const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
        ::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), environ);
        return pid;
    }

    struct Setup
    {
        int listener = -1;
        int accepted = -1;
        std::uint16_t serverPort = 0;
        std::uint16_t clientPort = 0;
        pid_t shell = -1;
        pid_t other = -1;

        // nested: the connection is made by a child of the shell.
        explicit Setup(bool nested)
        {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::listen(listener, 4);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
            serverPort = ntohs(addr.sin_port);
            const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(serverPort) + "; read -r -u 3 _";
            shell = Spawn(nested ? "( " + connect + " ); true" : connect);
            other = Spawn("exec sleep 600");
            sockaddr_in peer = {};
            len = sizeof peer;
            accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            clientPort = ntohs(peer.sin_port);
        }

        ~Setup()
        {
            for (const pid_t pid : {shell, other})
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(accepted);
            ::close(listener);
        }
    };

    std::size_t ProcessCount()
    {
        std::size_t count = 0;
        if (DIR* dir = ::opendir("/proc"))
        {
            while (const dirent* e = ::readdir(dir))
            {
                count += e->d_name[0] >= '1' && e->d_name[0] <= '9' ? 1 : 0;
            }
            ::closedir(dir);
        }
        return count;
    }

    void Check(benchmark::State& state, bool nested, bool refused)
    {
        Setup setup(nested);
        OxWebSock::PeerRoot root;
        root.Set(refused ? setup.other : setup.shell);
        const std::vector<std::uint8_t> loopback{127, 0, 0, 1};
        bool passed = false;
        for (auto _ : state)
        {
            const std::uint64_t inode = OxWebSock::details::FindTcpSocketInode(
                "/proc", OxWebSock::details::ProcTcpEndKeys(loopback, setup.clientPort),
                OxWebSock::details::ProcTcpEndKeys(loopback, setup.serverPort));
            passed = inode != 0 &&
                     OxWebSock::details::CheckSocketHolder("/proc", inode, root.Get(), ::getpid()).m_pass;
            benchmark::DoNotOptimize(passed);
        }
        if (passed == refused)
        {
            state.SkipWithError("wrong verdict");
        }
        state.counters["processes"] = static_cast<double>(ProcessCount());
    }

    void BM_PeerCheckEngine(benchmark::State& state) { Check(state, false, false); }
    void BM_PeerCheckHelper(benchmark::State& state) { Check(state, true, false); }
    void BM_PeerCheckRefused(benchmark::State& state) { Check(state, false, true); }
}  // namespace

BENCHMARK(BM_PeerCheckEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckHelper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
