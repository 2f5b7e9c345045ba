#include "OxWebSock/PeerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace OxWebSock
{
    const char* const c_peerCheckKey = "OxWebSockPeerCheck";

    namespace
    {
        // A small text file of /proc whole; false when it cannot be opened or read.
        bool ReadSmallFile(const std::string& path, std::string& out)
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
            {
                return false;
            }
            out.clear();
            char buf[4096];
            for (;;)
            {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0)
                {
                    ::close(fd);
                    return false;
                }
                if (n == 0)
                {
                    break;
                }
                out.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
            return true;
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
        std::vector<std::int64_t> ListPids(const std::string& procDir)
        {
            std::vector<std::int64_t> pids;
            DIR* dir = ::opendir(procDir.c_str());
            if (dir == nullptr)
            {
                return pids;
            }
            while (const dirent* entry = ::readdir(dir))
            {
                std::int64_t pid = 0;
                if (ParseDecimal(entry->d_name, pid))
                {
                    pids.push_back(pid);
                }
            }
            ::closedir(dir);
            return pids;
        }

        bool HoldsSocket(const std::string& procDir, std::int64_t pid, const std::string& link)
        {
            const std::string fdDir = procDir + "/" + std::to_string(pid) + "/fd";
            DIR* dir = ::opendir(fdDir.c_str());
            if (dir == nullptr)
            {
                return false;
            }
            bool found = false;
            char target[64];
            while (const dirent* entry = ::readdir(dir))
            {
                if (entry->d_name[0] == '.')
                {
                    continue;
                }
                const ssize_t n =
                    ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
                if (n > 0 && static_cast<std::size_t>(n) == link.size() && std::memcmp(target, link.data(), link.size()) == 0)
                {
                    found = true;
                    break;
                }
            }
            ::closedir(dir);
            return found;
        }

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
    }  // namespace

    void PeerRoot::Set(std::int64_t pid)
    {
        ProcessId id;
        std::int64_t parent = 0;
        if (pid > 0 && details::ReadProcStat("/proc", pid, parent, id.m_startTime))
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

    namespace details
    {
        bool PeerCheckOn(const std::string& configured)
        {
            std::string text;
            for (const char c : configured)
            {
                if (!std::isspace(static_cast<unsigned char>(c)))
                {
                    text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            return text != "0" && text != "off" && text != "false" && text != "no";
        }

        std::vector<std::string> ProcTcpEndKeys(const std::vector<std::uint8_t>& address, std::uint16_t port)
        {
            static const std::uint8_t c_mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            const std::uint8_t* v4 = nullptr;
            if (address.size() == 4)
            {
                v4 = address.data();
            }
            else if (address.size() == 16 && std::memcmp(address.data(), c_mappedPrefix, 12) == 0)
            {
                v4 = address.data() + 12;
            }
            else if (address.size() != 16)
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

        std::uint64_t FindTcpSocketInode(const std::string& procDir, const std::vector<std::string>& localKeys,
                                         const std::vector<std::string>& remoteKeys)
        {
            const auto listed = [](const std::vector<std::string>& keys, const std::string& field) {
                const std::string upper = Upper(field);
                return std::find(keys.begin(), keys.end(), upper) != keys.end();
            };
            for (const char* table : {"/net/tcp", "/net/tcp6"})
            {
                std::string text;
                if (!ReadSmallFile(procDir + table, text))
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
                        return static_cast<std::uint64_t>(inode);
                    }
                }
            }
            return 0;
        }

        bool ReadProcStat(const std::string& procDir, std::int64_t pid, std::int64_t& parent, std::uint64_t& startTime)
        {
            std::string text;
            if (!ReadSmallFile(procDir + "/" + std::to_string(pid) + "/stat", text))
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

        PeerVerdict CheckSocketHolder(const std::string& procDir, std::uint64_t inode, const ProcessId& root,
                                      std::int64_t self)
        {
            PeerVerdict verdict;
            const std::string link = "socket:[" + std::to_string(inode) + "]";
            if (HoldsSocket(procDir, self, link))
            {
                verdict.m_pass = true;
                verdict.m_holder = self;
                return verdict;
            }
            if (root.m_pid <= 0)
            {
                verdict.m_why = "no engine process is known yet";
                return verdict;
            }
            std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
            bool rootAlive = false;
            for (const std::int64_t pid : ListPids(procDir))
            {
                std::int64_t parent = 0;
                std::uint64_t start = 0;
                if (!ReadProcStat(procDir, pid, parent, start))
                {
                    continue;  // ended meanwhile
                }
                children[parent].push_back(pid);
                if (pid == root.m_pid)
                {
                    rootAlive = start == root.m_startTime;
                }
            }
            if (!rootAlive)
            {
                verdict.m_why = "the engine process " + std::to_string(root.m_pid) + " has ended";
                return verdict;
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
                if (pid != self && HoldsSocket(procDir, pid, link))
                {
                    verdict.m_pass = true;
                    verdict.m_holder = pid;
                    return verdict;
                }
                const auto it = children.find(pid);
                if (it != children.end())
                {
                    todo.insert(todo.end(), it->second.begin(), it->second.end());
                }
            }
            verdict.m_why = "neither the engine process " + std::to_string(root.m_pid) +
                            " nor one of its descendants holds the client's socket";
            return verdict;
        }
    }  // namespace details
}  // namespace OxWebSock
