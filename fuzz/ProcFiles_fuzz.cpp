// The peer check's readers of /proc (OxNet::PeerCheck, PeerProcess.h) on a made-up proc folder:
// the socket tables net/tcp and tcp6, <pid>/stat (whose comm a process chooses freely), the
// children lists <pid>/task/<tid>/children (else every stat's parent) and the <pid>/fd links. The
// folder lives in a scratch folder under $TMPDIR, made once per process; each input writes its
// files there and removes them again.
//
// Input: byte 0 bit 0: the socket the holder check looks for is the one the tables gave (as the
// check chains them), else the "@inode" one; the check of several sockets at once looks for that
// one and the "@inodes" ones. The rest is sections, each a header line
// "@<kind> <numbers>" at the start or after a line feed, then its content: the lines up to the next
// header, the line feed before it included.
//
//     @tcp, @tcp6                          net/tcp, net/tcp6 as they stand
//     @keys                                first line the local ends looked for, second the remote
//                                          ends (blank-separated)
//     @ends <hex> <port> <hex> <port>      client and server address bytes and ports: their
//                                          ProcTcpEndKeys join the local and remote ends
//     @stat <pid>                          <pid>/stat as it stands
//     @proc <pid> <ppid> <start>           <pid>/stat as the kernel writes it (52 fields), with the
//                                          content, less its last line feed, as comm
//     @children <pid> <tid>                <pid>/task/<tid>/children
//     @task <pid> <tid>                    <pid>/task/<tid>/ without a children file
//     @fd <pid> <n>                        <pid>/fd/<n>, a symbolic link to the content less its
//                                          last line feed
//     @root <pid> <start>, @self <pid>, @inode <n>
//     @inodes <n> ...                      up to 8 more sockets for the check of several at once
//
// A later section for the same file replaces the earlier one; any other header is ignored. Bounded:
// 32 sections, 8 process folders, 6 children files, 8 links, 4 KiB a file, 64 bytes of comm; pids
// and tids of headers have up to 7 digits, other numbers up to 18.
//
// Oracles besides the sanitizers:
// - ReadProcStat gives back the parent and start time of every "@proc" stat, whatever its comm,
//   and fails for a process folder without a stat;
// - ProcTcpEndKeys gives an IPv4 address (4 bytes, or 16 IPv4-mapped) its word and its mapped form,
//   any other 16 bytes one form, other lengths none; each 32-bit word as the machine reads it,
//   "%08X", then ":%04X" of the port;
// - FindTcpSocket gives the inode of the first row (net/tcp before tcp6, each after its heading
//   line) whose local and remote fields, in upper case, are listed and whose inode field is a
//   positive decimal (up to a zero byte, which /proc never writes); else 0. With it the row's uid
//   field when that is a decimal of at most 32 bits, else -1. Where a matching row with an inode
//   of 19 digits comes first, only that it gives 0 or a matching row's inode;
// - ProcessTree is empty when the root's stat does not read or has another start time; else it
//   starts with the root, holds no pid twice and, as a set, is the root's closure under the
//   children lists (every thread's of each member, numbers only, a child counting only while its
//   stat names the lister as parent) when one of the root's reads, else under the stats' parents;
//   every member has a folder. Lists with a number of 19 digits or more get the first two checks
//   only;
// - CheckSocketHolder passes with `self` when self holds "socket:[<inode>]"; else it refuses with
//   no live root when no root is given or the tree is empty; else it passes with the first member
//   of that tree besides self that holds the socket, or refuses; a reason exactly for a refusal.
//   An inode of 0 names no socket. CheckSocketHolders gives each of several sockets that same
//   verdict, in their order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "OxNet/PeerProcess.h"
#include "Utils/IntToString.h"

namespace
{
    namespace fs = boost::filesystem;
    using OxNet::ProcessId;

    const std::size_t c_maxSections = 32;
    const std::size_t c_maxProcesses = 8;
    const std::size_t c_maxChildrenFiles = 6;
    const std::size_t c_maxLinks = 8;
    const std::size_t c_maxFileBytes = 4096;
    const std::size_t c_maxCommBytes = 64;
    const std::size_t c_maxLinkBytes = 128;
    const std::size_t c_maxInodes = 8;

