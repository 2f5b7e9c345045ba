// sysvstranger: another program's System V objects under the keys of a run's key files, as a
// program of the same user that keeps Qt's locks or segments beside ours would have them by chance
// (a key keeps 16 bits of a file's inode, so any object of the machine may have the key of a key
// file of ours). It watches folders for the key files a QSharedMemory's name has, and under the key
// of each new one it makes an object that the run never uses, exclusively and with mode 0600, as Qt
// makes its own: under a segment's key file ("qipc_sharedmemory_*") a lock, under a lock's key file
// ("qipc_systemsem_*") a segment. A check that takes an object for the run's by its key finds
// these, counts them as left by the run and removes them.
//
//     sysvstranger KINDS        KINDS: a comma list of
//         lock      a semaphore of value 1 (a lock nobody holds) under each segment key file's key
//         held      the same of value 0 (a lock its holder has taken)
//         segment   a segment of 4096 bytes under each lock key file's key
//
// Commands, one a line on its standard input:
//     watch DIR   from now on DIR and the folders made in it (three levels down), and the key files
//                 already there; answers "watching DIR"
//     report      each object made since the last report, whether it is as it was made,
//                 "object <kind> <id> key <key> <value|attached> <n> under <file>: kept" or
//                 "...: LOST (<what became of it>)"; each key file since the last report under
//                 whose key an object of the kind was there already (another program's, or its own
//                 made for another file of the same key), "taken (<kind>) key <key> under <file>:
//                 <shm|sem> <id> of process <maker>"; then
//                 "report made <n> kept <n> lock <n> held <n> segment <n> taken <n> taken-lock <n>
//                 taken-held <n> taken-segment <n>"; then removes the objects it made
// It says "ready <pid>" first, "made ..." for each object and "taken ..." for each key found taken. At the end of its input, at SIGTERM,
// SIGINT or SIGHUP, and after an hour at the latest it removes every object it made and ends: it
// leaves nothing, however the test that started it ends (short of a SIGKILL of its own).
// Exit code 0; 2 for unusable arguments.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/SysvObjects.h"

namespace
{
    namespace Sysv = TestSupport::Sysv;

    constexpr char c_segmentKeyFile[] = "qipc_sharedmemory_";
    constexpr char c_lockKeyFile[] = "qipc_systemsem_";
    constexpr int c_depth = 3;
    constexpr auto c_lifetime = std::chrono::hours(1);

    struct Made
    {
        Sysv::Object object;  // as made
        std::string kind;     // "lock", "held" or "segment"
        std::string file;
    };

    // A key file under whose key an object of the kind was there already.
    struct Taken
    {
        std::string kind;  // as Made's
        std::string line;  // as reported
    };

    void Say(const std::string& line)
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    bool StartsWith(const std::string& text, const char* prefix)
    {
        return text.compare(0, std::strlen(prefix), prefix) == 0;
    }

    class Stranger
    {
    public:
        Stranger(bool lock, bool held, bool segment) : m_lock(lock), m_held(held), m_segment(segment) {}

        ~Stranger() { RemoveAll(m_made); }

        bool Open()
        {
            m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            return m_inotify != -1;
        }
        int Fd() const { return m_inotify; }

