/*
 * Follows the processes that descend from the calling one by reading /proc, and finds what they
 * leave behind: System V segments, /dev/shm entries, files and zombies. The constructor notes what
 * exists already, so it has to run before the chain starts; repeated calls of Scan then fill
 * m_procs, which most of the later questions are answered from. Ownership of a /dev/shm entry
 * comes from two sources: a fanotify thread that looks at the maker, and, where that gives no
 * answer, a look at which of our processes hold the entry. Only the state shared with that thread
 * is under a mutex; the rest is unlocked, so calls that change it must not overlap with others.
 */
#include "Sim/ProcWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Sim/Journal.h"

namespace Sim
{
    namespace
    {
        // The processes are the folders of /proc with a numeric name. The list is a snapshot: a
        // process may end before its files are read, so callers must cope with a failed read. If
        // /proc cannot be opened the list is empty.
        std::vector<pid_t> ListPids()
        {
            std::vector<pid_t> pids;
            DIR* dir = ::opendir("/proc");
            if (dir == nullptr)
            {
                return pids;
            }
            while (const dirent* entry = ::readdir(dir))
            {
                char* end = nullptr;
                const long pid = std::strtol(entry->d_name, &end, 10);
                // The whole name must be a number: "123" is taken, while "self" parses to 0 and is
                // dropped.
                if (pid > 0 && end != nullptr && *end == '\0')
                {
                    pids.push_back(static_cast<pid_t>(pid));
                }
            }
            ::closedir(dir);
            return pids;
        }