    // The scratch folder; the made-up proc folder is its "proc".
    std::string g_dir;

    struct Process
    {
        boost::optional<std::string> m_stat;
        bool m_statWellFormed = false;  // written from "@proc": m_parent and m_start hold
        std::int64_t m_parent = 0;
        std::uint64_t m_start = 0;
        std::map<std::int64_t, boost::optional<std::string>> m_tasks;  // tid: its children file
        std::map<std::int64_t, std::string> m_links;                   // fd: the link's target
    };

    // What one input puts into the proc folder, and what it asks.
    struct World
    {
        boost::optional<std::string> m_tcp;
        boost::optional<std::string> m_tcp6;
        std::vector<std::string> m_localKeys;
        std::vector<std::string> m_remoteKeys;
        std::map<std::int64_t, Process> m_processes;
        std::size_t m_childrenFiles = 0;
        std::size_t m_links = 0;
        ProcessId m_root;
        std::int64_t m_self = 0;
        std::uint64_t m_inode = 0;
        std::vector<std::uint64_t> m_inodes;
    };

    bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    bool IsBlank(char c) { return c == ' ' || c == '\t'; }

    std::vector<std::string> SplitAt(const std::string& text, bool (*separator)(char), bool keepEmpty)
    {
        std::vector<std::string> out;
        std::string piece;
        for (const char c : text)
        {
            if (separator(c))
            {
                if (keepEmpty || !piece.empty())
                {
                    out.push_back(piece);
                }
                piece.clear();
            }
            else
            {
                piece += c;
            }
        }
        if (keepEmpty || !piece.empty())
        {
            out.push_back(piece);
        }
        return out;
    }

