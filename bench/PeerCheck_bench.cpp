// What the WebSocket server's peer check costs per connection: finding the client socket's inode
// (sock_diag, and /proc/net/tcp for comparison), then the allowed processes and their
// descriptors. The client is a shell that holds a TCP connection to a listener of this program:
// "engine" (the shell is the root), "helper" (the shell is the root's child) and "refused" (the
// root is another process; every allowed descriptor is read in vain). The figures depend on the
// number of processes on the machine, which is printed. "RefusedTogether/N": N connections of one
// outsider of this user checked at once (one reading of the allowed processes), per connection;
// "OtherUser": a socket of uid 65534, refused on its owner alone (needs root). "Kept": the check as
// the server runs it, through a checker that keeps its sock_diag socket and spare descriptor from
// one check to the next (CreatePeerChecker). "Link": the TCP local link's policy, where the root
// (the media host) alone passes: "LinkMediaHost" the shell is the root, "LinkRefused" the root is
// another process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchProcStat.h"
#include "OxNet/PeerProcess.h"
#include "TestSupport/TcpSockets.h"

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
            int port = 0;
            listener = TestSupport::ListenOnLoopback(4, port);
            serverPort = static_cast<std::uint16_t>(port);
            const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(serverPort) + "; read -r -u 3 _";
            shell = Spawn(nested ? "( " + connect + " ); true" : connect);
            other = Spawn("exec sleep 600");
            sockaddr_in peer = {};
            socklen_t len = sizeof peer;
            accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            clientPort = ntohs(peer.sin_port);
        }

        // The connection as the server sees it.
        OxNet::PeerCheck::TcpEnds Ends() const
        {
            OxNet::PeerCheck::TcpEnds ends;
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
        const OxNet::PeerCheck::TcpEnds ends = setup.Ends();
        std::uint64_t inode = 0;
        for (auto _ : state)
        {
            inode = procTablesOnly ? OxNet::PeerCheck::FindTcpSocket(
                                         "/proc", OxNet::PeerCheck::ProcTcpEndKeys(ends.m_clientAddr, ends.m_clientPort),
                                         OxNet::PeerCheck::ProcTcpEndKeys(ends.m_serverAddr, ends.m_serverPort))
                                         .m_inode
                                   : OxNet::PeerCheck::FindClientSocket("/proc", ends).m_inode;
            benchmark::DoNotOptimize(inode);
        }
        if (inode == 0)
        {
            state.SkipWithError("socket not found");
        }
    }

    // The whole check of one connection (CheckPeer: the inode, then the allowed processes' descriptors).
    void Check(benchmark::State& state, bool nested, bool refused, bool kept = false,
               const OxNet::PeerPolicy& policy = OxNet::PeerPolicy())
    {
        Setup setup(nested);
        OxNet::PeerRoot root;
        root.Set(refused ? setup.other : setup.shell);
        const OxNet::PeerCheck::TcpEnds ends = setup.Ends();
        const auto checker =
            OxNet::PeerCheck::CreatePeerChecker("/proc", ::getpid(), static_cast<std::int64_t>(::geteuid()), policy);
        bool passed = false;
        for (auto _ : state)
        {
            passed = kept ? checker->Check({ends}, root.Get()).front().m_pass
                          : OxNet::PeerCheck::CheckPeer(ends, root.Get(), ::getpid(), policy).m_pass;
            benchmark::DoNotOptimize(passed);
        }
        if (passed == refused)
        {
            state.SkipWithError("wrong verdict");
        }
        state.counters["processes"] = static_cast<double>(ProcessCount());
    }

    // Connections from one outsider process of this user (a shell holding `count` of them): the
    // check of all of them at once (CheckPeers, one reading of the allowed processes), per connection.
    void CheckBatch(benchmark::State& state)
    {
        const int count = static_cast<int>(state.range(0));
        int listenPort = 0;
        const int listener = TestSupport::ListenOnLoopback(count, listenPort);
        const auto port = static_cast<std::uint16_t>(listenPort);
        const pid_t shell = Spawn("for i in $(seq " + std::to_string(count) + "); do exec {fd}<>/dev/tcp/127.0.0.1/" +
                                  std::to_string(port) + "; done; sleep 600");
        const pid_t other = Spawn("exec sleep 600");
        std::vector<int> accepted;
        std::vector<OxNet::PeerCheck::TcpEnds> connections;
        for (int i = 0; i < count; ++i)
        {
            sockaddr_in peer = {};
            socklen_t len = sizeof peer;
            accepted.push_back(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
            OxNet::PeerCheck::TcpEnds ends;
            ends.m_clientAddr = {127, 0, 0, 1};
            ends.m_clientPort = ntohs(peer.sin_port);
            ends.m_serverAddr = {127, 0, 0, 1};
            ends.m_serverPort = port;
            connections.push_back(ends);
        }
        OxNet::PeerRoot root;
        root.Set(other);
        std::size_t passed = 0;
        for (auto _ : state)
        {
            passed = 0;
            for (const auto& verdict : OxNet::PeerCheck::CheckPeers("/proc", connections, root.Get(), ::getpid(),
                                                                      static_cast<std::int64_t>(::geteuid())))
            {
                passed += verdict.m_pass ? 1 : 0;
            }
        }
        if (passed != 0)
        {
            state.SkipWithError("wrong verdict");
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
        state.counters["processes"] = static_cast<double>(ProcessCount());
        for (const pid_t pid : {shell, other})
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const int fd : accepted)
        {
            ::close(fd);
        }
        ::close(listener);
    }

    // A connection whose socket another user (uid 65534) owns: refused on its owner alone. Made by
    // a thread whose file-system user is that one, which needs a process that may change user.
    void BM_PeerCheckOtherUser(benchmark::State& state)
    {
        if (::geteuid() != 0)
        {
            state.SkipWithError("needs root to make a socket of uid 65534");
            return;
        }
        Setup setup(false);
        int port = 0;
        const int listener = TestSupport::ListenOnLoopback(4, port);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int client = -1;
        std::thread([&client]() {
            ::setfsuid(65534);
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setfsuid(0);
        }).join();
        ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        sockaddr_in local = {};
        socklen_t len = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
        OxNet::PeerCheck::TcpEnds ends;
        ends.m_clientAddr = {127, 0, 0, 1};
        ends.m_clientPort = ntohs(local.sin_port);
        ends.m_serverAddr = {127, 0, 0, 1};
        ends.m_serverPort = ntohs(addr.sin_port);
        OxNet::PeerRoot root;
        root.Set(setup.shell);
        bool passed = true;
        for (auto _ : state)
        {
            passed = OxNet::PeerCheck::CheckPeer(ends, root.Get(), ::getpid()).m_pass;
            benchmark::DoNotOptimize(passed);
        }
        if (passed)
        {
            state.SkipWithError("wrong verdict");
        }
        ::close(client);
        ::close(listener);
    }

    void BM_PeerInodeSockDiag(benchmark::State& state) { FindInode(state, false); }
    void BM_PeerInodeProcTables(benchmark::State& state) { FindInode(state, true); }
    void BM_PeerCheckEngine(benchmark::State& state) { Check(state, false, false); }
    void BM_PeerCheckHelper(benchmark::State& state) { Check(state, true, false); }
    void BM_PeerCheckRefused(benchmark::State& state) { Check(state, false, true); }
    void BM_PeerCheckHelperKept(benchmark::State& state) { Check(state, true, false, true); }

    OxNet::PeerPolicy LinkPolicy()
    {
        OxNet::PeerPolicy policy;
        policy.m_rootName = "media host";
        policy.m_self = false;
        policy.m_descendants = false;
        return policy;
    }
    void BM_PeerCheckLinkMediaHost(benchmark::State& state) { Check(state, false, false, true, LinkPolicy()); }
    void BM_PeerCheckLinkRefused(benchmark::State& state) { Check(state, false, true, true, LinkPolicy()); }
}  // namespace

BENCHMARK(BM_PeerInodeSockDiag)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerInodeProcTables)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckHelper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckHelperKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckLinkMediaHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckLinkRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckBatch)->Name("BM_PeerCheckRefusedTogether")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheckOtherUser)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
