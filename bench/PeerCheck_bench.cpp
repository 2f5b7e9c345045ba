// What the WebSocket server's peer check costs per connection: finding the client socket's inode
// (sock_diag, and /proc/net/tcp for comparison), then the allowed processes and their
// descriptors. The client is a shell that holds a TCP connection to a listener of this program:
// "engine" (the shell is the root), "helper" (the shell is the root's child) and "refused" (the
// root is another process; every allowed descriptor is read in vain). The figures depend on the
// number of processes on the machine, which is printed.

#include <arpa/inet.h>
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

#include "BenchProcStat.h"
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

        // The connection as the server sees it.
        OxWebSock::details::TcpEnds Ends() const
        {
            OxWebSock::details::TcpEnds ends;
            ends.m_clientAddr = {127, 0, 0, 1};
            ends.m_clientPort = clientPort;
            ends.m_serverAddr = {127, 0, 0, 1};
            ends.m_serverPort = serverPort;
            return ends;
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

    using BenchSupport::ProcessCount;

    // The client socket's inode, as the server finds it: sock_diag (with /proc/net/tcp behind it),
    // or /proc/net/tcp and tcp6 alone, which cost the machine's connections.
    void FindInode(benchmark::State& state, bool procTablesOnly)
    {
        Setup setup(false);
        const OxWebSock::details::TcpEnds ends = setup.Ends();
        std::uint64_t inode = 0;
        for (auto _ : state)
        {
            inode = procTablesOnly ? OxWebSock::details::FindTcpSocketInode(
                                         "/proc", OxWebSock::details::ProcTcpEndKeys(ends.m_clientAddr, ends.m_clientPort),
                                         OxWebSock::details::ProcTcpEndKeys(ends.m_serverAddr, ends.m_serverPort))
                                   : OxWebSock::details::ClientSocketInode("/proc", ends);
            benchmark::DoNotOptimize(inode);
        }
        if (inode == 0)
        {
            state.SkipWithError("socket not found");
        }
    }

    // The whole check of one connection (CheckPeer: the inode, then the allowed processes' descriptors).
    void Check(benchmark::State& state, bool nested, bool refused)
    {
        Setup setup(nested);
        OxWebSock::PeerRoot root;
        root.Set(refused ? setup.other : setup.shell);
        const OxWebSock::details::TcpEnds ends = setup.Ends();
        bool passed = false;
        for (auto _ : state)
        {
            passed = OxWebSock::details::CheckPeer(ends, root.Get(), ::getpid()).m_pass;
            benchmark::DoNotOptimize(passed);
        }
        if (passed == refused)
        {
            state.SkipWithError("wrong verdict");
        }
        state.counters["processes"] = static_cast<double>(ProcessCount());
    }

    void BM_PeerInodeSockDiag(benchmark::State& state) { FindInode(state, false); }
    void BM_PeerInodeProcTables(benchmark::State& state) { FindInode(state, true); }
    void BM_PeerCheckEngine(benchmark::State& state) { Check(state, false, false); }
    void BM_PeerCheckHelper(benchmark::State& state) { Check(state, true, false); }
    void BM_PeerCheckRefused(benchmark::State& state) { Check(state, false, true); }
}  // namespace

BENCHMARK(BM_PeerInodeSockDiag)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerInodeProcTables)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckHelper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
