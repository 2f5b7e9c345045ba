#pragma once

// Removes what a test's shared-memory link of a name may leave in the system when a process that
// held it was killed: the segment once nobody is attached any more, and the lock semaphore kept
// beside it (its maker removes it only when it ends normally), each with its key file in the
// temporary folder, which a test program keeps to itself.
//     TestSupport::SharedSegmentSweep sweep(name);   // before the segment is made; sweeps at its end
//
// Only what is proven the test's goes: the key of a key file may be another program's object's
// key as well (it keeps 16 bits of the file's inode), and such an object is not touched, nor is
// one that is still in use (a segment attached). An object is the test's when it was made by this
// process, or by the process that the key file names as its maker (the link's server writes
// "pid <pid> start <ticks>" into the key files it makes): a segment by its creator (while that
// number is no other process's), a lock by its maker's mark (QtSharedMemTransp::c_lockMarkAt), which
// names the maker and its start time. The last process to operate on a semaphore proves nothing:
// a Qt lock of the test's may have used another program's semaphore under the key. What a killed
// process of the test's made under a key file of Qt's (without a maker in it), and a Qt lock, are
// not told from another program's and stay, with their key files. Nothing is made here: no key
// file, no lock.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <QFile>
#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "TestSupport/SysvObjects.h"

namespace TestSupport
{
    class SharedSegmentSweep
    {
    public:
        explicit SharedSegmentSweep(std::string name) : m_name(std::move(name)) {}
        ~SharedSegmentSweep()
        {
            if (m_name.empty())
            {
                return;
            }
            const std::string segmentFile =
                QFile::encodeName(QSharedMemory(QString::fromStdString(m_name)).nativeKey()).toStdString();
            const std::string segmentPrefix = "qipc_sharedmemory_";
            const std::size_t at = segmentFile.rfind('/') + 1;
            if (segmentFile.compare(at, segmentPrefix.size(), segmentPrefix) != 0)
            {
                return;
            }
            const std::string lockFile =
                segmentFile.substr(0, at) + "qipc_systemsem_" + segmentFile.substr(at + segmentPrefix.size());
            Sweep(segmentFile, Sysv::Kind::Segment);
            Sweep(lockFile, Sysv::Kind::Semaphore);
        }
        SharedSegmentSweep(const SharedSegmentSweep&) = delete;
        SharedSegmentSweep& operator=(const SharedSegmentSweep&) = delete;

        const std::string& Name() const { return m_name; }

    private:
        // The key file goes, and the object under its key with it when there is one: only when
        // that is the test's and not in use.
        static void Sweep(const std::string& file, Sysv::Kind kind)
        {
            const key_t key = ::ftok(file.c_str(), 'Q');
            if (key == -1)
            {
                return;
            }
            if (const std::optional<Sysv::Object> object = Sysv::ByKey(kind, key))
            {
                const std::optional<Maker> maker = FileMaker(file);
                const std::optional<unsigned long long> ownStart = Sysv::ProcessStart(::getpid());
                const bool ours =
                    kind == Sysv::Kind::Segment
                        ? object->maker == ::getpid() || (maker && maker->current && object->maker == maker->pid)
                        : (ownStart && LockMadeBy(object->id, ::getpid(), *ownStart)) ||
                              (maker && LockMadeBy(object->id, maker->pid, maker->start));
                const bool inUse = kind == Sysv::Kind::Segment && object->count != 0;
                if (!ours || inUse || !Sysv::Remove(*object))
                {
                    return;
                }
            }
            ::unlink(file.c_str());
        }

        // Whether the semaphore set of that id bears the mark of the process pid started at start:
        // the mark the link's server gives its lock when it makes it.
        static bool LockMadeBy(int id, pid_t pid, unsigned long long start)
        {
            semid_ds info{};
            Sysv::Detail::SemArg arg;
            arg.buf = &info;
            return ::semctl(id, 0, IPC_STAT, arg) == 0 &&
                   info.sem_nsems == static_cast<unsigned long>(QtSharedMemTransp::c_lockSemaphores) &&
                   ::semctl(id, QtSharedMemTransp::c_lockMarkAt, GETPID) == pid &&
                   ::semctl(id, QtSharedMemTransp::c_lockMarkAt, GETVAL) == QtSharedMemTransp::LockMark(start);
        }

        // The maker a key file names; current: its number is no other process's (it runs with
        // that start time, or no process has the number). Nothing for a file without one (Qt's).
        struct Maker
        {
            pid_t pid = 0;
            unsigned long long start = 0;
            bool current = false;
        };
        static std::optional<Maker> FileMaker(const std::string& file)
        {
            std::ifstream in(file);
            std::string word, startWord;
            long long pid = 0;
            unsigned long long start = 0;
            if (!(in >> word >> pid >> startWord >> start) || word != "pid" || startWord != "start" || pid <= 0)
            {
                return std::nullopt;
            }
            const std::optional<unsigned long long> now = Sysv::ProcessStart(static_cast<pid_t>(pid));
            return Maker{static_cast<pid_t>(pid), start, !now || *now == start};
        }

        const std::string m_name;
    };
}  // namespace TestSupport
