// vchclientend: one cell of the matrix of the ways a client ends with the plug-in loaded. The
// client is vchhost (vchhost.c), a host written in C against our declaration of the channel
// interface; this program lays out its plug-in folder and its temporary folder, plays the hosted
// side of the channel over a socket, takes the client to the state the cell names and ends it the
// way the cell names, then checks what the client's end left:
//
//     vchclientend --host FILE --shim FILE --plugin FILE --mediahost FILE
//                  --end return|exit|thread|dlclose|sigterm
//                  --after entry|connected|chain|lost|terminated|disconnected|racing-disconnect|
//                          racing-termination|stuck|stuck-disconnected
//                  --link shm|tcp [--entry plain|ex] [--kills N] [--registrations]
//                  [--repeat N [--keep-going]] [--keep]
//                  [--stranger lock|held|segment[,...] --stranger-program FILE]
//
// States (--after): the entry only; the connected event with the channel opened (nobody answers
// the plug-in's session); the chain up (the hosted session up, a media host connected to the
// plug-in's local link); the media host lost, killed each time one is up, until the plug-in's
// restarts are used up; the chain up, then the client's termination without a disconnect; the
// chain up, then the disconnect. The races: the chain up, then the end (exit() on a thread of the
// client's, or SIGTERM at the main thread whose handler calls exit()) lands while the main thread
// is inside the disconnect or the termination event, at a delay after the event's start that
// differs from one repetition to the next (RaceSchedule). A stuck write: the chain up, then every
// write of the plug-in stays inside the client for good from the next one on, and the end
// (stuck-disconnected: the disconnect first, which must return within exit()'s bound).
//
// --kills N: before the cell's client, N clients in the same temporary folder and home are each
// taken to the chain up over the cell's link and killed (SIGKILL); the cell's client then runs
// as usual, and the checks cover what all of them left. --registrations: the client lists the
// exit-time functions registered in its process, and the plug-in must have registered nothing
// but its exit handler, and no library but the client anything after it (those would run before
// the plug-in's exit handler has stopped its threads). --repeat N runs the cell N times, each with
// a new client in a new run folder, and stops at the first failure (--keep-going: runs all and
// counts the failures). --stranger: another program (sysvstranger, src/TestSupport/SysvStranger.cpp)
// keeps System V objects under the keys of the key files in the client's temporary folder through
// every run, which must judge none of them the run's and leave each as it was.
//
// The checks, each a line "CHECK ok   <name>" or "CHECK FAIL <name>: <detail>", then "RESULT: PASS"
// or "RESULT: FAIL": the client exits with its own status; its exit handlers, the plug-in's among
// them, take at most the bound that holds for exit() (1 s, 3 s in a sanitizer build), and so does
// the unload; every media host ends within 20 s of the client; no System V segment or semaphore of
// the run is left (the run's: made by a process of the run, RunObjects; what is left is removed at
// the end, and nothing else); of the client's temporary folder, which held files of every kind this system
// writes there (of other processes) and a few of strangers, nothing is new, nothing planted is
// changed and the planted start-up logs of killed processes are swept; no sanitizer reported. Exit code 0 when every check passed.
//
// The run folder lies in a new folder under TMPDIR, removed at the end unless a check failed or
// --keep is given. The media host runs without an engine (none is configured): the plug-in's side
// of the chain is what the cell is about.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "TestSupport/SysvObjects.h"
#include "Utils/ByteArray.h"
#include "Utils/DelayInit.h"
#include "Utils/FuncRAII.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/MbcAdapter.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// The build's nm, for the names of the places the client reports.
#ifndef OX_NM
#define OX_NM "nm"
#endif

namespace
{
#if defined(OX_ASAN)
    // A sanitizer build runs several times slower, beside other tests (as vchsim's bound).
    constexpr long long c_exitBoundMs = 3000;
    constexpr int c_slowFactor = 3;
#else
    constexpr long long c_exitBoundMs = 1000;
    constexpr int c_slowFactor = 1;
#endif
    const auto c_stepTimeout = std::chrono::seconds(60 * c_slowFactor);
    const auto c_hostEndTimeout = std::chrono::seconds(30 * c_slowFactor);
    const auto c_mediaHostEndTimeout = std::chrono::seconds(20);
    constexpr std::size_t c_packetSize = 1600;
    // The plug-in's restarts of its local side: 3 in 300 s. A fourth loss finds the budget used up.
    constexpr int c_maxKills = 6;
    // Runs of a repetition beside the other program before one whose key files it never saw counts
    // as a failure (a fast run gives them up within milliseconds; the other program reads inotify).
    constexpr int c_strangerAttempts = 5;

    using Clock = std::chrono::steady_clock;