        // Gives bare names, without the path. A folder that is missing or cannot be read gives the
        // same empty list as an empty one.
        std::vector<std::string> ListDir(const std::string& path)
        {
            std::vector<std::string> names;
            DIR* dir = ::opendir(path.c_str());
            if (dir == nullptr)
            {
                return names;
            }
            while (const dirent* entry = ::readdir(dir))
            {
                const std::string name = entry->d_name;
                // These two must go: FilesUnder calls itself for each folder listed here and would
                // never come to an end with them.
                if (name != "." && name != "..")
                {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
            return names;
        }

        constexpr const char* c_devShm = "/dev/shm/";
        // The least time between two looks at the holders made by Scan. A look reads the
        // descriptors and maps of each live process of ours, too much to repeat on every scan.
        constexpr long long c_devShmLookMs = 100;

        // The entries of /dev/shm that process pid has open or mapped, by name.
        std::set<std::string> DevShmNamesHeldBy(pid_t pid)
        {
            const std::string prefix = c_devShm;
            std::set<std::string> names;
            // Turns a path into the bare name of an entry directly in /dev/shm: "/dev/shm/abc
            // (deleted)" gives "abc", while "/dev/shm/a/b" and paths elsewhere give nothing.
            auto note = [&names, &prefix](std::string path) {
                if (path.compare(0, prefix.size(), prefix) != 0)
                {
                    return;
                }
                // The kernel appends this to the path of a file that was unlinked while still open
                // or mapped, in the descriptor links and in maps alike.
                const std::string deleted = " (deleted)";
                if (path.size() > deleted.size() &&
                    path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                {
                    path.resize(path.size() - deleted.size());
                }
                const std::string name = path.substr(prefix.size());
                if (!name.empty() && name.find('/') == std::string::npos)
                {
                    names.insert(name);
                }
            };
            const std::string base = "/proc/" + std::to_string(pid);
            for (const std::string& fd : ListDir(base + "/fd"))
            {
                char target[4096];
                // readlink writes no terminating null, so the string is built from the length it
                // returns.
                const ssize_t n = ::readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
                if (n > 0)
                {
                    note(std::string(target, static_cast<std::size_t>(n)));
                }
            }
            // A mapping outlives the descriptor it was made from, so an entry that was mapped and
            // then closed shows up only here.
            std::ifstream maps(base + "/maps");
            std::string line;
            while (std::getline(maps, line))
            {
                // The path is the last column of a maps line, so everything from the prefix to the
                // end of the line belongs to it.
                const std::size_t at = line.find(prefix);
                if (at != std::string::npos)
                {
                    note(line.substr(at));
                }
            }
            return names;
        }

        // Whether any process has the entry of /dev/shm open or mapped.
        bool HeldByAnyProcess(const std::string& name)
        {
            // Reads the descriptors and maps of one process after another until one matches.
            // Callers should therefore do their cheaper tests first.
            for (const pid_t pid : ListPids())
            {
                if (DevShmNamesHeldBy(pid).count(name) != 0)
                {
                    return true;
                }
            }
            return false;
        }
    }  // namespace

    // Who makes the entries of /dev/shm: fanotify reports each entry made in the folder or renamed
    // into it with the process that did it, and a thread of its own looks at that process as the
    // event comes (its ancestors up to the client, while it still runs or waits as a zombie). The
    // kernel queues the event inside the call that made the entry, so once Settle has returned,
    // every entry that existed when it was called has its maker known, or known to be lost.
    class ProcWatch::DevShmMakers
    {
    public:
        // What was known of the maker when its event was read. It is a copy taken then, because
        // the process may be gone, or its pid in other hands, by the time someone asks.
        struct Maker
        {
            pid_t m_pid = 0;
            std::string m_comm;
            // The maker was looked at: m_ours says whether it was the client or a descendant.
            bool m_placed = false;
            // Has a meaning only when m_placed is true; otherwise the holders of the entry decide.
            bool m_ours = false;
        };

        // Each failure leaves its reason in m_unwatched and returns before a thread exists. The
        // object stays usable: MakerOf then knows no maker and Settle returns at once. No lock is
        // needed here, since nothing else runs on the object yet.
        explicit DevShmMakers(pid_t self) : m_self(self)
        {
            // FAN_REPORT_DFID_NAME makes the events carry the entry's name, which EntryName reads.
            // FAN_NONBLOCK lets ReadEvents read until the queue is empty instead of hanging in its
            // last read.
            m_fanotify = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME |
                                             FAN_UNLIMITED_QUEUE,
                                         O_RDONLY | O_CLOEXEC);
            if (m_fanotify < 0)
            {
                m_unwatched = std::string("fanotify_init: ") + std::strerror(errno);
                return;
            }
            // FAN_MOVED_TO catches an entry that was made elsewhere and renamed into the folder,
            // and FAN_ONDIR adds the events of subfolders.
            if (::fanotify_mark(m_fanotify, FAN_MARK_ADD, FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD,
                                "/dev/shm") != 0)
            {
                m_unwatched = std::string("fanotify_mark on /dev/shm: ") + std::strerror(errno);
                return;
            }
            m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (m_wake < 0)
            {
                m_unwatched = std::string("eventfd: ") + std::strerror(errno);
                return;
            }
            // Started last, so that both descriptors are open before Run polls them.
            m_thread = std::thread([this]() { Run(); });
        }

        // The thread wakes from the poke, makes one more pass over the events, sees m_stop and
        // returns. The descriptors are closed only after the join because Run uses them until
        // then; those that were never opened are still -1 and are skipped.
        ~DevShmMakers()
        {
            if (m_thread.joinable())
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stop = true;
                }
                Poke();
                m_thread.join();
            }
            for (const int fd : {m_fanotify, m_wake})
            {
                if (fd >= 0)
                {
                    ::close(fd);
                }
            }
        }

        DevShmMakers(const DevShmMakers&) = delete;
        DevShmMakers& operator=(const DevShmMakers&) = delete;

        // Empty while the makers are watched; else why they are not.
        std::string Unwatched() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_unwatched;
        }

