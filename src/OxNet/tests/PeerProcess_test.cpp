// Who may talk to a server: the process holding the client's socket must be the server's own
// process, the peer root or one of its descendants, as the policy allows. The /proc reading on a
// made-up /proc, then real sockets of this process's and the kernel's answers.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "OxNet/PeerProcess.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TcpSockets.h"

namespace
{
    using OxNet::ProcessId;
    using OxNet::PeerCheck::CheckSocketHolder;
    using OxNet::PeerCheck::FindTcpSocket;
    using OxNet::PeerCheck::ProcTcpEndKeys;

    TEST(PeerProcess, EndKeysAreWrittenAsTheKernelWritesThem)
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

    TEST(PeerProcess, SocketInodeIsFoundByBothEndsInEitherTable)
    {
        FakeProc proc;
        // The server's accepted socket (8080 -> 40000) and the client's (40000 -> 8080), over IPv4;
        // a client over IPv6 to ::1:8080.
        proc.Table("tcp",
                   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 100 1\n"
                   "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 101 1\n"
                   "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002 0 102 1\n");
        proc.Table("tcp6",
                   "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 "
                   "00000000:00000000 00:00000000 00000000  1000 0 200 1\n");
        const auto v4 = [](std::uint16_t port) { return ProcTcpEndKeys({127, 0, 0, 1}, port); };
        const std::vector<std::uint8_t> v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(102u, FindTcpSocket(proc.Path(), v4(40000), v4(8080)).m_inode);
        EXPECT_EQ(101u, FindTcpSocket(proc.Path(), v4(8080), v4(40000)).m_inode);
        EXPECT_EQ(200u, FindTcpSocket(proc.Path(), ProcTcpEndKeys(v6, 40001), ProcTcpEndKeys(v6, 8080)).m_inode);
        EXPECT_EQ(0u, FindTcpSocket(proc.Path(), v4(40001), v4(8080)).m_inode);
        EXPECT_EQ(0u, FindTcpSocket(proc.Path() + "/missing", v4(40000), v4(8080)).m_inode);
        // The owner's uid comes with the socket.
        EXPECT_EQ(1002, FindTcpSocket(proc.Path(), v4(40000), v4(8080)).m_uid);
        EXPECT_EQ(1000, FindTcpSocket(proc.Path(), ProcTcpEndKeys(v6, 40001), ProcTcpEndKeys(v6, 8080)).m_uid);
    }

