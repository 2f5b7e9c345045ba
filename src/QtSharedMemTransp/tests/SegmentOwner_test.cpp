// The server's segment once the server gives up a client that attached and then hung or died: the
// segment goes with the last process that holds it, whenever that one ends, and leaves no key file
// behind. The client is this program again, in a process of its own (the disabled helper case
// ShmSegmentOwnerPeer.DISABLED_ClientThatWaits).

#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QFile>
#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace
{
    using QtSharedMemTransp::Event;
    using QtSharedMemTransp::ITransp;
    using QtSharedMemTransp::Status;

    const char* const c_ownerPeerNameVar = "OX_SHM_OWNER_TEST_SEGMENT";

    // Rings of a size no other test here uses: the segment is told apart by its size and creator.
    constexpr std::uint32_t c_ownerServerToClient = 8192;
    constexpr std::uint32_t c_ownerClientToServer = 4096;
    constexpr unsigned long c_ownerSegmentBytes = 40 + c_ownerServerToClient + c_ownerClientToServer;

    // The ids of the System V segments of this size that this process made (/proc/sysvipc/shm).
    std::set<int> OwnSegmentsOfOurSize()
    {
        std::set<int> ids;
        std::ifstream in("/proc/sysvipc/shm");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line))
        {
            // key shmid perms size cpid ...
            std::istringstream fields(line);
            std::string key;
            int id = -1;
            std::string perms;
            unsigned long size = 0;
            long cpid = 0;
            if (fields >> key >> id >> perms >> size >> cpid && size == c_ownerSegmentBytes && cpid == ::getpid())
            {
                ids.insert(id);
            }
        }
        return ids;
    }

    // "gone", or "there, attached N, marked for removal" / "there, attached N, not marked".
    std::string SegmentState(int id)
    {
        shmid_ds info = {};
        if (::shmctl(id, IPC_STAT, &info) != 0)
        {
            return "gone";
        }
        return "there, attached " + std::to_string(info.shm_nattch) +
               ((info.shm_perm.mode & SHM_DEST) != 0 ? ", marked for removal" : ", not marked");
    }

    // The states the server's callback heard; written on the link's thread, read by the test.
    class StateLog
    {
    public:
        boost::function<void(const Event&)> Callback(const std::shared_ptr<ITransp>* link)
        {
            return [this, link](const Event& e) {
                if (std::holds_alternative<Event::StateChanged>(e.AsVariant()))
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_states.push_back(Utils::WstringToUtf8((*link)->GetStatus().ToString()));
                }
            };
        }

        void Clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_states.clear();
        }

        bool WaitFor(const std::vector<std::string>& states) const
        {
            return iCoreTest::WaitFor([&]() {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_states == states;
            });
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_states;
    };

    class ShmSegmentOwnerTest : public testing::Test
    {
    protected:
        ShmSegmentOwnerTest() : m_thread("ShmOwner", Platform::Thread::NormalPriority, true, true, 0) {}

        ~ShmSegmentOwnerTest() override { DestroyServer(); }

        // The server, made on the link's thread; its segment's id.
        int CreateServer(const std::string& name)
        {
            QtSharedMemTransp::ServerProfile profile;
            profile.name = Utils::Utf8ToWstring(name);
            profile.callback = m_log.Callback(&m_server);
            profile.pollIntervalMs = 10;
            // Long enough that a loaded machine does not end the link before the client is stopped.
            profile.timeoutMs = 2000;
            profile.serverToClientSize = c_ownerServerToClient;
            profile.clientToServerSize = c_ownerClientToServer;
            const std::set<int> before = OwnSegmentsOfOurSize();
            iCore::MsgThreadFnBlocked(m_thread, [&]() { m_server = QtSharedMemTransp::CreateServer(profile); });
            std::set<int> made;
            for (const int id : OwnSegmentsOfOurSize())
            {
                if (before.count(id) == 0)
                {
                    made.insert(id);
                }
            }
            return made.size() == 1 ? *made.begin() : -1;
        }

        void DestroyServer()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_server.reset(); });
        }

        // A client of the segment in a process of its own, connected on return.
        std::unique_ptr<TestSupport::ChildProcess> StartClient(const std::string& name)
        {
            ::setenv(c_ownerPeerNameVar, name.c_str(), 1);
            auto peer = std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{boost::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=ShmSegmentOwnerPeer.DISABLED_ClientThatWaits"});
            ::unsetenv(c_ownerPeerNameVar);
            EXPECT_TRUE(peer->Started());
            // Its lines are marked with "@@", apart from the test program's own report.
            EXPECT_EQ(std::optional<std::string>("@@state 'Connected'"), peer->ReadLineStartingWith("@@", 30000));
            return peer;
        }

        iCore::MsgThread m_thread;
        StateLog m_log;
        std::shared_ptr<ITransp> m_server;
    };

    // The client attaches, then hangs (SIGSTOP) or dies, and the server gives the link up: at the
    // time-out of the client's tick (the server object lives on, as a local side whose restarts are
    // used up does), or by its destruction (a session that ends). From then on the segment is
    // marked for removal and its key file is gone; once the server is destroyed and the client
    // killed, the segment is gone too.
    TEST_F(ShmSegmentOwnerTest, AServerThatGivesUpAnAttachedClientLeavesNothingOnceTheClientEnds)
    {
        enum class Fate
        {
            Hangs,
            Dies,
        };
        enum class GivesUp
        {
            AtTheTimeOut,
            ByItsDestruction,
        };
        struct Case
        {
            const char* name;
            Fate fate;
            GivesUp givesUp;
        };
        const Case cases[] = {
            {"a client that hangs, then the time-out", Fate::Hangs, GivesUp::AtTheTimeOut},
            {"a client that hangs, then the server's destruction", Fate::Hangs, GivesUp::ByItsDestruction},
            {"a client that dies, then the time-out", Fate::Dies, GivesUp::AtTheTimeOut},
        };
        int round = 0;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            m_log.Clear();
            TestSupport::SharedSegmentSweep sweep("ShmOwnerTest-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(++round));
            const QString keyFile = QSharedMemory(QString::fromStdString(sweep.Name())).nativeKey();
            const int id = CreateServer(sweep.Name());
            ASSERT_NE(-1, id) << "no segment of this process with " << c_ownerSegmentBytes << " bytes";
            ASSERT_TRUE(QFile::exists(keyFile));

            std::unique_ptr<TestSupport::ChildProcess> client = StartClient(sweep.Name());
            ASSERT_TRUE(m_log.WaitFor({"state 'Connected'"}));
            ASSERT_TRUE(client->Signal(c.fate == Fate::Hangs ? SIGSTOP : SIGKILL));
            if (c.fate == Fate::Dies)
            {
                ASSERT_TRUE(client->WaitExit(30000));
            }

            // An attachment fewer than expected is the client's: say what it was doing.
            if (c.givesUp == GivesUp::AtTheTimeOut)
            {
                ASSERT_TRUE(m_log.WaitFor({"state 'Connected'", "state 'Disconnected': Disc timeout"}));
                EXPECT_EQ(c.fate == Fate::Hangs ? "there, attached 2, marked for removal"
                                                : "there, attached 1, marked for removal",
                          SegmentState(id))
                    << "the server gave the link up at the time-out; its client: " << client->Describe();
                EXPECT_FALSE(QFile::exists(keyFile));
            }
            DestroyServer();
            EXPECT_EQ(c.fate == Fate::Hangs ? "there, attached 1, marked for removal" : "gone", SegmentState(id))
                << "the server is destroyed; its client: " << client->Describe();
            EXPECT_FALSE(QFile::exists(keyFile));

            client.reset();  // killed and reaped
            EXPECT_EQ("gone", SegmentState(id));
        }
    }

    // Run by the test above as a process of its own: a client of the named segment that says so once
    // it is connected, then waits to be stopped or killed (a minute at most).
    TEST(ShmSegmentOwnerPeer, DISABLED_ClientThatWaits)
    {
        const char* name = std::getenv(c_ownerPeerNameVar);
        ASSERT_TRUE(name != nullptr);
        iCore::MsgThread thread("ShmOwnerPeer", Platform::Thread::NormalPriority, true, true, 0);
        QtSharedMemTransp::ClientProfile profile;
        profile.name = Utils::Utf8ToWstring(name);
        profile.pollIntervalMs = 10;
        profile.timeoutMs = 3600 * 1000;  // it never gives the server up itself
        std::unique_ptr<ITransp> client;
        std::string state;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            client = QtSharedMemTransp::CreateClient(profile);
            state = Utils::WstringToUtf8(client->GetStatus().ToString());
        });
        std::printf("@@%s\n", state.c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        iCore::MsgThreadFnBlocked(thread, [&]() { client.reset(); });
    }
}  // namespace
