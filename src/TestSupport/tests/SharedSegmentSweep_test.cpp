// The sweep of a test's shared-memory link removes the segment and the lock its own processes left
// under the link's key files, and nothing of another program's that has the same keys.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QFile>
#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "TestSupport/SysvObjects.h"

namespace
{
    namespace Sysv = TestSupport::Sysv;

    // Who makes the objects under the link's key files, and what the key files say of their maker.
    enum class Maker
    {
        ThisProcess,         // the files name nobody (Qt's)
        NamedEndedProcess,   // an ended process of the test that the files name (the link's server)
        OtherProgram,        // an ended process the files do not name: the keys are all they share
        OtherThanTheNamed,   // the files name an ended process, another one made the objects
        OtherProgramUsedHere,  // as OtherProgram, and this process used its lock last (as a Qt lock
                               // of the test's would, under the key)
    };

    struct Made
    {
        std::optional<Sysv::Object> segment;
        std::optional<Sysv::Object> lock;
    };

    union SemArg
    {
        int val;
        semid_ds* buf;
    };

    // A lock of value lockValue under the key: as the link's server makes it, with the mark of its
    // maker's start time (a mark of -1: none, another program's plain semaphore). System calls alone.
    int MakeLock(key_t key, int lockValue, int mark)
    {
        const int lock = ::semget(key, mark < 0 ? 1 : QtSharedMemTransp::c_lockSemaphores, 0600 | IPC_CREAT | IPC_EXCL);
        if (lock == -1)
        {
            return -1;
        }
        SemArg value;
        if (mark >= 0)
        {
            value.val = mark;
            ::semctl(lock, QtSharedMemTransp::c_lockMarkAt, SETVAL, value);
        }
        value.val = lockValue;
        ::semctl(lock, 0, SETVAL, value);
        return lock;
    }

    // A segment under the segment file's key and a lock under the lock file's key (see MakeLock),
    // made by this process; attached: the segment stays mapped here.
    Made MakeHere(const std::string& segmentFile, const std::string& lockFile, int lockValue, bool attached,
                  std::vector<void*>& mappings)
    {
        const int segment = ::shmget(::ftok(segmentFile.c_str(), 'Q'), 4096, 0600 | IPC_CREAT | IPC_EXCL);
        const int lock = MakeLock(::ftok(lockFile.c_str(), 'Q'), lockValue,
                                  QtSharedMemTransp::LockMark(Sysv::ProcessStart(::getpid()).value_or(0)));
        if (attached && segment != -1)
        {
            mappings.push_back(::shmat(segment, nullptr, 0));
        }
        return {Sysv::Stat(Sysv::Kind::Segment, segment), Sysv::Stat(Sysv::Kind::Semaphore, lock)};
    }

