// Who may talk to the server: the process holding the client's socket must be the server's own
// process, the peer root or one of its descendants. First the /proc reading on a made-up /proc,
// then real processes: shell clients, and Chromium with a sandboxed iframe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "OxWebSock/PeerProcess.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TcpSockets.h"

namespace
{
    using OxWebSock::ProcessId;
    using OxWebSock::details::CheckSocketHolder;
    using OxWebSock::details::FindTcpSocketInode;
    using OxWebSock::details::ProcTcpEndKeys;

    TEST(WsPeerProc, EndKeysAreWrittenAsTheKernelWritesThem)
    {
        // 127.0.0.1:8080 and ::1:443 as /proc/net/tcp and tcp6 show them on x86-64.
        EXPECT_EQ((std::vector<std::string>{"0100007F:1F90", "0000000000000000FFFF00000100007F:1F90"}),
                  ProcTcpEndKeys({127, 0, 0, 1}, 8080));
        // An IPv4-mapped address is the IPv4 one.
        EXPECT_EQ(ProcTcpEndKeys({127, 0, 0, 1}, 8080),
                  ProcTcpEndKeys({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 8080));
        EXPECT_EQ((std::vector<std::string>{"00000000000000000000000001000000:01BB"}),
                  ProcTcpEndKeys({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443));
        EXPECT_TRUE(ProcTcpEndKeys({1, 2, 3}, 1).empty());
    }

    // A made-up /proc: processes with parents and start times, sockets in their fd folders.
    class FakeProc
    {
    public:
        FakeProc() : m_dir("fake-proc") { boost::filesystem::create_directories(m_dir.Path() / "net"); }

        std::string Path() const { return m_dir.Path().string(); }

        void Process(std::int64_t pid, std::int64_t parent, std::uint64_t start, std::vector<std::uint64_t> sockets,
                     const std::string& comm = "proc")
        {
            const boost::filesystem::path dir = m_dir.Path() / std::to_string(pid);
            boost::filesystem::create_directories(dir / "fd");
            // Fields 1..22 of stat; comm may hold blanks and parentheses.
            std::ofstream(dir.string() + "/stat")
                << pid << " (" << comm << ") S " << parent << " 1 1 0 -1 4194304 100 0 0 0 1 1 0 0 20 0 1 0 "
                << start << " 1000 100\n";
            int fd = 3;
            for (const std::uint64_t inode : sockets)
            {
                const std::string link = "socket:[" + std::to_string(inode) + "]";
                ASSERT_EQ(0, ::symlink(link.c_str(), (dir / "fd" / std::to_string(fd++)).c_str()));
            }
            ASSERT_EQ(0, ::symlink("/dev/null", (dir / "fd" / "0").c_str()));
        }

        // <pid>/task/<tid>/children, as the kernel writes it ("21 23 ").
        void Children(std::int64_t pid, std::int64_t tid, const std::vector<std::int64_t>& children)
        {
            const boost::filesystem::path dir = m_dir.Path() / std::to_string(pid) / "task" / std::to_string(tid);
            boost::filesystem::create_directories(dir);
            std::ofstream out((dir / "children").string());
            for (const std::int64_t child : children)
            {
                out << child << ' ';
            }
        }

        void Table(const char* name, const std::string& rows)
        {
            std::ofstream((m_dir.Path() / "net" / name).string())
                << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                << rows;
        }

    private:
        TestSupport::ScratchDir m_dir;
    };

    TEST(WsPeerProc, SocketInodeIsFoundByBothEndsInEitherTable)
    {
        FakeProc proc;
        // The server's accepted socket (8080 -> 40000) and the client's (40000 -> 8080), over IPv4;
        // a client over IPv6 to ::1:8080.
        proc.Table("tcp",
                   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 100 1\n"
                   "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 101 1\n"
                   "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 102 1\n");
        proc.Table("tcp6",
                   "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 "
                   "00000000:00000000 00:00000000 00000000  1000 0 200 1\n");
        const auto v4 = [](std::uint16_t port) { return ProcTcpEndKeys({127, 0, 0, 1}, port); };
        const std::vector<std::uint8_t> v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(102u, FindTcpSocketInode(proc.Path(), v4(40000), v4(8080)));
        EXPECT_EQ(101u, FindTcpSocketInode(proc.Path(), v4(8080), v4(40000)));
        EXPECT_EQ(200u, FindTcpSocketInode(proc.Path(), ProcTcpEndKeys(v6, 40001), ProcTcpEndKeys(v6, 8080)));
        EXPECT_EQ(0u, FindTcpSocketInode(proc.Path(), v4(40001), v4(8080)));
        EXPECT_EQ(0u, FindTcpSocketInode(proc.Path() + "/missing", v4(40000), v4(8080)));
    }

    TEST(WsPeerProc, OnlyTheRootItsDescendantsAndTheServerPass)
    {
        FakeProc proc;
        const std::int64_t self = 10;
        proc.Process(1, 0, 1, {});
        proc.Process(self, 1, 50, {900});
        proc.Process(20, self, 60, {});                    // the engine
        proc.Process(21, 20, 61, {901}, "helper (gpu) x");  // its helper
        proc.Process(22, 21, 62, {902});                   // a helper's helper
        proc.Process(30, 1, 70, {903});                    // someone else
        proc.Process(31, self, 71, {904});                 // another child of the server
        const ProcessId engine{20, 60};
        const struct
        {
            const char* name;
            std::uint64_t inode;
            ProcessId root;
            bool pass;
            std::int64_t holder;
        } cases[] = {
            {"the server's own socket", 900, engine, true, self},
            {"the server's own socket, no engine yet", 900, ProcessId(), true, self},
            {"the engine's child", 901, engine, true, 21},
            {"the engine's grandchild", 902, engine, true, 22},
            {"an unrelated process", 903, engine, false, 0},
            {"the server's other child", 904, engine, false, 0},
            {"a socket nobody holds", 999, engine, false, 0},
            {"no engine yet", 901, ProcessId(), false, 0},
            {"the engine's id taken by a later process", 901, ProcessId{20, 59}, false, 0},
            {"the server as the root", 904, ProcessId{self, 50}, true, 31},
        };
        for (const auto& c : cases)
        {
            const OxWebSock::details::PeerVerdict v = CheckSocketHolder(proc.Path(), c.inode, c.root, self);
            EXPECT_EQ(c.pass, v.m_pass) << c.name << ": " << v.m_why;
            EXPECT_EQ(c.holder, v.m_holder) << c.name;
            EXPECT_EQ(c.pass, v.m_why.empty()) << c.name;
        }
    }

    // Where the kernel keeps children lists, the tree comes from them (the children of every
    // thread), not from the machine's every process: a process that names the engine as its parent
    // in its stat but is in no list is not part of it, nor is a listed one whose stat no longer
    // names the lister (ended, or its id taken since).
    TEST(WsPeerProc, TreeComesFromTheChildrenListsOfEveryThread)
    {
        FakeProc proc;
        proc.Process(20, 1, 60, {});
        proc.Process(21, 20, 61, {901});
        proc.Process(22, 21, 62, {});
        proc.Process(23, 20, 63, {903});  // forked by the engine's second thread
        proc.Process(24, 20, 64, {904});  // in no list
        proc.Process(27, 1, 67, {907});   // listed, but its id now belongs to someone else's child
        proc.Children(20, 20, {21});
        proc.Children(20, 25, {23});
        proc.Children(21, 21, {22, 27, 28});  // 28: ended since
        proc.Children(22, 22, {});
        proc.Children(23, 23, {});
        using OxWebSock::details::ProcessTree;
        std::vector<std::int64_t> tree = ProcessTree(proc.Path(), ProcessId{20, 60});
        ASSERT_FALSE(tree.empty());
        EXPECT_EQ(20, tree.front()) << "the root first";
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ((std::vector<std::int64_t>{20, 21, 22, 23}), tree);
        EXPECT_TRUE(ProcessTree(proc.Path(), ProcessId{20, 59}).empty()) << "the id taken by a later process";
        EXPECT_TRUE(ProcessTree(proc.Path(), ProcessId{26, 60}).empty()) << "ended";
        EXPECT_TRUE(CheckSocketHolder(proc.Path(), 903, ProcessId{20, 60}, 10).m_pass);
        EXPECT_FALSE(CheckSocketHolder(proc.Path(), 904, ProcessId{20, 60}, 10).m_pass);
        EXPECT_FALSE(CheckSocketHolder(proc.Path(), 907, ProcessId{20, 60}, 10).m_pass);
    }

    // The client socket's inode from the kernel by the connection's two ends: the client's end
    // gives the client's socket, the server's end the accepted one, and a connection that is gone
    // gives none.
    TEST(WsPeerProc, SockDiagFindsEitherEndOfALiveConnectionOnly)
    {
        using OxWebSock::details::SockLookup;
        int port = 0;
        const int listener = TestSupport::ListenOnLoopback(4, port);
        ASSERT_GE(listener, 0);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        sockaddr_in peer = {};
        socklen_t peerSize = sizeof peer;
        const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const auto inodeOf = [](int fd) {
            struct stat st = {};
            ::fstat(fd, &st);
            return static_cast<std::uint64_t>(st.st_ino);
        };
        OxWebSock::details::TcpEnds ends;
        ends.m_clientAddr = {127, 0, 0, 1};
        ends.m_clientPort = ntohs(peer.sin_port);
        ends.m_serverAddr = {127, 0, 0, 1};
        ends.m_serverPort = static_cast<std::uint16_t>(port);
        OxWebSock::details::TcpEnds swapped = ends;
        std::swap(swapped.m_clientPort, swapped.m_serverPort);
        OxWebSock::details::TcpEnds mapped = ends;  // as a dual-stack server sees an IPv4 client
        mapped.m_clientAddr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        mapped.m_serverAddr = mapped.m_clientAddr;

        std::uint64_t inode = 0;
        ASSERT_EQ(SockLookup::Found, OxWebSock::details::SockDiagTcpInode(ends, inode));
        EXPECT_EQ(inodeOf(client), inode);
        EXPECT_EQ(inode, FindTcpSocketInode("/proc", ProcTcpEndKeys(ends.m_clientAddr, ends.m_clientPort),
                                            ProcTcpEndKeys(ends.m_serverAddr, ends.m_serverPort)));
        ASSERT_EQ(SockLookup::Found, OxWebSock::details::SockDiagTcpInode(swapped, inode));
        EXPECT_EQ(inodeOf(accepted), inode);
        ASSERT_EQ(SockLookup::Found, OxWebSock::details::SockDiagTcpInode(mapped, inode));
        EXPECT_EQ(inodeOf(client), inode);
        // The listener's own port as a client end: only a listener matches, which is no client.
        OxWebSock::details::TcpEnds listening = ends;
        listening.m_clientPort = static_cast<std::uint16_t>(port);
        listening.m_serverPort = 1;
        EXPECT_EQ(SockLookup::NotFound, OxWebSock::details::SockDiagTcpInode(listening, inode));

        ::close(client);
        ::close(accepted);
        ::close(listener);
        EXPECT_EQ(0u, OxWebSock::details::ClientSocketInode("/proc", ends));
    }

    TEST(WsPeerProc, ConfiguredTextTurnsTheCheckOffOnlyWhenItSaysSo)
    {
        for (const char* off : {"0", "off", "OFF", " false ", "No"})
        {
            EXPECT_FALSE(OxWebSock::details::PeerCheckOn(off)) << off;
        }
        for (const char* on : {"", "1", "on", "true", "yes", "of"})
        {
            EXPECT_TRUE(OxWebSock::details::PeerCheckOn(on)) << on;
        }
    }

    TEST(WsPeerProc, RootOfAProcessThatIsGoneIsNone)
    {
        OxWebSock::PeerRoot root;
        root.Set(static_cast<std::int64_t>(::getpid()));
        EXPECT_EQ(static_cast<std::int64_t>(::getpid()), root.Get().m_pid);
        EXPECT_NE(0u, root.Get().m_startTime);
        TestSupport::ChildProcess gone({"/bin/true"});
        ASSERT_TRUE(gone.Started());
        ASSERT_TRUE(gone.WaitExit(30000));
        root.Set(gone.Pid());
        EXPECT_EQ(0, root.Get().m_pid);
    }

    // ---- Real processes.

    // A WebSocket client in bash: connects, sends one text, then prints what it was told.
    const char* const c_shellClient = R"SH(
ws() {  # port text
  exec 3<>"/dev/tcp/127.0.0.1/$1" || { echo "connect failed"; exit 1; }
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' >&3
  IFS= read -r status <&3
  echo "status ${status%$'\r'}"
  while IFS= read -r line <&3 && [[ $line != $'\r' ]]; do :; done
  printf "\\x81\\x$(printf %02x $((${#2} | 128)))\\x00\\x00\\x00\\x00%s" "$2" >&3
  echo "head$(head -c 4 <&3 | od -An -tx1 | tr -d '\n')"
}
)SH";

    // Every record of the process as text, read while the server's threads go on writing.
    class LockedCapture : public OxLogV2::IOutputDevice
    {
    public:
        static boost::shared_ptr<LockedCapture> Install()
        {
            const auto out = boost::make_shared<LockedCapture>();
            OxLogV2::Instance().ChangeDirections([&out](OxLogV2::LogDirections& dirs) {
                dirs.Clear();
                dirs.Add("capture", boost::make_shared<OxLogV2Test::LineFormatter>(), out);
            });
            return out;
        }

        void Write(const std::wstring& text) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.push_back(text);
        }

        std::vector<std::wstring> Texts()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_texts;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::wstring> m_texts;
    };