        // Returns once every event queued before the call has been read (at most 5 s).
        void Settle()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Without a running watch no pass would ever be counted, and the wait below could only
            // time out.
            if (!m_thread.joinable() || !m_unwatched.empty())
            {
                return;
            }
            // The pass running now may have read its last event before the call: the next one
            // is the first that surely began after it.
            const unsigned long long wanted = m_passes + 2;
            lock.unlock();
            Poke();
            lock.lock();
            m_passed.wait_for(lock, std::chrono::seconds(5), [this, wanted]() { return m_passes >= wanted; });
        }

        // The last maker of the entry seen during the run.
        std::optional<Maker> MakerOf(const std::string& name) const
        {
            // Returns a copy, since the thread may replace the maker as soon as the lock is
            // released.
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_makers.find(name);
            return it == m_makers.end() ? std::nullopt : std::optional<Maker>(it->second);
        }

    private:
        // Adds one to the eventfd's counter, which makes the thread's poll return. The result can
        // be ignored: a non-blocking write fails for want of space only when the counter is full,
        // and then the descriptor is readable anyway.
        void Poke()
        {
            const std::uint64_t one = 1;
            (void)!::write(m_wake, &one, sizeof one);
        }

        void Run()
        {
            for (;;)
            {
                pollfd fds[2] = {{m_fanotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
                // An interrupted poll goes on as a normal pass: both reads below are non-blocking
                // and simply find nothing.
                if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_unwatched = std::string("poll: ") + std::strerror(errno);
                    // Half the range is above any pass number a waiter can be after, so all waits
                    // end, and a later m_passes + 2 still does not wrap.
                    m_passes = ~0ull >> 1;
                    m_passed.notify_all();
                    return;
                }
                // Reading sets the counter back to zero; otherwise poll would return at once for
                // ever. It has to come before ReadEvents, so that a poke arriving during the
                // reading stays pending and brings about another pass.
                std::uint64_t pokes = 0;
                (void)!::read(m_wake, &pokes, sizeof pokes);
                ReadEvents();
                // The pass is counted only after its events are in m_makers, so whoever sees the
                // new number also sees their makers.
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_passes;
                m_passed.notify_all();
                if (m_stop)
                {
                    return;
                }
            }
        }

        void ReadEvents()
        {
            alignas(fanotify_event_metadata) char buffer[16384];
            for (;;)
            {
                ssize_t length = ::read(m_fanotify, buffer, sizeof buffer);
                if (length <= 0)
                {
                    return;  // EAGAIN: nothing more queued
                }
                // The kernel packs an event with a name record behind the one before it, whatever
                // the metadata's alignment: each is copied out before it is read.
                const std::size_t total = static_cast<std::size_t>(length);
                // Events reported by name carry no open descriptor, so there is none to close
                // after reading.
                fanotify_event_metadata event;
                for (std::size_t at = 0; at + sizeof event <= total; at += event.event_len)
                {
                    std::memcpy(&event, buffer + at, sizeof event);
                    // A length below the metadata's own size could keep the loop on the same spot,
                    // and one beyond the bytes read would lead EntryName past the data. The rest
                    // of the buffer is dropped in both cases.
                    if (event.event_len < sizeof event || at + event.event_len > total)
                    {
                        break;
                    }
                    // From here on m_unwatched is set and Settle no longer waits, but makers
                    // already recorded stay in use and later events are still read.
                    if (event.vers != FANOTIFY_METADATA_VERSION || (event.mask & FAN_Q_OVERFLOW) != 0)
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_unwatched = "the kernel's queue of /dev/shm events overflowed";
                        continue;
                    }
                    const std::string name = EntryName(buffer + at, event);
                    if (!name.empty())
                    {
                        // Done at once, because the maker may end at any moment, and outside the
                        // lock, because it reads several files of /proc. A later event for the
                        // same name replaces the maker.
                        const Maker maker = LookAt(event.pid);
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_makers[name] = maker;
                    }
                }
            }
        }

        // The entry's name: the name record after the folder's file handle in the event's bytes at
        // base (the kernel's; every length is checked against the event's).
        static std::string EntryName(const char* base, const fanotify_event_metadata& event)
        {
            // Walks the records behind the metadata. A name record holds its header and file
            // system id, the handle's header, the handle's bytes and then the name. With 24 bytes
            // of metadata and a 12-byte handle the name starts at 24 + 12 + 8 + 12 = 56.
            for (std::size_t at = event.metadata_len; at + sizeof(fanotify_event_info_header) <= event.event_len;)
            {
                fanotify_event_info_header header;
                std::memcpy(&header, base + at, sizeof header);
                // A record must at least hold its own header, or the walk would not move on, and
                // must end within the event.
                if (header.len < sizeof header || at + header.len > event.event_len)
                {
                    return std::string();
                }
                const std::size_t handleAt = at + sizeof(fanotify_event_info_fid);
                if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME && handleAt + sizeof(file_handle) <= at + header.len)
                {
                    file_handle handle;
                    std::memcpy(&handle, base + handleAt, sizeof handle);
                    const std::size_t nameAt = handleAt + sizeof(file_handle) + handle.handle_bytes;
                    if (nameAt < at + header.len)
                    {
                        const char* const name = base + nameAt;
                        // The search for the terminating null stops at the end of the record. A
                        // name without one gives an empty string, and the caller then ignores the
                        // event.
                        const std::size_t size = ::strnlen(name, at + header.len - nameAt);
                        return size < at + header.len - nameAt ? std::string(name, size) : std::string();
                    }
                }
                at += header.len;
            }
            return std::string();
        }

        // Whether the process is the client or one of its descendants, walking its parents.
        Maker LookAt(pid_t pid) const
        {
            Maker maker;
            maker.m_pid = pid;
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            // Stays empty when the process is already gone.
            std::getline(comm, maker.m_comm);
            pid_t at = pid;
            // With the client as 100, its child 120 and the maker 130, the walk goes 130, 120, 100
            // and finds the maker ours. Reaching process 1, a parent of 0 or the depth limit makes
            // it a stranger, which also counts as placed.
            for (int depth = 0; depth < 64 && at > 0; ++depth)
            {
                if (at == m_self)
                {
                    maker.m_placed = maker.m_ours = true;
                    return maker;
                }
                if (at == 1)
                {
                    break;
                }
                Stat stat;
                if (!ReadStat(at, stat))
                {
                    return maker;  // ended and collected: not placed
                }
                at = stat.m_ppid;
            }
            maker.m_placed = true;
            return maker;
        }

        const pid_t m_self;
        int m_fanotify = -1;
        int m_wake = -1;
        // Guards m_passes, m_stop, m_unwatched and m_makers, which the thread and the callers
        // share. The client's pid and the two descriptors are set before the thread starts and do
        // not change while it runs.
        mutable std::mutex m_mutex;
        std::condition_variable m_passed;
        unsigned long long m_passes = 0;
        bool m_stop = false;
        std::string m_unwatched;
        // Each entry's last maker, by name.
        std::map<std::string, Maker> m_makers;
        std::thread m_thread;
    };

    // The folder is listed before the watch starts. An entry made between the two counts as new
    // with an unknown maker, and its holders decide; the other way round, one of ours could slip
    // into the list of old entries and never be reported.
    ProcWatch::ProcWatch() : m_self(::getpid())
    {
        for (const std::string& name : ListDir("/dev/shm"))
        {
            m_devShmBefore.insert(name);
        }
        for (const SysvSegment& segment : SysvSegments())
        {
            m_sysvBefore.insert(segment.shmid);
        }
        m_devShmMakers = std::make_unique<DevShmMakers>(m_self);
        const std::string unwatched = m_devShmMakers->Unwatched();
        Journal::Instance().Line(
            unwatched.empty()
                ? "/dev/shm: each new entry is placed by its maker (the kernel names the process that made it)"
                : "/dev/shm: the makers of new entries are not known here (" + unwatched +
                      "): an entry is the chain's only when one of its processes is seen holding it");
    }

    // Defined here because destroying the unique_ptr needs the complete DevShmMakers, which only
    // this file has.
    ProcWatch::~ProcWatch() = default;

    std::vector<ProcWatch::SysvSegment> ProcWatch::SysvSegments()
    {
        std::vector<SysvSegment> segments;
        std::ifstream in("/proc/sysvipc/shm");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line))
        {
            // key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime ...
            std::istringstream fields(line);
            SysvSegment s;
            std::string skip;
            // Two columns are skipped between shmid and cpid, and eight between cpid and ctime. A
            // line with too few columns is left out.
            if (fields >> s.key >> s.shmid >> skip >> skip >> s.cpid >> skip >> skip >> skip >> skip >> skip >> skip >>
                skip >> skip >> s.ctime)
            {
                segments.push_back(s);
            }
        }
        return segments;
    }

    // The sum over all processes that Scan has found, the client itself not included. A process
    // that has ended keeps its last reading in m_cpuMs, so its end does not make the total drop.
    std::uint64_t ProcWatch::ChainCpuMs()
    {
        static const long s_ticksPerSecond = sysconf(_SC_CLK_TCK);
        std::uint64_t total = 0;
        for (const auto& [pid, proc] : m_procs)
        {
            if (!proc.m_ended && s_ticksPerSecond > 0)
            {
                std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
                std::string text;
                const std::size_t close = std::getline(in, text) ? text.rfind(')') : std::string::npos;
                if (close != std::string::npos)
                {
                    // After the name: state (field 3) ... utime (14), stime (15).
                    std::istringstream rest(text.substr(close + 1));
                    std::string skip;
                    std::uint64_t user = 0;
                    std::uint64_t system = 0;
                    // Skips fields 3 to 13, which leaves the stream in front of utime.
                    for (int field = 3; field < 14 && rest >> skip; ++field)
                    {
                    }
                    if (rest >> user >> system)
                    {
                        // Multiplying first keeps the parts of a second: at 100 ticks per second,
                        // 7 ticks give 70 ms.
                        m_cpuMs[pid] = (user + system) * 1000 / static_cast<std::uint64_t>(s_ticksPerSecond);
                    }
                }
            }
            const auto it = m_cpuMs.find(pid);
            total += it != m_cpuMs.end() ? it->second : 0;
        }
        return total;
    }

    // Returns false when the process is gone or its line cannot be parsed; out may then be partly
    // filled and must not be used.
    bool ProcWatch::ReadStat(pid_t pid, Stat& out)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(in, text))
        {
            return false;
        }
        const std::size_t open = text.find('(');
        // The name may itself contain spaces and brackets, so it runs from the first opening to
        // the last closing one: "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
        const std::size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size())
        {
            return false;
        }
        out.m_comm = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        rest >> out.m_state >> out.m_ppid;
        if (!rest)
        {
            return false;
        }
        // The exit status of a zombie stands in its stat line in the form waitpid gives, so it can
        // be noted without collecting the process, which may be someone else's to collect.
        if (out.m_state == 'Z')
        {
            // Fields 5 to 51 lie between the parent and the exit code (field 52).
            std::string skip;
            int status = 0;
            for (int field = 5; field < 52 && rest >> skip; ++field)
            {
            }
            if (rest >> status)
            {
                out.m_waitStatus = status;
            }
        }
        return true;
    }

    // Takes one snapshot of all processes and works on it throughout: it adds new descendants,
    // settles roles, notes who has ended and collects orphans, whose number it returns. A process
    // that starts and ends between two calls is not seen, so it should be called often while the
    // chain runs.
    int ProcWatch::Scan()
    {
        std::map<pid_t, Stat> all;
        for (const pid_t pid : ListPids())
        {
            Stat s;
            if (ReadStat(pid, s))
            {
                all[pid] = s;
            }
        }
        // Descendants: walk each process's parents up to this one.
        for (const auto& [pid, stat] : all)
        {
            if (pid == m_self || m_procs.count(pid) != 0)
            {
                continue;
            }
            int depth = 0;
            pid_t up = stat.m_ppid;
            while (up > 1 && up != m_self && depth < 64)
            {
                const auto it = all.find(up);
                // A parent missing from the snapshot ended while it was being taken. The process
                // stays out of m_procs, so the next scan tries again with its new parent.
                if (it == all.end())
                {
                    break;
                }
                up = it->second.m_ppid;
                ++depth;
            }
            if (up != m_self)
            {
                continue;
            }
            WatchedProc proc;
            proc.m_pid = pid;
            proc.m_comm = stat.m_comm;
            // The parent at first sight, kept even if the process is later handed to another. The
            // engine role and MediaHosts depend on it.
            proc.m_parent = stat.m_ppid;
            proc.m_role = "helper";
            m_procs[pid] = proc;
        }
        // Roles: a child is named after its program only once it has started it (until then it
        // carries the name of the thread that made it), so they are settled on every scan.
        for (auto& [pid, proc] : m_procs)
        {
            const auto it = all.find(pid);
            if (proc.m_ended || it == all.end() || it->second.m_state == 'Z')
            {
                continue;
            }
            proc.m_comm = it->second.m_comm;
            // Ended parents stay in m_procs, so an engine keeps its role after its media host has
            // gone. If the parent has the higher pid and gets its role later in this loop, the
            // child gets its own on the next scan.
            const auto parent = m_procs.find(proc.m_parent);
            std::string role = proc.m_role;
            if (proc.m_comm == "mediahost")
            {
                role = "mediahost";
            }
            else if (parent != m_procs.end() && parent->second.m_role == "mediahost")
            {
                role = "engine";
            }
            if (role != proc.m_role || !proc.m_announced)
            {
                proc.m_role = role;
                proc.m_announced = true;
                Journal::Instance().Line("process " + std::to_string(pid) + " (" + proc.m_comm + ") is our " + role +
                                         ", parent " + std::to_string(proc.m_parent));
            }
        }
        int reaped = 0;
        for (auto& [pid, proc] : m_procs)
        {
            if (proc.m_ended)
            {
                continue;
            }
            const auto it = all.find(pid);
            const bool gone = it == all.end() || it->second.m_state == 'Z' || it->second.m_state == 'X';
            // The status is there only if a scan met the process as a zombie; one collected
            // between two scans ends without it.
            if (gone && it != all.end() && it->second.m_waitStatus)
            {
                proc.m_waitStatus = it->second.m_waitStatus;
            }
            if (gone)
            {
                proc.m_ended = true;
                proc.m_endedAtMs = Journal::Instance().Ms();
                // Wall-clock time, because LeftoverSysvSegments compares it with the creation time
                // of segments; m_endedAtMs is on the journal's clock.
                proc.m_endedAtWall = std::time(nullptr);
                Journal::Instance().Line("process " + std::to_string(pid) + " (" + proc.m_comm + ", " + proc.m_role +
                                         ") ended");
            }
        }
        // Orphans that came back to us are ours to collect; the media host is the plug-in's.
        for (const auto& [pid, stat] : all)
        {
            if (stat.m_ppid == m_self && stat.m_state == 'Z' && stat.m_comm != "mediahost")
            {
                // Waits for this pid only. Waiting for any child could take the media host's
                // status away from the plug-in that expects it.
                if (::waitpid(pid, nullptr, WNOHANG) == pid)
                {
                    ++reaped;
                }
            }
        }
        NoteDevShmHolders(false);
        return reaped;
    }

    // Second source of ownership: among the new entries without a placed maker, those that the
    // client or a live process of ours holds go into m_devShmOurs and stay there after they are
    // closed. With now set, the time limit does not apply.
    void ProcWatch::NoteDevShmHolders(bool now)
    {
        std::set<std::string> unplaced;
        for (const std::string& name : ListDir("/dev/shm"))
        {
            if (m_devShmBefore.count(name) == 0 && m_devShmOurs.count(name) == 0)
            {
                const auto maker = m_devShmMakers->MakerOf(name);
                if (!maker || !maker->m_placed)
                {
                    unplaced.insert(name);
                }
            }
        }
        const long long nowMs = Journal::Instance().Ms();
        // After a look at 5000 ms, a scan at 5060 returns here and one at 5100 looks again. A
        // negative time means that there has been no look yet.
        if (unplaced.empty() || (!now && m_devShmLookedAtMs >= 0 && nowMs - m_devShmLookedAtMs < c_devShmLookMs))
        {
            return;
        }
        m_devShmLookedAtMs = nowMs;
        std::vector<pid_t> ours{m_self};
        for (const auto& [pid, proc] : m_procs)
        {
            if (!proc.m_ended)
            {
                ours.push_back(pid);
            }
        }
        for (const pid_t pid : ours)
        {
            for (const std::string& name : DevShmNamesHeldBy(pid))
            {
                // The insert succeeds once per name, so an entry with several holders gets a
                // single journal line.
                if (unplaced.count(name) != 0 && m_devShmOurs.insert(name).second)
                {
                    Journal::Instance().Line("process " + std::to_string(pid) + " holds " + c_devShm + name);
                }
            }
        }
    }

    // As of the last Scan: a process that has ended since is still in the list.
    std::vector<WatchedProc> ProcWatch::Alive() const
    {
        std::vector<WatchedProc> alive;
        for (const auto& [pid, proc] : m_procs)
        {
            if (!proc.m_ended)
            {
                alive.push_back(proc);
            }
        }
        return alive;
    }

    // Reads /proc afresh instead of m_procs, so it also shows children that became zombies after
    // the last Scan, and media hosts, which Scan leaves uncollected.
    std::vector<pid_t> ProcWatch::ZombieChildren() const
    {
        std::vector<pid_t> zombies;
        for (const pid_t pid : ListPids())
        {
            Stat s;
            if (ReadStat(pid, s) && s.m_ppid == m_self && s.m_state == 'Z')
            {
                zombies.push_back(pid);
            }
        }
        return zombies;
    }

    // Includes media hosts that have ended.
    std::set<pid_t> ProcWatch::MediaHosts() const
    {
        std::set<pid_t> pids;
        for (const auto& [pid, proc] : m_procs)
        {
            // A child that a media host has just forked carries its name until it starts its own
            // program, and may have this role for a while. The test of the parent keeps it out.
            if (proc.m_role == "mediahost" && proc.m_parent == m_self)
            {
                pids.insert(pid);
            }
        }
        return pids;
    }

    // Adds up the bytes that passed through read and write calls, pipes included, not just disk
    // traffic. As with ChainCpuMs, processes that have ended count with their last reading.
    std::uint64_t ProcWatch::ChainIoBytes()
    {
        std::uint64_t total = 0;
        for (const auto& [pid, proc] : m_procs)
        {
            if (!proc.m_ended)
            {
                std::ifstream in("/proc/" + std::to_string(pid) + "/io");
                std::string name;
                std::uint64_t value = 0;
                std::uint64_t bytes = 0;
                int found = 0;
                while (in >> name >> value)
                {
                    if (name == "rchar:" || name == "wchar:")
                    {
                        bytes += value;
                        ++found;
                    }
                }
                // A partial reading, from a process just ending for instance, is dropped so that
                // it does not replace a complete earlier one.
                if (found == 2)
                {
                    m_ioBytes[pid] = bytes;
                }
            }
            const auto it = m_ioBytes.find(pid);
            total += it != m_ioBytes.end() ? it->second : 0;
        }
        return total;
    }

    // Reads one number from the status file, with pid 0 meaning the client itself: for the name
    // "VmRSS" the line "VmRSS: 5120 kB" gives 5120. Returns -1 if the file or the field is
    // missing.
    long ProcWatch::StatusKb(pid_t pid, const std::string& name)
    {
        std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
        {
            // Comparing the colon too keeps a name from matching a longer one that begins with it.
            if (line.compare(0, name.size() + 1, name + ":") == 0)
            {
                return std::atol(line.c_str() + name.size() + 1);
            }
        }
        return -1;
    }

    std::vector<std::string> ProcWatch::LeftoverSysvSegments() const
    {
        // Segments that one of our processes made and that still exist.
        std::vector<std::string> left;
        for (const SysvSegment& segment : SysvSegments())
        {
            // If our process 500 ended at second 1000, a segment made by pid 500 at second 1003
            // belongs to a later process with that pid, while one made at second 1000 still counts
            // as ours.
            const auto it = m_procs.find(static_cast<pid_t>(segment.cpid));
            // Pids are reused, quickly when many tests run (they wrap at 32768 here, threads
            // included): a segment that was there before the chain, or was made after our process
            // with that pid had ended, is another program's.
            const bool ours = m_sysvBefore.count(segment.shmid) == 0 &&
                              (segment.cpid == m_self ||
                               (it != m_procs.end() && (!it->second.m_ended || segment.ctime <= it->second.m_endedAtWall)));
            if (ours)
            {
                left.push_back("shmid " + segment.shmid + " key " + segment.key + " made by " +
                               std::to_string(segment.cpid));
            }
        }
        return left;
    }

    // A placed maker has the last word: an entry that a stranger made stays the stranger's even
    // when one of our processes holds it. Holders count only where the maker is unknown or was
    // gone before it was looked at.
    bool ProcWatch::DevShmOurs(const std::string& name) const
    {
        const auto maker = m_devShmMakers->MakerOf(name);
        return maker && maker->m_placed ? maker->m_ours : m_devShmOurs.count(name) != 0;
    }

    std::string ProcWatch::DevShmEntry(const std::string& name) const
    {
        const auto maker = m_devShmMakers->MakerOf(name);
        if (!maker)
        {
            return c_devShm + name;
        }
        const auto proc = m_procs.find(maker->m_pid);
        // The role is added only if a Scan has seen the maker; a short-lived one may be known to
        // the fanotify thread alone.
        const std::string role = maker->m_ours && proc != m_procs.end() ? proc->second.m_role + " " : "";
        return c_devShm + name + " (made by process " + std::to_string(maker->m_pid) + ", " + role + maker->m_comm +
               (maker->m_placed ? ")" : ", which had ended before it was looked at)");
    }

    // Entries of ours that no process has open or mapped any more; one still in use is not left
    // over yet. The holders are looked at first, without the time limit, for entries whose maker
    // is not placed.
    std::vector<std::string> ProcWatch::LeftoverDevShm()
    {
        NoteDevShmHolders(true);
        m_devShmMakers->Settle();
        std::vector<std::string> left;
        for (const std::string& name : ListDir("/dev/shm"))
        {
            // The ownership test comes first because HeldByAnyProcess may go through every process
            // of the system.
            if (DevShmOurs(name) && !HeldByAnyProcess(name))
            {
                left.push_back(DevShmEntry(name));
            }
        }
        return left;
    }

    // New entries that cannot be shown to be ours. It neither waits for the fanotify thread nor
    // looks at holders, so it answers from what has been recorded up to the call.
    std::vector<std::string> ProcWatch::StrangersInDevShm() const
    {
        std::vector<std::string> strangers;
        for (const std::string& name : ListDir("/dev/shm"))
        {
            if (m_devShmBefore.count(name) == 0 && !DevShmOurs(name))
            {
                strangers.push_back(DevShmEntry(name));
            }
        }
        return strangers;
    }

    // Lists everything below dir, going down into subfolders. An empty folder is listed itself,
    // with a slash at the end: an empty a and a file c in b give "dir/a/" and "dir/b/c".
    std::vector<std::string> ProcWatch::FilesUnder(const std::string& dir)
    {
        std::vector<std::string> files;
        for (const std::string& name : ListDir(dir))
        {
            const std::string path = dir + "/" + name;
            struct stat info{};
            // lstat does not follow links, so a link to a folder is listed as an entry and cannot
            // lead the recursion out of dir or into a loop.
            if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            {
                const std::vector<std::string> inner = FilesUnder(path);
                if (inner.empty())
                {
                    files.push_back(path + "/");
                }
                files.insert(files.end(), inner.begin(), inner.end());
            }
            else
            {
                files.push_back(path);
            }
        }
        return files;
    }
}  // namespace Sim
