#pragma once

// The machine's System V segments and semaphore sets as the tests see them. The system keeps them for
// every program of the machine, and a key says nothing of whose an object is: the key of a key
// file (ftok) keeps 16 bits of its inode, so another program's object may have the key of a file
// of ours. What tells who made an object is its maker, as the kernel keeps it:
// - a segment: the process that made it (shm_cpid);
// - a semaphore set: the last process that operated on its first semaphore (sempid), 0 until one
//   did. The makers of this system's locks (Qt's and the link's) give the value at once after
//   making the set, which makes them its first operator.
// A maker is a process number, which the system gives again to a later process: who judges by it
// pairs it with a process known to be of its own at the right time.
//
//     for (const TestSupport::Sysv::Object& o : TestSupport::Sysv::List(TestSupport::Sysv::Kind::Semaphore))
//         if (o.maker == child) ...
//     TestSupport::Sysv::Remove(o);   // only while o.id still names that object

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport::Sysv
{
    enum class Kind
    {
        Segment,
        Semaphore,
    };

    // "shm" or "sem", as /proc/sysvipc names them.
    inline const char* KindName(Kind kind)
    {
        return kind == Kind::Segment ? "shm" : "sem";
    }

    struct Object
    {
        Kind kind = Kind::Segment;
        int id = -1;
        key_t key = 0;
        uid_t uid = 0;
        uid_t cuid = 0;
        unsigned mode = 0;  // the permission bits
        // A segment's maker; a semaphore set's last operator (0: none yet).
        pid_t maker = 0;
        // A segment's processes attached; a semaphore's value.
        long count = 0;
        std::time_t ctime = 0;  // made, or last changed by a control call

        // "shm 123 key 0x5104abcd"
        std::string Describe() const
        {
            char key[16];
            std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(this->key));
            return std::string(KindName(kind)) + " " + std::to_string(id) + " key " + key;
        }
    };

    namespace Detail
    {
        union SemArg
        {
            int val;
            semid_ds* buf;
            unsigned short* array;
        };
    }  // namespace Detail

    // The object of that id now, if there is one and it may be looked at.
    inline std::optional<Object> Stat(Kind kind, int id)
    {
        Object o;
        o.kind = kind;
        o.id = id;
        if (kind == Kind::Segment)
        {
            shmid_ds info{};
            if (::shmctl(id, IPC_STAT, &info) != 0)
            {
                return std::nullopt;
            }
            o.key = info.shm_perm.__key;
            o.uid = info.shm_perm.uid;
            o.cuid = info.shm_perm.cuid;
            o.mode = info.shm_perm.mode & 0777;
            o.maker = info.shm_cpid;
            o.count = static_cast<long>(info.shm_nattch);
            o.ctime = info.shm_ctime;
            return o;
        }
        semid_ds info{};
        Detail::SemArg arg;
        arg.buf = &info;
        if (::semctl(id, 0, IPC_STAT, arg) != 0)
        {
            return std::nullopt;
        }
        const int last = ::semctl(id, 0, GETPID);
        const int value = ::semctl(id, 0, GETVAL);
        if (last == -1 || value == -1)
        {
            return std::nullopt;
        }
        o.key = info.sem_perm.__key;
        o.uid = info.sem_perm.uid;
        o.cuid = info.sem_perm.cuid;
        o.mode = info.sem_perm.mode & 0777;
        o.maker = last;
        o.count = value;
        o.ctime = info.sem_ctime;
        return o;
    }

    // Every object of the kind that may be looked at.
    inline std::vector<Object> List(Kind kind)
    {
        std::vector<Object> objects;
        std::ifstream in(std::string("/proc/sysvipc/") + KindName(kind));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line))
        {
            // key id ...
            std::istringstream fields(line);
            long long key = 0;
            int id = -1;
            if (fields >> key >> id)
            {
                if (const std::optional<Object> o = Stat(kind, id))
                {
                    objects.push_back(*o);
                }
            }
        }
        return objects;
    }

    // The object of the key now, if any.
    inline std::optional<Object> ByKey(Kind kind, key_t key)
    {
        if (key == -1 || key == IPC_PRIVATE)
        {
            return std::nullopt;
        }
        const int id = kind == Kind::Segment ? ::shmget(key, 0, 0) : ::semget(key, 0, 0);
        return id == -1 ? std::nullopt : Stat(kind, id);
    }

    // Whether the object is still there: its id names an object under the same key (the id of a
    // removed object may be given again, to an object under another key). A segment marked for
    // removal while still attached has lost its key: it is there no more for this.
    inline bool Exists(const Object& o)
    {
        const std::optional<Object> now = Stat(o.kind, o.id);
        return now && now->key == o.key;
    }

    // The start time of process pid in clock ticks since boot (field 22 of /proc/<pid>/stat, after
    // the command, which may hold any character); nothing when there is no such process.
    inline std::optional<unsigned long long> ProcessStart(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(in, text);
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
        {
            return std::nullopt;
        }
        std::istringstream fields(text.substr(close + 1));
        std::string field;
        for (int i = 3; i < 22 && fields >> field; ++i)
        {
        }
        unsigned long long start = 0;
        return fields >> start ? std::optional<unsigned long long>(start) : std::nullopt;
    }

    // Makes the key file path (empty, mode 0640, not there yet) with a key that no object of the
    // kind has now, so that what a test finds under its key later is not another program's (an
    // object of the other kind under it does not matter: a key is taken per kind). A file whose key
    // is taken is kept aside, so that the next one gets another inode (the folder gives a freed one
    // straight back), and removed at the end: beside a program that holds objects under the keys of
    // many recent inodes, it takes as many. False when no such file could be made.
    inline bool MakeFreeKeyFile(const std::string& path, Kind kind)
    {
        std::vector<std::string> aside;
        bool made = false;
        for (int attempt = 0; attempt < 4096 && !made; ++attempt)
        {
            // Not a key file's name: a program that watches for those leaves it alone.
            const std::size_t slash = path.rfind('/') + 1;
            const std::string candidate =
                path.substr(0, slash) + ".free" + std::to_string(attempt) + "-" + path.substr(slash);
            const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
            if (fd == -1)
            {
                break;
            }
            ::close(fd);
            aside.push_back(candidate);
            const key_t key = ::ftok(candidate.c_str(), 'Q');
            // Another user's object, which may not be looked at, has the key as well.
            const bool taken = key == -1 || (kind == Kind::Segment ? ::shmget(key, 0, 0) : ::semget(key, 0, 0)) != -1 ||
                               errno != ENOENT;
            if (!taken)
            {
                // Under the name, with its inode (a link fails when the name is taken).
                made = ::link(candidate.c_str(), path.c_str()) == 0;
                if (!made)
                {
                    break;
                }
            }
        }
        for (const std::string& file : aside)
        {
            ::unlink(file.c_str());
        }
        return made;
    }

    // Removes the object while its id still names it; whether it went.
    inline bool Remove(const Object& o)
    {
        if (!Exists(o))
        {
            return false;
        }
        return o.kind == Kind::Segment ? ::shmctl(o.id, IPC_RMID, nullptr) == 0 : ::semctl(o.id, 0, IPC_RMID) == 0;
    }
}  // namespace TestSupport::Sysv