    class WsPeerProcesses : public WsTest::WsServerFixture
    {
    protected:
        int StartServer()
        {
            OxWebSock::WebSockSrvOptions options(0, "peer");
            options.m_peerRoot = m_root;
            return WsServerFixture::StartServer(options);
        }

        OxWebSock::PeerRootPtr m_root = std::make_shared<OxWebSock::PeerRoot>();
    };

    // The engine's helper process is accepted; another process of the same user is closed at
    // accept, before its handshake is answered, and the engine's connection goes on untouched.
    TEST_F(WsPeerProcesses, EngineHelperIsAcceptedAnotherProcessIsRefused)
    {
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer");
        const std::string go = (dir.Path() / "go").string();
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        // The engine waits for the test to name it the root, then its helper (a child) connects.
        TestSupport::ChildProcess engine(
            {"/bin/bash", "-c",
             std::string(c_shellClient) + "read -r _ <'" + go + "'; ( ws " + std::to_string(port) +
                 " 'engine hello'; head -c 9 <&3; echo ); echo engine done"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        std::ofstream(go) << "go\n";
        EXPECT_EQ("status HTTP/1.1 101 Switching Protocols", engine.ReadLine(30000).value_or("none"));
        ASSERT_TRUE(m_journal.WaitFor("in0 text engine hello")) << m_journal.Dump();

        TestSupport::ChildProcess other(
            {"/bin/bash", "-c", std::string(c_shellClient) + "ws " + std::to_string(port) + " 'intruder'"});
        ASSERT_TRUE(other.Started());
        // No answer to its request: the connection ends unread.
        EXPECT_EQ("status ", other.ReadLine(30000).value_or("none"));

        // Looked at while the engine still holds its connection: once it has read the last bytes
        // it closes without a close frame, which its connection rightly reports as an error.
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();
        OnUser([&]() { m_srvPeer->m_accepted[0]->Send(OxWebSock::WsData(std::wstring(L"still yours"))); });
        EXPECT_EQ("head 81 0b 73 74", engine.ReadLine(30000).value_or("none"));
        EXPECT_EQ("ill yours", engine.ReadLine(30000).value_or("none"));
        EXPECT_EQ(1u, m_journal.With("srv conn").size()) << m_journal.Dump();
        EXPECT_FALSE(m_journal.Contains("in1 text intruder"));
    }

    // Outsiders keep a hundred silent connections open and open another as soon as one is closed:
    // they are closed at accept, so they never fill the handshake cap, and the engine connects
    // again and again meanwhile. Their refusals are written at most about once a second.
    TEST_F(WsPeerProcesses, EngineGetsInWhileOutsidersHoldAHundredConnections)
    {
        const auto capture = LockedCapture::Install();
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer-flood");
        const std::string go = (dir.Path() / "go").string();
        const std::string nap = (dir.Path() / "nap").string();
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        ASSERT_EQ(0, ::mkfifo(nap.c_str(), 0600));
        // A group of its own, so that the test can end every loop at once. The nap is a read that
        // times out on a FIFO nobody writes: no process started per round.
        TestSupport::ChildProcess outsiders(
            {"/usr/bin/setsid", "/bin/bash", "-c",
             "exec 9<>'" + nap + "'; for i in $(seq 100); do ( while :; do "
             "if exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; then read -r -u 3 _; exec 3<&-; fi; "
             "read -t 0.05 -u 9 _; done ) 2>/dev/null & done; echo started; wait"});
        ASSERT_TRUE(outsiders.Started());
        struct GroupKill
        {
            pid_t m_group;
            ~GroupKill() { ::kill(-m_group, SIGKILL); }
        } groupKill{outsiders.Pid()};
        ASSERT_EQ("started", outsiders.ReadLine(30000).value_or("none"));
        const auto floodStart = std::chrono::steady_clock::now();
        // A second of refusals first: the outsiders hold their hundred before the engine comes.
        const auto refusalRecords = [&]() {
            std::size_t count = 0;
            for (const std::wstring& text : capture->Texts())
            {
                count += text.find(L"refused") != std::wstring::npos ? 1 : 0;
            }
            return count;
        };
        ASSERT_TRUE(WaitUntil([&]() { return refusalRecords() >= 2; }));

        TestSupport::ChildProcess engine(
            {"/bin/bash", "-c",
             std::string(c_shellClient) + "read -r _ <'" + go + "'; for i in 1 2 3; do ( ws " + std::to_string(port) +
                 " \"engine $i\" ); done; echo engine done"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        std::ofstream(go) << "go\n";
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ("status HTTP/1.1 101 Switching Protocols",
                      engine.ReadLineStartingWith("status", 60000).value_or("none"));
            ASSERT_TRUE(m_journal.WaitFor("in" + std::to_string(i) + " text engine " + std::to_string(i + 1)))
                << m_journal.Dump();
            // The engine's next round starts once this connection is closed.
            OnUser([&]() { m_srvPeer->m_accepted[static_cast<std::size_t>(i)].reset(); });
        }
        EXPECT_EQ("engine done", engine.ReadLineStartingWith("engine", 60000).value_or("none"));
        ::kill(-outsiders.Pid(), SIGKILL);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();

        // Settled once the last verdicts are in; then the records are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::uint64_t refused = 0;
        const std::wregex total(LR"(more connections refused \((\d+) in)");
        for (const std::wstring& text : capture->Texts())
        {
            std::wsmatch m;
            if (std::regex_search(text, m, total))
            {
                refused = std::max<std::uint64_t>(refused, std::stoull(m[1].str()));
            }
        }
        EXPECT_GT(refused, 100u) << "the outsiders' connections were replaced as they were closed";
        EXPECT_LE(refusalRecords(), static_cast<std::size_t>(seconds) + 5) << seconds << " s";
        EXPECT_EQ(3u, m_journal.With("srv conn").size()) << m_journal.Dump();
    }

    // The server's own process passes whoever the root is: before an engine is known, and after.
    TEST_F(WsPeerProcesses, OwnProcessPassesWithOrWithoutAnEngine)
    {
        const int port = StartServer();
        WsTest::RawWsClient before;
        ASSERT_TRUE(before.Open(port)) << before.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        TestSupport::ChildProcess engine({"/bin/sleep", "60"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        WsTest::RawWsClient after;
        ASSERT_TRUE(after.Open(port)) << after.Error();
        ASSERT_TRUE(m_journal.WaitFor("in1 connected"));
    }
}  // namespace