    TEST(PeerProcess, OnlyTheRootItsDescendantsAndTheServerPass)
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
            const OxNet::PeerCheck::PeerVerdict v = CheckSocketHolder(proc.Path(), c.inode, c.root, self);
            EXPECT_EQ(c.pass, v.m_pass) << c.name << ": " << v.m_why;
            EXPECT_EQ(c.holder, v.m_holder) << c.name;
            EXPECT_EQ(c.pass, v.m_why.empty()) << c.name;
        }
    }

    // The local link's policy: the root alone passes, neither the server's own process nor the
    // root's children, and the verdicts name the root as the policy does. A root that is the
    // server's own process (a test's) passes as the root.
    TEST(PeerProcess, UnderARootAlonePolicyOnlyTheRootPasses)
    {
        FakeProc proc;
        const std::int64_t self = 10;
        proc.Process(1, 0, 1, {});
        proc.Process(self, 1, 50, {900});
        proc.Process(20, self, 60, {901});  // the media host
        proc.Process(21, 20, 61, {902});    // its child (the engine)
        proc.Process(30, 1, 70, {903});     // someone else
        proc.Children(self, self, {20});
        proc.Children(20, 20, {21});
        proc.Children(21, 21, {});
        OxNet::PeerPolicy alone;
        alone.m_rootName = "media host";
        alone.m_self = false;
        alone.m_descendants = false;
        const ProcessId host{20, 60};
        const struct
        {
            const char* name;
            std::uint64_t inode;
            ProcessId root;
            std::int64_t holder;
            std::string why;
            bool noLiveRoot;
        } cases[] = {
            {"the media host's socket", 901, host, 20, "", false},
            {"its child's", 902, host, 0, "the media host process 20 does not hold the client's socket", false},
            {"the server's own", 900, host, 0, "the media host process 20 does not hold the client's socket", false},
            {"an outsider's", 903, host, 0, "the media host process 20 does not hold the client's socket", false},
            {"before the media host is named", 901, ProcessId(), 0, "no media host process is known yet", true},
            {"the media host's id taken since", 901, ProcessId{20, 59}, 0, "the media host process 20 has ended", true},
            {"the server as the root", 900, ProcessId{self, 50}, self, "", false},
        };
        for (const auto& c : cases)
        {
            const OxNet::PeerCheck::PeerVerdict v = CheckSocketHolder(proc.Path(), c.inode, c.root, self, alone);
            EXPECT_EQ(c.holder != 0, v.m_pass) << c.name << ": " << v.m_why;
            EXPECT_EQ(c.holder, v.m_holder) << c.name;
            EXPECT_EQ(c.why, v.m_why) << c.name;
            EXPECT_EQ(c.noLiveRoot, v.m_noLiveRoot) << c.name;
        }
        // The default policy reads the same processes otherwise: the child passes there.
        EXPECT_TRUE(CheckSocketHolder(proc.Path(), 902, host, self).m_pass);
    }

    // Where the kernel keeps children lists, the tree comes from them (the children of every
    // thread), not from the machine's every process: a process that names the engine as its parent
    // in its stat but is in no list is not part of it, nor is a listed one whose stat no longer
    // names the lister (ended, or its id taken since).
    TEST(PeerProcess, TreeComesFromTheChildrenListsOfEveryThread)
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
        using OxNet::PeerCheck::ProcessTree;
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

    std::uint64_t InodeOf(int fd)
    {
        struct stat st = {};
        ::fstat(fd, &st);
        return static_cast<std::uint64_t>(st.st_ino);
    }

    // A connection to a listener of the test's on 127.0.0.1, from a socket of the given family
    // (AF_INET6: to ::ffff:127.0.0.1, as a dual-stack socket connects to an IPv4 address), or from
    // the socket given, with its ends as the server sees them.
    struct LoopbackConnection
    {
        explicit LoopbackConnection(int family = AF_INET, int made = -1)
        {
            listener = TestSupport::ListenOnLoopback(4, port);
            client = made >= 0 ? made : ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (family == AF_INET6)
            {
                sockaddr_in6 to = {};
                to.sin6_family = AF_INET6;
                to.sin6_port = htons(static_cast<std::uint16_t>(port));
                const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
                std::memcpy(&to.sin6_addr, mapped, sizeof mapped);
                connected = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
            }
            else
            {
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                connected = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
            }
            sockaddr_in peer = {};
            socklen_t peerSize = sizeof peer;
            accepted = connected ? ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC) : -1;
            ends.m_clientAddr = {127, 0, 0, 1};
            ends.m_clientPort = ntohs(peer.sin_port);
            ends.m_serverAddr = {127, 0, 0, 1};
            ends.m_serverPort = static_cast<std::uint16_t>(port);
        }
        ~LoopbackConnection() { Close(); }

        void Close()
        {
            for (int* fd : {&client, &accepted, &listener})
            {
                if (*fd >= 0)
                {
                    ::close(*fd);
                    *fd = -1;
                }
            }
        }

        int port = 0;
        int listener = -1;
        int client = -1;
        int accepted = -1;
        bool connected = false;
        OxNet::PeerCheck::TcpEnds ends;
    };

    // The client socket from the kernel by the connection's two ends: the client's end gives the
    // client's socket with its owner, the server's end the accepted one, and a connection that is
    // gone gives none.
    TEST(PeerProcess, SockDiagFindsEitherEndOfALiveConnectionOnly)
    {
        using OxNet::PeerCheck::SockLookup;
        using OxNet::PeerCheck::TcpSocketId;
        LoopbackConnection conn;
        ASSERT_GE(conn.accepted, 0);
        const OxNet::PeerCheck::TcpEnds& ends = conn.ends;
        OxNet::PeerCheck::TcpEnds swapped = ends;
        std::swap(swapped.m_clientPort, swapped.m_serverPort);
        OxNet::PeerCheck::TcpEnds mapped = ends;  // as a dual-stack server sees an IPv4 client
        mapped.m_clientAddr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        mapped.m_serverAddr = mapped.m_clientAddr;

        TcpSocketId socket;
        ASSERT_EQ(SockLookup::Found, OxNet::PeerCheck::SockDiagTcpSocket(ends, socket));
        EXPECT_EQ(InodeOf(conn.client), socket.m_inode);
        EXPECT_EQ(static_cast<std::int64_t>(::geteuid()), socket.m_uid);
        const TcpSocketId listed = FindTcpSocket("/proc", ProcTcpEndKeys(ends.m_clientAddr, ends.m_clientPort),
                                                 ProcTcpEndKeys(ends.m_serverAddr, ends.m_serverPort));
        EXPECT_EQ(socket.m_inode, listed.m_inode);
        EXPECT_EQ(socket.m_uid, listed.m_uid);
        ASSERT_EQ(SockLookup::Found, OxNet::PeerCheck::SockDiagTcpSocket(swapped, socket));
        EXPECT_EQ(InodeOf(conn.accepted), socket.m_inode);
        ASSERT_EQ(SockLookup::Found, OxNet::PeerCheck::SockDiagTcpSocket(mapped, socket));
        EXPECT_EQ(InodeOf(conn.client), socket.m_inode);
        // The listener's own port as a client end: only a listener matches, which is no client.
        OxNet::PeerCheck::TcpEnds listening = ends;
        listening.m_clientPort = static_cast<std::uint16_t>(conn.port);
        listening.m_serverPort = 1;
        EXPECT_EQ(SockLookup::NotFound, OxNet::PeerCheck::SockDiagTcpSocket(listening, socket));

        conn.Close();
        EXPECT_EQ(0u, OxNet::PeerCheck::FindClientSocket("/proc", ends).m_inode);
    }

    // A dual-stack client (Java's, .NET's) connects through an IPv6 socket to ::ffff:127.0.0.1: the
    // server sees an IPv4 peer, the kernel answers with the IPv6 socket. It is found, and passes
    // when its holder may.
    TEST(PeerProcess, Ipv6SocketToTheMappedAddressIsFoundAndPasses)
    {
        LoopbackConnection conn(AF_INET6);
        ASSERT_TRUE(conn.connected) << std::strerror(errno);
        ASSERT_GE(conn.accepted, 0);
        OxNet::PeerCheck::TcpSocketId socket;
        ASSERT_EQ(OxNet::PeerCheck::SockLookup::Found, OxNet::PeerCheck::SockDiagTcpSocket(conn.ends, socket));
        EXPECT_EQ(InodeOf(conn.client), socket.m_inode);
        EXPECT_EQ(InodeOf(conn.client), OxNet::PeerCheck::FindClientSocket("/proc", conn.ends).m_inode);
        // This process holds the client's end: as the server's own process, it passes.
        const OxNet::PeerCheck::PeerVerdict verdict =
            OxNet::PeerCheck::CheckPeer(conn.ends, ProcessId(), static_cast<std::int64_t>(::getpid()));
        EXPECT_TRUE(verdict.m_pass) << verdict.m_why;
    }

    // The kernel's answers as bytes: a message of the socket asked for gives its inode and owner, an
    // IPv6 socket in the IPv4-mapped form counts for an IPv4 end; anything else does not.
    TEST(PeerProcess, SockDiagRepliesAreReadByTheirEnds)
    {
        using OxNet::PeerCheck::SockLookup;
        OxNet::PeerCheck::TcpEnds ends;
        ends.m_clientAddr = {127, 0, 0, 1};
        ends.m_clientPort = 40000;
        ends.m_serverAddr = {127, 0, 0, 1};
        ends.m_serverPort = 8080;
        const auto reply = [](std::uint8_t family, std::uint8_t state, std::vector<std::uint8_t> src,
                              std::vector<std::uint8_t> dst, std::uint16_t sport, std::uint16_t dport) {
            struct
            {
                nlmsghdr header;
                inet_diag_msg msg;
            } m = {};
            m.header.nlmsg_len = sizeof m;
            m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
            m.msg.idiag_family = family;
            m.msg.idiag_state = state;
            m.msg.id.idiag_sport = htons(sport);
            m.msg.id.idiag_dport = htons(dport);
            std::memcpy(m.msg.id.idiag_src, src.data(), src.size());
            std::memcpy(m.msg.id.idiag_dst, dst.data(), dst.size());
            m.msg.idiag_uid = 1001;
            m.msg.idiag_inode = 777;
            std::vector<std::uint8_t> bytes(sizeof m + 1);  // one byte more: read from an odd address
            std::memcpy(bytes.data() + 1, &m, sizeof m);
            return bytes;
        };
        const std::vector<std::uint8_t> v4{127, 0, 0, 1};
        const std::vector<std::uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        const std::vector<std::uint8_t> other{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
        const std::vector<std::uint8_t> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const struct
        {
            const char* name;
            std::vector<std::uint8_t> bytes;
            SockLookup expected;
        } cases[] = {
            {"IPv4 socket", reply(AF_INET, TCP_ESTABLISHED, v4, v4, 40000, 8080), SockLookup::Found},
            {"IPv6 socket, IPv4-mapped ends", reply(AF_INET6, TCP_ESTABLISHED, mapped, mapped, 40000, 8080),
             SockLookup::Found},
            {"IPv6 socket, another mapped address", reply(AF_INET6, TCP_ESTABLISHED, other, mapped, 40000, 8080),
             SockLookup::NotFound},
            {"IPv6 socket, ::1", reply(AF_INET6, TCP_ESTABLISHED, loopback6, loopback6, 40000, 8080),
             SockLookup::NotFound},
            {"IPv4 socket, mapped bytes", reply(AF_INET, TCP_ESTABLISHED, mapped, mapped, 40000, 8080),
             SockLookup::NotFound},
            {"another port", reply(AF_INET, TCP_ESTABLISHED, v4, v4, 40001, 8080), SockLookup::NotFound},
            {"a listener", reply(AF_INET, TCP_LISTEN, v4, v4, 40000, 8080), SockLookup::NotFound},
            {"another family", reply(AF_UNIX, TCP_ESTABLISHED, v4, v4, 40000, 8080), SockLookup::NotFound},
        };
        for (const auto& c : cases)
        {
            OxNet::PeerCheck::TcpSocketId socket;
            EXPECT_EQ(c.expected, OxNet::PeerCheck::ReadSockDiagReply(c.bytes.data() + 1, c.bytes.size() - 1, ends,
                                                                        socket))
                << c.name;
            EXPECT_EQ(c.expected == SockLookup::Found ? 777u : 0u, socket.m_inode) << c.name;
            EXPECT_EQ(c.expected == SockLookup::Found ? 1001 : -1, socket.m_uid) << c.name;
        }
        // The kernel's "no such socket", another error, and messages cut short.
        struct
        {
            nlmsghdr header;
            nlmsgerr error;
        } error = {};
        error.header.nlmsg_len = sizeof error;
        error.header.nlmsg_type = NLMSG_ERROR;
        error.error.error = -ENOENT;
        OxNet::PeerCheck::TcpSocketId socket;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&error);
        EXPECT_EQ(SockLookup::NotFound, OxNet::PeerCheck::ReadSockDiagReply(bytes, sizeof error, ends, socket));
        error.error.error = -EPERM;
        EXPECT_EQ(SockLookup::Unavailable, OxNet::PeerCheck::ReadSockDiagReply(bytes, sizeof error, ends, socket));
        EXPECT_EQ(SockLookup::Unavailable, OxNet::PeerCheck::ReadSockDiagReply(bytes, sizeof error - 1, ends, socket));
        const std::vector<std::uint8_t> found = reply(AF_INET, TCP_ESTABLISHED, v4, v4, 40000, 8080);
        EXPECT_EQ(SockLookup::Unavailable,
                  OxNet::PeerCheck::ReadSockDiagReply(found.data() + 1, found.size() - 2, ends, socket));
        EXPECT_EQ(SockLookup::Unavailable, OxNet::PeerCheck::ReadSockDiagReply(found.data() + 1, 3, ends, socket));
    }

    // Several sockets from one reading: each gets the first allowed holder (self, then the tree
    // root first), in the order asked, the same socket asked twice the same verdict.
    TEST(PeerProcess, SocketsCheckedTogetherEachGetTheirOwnVerdict)
    {
        FakeProc proc;
        const std::int64_t self = 10;
        proc.Process(1, 0, 1, {});
        proc.Process(self, 1, 50, {900});
        proc.Process(20, self, 60, {901});
        proc.Process(21, 20, 61, {902, 901});
        proc.Process(30, 1, 70, {903});
        proc.Children(self, self, {20});
        proc.Children(20, 20, {21});
        proc.Children(21, 21, {});
        const std::vector<std::uint64_t> inodes{903, 902, 900, 901, 904, 902};
        const auto verdicts =
            OxNet::PeerCheck::CheckSocketHolders(proc.Path(), inodes, ProcessId{20, 60}, self);
        ASSERT_EQ(inodes.size(), verdicts.size());
        const std::int64_t holders[] = {0, 21, self, 20, 0, 21};
        for (std::size_t i = 0; i < inodes.size(); ++i)
        {
            EXPECT_EQ(holders[i] != 0, verdicts[i].m_pass) << inodes[i];
            EXPECT_EQ(holders[i], verdicts[i].m_holder) << inodes[i];
            EXPECT_EQ(holders[i] == 0, !verdicts[i].m_why.empty()) << inodes[i];
            EXPECT_FALSE(verdicts[i].m_noLiveRoot) << inodes[i];
        }
        // Without a live root only self's pass; the others wait for one.
        const auto noRoot = OxNet::PeerCheck::CheckSocketHolders(proc.Path(), inodes, ProcessId{20, 59}, self);
        for (std::size_t i = 0; i < inodes.size(); ++i)
        {
            EXPECT_EQ(inodes[i] == 900, noRoot[i].m_pass) << inodes[i];
            EXPECT_EQ(inodes[i] != 900, noRoot[i].m_noLiveRoot) << inodes[i];
        }
        EXPECT_TRUE(OxNet::PeerCheck::CheckSocketHolders(proc.Path(), {}, ProcessId{20, 60}, self).empty());
    }

    // A socket of another user is refused on its owner alone, whoever holds it: here this process,
    // which as the server's own would pass. Made by a thread whose file-system user is uid 65534
    // (nobody), which only a process that may change user can do.
    TEST(PeerProcess, AnotherUsersSocketIsRefusedOnItsOwnerAlone)
    {
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "needs a process that may change user (root) to make a socket of uid 65534";
        }
        constexpr std::int64_t c_nobody = 65534;
        int owned = -1;
        std::thread([&owned]() {
            // The file-system user is the thread's own: the rest of the process stays as it is.
            ::setfsuid(static_cast<uid_t>(c_nobody));
            owned = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setfsuid(0);
        }).join();
        ASSERT_GE(owned, 0);
        LoopbackConnection conn(AF_INET, owned);
        ASSERT_GE(conn.accepted, 0);
        const OxNet::PeerCheck::TcpEnds& ends = conn.ends;

        const std::int64_t self = static_cast<std::int64_t>(::getpid());
        const OxNet::PeerCheck::PeerVerdict verdict = OxNet::PeerCheck::CheckPeer(ends, ProcessId(), self);
        EXPECT_FALSE(verdict.m_pass) << "held by process " << verdict.m_holder;
        EXPECT_FALSE(verdict.m_noLiveRoot) << "no engine needs to be known for it";
        EXPECT_EQ("its socket belongs to user 65534, not to this server's user 0", verdict.m_why);
        EXPECT_EQ(c_nobody, verdict.m_uid) << "the owner comes with the verdict, for its record";
        // The owner decides: for a server of that user the same socket passes, held by this process.
        const auto same = OxNet::PeerCheck::CheckPeers("/proc", {ends}, ProcessId(), self, c_nobody);
        ASSERT_EQ(1u, same.size());
        EXPECT_TRUE(same[0].m_pass) << same[0].m_why;
        EXPECT_EQ(self, same[0].m_holder);
        EXPECT_EQ(c_nobody, same[0].m_uid);
    }

    TEST(PeerProcess, RootOfAProcessThatIsGoneIsNone)
    {
        OxNet::PeerRoot root;
        root.Set(static_cast<std::int64_t>(::getpid()));
        EXPECT_EQ(static_cast<std::int64_t>(::getpid()), root.Get().m_pid);
        EXPECT_NE(0u, root.Get().m_startTime);
        TestSupport::ChildProcess gone({"/bin/true"});
        ASSERT_TRUE(gone.Started());
        ASSERT_TRUE(gone.WaitExit(30000));
        root.Set(gone.Pid());
        EXPECT_EQ(0, root.Get().m_pid);
    }
}  // namespace
