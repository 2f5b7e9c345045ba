#include "QtSharedMemTransp/ShmOwnedSegment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>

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

        // "<what><more>: <the text of errno>"; errno is read first.
        std::wstring ErrnoText(const char* what, const char* more = "")
        {
            const int error = errno;
            return Utils::Utf8ToWstring(std::string(what) + more + ": " +
                                        std::error_code(error, std::generic_category()).message());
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

        // "pid <pid> start <start time>\n" of this process, which the key files it makes carry;
        // empty when /proc cannot tell the start time (the files are then judged as Qt's are).
        std::string OwnIdentity()
        {
            const std::optional<ProcStat> stat = ReadProcStat(0);
            if (!stat)
            {
                return std::string();
            }
            return "pid " + std::to_string(::getpid()) + " start " + std::to_string(stat->start) + "\n";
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

        // The System V key of a key file, which is made, with this process's identity in it, when it
        // is not there yet (made tells); -1, with the reason in error, when neither works.
        key_t KeyOf(const std::string& path, const char* what, const std::string& identity, bool& made,
                    std::wstring& error)
        {
            const int fd = ::open(path.c_str(), O_EXCL | O_CREAT | O_RDWR | O_CLOEXEC, 0640);
            if (fd == -1 && errno != EEXIST)
            {
                error = ErrnoText(what, " key file");
                return -1;
            }
            if (fd != -1)
            {
                WriteIdentity(fd, identity);
                ::close(fd);
                made = true;
            }
            const key_t key = ::ftok(path.c_str(), 'Q');
            if (key == -1)
            {
                error = ErrnoText(what, " key");
            }
            return key;
        }

        // A new inode under the key file's name, so a new key: a temporary file of the folder,
        // renamed over it (the name never goes missing meanwhile). -1 with the reason in error
        // when that fails.
        key_t RenewKeyFile(const std::string& path, const std::string& identity, std::wstring& error)
        {
            std::string temporary = path + ".XXXXXX";
            const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
            if (fd == -1)
            {
                error = ErrnoText("the new key file");
                return -1;
            }
            WriteIdentity(fd, identity);
            const bool renamed = ::fchmod(fd, 0640) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
            const int renameError = errno;
            ::close(fd);
            if (!renamed)
            {
                ::unlink(temporary.c_str());
                errno = renameError;
                error = ErrnoText("the new key file");
                return -1;
            }
            const key_t key = ::ftok(path.c_str(), 'Q');
            if (key == -1)
            {
                error = ErrnoText("the key");
            }
            return key;
        }

        // ftok keeps 16 bits of an inode: a handful of new key files is enough to leave a
        // stranger's key, and more would only hide a folder that keeps giving the same inode.
        constexpr int c_keyRenewals = 8;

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
        // with the object of that id.
        struct Verdict
        {
            bool remove = false;
            int id = -1;
        };

        // makerGone: the file's identity names a process that is gone. old: unchanged for
        // c_orphanAgeSeconds. Without an object, the file goes when either holds.
        Verdict JudgeSemaphore(key_t key, uid_t euid, bool makerGone, bool old)
        {
            const int id = ::semget(key, 0, 0);
            if (id == -1)
            {
                return Verdict{errno == ENOENT && (makerGone || old), -1};
            }
            semid_ds info{};
            SemArg arg;
            arg.buf = &info;
            if (::semctl(id, 0, IPC_STAT, arg) == -1 || info.sem_perm.uid != euid || info.sem_perm.cuid != euid ||
                (info.sem_perm.mode & 0777) != 0600 || info.sem_nsems != 1)
            {
                return Verdict{};
            }
            // The last to operate on it: a live one may still use it (a peer of a live session under
            // a colliding key, a media host between its detach and its end). None yet: its maker is
            // between making it and setting its value, which an old file or a gone maker rules out.
            // A process that holds it and was not the last may still lose it: Qt's QSystemSemaphore
            // makes a new one at its next operation.
            const int last = ::semctl(id, 0, GETPID);
            if (last == -1 || (last == 0 ? !(makerGone || old) : !ProcessGone(last)))
            {
                return Verdict{};
            }
            return Verdict{true, id};
        }

        Verdict JudgeSegment(key_t key, uid_t euid, bool makerGone, bool old)
        {
            const int id = ::shmget(key, 0, 0);
            if (id == -1)
            {
                return Verdict{errno == ENOENT && (makerGone || old), -1};
            }
            shmid_ds info{};
            if (::shmctl(id, IPC_STAT, &info) == -1 || info.shm_perm.uid != euid || info.shm_perm.cuid != euid ||
                (info.shm_perm.mode & 0777) != 0600 || info.shm_nattch != 0 || !ProcessGone(info.shm_cpid) ||
                (info.shm_lpid != 0 && !ProcessGone(info.shm_lpid)))
            {
                return Verdict{};
            }
            return Verdict{true, id};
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
            return kind == KeyKind::Semaphore ? JudgeSemaphore(key, euid, maker.has_value(), old)
                                              : JudgeSegment(key, euid, maker.has_value(), old);
        }

        // Judges one entry of the name form and removes what is stale; any failing step leaves it.
        void ReclaimEntry(int folder, const char* name, KeyKind kind, uid_t euid, time_t now, Reclaimed& counts)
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
                ReclaimEntry(folderFd, entry->d_name, *kind, euid, now, counts);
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
        std::unique_ptr<OwnedSegment> segment(new OwnedSegment);
        OwnedSegment& s = *segment;
        s.m_files = KeyFilesOf(key);
        if (key.empty())
        {
            error = L"the name is empty";
            return nullptr;
        }
        // Before this side makes anything: nothing of its own can be taken for a stale one.
        ReclaimStaleKeyFiles(TempFolder());
        // Written into each key file before the object keyed by it is made, so that a concurrent
        // reclaim in another process sees a live maker from the start.
        const std::string identity = OwnIdentity();
        // From here on a failure leaves the object to undo what it made.
        const key_t semaphoreKey = KeyOf(s.m_files.semaphore, "the lock's", identity, s.m_madeSemaphoreFile, error);
        if (semaphoreKey == -1)
        {
            return nullptr;
        }
        // One the peer made under its own key file is used as it is (the peer then removes it). A
        // key file made here names nobody else's lock: a semaphore under its key is a stranger's,
        // as for the segment below, and a new key file gets a key of its own rather than the
        // stranger's lock, which may be held for good.
        key_t lockKey = semaphoreKey;
        int made = ::semget(lockKey, 1, 0600 | IPC_CREAT | IPC_EXCL);
        for (int renewals = 0; made == -1 && errno == EEXIST && s.m_madeSemaphoreFile && renewals < c_keyRenewals;
             ++renewals)
        {
            if ((lockKey = RenewKeyFile(s.m_files.semaphore, identity, error)) == -1)
            {
                return nullptr;
            }
            made = ::semget(lockKey, 1, 0600 | IPC_CREAT | IPC_EXCL);
        }
        int lockId = made;
        if (made != -1)
        {
            s.m_semaphoreId = made;
            SemArg value;
            value.val = 1;
            if (::semctl(made, 0, SETVAL, value) == -1)
            {
                error = ErrnoText("the lock's value");
                return nullptr;
            }
        }
        else if (errno != EEXIST || s.m_madeSemaphoreFile || (lockId = ::semget(lockKey, 1, 0600 | IPC_CREAT)) == -1)
        {
            error = ErrnoText("the lock");
            return nullptr;
        }
        // The segment is made and mapped under the lock, as a peer's QSharedMemory attaches and
        // detaches under it: a peer that finds the segment before this side has mapped it and
        // detaches again would remove it, as the last one to leave. A lock held elsewhere for long
        // (another program's semaphore under a colliding key) is a failure, not a wait for good.
        const timespec lockWait{2, 0};
        sembuf take{0, -1, SEM_UNDO};
        int taken = -1;
        while ((taken = ::semtimedop(lockId, &take, 1, &lockWait)) == -1 && errno == EINTR)
        {
        }
        if (taken == -1)
        {
            error = ErrnoText("the lock's acquisition");
            return nullptr;
        }
        struct Release
        {
            int id;
            ~Release()
            {
                sembuf give{0, 1, SEM_UNDO};
                ::semop(id, &give, 1);
            }
        } const release{lockId};

        key_t segmentKey = KeyOf(s.m_files.segment, "the", identity, s.m_madeSegmentFile, error);
        if (segmentKey == -1)
        {
            return nullptr;
        }
        s.m_segmentId = ::shmget(segmentKey, size, 0600 | IPC_CREAT | IPC_EXCL);
        // A key file made here names nobody else's segment: a segment under its key is a
        // stranger's whose key file's inode agrees with ours in the bits ftok keeps. (A key file
        // that was there names another owner of the name, which is refused.)
        for (int renewals = 0; s.m_segmentId == -1 && errno == EEXIST && s.m_madeSegmentFile && renewals < c_keyRenewals;
             ++renewals)
        {
            if ((segmentKey = RenewKeyFile(s.m_files.segment, identity, error)) == -1)
            {
                return nullptr;
            }
            s.m_segmentId = ::shmget(segmentKey, size, 0600 | IPC_CREAT | IPC_EXCL);
        }
        if (s.m_segmentId == -1)
        {
            error = ErrnoText("the segment");
            return nullptr;
        }
        void* const data = ::shmat(s.m_segmentId, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1))
        {
            error = ErrnoText("the segment's mapping");
            return nullptr;
        }
        s.m_data = static_cast<std::uint8_t*>(data);
        s.m_size = size;
        return segment;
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
        // The key file goes with a segment made under it (as a QSharedMemory's does), and else only
        // when it was made here.
        if (m_segmentId != -1 || m_madeSegmentFile)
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
        // more; a peer that detaches later makes a lock of its own and removes it again. One that
        // was there before is its maker's to remove.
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
