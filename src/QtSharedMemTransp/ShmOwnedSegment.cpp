#include "QtSharedMemTransp/ShmOwnedSegment.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <fmt/xchar.h>

#include "Utils/FuncRAII.h"
#include "Utils/StringUtils.h"

namespace QtSharedMemTransp
{
    namespace
    {
        constexpr char c_semaphorePrefix[] = "qipc_systemsem_";
        constexpr char c_segmentPrefix[] = "qipc_sharedmemory_";

        // QSharedMemoryPrivate::makePlatformSafeKey of Qt 5 (System V).
        std::string KeyFileOf(const QString& key, const char* prefix)
        {
            QString name = QString::fromLatin1(prefix);
            for (const QChar c : key)
            {
                if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
                {
                    name += c;
                }
            }
            name += QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
            return QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name).toStdString();
        }

        // The text of the error.
        std::wstring ErrorText(int error)
        {
            return Utils::Utf8ToWstring(std::error_code(error, std::generic_category()).message());
        }

        // "<what>: <the text of errno>"; errno is read first.
        std::wstring ErrnoText(const char* what)
        {
            const int error = errno;
            return Utils::Utf8ToWstring(what) + L": " + ErrorText(error);
        }

        // A file's path in a text: its name as the system's bytes, in quotes.
        std::wstring Quoted(const std::string& path)
        {
            return L"'" + QFile::decodeName(QByteArray::fromStdString(path)).toStdWString() + L"'";
        }

        // "<what> <path>: <the text of errno>"; errno is read first.
        std::wstring PathErrnoText(const char* what, const std::string& path)
        {
            const int error = errno;
            return Utils::Utf8ToWstring(what) + L" " + Quoted(path) + L": " + ErrorText(error);
        }

