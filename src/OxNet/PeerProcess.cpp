#include "OxNet/PeerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace OxNet
{
    namespace
    {
        // Whether a failed call says that what it looked for is not there (any more) or not this
        // process's to see: a process that has ended, a descriptor closed meanwhile, a process of
        // another user, an entry of another kind than asked for. Any other error is this process's
        // own: it lacked descriptors or memory, or the read broke.
        bool NotThere(int err)
        {
            return err == ENOENT || err == ESRCH || err == ENOTDIR || err == EISDIR || err == EACCES || err == EPERM ||
                   err == EINVAL;
        }

        // One descriptor held back for a check's own reading of /proc (CreatePeerChecker).
        class Reserve
        {
        public:
            Reserve() { Take(); }
            ~Reserve() { Give(); }
            Reserve(const Reserve&) = delete;
            Reserve& operator=(const Reserve&) = delete;

            // Holds a descriptor again unless it already does.
            void Take()
            {
                if (m_fd < 0)
                {
                    m_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
            }

            // Frees its descriptor for an open that found none; false when it holds none.
            bool Give()
            {
                if (m_fd < 0)
                {
                    return false;
                }
                ::close(m_fd);
                m_fd = -1;
                return true;
            }

        private:
            int m_fd = -1;
        };

        // One reading of /proc and the first failure of this process's own in it: a reading that
        // failed may have missed what it looked for, so what it did not find counts for nothing.
        // It opens one file or folder at a time, so that one spare descriptor is enough.
        class Reading
        {
        public:
            explicit Reading(Reserve* reserve) : m_reserve(reserve) {}

            bool Failed() const { return !m_failure.empty(); }
            const std::string& Failure() const { return m_failure; }

            // Keeps the first failure: the later ones mostly follow from it.
            void Fail(const std::string& what, int err)
            {
                if (m_failure.empty())
                {
                    m_failure = what + ": " + std::strerror(err);
                }
            }

            // Records err unless it says that `what` is not there.
            void Check(const std::string& what, int err)
            {
                if (!NotThere(err))
                {
                    Fail(what, err);
                }
            }

            // open() of path; -1 when it cannot be opened. With no descriptor free the reserve's is
            // given up for it, and `lent` says so: the caller gives it back after closing (GiveBack).
            int Open(const std::string& path, int flags, bool& lent)
            {
                lent = false;
                int fd = OpenOnce(path, flags);
                if (fd < 0 && (errno == EMFILE || errno == ENFILE) && m_reserve != nullptr && m_reserve->Give())
                {
                    // The slot just freed is the one free: another thread may take it first.
                    fd = OpenOnce(path, flags);
                    const int err = errno;
                    lent = fd >= 0;
                    if (!lent)
                    {
                        m_reserve->Take();
                        errno = err;
                    }
                }
                if (fd < 0)
                {
                    Check(path, errno);
                }
                return fd;
            }

            void GiveBack(bool lent)
            {
                if (lent)
                {
                    m_reserve->Take();
                }
            }

        private:
            static int OpenOnce(const std::string& path, int flags)
            {
                for (;;)
                {
                    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
                    if (fd >= 0 || errno != EINTR)
                    {
                        return fd;
                    }
                }
            }

            Reserve* const m_reserve;
            std::string m_failure;
        };

        // A folder of /proc, read entry by entry and closed when it goes.
        class ProcDir
        {
        public:
            ProcDir(Reading& reading, std::string path) : m_reading(reading), m_path(std::move(path))
            {
                const int fd = m_reading.Open(m_path, O_RDONLY | O_DIRECTORY, m_lent);
                if (fd < 0)
                {
                    return;
                }
                m_dir = ::fdopendir(fd);
                if (m_dir == nullptr)
                {
                    m_reading.Fail(m_path, errno);
                    ::close(fd);
                    m_reading.GiveBack(m_lent);
                }
            }
            ~ProcDir()
            {
                if (m_dir != nullptr)
                {
                    ::closedir(m_dir);
                    m_reading.GiveBack(m_lent);
                }
            }
            ProcDir(const ProcDir&) = delete;
            ProcDir& operator=(const ProcDir&) = delete;

            bool IsOpen() const { return m_dir != nullptr; }
            int Fd() const { return ::dirfd(m_dir); }
            const std::string& Path() const { return m_path; }

            // The next entry; null at the end, and after an error, which counts as the reading's
            // failure unless the folder's process has ended.
            const dirent* Next()
            {
                errno = 0;
                const dirent* entry = ::readdir(m_dir);
                if (entry == nullptr && errno != 0)
                {
                    m_reading.Check(m_path, errno);
                }
                return entry;
            }

        private:
            Reading& m_reading;
            const std::string m_path;
            DIR* m_dir = nullptr;
            bool m_lent = false;
        };

        // A file of /proc, closed when it goes.
        class ProcFile
        {
        public:
            ProcFile(Reading& reading, const std::string& path) : m_reading(reading)
            {
                m_fd = m_reading.Open(path, O_RDONLY, m_lent);
            }
            ~ProcFile()
            {
                if (m_fd >= 0)
                {
                    ::close(m_fd);
                    m_reading.GiveBack(m_lent);
                }
            }
            ProcFile(const ProcFile&) = delete;
            ProcFile& operator=(const ProcFile&) = delete;

            int Fd() const { return m_fd; }

        private:
            Reading& m_reading;
            int m_fd = -1;
            bool m_lent = false;
        };

        // A small text file of /proc whole; false when it cannot be opened or read.
        bool ReadSmallFile(Reading& reading, const std::string& path, std::string& out)
        {
            const ProcFile file(reading, path);
            if (file.Fd() < 0)
            {
                return false;
            }
            out.clear();
            char buf[4096];
            for (;;)
            {
                const ssize_t n = ::read(file.Fd(), buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                if (n < 0)
                {
                    reading.Check(path, errno);
                    return false;
                }
                if (n == 0)
                {
                    return true;
                }
                out.append(buf, static_cast<std::size_t>(n));
            }
        }

        bool ParseDecimal(const char* text, std::int64_t& out)
        {
            if (*text == '\0')
            {
                return false;
            }
            std::int64_t v = 0;
            for (const char* p = text; *p != '\0'; ++p)
            {
                if (*p < '0' || *p > '9' || v > (INT64_MAX - 9) / 10)
                {
                    return false;
                }
                v = v * 10 + (*p - '0');
            }
            out = v;
            return true;
        }

        // The numeric entries of <procDir>: every process.
        std::vector<std::int64_t> ListPids(Reading& reading, const std::string& procDir)
        {
            std::vector<std::int64_t> pids;
            ProcDir dir(reading, procDir);
            if (!dir.IsOpen())
            {
                return pids;
            }
            while (const dirent* entry = dir.Next())
            {
                std::int64_t pid = 0;
                if (ParseDecimal(entry->d_name, pid))
                {
                    pids.push_back(pid);
                }
            }
            return pids;
        }

        constexpr std::uint8_t c_mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

        // The IPv4 bytes of an address (network order): the address itself, or the last four of an
        // IPv4-mapped IPv6 address; null for any other.
        const std::uint8_t* Ipv4Of(const std::vector<std::uint8_t>& address)
        {
            if (address.size() == 4)
            {
                return address.data();
            }
            if (address.size() == 16 && std::memcmp(address.data(), c_mappedPrefix, 12) == 0)
            {
                return address.data() + 12;
            }
            return nullptr;
        }

        // The pids listed in a <pid>/task/<tid>/children file; false when it cannot be read.
        bool ReadChildren(Reading& reading, const std::string& path, std::vector<std::int64_t>& out)
        {
            std::string text;
            if (!ReadSmallFile(reading, path, text))
            {
                return false;
            }
            std::size_t i = 0;
            while (i < text.size())
            {
                std::int64_t pid = 0;
                bool digits = false;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9')
                {
                    if (pid > (INT64_MAX - 9) / 10)
                    {
                        return false;
                    }
                    pid = pid * 10 + (text[i] - '0');
                    digits = true;
                    ++i;
                }
                if (digits)
                {
                    out.push_back(pid);
                }
                else
                {
                    ++i;
                }
            }
            return true;
        }

        // Adds the children of every thread of pid; false when its task folder cannot be read (the
        // process has ended, or the kernel keeps no children lists). The folder is closed before its
        // files are read: one descriptor at a time.
        bool AddChildren(Reading& reading, const std::string& procDir, std::int64_t pid, std::vector<std::int64_t>& out)
        {
            const std::string taskDir = procDir + "/" + std::to_string(pid) + "/task";
            std::vector<std::string> tids;
            {
                ProcDir dir(reading, taskDir);
                if (!dir.IsOpen())
                {
                    return false;
                }
                while (const dirent* entry = dir.Next())
                {
                    std::int64_t tid = 0;
                    if (ParseDecimal(entry->d_name, tid))
                    {
                        tids.emplace_back(entry->d_name);
                    }
                }
            }
            bool any = false;
            for (const std::string& tid : tids)
            {
                any = ReadChildren(reading, taskDir + "/" + tid + "/children", out) || any;
            }
            return any;
        }

        bool ReadStat(Reading& reading, const std::string& procDir, std::int64_t pid, std::int64_t& parent,
                      std::uint64_t& startTime);

        // The root's descendants from every process's parent: for a kernel without children lists.
        std::vector<std::int64_t> TreeFromParents(Reading& reading, const std::string& procDir, const ProcessId& root)
        {
            std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
            bool rootAlive = false;
            for (const std::int64_t pid : ListPids(reading, procDir))
            {
                std::int64_t parent = 0;
                std::uint64_t start = 0;
                if (!ReadStat(reading, procDir, pid, parent, start))
                {
                    continue;  // ended meanwhile
                }
                children[parent].push_back(pid);
                if (pid == root.m_pid)
                {
                    rootAlive = start == root.m_startTime;
                }
            }
            std::vector<std::int64_t> tree;
            if (!rootAlive)
            {
                return tree;
            }
            std::unordered_set<std::int64_t> seen;
            std::deque<std::int64_t> todo{root.m_pid};
            while (!todo.empty())
            {
                const std::int64_t pid = todo.front();
                todo.pop_front();
                if (!seen.insert(pid).second)
                {
                    continue;
                }
                tree.push_back(pid);
                const auto it = children.find(pid);
                if (it != children.end())
                {
                    todo.insert(todo.end(), it->second.begin(), it->second.end());
                }
            }
            return tree;
        }

        // The sockets asked for and, for each, the first allowed process found holding it.
        class HolderSearch
        {
        public:
            explicit HolderSearch(const std::vector<std::uint64_t>& inodes) : m_holders(inodes.size(), 0)
            {
                for (std::size_t i = 0; i < inodes.size(); ++i)
                {
                    m_wanted[inodes[i]].push_back(i);
                }
                m_left = m_wanted.size();
            }

            bool Done() const { return m_left == 0; }
            const std::vector<std::int64_t>& Holders() const { return m_holders; }

            // Reads pid's descriptors; each socket asked for that it holds and that has no holder yet
            // gets pid. A process that has ended meanwhile holds nothing.
            void Read(Reading& reading, const std::string& procDir, std::int64_t pid)
            {
                ProcDir dir(reading, procDir + "/" + std::to_string(pid) + "/fd");
                if (!dir.IsOpen())
                {
                    return;
                }
                static const char c_prefix[] = "socket:[";
                constexpr std::size_t c_prefixSize = sizeof c_prefix - 1;
                char target[64];
                while (m_left != 0)
                {
                    const dirent* entry = dir.Next();
                    if (entry == nullptr)
                    {
                        break;
                    }
                    if (entry->d_name[0] == '.')
                    {
                        continue;
                    }
                    const ssize_t n = ::readlinkat(dir.Fd(), entry->d_name, target, sizeof target);
                    if (n < 0)
                    {
                        reading.Check(dir.Path() + "/" + entry->d_name, errno);
                        continue;
                    }
                    // "socket:[<inode>]" as the kernel writes it (no leading zero); only a link that fits
                    // whole is one.
                    if (n <= static_cast<ssize_t>(c_prefixSize) + 1 || n >= static_cast<ssize_t>(sizeof target) ||
                        std::memcmp(target, c_prefix, c_prefixSize) != 0 || target[n - 1] != ']' ||
                        target[c_prefixSize] == '0')
                    {
                        continue;
                    }
                    target[n - 1] = '\0';
                    std::int64_t inode = 0;
                    if (!ParseDecimal(target + c_prefixSize, inode))
                    {
                        continue;
                    }
                    const auto it = m_wanted.find(static_cast<std::uint64_t>(inode));
                    if (it != m_wanted.end())
                    {
                        for (const std::size_t i : it->second)
                        {
                            m_holders[i] = pid;
                        }
                        m_wanted.erase(it);
                        --m_left;
                    }
                }
            }

        private:
            std::unordered_map<std::uint64_t, std::vector<std::size_t>> m_wanted;  // inode: its places, until found
            std::vector<std::int64_t> m_holders;
            std::size_t m_left = 0;
        };

        // Splits a line of net/tcp at blanks.
        std::vector<std::string> Fields(const std::string& line)
        {
            std::vector<std::string> out;
            std::size_t i = 0;
            while (i < line.size())
            {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                {
                    ++i;
                }
                const std::size_t start = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                {
                    ++i;
                }
                if (i > start)
                {
                    out.push_back(line.substr(start, i - start));
                }
            }
            return out;
        }

        std::string Upper(std::string text)
        {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            return text;
        }

        // One netlink socket for sock_diag questions, asked one at a time; made on the first (or at
        // once: Open), and again on the question after one whose sending or answer failed.
        class SockDiag
        {
        public:
            SockDiag() = default;
            ~SockDiag() { Close(); }
            SockDiag(const SockDiag&) = delete;
            SockDiag& operator=(const SockDiag&) = delete;

            void Open()
            {
                if (m_fd < 0)
                {
                    m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
                }
            }

            PeerCheck::SockLookup Find(const PeerCheck::TcpEnds& ends, PeerCheck::TcpSocketId& socket)
            {
                socket = PeerCheck::TcpSocketId();
                const std::uint8_t* clientV4 = Ipv4Of(ends.m_clientAddr);
                const std::uint8_t* serverV4 = Ipv4Of(ends.m_serverAddr);
                const bool v4 = clientV4 != nullptr && serverV4 != nullptr;
                if (!v4 && (ends.m_clientAddr.size() != 16 || ends.m_serverAddr.size() != 16))
                {
                    return PeerCheck::SockLookup::NotFound;
                }
                Open();
                if (m_fd < 0)
                {
                    return PeerCheck::SockLookup::Unavailable;
                }
                struct
                {
                    nlmsghdr header;
                    inet_diag_req_v2 request;
                } query = {};
                query.header.nlmsg_len = sizeof query;
                query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                query.header.nlmsg_flags = NLM_F_REQUEST;
                query.header.nlmsg_seq = ++m_seq;
                // An IPv4 question also finds an IPv6 socket whose ends are IPv4-mapped.
                query.request.sdiag_family = v4 ? AF_INET : AF_INET6;
                query.request.sdiag_protocol = IPPROTO_TCP;
                query.request.idiag_states = ~0u;
                inet_diag_sockid& id = query.request.id;
                // The client's own end is the source, as the kernel writes it for the client's socket.
                id.idiag_sport = htons(ends.m_clientPort);
                id.idiag_dport = htons(ends.m_serverPort);
                std::memcpy(id.idiag_src, v4 ? clientV4 : ends.m_clientAddr.data(), v4 ? 4 : 16);
                std::memcpy(id.idiag_dst, v4 ? serverV4 : ends.m_serverAddr.data(), v4 ? 4 : 16);
                id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
                id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

                sockaddr_nl kernel = {};
                kernel.nl_family = AF_NETLINK;
                if (::sendto(m_fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
                    static_cast<ssize_t>(sizeof query))
                {
                    Close();
                    return PeerCheck::SockLookup::Unavailable;
                }
                // The kernel answers within the send: a reply not there now never comes. One left from
                // an earlier question is passed over by its number.
                alignas(nlmsghdr) std::uint8_t reply[8192];
                for (;;)
                {
                    const ssize_t n = ::recv(m_fd, reply, sizeof reply, MSG_DONTWAIT);
                    if (n < 0 && errno == EINTR)
                    {
                        continue;
                    }
                    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
                    {
                        // No answer, or the socket's buffer ran over: a new socket starts clean.
                        Close();
                        return PeerCheck::SockLookup::Unavailable;
                    }
                    if (reinterpret_cast<const nlmsghdr*>(reply)->nlmsg_seq == m_seq)
                    {
                        return PeerCheck::ReadSockDiagReply(reply, static_cast<std::size_t>(n), ends, socket);
                    }
                }
            }

        private:
            void Close()
            {
                if (m_fd >= 0)
                {
                    ::close(m_fd);
                    m_fd = -1;
                }
            }

            int m_fd = -1;
            std::uint32_t m_seq = 0;
        };

        PeerCheck::TcpSocketId FindTcpSocketIn(Reading& reading, const std::string& procDir,
                                             const std::vector<std::string>& localKeys,
                                             const std::vector<std::string>& remoteKeys)
        {
            const auto listed = [](const std::vector<std::string>& keys, const std::string& field) {
                const std::string upper = Upper(field);
                return std::find(keys.begin(), keys.end(), upper) != keys.end();
            };
            for (const char* table : {"/net/tcp", "/net/tcp6"})
            {
                std::string text;
                if (!ReadSmallFile(reading, procDir + table, text))
                {
                    continue;
                }
                std::size_t start = text.find('\n');  // the heading
                while (start != std::string::npos && start < text.size())
                {
                    const std::size_t end = text.find('\n', start + 1);
                    const std::vector<std::string> f =
                        Fields(text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
                    start = end;
                    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
                    std::int64_t inode = 0;
                    if (f.size() >= 10 && listed(localKeys, f[1]) && listed(remoteKeys, f[2]) &&
                        ParseDecimal(f[9].c_str(), inode) && inode > 0)
                    {
                        PeerCheck::TcpSocketId found;
                        found.m_inode = static_cast<std::uint64_t>(inode);
                        std::int64_t uid = 0;
                        if (ParseDecimal(f[7].c_str(), uid) && uid <= UINT32_MAX)
                        {
                            found.m_uid = uid;
                        }
                        return found;
                    }
                }
            }
            return PeerCheck::TcpSocketId();
        }

        // The client socket: sock_diag, else the tables of <procDir>/net. None when the reading
        // failed: see there whether it did.
        PeerCheck::TcpSocketId FindClientSocketWith(SockDiag& diag, Reading& reading, const std::string& procDir,
                                                  const PeerCheck::TcpEnds& ends)
        {
            PeerCheck::TcpSocketId socket;
            switch (diag.Find(ends, socket))
            {
                case PeerCheck::SockLookup::Found:
                    return socket;
                case PeerCheck::SockLookup::NotFound:
                    return PeerCheck::TcpSocketId();
                case PeerCheck::SockLookup::Unavailable:
                    break;
            }
            return FindTcpSocketIn(reading, procDir, PeerCheck::ProcTcpEndKeys(ends.m_clientAddr, ends.m_clientPort),
                                   PeerCheck::ProcTcpEndKeys(ends.m_serverAddr, ends.m_serverPort));
        }

        bool ReadStat(Reading& reading, const std::string& procDir, std::int64_t pid, std::int64_t& parent,
                      std::uint64_t& startTime)
        {
            std::string text;
            if (!ReadSmallFile(reading, procDir + "/" + std::to_string(pid) + "/stat", text))
            {
                return false;
            }
            // "pid (comm) state ppid ... starttime(22nd field) ...": comm may hold blanks and ')'.
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos)
            {
                return false;
            }
            const std::vector<std::string> f = Fields(text.substr(close + 1));
            // f[0] is field 3 (state), so field n is f[n - 3].
            std::int64_t ppid = 0;
            std::int64_t start = 0;
            if (f.size() < 20 || !ParseDecimal(f[1].c_str(), ppid) || !ParseDecimal(f[19].c_str(), start))
            {
                return false;
            }
            parent = ppid;
            startTime = static_cast<std::uint64_t>(start);
            return true;
        }

        // Whether the root is named and alive: its id still has the start time it was named with.
        bool RootLives(Reading& reading, const std::string& procDir, const ProcessId& root)
        {
            std::int64_t parent = 0;
            std::uint64_t start = 0;
            return root.m_pid > 0 && ReadStat(reading, procDir, root.m_pid, parent, start) && start == root.m_startTime;
        }

        // The tree of ProcessTree. When the reading fails, as much of it as was read: each member
        // still is one, but others may be missing.
        std::vector<std::int64_t> ReadTree(Reading& reading, const std::string& procDir, const ProcessId& root)
        {
            if (!RootLives(reading, procDir, root))
            {
                return {};
            }
            std::vector<std::int64_t> listed;
            if (!AddChildren(reading, procDir, root.m_pid, listed))
            {
                // The root is alive but lists no children file: a kernel without them, unless the
                // files could not be read.
                return reading.Failed() ? std::vector<std::int64_t>{root.m_pid} : TreeFromParents(reading, procDir, root);
            }
            std::vector<std::int64_t> tree{root.m_pid};
            std::unordered_set<std::int64_t> seen{root.m_pid};
            // Each member's listed children, kept only while their stat still names the member as
            // parent: one that ended since, or whose id was taken meanwhile, is not of the tree.
            for (std::size_t i = 0; i < tree.size(); ++i)
            {
                if (i > 0)
                {
                    listed.clear();
                    AddChildren(reading, procDir, tree[i], listed);  // one that ended meanwhile has none
                }
                for (const std::int64_t child : listed)
                {
                    std::int64_t childParent = 0;
                    std::uint64_t childStart = 0;
                    if (seen.count(child) == 0 && ReadStat(reading, procDir, child, childParent, childStart) &&
                        childParent == tree[i])
                    {
                        seen.insert(child);
                        tree.push_back(child);
                    }
                }
            }
            return tree;
        }

        std::vector<PeerCheck::PeerVerdict> CheckHolders(Reading& reading, const std::string& procDir,
                                                         const std::vector<std::uint64_t>& inodes,
                                                         const ProcessId& root, std::int64_t self,
                                                         const PeerPolicy& policy)
        {
            HolderSearch search(inodes);
            if (policy.m_self)
            {
                search.Read(reading, procDir, self);
            }
            std::vector<std::int64_t> tree;
            if (!search.Done() && root.m_pid > 0)
            {
                if (policy.m_descendants)
                {
                    tree = ReadTree(reading, procDir, root);
                }
                else if (RootLives(reading, procDir, root))
                {
                    tree = {root.m_pid};
                }
                for (const std::int64_t pid : tree)
                {
                    if (search.Done())
                    {
                        break;
                    }
                    if (pid != self || !policy.m_self)  // self's were read already
                    {
                        search.Read(reading, procDir, pid);
                    }
                }
            }
            const std::string rootText = "the " + policy.m_rootName + " process " + std::to_string(root.m_pid);
            std::vector<PeerCheck::PeerVerdict> verdicts(inodes.size());
            for (std::size_t i = 0; i < inodes.size(); ++i)
            {
                PeerCheck::PeerVerdict& verdict = verdicts[i];
                verdict.m_holder = search.Holders()[i];
                verdict.m_pass = verdict.m_holder != 0;
                if (verdict.m_pass)
                {
                    continue;
                }
                // A holder found is found; no holder found by a reading that failed proves nothing.
                if (reading.Failed())
                {
                    verdict.m_why = reading.Failure();
                    verdict.m_notJudged = true;
                }
                else if (root.m_pid <= 0)
                {
                    verdict.m_why = "no " + policy.m_rootName + " process is known yet";
                    verdict.m_noLiveRoot = true;
                }
                else if (tree.empty())
                {
                    verdict.m_why = rootText + " has ended";
                    verdict.m_noLiveRoot = true;
                }
                else if (policy.m_descendants)
                {
                    verdict.m_why = "neither " + rootText + " nor one of its descendants holds the client's socket";
                }
                else
                {
                    verdict.m_why = rootText + " does not hold the client's socket";
                }
            }
            return verdicts;
        }

        std::vector<PeerCheck::PeerVerdict> CheckPeersWith(SockDiag& diag, Reserve* reserve, const std::string& procDir,
                                                           const std::vector<PeerCheck::TcpEnds>& connections,
                                                           const ProcessId& root, std::int64_t self,
                                                           std::int64_t selfUid, const PeerPolicy& policy)
        {
            std::vector<PeerCheck::PeerVerdict> verdicts(connections.size());
            // Every socket first: the reading of the processes below starts after the last is found.
            std::vector<std::uint64_t> inodes;
            std::vector<std::size_t> places;
            for (std::size_t i = 0; i < connections.size(); ++i)
            {
                Reading lookup(reserve);
                const PeerCheck::TcpSocketId socket = FindClientSocketWith(diag, lookup, procDir, connections[i]);
                verdicts[i].m_uid = socket.m_inode == 0 ? -1 : socket.m_uid;
                if (socket.m_inode == 0 && lookup.Failed())
                {
                    verdicts[i].m_why = lookup.Failure();
                    verdicts[i].m_notJudged = true;
                }
                else if (socket.m_inode == 0)
                {
                    verdicts[i].m_why = "its socket is not among this system's TCP sockets";
                }
                else if (socket.m_uid >= 0 && socket.m_uid != selfUid)
                {
                    verdicts[i].m_why = "its socket belongs to user " + std::to_string(socket.m_uid) +
                                        ", not to this server's user " + std::to_string(selfUid);
                }
                else
                {
                    inodes.push_back(socket.m_inode);
                    places.push_back(i);
                }
            }
            if (!inodes.empty())
            {
                Reading reading(reserve);
                std::vector<PeerCheck::PeerVerdict> held = CheckHolders(reading, procDir, inodes, root, self, policy);
                for (std::size_t k = 0; k < places.size(); ++k)
                {
                    held[k].m_uid = verdicts[places[k]].m_uid;
                    verdicts[places[k]] = std::move(held[k]);
                }
            }
            return verdicts;
        }

        // The checker of CreatePeerChecker.
        class PeerCheckerImpl : public PeerCheck::IPeerChecker
        {
        public:
            PeerCheckerImpl(std::string procDir, std::int64_t self, std::int64_t selfUid, PeerPolicy policy)
                : m_procDir(std::move(procDir)), m_self(self), m_selfUid(selfUid), m_policy(std::move(policy))
            {
                m_diag.Open();
            }

            // IPeerChecker
            std::vector<PeerCheck::PeerVerdict> Check(const std::vector<PeerCheck::TcpEnds>& connections,
                                                    const ProcessId& root) override
            {
                // Lost to another thread during the last check, or never had: held again if it can be.
                m_reserve.Take();
                return CheckPeersWith(m_diag, &m_reserve, m_procDir, connections, root, m_self, m_selfUid, m_policy);
            }

        private:
            const std::string m_procDir;
            const std::int64_t m_self;
            const std::int64_t m_selfUid;
            const PeerPolicy m_policy;
            SockDiag m_diag;
            Reserve m_reserve;
        };
    }  // namespace

    void PeerRoot::Set(std::int64_t pid)
    {
        ProcessId id;
        std::int64_t parent = 0;
        if (pid > 0 && PeerCheck::ReadProcStat("/proc", pid, parent, id.m_startTime))
        {
            id.m_pid = pid;
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_root = id;
    }

    void PeerRoot::Clear()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_root = ProcessId();
    }

    ProcessId PeerRoot::Get() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_root;
    }

    namespace PeerCheck
    {
        std::vector<std::string> ProcTcpEndKeys(const std::vector<std::uint8_t>& address, std::uint16_t port)
        {
            const std::uint8_t* v4 = Ipv4Of(address);
            if (v4 == nullptr && address.size() != 16)
            {
                return {};
            }
            char portText[8];
            std::snprintf(portText, sizeof portText, ":%04X", static_cast<unsigned>(port));
            // Each 32-bit word as the kernel prints it: "%08X" of the word read in the machine's order.
            const auto words = [](const std::uint8_t* bytes, std::size_t count) {
                std::string out;
                for (std::size_t i = 0; i < count; i += 4)
                {
                    std::uint32_t word = 0;
                    std::memcpy(&word, bytes + i, 4);
                    char text[9];
                    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
                    out += text;
                }
                return out;
            };
            if (v4 == nullptr)
            {
                return {words(address.data(), 16) + portText};
            }
            std::uint8_t mapped[16];
            std::memcpy(mapped, c_mappedPrefix, 12);
            std::memcpy(mapped + 12, v4, 4);
            return {words(v4, 4) + portText, words(mapped, 16) + portText};
        }

        TcpSocketId FindTcpSocket(const std::string& procDir, const std::vector<std::string>& localKeys,
                                  const std::vector<std::string>& remoteKeys)
        {
            Reading reading(nullptr);
            return FindTcpSocketIn(reading, procDir, localKeys, remoteKeys);
        }

        bool ReadProcStat(const std::string& procDir, std::int64_t pid, std::int64_t& parent, std::uint64_t& startTime)
        {
            Reading reading(nullptr);
            return ReadStat(reading, procDir, pid, parent, startTime);
        }

        std::vector<std::int64_t> ProcessTree(const std::string& procDir, const ProcessId& root)
        {
            Reading reading(nullptr);
            std::vector<std::int64_t> tree = ReadTree(reading, procDir, root);
            return reading.Failed() ? std::vector<std::int64_t>() : tree;
        }

        std::vector<PeerVerdict> CheckSocketHolders(const std::string& procDir, const std::vector<std::uint64_t>& inodes,
                                                    const ProcessId& root, std::int64_t self, const PeerPolicy& policy)
        {
            Reading reading(nullptr);
            return CheckHolders(reading, procDir, inodes, root, self, policy);
        }

        PeerVerdict CheckSocketHolder(const std::string& procDir, std::uint64_t inode, const ProcessId& root,
                                      std::int64_t self, const PeerPolicy& policy)
        {
            return CheckSocketHolders(procDir, {inode}, root, self, policy).front();
        }

        SockLookup ReadSockDiagReply(const std::uint8_t* reply, std::size_t size, const TcpEnds& ends,
                                     TcpSocketId& socket)
        {
            socket = TcpSocketId();
            nlmsghdr header = {};
            if (size < sizeof header)
            {
                return SockLookup::Unavailable;
            }
            std::memcpy(&header, reply, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > size)
            {
                return SockLookup::Unavailable;
            }
            if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
            {
                nlmsgerr error = {};
                std::memcpy(&error, reply + NLMSG_HDRLEN, sizeof error);
                return error.error == -ENOENT ? SockLookup::NotFound : SockLookup::Unavailable;
            }
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            {
                return SockLookup::Unavailable;
            }
            inet_diag_msg msg = {};
            std::memcpy(&msg, reply + NLMSG_HDRLEN, sizeof msg);
            // Found by its ends, or, once they are gone, a listener on the client's address and port:
            // only the first is the client's socket. The kernel writes an IPv4 socket's addresses in
            // the first four bytes (the rest zero), an IPv6 socket's whole, an IPv4 end of it mapped.
            const auto sameAddress = [&msg](const std::vector<std::uint8_t>& asked, const __be32* got) {
                std::uint8_t expected[16] = {};
                const std::uint8_t* v4 = Ipv4Of(asked);
                if (msg.idiag_family == AF_INET && v4 != nullptr)
                {
                    std::memcpy(expected, v4, 4);
                }
                else if (msg.idiag_family == AF_INET6 && v4 != nullptr)
                {
                    std::memcpy(expected, c_mappedPrefix, 12);
                    std::memcpy(expected + 12, v4, 4);
                }
                else if (msg.idiag_family == AF_INET6 && asked.size() == 16)
                {
                    std::memcpy(expected, asked.data(), 16);
                }
                else
                {
                    return false;
                }
                return std::memcmp(got, expected, sizeof expected) == 0;
            };
            const bool same = msg.id.idiag_sport == htons(ends.m_clientPort) &&
                              msg.id.idiag_dport == htons(ends.m_serverPort) &&
                              sameAddress(ends.m_clientAddr, msg.id.idiag_src) &&
                              sameAddress(ends.m_serverAddr, msg.id.idiag_dst);
            if (!same || msg.idiag_state == TCP_LISTEN || msg.idiag_inode == 0)
            {
                return SockLookup::NotFound;
            }
            socket.m_inode = msg.idiag_inode;
            socket.m_uid = msg.idiag_uid;
            return SockLookup::Found;
        }

        SockLookup SockDiagTcpSocket(const TcpEnds& ends, TcpSocketId& socket)
        {
            SockDiag diag;
            return diag.Find(ends, socket);
        }

        TcpSocketId FindClientSocket(const std::string& procDir, const TcpEnds& ends)
        {
            SockDiag diag;
            Reading reading(nullptr);
            return FindClientSocketWith(diag, reading, procDir, ends);
        }

        std::vector<PeerVerdict> CheckPeers(const std::string& procDir, const std::vector<TcpEnds>& connections,
                                            const ProcessId& root, std::int64_t self, std::int64_t selfUid,
                                            const PeerPolicy& policy)
        {
            SockDiag diag;
            return CheckPeersWith(diag, nullptr, procDir, connections, root, self, selfUid, policy);
        }

        std::unique_ptr<IPeerChecker> CreatePeerChecker(const std::string& procDir, std::int64_t self,
                                                        std::int64_t selfUid, const PeerPolicy& policy)
        {
            return std::make_unique<PeerCheckerImpl>(procDir, self, selfUid, policy);
        }

        PeerVerdict CheckPeer(const TcpEnds& ends, const ProcessId& root, std::int64_t self, const PeerPolicy& policy)
        {
            return CheckPeers("/proc", {ends}, root, self, static_cast<std::int64_t>(::geteuid()), policy).front();
        }
    }  // namespace PeerCheck
}  // namespace OxNet