        void Watch(const std::string& folder, int depth)
        {
            const int wd = ::inotify_add_watch(m_inotify, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            if (wd == -1)
            {
                return;
            }
            m_folders[wd] = {folder, depth};
            // What was there before the watch.
            DIR* dir = ::opendir(folder.c_str());
            std::vector<std::pair<std::string, bool>> entries;
            while (dir != nullptr)
            {
                const dirent* entry = ::readdir(dir);
                if (entry == nullptr)
                {
                    break;
                }
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                {
                    entries.emplace_back(name, entry->d_type == DT_DIR);
                }
            }
            if (dir != nullptr)
            {
                ::closedir(dir);
            }
            for (const auto& [name, isDir] : entries)
            {
                Take(folder, depth, name, isDir);
            }
        }

        // Reads the folders' events.
        void Events()
        {
            alignas(inotify_event) char buffer[16384];
            for (;;)
            {
                const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
                if (n <= 0)
                {
                    return;
                }
                for (ssize_t at = 0; at < n;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    const auto folder = m_folders.find(event->wd);
                    if (folder != m_folders.end() && event->len > 0)
                    {
                        // Copied: a new watch may change the map.
                        const std::string path = folder->second.first;
                        const int depth = folder->second.second;
                        Take(path, depth, event->name, (event->mask & IN_ISDIR) != 0);
                    }
                }
            }
        }

        void Report()
        {
            int kept = 0;
            std::map<std::string, int> kinds = {{"lock", 0}, {"held", 0}, {"segment", 0}};
            for (const Made& m : m_made)
            {
                ++kinds[m.kind];
                const std::optional<Sysv::Object> now = Sysv::Stat(m.object.kind, m.object.id);
                std::string fate;
                if (!now || now->key != m.object.key)
                {
                    fate = "LOST (removed)";
                }
                else if (m.object.kind == Sysv::Kind::Semaphore && now->count != m.object.count)
                {
                    fate = "LOST (its value is " + std::to_string(now->count) + ")";
                }
                else if (now->uid != m.object.uid || now->mode != m.object.mode)
                {
                    fate = "LOST (its owner or mode changed)";
                }
                else
                {
                    fate = "kept";
                    ++kept;
                }
                Say("object " + Describe(m) + ": " + fate);
            }
            std::map<std::string, int> taken = {{"lock", 0}, {"held", 0}, {"segment", 0}};
            for (const Taken& t : m_taken)
            {
                ++taken[t.kind];
                Say(t.line);
            }
            Say("report made " + std::to_string(m_made.size()) + " kept " + std::to_string(kept) + " lock " +
                std::to_string(kinds["lock"]) + " held " + std::to_string(kinds["held"]) + " segment " +
                std::to_string(kinds["segment"]) + " taken " + std::to_string(m_taken.size()) + " taken-lock " +
                std::to_string(taken["lock"]) + " taken-held " + std::to_string(taken["held"]) + " taken-segment " +
                std::to_string(taken["segment"]));
            RemoveAll(m_made);
            m_made.clear();
            m_taken.clear();
        }

    private:
        static std::string Describe(const Made& m)
        {
            return m.object.Describe() + (m.object.kind == Sysv::Kind::Semaphore ? " value " : " attached ") +
                   std::to_string(m.object.count) + " (" + m.kind + ") under " + m.file;
        }

        static void RemoveAll(const std::vector<Made>& made)
        {
            for (const Made& m : made)
            {
                Sysv::Remove(m.object);
            }
        }

        void Take(const std::string& folder, int depth, const std::string& name, bool isDir)
        {
            const std::string path = folder + "/" + name;
            if (isDir)
            {
                if (depth < c_depth)
                {
                    Watch(path, depth + 1);
                }
                return;
            }
            if (StartsWith(name, c_segmentKeyFile) && (m_lock || m_held))
            {
                MakeLock(path, m_held ? 0 : 1);
            }
            else if (StartsWith(name, c_lockKeyFile) && m_segment)
            {
                MakeSegment(path);
            }
        }

        void MakeLock(const std::string& file, int value)
        {
            const key_t key = ::ftok(file.c_str(), 'Q');
            const int id = key == -1 ? -1 : ::semget(key, 1, 0600 | IPC_CREAT | IPC_EXCL);
            if (id == -1)
            {
                // The file went, or an object has the key already.
                NoteTaken(Sysv::Kind::Semaphore, key, value == 0 ? "held" : "lock", file);
                return;
            }
            union
            {
                int val;
                semid_ds* buf;
            } arg;
            arg.val = value;
            if (::semctl(id, 0, SETVAL, arg) != 0)
            {
                ::semctl(id, 0, IPC_RMID);
                return;
            }
            Note(Sysv::Kind::Semaphore, id, value == 0 ? "held" : "lock", file);
        }

        void MakeSegment(const std::string& file)
        {
            const key_t key = ::ftok(file.c_str(), 'Q');
            const int id = key == -1 ? -1 : ::shmget(key, 4096, 0600 | IPC_CREAT | IPC_EXCL);
            if (id != -1)
            {
                Note(Sysv::Kind::Segment, id, "segment", file);
            }
            else
            {
                NoteTaken(Sysv::Kind::Segment, key, "segment", file);
            }
        }

        // The key had an object of the kind already when the file came (errno: EEXIST): another
        // program's, which stands for the one that could not be made; or its own, of another file.
        void NoteTaken(Sysv::Kind kind, key_t key, const char* what, const std::string& file)
        {
            if (key == -1 || errno != EEXIST)
            {
                return;
            }
            const std::optional<Sysv::Object> there = Sysv::ByKey(kind, key);
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
            const std::string line = std::string("taken (") + what + ") key " + hex + " under " + file + ": " +
                                     (there ? std::string(Sysv::KindName(kind)) + " " + std::to_string(there->id) +
                                                  " of process " + std::to_string(there->maker)
                                            : std::string("an object that may not be looked at"));
            m_taken.push_back({what, line});
            Say(line);
        }

        void Note(Sysv::Kind kind, int id, const char* what, const std::string& file)
        {
            const std::optional<Sysv::Object> object = Sysv::Stat(kind, id);
            if (!object)
            {
                return;
            }
            m_made.push_back({*object, what, file});
            Say("made " + Describe(m_made.back()));
        }

        const bool m_lock;
        const bool m_held;
        const bool m_segment;
        int m_inotify = -1;
        std::map<int, std::pair<std::string, int>> m_folders;
        std::vector<Made> m_made;
        std::vector<Taken> m_taken;
    };
}  // namespace

int main(int argc, char** argv)
{
    bool lock = false, held = false, segment = false;
    std::istringstream kinds(argc == 2 ? argv[1] : "");
    std::string kind;
    bool usable = argc == 2;
    while (std::getline(kinds, kind, ','))
    {
        lock = lock || kind == "lock";
        held = held || kind == "held";
        segment = segment || kind == "segment";
        usable = usable && (kind == "lock" || kind == "held" || kind == "segment");
    }
    if (!usable || (lock && held) || !(lock || held || segment))
    {
        std::fprintf(stderr, "usage: sysvstranger lock|held[,segment] | segment\n");
        return 2;
    }
    // The signals that end it come through a descriptor; a reader of its output that is gone is no
    // reason to end before its objects are removed.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
    {
        sigaddset(&ending, s);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    Stranger stranger(lock, held, segment);
    if (signals == -1 || !stranger.Open())
    {
        std::fprintf(stderr, "sysvstranger: %s\n", std::strerror(errno));
        return 1;
    }
    Say("ready " + std::to_string(::getpid()));
    const auto deadline = std::chrono::steady_clock::now() + c_lifetime;
    std::string input;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            break;
        }
        pollfd fds[3] = {{0, POLLIN, 0}, {stranger.Fd(), POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60000))) == -1 && errno != EINTR)
        {
            break;
        }
        // The folders first: a key file made before a command is taken before the command.
        if ((fds[1].revents & POLLIN) != 0)
        {
            stranger.Events();
        }
        if (fds[2].revents != 0)
        {
            break;
        }
        if (fds[0].revents == 0)
        {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0)
        {
            break;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n'))
        {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (StartsWith(line, "watch "))
            {
                stranger.Watch(line.substr(6), 0);
                Say("watching " + line.substr(6));
            }
            else if (line == "report")
            {
                stranger.Events();
                stranger.Report();
            }
        }
    }
    return 0;
}