        std::chrono::milliseconds::rep MsSince(std::chrono::steady_clock::time_point began)
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                .count();
        }

        // The process's start time in clock ticks since boot and its state letter, as
        // /proc/<pid>/stat gives them: "pid (command) state ..." with the start time 20 fields after
        // the state (field 22). The command may hold any character, so the fields follow the last ')'.
        struct ProcStat
        {
            char state = '?';
            unsigned long long start = 0;
        };

        std::optional<ProcStat> ParseProcStat(const char* text)
        {
            const char* p = std::strrchr(text, ')');
            if (p == nullptr || p[1] != ' ' || p[2] == '\0')
            {
                return std::nullopt;
            }
            ProcStat stat;
            stat.state = p[2];
            p += 3;
            for (int field = 4; field < 22; ++field)
            {
                p = std::strchr(p + 1, ' ');
                if (p == nullptr)
                {
                    return std::nullopt;
                }
            }
            char* end = nullptr;
            errno = 0;
            stat.start = std::strtoull(p + 1, &end, 10);
            if (errno != 0 || end == p + 1 || (*end != ' ' && *end != '\n' && *end != '\0'))
            {
                return std::nullopt;
            }
            return stat;
        }

        // Reads /proc/<pid>/stat (pid 0: this process's); errno tells why when nothing.
        std::optional<ProcStat> ReadProcStat(pid_t pid)
        {
            char path[40];
            if (pid == 0)
            {
                std::snprintf(path, sizeof path, "/proc/self/stat");
            }
            else
            {
                std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
            }
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd == -1)
            {
                return std::nullopt;
            }
            char text[1024];
            ssize_t size = -1;
            while ((size = ::read(fd, text, sizeof text - 1)) == -1 && errno == EINTR)
            {
            }
            ::close(fd);
            if (size <= 0)
            {
                errno = EIO;
                return std::nullopt;
            }
            text[size] = '\0';
            errno = EIO;
            return ParseProcStat(text);
        }

        // Whether the process pid has ended for good: no such process, one that has ended and waits
        // to be reaped, or (start given) another process under the number, started at another time.
        // What cannot be told (a /proc that hides the process) counts as alive.
        bool ProcessGone(pid_t pid, std::optional<unsigned long long> start = std::nullopt)
        {
            if (pid <= 0)
            {
                return false;
            }
            const std::optional<ProcStat> stat = ReadProcStat(pid);
            if (!stat)
            {
                return errno == ENOENT && ::kill(pid, 0) == -1 && errno == ESRCH;
            }
            return stat->state == 'Z' || stat->state == 'X' || (start && *start != stat->start);
        }

        // This process's start time, when /proc can tell it.
        std::optional<unsigned long long> OwnStart()
        {
            const std::optional<ProcStat> stat = ReadProcStat(0);
            if (!stat)
            {
                return std::nullopt;
            }
            return stat->start;
        }

        // "pid <pid> start <start time>\n" of this process, which the key files it makes carry;
        // empty when /proc cannot tell the start time (the files are then judged as Qt's are).
        std::string OwnIdentity(const std::optional<unsigned long long>& start)
        {
            if (!start)
            {
                return std::string();
            }
            return "pid " + std::to_string(::getpid()) + " start " + std::to_string(*start) + "\n";
        }

        struct Identity
        {
            pid_t pid = 0;
            unsigned long long start = 0;
        };

        // Digits, then the separator; p moves past both. Nothing for no digits or too many.
        std::optional<unsigned long long> TakeNumber(const char*& p, char separator)
        {
            unsigned long long value = 0;
            const char* const first = p;
            while (*p >= '0' && *p <= '9' && p - first < 19)
            {
                value = value * 10 + static_cast<unsigned long long>(*p - '0');
                ++p;
            }
            if (p == first || *p != separator)
            {
                return std::nullopt;
            }
            ++p;
            return value;
        }

        // The identity that a key file made by OwnIdentity's text holds; nothing for any other
        // bytes (an empty file of Qt's, a text cut short by a full disk).
        std::optional<Identity> ReadIdentity(int fd)
        {
            char text[64];
            ssize_t size = -1;
            while ((size = ::pread(fd, text, sizeof text - 1, 0)) == -1 && errno == EINTR)
            {
            }
            if (size <= 0)
            {
                return std::nullopt;
            }
            text[size] = '\0';
            if (std::strncmp(text, "pid ", 4) != 0)
            {
                return std::nullopt;
            }
            const char* p = text + 4;
            const std::optional<unsigned long long> pid = TakeNumber(p, ' ');
            if (!pid || *pid == 0 || *pid > 0x7fffffffULL || std::strncmp(p, "start ", 6) != 0)
            {
                return std::nullopt;
            }
            p += 6;
            const std::optional<unsigned long long> start = TakeNumber(p, '\n');
            if (!start || p != text + size)
            {
                return std::nullopt;
            }
            return Identity{static_cast<pid_t>(*pid), *start};
        }

        // Writes the whole text (best effort: a key file without it is judged as Qt's are).
        void WriteIdentity(int fd, const std::string& identity)
        {
            std::size_t written = 0;
            while (written < identity.size())
            {
                const ssize_t n = ::write(fd, identity.data() + written, identity.size() - written);
                if (n == -1 && errno == EINTR)
                {
                    continue;
                }
                if (n <= 0)
                {
                    return;
                }
                written += static_cast<std::size_t>(n);
            }
        }

        // The key files' folder cannot take a file: said with what the link needs.
        std::wstring FolderHint(int error)
        {
            switch (error)
            {
            case EACCES:
            case EPERM:
            case EROFS:
            case ENOENT:
            case ENOTDIR:
                return L"; the shared-memory link needs a temporary folder this user can write (TMPDIR, else /tmp)";
            default:
                return std::wstring();
            }
        }

        // Whose the entry at path is, as far as it can be told: the reason why a name is taken.
        std::wstring WhoseEntry(const std::string& path)
        {
            struct stat info{};
            if (::lstat(path.c_str(), &info) != 0)
            {
                return L"gone again since";
            }
            if (info.st_uid != ::geteuid())
            {
                return L"another user's, uid " + std::to_wstring(info.st_uid);
            }
            if (!S_ISREG(info.st_mode))
            {
                return L"this user's, not a regular file";
            }
            return L"this user's, made by another process or for another segment of the name";
        }

        // What making a key file came to.
        enum class FileMade
        {
            Made,
            Taken,  // the name holds an entry already: it is another's
            Failed,
        };

        // Makes the key file at path, new, with this process's identity in it; the reason in error
        // otherwise. A name that holds anything already is never taken over.
        FileMade MakeKeyFile(const std::string& path, const char* what, const std::string& identity,
                             std::wstring& error)
        {
            int fd = -1;
            while ((fd = ::open(path.c_str(), O_EXCL | O_CREAT | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0640)) == -1 &&
                   errno == EINTR)
            {
            }
            if (fd == -1)
            {
                const int made = errno;
                if (made == EEXIST)
                {
                    error = Utils::Utf8ToWstring(what) + L" key file " + Quoted(path) + L" is there already (" +
                            WhoseEntry(path) + L")";
                    return FileMade::Taken;
                }
                error = Utils::Utf8ToWstring(what) + L" key file " + Quoted(path) + L": " + ErrorText(made) +
                        FolderHint(made);
                return FileMade::Failed;
            }
            WriteIdentity(fd, identity);
            ::close(fd);
            return FileMade::Made;
        }

        // Every key there is for one folder's device: ftok keeps 16 bits of an inode. A new key
        // file beyond that many can only give a key tried already.
        constexpr int c_keysTried = 1 << 16;

        // The object made (by make, -1 with errno otherwise) under the key of the key file at path,
        // which this process made. When another program's object of the kind has that key, the
        // file gets a new inode, so a new key: new files beside it, each kept until a free key is
        // found, so that the folder cannot give an inode tried before to the next one (it gives a
        // freed inode straight back); the one whose key is free is renamed over the key file (the
        // name never goes missing meanwhile), and the others go. They are hidden files named after
        // the key file ("." and its name, "." and six characters), not key files: nobody looks for
        // them by name. Up to c_keysTried keys, until the deadline. -1, with the reason in error,
        // when no object is made; what was made then is gone again, the key file excepted. (A
        // process killed meanwhile leaves the files beside.)
        int MakeUnderOwnKey(const std::string& path, const char* what, const char* kind, const std::string& identity,
                            std::chrono::steady_clock::time_point deadline, std::wstring& error,
                            const std::function<int(key_t)>& make, const std::function<void(int)>& remove)
        {
            const auto began = std::chrono::steady_clock::now();
            key_t key = ::ftok(path.c_str(), 'Q');
            if (key == -1)
            {
                error = PathErrnoText((std::string(what) + "'s key of").c_str(), path);
                return -1;
            }
            int id = make(key);
            if (id != -1 || errno != EEXIST)
            {
                if (id == -1)
                {
                    error = ErrnoText(what);
                }
                return id;
            }
            std::vector<std::string> aside;
            const Utils::FuncRAII removeAside([&aside]() {
                for (const std::string& file : aside)
                {
                    ::unlink(file.c_str());
                }
            });
            const std::size_t slash = path.rfind('/') + 1;
            const std::string pattern = path.substr(0, slash) + "." + path.substr(slash) + ".XXXXXX";
            int tried = 1;
            for (; tried < c_keysTried && std::chrono::steady_clock::now() < deadline; ++tried)
            {
                std::string candidate = pattern;
                const int fd = ::mkostemp(&candidate[0], O_CLOEXEC);
                if (fd == -1)
                {
                    const int made = errno;
                    error = PathErrnoText((std::string(what) + "'s new key file beside").c_str(), path) +
                            FolderHint(made);
                    return -1;
                }
                aside.push_back(candidate);
                WriteIdentity(fd, identity);
                const bool keyed = ::fchmod(fd, 0640) == 0 && (key = ::ftok(candidate.c_str(), 'Q')) != -1;
                const int keyError = errno;
                ::close(fd);
                if (!keyed)
                {
                    errno = keyError;
                    error = PathErrnoText((std::string(what) + "'s new key file").c_str(), candidate);
                    return -1;
                }
                id = make(key);
                if (id == -1 && errno == EEXIST)
                {
                    continue;
                }
                if (id == -1)
                {
                    error = ErrnoText(what);
                    return -1;
                }
                if (::rename(candidate.c_str(), path.c_str()) != 0)
                {
                    error = PathErrnoText((std::string(what) + "'s new key file").c_str(), candidate);
                    remove(id);
                    return -1;
                }
                aside.pop_back();
                return id;
            }
            error = fmt::format(L"{}: File exists, under each of the {} keys tried in {} ms (new key files beside {}): "
                                L"another program's {} has each",
                                Utils::Utf8ToWstring(what), tried, MsSince(began), Quoted(path),
                                Utils::Utf8ToWstring(kind));
            return -1;
        }

        // How long a Create may take to find a name and keys that are not another's, and how
        // many names it tries (random numbers: a program can make the files of the names to come,
        // but not of these).
        constexpr std::chrono::seconds c_createBound{2};
        constexpr std::size_t c_namesTried = 16;

        // A number no other program can know in advance.
        std::uint32_t RandomNumber()
        {
            std::uint32_t value = 0;
            if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
            {
                return value;
            }
            // No randomness to be had yet (early at boot): the clock's nanoseconds, mixed.
            std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              (static_cast<std::uint64_t>(::getpid()) << 32);
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
            return static_cast<std::uint32_t>(x ^ (x >> 31));
        }

        // Another name of the form of key: key less its last digits, and a random number.
        std::wstring OtherName(const std::wstring& key)
        {
            std::size_t end = key.size();
            while (end > 0 && key[end - 1] >= L'0' && key[end - 1] <= L'9')
            {
                --end;
            }
            return key.substr(0, end) + std::to_wstring(RandomNumber());
        }

        union SemArg
        {
            int val;
            semid_ds* buf;
            unsigned short* array;
        };

        // A scan judges this many entries of the name form at most: each costs a few system calls,
        // and a folder that holds more of them than a handful of sessions leave is not ours to
        // clean up at once. Reading stops after this many entries of any name.
        constexpr int c_reclaimJudged = 256;
        constexpr int c_reclaimRead = 1 << 16;
        // An identity-less key file without an object is an orphan's only after this long: its
        // maker (Qt's QSystemSemaphore, or a writer that could not write its identity) makes the
        // object a moment after the file.
        constexpr time_t c_orphanAgeSeconds = 60;

        enum class KeyKind
        {
            Semaphore,
            Segment,
        };

        // The kind of a key file of the plug-in's naming: a prefix, the link name's letters, then
        // exactly 40 lowercase hex digits; nothing for any other name.
        std::optional<KeyKind> KindOfName(const char* name)
        {
            KeyKind kind = KeyKind::Semaphore;
            std::size_t at = 0;
            if (std::strncmp(name, c_semaphorePrefix, sizeof c_semaphorePrefix - 1) == 0)
            {
                at = sizeof c_semaphorePrefix - 1;
            }
            else if (std::strncmp(name, c_segmentPrefix, sizeof c_segmentPrefix - 1) == 0)
            {
                kind = KeyKind::Segment;
                at = sizeof c_segmentPrefix - 1;
            }
            else
            {
                return std::nullopt;
            }
            if (std::strncmp(name + at, c_linkNameLetters, sizeof c_linkNameLetters - 1) != 0)
            {
                return std::nullopt;
            }
            at += sizeof c_linkNameLetters - 1;
            for (int i = 0; i < 40; ++i, ++at)
            {
                const char c = name[at];
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                {
                    return std::nullopt;
                }
            }
            return name[at] == '\0' ? std::optional<KeyKind>(kind) : std::nullopt;
        }

        // What becomes of one key file: kept, removed alone (no object under its key), or removed
        // with the object of that id. left: kept because the object under its key is not proven
        // the one its maker made.
        struct Verdict
        {
            bool remove = false;
            int id = -1;
            bool left = false;
        };

        // The verdict when the object under the file's key could not be had (error: why): without
        // one, the file goes when its maker is gone (maker given: the caller saw to that) or it is
        // old.
        Verdict WithoutObject(int error, const std::optional<Identity>& maker, bool old)
        {
            return Verdict{error == ENOENT && (maker || old), -1, false};
        }

        constexpr Verdict c_notProven{false, -1, true};

        // maker: the identity in the file, of a process that is gone. old: unchanged for
        // c_orphanAgeSeconds.
        Verdict JudgeSemaphore(key_t key, uid_t euid, const std::optional<Identity>& maker, bool old)
        {
            const int id = ::semget(key, 0, 0);
            if (id == -1)
            {
                return WithoutObject(errno, maker, old);
            }
            // The maker's mark proves the set its own: the last operator on the mark and its value
            // (GETPID of the lock itself names whoever used it last, not its maker).
            semid_ds info{};
            SemArg arg;
            arg.buf = &info;
            if (!maker || ::semctl(id, 0, IPC_STAT, arg) == -1 || info.sem_perm.uid != euid ||
                info.sem_perm.cuid != euid || (info.sem_perm.mode & 0777) != 0600 ||
                info.sem_nsems != static_cast<unsigned long>(c_lockSemaphores) ||
                ::semctl(id, c_lockMarkAt, GETPID) != maker->pid ||
                ::semctl(id, c_lockMarkAt, GETVAL) != LockMark(maker->start))
            {
                return c_notProven;
            }
            // The last to operate on the lock: a live one may still use it (a QSharedMemory peer
            // of the session between its detach and its end). A process that holds it and was not
            // the last may still lose it: Qt's QSystemSemaphore makes a new one at its next
            // operation.
            const int last = ::semctl(id, 0, GETPID);
            if (last == -1 || (last != 0 && !ProcessGone(last)))
            {
                return Verdict{};
            }
            return Verdict{true, id, false};
        }

        Verdict JudgeSegment(key_t key, uid_t euid, const std::optional<Identity>& maker, bool old)
        {
            const int id = ::shmget(key, 0, 0);
            if (id == -1)
            {
                return WithoutObject(errno, maker, old);
            }
            shmid_ds info{};
            if (!maker || ::shmctl(id, IPC_STAT, &info) == -1 || info.shm_perm.uid != euid ||
                info.shm_perm.cuid != euid || (info.shm_perm.mode & 0777) != 0600 || info.shm_cpid != maker->pid)
            {
                return c_notProven;
            }
            // Made by the maker's number: unless that number is someone's again now, and while
            // nobody uses it.
            if (info.shm_nattch != 0 || !ProcessGone(info.shm_cpid) ||
                (info.shm_lpid != 0 && !ProcessGone(info.shm_lpid)))
            {
                return Verdict{};
            }
            return Verdict{true, id, false};
        }

        // The verdict on a key file opened as fd, whose name had the status named.
        Verdict JudgeKeyFile(int fd, const struct stat& named, KeyKind kind, uid_t euid, time_t now)
        {
            struct stat opened{};
            if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            {
                return Verdict{};
            }
            // A live maker's file is left whatever its object: its session runs, or its Create is
            // under way and its object comes next.
            const std::optional<Identity> maker = ReadIdentity(fd);
            if (maker && !ProcessGone(maker->pid, maker->start))
            {
                return Verdict{};
            }
            // The key of the file opened, not of whatever the name holds by now.
            char self[48];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            const key_t key = ::ftok(self, 'Q');
            if (key == -1)
            {
                return Verdict{};
            }
            const bool old = now - named.st_mtime >= c_orphanAgeSeconds;
            return kind == KeyKind::Semaphore ? JudgeSemaphore(key, euid, maker, old) : JudgeSegment(key, euid, maker, old);
        }

        // Judges one entry of the name form and removes what is stale; any failing step leaves it.
        void ReclaimEntry(int folder, const std::string& folderPath, const char* name, KeyKind kind, uid_t euid,
                          time_t now, Reclaimed& counts)
        {
            struct stat named{};
            if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
                named.st_uid != euid)
            {
                return;
            }
            const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd == -1)
            {
                return;
            }
            const Verdict verdict = JudgeKeyFile(fd, named, kind, euid, now);
            ::close(fd);
            if (verdict.left && counts.left++ == 0)
            {
                counts.firstLeft = std::string(folderPath) + "/" + name;
            }
            if (!verdict.remove)
            {
                return;
            }
            if (verdict.id != -1)
            {
                const int removed = kind == KeyKind::Semaphore ? ::semctl(verdict.id, 0, IPC_RMID)
                                                                : ::shmctl(verdict.id, IPC_RMID, nullptr);
                if (removed != 0)
                {
                    return;
                }
                ++counts.objects;
            }
            // The name may have been given to a new file meanwhile: only the file judged goes.
            struct stat again{};
            if (::fstatat(folder, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == named.st_dev &&
                again.st_ino == named.st_ino && ::unlinkat(folder, name, 0) == 0)
            {
                ++counts.files;
            }
        }

        // The temporary folder as QDir::tempPath names it now, as the system's bytes.
        std::string TempFolder()
        {
            return QFile::encodeName(QDir::tempPath()).toStdString();
        }
    }  // namespace

    Reclaimed ReclaimStaleKeyFiles(const std::string& folder)
    {
        Reclaimed counts;
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd == -1)
        {
            return counts;
        }
        DIR* const dir = ::fdopendir(folderFd);
        if (dir == nullptr)
        {
            ::close(folderFd);
            return counts;
        }
        const uid_t euid = ::geteuid();
        const time_t now = std::time(nullptr);
        for (int read = 0; read < c_reclaimRead && counts.judged < c_reclaimJudged; ++read)
        {
            const dirent* const entry = ::readdir(dir);
            if (entry == nullptr)
            {
                break;
            }
            if (const std::optional<KeyKind> kind = KindOfName(entry->d_name))
            {
                ++counts.judged;
                ReclaimEntry(folderFd, folder, entry->d_name, *kind, euid, now, counts);
            }
        }
        ::closedir(dir);
        return counts;
    }

    KeyFiles KeyFilesOf(const std::wstring& key)
    {
        KeyFiles files;
        if (!key.empty())
        {
            const QString qkey = QString::fromStdWString(key);
            files.segment = KeyFileOf(qkey, c_segmentPrefix);
            files.semaphore = KeyFileOf(qkey, c_semaphorePrefix);
        }
        return files;
    }

    std::unique_ptr<OwnedSegment> OwnedSegment::Create(const std::wstring& key, std::size_t size, std::wstring& error)
    {
        return Create(key, size, error, Settings());
    }

    std::unique_ptr<OwnedSegment> OwnedSegment::Create(const std::wstring& key, std::size_t size, std::wstring& error,
                                                       const Settings& settings)
    {
        if (key.empty())
        {
            error = L"the name is empty";
            return nullptr;
        }
        const auto began = std::chrono::steady_clock::now();
        const auto deadline = began + c_createBound;
        // Before this side makes anything: nothing of its own can be taken for a stale one.
        const std::string folder = TempFolder();
        const Reclaimed reclaimed = ReclaimStaleKeyFiles(folder);
        static std::atomic<bool> s_leftSaid{false};
        if (reclaimed.left > 0 && settings.notice && !s_leftSaid.exchange(true))
        {
            settings.notice(fmt::format(L"the temporary folder {} holds {} key file(s) of the link's naming whose System V "
                                        L"object is not proven left by a process of this user that ended (another "
                                        L"program's under the same key, or Qt's lock): left as they are, for one {}",
                                        Quoted(folder), reclaimed.left, Quoted(reclaimed.firstLeft)));
        }
        // Written into each key file before the object keyed by it is made, so that a concurrent
        // reclaim in another process sees a live maker from the start.
        const std::optional<unsigned long long> start = OwnStart();
        const std::string identity = OwnIdentity(start);
        std::vector<std::wstring> taken;  // the names that were another's, and why the first was
        std::wstring firstTaken;
        std::wstring name = key;
        for (;;)
        {
            std::unique_ptr<OwnedSegment> segment(new OwnedSegment(name));
            std::wstring why;
            // A failure leaves the object to undo what it made.
            const Outcome outcome = segment->Make(size, identity, start.value_or(0), deadline, why);
            if (outcome == Outcome::Made)
            {
                if (!taken.empty() && settings.notice)
                {
                    settings.notice(fmt::format(L"the name '{}' is another's: {}{}; the link takes the name '{}'",
                                                taken.front(), firstTaken,
                                                taken.size() > 1 ? fmt::format(L" (and {} names more)", taken.size() - 1)
                                                                 : std::wstring(),
                                                name));
                }
                return segment;
            }
            if (outcome == Outcome::Failed)
            {
                error = why;
                return nullptr;
            }
            if (taken.empty())
            {
                firstTaken = why;
            }
            taken.push_back(name);
            if (!settings.otherNameWhenTaken || taken.size() >= c_namesTried ||
                std::chrono::steady_clock::now() >= deadline)
            {
                error = why;
                if (taken.size() > 1)
                {
                    error += fmt::format(L"; {} names tried in {} ms, from '{}' to '{}', each another's", taken.size(),
                                         MsSince(began), taken.front(), taken.back());
                }
                return nullptr;
            }
            name = OtherName(key);
        }
    }

    OwnedSegment::Outcome OwnedSegment::Make(std::size_t size, const std::string& identity, unsigned long long start,
                                             std::chrono::steady_clock::time_point deadline, std::wstring& error)
    {
        m_files = KeyFilesOf(m_name);
        const auto notMade = [](FileMade made) { return made == FileMade::Taken ? Outcome::NameTaken : Outcome::Failed; };
        const FileMade lockFile = MakeKeyFile(m_files.semaphore, "the lock's", identity, error);
        if (lockFile != FileMade::Made)
        {
            return notMade(lockFile);
        }
        m_madeSemaphoreFile = true;
        // The lock is made here, under a key of its own: a stranger's lock under the key, which may
        // be held for good, is never used.
        m_semaphoreId = MakeUnderOwnKey(
            m_files.semaphore, "the lock", "semaphore", identity, deadline, error,
            [](key_t key) { return ::semget(key, c_lockSemaphores, 0600 | IPC_CREAT | IPC_EXCL); },
            [](int id) { ::semctl(id, 0, IPC_RMID); });
        if (m_semaphoreId == -1)
        {
            return Outcome::Failed;
        }
        // The mark first: a set without it is not proven ours.
        SemArg value;
        value.val = LockMark(start);
        if (::semctl(m_semaphoreId, c_lockMarkAt, SETVAL, value) == -1)
        {
            error = ErrnoText("the lock's mark");
            return Outcome::Failed;
        }
        value.val = 1;
        if (::semctl(m_semaphoreId, 0, SETVAL, value) == -1)
        {
            error = ErrnoText("the lock's value");
            return Outcome::Failed;
        }
        // The segment is made and mapped under the lock, as a peer's QSharedMemory attaches and
        // detaches under it: a peer that finds the segment before this side has mapped it and
        // detaches again would remove it, as the last one to leave. A lock held elsewhere for long
        // is a failure, not a wait for good.
        const timespec lockWait{2, 0};
        sembuf take{0, -1, SEM_UNDO};
        int taken = -1;
        while ((taken = ::semtimedop(m_semaphoreId, &take, 1, &lockWait)) == -1 && errno == EINTR)
        {
        }
        if (taken == -1)
        {
            error = ErrnoText("the lock's acquisition");
            return Outcome::Failed;
        }
        struct Release
        {
            int id;
            ~Release()
            {
                sembuf give{0, 1, SEM_UNDO};
                ::semop(id, &give, 1);
            }
        } const release{m_semaphoreId};

        const FileMade segmentFile = MakeKeyFile(m_files.segment, "the segment's", identity, error);
        if (segmentFile != FileMade::Made)
        {
            return notMade(segmentFile);
        }
        m_madeSegmentFile = true;
        m_segmentId = MakeUnderOwnKey(
            m_files.segment, "the segment", "segment", identity, deadline, error,
            [size](key_t key) { return ::shmget(key, size, 0600 | IPC_CREAT | IPC_EXCL); },
            [](int id) { ::shmctl(id, IPC_RMID, nullptr); });
        if (m_segmentId == -1)
        {
            return Outcome::Failed;
        }
        void* const data = ::shmat(m_segmentId, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1))
        {
            error = ErrnoText("the segment's mapping");
            return Outcome::Failed;
        }
        m_data = static_cast<std::uint8_t*>(data);
        m_size = size;
        return Outcome::Made;
    }

    OwnedSegment::~OwnedSegment()
    {
        ReleaseName();
        if (m_data != nullptr)
        {
            ::shmdt(m_data);
        }
    }

    void OwnedSegment::ReleaseName()
    {
        // Only what was made here goes: a key file of the name that was there is another's.
        if (m_madeSegmentFile)
        {
            ::unlink(m_files.segment.c_str());
        }
        if (m_segmentId != -1)
        {
            ::shmctl(m_segmentId, IPC_RMID, nullptr);
        }
        m_segmentId = -1;
        m_madeSegmentFile = false;
        // The lock is needed only to attach and to detach by the name, and nobody attaches any
        // more; a peer that detaches later makes a lock of its own and removes it again.
        if (m_semaphoreId != -1)
        {
            ::semctl(m_semaphoreId, 0, IPC_RMID);
        }
        if (m_madeSemaphoreFile)
        {
            ::unlink(m_files.semaphore.c_str());
        }
        m_semaphoreId = -1;
        m_madeSemaphoreFile = false;
    }

    std::unique_ptr<AttachedSegment> AttachedSegment::Attach(const std::wstring& key, std::wstring& error)
    {
        if (key.empty())
        {
            error = L"the name is empty";
            return nullptr;
        }
        // The key as a QSharedMemory of the name takes it; shmget with the access a read-write one
        // asks for.
        const key_t segmentKey = ::ftok(KeyFilesOf(key).segment.c_str(), 'Q');
        if (segmentKey == -1)
        {
            error = ErrnoText("the segment's key file");
            return nullptr;
        }
        const int id = ::shmget(segmentKey, 0, 0600);
        if (id == -1)
        {
            error = ErrnoText("the segment");
            return nullptr;
        }
        shmid_ds info{};
        if (::shmctl(id, IPC_STAT, &info) == -1)
        {
            error = ErrnoText("the segment's size");
            return nullptr;
        }
        void* const data = ::shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1))
        {
            error = ErrnoText("the segment's mapping");
            return nullptr;
        }
        return std::unique_ptr<AttachedSegment>(
            new AttachedSegment(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(info.shm_segsz)));
    }

    AttachedSegment::~AttachedSegment()
    {
        ::shmdt(m_data);
    }
}  // namespace QtSharedMemTransp