    // A number of 1..maxDigits decimal digits.
    bool ReadNumber(const std::string& text, std::size_t maxDigits, std::uint64_t& out)
    {
        if (text.empty() || text.size() > maxDigits ||
            !std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c); }))
        {
            return false;
        }
        out = std::strtoull(text.c_str(), nullptr, 10);
        return true;
    }

    bool ReadPid(const std::string& text, std::int64_t& out)
    {
        std::uint64_t v = 0;
        if (!ReadNumber(text, 7, v))
        {
            return false;
        }
        out = static_cast<std::int64_t>(v);
        return true;
    }

    bool ReadHex(const std::string& text, std::vector<std::uint8_t>& out)
    {
        if (text.empty() || text.size() % 2 != 0 || text.size() > 40)
        {
            return false;
        }
        out.clear();
        for (std::size_t i = 0; i < text.size(); i += 2)
        {
            const int high = Utils::HexCharToInt(text[i]);
            const int low = Utils::HexCharToInt(text[i + 1]);
            if (high < 0 || low < 0)
            {
                return false;
            }
            out.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        return true;
    }

    std::string WithoutLastLineFeed(std::string text)
    {
        if (!text.empty() && text.back() == '\n')
        {
            text.pop_back();
        }
        return text;
    }

    // "<pid> (<comm>) S <ppid> ..." with the kernel's 52 fields, the start time the 22nd.
    std::string StatLine(std::int64_t pid, const std::string& comm, std::int64_t parent, std::uint64_t start)
    {
        return std::to_string(pid) + " (" + comm + ") S " + std::to_string(parent) + " " + std::to_string(pid) +
               " " + std::to_string(pid) + " 34816 -1 4194304 1052 3904 0 0 2 1 3 2 20 0 1 0 " +
               std::to_string(start) +
               " 9170944 1283 18446744073709551615 94458 94459 140722 0 0 0 65536 3670020 1266777851 0 0 0 17 3 0 "
               "0 0 0 0 94460 94461 94462 140723 140724 140725 140726 0\n";
    }

    std::string Word(const std::uint8_t* bytes)
    {
        char text[9];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[3], bytes[2], bytes[1], bytes[0]);
#else
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
#endif
        return text;
    }

    // Checks ProcTcpEndKeys for one end and adds its keys to `keys`.
    void CheckEndKeys(const std::vector<std::uint8_t>& address, std::uint16_t port, std::vector<std::string>& keys)
    {
        static const std::uint8_t c_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        char portText[8];
        std::snprintf(portText, sizeof portText, ":%04X", static_cast<unsigned>(port));
        std::vector<std::string> expected;
        const bool mapped = address.size() == 16 && std::equal(c_mapped, c_mapped + 12, address.begin());
        if (address.size() == 4 || mapped)
        {
            const std::string v4 = Word(address.data() + address.size() - 4);
            expected = {v4 + portText, Word(c_mapped) + Word(c_mapped + 4) + Word(c_mapped + 8) + v4 + portText};
        }
        else if (address.size() == 16)
        {
            expected = {Word(&address[0]) + Word(&address[4]) + Word(&address[8]) + Word(&address[12]) + portText};
        }
        const std::vector<std::string> got = OxNet::PeerCheck::ProcTcpEndKeys(address, port);
        if (got != expected)
        {
            OxFuzz::Fail("the end keys of an address of " + std::to_string(address.size()) + " bytes, port " +
                         std::to_string(port) + " differ");
        }
        keys.insert(keys.end(), got.begin(), got.end());
    }

    // The process folder of pid, within the bound on their number; null beyond it.
    Process* ProcessFor(World& world, std::int64_t pid)
    {
        const auto it = world.m_processes.find(pid);
        if (it != world.m_processes.end())
        {
            return &it->second;
        }
        if (world.m_processes.size() >= c_maxProcesses)
        {
            return nullptr;
        }
        return &world.m_processes[pid];
    }

    void AddSection(World& world, const std::string& header, std::string content)
    {
        if (content.size() > c_maxFileBytes)
        {
            content.resize(c_maxFileBytes);
        }
        const std::vector<std::string> h = SplitAt(header, &IsBlank, false);
        if (h.empty())
        {
            return;
        }
        const std::string& kind = h[0];
        std::int64_t pid = 0;
        std::int64_t tid = 0;
        std::int64_t fd = 0;
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (kind == "tcp" || kind == "tcp6")
        {
            (kind == "tcp" ? world.m_tcp : world.m_tcp6) = content;
        }
        else if (kind == "keys")
        {
            const std::vector<std::string> lines = SplitAt(content, [](char c) { return c == '\n'; }, true);
            for (std::size_t i = 0; i < 2 && i < lines.size(); ++i)
            {
                for (const std::string& key : SplitAt(lines[i], &IsBlank, false))
                {
                    (i == 0 ? world.m_localKeys : world.m_remoteKeys).push_back(key);
                }
            }
        }
        else if (kind == "ends" && h.size() >= 5)
        {
            std::vector<std::uint8_t> client;
            std::vector<std::uint8_t> server;
            if (ReadHex(h[1], client) && ReadNumber(h[2], 5, a) && a <= 0xFFFF && ReadHex(h[3], server) &&
                ReadNumber(h[4], 5, b) && b <= 0xFFFF)
            {
                CheckEndKeys(client, static_cast<std::uint16_t>(a), world.m_localKeys);
                CheckEndKeys(server, static_cast<std::uint16_t>(b), world.m_remoteKeys);
            }
        }
        else if (kind == "stat" && h.size() >= 2 && ReadPid(h[1], pid))
        {
            if (Process* p = ProcessFor(world, pid))
            {
                p->m_stat = content;
                p->m_statWellFormed = false;
            }
        }
        else if (kind == "proc" && h.size() >= 4 && ReadPid(h[1], pid) && ReadNumber(h[2], 18, a) &&
                 ReadNumber(h[3], 18, b))
        {
            if (Process* p = ProcessFor(world, pid))
            {
                std::string comm = WithoutLastLineFeed(content);
                if (comm.size() > c_maxCommBytes)
                {
                    comm.resize(c_maxCommBytes);
                }
                p->m_parent = static_cast<std::int64_t>(a);
                p->m_start = b;
                p->m_stat = StatLine(pid, comm, p->m_parent, p->m_start);
                p->m_statWellFormed = true;
            }
        }
        else if ((kind == "children" || kind == "task") && h.size() >= 3 && ReadPid(h[1], pid) && ReadPid(h[2], tid))
        {
            Process* p = ProcessFor(world, pid);
            if (p == nullptr)
            {
                return;
            }
            const auto it = p->m_tasks.find(tid);
            const bool hadFile = it != p->m_tasks.end() && it->second;
            if (kind == "task")
            {
                world.m_childrenFiles -= hadFile ? 1 : 0;
                p->m_tasks[tid] = boost::none;
            }
            else if (hadFile || world.m_childrenFiles < c_maxChildrenFiles)
            {
                world.m_childrenFiles += hadFile ? 0 : 1;
                p->m_tasks[tid] = content;
            }
        }
        else if (kind == "fd" && h.size() >= 3 && ReadPid(h[1], pid) && ReadPid(h[2], fd))
        {
            // A link's target holds no zero byte, and is not empty.
            std::string target = WithoutLastLineFeed(content);
            target = target.substr(0, std::min(target.find('\0'), c_maxLinkBytes));
            Process* p = target.empty() ? nullptr : ProcessFor(world, pid);
            if (p != nullptr && (p->m_links.count(fd) != 0 || world.m_links < c_maxLinks))
            {
                world.m_links += p->m_links.count(fd) != 0 ? 0 : 1;
                p->m_links[fd] = target;
            }
        }
        else if (kind == "root" && h.size() >= 3 && ReadPid(h[1], pid) && ReadNumber(h[2], 18, a))
        {
            world.m_root.m_pid = pid;
            world.m_root.m_startTime = a;
        }
        else if (kind == "self" && h.size() >= 2 && ReadPid(h[1], pid))
        {
            world.m_self = pid;
        }
        else if (kind == "inode" && h.size() >= 2 && ReadNumber(h[1], 18, a))
        {
            world.m_inode = a;
        }
        else if (kind == "inodes")
        {
            for (std::size_t i = 1; i < h.size() && world.m_inodes.size() < c_maxInodes; ++i)
            {
                if (ReadNumber(h[i], 18, a))
                {
                    world.m_inodes.push_back(a);
                }
            }
        }
    }

    World ReadWorld(const std::string& text)
    {
        World world;
        std::size_t sections = 0;
        std::size_t at = text.compare(0, 1, "@") == 0 ? 0 : text.find("\n@");
        while (at != std::string::npos && sections < c_maxSections)
        {
            const std::size_t start = text[at] == '@' ? at + 1 : at + 2;
            const std::size_t next = text.find("\n@", start);
            const std::string section =
                text.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start);
            const std::size_t lineEnd = section.find('\n');
            AddSection(world, section.substr(0, lineEnd),
                       lineEnd == std::string::npos ? std::string() : section.substr(lineEnd + 1));
            ++sections;
            at = next;
        }
        return world;
    }

    // ---- the proc folder ----

    void Make(const std::string& path)
    {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        {
            OxFuzz::Fail("cannot make " + path);
        }
    }

    void Write(const std::string& path, const std::string& content)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || (!content.empty() && ::write(fd, content.data(), content.size()) !=
                                               static_cast<ssize_t>(content.size())))
        {
            OxFuzz::Fail("cannot write " + path);
        }
        ::close(fd);
    }

    void WriteWorld(const World& world, const std::string& dir)
    {
        Make(dir);
        Make(dir + "/net");
        if (world.m_tcp)
        {
            Write(dir + "/net/tcp", *world.m_tcp);
        }
        if (world.m_tcp6)
        {
            Write(dir + "/net/tcp6", *world.m_tcp6);
        }
        for (const auto& entry : world.m_processes)
        {
            const std::string pidDir = dir + "/" + std::to_string(entry.first);
            const Process& p = entry.second;
            Make(pidDir);
            if (p.m_stat)
            {
                Write(pidDir + "/stat", *p.m_stat);
            }
            if (!p.m_tasks.empty())
            {
                Make(pidDir + "/task");
            }
            for (const auto& task : p.m_tasks)
            {
                const std::string taskDir = pidDir + "/task/" + std::to_string(task.first);
                Make(taskDir);
                if (task.second)
                {
                    Write(taskDir + "/children", *task.second);
                }
            }
            if (!p.m_links.empty())
            {
                Make(pidDir + "/fd");
            }
            for (const auto& link : p.m_links)
            {
                const std::string path = pidDir + "/fd/" + std::to_string(link.first);
                if (::symlink(link.second.c_str(), path.c_str()) != 0)
                {
                    OxFuzz::Fail("cannot link " + path);
                }
            }
        }
    }

    // ---- oracles ----

    std::string Upper(std::string text)
    {
        for (char& c : text)
        {
            if (c >= 'a' && c <= 'z')
            {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return text;
    }

    // A decimal field as the readers take it: up to a zero byte (which /proc never writes), digits
    // only, at most 19 once leading zeros are dropped (so that it fits); none for anything else.
    // `unsure` is set for 19 digits: whether a reader takes such a value (near the largest int64_t)
    // is left open.
    boost::optional<std::uint64_t> Decimal(std::string text, bool& unsure)
    {
        text.resize(std::min(text.find('\0'), text.size()));
        unsure = false;
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c); }))
        {
            return boost::none;
        }
        const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
        if (text.size() - first > 19)
        {
            return boost::none;
        }
        unsure = text.size() - first == 19;
        return std::strtoull(text.c_str() + first, nullptr, 10);
    }

    // The numbers of a children list; `unsure` when one of them has 19 digits or more.
    std::vector<std::int64_t> ChildrenOf(const std::string& text, bool& unsure)
    {
        std::vector<std::int64_t> pids;
        unsure = false;
        for (const std::string& run : SplitAt(text, [](char c) { return !IsDigit(c); }, false))
        {
            bool nineteen = false;
            const boost::optional<std::uint64_t> v = Decimal(run, nineteen);
            if (!v || nineteen)
            {
                unsure = true;
                return pids;
            }
            pids.push_back(static_cast<std::int64_t>(*v));
        }
        return pids;
    }

    std::uint64_t CheckTables(const World& world)
    {
        const OxNet::PeerCheck::TcpSocketId socket =
            OxNet::PeerCheck::FindTcpSocket(g_dir + "/proc", world.m_localKeys, world.m_remoteKeys);
        const std::uint64_t inode = socket.m_inode;
        const auto listed = [](const std::vector<std::string>& keys, const std::string& field) {
            return std::find(keys.begin(), keys.end(), Upper(field)) != keys.end();
        };
        // The first matching row's inode, unless a matching row of 19 digits comes first; then
        // only that the inode is 0 or a matching row's.
        boost::optional<std::uint64_t> expected;
        std::int64_t expectedUid = -1;
        bool unsure = false;
        std::set<std::uint64_t> candidates{0};
        for (const boost::optional<std::string>& table : {world.m_tcp, world.m_tcp6})
        {
            if (!table)
            {
                continue;
            }
            const std::vector<std::string> lines = SplitAt(*table, [](char c) { return c == '\n'; }, true);
            for (std::size_t i = 1; i < lines.size(); ++i)  // after the heading
            {
                const std::vector<std::string> f = SplitAt(lines[i], &IsBlank, false);
                if (f.size() < 10 || !listed(world.m_localKeys, f[1]) || !listed(world.m_remoteKeys, f[2]))
                {
                    continue;
                }
                bool nineteen = false;
                const boost::optional<std::uint64_t> value = Decimal(f[9], nineteen);
                if (value)
                {
                    candidates.insert(*value);
                }
                unsure = unsure || (nineteen && !expected);
                if (value && *value > 0 && !nineteen && !expected)
                {
                    expected = *value;
                    bool longUid = false;
                    const boost::optional<std::uint64_t> uid = Decimal(f[7], longUid);
                    expectedUid = uid && *uid <= UINT32_MAX ? static_cast<std::int64_t>(*uid) : -1;
                }
            }
        }
        if (unsure ? candidates.count(inode) == 0 : inode != expected.value_or(0))
        {
            OxFuzz::Fail("the socket's inode is " + std::to_string(inode) + ", the first matching row's " +
                         (unsure ? std::string("unsure") : std::to_string(expected.value_or(0))));
        }
        if (!unsure && socket.m_uid != (expected ? expectedUid : -1))
        {
            OxFuzz::Fail("the socket's owner is " + std::to_string(socket.m_uid) + ", its row says " +
                         std::to_string(expectedUid));
        }
        return inode;
    }

    // ReadProcStat of every process folder: the parent and start time of each that reads.
    std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>> CheckStats(const World& world)
    {
        std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>> stats;
        for (const auto& entry : world.m_processes)
        {
            const Process& p = entry.second;
            std::int64_t parent = -1;
            std::uint64_t start = 0;
            const bool read = OxNet::PeerCheck::ReadProcStat(g_dir + "/proc", entry.first, parent, start);
            if (!p.m_stat && read)
            {
                OxFuzz::Fail("a stat read from a folder without one, of " + std::to_string(entry.first));
            }
            if (p.m_statWellFormed && (!read || parent != p.m_parent || start != p.m_start))
            {
                OxFuzz::Fail("the stat " + *p.m_stat + " read as " +
                             (read ? std::to_string(parent) + ", " + std::to_string(start) : std::string("nothing")));
            }
            if (read)
            {
                stats[entry.first] = {parent, start};
            }
        }
        return stats;
    }

    std::vector<std::int64_t> CheckTree(const World& world,
                                        const std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>>& stats)
    {
        const ProcessId& root = world.m_root;
        const std::vector<std::int64_t> tree = OxNet::PeerCheck::ProcessTree(g_dir + "/proc", root);
        const auto rootStat = stats.find(root.m_pid);
        if (root.m_pid <= 0 || rootStat == stats.end() || rootStat->second.second != root.m_startTime)
        {
            if (!tree.empty())
            {
                OxFuzz::Fail("a tree for a root that has ended");
            }
            return tree;
        }
        if (tree.empty() || tree.front() != root.m_pid)
        {
            OxFuzz::Fail("the tree does not start with its root");
        }
        const std::unordered_set<std::int64_t> members(tree.begin(), tree.end());
        if (members.size() != tree.size())
        {
            OxFuzz::Fail("a pid twice in the tree");
        }

        // Every pid's children as the lists give them, and whether the root has a list that reads.
        bool unsure = false;
        bool rootListed = false;
        std::map<std::int64_t, std::vector<std::int64_t>> listed;
        for (const auto& entry : world.m_processes)
        {
            for (const auto& task : entry.second.m_tasks)
            {
                if (!task.second)
                {
                    continue;
                }
                bool tooLong = false;
                const std::vector<std::int64_t> pids = ChildrenOf(*task.second, tooLong);
                unsure = unsure || tooLong;
                rootListed = rootListed || entry.first == root.m_pid;
                std::vector<std::int64_t>& all = listed[entry.first];
                all.insert(all.end(), pids.begin(), pids.end());
            }
        }
        if (unsure)
        {
            return tree;
        }
        // A listed child counts only while its stat reads and names the lister as its parent.
        std::map<std::int64_t, std::vector<std::int64_t>> children;
        for (const auto& entry : listed)
        {
            for (const std::int64_t child : entry.second)
            {
                const auto stat = stats.find(child);
                if (stat != stats.end() && stat->second.first == entry.first)
                {
                    children[entry.first].push_back(child);
                }
            }
        }
        if (!rootListed)
        {
            children.clear();
            for (const auto& stat : stats)
            {
                children[stat.second.first].push_back(stat.first);
            }
        }
        std::set<std::int64_t> expected;
        std::deque<std::int64_t> todo{root.m_pid};
        while (!todo.empty())
        {
            const std::int64_t pid = todo.front();
            todo.pop_front();
            if (expected.insert(pid).second)
            {
                const auto it = children.find(pid);
                if (it != children.end())
                {
                    todo.insert(todo.end(), it->second.begin(), it->second.end());
                }
            }
        }
        if (std::set<std::int64_t>(tree.begin(), tree.end()) != expected)
        {
            OxFuzz::Fail(std::string("the tree is not the root's closure under the ") +
                         (rootListed ? "children lists" : "parents"));
        }
        for (const std::int64_t pid : tree)
        {
            if (world.m_processes.count(pid) == 0)
            {
                OxFuzz::Fail("the tree holds " + std::to_string(pid) + ", which has no folder");
            }
        }
        return tree;
    }

    OxNet::PeerCheck::PeerVerdict ExpectedHolder(const World& world, std::uint64_t inode,
                                                   const std::vector<std::int64_t>& tree)
    {
        const std::string link = "socket:[" + std::to_string(inode) + "]";
        const auto holds = [&](std::int64_t pid) {
            const auto it = world.m_processes.find(pid);
            if (inode == 0 || it == world.m_processes.end())
            {
                return false;
            }
            for (const auto& l : it->second.m_links)
            {
                if (l.second == link)
                {
                    return true;
                }
            }
            return false;
        };
        OxNet::PeerCheck::PeerVerdict expected;
        if (holds(world.m_self))
        {
            expected.m_pass = true;
            expected.m_holder = world.m_self;
        }
        else if (world.m_root.m_pid <= 0 || tree.empty())
        {
            expected.m_noLiveRoot = true;
        }
        else
        {
            for (const std::int64_t pid : tree)
            {
                if (pid != world.m_self && holds(pid))
                {
                    expected.m_pass = true;
                    expected.m_holder = pid;
                    break;
                }
            }
        }
        return expected;
    }

    void CompareHolder(const OxNet::PeerCheck::PeerVerdict& verdict, const OxNet::PeerCheck::PeerVerdict& expected,
                       std::uint64_t inode, const char* check)
    {
        if (verdict.m_pass != expected.m_pass || verdict.m_holder != expected.m_holder ||
            verdict.m_noLiveRoot != expected.m_noLiveRoot)
        {
            OxFuzz::Fail(std::string(check) + " of socket:[" + std::to_string(inode) + "] gave pass " +
                         std::to_string(verdict.m_pass) + ", holder " + std::to_string(verdict.m_holder) +
                         ", no live root " + std::to_string(verdict.m_noLiveRoot) + " (" + verdict.m_why + ")");
        }
        if (verdict.m_why.empty() == !verdict.m_pass)
        {
            OxFuzz::Fail("a refusal without a reason, or a pass with one");
        }
    }

    void CheckHolders(const World& world, std::uint64_t inode, const std::vector<std::int64_t>& tree)
    {
        const std::string proc = g_dir + "/proc";
        CompareHolder(OxNet::PeerCheck::CheckSocketHolder(proc, inode, world.m_root, world.m_self),
                      ExpectedHolder(world, inode, tree), inode, "the holder check");
        std::vector<std::uint64_t> inodes{inode};
        inodes.insert(inodes.end(), world.m_inodes.begin(), world.m_inodes.end());
        const std::vector<OxNet::PeerCheck::PeerVerdict> verdicts =
            OxNet::PeerCheck::CheckSocketHolders(proc, inodes, world.m_root, world.m_self);
        if (verdicts.size() != inodes.size())
        {
            OxFuzz::Fail("the check of several sockets gave " + std::to_string(verdicts.size()) + " verdicts for " +
                         std::to_string(inodes.size()));
        }
        for (std::size_t i = 0; i < inodes.size(); ++i)
        {
            CompareHolder(verdicts[i], ExpectedHolder(world, inodes[i], tree), inodes[i],
                          "the check of several sockets");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    OxFuzz::DropLogRecords();
    g_dir = OxFuzz::MakeScratchFolder("procfuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t switches = input.TakeByte();
    const World world = ReadWorld(std::string(reinterpret_cast<const char*>(input.Rest()), input.RestSize()));
    WriteWorld(world, g_dir + "/proc");

    const std::uint64_t found = CheckTables(world);
    const std::vector<std::int64_t> tree = CheckTree(world, CheckStats(world));
    CheckHolders(world, (switches & 1) != 0 ? found : world.m_inode, tree);

    boost::system::error_code error;
    fs::remove_all(g_dir + "/proc", error);
    if (error)
    {
        OxFuzz::Fail("cannot empty the proc folder: " + error.message());
    }
    return 0;
}
