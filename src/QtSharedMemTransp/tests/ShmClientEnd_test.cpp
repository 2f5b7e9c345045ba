// The client's side of the link takes no lock, at its attach or at its end: another program's
// semaphore under the key that a lock of the name would get never keeps it waiting, and it makes
// nothing in the temporary folder or of System V objects, not even for a moment.

#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "QtSharedMemTransp/tests/FtokStandIn.h"
#include "QtSharedMemTransp/tests/ShmTestKeys.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace
{
    namespace fs = boost::filesystem;
    using QtSharedMemTransp::ITransp;
    using QtSharedMemTransp::Status;

    // A step that has not come back after this long is cut off as one that waits for good: a media
    // host whose end takes longer fails the chain's check already.
    constexpr std::chrono::seconds c_bound{20};

    union SemArg
    {
        int val;
        semid_ds* buf;
        unsigned short* array;
    };

    // Another program's lock: a semaphore of one, under the key of a file of its own.
    class ForeignLock
    {
    public:
        explicit ForeignLock(const fs::path& folder)
        {
            // The key of a new file may be another semaphore's already.
            const fs::path file = folder / "foreign-lock";
            if (ShmTestKeys::MakeFreeKeyFile(file.string(), TestSupport::Sysv::Kind::Semaphore))
            {
                m_key = ::ftok(file.c_str(), 'Q');
                m_id = ::semget(m_key, 1, 0600 | IPC_CREAT | IPC_EXCL);
            }
        }
        ~ForeignLock()
        {
            if (m_id != -1)
            {
                ::semctl(m_id, 0, IPC_RMID);
            }
        }
        ForeignLock(const ForeignLock&) = delete;
        ForeignLock& operator=(const ForeignLock&) = delete;

        bool Made() const { return m_id != -1; }
        key_t Key() const { return m_key; }

        // Held (0) or given (1).
        bool Hold(bool held)
        {
            SemArg value;
            value.val = held ? 0 : 1;
            return ::semctl(m_id, 0, SETVAL, value) == 0;
        }

    private:
        key_t m_key = -1;
        int m_id = -1;
    };

    // Each object that /proc/sysvipc/<kind> lists: its id, and the fields after it.
    template <class TRow>
    void ForEachObject(const char* kind, TRow row)
    {
        std::ifstream in(std::string("/proc/sysvipc/") + kind);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            long long key = 0;
            int id = -1;
            if (fields >> key >> id)
            {
                row(id, fields);
            }
        }
    }

    // This process's System V objects as /proc/sysvipc lists them, by id (a segment marked for
    // removal changes its key): the semaphores it operated last (setting a value counts) and the
    // segments it made or attached or detached last. Other programs' objects, which come and go
    // meanwhile, are never among them.
    std::set<std::string> ObjectsOfThisProcess()
    {
        std::set<std::string> objects;
        const int self = static_cast<int>(::getpid());
        ForEachObject("sem", [&](int id, std::istringstream&) {
            if (::semctl(id, 0, GETPID) == self)
            {
                objects.insert("semaphore " + std::to_string(id));
            }
        });
        ForEachObject("shm", [&](int id, std::istringstream& fields) {
            std::string perms;
            unsigned long long size = 0;
            int creator = 0;
            int lastUser = 0;
            if (fields >> perms >> size >> creator >> lastUser && (creator == self || lastUser == self))
            {
                objects.insert("segment " + std::to_string(id));
            }
        });
        return objects;
    }

    // What a step made: the names that appeared in the folder meanwhile (inotify sees one that
    // goes again at once), the paths whose key it asked for, and the objects of this process that
    // are there after it and were not before.
    class MadeMeanwhile
    {
    public:
        explicit MadeMeanwhile(const fs::path& folder)
            : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_before(ObjectsOfThisProcess())
        {
            m_watching = m_fd != -1 && ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) != -1;
            FtokStandIn::StartRecording();
        }
        ~MadeMeanwhile()
        {
            if (m_fd != -1)
            {
                ::close(m_fd);
            }
        }
        MadeMeanwhile(const MadeMeanwhile&) = delete;
        MadeMeanwhile& operator=(const MadeMeanwhile&) = delete;

        bool Watching() const { return m_watching; }

        struct Made
        {
            std::vector<std::string> names;
            std::vector<std::string> keysAsked;
            std::vector<std::string> objects;
        };

        Made Stop()
        {
            Made made;
            made.keysAsked = FtokStandIn::StopRecording();
            for (const std::string& object : ObjectsOfThisProcess())
            {
                if (m_before.count(object) == 0)
                {
                    made.objects.push_back(object);
                }
            }
            alignas(inotify_event) char buffer[4096];
            ssize_t size = 0;
            while ((size = ::read(m_fd, buffer, sizeof buffer)) > 0)
            {
                for (ssize_t at = 0; at < size;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0)
                    {
                        made.names.emplace_back(event->name);
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            return made;
        }

    private:
        const int m_fd;
        bool m_watching = false;
        const std::set<std::string> m_before;
    };

    class ClientEndTest : public testing::Test
    {
    protected:
        ClientEndTest() : m_thread("ShmClientEnd", Platform::Thread::NormalPriority, true, true, 0) {}

        ~ClientEndTest() override
        {
            FtokStandIn::Withdraw();
            iCore::MsgThreadFnBlocked(m_thread, [this]() {
                m_client.reset();
                m_server.reset();
            });
        }

        template <class TProfile>
        TProfile Profile() const
        {
            TProfile profile;
            profile.name = Utils::Utf8ToWstring(m_name);
            profile.pollIntervalMs = 2;
            return profile;
        }

        void StartServer()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() {
                m_server = QtSharedMemTransp::CreateServer(Profile<QtSharedMemTransp::ServerProfile>());
            });
        }

        // On the links' thread.
        std::unique_ptr<ITransp> NewClient() const
        {
            return QtSharedMemTransp::CreateClient(Profile<QtSharedMemTransp::ClientProfile>());
        }

        Status StatusOf(const std::unique_ptr<ITransp>& link)
        {
            return iCoreTest::RunOn(m_thread, [&]() { return link->GetStatus(); });
        }

        bool Released() const { return !fs::exists(m_files.segment) && !fs::exists(m_files.semaphore); }

        // Both sides connected, and the server has given the name up.
        void Connect()
        {
            StartServer();
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_client = NewClient(); });
            ASSERT_EQ(Status::Connected, StatusOf(m_client).state) << StatusOf(m_client).ToString();
            ASSERT_TRUE(iCoreTest::WaitFor([this]() { return StatusOf(m_server).state == Status::Connected; }));
            ASSERT_TRUE(Released());
        }

        // Runs step on the links' thread: true when it has come back within the bound. Otherwise it
        // waits on the lock: the test fails saying so, and the lock is given so that the step, and
        // the test with it, can end.
        bool Bounded(const char* what, ForeignLock& lock, const std::function<void()>& step)
        {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            iCore::MsgThreadFn(m_thread, [step, done]() {
                step();
                done->set_value();
            });
            if (finished.wait_for(c_bound) == std::future_status::ready)
            {
                return true;
            }
            ADD_FAILURE() << what << " was cut off after " << c_bound.count()
                          << " s: it waits on the lock that another program holds";
            EXPECT_TRUE(lock.Hold(false)) << std::strerror(errno);
            // The step refers to this frame: it must have ended before the frame goes.
            finished.wait();
            return false;
        }

        void ExpectRefused(const Status& status)
        {
            EXPECT_EQ(Status::Error, status.state);
            const std::string start = "unable to attach to memory, name '" + m_name + "': ";
            EXPECT_EQ(start, Utils::WstringToUtf8(status.reason).substr(0, start.size())) << status.ToString();
        }

        TestSupport::ScratchDir m_dir{"shm-client-end"};
        TestSupport::EnvVarScope m_tmp{"TMPDIR", m_dir.Path().string()};
        const std::string m_name = "ShmClientEnd" + std::to_string(::getpid());
        const QtSharedMemTransp::KeyFiles m_files = QtSharedMemTransp::KeyFilesOf(Utils::Utf8ToWstring(m_name));
        iCore::MsgThread m_thread;
        std::unique_ptr<ITransp> m_server;
        std::unique_ptr<ITransp> m_client;
    };

    // The media host's case: it ends after the server gave the name up. A lock of the name made
    // then gets a new key file, whose key (ftok keeps 16 bits of its inode) may be another program's.
    TEST_F(ClientEndTest, TheEndAfterTheReleaseWaitsOnNoLock)
    {
        ForeignLock lock(m_dir.Path());
        ASSERT_TRUE(lock.Made()) << std::strerror(errno);
        ASSERT_TRUE(lock.Hold(true));
        ASSERT_NO_FATAL_FAILURE(Connect());
        FtokStandIn::Collide(m_files.semaphore, lock.Key());

        EXPECT_TRUE(Bounded("the client's end", lock, [this]() { m_client.reset(); }));
        EXPECT_TRUE(iCoreTest::WaitFor([this]() { return StatusOf(m_server).state == Status::Disconnected; }))
            << "the server sees its client leave";
    }

    // A client that comes once the name is gone (a media host started late, a second one) is
    // refused at once; a lock of the name made for its attach could be another program's as well.
    TEST_F(ClientEndTest, AnAttachAfterTheReleaseIsRefusedWithoutWaitingOnALock)
    {
        ForeignLock lock(m_dir.Path());
        ASSERT_TRUE(lock.Made()) << std::strerror(errno);
        ASSERT_TRUE(lock.Hold(true));
        ASSERT_NO_FATAL_FAILURE(Connect());
        FtokStandIn::Collide(m_files.semaphore, lock.Key());

        Status refused;
        EXPECT_TRUE(Bounded("a late client's attach", lock, [&]() { refused = NewClient()->GetStatus(); }));
        ExpectRefused(refused);
        EXPECT_EQ(Status::Connected, StatusOf(m_client).state) << "the link runs on";
    }

    // The server's lock key file meets another program's semaphore: the server makes its lock
    // under a key of its own (a peer's QSharedMemory of the name would take the other one), and the
    // other program holds its semaphore when the client attaches.
    TEST_F(ClientEndTest, AnAttachWhileAnotherProgramHoldsTheLockUnderTheServersKeyDoesNotWait)
    {
        ForeignLock lock(m_dir.Path());
        ASSERT_TRUE(lock.Made()) << std::strerror(errno);
        ASSERT_TRUE(lock.Hold(false));
        FtokStandIn::Collide(m_files.semaphore, lock.Key(), 2);
        StartServer();
        ASSERT_EQ(Status::Initial, StatusOf(m_server).state) << StatusOf(m_server).ToString();
        ASSERT_TRUE(lock.Hold(true));

        EXPECT_TRUE(Bounded("the client's attach", lock, [this]() { m_client = NewClient(); }));
        EXPECT_EQ(Status::Connected, StatusOf(m_client).state) << StatusOf(m_client).ToString();
        EXPECT_TRUE(iCoreTest::WaitFor([this]() { return StatusOf(m_server).state == Status::Connected; }));
        EXPECT_TRUE(iCoreTest::WaitFor([this]() { return Released(); }));
    }

    // The client's attach, a late client's refused attach and the client's end: none makes a file
    // in the temporary folder or a System V object, not even one that goes again at once, and none
    // asks for a key but the segment's. The server alone makes and removes the link's objects.
    TEST_F(ClientEndTest, TheClientMakesNothingAtItsAttachOrItsEnd)
    {
        StartServer();
        ASSERT_EQ(Status::Initial, StatusOf(m_server).state) << StatusOf(m_server).ToString();
        const std::set<std::string> serversNames = ShmTestKeys::NamesIn(m_dir.Path());

        struct Step
        {
            const char* what;
            std::function<void()> run;
            bool connects;  // the server sees its client and gives the name up
        };
        Status late;
        const Step steps[] = {
            {"the client's attach", [this]() { m_client = NewClient(); }, true},
            {"a late client's refused attach", [&]() { late = NewClient()->GetStatus(); }, false},
            {"the client's end", [this]() { m_client.reset(); }, false},
        };
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.what);
            const std::set<std::string> before = ShmTestKeys::NamesIn(m_dir.Path());
            MadeMeanwhile watch(m_dir.Path());
            ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
            iCore::MsgThreadFnBlocked(m_thread, step.run);
            const MadeMeanwhile::Made made = watch.Stop();
            EXPECT_EQ(std::vector<std::string>{}, made.names);
            EXPECT_EQ(std::vector<std::string>{}, made.objects);
            for (const std::string& asked : made.keysAsked)
            {
                EXPECT_EQ(m_files.segment, asked) << "the key of another file than the segment's";
            }
            const std::set<std::string> after = ShmTestKeys::NamesIn(m_dir.Path());
            for (const std::string& name : after)
            {
                EXPECT_EQ(1u, before.count(name)) << name << " is left";
            }
            if (step.connects)
            {
                EXPECT_EQ(serversNames, before);
                ASSERT_TRUE(iCoreTest::WaitFor([this]() { return StatusOf(m_server).state == Status::Connected; }));
                EXPECT_TRUE(Released());
            }
        }
        ExpectRefused(late);
        EXPECT_TRUE(iCoreTest::WaitFor([this]() { return StatusOf(m_server).state == Status::Disconnected; }));
    }
}  // namespace
