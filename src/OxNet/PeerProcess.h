#pragma once

// Which local processes a server accepts connections from.
//
//     auto root = std::make_shared<OxNet::PeerRoot>();
//     OxWebSock::WebSockSrvOptions options(0, "engine");
//     options.m_peerRoot = root;            // nobody but the server's own process passes yet
//     ... start the engine ...
//     root->Set(enginePid);                 // the engine and its descendants pass from now on
//
// A connection passes when the process holding the client's end of the TCP connection is the
// server's own process, the root process or a descendant of the root; a policy (PeerPolicy) may
// leave out the server's own process and the descendants, so that the root alone passes. The
// holder is found through the kernel: the client socket's inode and owner from sock_diag (else
// /proc/net/tcp and tcp6), the root's descendants from /proc/<pid>/task/<tid>/children (else every
// <pid>/stat), then the <pid>/fd entries of the allowed processes only, so that a check costs the
// root's processes and descriptors, not the machine's. A client whose socket is held by none of
// them is refused: another user's process, a web page in the user's browser, a process in another
// network namespace. A socket owned by a user other than the server's is refused on its owner
// alone, before any process is read.
//
// Checks of several connections share one reading of the allowed processes (CheckPeers): it starts
// after each of their sockets has been found, so it sees no older state than a reading of each
// check's own would; nothing is carried from one reading to the next.
//
// A check that cannot see what it needs for want of something of this process's (descriptors,
// memory) or because a read of /proc breaks judges nobody: its verdict says so (m_notJudged), and
// the connection is to be checked again. A peer is refused only on what was seen. A checker keeps
// open what the check needs, so that a process with no descriptor left but the one the connection
// took can still judge it (CreatePeerChecker).
//
// The check runs once, when the connection is accepted; whoever holds the socket afterwards is
// never looked at again. So an allowed process that passes its connected socket to another process
// (over a UNIX socket) vouches for that process, whether or not it keeps a copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OxNet
{
    // A process identified across the reuse of its id: the id and its start time (clock ticks since
    // boot, from <pid>/stat).
    struct ProcessId
    {
        std::int64_t m_pid = 0;  // 0: none
        std::uint64_t m_startTime = 0;
    };

    // The process whose connections (and, by the policy, its descendants' connections) a server
    // accepts. Any thread; shared between the one who starts the process and the server.
    class PeerRoot
    {
    public:
        // Reads pid's start time now: a process that later gets the same id does not pass. A pid
        // that does not exist (any more) leaves no root.
        void Set(std::int64_t pid);
        void Clear();
        ProcessId Get() const;

    private:
        mutable std::mutex m_mutex;
        ProcessId m_root;
    };
    using PeerRootPtr = std::shared_ptr<PeerRoot>;

    // Who passes besides the root, and how the verdicts name the root. By default the engine port's:
    // the server's own process, the root and its descendants.
    struct PeerPolicy
    {
        // The root's name in the verdicts: "no engine process is known yet".
        std::string m_rootName = "engine";
        // The server's own process passes.
        bool m_self = true;
        // The root's descendants pass.
        bool m_descendants = true;
    };

    namespace PeerCheck
    {
        // The forms in which /proc/net/tcp or tcp6 write an end "address:port": 8 hex digits for an
        // IPv4 address, 32 for IPv6, each 32-bit word in the machine's byte order; an IPv4 address
        // also in its IPv4-mapped IPv6 form. `address` is the address's bytes in network order (4 or
        // 16; an IPv4-mapped IPv6 address counts as IPv4). Empty for any other length.
        std::vector<std::string> ProcTcpEndKeys(const std::vector<std::uint8_t>& address, std::uint16_t port);

        // A TCP socket as the kernel lists it: its inode (0: none found) and the user that owns it
        // (-1: not told).
        struct TcpSocketId
        {
            std::uint64_t m_inode = 0;
            std::int64_t m_uid = -1;
        };

        // The socket whose own end is one of localKeys and whose remote end is one of remoteKeys,
        // from <procDir>/net/tcp and tcp6 (the first such row); an inode of 0 when there is none or
        // the tables cannot be read.
        TcpSocketId FindTcpSocket(const std::string& procDir, const std::vector<std::string>& localKeys,
                                  const std::vector<std::string>& remoteKeys);

        // The client end of a TCP connection over loopback, and the server end it reaches.
        struct TcpEnds
        {
            std::vector<std::uint8_t> m_clientAddr;  // network order: 4 bytes, or 16 (IPv4-mapped counts as IPv4)
            std::uint16_t m_clientPort = 0;
            std::vector<std::uint8_t> m_serverAddr;
            std::uint16_t m_serverPort = 0;
        };

        enum class SockLookup
        {
            Found,
            NotFound,     // the kernel knows no such connection (any more)
            Unavailable,  // sock_diag could not be asked: look elsewhere
        };

        // Asks the kernel (NETLINK_SOCK_DIAG) for the socket whose own end is the client end and
        // whose remote end is the server end; only a connection that is not listening counts. An
        // IPv4 end is also found on an IPv6 socket that uses its IPv4-mapped form.
        SockLookup SockDiagTcpSocket(const TcpEnds& ends, TcpSocketId& socket);

        // Reads the kernel's answer to that question: `size` bytes of one netlink message, aligned
        // or not. Found only for a socket with both ends as asked (an IPv4 one also on an IPv6
        // socket in the IPv4-mapped form) that is not listening and has an inode; NotFound for
        // another socket and for the kernel's "no such socket"; Unavailable for anything else.
        SockLookup ReadSockDiagReply(const std::uint8_t* reply, std::size_t size, const TcpEnds& ends,
                                     TcpSocketId& socket);

        // The client socket: sock_diag, else <procDir>/net/tcp and tcp6; an inode of 0 when none.
        TcpSocketId FindClientSocket(const std::string& procDir, const TcpEnds& ends);

        // The root and its descendants, the root first: from each process's
        // <procDir>/<pid>/task/<tid>/children, or, on a kernel without them, from the parents in
        // every <procDir>/<pid>/stat. Empty when the root has ended or its id belongs to a later
        // process, and when a file it needs cannot be read for want of a descriptor or memory, or its
        // read breaks.
        std::vector<std::int64_t> ProcessTree(const std::string& procDir, const ProcessId& root);

        // <procDir>/<pid>/stat: the parent and the start time; false when it cannot be read.
        bool ReadProcStat(const std::string& procDir, std::int64_t pid, std::int64_t& parent, std::uint64_t& startTime);

        struct PeerVerdict
        {
            bool m_pass = false;
            std::int64_t m_holder = 0;  // the allowed process found holding the socket
            std::string m_why;          // why it was refused
            std::int64_t m_uid = -1;    // the user owning the client's socket; -1 when not found
            // Refused because no live root is known: none yet, or the one named has ended. Such a
            // verdict may change as soon as the next root is named.
            bool m_noLiveRoot = false;
            // Not judged (and not passed): the check lacked a descriptor or memory, or a read of /proc
            // broke, before it found a holder; m_why says what failed. Nothing is known of the
            // peer: check the connection again later.
            bool m_notJudged = false;
        };

        // Whether one of `self`, the root and the root's descendants (as far as the policy lets them
        // pass) holds the socket `inode`. A root whose start time no longer matches is gone: only
        // `self` is looked at then.
        PeerVerdict CheckSocketHolder(const std::string& procDir, std::uint64_t inode, const ProcessId& root,
                                      std::int64_t self, const PeerPolicy& policy = PeerPolicy());

        // The same for several sockets, one verdict each in their order, from one reading: self's
        // descriptors first, then, while a socket is still without a holder, the root's tree (read
        // once; the root alone without descendants) member by member, root first. A socket's holder is
        // the first of them found holding it. A socket without one is m_notJudged when a file or
        // folder could not be read for want of a descriptor or memory, or a read broke: it may be
        // among what was not read.
        std::vector<PeerVerdict> CheckSocketHolders(const std::string& procDir, const std::vector<std::uint64_t>& inodes,
                                                    const ProcessId& root, std::int64_t self,
                                                    const PeerPolicy& policy = PeerPolicy());

        // The whole check of accepted connections, one verdict each in their order; m_why names the
        // step that refused. Each client socket is found first (a socket that is gone is refused),
        // one owned by a user other than selfUid is refused at once, and the rest share one reading
        // of the allowed processes of <procDir> (CheckSocketHolders). Opens what it needs for this
        // call alone: with no descriptor free, every verdict is m_notJudged.
        std::vector<PeerVerdict> CheckPeers(const std::string& procDir, const std::vector<TcpEnds>& connections,
                                            const ProcessId& root, std::int64_t self, std::int64_t selfUid,
                                            const PeerPolicy& policy = PeerPolicy());

        // CheckPeers with what it needs held for the checker's life (CreatePeerChecker).
        // One thread at a time: the peer-check thread.
        class IPeerChecker
        {
        public:
            virtual ~IPeerChecker() = default;
            virtual std::vector<PeerVerdict> Check(const std::vector<TcpEnds>& connections, const ProcessId& root) = 0;
        };

        // A checker that keeps, from here on, the netlink socket for sock_diag (made again at the next
        // check after one fails) and one spare descriptor, given up for the moment an open of /proc
        // finds no descriptor free and taken back after it. So with every descriptor of the process
        // in use (the connection to be judged has taken the last), it still finds the socket and
        // reads the allowed processes, one file at a time. Whatever other thread takes the spare's
        // slot first leaves the check m_notJudged, never refused; the spare is taken again after.
        std::unique_ptr<IPeerChecker> CreatePeerChecker(const std::string& procDir, std::int64_t self,
                                                        std::int64_t selfUid, const PeerPolicy& policy = PeerPolicy());

        // One connection against /proc, as this process's user.
        PeerVerdict CheckPeer(const TcpEnds& ends, const ProcessId& root, std::int64_t self,
                              const PeerPolicy& policy = PeerPolicy());
    }  // namespace PeerCheck
}  // namespace OxNet