    void Sleep(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // The stacks of a process's threads, from gdb when the machine has it (a client that does not
    // end is otherwise a time-out and nothing else); empty without gdb.
    std::string ThreadStacks(pid_t pid)
    {
        const std::string command = "timeout 60 gdb -nx -batch -p " + std::to_string(pid) +
                                    " -ex 'thread apply all bt' 2>/dev/null";
        FILE* const gdb = ::access("/usr/bin/gdb", X_OK) == 0 ? ::popen(command.c_str(), "r") : nullptr;
        if (gdb == nullptr)
        {
            return std::string();
        }
        std::string stacks;
        char line[4096];
        while (std::fgets(line, sizeof line, gdb) != nullptr)
        {
            if (std::strncmp(line, "Thread ", 7) == 0 || line[0] == '#')
            {
                stacks += line;
            }
        }
        ::pclose(gdb);
        return stacks;
    }

    struct Options
    {
        std::string host, shim, plugin, mediahost;
        std::string end, after, link;
        std::string entry = "ex";
        bool keep = false;
        int kills = 0;
        bool registrations = false;
        int repeat = 1;
        bool keepGoing = false;
        // sysvstranger and the kinds of its objects (its argument), when another program keeps
        // objects under the run's keys.
        std::string strangerProgram, stranger;

        bool Racing() const { return after == "racing-disconnect" || after == "racing-termination"; }
        bool Stuck() const { return after == "stuck" || after == "stuck-disconnected"; }
        // The event a race or the last state ends with: 'T' the termination, 'X' the disconnect.
        char Event() const { return after == "terminated" || after == "racing-termination" ? 'T' : 'X'; }
        std::string EventName() const { return Event() == 'T' ? "terminated" : "disconnected"; }
    };

    class Checks
    {
    public:
        bool Check(const std::string& name, bool ok, const std::string& detail = std::string())
        {
            std::printf("CHECK %s %s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : (": " + detail).c_str());
            std::fflush(stdout);
            m_failed += ok ? 0 : 1;
            return ok;
        }
        int Failed() const { return m_failed; }

    private:
        int m_failed = 0;
    };

    void Say(const std::string& line)
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    bool WriteFile(const std::string& path, const std::string& content)
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
        return static_cast<bool>(out);
    }

    std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A file of the build placed in the run folder: linked when the file systems allow, else
    // copied (the shim and the plug-in find their neighbours beside their resolved paths).
    bool Place(const std::string& from, const std::string& to)
    {
        if (::link(from.c_str(), to.c_str()) == 0)
        {
            return true;
        }
        const std::string content = ReadFile(from);
        return !content.empty() && WriteFile(to, content) && ::chmod(to.c_str(), 0755) == 0;
    }

    // --- the client's temporary folder

    // One entry planted before the client starts, as it was.
    struct Planted
    {
        std::string name;
        struct stat st = {};
        std::string content;  // a regular file's bytes, a link's target
    };

    class TempFolder
    {
    public:
        explicit TempFolder(std::string path) : m_path(std::move(path)) {}

        // Files of every kind this system writes into the temporary folder, of other processes (a
        // live one's start-up logs, held and old; the key files of two other links; other runs'
        // logs), and a few of strangers: none is the plug-in's to touch. Besides, the start-up logs
        // of killed processes, which the plug-in's sweep removes. The holder (a process of the
        // test) has made and holds its start-up log already.
        bool Plant(pid_t holder, int& heldFd)
        {
            const std::string old = "startlog_200101_101010_pid";
            bool ok = true;
            const auto file = [&](const std::string& name, const std::string& content) {
                ok = WriteFile(m_path + "/" + name, content) && ok;
            };
            // A start-up log of a live process that holds it (another process), one that this
            // process holds: both are old, and are kept for their lock.
            const std::string heldByHolder = old + std::to_string(holder) + ".log";
            const std::string heldByUs = old + std::to_string(::getpid()) + "(1).log";
            file(heldByUs, "held by the test\n");
            heldFd = ::open((m_path + "/" + heldByUs).c_str(), O_RDONLY | O_CLOEXEC);
            ok = heldFd >= 0 && ::flock(heldFd, LOCK_SH) == 0 && ok;
            // Names of the system's kinds that are no start-up log, or not a file.
            file("startlog_x.log", "not the form\n");
            file("startlog_200101_101010_pid1.log.old", "not the form\n");
            file("log_200101_101010_pid1.log", "another run's log\n");
            file("log_200101_101011_pid2.log", "another run's log\n");
            for (const char* link : {"RuDodUvAvo12345670123456789abcdef0123456789abcdef01234567",
                                     "RuDodUvAvo7654321fedcba9876543210fedcba9876543210fedcba98"})
            {
                file(std::string("qipc_sharedmemory_") + link, "");
                file(std::string("qipc_systemsem_") + link, "");
            }
            file("proxy_lib.log", "the shim's log of another run\n");
            // Start-up logs of killed processes (no such process, nobody holds them): the system's
            // own to sweep, and gone at the end.
            for (const std::string& name : {std::string(old) + "999999998.log", std::string(old) + "999999997(1).log"})
            {
                file(name, "a killed process's start-up log\n");
                m_orphans.insert(name);
            }
            ok = ::mkfifo((m_path + "/startlog_200101_101010_pid1.log").c_str(), 0600) == 0 && ok;
            ok = ::mkdir((m_path + "/startlog_200101_101011_pid999999999.log").c_str(), 0700) == 0 && ok;
            // Strangers.
            file("notes.txt", "a stranger's notes\n");
            file(".hidden", "a stranger's hidden file\n");
            ok = ::mkdir((m_path + "/folder").c_str(), 0700) == 0 && ok;
            file("folder/inner.txt", "inside a stranger's folder\n");
            // A link under the name of a killed process's start-up log, to a stranger's file.
            ok = ::symlink("notes.txt", (m_path + "/startlog_200101_101012_pid999999999.log").c_str()) == 0 && ok;
            ok = ::symlink("gone", (m_path + "/dangling").c_str()) == 0 && ok;
            // Old (two hours): age alone does not make any of them an orphan's.
            const struct timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
            for (const std::string& name : Names())
            {
                ::utimensat(AT_FDCWD, (m_path + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            ok = Names().count(heldByHolder) == 1 && ok;
            for (const std::string& name : Names())
            {
                if (m_orphans.count(name) == 0)
                {
                    Record(name);
                }
            }
            return ok;
        }

        // Names in the folder (one level, and the planted folder's).
        std::set<std::string> Names() const
        {
            std::set<std::string> names;
            List("", names);
            return names;
        }

        void Verify(Checks& checks) const
        {
            const std::set<std::string> now = Names();
            std::string added;
            std::string orphansLeft;
            for (const std::string& name : now)
            {
                if (m_orphans.count(name) != 0)
                {
                    orphansLeft += " " + name;
                }
                else if (m_planted.count(name) == 0)
                {
                    added += " " + name;
                }
            }
            checks.Check("the start-up logs of killed processes are swept", orphansLeft.empty(),
                         orphansLeft.empty() ? "" : "left:" + orphansLeft);
            checks.Check("nothing of the run is left in the client's temporary folder", added.empty(),
                         added.empty() ? "" : "left:" + added);
            std::string touched;
            for (const auto& [name, before] : m_planted)
            {
                Planted after;
                if (!Snap(name, after))
                {
                    touched += " " + name + " (gone)";
                }
                else if (after.st.st_ino != before.st.st_ino || after.st.st_mode != before.st.st_mode ||
                         after.st.st_size != before.st.st_size || after.st.st_mtim.tv_sec != before.st.st_mtim.tv_sec ||
                         after.st.st_mtim.tv_nsec != before.st.st_mtim.tv_nsec || after.content != before.content)
                {
                    touched += " " + name + " (changed)";
                }
            }
            checks.Check("no planted file of another process or a stranger is touched", touched.empty(), touched);
        }

    private:
        void List(const std::string& sub, std::set<std::string>& names) const
        {
            DIR* dir = ::opendir((m_path + (sub.empty() ? "" : "/" + sub)).c_str());
            if (dir == nullptr)
            {
                return;
            }
            while (const dirent* entry = ::readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                {
                    continue;
                }
                const std::string relative = sub.empty() ? name : sub + "/" + name;
                names.insert(relative);
                if (relative == "folder")
                {
                    List(relative, names);
                }
            }
            ::closedir(dir);
        }

        bool Snap(const std::string& name, Planted& out) const
        {
            const std::string path = m_path + "/" + name;
            out.name = name;
            if (::lstat(path.c_str(), &out.st) != 0)
            {
                return false;
            }
            if (S_ISREG(out.st.st_mode))
            {
                out.content = ReadFile(path);
            }
            else if (S_ISLNK(out.st.st_mode))
            {
                char target[4096];
                const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
                out.content.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            return true;
        }

        void Record(const std::string& name)
        {
            Planted p;
            if (Snap(name, p))
            {
                m_planted[name] = p;
            }
        }

        const std::string m_path;
        std::map<std::string, Planted> m_planted;
        std::set<std::string> m_orphans;
    };

    // --- processes

    struct ProcStat
    {
        pid_t ppid = 0;
        char state = '?';
        std::string comm;
    };

    bool ReadStat(pid_t pid, ProcStat& out)
    {
        const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
        {
            return false;
        }
        out.comm = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        rest >> out.state >> out.ppid;
        return true;
    }

    std::vector<pid_t> Pids()
    {
        std::vector<pid_t> pids;
        DIR* dir = ::opendir("/proc");
        while (dir != nullptr)
        {
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr)
            {
                break;
            }
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0')
            {
                pids.push_back(static_cast<pid_t>(pid));
            }
        }
        if (dir != nullptr)
        {
            ::closedir(dir);
        }
        return pids;
    }

    // Living (not zombie) media hosts whose parent is parent.
    std::set<pid_t> MediaHostsOf(pid_t parent)
    {
        std::set<pid_t> found;
        for (const pid_t pid : Pids())
        {
            ProcStat st;
            if (ReadStat(pid, st) && st.ppid == parent && st.comm == "mediahost" && st.state != 'Z')
            {
                found.insert(pid);
            }
        }
        return found;
    }

    // Collects this process's ended children but the client (which is waited for by its pid).
    void ReapOrphans(pid_t client)
    {
        for (const pid_t pid : Pids())
        {
            ProcStat st;
            if (pid != client && ReadStat(pid, st) && st.ppid == ::getpid() && st.state == 'Z')
            {
                ::waitpid(pid, nullptr, WNOHANG);
            }
        }
    }

    // The processes below root now, alive or ended and not yet collected (the kernel's children
    // lists of each thread), but those of skip and what is below them.
    std::set<pid_t> Descendants(pid_t root, const std::set<pid_t>& skip)
    {
        std::set<pid_t> found;
        std::vector<pid_t> todo{root};
        while (!todo.empty())
        {
            const std::string tasks = "/proc/" + std::to_string(todo.back()) + "/task";
            todo.pop_back();
            DIR* dir = ::opendir(tasks.c_str());
            while (dir != nullptr)
            {
                const dirent* entry = ::readdir(dir);
                if (entry == nullptr)
                {
                    break;
                }
                if (entry->d_name[0] == '.')
                {
                    continue;
                }
                std::istringstream children(ReadFile(tasks + "/" + entry->d_name + "/children"));
                pid_t child = 0;
                while (children >> child)
                {
                    if (skip.count(child) == 0 && found.insert(child).second)
                    {
                        todo.push_back(child);
                    }
                }
            }
            if (dir != nullptr)
            {
                ::closedir(dir);
            }
        }
        return found;
    }

    // The System V segments and semaphores of the run. The system keeps every program's, and the
    // key of one of the run's key files (qipc_*) may be another program's object's as well (a key
    // keeps 16 bits of the file's inode): an object is the run's only when its maker
    // (TestSupport/SysvObjects.h) was a process of the run when it was made. The run's processes
    // are this one's descendants (the clients, their media hosts, whatever those start) but its
    // helpers. Looked at every 10 ms from before the first client until the media hosts have
    // ended: an object is judged once, at the first look that finds it with a maker (a new
    // semaphore has none until its maker gives it its value), which must be a process of the run
    // at that look or the one before. The object was made after the look before (or given its
    // first value then), and within that window a number of the run's is no other process's: the
    // run's are collected by the run, and the system gives a number again only after it has gone
    // through all the others. Objects that were there before the first look are none of the run's.
    class RunObjects
    {
    public:
        using Kind = TestSupport::Sysv::Kind;
        using Object = TestSupport::Sysv::Object;

        RunObjects(std::string folder, std::set<pid_t> helpers) : m_folder(std::move(folder)), m_helpers(std::move(helpers))
        {
            for (const Kind kind : {Kind::Segment, Kind::Semaphore})
            {
                for (const Object& o : TestSupport::Sysv::List(kind))
                {
                    m_judged.insert({kind, o.id});
                }
            }
        }

        void Scan(const std::set<std::string>& planted)
        {
            ++m_scan;
            // The objects first: one made after this reading is judged at the next look.
            std::vector<Object> objects = TestSupport::Sysv::List(Kind::Segment);
            for (const Object& o : TestSupport::Sysv::List(Kind::Semaphore))
            {
                objects.push_back(o);
            }
            for (const pid_t pid : Descendants(::getpid(), m_helpers))
            {
                m_runSeen[pid] = m_scan;
            }
            DIR* dir = ::opendir(m_folder.c_str());
            while (dir != nullptr)
            {
                const dirent* entry = ::readdir(dir);
                if (entry == nullptr)
                {
                    break;
                }
                const std::string name = entry->d_name;
                if (name.rfind("qipc_", 0) == 0 && planted.count(name) == 0)
                {
                    const key_t key = ::ftok((m_folder + "/" + name).c_str(), 'Q');
                    if (key != -1)
                    {
                        m_keys.insert(key);
                        m_files.insert(name);
                    }
                }
            }
            if (dir != nullptr)
            {
                ::closedir(dir);
            }
            for (const Object& o : objects)
            {
                if (o.maker == 0 || !m_judged.insert({o.kind, o.id}).second)
                {
                    continue;
                }
                const auto seen = m_runSeen.find(o.maker);
                if (seen != m_runSeen.end() && seen->second >= m_scan - 1)
                {
                    m_ours.push_back(o);
                }
                else
                {
                    m_others.push_back(o);
                }
            }
        }

        // Each object of the run still there: "shm <id> key <key> of process <maker>".
        std::vector<std::string> Leftovers() const
        {
            std::vector<std::string> left;
            for (const Object& o : m_ours)
            {
                if (TestSupport::Sysv::Exists(o))
                {
                    left.push_back(o.Describe() + " of process " + std::to_string(o.maker));
                }
            }
            return left;
        }
        std::size_t Files() const { return m_files.size(); }
        std::size_t Objects() const { return m_ours.size(); }
        // New objects of other programs under the keys of the run's key files, each as Leftovers
        // names it.
        std::vector<std::string> OthersUnderTheRunsKeys() const
        {
            std::vector<std::string> others;
            for (const Object& o : m_others)
            {
                if (m_keys.count(o.key) != 0)
                {
                    others.push_back(o.Describe() + " of process " + std::to_string(o.maker));
                }
            }
            return others;
        }

        // Removes what Leftovers names.
        void RemoveLeftovers() const
        {
            for (const Object& o : m_ours)
            {
                TestSupport::Sysv::Remove(o);
            }
        }

    private:
        const std::string m_folder;
        const std::set<pid_t> m_helpers;
        int m_scan = 0;
        // The run's processes, with the last look that found each.
        std::map<pid_t, int> m_runSeen;
        std::set<std::pair<Kind, int>> m_judged;
        std::vector<Object> m_ours;
        std::vector<Object> m_others;
        std::set<key_t> m_keys;
        std::set<std::string> m_files;
    };

    // Another program of the machine that keeps System V objects under the keys of the run's key
    // files (sysvstranger, src/TestSupport/SysvStranger.cpp). It is started once, before any run,
    // apart from this process's tree (its parent ends at once), so that nothing of a run's end
    // reaches it and a kill of this process's tree leaves it to remove its objects; it ends, and
    // removes them, when its input does, with this process at the latest.
    class Stranger
    {
    public:
        Stranger(const std::string& program, const std::string& kinds)
        {
            int in[2], out[2];
            if (::pipe2(in, O_CLOEXEC) != 0)
            {
                return;
            }
            if (::pipe2(out, O_CLOEXEC) != 0)
            {
                ::close(in[0]);
                ::close(in[1]);
                return;
            }
            const std::vector<std::string> args = {program, kinds};
            std::vector<char*> argv;
            for (const std::string& a : args)
            {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            const pid_t middle = ::fork();
            if (middle == 0)
            {
                // Nothing that allocates: the child of a threaded process.
                ::setsid();
                if (::fork() != 0)
                {
                    ::_exit(0);
                }
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::dup2(out[1], 2);
                for (int fd = 3; fd < 1024; ++fd)
                {
                    ::close(fd);
                }
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ::close(in[0]);
            ::close(out[1]);
            m_in = in[1];
            m_out = out[0];
            if (middle > 0)
            {
                ::waitpid(middle, nullptr, 0);
            }
            const std::optional<std::string> ready = ReadLine(std::chrono::seconds(30), "ready ");
            m_pid = ready ? static_cast<pid_t>(std::atol(ready->c_str() + 6)) : -1;
        }

        // Its input ends: it removes its objects and ends, which its output's end tells (30 s at most).
        ~Stranger()
        {
            if (m_in >= 0)
            {
                ::close(m_in);
            }
            ReadLine(std::chrono::seconds(30), "\n");
            if (m_out >= 0)
            {
                ::close(m_out);
            }
        }
        Stranger(const Stranger&) = delete;
        Stranger& operator=(const Stranger&) = delete;

        pid_t Pid() const { return m_pid; }

        // It watches the folder (and the folders made in it) once this returns true.
        bool Watch(const std::string& folder)
        {
            return m_pid > 0 && Send("watch " + folder) && ReadLine(std::chrono::seconds(30), "watching ").has_value();
        }

        // Its report on what it made since the last one: each object's line and the summary line
        // ("report made ..."), last; empty when it did not answer. It removes those objects then.
        std::vector<std::string> Report()
        {
            std::vector<std::string> lines;
            if (m_pid <= 0 || !Send("report"))
            {
                return lines;
            }
            m_lines = &lines;
            const std::optional<std::string> summary = ReadLine(std::chrono::seconds(30), "report ");
            m_lines = nullptr;
            if (summary)
            {
                lines.push_back(*summary);
            }
            return summary ? lines : std::vector<std::string>();
        }

    private:
        bool Send(const std::string& line)
        {
            const std::string text = line + "\n";
            return m_in >= 0 && ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        }

        // The first line that starts with prefix within the time-out; the lines before it are said
        // (and kept for a report); nothing at its output's end ("\n" waits for that).
        std::optional<std::string> ReadLine(Clock::duration timeout, const std::string& prefix)
        {
            const auto deadline = Clock::now() + timeout;
            for (;;)
            {
                for (std::size_t end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n'))
                {
                    const std::string line = m_buffer.substr(0, end);
                    m_buffer.erase(0, end + 1);
                    if (line.rfind(prefix, 0) == 0)
                    {
                        return line;
                    }
                    Say("stranger: " + line);
                    if (m_lines != nullptr && (line.rfind("object ", 0) == 0 || line.rfind("taken ", 0) == 0))
                    {
                        m_lines->push_back(line);
                    }
                }
                const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                pollfd fd{m_out, POLLIN, 0};
                if (m_out < 0 || left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0)
                {
                    return std::nullopt;
                }
                char chunk[4096];
                const ssize_t n = ::read(m_out, chunk, sizeof chunk);
                if (n <= 0)
                {
                    return std::nullopt;
                }
                m_buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }

        int m_in = -1;
        int m_out = -1;
        pid_t m_pid = -1;
        std::string m_buffer;
        std::vector<std::string>* m_lines = nullptr;
    };

    // --- the client's socket and the hosted side

    // The hosted side's channel: its packets go to the client as 'D' frames, what the plug-in
    // writes comes back here. Lives on the hosted thread.
    class HostedChannel;

    class Peer
    {
    public:
        explicit Peer(std::string path) : m_path(std::move(path))
        {
            m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
            m_ok = m_path.size() < sizeof address.sun_path && m_listen >= 0 &&
                   ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(m_listen, 1) == 0;
        }
        ~Peer()
        {
            Close();
            for (const int fd : {m_conn, m_listen})
            {
                if (fd >= 0)
                {
                    ::close(fd);
                }
            }
        }
        Peer(const Peer&) = delete;
        Peer& operator=(const Peer&) = delete;

        bool Ok() const { return m_ok; }

        // Ends the connection and waits for its reader; Send does nothing from now on.
        void Close()
        {
            if (m_conn >= 0)
            {
                ::shutdown(m_conn, SHUT_RDWR);
            }
            if (m_reader.joinable())
            {
                m_reader.join();
            }
        }

        // The client's connection, within the time-out.
        bool Accept(Clock::duration timeout)
        {
            const auto deadline = Clock::now() + timeout;
            ::fcntl(m_listen, F_SETFL, O_NONBLOCK);
            while (Clock::now() < deadline)
            {
                m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (m_conn >= 0)
                {
                    m_reader = std::thread([this]() { Read(); });
                    return true;
                }
                Sleep(10);
            }
            return false;
        }

        void Send(char type, const std::string& bytes = std::string())
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            char header[5];
            header[0] = type;
            const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
            std::memcpy(header + 1, &size, sizeof size);
            const std::string frame = std::string(header, sizeof header) + bytes;
            std::size_t done = 0;
            while (m_conn >= 0 && done < frame.size())
            {
                const ssize_t n = ::send(m_conn, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        }

        // Every report that starts with prefix, in order; taken.
        std::vector<std::string> TakeAll(const std::string& prefix)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::string> taken;
            for (auto it = m_reports.begin(); it != m_reports.end();)
            {
                if (it->rfind(prefix, 0) == 0)
                {
                    taken.push_back(*it);
                    it = m_reports.erase(it);
                }
                else
                {
                    ++it;
                }
            }
            return taken;
        }

        // The first report that starts with prefix and has not been taken, within the time-out;
        // none at once when the client has closed its end without it.
        std::optional<std::string> WaitReport(const std::string& prefix, Clock::duration timeout)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            std::optional<std::string> found;
            m_cond.wait_for(lock, timeout, [&]() {
                for (auto it = m_reports.begin(); it != m_reports.end(); ++it)
                {
                    if (it->rfind(prefix, 0) == 0)
                    {
                        found = *it;
                        m_reports.erase(it);
                        return true;
                    }
                }
                return m_closed;
            });
            return found;
        }

        bool WaitWrites(std::size_t atLeast, Clock::duration timeout)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cond.wait_for(lock, timeout, [&]() { return m_writes >= atLeast; });
        }

        // Where the plug-in's messages go (the hosted side), from now on; any thread.
        void SetSink(std::function<void(const std::string&)> sink)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sink = std::move(sink);
        }

        bool Closed()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_closed;
        }

    private:
        bool ReadAll(char* data, std::size_t size)
        {
            std::size_t done = 0;
            while (done < size)
            {
                const ssize_t n = ::recv(m_conn, data + done, size - done, 0);
                if (n <= 0)
                {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        }

        void Read()
        {
            for (;;)
            {
                char header[5];
                std::uint32_t size = 0;
                if (!ReadAll(header, sizeof header))
                {
                    break;
                }
                std::memcpy(&size, header + 1, sizeof size);
                std::string body(size, '\0');
                if (size > 64 * 1024 || !ReadAll(&body[0], size))
                {
                    break;
                }
                std::function<void(const std::string&)> sink;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (header[0] == 'R')
                    {
                        m_reports.push_back(body);
                    }
                    else if (header[0] == 'W')
                    {
                        ++m_writes;
                        sink = m_sink;
                    }
                }
                m_cond.notify_all();
                if (sink)
                {
                    sink(body);
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            m_cond.notify_all();
        }

        const std::string m_path;
        int m_listen = -1;
        int m_conn = -1;
        bool m_ok = false;
        std::thread m_reader;
        std::mutex m_sendMutex;
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::deque<std::string> m_reports;
        std::size_t m_writes = 0;
        bool m_closed = false;
        std::function<void(const std::string&)> m_sink;
    };

    class HostedChannel : public VdiCommon::ILowLevelTransport
    {
    public:
        HostedChannel(Peer& peer, VdiCommon::ILowLevelTransportEvents& events, bool open)
            : m_peer(peer), m_events(events), m_open(open)
        {
        }

        void Start() override
        {
            if (m_open)
            {
                iCore::MsgThreadFn(iCore::CurrentMsgThread(), [this]() { m_events.OnConnected(true, c_packetSize); });
            }
        }

        void SendPacket(const Utils::ByteArray& packet, const VdiCommon::SendResFn& resultFn) override
        {
            m_peer.Send('D', std::string(reinterpret_cast<const char*>(packet.GetConstData()), packet.Size()));
            resultFn(VdiCommon::SendDataRes::Ok);
        }

        void FromPlugin(const std::string& message) { m_events.OnDataRecv(Utils::ByteArray(message.data(), message.size())); }

    private:
        Peer& m_peer;
        VdiCommon::ILowLevelTransportEvents& m_events;
        const bool m_open;
    };

    // The hosted side: a server-role session over the channel, on a thread of its own. It counts
    // the sessions that came up; the plug-in's own log says when a media host has connected.
    class HostedSide : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        explicit HostedSide(Peer& peer)
            : m_peer(peer),
              m_log(OxLogV2::RootNode(), "Hosted"),
              m_thread(std::make_unique<iCore::MsgThread>("Hosted", Platform::Thread::NormalPriority, true, true, 0))
        {
            iCore::MsgThreadFnBlocked(*m_thread, [this]() {
                VdiCommon::MbcAdapterEnv env(*m_thread, m_log, true, *this,
                                             [this](const VdiCommon::LlEnvToCreate& e) -> std::unique_ptr<VdiCommon::ILowLevelTransport> {
                                                 auto channel = std::make_unique<HostedChannel>(m_peer, e.m_events, true);
                                                 m_channel = channel.get();
                                                 return channel;
                                             });
                env.m_rawValueFn = [](const std::string&) { return boost::optional<std::string>(); };
                m_session = VdiCommon::CreateTransport(env);
            });
            m_peer.SetSink([this](const std::string& message) {
                try
                {
                    iCore::MsgThreadFn(*m_thread, [this, message]() {
                        if (m_channel != nullptr)
                        {
                            m_channel->FromPlugin(message);
                        }
                    });
                }
                catch (const std::exception&)
                {
                    // The hosted side has stopped.
                }
            });
        }

        ~HostedSide() override
        {
            m_peer.SetSink(nullptr);
            iCore::MsgThreadFnBlocked(*m_thread, [this]() {
                m_session.reset();
                m_channel = nullptr;
            });
            m_thread.reset();
        }

        int SessionsUp() const { return m_sessionsUp.load(); }

        // MediaBridgeControl::IMbcTranspEvents
        void OnStateChanged() override
        {
            if (m_session && m_session->GetState().state == MediaBridgeControl::TranspState::Connected)
            {
                ++m_sessionsUp;
            }
        }
        void OnRecvData(const Utils::ByteArray&) override {}

    private:
        Peer& m_peer;
        OxLogV2::Log m_log;
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_session;
        HostedChannel* m_channel = nullptr;
        std::atomic<int> m_sessionsUp{0};
    };

    // --- the plug-in's log (it writes to the client's standard output, config.ini's LogToCout)

    int CountLines(const std::string& file, std::initializer_list<const char*> parts)
    {
        std::istringstream lines(ReadFile(file));
        std::string line;
        int n = 0;
        while (std::getline(lines, line))
        {
            bool all = true;
            for (const char* part : parts)
            {
                all = all && line.find(part) != std::string::npos;
            }
            n += all ? 1 : 0;
        }
        return n;
    }

    bool PollUntil(const std::function<bool()>& done, Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!done())
        {
            if (Clock::now() >= deadline)
            {
                return false;
            }
            Sleep(20);
        }
        return true;
    }

    int Usage(const char* why)
    {
        std::fprintf(stderr,
                     "vchclientend: %s\nusage: vchclientend --host FILE --shim FILE --plugin FILE --mediahost FILE\n"
                     "       --end return|exit|thread|dlclose|sigterm\n"
                     "       --after entry|connected|chain|lost|terminated|disconnected|racing-disconnect|\n"
                     "               racing-termination|stuck|stuck-disconnected --link shm|tcp\n"
                     "       [--entry plain|ex] [--kills N] [--registrations] [--repeat N [--keep-going]] [--keep]\n"
                     "       [--stranger lock|held|segment[,...] --stranger-program FILE]\n"
                     "       (racing-* with --end thread|sigterm only)\n",
                     why);
        return 2;
    }

    int ParseOptions(int argc, char** argv, Options& o)
    {
        std::string kills = "0", repeat = "1";
        const std::map<std::string, std::string*> values = {
            {"--host", &o.host},   {"--shim", &o.shim},   {"--plugin", &o.plugin}, {"--mediahost", &o.mediahost},
            {"--end", &o.end},     {"--after", &o.after}, {"--link", &o.link},     {"--entry", &o.entry},
            {"--kills", &kills},   {"--repeat", &repeat}, {"--stranger", &o.stranger},
            {"--stranger-program", &o.strangerProgram}};
        const std::map<std::string, bool*> flags = {
            {"--keep", &o.keep}, {"--registrations", &o.registrations}, {"--keep-going", &o.keepGoing}};
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            if (const auto flag = flags.find(arg); flag != flags.end())
            {
                *flag->second = true;
                continue;
            }
            const auto it = values.find(arg);
            if (it == values.end() || i + 1 >= argc)
            {
                return Usage(("unknown or incomplete option " + arg).c_str());
            }
            *it->second = argv[++i];
        }
        const auto count = [](const std::string& text, int& out, int least) {
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            out = static_cast<int>(n);
            return !text.empty() && *end == '\0' && n >= least && n <= 10000;
        };
        if (!count(kills, o.kills, 0) || !count(repeat, o.repeat, 1))
        {
            return Usage("--kills and --repeat take a count");
        }
        const auto oneOf = [](const std::string& v, std::initializer_list<const char*> allowed) {
            for (const char* a : allowed)
            {
                if (v == a)
                {
                    return true;
                }
            }
            return false;
        };
        if (o.stranger.empty() != o.strangerProgram.empty())
        {
            return Usage("--stranger and --stranger-program go together");
        }
        for (std::string* file : {&o.host, &o.shim, &o.plugin, &o.mediahost})
        {
            char* resolved = file->empty() ? nullptr : ::realpath(file->c_str(), nullptr);
            *file = resolved != nullptr ? resolved : std::string();
            std::free(resolved);
        }
        if (o.host.empty() || o.shim.empty() || o.plugin.empty() || o.mediahost.empty() ||
            !oneOf(o.end, {"return", "exit", "thread", "dlclose", "sigterm"}) ||
            !oneOf(o.after, {"entry", "connected", "chain", "lost", "terminated", "disconnected", "racing-disconnect",
                             "racing-termination", "stuck", "stuck-disconnected"}) ||
            !oneOf(o.link, {"shm", "tcp"}) || !oneOf(o.entry, {"plain", "ex"}) ||
            (o.Racing() && !oneOf(o.end, {"thread", "sigterm"})))
        {
            return Usage("a required option is missing or has an unknown value");
        }
        return 0;
    }

    // The client's own exit status for each way of ending: told apart from one another and from
    // anything the plug-in or a sanitizer could make of it.
    int StatusOf(const std::string& end)
    {
        return end == "return" ? 21 : end == "exit" ? 22 : end == "dlclose" ? 23 : end == "thread" ? 25 : 24;
    }

    std::string StatusText(int status)
    {
        if (WIFEXITED(status))
        {
            return "exit code " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status))
        {
            return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
        }
        return "status " + std::to_string(status);
    }

    std::string Tail(const std::string& file, std::size_t lines)
    {
        const std::string text = ReadFile(file);
        std::size_t at = text.size();
        for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        {
            at = text.rfind('\n', at - 1);
        }
        return at == std::string::npos || at >= text.size() ? text : text.substr(at + 1);
    }

    // --- the exit-time functions registered in the client's process (vchhost's "atexit" reports)

    std::string RealPath(const std::string& path)
    {
        char* resolved = ::realpath(path.c_str(), nullptr);
        const std::string out = resolved != nullptr ? resolved : path;
        std::free(resolved);
        return out;
    }

    std::string BaseName(const std::string& path)
    {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    std::string Hex(unsigned long long value)
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", value);
        return text;
    }

    // A place in a loaded file as the client wrote it: "<file>+0x<offset>", "vchhost+0x<offset>"
    // for the client's own, "0" for none.
    struct Location
    {
        std::string file;
        unsigned long long offset = 0;

        static Location Parse(const std::string& text)
        {
            Location p;
            const std::size_t plus = text.rfind("+0x");
            if (plus != std::string::npos)
            {
                p.file = text.substr(0, plus);
                p.offset = std::strtoull(text.c_str() + plus + 3, nullptr, 16);
            }
            return p;
        }
        bool None() const { return file.empty(); }
        std::string Text() const { return None() ? "none" : BaseName(file) + "+" + Hex(offset); }
    };

    struct Registration
    {
        int index = -1;
        Location object;  // where the registering object's dso handle lies
        Location function;
        std::string dynamicName;  // of the function, mangled; empty when dladdr knew none
        Location argument;
    };

    // The names nm gives places in a file: its own symbol table (the plug-in keeps its hidden
    // symbols there), or the dynamic one of a stripped library.
    class Symbols
    {
    public:
        explicit Symbols(std::string clientFile) : m_clientFile(std::move(clientFile)) {}

        // The symbol that holds the place ("name+0x<n>" inside it), else the place itself.
        std::string Name(const Location& place)
        {
            if (place.None())
            {
                return "none";
            }
            const std::vector<Symbol>& table = Table(place.file == "vchhost" ? m_clientFile : place.file);
            auto it = std::upper_bound(table.begin(), table.end(), place.offset,
                                       [](unsigned long long at, const Symbol& s) { return at < s.address; });
            while (it != table.begin())
            {
                --it;
                if (place.offset < it->address + std::max<unsigned long long>(it->size, 1))
                {
                    return it->name + (place.offset == it->address ? "" : "+" + Hex(place.offset - it->address));
                }
                if (it->size != 0)
                {
                    break;
                }
                // A label without a size, inside whatever holds the place: look further back.
            }
            return place.Text();
        }

    private:
        struct Symbol
        {
            unsigned long long address = 0;
            unsigned long long size = 0;
            std::string name;
        };

        const std::vector<Symbol>& Table(const std::string& file)
        {
            const auto known = m_tables.find(file);
            if (known != m_tables.end())
            {
                return known->second;
            }
            std::vector<Symbol>& table = m_tables[file];
            std::string quoted;
            for (const char c : file)
            {
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            for (const char* kind : {"", "-D "})
            {
                const std::string command =
                    std::string(OX_NM) + " -C -S --defined-only " + kind + "'" + quoted + "' 2>/dev/null";
                FILE* const nm = table.empty() ? ::popen(command.c_str(), "r") : nullptr;
                if (nm == nullptr)
                {
                    continue;
                }
                char line[8192];
                while (std::fgets(line, sizeof line, nm) != nullptr)
                {
                    // "<address> [<size>] <type> <name>"
                    std::istringstream fields(line);
                    std::string address, second, type;
                    fields >> address >> second;
                    Symbol sym;
                    sym.address = std::strtoull(address.c_str(), nullptr, 16);
                    if (second.size() > 1)
                    {
                        sym.size = std::strtoull(second.c_str(), nullptr, 16);
                        fields >> type;
                    }
                    std::getline(fields >> std::ws, sym.name);
                    if (!sym.name.empty())
                    {
                        table.push_back(sym);
                    }
                }
                ::pclose(nm);
            }
            std::sort(table.begin(), table.end(), [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
            return table;
        }

        const std::string m_clientFile;
        std::map<std::string, std::vector<Symbol>> m_tables;
    };

    std::string Demangled(const std::string& name)
    {
        int status = -1;
        char* const text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        const std::string out = status == 0 && text != nullptr ? text : name;
        std::free(text);
        return out;
    }

    // "atexit\t<n>\t<object>\t<function>\t<dynamic symbol or ->\t<argument>"
    std::optional<Registration> ParseRegistration(const std::string& line)
    {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
        {
            fields.push_back(field);
        }
        if (fields.size() != 6)
        {
            return std::nullopt;
        }
        Registration r;
        r.index = std::atoi(fields[1].c_str());
        r.object = Location::Parse(fields[2]);
        r.function = Location::Parse(fields[3]);
        r.dynamicName = fields[4] == "-" ? std::string() : fields[4];
        r.argument = Location::Parse(fields[5]);
        return r;
    }

    // --- the delays of a racing end

    // The first repetition of a race (number 0) measures the event without one; each later one
    // ends the client at a delay after the event's start within [0, its length), the length being
    // the median of the event's clean measurements so far (of the repetitions whose end came after
    // the event had returned). A golden-ratio sequence from a random start spreads the delays
    // evenly over that span in any number of repetitions; an event that runs shorter than its
    // median has some ends land after it.
    class RaceSchedule
    {
    public:
        RaceSchedule() : m_start(std::uniform_real_distribution<double>(0, 1)(Random())) {}

        long long DelayUs(int repetition) const
        {
            const double at = std::fmod(m_start + repetition * 0.6180339887498949, 1.0);
            return static_cast<long long>(at * static_cast<double>(LengthUs()));
        }

        long long LengthUs() const
        {
            if (m_lengths.empty())
            {
                return 0;
            }
            std::vector<long long> sorted = m_lengths;
            std::sort(sorted.begin(), sorted.end());
            return sorted[sorted.size() / 2];
        }

        void Measured(long long us) { m_lengths.push_back(us); }
        void Landed(const std::string& where) { ++m_landings[where]; }

        std::string Summary() const
        {
            std::string text = "the event's clean lengths (us):";
            for (const long long us : m_lengths)
            {
                text += " " + std::to_string(us);
            }
            text += "; the ends landed:";
            for (const auto& [where, count] : m_landings)
            {
                text += " " + where + " the event " + std::to_string(count);
            }
            return text;
        }

    private:
        static std::mt19937& Random()
        {
            static std::mt19937 engine{std::random_device()()};
            return engine;
        }

        const double m_start;
        std::vector<long long> m_lengths;
        std::map<std::string, int> m_landings;
    };

    class Cell
    {
    public:
        // A repetition of a race: 0 measures the event, the others race it (RaceSchedule).
        // stranger: another program that keeps objects under the run's keys, or none.
        Cell(const Options& o, int repetition, RaceSchedule& race, Stranger* stranger)
            : m_o(o), m_repetition(repetition), m_race(race), m_stranger(stranger)
        {
        }

        // A run beside the other program whose key files all went before it saw them tested nothing
        // of it: unless this is the last attempt, that is no failure but a run to do again.
        void NotLastAttempt() { m_lastAttempt = false; }
        bool StrangerMissed() const { return m_strangerMissed; }

        // True when every check passed.
        bool Run()
        {
            const char* tmp = std::getenv("TMPDIR");
            std::string base = (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
            base += "/vchclientend.XXXXXX";
            if (::mkdtemp(&base[0]) == nullptr)
            {
                Fail("no run folder under " + base);
                return false;
            }
            m_run = base;
            m_tmp = m_run + "/tmp";
            m_bin = m_run + "/client/bin";
            const int rc = RunIn();
            Cleanup();
            if (m_stranger != nullptr)
            {
                CheckStranger();
            }
            const bool pass = rc == 0 && m_checks.Failed() == 0;
            if (!pass || m_o.keep)
            {
                Say("run folder kept: " + m_run);
            }
            else
            {
                boost::system::error_code ignored;
                boost::filesystem::remove_all(m_run, ignored);
            }
            return pass;
        }

    private:
        int Fail(const std::string& why)
        {
            m_checks.Check("the cell ran to its end", false, why);
            if (!m_log.empty())
            {
                Say("-- the client's output (the plug-in's log), its end:\n" + Tail(m_log, 60));
            }
            return 1;
        }

        bool LayOut()
        {
            for (const std::string& dir : {m_run + "/client", m_bin, m_run + "/home", m_tmp, m_run + "/sanitizer"})
            {
                if (::mkdir(dir.c_str(), 0700) != 0)
                {
                    return false;
                }
            }
            const std::string config = "PelVdiTransportType=" + std::string(m_o.link == "shm" ? "SharedMemory" : "Tcp") +
                                       "\n"
                                       "PelVdiJsExe=engine/none\n"
                                       "LogToCout=true\n";
            return Place(m_o.shim, m_bin + "/libvchbridge.ld.so") && Place(m_o.plugin, m_bin + "/libvchbridge.so.1") &&
                   ::symlink("libvchbridge.so.1", (m_bin + "/libvchbridge.so").c_str()) == 0 &&
                   ::symlink(m_o.mediahost.c_str(), (m_bin + "/mediahost").c_str()) == 0 &&
                   WriteFile(m_bin + "/config.ini", config);
        }

        // A process of the test that holds a start-up log of its own in the client's temporary
        // folder (as a live media host of another client does), until it is killed.
        bool StartHolder()
        {
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0)
            {
                return false;
            }
            // The name is made in the child without allocating: the child of a threaded process.
            std::string path = m_tmp + "/startlog_200101_101010_pid";
            const std::size_t at = path.size();
            path.append(16, '\0');
            m_holder = ::fork();
            if (m_holder == 0)
            {
                // Gone with this process, however it ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                char digits[16];
                int n = 0;
                for (pid_t pid = ::getpid(); pid > 0; pid /= 10)
                {
                    digits[n++] = static_cast<char>('0' + pid % 10);
                }
                char* p = &path[at];
                while (n > 0)
                {
                    *p++ = digits[--n];
                }
                std::memcpy(p, ".log", 5);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                const bool held = fd >= 0 && ::write(fd, "held\n", 5) == 5 && ::flock(fd, LOCK_SH) == 0;
                const char answer = held ? '1' : '0';
                (void)!::write(ready[1], &answer, 1);
                for (;;)
                {
                    ::pause();
                }
            }
            ::close(ready[1]);
            char answer = '0';
            const bool ok = m_holder > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
            ::close(ready[0]);
            return ok;
        }

        // A client named name: its output in <name>.log, its socket <name>.peer.
        bool StartClient(const std::string& name)
        {
            m_log = m_run + "/" + name + ".log";
            const std::string peerPath = m_run + "/" + name + ".peer";
            m_peer = std::make_unique<Peer>(peerPath);
            if (!m_peer->Ok())
            {
                return false;
            }
            const std::string sanitizerLog = "log_path=" + m_run + "/sanitizer/report:log_exe_name=1";
            const auto withLog = [&sanitizerLog](const char* name) {
                const char* value = std::getenv(name);
                return std::string(name) + "=" + (value != nullptr && *value != '\0' ? std::string(value) + ":" : "") +
                       sanitizerLog;
            };
            std::vector<std::string> env = {"HOME=" + m_run + "/home",
                                            "TMPDIR=" + m_tmp,
                                            "XDG_CONFIG_HOME=" + m_run + "/home/.config",
                                            "XDG_CACHE_HOME=" + m_run + "/home/.cache",
                                            "XDG_DATA_HOME=" + m_run + "/home/.local/share",
                                            withLog("ASAN_OPTIONS"),
                                            withLog("UBSAN_OPTIONS")};
            for (const char* keep : {"PATH", "LANG", "LC_ALL", "LSAN_OPTIONS"})
            {
                if (const char* value = std::getenv(keep))
                {
                    env.push_back(std::string(keep) + "=" + value);
                }
            }
            const std::vector<std::string> args = {m_o.host,   "--shim",  m_bin + "/libvchbridge.ld.so", "--entry",
                                                   m_o.entry,  "--end",   m_o.end,
                                                   "--status", std::to_string(StatusOf(m_o.end)), "--peer", peerPath};
            std::vector<char*> argv;
            for (const std::string& a : args)
            {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& e : env)
            {
                envp.push_back(const_cast<char*>(e.c_str()));
            }
            envp.push_back(nullptr);
            const int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            m_client = ::fork();
            if (m_client == 0)
            {
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, 0);
                ::dup2(out, 1);
                ::dup2(out, 2);
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            ::close(out);
            return m_client > 0 && m_peer->Accept(c_stepTimeout);
        }

        bool Report(const std::string& prefix, std::string* text = nullptr)
        {
            const std::optional<std::string> got = m_peer->WaitReport(prefix, c_stepTimeout);
            if (got && text != nullptr)
            {
                *text = *got;
            }
            return static_cast<bool>(got);
        }

        // The plug-in's log lines of a local side that came up.
        int LocalSidesUp() const { return CountLines(m_log, {"OnStateChanged, TcpServer", "Connected"}); }

        // The channel opened and the hosted session answering the plug-in's: up to a media host
        // connected to the plug-in's local link.
        std::string ChainUp()
        {
            m_hosted = std::make_unique<HostedSide>(*m_peer);
            m_peer->Send('C');
            if (!Report("opened 1"))
            {
                return "the channel was not opened";
            }
            if (!PollUntil([&]() { return LocalSidesUp() >= 1; }, c_stepTimeout))
            {
                return "no media host connected (hosted sessions up: " + std::to_string(m_hosted->SessionsUp()) + ")";
            }
            return std::string();
        }

        // Kills each media host that is up until the plug-in says its restarts are used up.
        std::string LoseMediaHosts()
        {
            const char* usedUp = "Restart budget used up";
            for (int kills = 0; kills < c_maxKills; ++kills)
            {
                    const std::set<pid_t> alive = MediaHostsOf(m_client);
                if (alive.empty())
                {
                    return "no media host to kill";
                }
                const int upBefore = LocalSidesUp();
                for (const pid_t pid : alive)
                {
                    ::kill(pid, SIGKILL);
                }
                Say("killed media host " + std::to_string(*alive.begin()));
                if (!PollUntil([&]() { return CountLines(m_log, {usedUp}) > 0 || LocalSidesUp() > upBefore; },
                               c_stepTimeout))
                {
                    return "after a kill, neither a new media host nor the budget's end";
                }
                if (CountLines(m_log, {usedUp}) > 0)
                {
                            m_checks.Check("the restart budget is used up after " + std::to_string(kills + 1) + " losses",
                                   kills + 1 == 4);
                    return std::string();
                }
            }
            return "the restarts were never used up";
        }

        std::string Reach()
        {
            std::string report;
            if (!Report("entry ", &report) || report != "entry 1")
            {
                return "the entry did not start the plug-in (" + report + ")";
            }
            if (m_o.after == "entry")
            {
                return std::string();
            }
            if (m_o.after == "connected")
            {
                m_peer->Send('C');
                if (!Report("opened 1"))
                {
                    return "the channel was not opened";
                }
                return m_peer->WaitWrites(1, c_stepTimeout) ? std::string() : "the plug-in wrote nothing into the channel";
            }
            const std::string up = ChainUp();
            if (!up.empty() || m_o.after == "chain")
            {
                return up;
            }
            if (m_o.after == "lost")
            {
                return LoseMediaHosts();
            }
            if (m_o.Stuck())
            {
                return StickWrites();
            }
            if (m_o.Racing() && m_repetition > 0)
            {
                m_delayUs = m_race.DelayUs(m_repetition);
                Say("the end is due " + std::to_string(m_delayUs) + " us after the event's start (its length: " +
                    std::to_string(m_race.LengthUs()) + " us)");
                m_peer->Send(m_o.Event(), std::to_string(m_delayUs));
                return std::string();
            }
            m_peer->Send(m_o.Event());
            return Report(m_o.EventName(), &m_eventReport) ? std::string() : "no report of the event's end";
        }

        // From the next write of the plug-in on, every one stays inside the client; with
        // stuck-disconnected, then the disconnect, which must return within exit()'s bound.
        std::string StickWrites()
        {
            m_peer->Send('B');
            if (!Report("write stuck"))
            {
                return "no write of the plug-in came after the chain was up";
            }
            Say("a write of the plug-in stays inside the client");
            if (m_o.after == "stuck")
            {
                return std::string();
            }
            m_peer->Send('X');
            const std::optional<std::string> done =
                m_peer->WaitReport("disconnected ", std::chrono::milliseconds(c_exitBoundMs) + std::chrono::seconds(10));
            const long long us = done ? std::atoll(done->c_str() + std::strlen("disconnected ")) : -1;
            m_checks.Check("the disconnect returns within " + std::to_string(c_exitBoundMs) + " ms while a write is stuck",
                           done && us <= c_exitBoundMs * 1000,
                           done ? std::to_string(us / 1000) + " ms" : "it had not returned 10 s after the bound");
            if (!done)
            {
                const std::string stacks = ThreadStacks(m_client);
                Say(stacks.empty() ? "no gdb for the client's stacks" : "the client's threads:\n" + stacks);
                return "the disconnect did not return";
            }
            return std::string();
        }

        // What the race left in the client's reports: where its end landed and the event's length.
        void TellRace()
        {
            std::string landed, event = m_eventReport;
            const bool hasLanded = m_repetition > 0 && Report("landed ", &landed);
            const bool returned = !event.empty() || Report(m_o.EventName() + " ", &event);
            const long long us = returned ? std::atoll(event.c_str() + m_o.EventName().size() + 1) : -1;
            if (m_repetition == 0)
            {
                Say(returned ? "the event took " + std::to_string(us) + " us" : "the event did not return");
                if (returned)
                {
                    m_race.Measured(us);
                }
                return;
            }
            const std::string where = hasLanded ? landed.substr(7, landed.find(' ', 7) - 7) : "unknown";
            m_race.Landed(where);
            if (where == "after" && returned)
            {
                m_race.Measured(us);
            }
            Say("race: the end due " + std::to_string(m_delayUs) + " us after the event's start " +
                (hasLanded ? landed : "did not say where it landed") + "; " +
                (returned ? "the event took " + std::to_string(us) + " us" : "the event never returned"));
        }

        // Clients in the cell's temporary folder and home before its own, each taken to the chain up
        // and killed; each one's media hosts end before the next starts.
        std::string KillClients()
        {
            for (int k = 1; k <= m_o.kills; ++k)
            {
                const std::string name = "killed-" + std::to_string(k);
                std::string report;
                if (!StartClient(name) || !Report("entry ", &report) || report != "entry 1")
                {
                    return name + ": the entry did not start the plug-in (" + report + ")";
                }
                const std::string up = ChainUp();
                if (!up.empty())
                {
                    return name + ": " + up;
                }
                    ::kill(m_client, SIGKILL);
                ::waitpid(m_client, nullptr, 0);
                m_client = -1;
                m_peer->Close();
                m_hosted.reset();
                m_peer.reset();
                const auto from = Clock::now();
                const bool gone = PollUntil(
                    [&]() {
                        ReapOrphans(-1);
                        return MediaHostsOf(::getpid()).empty();
                    },
                    c_mediaHostEndTimeout);
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
                if (!gone)
                {
                    return name + ": its media host did not end within 20 s of the kill";
                }
                Say(name + ": killed with the chain up; its media hosts ended " + std::to_string(ms) + " ms later");
            }
            return std::string();
        }

        // The plug-in registers nothing at exit but its exit handler (std::atexit's, without an
        // argument), and no object but the client registers anything after that handler: exit()
        // runs the registrations the other way round, and those would run while the plug-in's
        // threads still run. One kind of the plug-in's is let pass, when made before its exit
        // handler (so run after it): the standard streams' initialisers, which destroy nothing and
        // whose count decides when the process's streams are flushed at its end.
        void CheckRegistrations()
        {
            std::vector<Registration> all;
            for (const std::string& line : m_peer->TakeAll("atexit\t"))
            {
                if (const std::optional<Registration> r = ParseRegistration(line))
                {
                    all.push_back(*r);
                }
            }
            std::string end;
            const bool listed = Report("atexit-end ", &end) &&
                                std::atoi(end.c_str() + std::strlen("atexit-end ")) == static_cast<int>(all.size());
            if (!m_checks.Check("the client listed its exit-time registrations", listed,
                                std::to_string(all.size()) + " listed, " + (end.empty() ? "no end" : end)))
            {
                return;
            }
            Symbols symbols(m_o.host);
            const std::string plugin = RealPath(m_bin + "/libvchbridge.so.1");
            const auto ofPlugin = [&](const Registration& r) {
                return !r.object.None() && r.object.file != "vchhost" && RealPath(r.object.file) == plugin;
            };
            // A null dso handle names no object: the function's file stands for it.
            const auto owner = [](const Registration& r) { return r.object.None() ? r.function : r.object; };
            const auto describe = [&](const Registration& r) {
                const std::string function =
                    r.dynamicName.empty() ? symbols.Name(r.function) : Demangled(r.dynamicName);
                return "#" + std::to_string(r.index) + " " + BaseName(owner(r).file) + ": " + function +
                       (r.argument.None() ? "" : " on " + symbols.Name(r.argument));
            };
            const Registration* handler = nullptr;
            for (const Registration& r : all)
            {
                if (ofPlugin(r) && r.argument.None() &&
                    (handler == nullptr || symbols.Name(r.function).find("ExitCleanup") != std::string::npos))
                {
                    handler = &r;
                }
            }
            if (!m_checks.Check("the plug-in registered its exit handler", handler != nullptr,
                                handler != nullptr ? describe(*handler) + " of " + std::to_string(all.size())
                                                   : "none among " + std::to_string(all.size())))
            {
                return;
            }
            std::string ownExtra, later;
            int ownCount = 0, laterCount = 0, streams = 0;
            for (const Registration& r : all)
            {
                if (&r == handler)
                {
                    continue;
                }
                if (ofPlugin(r) && r.index < handler->index && r.dynamicName == "_ZNSt8ios_base4InitD1Ev")
                {
                    ++streams;
                }
                else if (ofPlugin(r))
                {
                    ++ownCount;
                    ownExtra += "; " + describe(r) + (r.index > handler->index ? " (after the exit handler)" : "");
                }
                else if (r.index > handler->index && owner(r).file != "vchhost")
                {
                    ++laterCount;
                    later += "; " + describe(r);
                }
            }
            m_checks.Check("the plug-in registers nothing at exit but its exit handler", ownCount == 0,
                           std::to_string(ownCount) + " more" + ownExtra + " (besides " + std::to_string(streams) +
                               " of the standard streams' initialisers before it)");
            m_checks.Check("no object but the client registers at exit after the plug-in's exit handler", laterCount == 0,
                           std::to_string(laterCount) + later);
        }

        int RunIn()
        {
            if (!LayOut())
            {
                return Fail("the run folder could not be laid out");
            }
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            TempFolder tmp(m_tmp);
            if (!StartHolder() || !tmp.Plant(m_holder, m_heldFd))
            {
                return Fail("the temporary folder could not be filled");
            }
            const std::set<std::string> planted = tmp.Names();
            m_planted = planted;
            std::set<pid_t> helpers = {m_holder};
            if (m_stranger != nullptr)
            {
                if (!m_stranger->Watch(m_tmp))
                {
                    return Fail("the stranger does not watch the temporary folder");
                }
                helpers.insert(m_stranger->Pid());
            }
            m_objects = std::make_unique<RunObjects>(m_tmp, helpers);
            RunObjects& objects = *m_objects;
            // The run's objects are judged as they come, and the link's key files come and go with
            // its local sides: looked at from a thread of its own until the last media host has
            // ended.
            std::atomic<bool> watching{true};
            std::thread watchThread([&]() {
                while (watching.load())
                {
                    objects.Scan(planted);
                    Sleep(10);
                }
            });
            const auto stopWatching = [&]() {
                watching = false;
                if (watchThread.joinable())
                {
                    watchThread.join();
                }
            };
            const Utils::FuncRAII stopWatchingAnyway(stopWatching);
            const std::string killed = KillClients();
            if (!killed.empty())
            {
                return Fail(killed);
            }
            if (!StartClient("client"))
            {
                return Fail("the client did not start or connect");
            }
            const std::string reached = Reach();
            if (!reached.empty())
            {
                return Fail(reached);
            }
            Say("reached: " + m_o.after);
            if (m_o.registrations)
            {
                m_peer->Send('A');
            }

            if (m_delayUs >= 0)
            {
                // The race ends the client.
            }
            else if (m_o.end == "sigterm")
            {
                ::kill(m_client, SIGTERM);
            }
            else
            {
                m_peer->Send('E');
            }
            int status = 0;
            const bool ended = PollUntil([&]() { return ::waitpid(m_client, &status, WNOHANG) == m_client; },
                                         c_hostEndTimeout);
            if (!ended)
            {
                const std::string stacks = ThreadStacks(m_client);
                Say(stacks.empty() ? "the client does not end (no gdb for its stacks)"
                                   : "the client does not end; its threads:\n" + stacks);
                ::kill(m_client, SIGKILL);
                ::waitpid(m_client, &status, 0);
            }
            m_client = -1;
            if (m_o.Racing())
            {
                TellRace();
            }
            const int expected = StatusOf(m_o.end);
            m_checks.Check("the client ends", ended, ended ? "" : "still running after the time-out; killed");
            m_checks.Check("the client exits with its own status (" + std::to_string(expected) + ")",
                           WIFEXITED(status) && WEXITSTATUS(status) == expected, StatusText(status));
            std::string exitMs;
            const bool timed = Report("exit-ms ", &exitMs);
            const long long ms = timed ? std::atoll(exitMs.c_str() + 8) : -1;
            m_checks.Check("its exit handlers ran to the last within " + std::to_string(c_exitBoundMs) + " ms",
                           timed && ms <= c_exitBoundMs, timed ? std::to_string(ms) + " ms" + exitMs.substr(std::min(exitMs.size(), exitMs.find(' ', 8)))
                                 : "the last never ran");
            if (m_o.end == "dlclose")
            {
                std::string unload;
                const bool reported = Report("dlclose-ms ", &unload);
                long long unloadMs = -1;
                int rc = -1;
                std::sscanf(unload.c_str(), "dlclose-ms %lld rc %d", &unloadMs, &rc);
                m_checks.Check("the unload returns 0 within " + std::to_string(c_exitBoundMs) + " ms",
                               reported && rc == 0 && unloadMs >= 0 && unloadMs <= c_exitBoundMs, unload);
            }

            // The media hosts (now this process's children) end by themselves.
            std::set<pid_t> left;
            const bool gone = PollUntil(
                [&]() {
                    ReapOrphans(-1);
                    left = MediaHostsOf(::getpid());
                    return left.empty();
                },
                c_mediaHostEndTimeout);
            std::string pids;
            for (const pid_t pid : left)
            {
                pids += " " + std::to_string(pid);
                ::kill(pid, SIGKILL);
            }
            m_checks.Check("every media host ends within 20 s of the client", gone, gone ? "" : "left:" + pids);
            ReapOrphans(-1);

            if (m_o.registrations)
            {
                CheckRegistrations();
            }
            if (m_o.after == "stuck-disconnected")
            {
                // The disconnect leaves the thread inside the write behind, and says so; at the
                // process's end the log is silent already.
                const int said = CountLines(m_log, {"Bridge", "left behind"});
                m_checks.Check("the plug-in logs the thread it leaves inside the write, once", said == 1,
                               std::to_string(said) + " lines");
            }
            // Every process of the run has ended: a last look judges what the ends made.
            stopWatching();
            objects.Scan(planted);
            std::string leftText;
            for (const std::string& o : objects.Leftovers())
            {
                leftText += " " + o;
            }
            const std::vector<std::string> others = objects.OthersUnderTheRunsKeys();
            m_checks.Check("no segment or semaphore of the run is left", leftText.empty(),
                           std::to_string(objects.Files()) + " key files and " + std::to_string(objects.Objects()) +
                               " objects of the run seen, and " + std::to_string(others.size()) +
                               " of other programs under their keys" + (leftText.empty() ? "" : "; left:" + leftText));
            std::string othersText;
            for (const std::string& o : others)
            {
                othersText += " " + o;
            }
            if (!othersText.empty())
            {
                Say("objects of other programs under the keys of the run's key files (not judged):" + othersText);
            }
            tmp.Verify(m_checks);

            std::string reports;
            for (const std::string& name : TempFolder(m_run + "/sanitizer").Names())
            {
                reports += " " + name;
                Say("-- sanitizer report " + name + ":\n" + ReadFile(m_run + "/sanitizer/" + name));
            }
            m_checks.Check("no sanitizer report", reports.empty(), reports);
            if (m_checks.Failed() > 0)
            {
                Say("-- the client's output (the plug-in's log), its end:\n" + Tail(m_log, 60));
            }
            return 0;
        }

        // Every object the other program made under the keys of key files in the client's
        // temporary folder is as it was, after the run and its clean-up; under the run's own key
        // files (not the planted ones) it made at least one of each kind asked for, or found the
        // key taken already by an object of that kind (a third program's, which is the condition
        // under test as much), or the run told nothing. The other program removes them now.
        void CheckStranger()
        {
            const std::vector<std::string> report = m_stranger->Report();
            if (!m_checks.Check("the other program reports on its objects under the run's keys", !report.empty()))
            {
                return;
            }
            int made = -1, kept = -1;
            std::sscanf(report.back().c_str(), "report made %d kept %d", &made, &kept);
            std::string lost;
            std::map<std::string, int> underRunsFiles = {{"lock", 0}, {"held", 0}, {"segment", 0}};
            std::map<std::string, int> takenUnderRunsFiles = {{"lock", 0}, {"held", 0}, {"segment", 0}};
            for (std::size_t i = 0; i + 1 < report.size(); ++i)
            {
                const std::string& line = report[i];
                // "taken (lock) key 0x51001234 under /path/qipc_...: sem 12 of process 345"
                if (line.rfind("taken (", 0) == 0)
                {
                    const std::size_t kindEnd = line.find(") key "), under = line.find(" under "),
                                      colon = line.rfind(": ");
                    if (kindEnd != std::string::npos && under != std::string::npos && colon != std::string::npos &&
                        colon > under && m_planted.count(BaseName(line.substr(under + 7, colon - under - 7))) == 0)
                    {
                        ++takenUnderRunsFiles[line.substr(7, kindEnd - 7)];
                    }
                    continue;
                }
                // "object sem 12 key 0x51001234 value 1 (lock) under /path/qipc_...: kept"
                const std::size_t open = line.find(" ("), under = line.find(") under "), colon = line.rfind(": ");
                if (open == std::string::npos || under == std::string::npos || colon == std::string::npos)
                {
                    continue;
                }
                const std::string file = BaseName(line.substr(under + 8, colon - under - 8));
                if (m_planted.count(file) == 0)
                {
                    ++underRunsFiles[line.substr(open + 2, under - open - 2)];
                }
                if (line.compare(colon, std::string::npos, ": kept") != 0)
                {
                    lost += "; " + line.substr(std::strlen("object "));
                }
            }
            m_checks.Check("every object of another program under the run's keys is left as it was",
                           made >= 0 && kept == made, std::to_string(kept) + " of " + std::to_string(made) + lost);
            bool each = true;
            std::string counts;
            std::string takenAlready;
            for (const auto& [kind, count] : underRunsFiles)
            {
                const bool asked = ("," + m_o.stranger + ",").find("," + kind + ",") != std::string::npos;
                const int taken = takenUnderRunsFiles[kind];
                each = each && (count + taken > 0 || !asked);
                counts += (counts.empty() ? "" : ", ") + kind + " " + std::to_string(count);
                if (taken > 0)
                {
                    counts += " (and " + std::to_string(taken) + " key(s) taken already)";
                    if (asked && count == 0)
                    {
                        takenAlready += (takenAlready.empty() ? "" : ", ") + kind;
                    }
                }
            }
            if (!takenAlready.empty())
            {
                Say("the other program found the run's keys taken already by objects of the kind (" + takenAlready +
                    "): another program's object under the run's key is the condition under test, met");
            }
            if (!each && !m_lastAttempt)
            {
                // A fast run gives its key files up within milliseconds of making them.
                m_strangerMissed = true;
                Say("the other program made no object of some kind asked for under the run's key files (" + counts +
                    "): they went before it saw them; the run is done again");
                return;
            }
            m_checks.Check("the other program made objects of each kind asked for under the run's key files", each, counts);
        }

        void Cleanup()
        {
            // The client's socket first: nothing reaches the hosted side any more.
            if (m_peer)
            {
                m_peer->Close();
            }
            m_hosted.reset();
            m_peer.reset();
            for (pid_t* pid : {&m_client, &m_holder})
            {
                if (*pid > 0)
                {
                    ::kill(*pid, SIGKILL);
                    ::waitpid(*pid, nullptr, 0);
                    *pid = -1;
                }
            }
            for (const pid_t pid : MediaHostsOf(::getpid()))
            {
                ::kill(pid, SIGKILL);
            }
            ReapOrphans(-1);
            if (m_heldFd >= 0)
            {
                ::close(m_heldFd);
                m_heldFd = -1;
            }
            // What the run left in the system, reported by now (or not looked for after a step that
            // failed): a failed run leaves nothing for the runs after it.
            if (m_objects)
            {
                m_objects->RemoveLeftovers();
            }
        }

        const Options m_o;
        const int m_repetition;
        RaceSchedule& m_race;
        long long m_delayUs = -1;  // of a racing end, when it races
        std::string m_eventReport;  // the client's report of the event's end, when Reach waited for it
        Checks m_checks;
        std::string m_run, m_tmp, m_bin, m_log;
        pid_t m_client = -1;
        pid_t m_holder = -1;
        int m_heldFd = -1;
        std::unique_ptr<Peer> m_peer;
        std::unique_ptr<HostedSide> m_hosted;
        std::unique_ptr<RunObjects> m_objects;
        Stranger* const m_stranger;
        std::set<std::string> m_planted;
        bool m_lastAttempt = true;
        bool m_strangerMissed = false;
    };
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int rc = ParseOptions(argc, argv, options))
    {
        return rc;
    }
    Utils::DelayInitHost::Inst().DoInit();
    // The hosted side's records go nowhere; the early log file of this process goes at once.
    OxLogV2::DeleteDefaultTmpFile();
    OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
    Say("== client end: " + options.end + " after " + options.after + ", link " + options.link + ", entry " +
        options.entry + (options.kills > 0 ? ", after " + std::to_string(options.kills) + " clients killed" : ""));
    // Started before any run (and before this process collects orphans as a subreaper).
    std::unique_ptr<Stranger> stranger;
    if (!options.stranger.empty())
    {
        stranger = std::make_unique<Stranger>(options.strangerProgram, options.stranger);
        if (stranger->Pid() <= 0)
        {
            Say("the other program (" + options.strangerProgram + ") did not start\nRESULT: FAIL");
            return 1;
        }
        Say("another program keeps " + options.stranger + " objects under the run's keys (process " +
            std::to_string(stranger->Pid()) + ")");
    }
    RaceSchedule race;
    std::vector<int> failed;
    const std::string of = " of " + std::to_string(options.repeat);
    for (int k = options.Racing() ? 0 : 1; k <= options.repeat; ++k)
    {
        if (options.repeat > 1 || options.Racing())
        {
            Say("== repetition " + std::to_string(k) + of + (k == 0 ? " (no race: the event's length)" : ""));
        }
        bool passed = false;
        for (int attempt = 1;; ++attempt)
        {
            Cell cell(options, k, race, stranger.get());
            if (attempt < c_strangerAttempts)
            {
                cell.NotLastAttempt();
            }
            passed = cell.Run();
            if (!passed || !cell.StrangerMissed())
            {
                break;
            }
        }
        if (!passed)
        {
            failed.push_back(k);
            Say("repetition " + std::to_string(k) + of + " failed");
            if (!options.keepGoing)
            {
                break;
            }
        }
    }
    if (options.Racing())
    {
        Say(race.Summary());
    }
    if (options.keepGoing)
    {
        std::string which;
        for (const int k : failed)
        {
            which += " " + std::to_string(k);
        }
        Say("repetitions failed: " + std::to_string(failed.size()) + of + (which.empty() ? "" : " (" + which.substr(1) + ")"));
    }
    // It removes its objects and ends before the result.
    stranger.reset();
    Say(failed.empty() ? "RESULT: PASS" : "RESULT: FAIL");
    return failed.empty() ? 0 : 1;
}