    // The same made by a child process, which has ended on return (its lock marked as the link's
    // server marks it, or not: a plain semaphore); its number and start time.
    Made MakeInChild(const std::string& segmentFile, const std::string& lockFile, int lockValue, bool marked,
                     pid_t& pid, unsigned long long& start)
    {
        int made[2], go[2];
        if (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
        {
            return {};
        }
        // The keys are taken here: the child only makes its objects (system calls alone), once it
        // has its mark, which its start time gives.
        const key_t segmentKey = ::ftok(segmentFile.c_str(), 'Q');
        const key_t lockKey = ::ftok(lockFile.c_str(), 'Q');
        pid = ::fork();
        if (pid == 0)
        {
            // The test's end of its input goes, or it would never see that input end.
            ::close(go[1]);
            int mark = -1;
            (void)!::read(go[0], &mark, sizeof mark);
            ::shmget(segmentKey, 4096, 0600 | IPC_CREAT | IPC_EXCL);
            MakeLock(lockKey, lockValue, mark);
            char byte = 1;
            (void)!::write(made[1], &byte, 1);
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(made[1]);
        ::close(go[0]);
        start = Sysv::ProcessStart(pid).value_or(0);
        const int mark = marked ? QtSharedMemTransp::LockMark(start) : -1;
        (void)!::write(go[1], &mark, sizeof mark);
        char byte = 0;
        (void)!::read(made[0], &byte, 1);
        ::close(go[1]);
        ::waitpid(pid, nullptr, 0);
        ::close(made[0]);
        return {Sysv::ByKey(Sysv::Kind::Segment, segmentKey), Sysv::ByKey(Sysv::Kind::Semaphore, lockKey)};
    }

    // An ended child of this process (collected): its number and start time.
    void EndedProcess(pid_t& pid, unsigned long long& start)
    {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0)
        {
            return;
        }
        pid = ::fork();
        if (pid == 0)
        {
            ::close(go[1]);
            char byte = 0;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(go[0]);
        start = Sysv::ProcessStart(pid).value_or(0);
        ::close(go[1]);
        ::waitpid(pid, nullptr, 0);
    }

    // Removes at its end what a test made, and unmaps what it mapped.
    struct Leftovers
    {
        std::vector<void*> mappings;
        std::vector<Sysv::Object> objects;
        ~Leftovers()
        {
            for (void* mapping : mappings)
            {
                ::shmdt(mapping);
            }
            for (const Sysv::Object& o : objects)
            {
                Sysv::Remove(o);
            }
        }
    };

    void WriteMaker(const std::string& file, pid_t pid, unsigned long long start)
    {
        const std::string text = "pid " + std::to_string(pid) + " start " + std::to_string(start) + "\n";
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_NE(-1, fd);
        EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
        ::close(fd);
    }

    TEST(SharedSegmentSweep, RemovesWhatTheTestsProcessesLeftAndNothingOfAnotherProgramsUnderTheSameKeys)
    {
        struct Case
        {
            const char* name;
            Maker maker;
            bool attached;      // the segment is still mapped here
            bool segmentGoes;
            bool lockGoes;
        };
        const Case cases[] = {
            {"this process's, nobody attached", Maker::ThisProcess, false, true, true},
            {"this process's, the segment still attached", Maker::ThisProcess, true, false, true},
            {"a killed server's, which its key files name", Maker::NamedEndedProcess, false, true, true},
            {"another program's under the keys (a held lock)", Maker::OtherProgram, false, false, false},
            {"another program's, the key files naming an ended process of the test", Maker::OtherThanTheNamed, false,
             false, false},
            {"another program's, whose lock this process used last", Maker::OtherProgramUsedHere, false, false, false},
        };
        const TestSupport::ScratchDir dir("segment-sweep");
        const TestSupport::EnvVarScope tmp("TMPDIR", dir.Path().string());
        static std::atomic<int> s_round{0};
        Leftovers left;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string name = "SweepTest-" + std::to_string(::getpid()) + "-" + std::to_string(++s_round);
            const std::string segmentFile =
                QFile::encodeName(QSharedMemory(QString::fromStdString(name)).nativeKey()).toStdString();
            const std::size_t at = segmentFile.rfind("qipc_sharedmemory_");
            ASSERT_NE(std::string::npos, at);
            const std::string lockFile =
                segmentFile.substr(0, at) + "qipc_systemsem_" + segmentFile.substr(at + std::strlen("qipc_sharedmemory_"));
            // Keys no object has yet: what is under them is the case's.
            ASSERT_TRUE(Sysv::MakeFreeKeyFile(segmentFile, Sysv::Kind::Segment));
            ASSERT_TRUE(Sysv::MakeFreeKeyFile(lockFile, Sysv::Kind::Semaphore));

            const bool otherProgram = c.maker == Maker::OtherProgram || c.maker == Maker::OtherProgramUsedHere;
            const int lockValue = c.maker == Maker::OtherProgram ? 0 : 1;
            Made objects;
            if (c.maker == Maker::ThisProcess)
            {
                objects = MakeHere(segmentFile, lockFile, lockValue, c.attached, left.mappings);
            }
            else
            {
                pid_t pid = 0;
                unsigned long long start = 0;
                objects = MakeInChild(segmentFile, lockFile, lockValue, !otherProgram, pid, start);
                if (c.maker == Maker::OtherThanTheNamed)
                {
                    // Another ended process of the test's is named.
                    EndedProcess(pid, start);
                }
                if (!otherProgram)
                {
                    WriteMaker(segmentFile, pid, start);
                    WriteMaker(lockFile, pid, start);
                }
            }
            if (c.maker == Maker::OtherProgramUsedHere && objects.lock)
            {
                // Taken and given, as a lock is.
                sembuf take{0, -1, 0};
                sembuf give{0, 1, 0};
                EXPECT_EQ(0, ::semop(objects.lock->id, &take, 1));
                EXPECT_EQ(0, ::semop(objects.lock->id, &give, 1));
                EXPECT_EQ(::getpid(), ::semctl(objects.lock->id, 0, GETPID));
            }
            for (const std::optional<Sysv::Object>& o : {objects.segment, objects.lock})
            {
                if (o)
                {
                    left.objects.push_back(*o);
                }
            }
            ASSERT_TRUE(objects.segment && objects.lock);

            {
                TestSupport::SharedSegmentSweep sweep(name);
            }
            EXPECT_EQ(!c.segmentGoes, Sysv::Exists(*objects.segment));
            EXPECT_EQ(!c.lockGoes, Sysv::Exists(*objects.lock));
            EXPECT_EQ(!c.segmentGoes, QFile::exists(QString::fromStdString(segmentFile)));
            EXPECT_EQ(!c.lockGoes, QFile::exists(QString::fromStdString(lockFile)));
            if (!c.lockGoes)
            {
                const std::optional<Sysv::Object> lock = Sysv::Stat(Sysv::Kind::Semaphore, objects.lock->id);
                ASSERT_TRUE(lock);
                EXPECT_EQ(lockValue, lock->count) << "the lock's value is as it was";
            }
        }
    }
}  // namespace
