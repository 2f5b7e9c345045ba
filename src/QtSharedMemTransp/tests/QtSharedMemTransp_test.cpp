// The link over real segments, on a message thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSharedMemory>

#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "QtSharedMemTransp/ShmSegment.h"
#include "QtSharedMemTransp/tests/ShmTestKeys.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "Utils/OutsideCall.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace
{
    using QtSharedMemTransp::Event;
    using QtSharedMemTransp::ITransp;
    using QtSharedMemTransp::Status;

    // Builds names such as "ShmLinkTest-pair-4711-1": the process id keeps parallel runs of the
    // binary apart, and the counter, raised before use, keeps apart two names with the same label
    // in one run. It is atomic, so calls from several threads still get different numbers. The
    // leading "ShmLinkTest-" plus label is matched literally by the temporary-folder test.
    std::string UniqueSegmentName(const char* what)
    {
        static std::atomic<int> s_count{0};
        return std::string("ShmLinkTest-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count);
    }

    // What one link's callback heard; written on the link's thread, read by the test.
    class EventLog
    {
    public:
        // The returned function keeps raw pointers to this log and to the caller's shared_ptr, so
        // both must outlive the link's last callback. The pointer to the shared_ptr, not its
        // value, is taken because the callback goes into the profile before the link exists; it is
        // followed at a state change, by which time the creation's result must have been stored
        // there.
        boost::function<void(const Event&)> Callback(const std::shared_ptr<ITransp>* link)
        {
            return [this, link](const Event& e) {
                // The callback runs on a message thread while the test polls the getters from its
                // own, so each access to the three records takes the lock.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (std::holds_alternative<Event::StateChanged>(e.AsVariant()))
                {
                    // The text comes from the link's status at delivery, not from the event
                    // itself, so two changes delivered late would both be recorded as the later
                    // state.
                    m_events.push_back(Utils::WstringToUtf8((*link)->GetStatus().ToString()));
                }
                else if (const auto* d = std::get_if<Event::Data>(&e.AsVariant()))
                {
                    // Chunks are joined into one string, so tests compare the byte stream and do
                    // not depend on how the link cuts it into events.
                    m_received.append(reinterpret_cast<const char*>(d->data.GetConstData()), d->data.Size());
                }
                else if (std::holds_alternative<Event::SendRoom>(e.AsVariant()))
                {
                    m_events.push_back("SendRoom");
                    // Ties the room to its place in the stream: 0 means that no byte had been
                    // delivered before it, 5000 that 5000 had.
                    m_receivedAtRoom.push_back(m_received.size());
                }
            };
        }

        // Returns a copy made under the lock, so the caller can compare it while the link's thread
        // goes on appending.
        std::vector<std::string> Events() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }

        std::string Received() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_received;
        }

        // For each SendRoom, how many bytes had been received before it.
        std::vector<std::size_t> ReceivedAtRoom() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_receivedAtRoom;
        }

    private:
        // Mutable so that the const getters can lock it.
        mutable std::mutex m_mutex;
        std::vector<std::string> m_events;
        std::string m_received;
        std::vector<std::size_t> m_receivedAtRoom;
    };

    // Links are created, used and destroyed on a message thread, and the test's own thread reaches
    // them through blocking calls to it. Results come back either as values copied out of such a
    // call or through the two logs. The lambdas capture locals by reference, which holds only
    // because the blocking form returns after the lambda has run.
    class ShmLinkTest : public testing::Test
    {
    protected:
        ShmLinkTest() : m_thread("ShmLink", Platform::Thread::NormalPriority, true, true, 0) {}

        // Drops the links on their own thread while the logs their callbacks write to still exist.
        // Left to the members' destruction, they would go on the test's thread instead. A test
        // that puts a link of another thread into these members must reset it there first.
        ~ShmLinkTest() override
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() {
                m_client.reset();
                m_server.reset();
            });
        }

        // One template serves both profile types because they share these field names. The link
        // argument must be the very shared_ptr that will receive the created link, as the callback
        // looks the link up through it. The 2 ms poll keeps the tests quick; those that need
        // another period overwrite it afterwards.
        template <class TProfile>
        TProfile Profile(const std::string& name, EventLog& log, std::shared_ptr<ITransp>* link)
        {
            TProfile profile;
            profile.name = Utils::Utf8ToWstring(name);
            profile.callback = log.Callback(link);
            profile.pollIntervalMs = 2;
            return profile;
        }

        void CreateServer(const QtSharedMemTransp::ServerProfile& profile)
        {
            // Creation and assignment happen within one message, so any event handled by a later
            // message on this thread finds m_server already set.
            iCore::MsgThreadFnBlocked(m_thread, [&]() { m_server = QtSharedMemTransp::CreateServer(profile); });
        }

        void CreateClient(const QtSharedMemTransp::ClientProfile& profile) { CreateClientInto(profile, m_client); }

        // Takes the destination as an argument so that a test can make a second client while
        // m_client keeps the first.
        void CreateClientInto(const QtSharedMemTransp::ClientProfile& profile, std::shared_ptr<ITransp>& client)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&]() { client = QtSharedMemTransp::CreateClient(profile); });
        }

        // Both sides over the segment, polling an hour apart (and as patient with a silent peer), so
        // that only wake-ups move anything; returns once the server is connected.
        void ConnectPollingAnHourApart(const std::string& name)
        {
            // Takes the profile by value with auto, so the same lambda adjusts a copy of either
            // profile type. 3600 * 1000 is 3,600,000 ms, far beyond what a test waits, so a missed
            // wake-up shows as a failed wait instead of being hidden by the next poll.
            const auto slow = [&](auto profile) {
                profile.pollIntervalMs = 3600 * 1000;
                profile.timeoutMs = 3600 * 1000;
                return profile;
            };
            CreateServer(slow(Profile<QtSharedMemTransp::ServerProfile>(name, m_serverLog, &m_server)));
            CreateClient(slow(Profile<QtSharedMemTransp::ClientProfile>(name, m_clientLog, &m_client)));
            // A fatal assertion leaves just this helper, not the test that called it; callers
            // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'"}));
        }

        // Copies the status out on the link's thread, so the test examines a snapshot that later
        // events cannot change.
        Status StatusOf(const std::shared_ptr<ITransp>& link)
        {
            Status status;
            iCore::MsgThreadFnBlocked(m_thread, [&]() { status = link->GetStatus(); });
            return status;
        }

        void Send(const std::shared_ptr<ITransp>& link, const std::string& bytes)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&]() { link->Send(Utils::ByteArray(bytes)); });
        }

        // Compares the entire list, so a missing, additional or misordered event keeps it from
        // matching. It returns at the first match, though, and says nothing about an event that
        // comes later; tests that care look at the log again afterwards.
        static bool WaitEvents(const EventLog& log, const std::vector<std::string>& events)
        {
            return iCoreTest::WaitFor([&]() { return log.Events() == events; });
        }

        // Asked on the link's thread, like the other accessors, so the count is not read in the
        // middle of a poll.
        std::uint64_t UnsentOf(const std::shared_ptr<ITransp>& link)
        {
            std::uint64_t unsent = 0;
            iCore::MsgThreadFnBlocked(m_thread, [&]() { unsent = link->UnsentBytes(); });
            return unsent;
        }

        void PauseReceiving(const std::shared_ptr<ITransp>& link, bool paused)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&]() { link->SetReceivePaused(paused); });
        }

        // Makes text in which lost or moved blocks show up. Neighbours differ by 7 letters (a, h,
        // o, v, c, ...), and each block of 997 bytes is shifted by one more letter: index 997
        // gives (6979 + 1) % 26 = 12, 'm', where the plain step would give 'l'. Size 0 gives an
        // empty string.
        static std::string Pattern(std::size_t size)
        {
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
            {
                bytes[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
            }
            return bytes;
        }

        // Declared first, so it is destroyed last, after the links and logs that its messages use.
        iCore::MsgThread m_thread;
        EventLog m_serverLog;
        EventLog m_clientLog;
        std::shared_ptr<ITransp> m_server;
        std::shared_ptr<ITransp> m_client;
    };

    TEST_F(ShmLinkTest, TwoSidesConnectExchangeBytesAndSeeEachOtherLeave)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("pair"));
        CreateServer(Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), m_serverLog, &m_server));
        EXPECT_EQ(Status::Initial, StatusOf(m_server).state);

        // Events come from a message posted by the link: never inside the call that raised them.
        std::vector<std::string> seenInsideCreation;
        // Creates the client in a hand-written message instead of through CreateClient, because
        // the log has to be read before that message ends. A callback made from inside
        // CreateClient would already be in the copy; one that was posted cannot run until this
        // lambda returns.
        iCore::MsgThreadFnBlocked(m_thread, [&]() {
            m_client = QtSharedMemTransp::CreateClient(
                Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), m_clientLog, &m_client));
            seenInsideCreation = m_clientLog.Events();
            EXPECT_EQ(Status::Connected, m_client->GetStatus().state) << "Connected on return";
        });
        EXPECT_TRUE(seenInsideCreation.empty());
        ASSERT_TRUE(WaitEvents(m_clientLog, {"state 'Connected'"}));
        ASSERT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'"}));

        const std::string toClient(40000, 'S');
        Send(m_server, toClient);
        // Both sides have bytes under way before either is waited for, so the two directions are
        // carried at the same time.
        Send(m_client, "from the client");
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_clientLog.Received() == toClient; }));
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverLog.Received() == "from the client"; }));

        // The client must be destroyed on the link's thread. The server then learns of it through
        // the segment, and reports a departure and not a time-out.
        iCore::MsgThreadFnBlocked(m_thread, [&]() { m_client.reset(); });
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'", "state 'Disconnected': Disc by header value"}));
        // The client's log outlives its link, so an event raised by the destruction would still be
        // found here.
        EXPECT_EQ((std::vector<std::string>{"state 'Connected'"}), m_clientLog.Events())
            << "the destroyed side raises nothing";
    }

    // The server gives the name up as soon as its client has attached: while the link runs, nothing
    // of it is left in the temporary folder and its lock is gone, so a process killed from then on
    // leaves only the segment, which goes with its last user. A second client cannot attach (the
    // name is gone) and leaves nothing either; the link carries bytes as before.
    TEST_F(ShmLinkTest, AConnectedServerHasGivenItsNameUpAndASecondClientCannotAttach)
    {
        // A private temporary folder makes the counts of names below exact: whatever lies in it
        // was put there by this test's links. The variable's scope is declared after the folder,
        // so it ends first.
        const TestSupport::ScratchDir dir("shm-link-name");
        const TestSupport::EnvVarScope tmp("TMPDIR", dir.Path().string());
        const std::string name = UniqueSegmentName("released");
        const QtSharedMemTransp::KeyFiles files = QtSharedMemTransp::KeyFilesOf(Utils::Utf8ToWstring(name));
        // Taken before the server exists, so that the objects it makes can be told from ones that
        // were there already.
        const ShmTestKeys::Ids before = ShmTestKeys::IdsNow();
        CreateServer(Profile<QtSharedMemTransp::ServerProfile>(name, m_serverLog, &m_server));
        // Before a client attaches both key files are present, one for the lock's semaphore and
        // one for the segment.
        ASSERT_EQ(2u, ShmTestKeys::NamesIn(dir.Path()).size());
        // This process's (another program's object may have a key of these files too).
        const ShmTestKeys::Object lock = ShmTestKeys::ObjectOf(files.semaphore, true, {::getpid()}, before);
        // Both objects are looked up while their key files still exist; once the client has
        // connected the files are gone, and the handles kept here are what can still be asked
        // about them.
        const ShmTestKeys::Object segment = ShmTestKeys::ObjectOf(files.segment, false, {::getpid()}, before);
        ASSERT_TRUE(lock.Exists());
        ASSERT_TRUE(segment.Exists());

        CreateClient(Profile<QtSharedMemTransp::ClientProfile>(name, m_clientLog, &m_client));
        ASSERT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'"}));
        // Waiting for the server's event matters here, since it is the server that removes the
        // names, after it has seen the client.
        EXPECT_TRUE(ShmTestKeys::NamesIn(dir.Path()).empty());
        EXPECT_FALSE(lock.Exists());
        EXPECT_FALSE(segment.Exists()) << "marked for removal: it goes with its last user";

        // The second client has its own log and pointer, so what happens to it cannot disturb the
        // records of the working link.
        EventLog secondLog;
        std::shared_ptr<ITransp> second;
        CreateClientInto(Profile<QtSharedMemTransp::ClientProfile>(name, secondLog, &second), second);
        const Status refused = StatusOf(second);
        EXPECT_EQ(Status::Error, refused.state);
        const std::string start = "unable to attach to memory, name '" + name + "': ";
        // Compares just the beginning, because what follows the colon is the error text of the
        // failed attach.
        EXPECT_EQ(start, Utils::WstringToUtf8(refused.reason).substr(0, start.size())) << refused.ToString();
        // Reset by hand on the message thread; at the end of the scope the pointer would be
        // released on the test's thread.
        iCore::MsgThreadFnBlocked(m_thread, [&]() { second.reset(); });
        EXPECT_TRUE(ShmTestKeys::NamesIn(dir.Path()).empty()) << "the refused client's lock went with it";

        Send(m_server, "to the client");
        Send(m_client, "to the server");
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_clientLog.Received() == "to the client"; }));
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverLog.Received() == "to the server"; }));
        // The client's detach makes a lock again for a moment, which is why the folder is checked
        // once more after it has gone.
        iCore::MsgThreadFnBlocked(m_thread, [&]() { m_client.reset(); });
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'", "state 'Disconnected': Disc by header value"}));
        EXPECT_TRUE(ShmTestKeys::NamesIn(dir.Path()).empty()) << "the client's lock for its detach went with it";
        iCore::MsgThreadFnBlocked(m_thread, [&]() { m_server.reset(); });
        EXPECT_TRUE(ShmTestKeys::NamesIn(dir.Path()).empty());
    }

    TEST_F(ShmLinkTest, WithPollsAnHourApartWakeUpsAloneCarryTheWholeLink)
    {
        // Attach, bytes beyond the ring both ways (rooms freed in full rings), a leaving peer, and
        // destruction: nothing here waits for a poll period.
        if (!QtSharedMemTransp::Segment::SleepsOnTwoWords())
        {
            // Without sleeping on two words a wake-up may be missed until the next poll, which
            // here is an hour away, so the waits below would fail for a reason that is not the
            // link's.
            GTEST_SKIP() << "this kernel sleeps on one word at a time: an attach or a leaving peer may wait for a "
                            "poll period";
        }
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("woken"));
        ASSERT_NO_FATAL_FAILURE(ConnectPollingAnHourApart(sweep.Name()));

        std::string toClient(100000, 'S');
        std::string toServer(70000, 'C');
        // Puts a changing letter at every seventh byte (0 'a', 7 'h', 14 'o', 21 'v', 28 'c'), so
        // that bytes delivered out of place do not pass as an unbroken run of 'S'.
        for (std::size_t i = 0; i < toClient.size(); i += 7)
        {
            toClient[i] = static_cast<char>('a' + i % 26);
        }
        Send(m_server, toClient);
        Send(m_client, toServer);
        // A second message queued behind the first must come after it: the server should end with
        // 70000 + 14 bytes, in that order.
        Send(m_client, "and a last one");
        // Waits on the size and then compares once. Surplus bytes end the wait too, and the
        // comparison then fails; using EXPECT_TRUE on it keeps a failure from printing both long
        // strings.
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_clientLog.Received().size() >= toClient.size(); }));
        EXPECT_TRUE(m_clientLog.Received() == toClient);
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverLog.Received() == toServer + "and a last one"; }));

        // With polls an hour apart, the server can hear of the departure in time only if the
        // leaving client wakes it.
        iCore::MsgThreadFnBlocked(m_thread, [&]() { m_client.reset(); });
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'", "state 'Disconnected': Disc by header value"}));
    }

    TEST_F(ShmLinkTest, WithPollsAnHourApartAResumedSideReadsAtOnceAndItsPeerDrainsItsQueue)
    {
        // Nothing here waits for a poll period: the resume polls, its read wakes the waiting writer,
        // and the writer's room request is answered once its queue has gone into the ring.
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("resume"));
        ASSERT_NO_FATAL_FAILURE(ConnectPollingAnHourApart(sweep.Name()));

        // The pause must be in force before the server sends, otherwise the client could read a
        // first part and the checks for nothing received would fail.
        PauseReceiving(m_client, true);
        const std::string toClient = Pattern(100000);
        Send(m_server, toClient);
        // There is no event to wait for when nothing should happen, so the test gives a wrong read
        // 20 ms to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(m_clientLog.Received().empty()) << "nothing read while paused";
        // The full 100000 is expected although the server may already have put part of it into the
        // ring: bytes count as unsent until the peer has read them.
        EXPECT_EQ(toClient.size(), UnsentOf(m_server));
        // Asked while all 100000 bytes are still unsent, so the request has to stay open and be
        // answered after the resume.
        iCore::MsgThreadFnBlocked(m_thread, [&]() { m_server->RequestSendRoom(16384); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ((std::vector<std::string>{"state 'Connected'"}), m_serverLog.Events()) << "no room yet";

        std::vector<std::string> seenInsideResume;
        // Resume and look at the log within one message. The single empty string expected below
        // shows both that the lambda ran and that the resume itself delivered nothing.
        iCore::MsgThreadFnBlocked(m_thread, [&]() {
            m_client->SetReceivePaused(false);
            seenInsideResume.push_back(m_clientLog.Received());
        });
        EXPECT_EQ(std::vector<std::string>{""}, seenInsideResume) << "the bytes come from a message";
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_clientLog.Received().size() >= toClient.size(); }));
        EXPECT_TRUE(m_clientLog.Received() == toClient);
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'", "SendRoom"}));
        // Waited for separately, as the room can be announced while the last bytes are in the ring
        // and not yet read by the client.
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return UnsentOf(m_server) == 0; }));
    }

    // The poll that finds room also reads what the peer wrote meanwhile: the room goes to the owner
    // ahead of those bytes (and of every ordinary message queued), as an owner that relays what it
    // receives may wait for this very room.
    TEST_F(ShmLinkTest, RoomReachesTheOwnerAheadOfTheBytesReadInTheSamePoll)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("room"));
        // The client needs a thread of its own here, since it has to write and read while the
        // server's thread is held. That also makes this test responsible for dropping the client
        // on that thread.
        iCore::MsgThread clientThread("ShmLinkClient", Platform::Thread::NormalPriority, true, true, 0);
        CreateServer(Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), m_serverLog, &m_server));
        std::shared_ptr<ITransp> client;
        iCore::MsgThreadFnBlocked(clientThread, [&]() {
            client = QtSharedMemTransp::CreateClient(
                Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), m_clientLog, &client));
            // Paused in the same message that creates it, so the client cannot read anything
            // before the test lets it.
            client->SetReceivePaused(true);
        });
        ASSERT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'"}));
        const std::string toClient = Pattern(1000);
        Send(m_server, toClient);
        // The client has not read the 1000 bytes yet, so the request stays pending until it
        // resumes.
        iCore::MsgThreadFnBlocked(m_thread, [&]() { m_server->RequestSendRoom(0); });

        // While the server's thread is held, the client writes and reads all: the server's next
        // poll finds both.
        std::promise<void> release;
        // A shared_future can be copied, so the queued message holds its own handle to the
        // release.
        std::shared_future<void> released = release.get_future().share();
        // Uses the form that does not block: the blocking one would wait for a message that itself
        // waits for set_value further down. Until the release, no other blocking call may go to
        // m_thread either.
        iCore::MsgThreadFn(m_thread, [released]() { released.wait(); });
        const std::string toServer = Pattern(5000);
        iCore::MsgThreadFnBlocked(clientThread, [&]() {
            client->Send(Utils::ByteArray(toServer));
            client->SetReceivePaused(false);
        });
        // The client must have taken all 1000 bytes before the release; otherwise the server's
        // next poll could find the 5000 bytes without the room, and the order checked below would
        // mean nothing.
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_clientLog.Received() == toClient; }));
        release.set_value();

        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverLog.Received() == toServer; }));
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'", "SendRoom"}));
        // One room, with no bytes before it. Had the data been delivered first, the number would
        // be the count of bytes already received.
        EXPECT_EQ(std::vector<std::size_t>{0}, m_serverLog.ReceivedAtRoom()) << "the room waited behind the bytes";
        // The client is destroyed on the thread it was created on, while that thread still runs.
        iCore::MsgThreadFnBlocked(clientThread, [&]() { client.reset(); });
    }

    TEST_F(ShmLinkTest, APauseOfSeveralTimeOutsKeepsBothSidesConnected)
    {
        // Real periods: the paused side still ticks and still watches its peer's tick.
        constexpr int c_timeoutMs = 1000;
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("paused"));
        auto serverProfile = Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), m_serverLog, &m_server);
        auto clientProfile = Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), m_clientLog, &m_client);
        serverProfile.timeoutMs = c_timeoutMs;
        clientProfile.timeoutMs = c_timeoutMs;
        CreateServer(serverProfile);
        CreateClient(clientProfile);
        ASSERT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'"}));

        // The server stops reading but goes on sending, as "while paused" shows, so a pause
        // affects one direction.
        PauseReceiving(m_server, true);
        const std::string toServer = Pattern(60000);
        Send(m_client, toServer);
        Send(m_server, "while paused");
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_clientLog.Received() == "while paused"; }))
            << "a paused side still sends";
        // 1000 * 5 / 2 = 2500 ms, two and a half time-outs: a side that stopped ticking while
        // paused would have been given up by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(c_timeoutMs * 5 / 2));
        EXPECT_EQ((std::vector<std::string>{"state 'Connected'"}), m_serverLog.Events());
        EXPECT_EQ((std::vector<std::string>{"state 'Connected'"}), m_clientLog.Events());
        EXPECT_TRUE(m_serverLog.Received().empty());
        // Everything is still owed: the 60000 bytes count as unsent for as long as the paused
        // server has not read them.
        EXPECT_EQ(toServer.size(), UnsentOf(m_client));

        PauseReceiving(m_server, false);
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverLog.Received().size() >= toServer.size(); }));
        EXPECT_TRUE(m_serverLog.Received() == toServer);
        // The sender learns of the last read at a later poll of its own, so the zero is waited for
        // and not read once.
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return UnsentOf(m_client) == 0; }));
    }

    // One side's thread kept from its polls for several of the peer's time-outs: by work (one long
    // message of its owner's) or by a call of the host program that keeps it waiting (a channel
    // write on a loaded machine), which must not cost the link, or by a wait of its own that does
    // not end, or by spinning past its budget, which the peer must still see as a side that is gone.
    TEST_F(ShmLinkTest, ABusyThreadKeepsItsLinkABlockedOrRunawayOneLosesIt)
    {
        // The links' own time-out: on a machine loaded many times over, a working thread may go
        // without its core for a good part of a shorter one.
        constexpr int c_timeoutMs = 1000;
        // 3000 ms, three of the peer's time-outs, so a side that seems dead during the hold is
        // certain to be given up within it.
        constexpr int c_heldMs = 3 * c_timeoutMs;
        struct Case
        {
            const char* name;
            bool works;       // burns CPU while held, else sleeps
            bool inHostCall;  // held inside a call of the host program
            // Goes into the server's busyCpuBudgetMs. 60000 ms cannot be used up in a 3000 ms
            // hold; c_timeoutMs / 6 is 166 ms and is spent early in it.
            int budgetMs;     // the held side's
            bool keepsLink;
        };
        // The first two rows keep the link because the thread is working or inside a host call,
        // within budget. Plain blocking loses it whatever the budget. The last two show that the
        // budget ends both excuses; time in a host call counts against it even though the thread
        // sleeps.
        const Case cases[] = {
            {"working", true, false, 60000, true},
            {"blocked inside a call of the host program", false, true, 60000, true},
            {"blocked", false, false, 60000, false},
            {"spinning past its budget", true, false, c_timeoutMs / 6, false},
            {"inside a call of the host program past its budget", false, true, c_timeoutMs / 6, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EventLog serverLog;
            EventLog clientLog;
            // The peer polls on a thread of its own, so it goes on watching the server's tick
            // while m_thread is held.
            iCore::MsgThread clientThread("ShmLinkPeer", Platform::Thread::NormalPriority, true, true, 0);
            TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("busy"));
            auto serverProfile = Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), serverLog, &m_server);
            auto clientProfile = Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), clientLog, &m_client);
            serverProfile.pollIntervalMs = 20;
            clientProfile.pollIntervalMs = 20;
            serverProfile.timeoutMs = c_timeoutMs;
            clientProfile.timeoutMs = c_timeoutMs;
            // Set on the server alone, as that is the side whose thread is held.
            serverProfile.busyCpuBudgetMs = c.budgetMs;
            CreateServer(serverProfile);
            iCore::MsgThreadFnBlocked(clientThread, [&]() { m_client = QtSharedMemTransp::CreateClient(clientProfile); });
            ASSERT_TRUE(WaitEvents(serverLog, {"state 'Connected'"}));

            // Occupies the server's thread, so the link cannot poll for as long as this lambda
            // runs. The call blocks, so the checks below begin after the hold has ended.
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_heldMs);
                // An optional lets the marker exist in just the cases that want it, and still
                // lasts to the end of the lambda, through the sleep and the early return.
                std::optional<Utils::OutsideCall> hostCall;
                if (c.inHostCall)
                {
                    hostCall.emplace();
                }
                if (!c.works)
                {
                    std::this_thread::sleep_until(until);
                    return;
                }
                // A runaway spins until its peer has given it up (or for good, as far as the wait
                // below goes): how soon it spends its budget depends on how much of a core a loaded
                // machine leaves it.
                const bool runaway = !c.keepsLink;
                // A limit for the runaway of 30 s past the normal hold (33 s in all), so that a
                // peer which does not give up makes the test fail instead of hang.
                const auto giveUp = until + std::chrono::seconds(30);
                // Volatile, so the compiler has to carry out each increment.
                volatile std::uint64_t spin = 0;
                // A worker stops after 3000 ms. A runaway stops once the client's log has two
                // events, Connected and then the disconnect, or at the limit; the log's lock
                // allows reading it from this thread.
                for (auto now = std::chrono::steady_clock::now();
                     runaway ? clientLog.Events().size() < 2 && now < giveUp : now < until;
                     now = std::chrono::steady_clock::now())
                {
                    spin = spin + 1;
                }
            });
            if (c.keepsLink)
            {
                // The held side polls again; both stay connected and carry bytes.
                Send(m_server, "after the work");
                EXPECT_TRUE(iCoreTest::WaitFor([&]() { return clientLog.Received() == "after the work"; }));
                EXPECT_EQ((std::vector<std::string>{"state 'Connected'"}), clientLog.Events());
                EXPECT_EQ((std::vector<std::string>{"state 'Connected'"}), serverLog.Events());
            }
            else
            {
                // It is the peer's view that counts: the client must give the server up for its
                // silence. The server's own log is not examined in these cases.
                EXPECT_TRUE(WaitEvents(clientLog, {"state 'Connected'", "state 'Disconnected': Disc timeout"}));
            }
            // Each side is destroyed on its own thread before the case's logs go out of scope, and
            // m_client must not be left for the fixture's destructor, which would reset it on
            // m_thread.
            iCore::MsgThreadFnBlocked(clientThread, [&]() { m_client.reset(); });
            iCore::MsgThreadFnBlocked(m_thread, [&]() { m_server.reset(); });
            clientThread.BreakAndWait();
        }
    }

    TEST_F(ShmLinkTest, APollingSideAndAWakingSideServeEachOther)
    {
        struct Case
        {
            bool serverWakes;
            bool clientWakes;
        };
        // One side at a time has wake-ups switched off, so that data passes from the polling side
        // to the waking one and back in both roles.
        for (const Case& c : {Case{true, false}, Case{false, true}})
        {
            SCOPED_TRACE(std::string("server wakes ") + (c.serverWakes ? "yes" : "no"));
            TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("mixed"));
            EventLog serverLog;
            EventLog clientLog;
            std::shared_ptr<ITransp> server;
            std::shared_ptr<ITransp> client;
            auto serverProfile = Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), serverLog, &server);
            serverProfile.wakeUps = c.serverWakes;
            auto clientProfile = Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), clientLog, &client);
            clientProfile.wakeUps = c.clientWakes;
            // Both ends share one thread here. The server comes first, since the client attaches
            // to the segment it makes.
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                server = QtSharedMemTransp::CreateServer(serverProfile);
                client = QtSharedMemTransp::CreateClient(clientProfile);
            });
            ASSERT_TRUE(WaitEvents(serverLog, {"state 'Connected'"}));
            const std::string toClient(50000, 's');
            const std::string toServer(40000, 'c');
            Send(server, toClient);
            Send(client, toServer);
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return clientLog.Received() == toClient; }));
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return serverLog.Received() == toServer; }));
            // The links are dropped here because their callbacks point at logs that end with this
            // iteration.
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                client.reset();
                server.reset();
            });
        }
    }

    TEST_F(ShmLinkTest, ACreationThatFailsShowsAsErrorWithOneEvent)
    {
        TestSupport::SharedSegmentSweep taken(UniqueSegmentName("taken"));
        ASSERT_TRUE(ShmTestKeys::MakeFreeKeyFiles(Utils::Utf8ToWstring(taken.Name())));
        // A plain QSharedMemory occupies the name, so a server asked to create it must fail. It is
        // declared after the sweep and therefore detaches before the sweep ends.
        QSharedMemory holder(QString::fromStdString(taken.Name()));
        ASSERT_TRUE(holder.create(100));
        const std::string missing = UniqueSegmentName("missing");
        struct Case
        {
            bool server;
            std::string name;
            std::string reasonStart;
        };
        // Three ways to fail: attaching to a name nobody made, creating one that is held, and
        // creating with an empty name.
        const Case cases[] = {
            {false, missing, "unable to attach to memory, name '" + missing + "': "},
            {true, taken.Name(), "unable to create memory, name '" + taken.Name() + "': "},
            {true, "", "unable to create memory, name '': "},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.reasonStart);
            EventLog log;
            std::shared_ptr<ITransp> link;
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                if (c.server)
                {
                    link = QtSharedMemTransp::CreateServer(Profile<QtSharedMemTransp::ServerProfile>(c.name, log, &link));
                }
                else
                {
                    link = QtSharedMemTransp::CreateClient(Profile<QtSharedMemTransp::ClientProfile>(c.name, log, &link));
                }
            });
            // The status is read before any event is waited for: the failure has to be known as
            // soon as creation returns.
            const Status status = StatusOf(link);
            EXPECT_EQ(Status::Error, status.state);
            const std::string reason = Utils::WstringToUtf8(status.reason);
            EXPECT_EQ(c.reasonStart, reason.substr(0, c.reasonStart.size()));
            EXPECT_GT(reason.size(), c.reasonStart.size()) << "followed by the error text of the segment";
            // First waits for the event, then allows time for a repeat, so both a missing and a
            // doubled report are caught.
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return !log.Events().empty(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ten poll periods
            EXPECT_EQ(1u, log.Events().size());
            iCore::MsgThreadFnBlocked(m_thread, [&]() { link.reset(); });
        }
    }

    TEST_F(ShmLinkTest, AnUnusableTemporaryFolderIsAnErrorOfTheLinkNotOfTheProcess)
    {
        // The segment's key file lives in the temporary folder; one that is a plain file only
        // fails the creation.
        const std::string saved = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
        const std::string notAFolder = saved + "/not-a-folder";
        std::FILE* file = std::fopen(notAFolder.c_str(), "w");
        ASSERT_NE(nullptr, file);
        std::fclose(file);
        ::setenv("TMPDIR", notAFolder.c_str(), 1);
        // The blocking call returns once creation has been tried, so TMPDIR can be put back
        // straight after it and is wrong for no longer than that.
        CreateServer(Profile<QtSharedMemTransp::ServerProfile>(UniqueSegmentName("notmp"), m_serverLog, &m_server));
        ::setenv("TMPDIR", saved.c_str(), 1);
        std::remove(notAFolder.c_str());
        const Status status = StatusOf(m_server);
        EXPECT_EQ(Status::Error, status.state);
        // A position of 0 means the reason starts with this text; the process id and counter after
        // "notmp-" vary from run to run and are left out.
        EXPECT_EQ(0u, status.reason.find(L"unable to create memory, name 'ShmLinkTest-notmp-")) << status.ToString();
        // Where, and what the link needs.
        EXPECT_NE(std::wstring::npos, status.reason.find(L"the lock's key file '" + Utils::Utf8ToWstring(notAFolder) + L"/"))
            << status.ToString();
        EXPECT_NE(std::wstring::npos, status.reason.find(L"the shared-memory link needs a temporary folder this user can write"))
            << status.ToString();
    }

    // A server whose name's key files are another's takes another name of the same form when its
    // profile lets it, says so, and tells the name, under which its client connects; otherwise it
    // ends in Error. The other's file stays as it was.
    TEST_F(ShmLinkTest, AServerWhoseNameIsAnothersTakesAnotherAndTellsIt)
    {
        const std::string name = UniqueSegmentName("taken");
        const std::string othersFile = QtSharedMemTransp::KeyFilesOf(Utils::Utf8ToWstring(name)).semaphore;
        // The "x" makes fopen fail if the file exists, so the test knows that this empty file is
        // its own and not a leftover.
        std::FILE* file = std::fopen(othersFile.c_str(), "wx");
        ASSERT_NE(nullptr, file);
        std::fclose(file);
        struct Removal
        {
            // A guard object, so that the file is removed when the test leaves early through a
            // failed ASSERT as well.
            std::string path;
            ~Removal() { std::remove(path.c_str()); }
        } const removal{othersFile};

        {
            // First without permission to change the name: the server must end in Error and say
            // why.
            EventLog log;
            std::shared_ptr<ITransp> refused;
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                refused = QtSharedMemTransp::CreateServer(Profile<QtSharedMemTransp::ServerProfile>(name, log, &refused));
            });
            const Status status = StatusOf(refused);
            EXPECT_EQ(Status::Error, status.state);
            EXPECT_NE(std::wstring::npos, status.reason.find(L"is there already")) << status.ToString();
            iCore::MsgThreadFnBlocked(m_thread, [&]() { refused.reset(); });
        }

        std::vector<std::wstring> notices;
        auto profile = Profile<QtSharedMemTransp::ServerProfile>(name, m_serverLog, &m_server);
        profile.otherNameWhenTaken = true;
        // Collects the notices by reference; they are read after the blocking creation has
        // returned.
        profile.notice = [&](const std::wstring& text) { notices.push_back(text); };
        CreateServer(profile);
        std::wstring other;
        iCore::MsgThreadFnBlocked(m_thread, [&]() { other = m_server->Name(); });
        EXPECT_EQ(Status::Initial, StatusOf(m_server).state);
        EXPECT_NE(Utils::Utf8ToWstring(name), other);
        // The sweep can be set up only now, because the name to clean up is chosen during the
        // server's creation.
        TestSupport::SharedSegmentSweep sweep(Utils::WstringToUtf8(other));
        ASSERT_EQ(1u, notices.size());
        EXPECT_NE(std::wstring::npos, notices[0].find(L"the link takes the name '" + other + L"'"))
            << Utils::WstringToUtf8(notices[0]);
        // Connects under the name the server reported, which shows that the name it tells is the
        // one it really uses.
        CreateClient(Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), m_clientLog, &m_client));
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Connected'"}));
        std::string clientsName;
        iCore::MsgThreadFnBlocked(m_thread, [&]() { clientsName = Utils::WstringToUtf8(m_client->Name()); });
        EXPECT_EQ(sweep.Name(), clientsName);
        struct stat info{};
        // The file must still be there and still have 0 bytes: choosing another name neither
        // removed it nor wrote to it.
        EXPECT_EQ(0, ::stat(othersFile.c_str(), &info));
        EXPECT_EQ(0, info.st_size);
    }

    TEST_F(ShmLinkTest, AServerRefusesRingsItCannotLayOutWithoutMakingASegment)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("rings"));
        QtSharedMemTransp::ServerProfile profile = Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), m_serverLog, &m_server);
        // 4094 is 4 * 1023 + 2, so the ring would end in the middle of a 4-byte word.
        profile.serverToClientSize = 4094;  // not a multiple of 4
        CreateServer(profile);
        EXPECT_TRUE(WaitEvents(m_serverLog, {"state 'Error': bad ring sizes"}));
        // As the link's client attaches: a QSharedMemory would make a lock whose key may be
        // another program's held semaphore's, and wait on it.
        std::wstring error;
        // A failed attach shows that the server turned the sizes down before it made anything
        // under that name.
        EXPECT_FALSE(QtSharedMemTransp::AttachedSegment::Attach(Utils::Utf8ToWstring(sweep.Name()), error));
    }

    TEST_F(ShmLinkTest, AClientRefusesASegmentWithAnotherMagicAndLeavesItAlone)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("magic"));
        ASSERT_TRUE(ShmTestKeys::MakeFreeKeyFiles(Utils::Utf8ToWstring(sweep.Name())));
        QSharedMemory segment(QString::fromStdString(sweep.Name()));
        // Six 32-bit words, 24 bytes in all. The first is the one the client is expected to
        // refuse.
        const std::uint32_t header[] = {0x0700A356, 16, 16, 0, 0, 0};
        // 72 bytes: 40, plus 32 for two areas of 16, in line with the two 16s in the header.
        ASSERT_TRUE(segment.create(40 + 32));
        // Clears the full 72 bytes first, so those behind the 24 copied next are zero as well.
        std::memset(segment.data(), 0, 72);
        std::memcpy(segment.data(), header, sizeof header);
        CreateClient(Profile<QtSharedMemTransp::ClientProfile>(sweep.Name(), m_clientLog, &m_client));
        EXPECT_TRUE(WaitEvents(m_clientLog, {"state 'Error': wrong magic"}));
        // Starts at 99 so that the 0 expected below must have come from the segment.
        std::uint32_t linkState = 99;
        // Offset 20 is the sixth word of the header, 5 * 4 bytes in, which was written as 0. A
        // client that had marked the segment as its own there would have changed it.
        std::memcpy(&linkState, static_cast<const char*>(segment.constData()) + 20, 4);
        EXPECT_EQ(0u, linkState);
        // The client goes first: the segment's own detach then finds it unattached and removes it.
        iCore::MsgThreadFnBlocked(m_thread, [this]() { m_client.reset(); });
    }

    TEST_F(ShmLinkTest, EventsStillQueuedWhenTheLinkIsDestroyedAreNeverDelivered)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueSegmentName("gone"));
        auto log = std::make_shared<EventLog>();
        // Create, fail and destroy all happen in one message. An event posted by the link cannot
        // be handled before this lambda returns, and by then the link is gone.
        iCore::MsgThreadFnBlocked(m_thread, [&]() {
            m_server = QtSharedMemTransp::CreateServer(Profile<QtSharedMemTransp::ServerProfile>(sweep.Name(), *log, &m_server));
            m_server->Send(Utils::ByteArray(std::string("too early")));  // raises StateChanged (Error)
            m_server.reset();
        });
        // An empty blocking message works as a barrier: events queued earlier on this thread would
        // have had their turn before it. One delivered now would follow m_server, which is empty.
        iCore::MsgThreadFnBlocked(m_thread, []() {});
        EXPECT_TRUE(log->Events().empty());
    }
}  // namespace
