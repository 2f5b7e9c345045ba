// The TCP local-link transports with both ends in this process, each on its own message thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MediaBridgeControl/TcpTransp.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "OxNet/LogUdpOutput.h"
#include "OxNet/NetThread.h"
#include "OxNet/TcpServer.h"
#include "TestSupport/RestoreScope.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using MediaBridgeControl::IMbcTransp;
    using ShmTest::RecordingOwner;

    std::string Pattern(std::size_t size)
    {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
        {
            s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        }
        return s;
    }

    // An owner that keeps to the link's flow control as the relay's hops do. As a sender it feeds
    // the link while its backlog is below the high mark, then asks for room at the low mark; as an
    // echo it sends back what it receives and stops receiving while its own backlog waits for room.
    // With a seed it also stops receiving at random points of the stream for a few milliseconds.
    // It notes every breach of the link's contract it sees. Everything but the accessors and
    // Configure runs on the transport's thread.
    class FlowOwner : public RecordingOwner
    {
    public:
        static constexpr std::uint64_t c_high = 1024 * 1024;
        static constexpr std::uint64_t c_low = 256 * 1024;

        // Before the transport exists; a seed of 0 makes no random pauses.
        void Configure(bool echo, std::uint32_t randomPauseSeed)
        {
            m_echo = echo;
            m_randomPauses = randomPauseSeed != 0;
            m_random.seed(randomPauseSeed);
        }

        // Before the transport's thread ends.
        void Detach() { m_later.reset(); }

        // Feeds `out` to the link in sends of `piece` bytes, keeping to the marks.
        void Feed(std::string out, std::size_t piece)
        {
            m_out = std::move(out);
            m_piece = piece;
            m_fed = 0;
            Pump();
        }

        void WaitRoom(std::uint64_t mark)
        {
            m_waitingRoom = true;
            m_roomMark = mark;
            ++m_requests;
            InCall([&]() { transp->RequestSendRoom(mark); });
        }

        void PauseByTest(bool paused) { SetPause(c_byTest, paused); }

        // On the thread: from now on it stops receiving in every delivery and goes on from a
        // message a millisecond later, as an owner whose next hop is always full does.
        void PauseAfterEachDelivery() { m_pauseEach = true; }

        // On the thread: every byte given to Feed has been sent.
        bool FedAll() const { return m_fed == m_out.size(); }

        void OnSendRoom() override
        {
            RecordingOwner::OnSendRoom();
            const std::uint64_t backlog = transp->UnsentBytes();
            if (m_inCall)
            {
                Breach("OnSendRoom from inside a call");
            }
            if (!m_waitingRoom)
            {
                Breach("OnSendRoom without a request");
            }
            else if (backlog > m_roomMark)
            {
                Breach("OnSendRoom with " + std::to_string(backlog) + " bytes waiting");
            }
            m_waitingRoom = false;
            ++m_rooms;
            SetPause(c_byEcho, false);
            Pump();
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            if (m_inCall)
            {
                Breach("OnRecvData from inside a call");
            }
            if (m_pausedBy != 0)
            {
                Breach("OnRecvData while paused");
            }
            RecordingOwner::OnRecvData(data);
            if (m_echo)
            {
                Send(data);
                if (!m_waitingRoom && transp->UnsentBytes() >= c_high)
                {
                    SetPause(c_byEcho, true);
                    WaitRoom(c_low);
                }
            }
            if ((m_pausedBy & c_byRandom) == 0 && (m_pauseEach || (m_randomPauses && m_random() % 16 == 0)))
            {
                SetPause(c_byRandom, true);
                if (!m_later)
                {
                    m_later = std::make_unique<iCore::MsgObject>();
                }
                const int ms = m_pauseEach ? 1 : 1 + static_cast<int>(m_random() % 20);
                m_later->PutFunctor([this]() { SetPause(c_byRandom, false); }, ms, false);
            }
        }

        std::vector<std::string> Breaches() const
        {
            std::lock_guard<std::mutex> lock(m_breachMutex);
            return m_breaches;
        }
        int Rooms() const { return m_rooms.load(); }
        int Requests() const { return m_requests.load(); }

    private:
        static constexpr unsigned c_byTest = 1;
        static constexpr unsigned c_byEcho = 2;
        static constexpr unsigned c_byRandom = 4;

        void Pump()
        {
            while (m_fed < m_out.size() && !m_waitingRoom)
            {
                if (transp->UnsentBytes() >= c_high)
                {
                    WaitRoom(c_low);
                    return;
                }
                const std::size_t size = std::min(m_piece, m_out.size() - m_fed);
                Send(Utils::ByteArray(m_out.data() + m_fed, size));
                m_fed += size;
            }
        }

        void Send(const Utils::ByteArray& data)
        {
            bool taken = false;
            InCall([&]() { taken = transp->SendData(data); });
            if (!taken)
            {
                Breach("send refused");
            }
        }

        void SetPause(unsigned reason, bool paused)
        {
            const unsigned before = m_pausedBy;
            m_pausedBy = paused ? (m_pausedBy | reason) : (m_pausedBy & ~reason);
            if ((before == 0) != (m_pausedBy == 0))
            {
                InCall([&]() { transp->PauseReceiving(m_pausedBy != 0); });
            }
        }

        template <class F>
        void InCall(F&& call)
        {
            m_inCall = true;
            call();
            m_inCall = false;
        }

        void Breach(const std::string& what)
        {
            std::lock_guard<std::mutex> lock(m_breachMutex);
            m_breaches.push_back(what);
        }

        bool m_echo = false;
        bool m_randomPauses = false;
        bool m_pauseEach = false;
        std::mt19937 m_random;
        std::unique_ptr<iCore::MsgObject> m_later;
        std::string m_out;
        std::size_t m_piece = 0;
        std::size_t m_fed = 0;
        bool m_waitingRoom = false;
        std::uint64_t m_roomMark = 0;
        unsigned m_pausedBy = 0;
        bool m_inCall = false;
        std::atomic<int> m_rooms{0};
        std::atomic<int> m_requests{0};
        mutable std::mutex m_breachMutex;
        std::vector<std::string> m_breaches;
    };

    OxNet::PeerRootPtr SelfPeer()
    {
        auto peer = std::make_shared<OxNet::PeerRoot>();
        peer->Set(static_cast<std::int64_t>(::getpid()));
        return peer;
    }

    class TcpTranspTest : public testing::Test
    {
    protected:
        TcpTranspTest()
            : m_serverThread("TcpTranspSrv", Platform::Thread::NormalPriority, true, true, 0),
              m_clientThread("TcpTranspCli", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "TcpTranspTest")
        {
        }

        ~TcpTranspTest() override
        {
            On(m_clientThread, [this]() {
                m_client.reset();
                m_client2.reset();
            });
            On(m_serverThread, [this]() { m_server.reset(); });
        }

        static void On(iCore::MsgThread& thread, const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(thread, fn); }

        // Returns the bound port.
        int MakeServer(int port = 0) { return MakeServerFor(m_serverOwner, port); }

        int MakeServerFor(RecordingOwner& owner, int port = 0)
        {
            OxNet::HostAddr bound;
            On(m_serverThread, [&]() {
                m_server = MediaBridgeControl::CreateTcpServerTransp(m_log, port, owner, &bound, m_self);
                owner.transp = m_server.get();
            });
            return bound.Port();
        }

        std::unique_ptr<IMbcTransp> MakeClient(int port, RecordingOwner& owner)
        {
            std::unique_ptr<IMbcTransp> client;
            On(m_clientThread, [&]() {
                client = MediaBridgeControl::CreateTcpClientTransp(m_log, OxNet::HostAddr("127.0.0.1", port), owner);
                owner.transp = client.get();
            });
            return client;
        }

        std::string State(iCore::MsgThread& thread, IMbcTransp& transp)
        {
            std::string text;
            On(thread, [&]() { text = Utils::WstringToUtf8(transp.GetState().ToString()); });
            return text;
        }

        iCore::MsgThread m_serverThread;
        iCore::MsgThread m_clientThread;
        OxLogV2::Log m_log;
        // The server serves this process, which holds the client ends: every test runs the check.
        OxNet::PeerRootPtr m_self = SelfPeer();
        RecordingOwner m_serverOwner;
        RecordingOwner m_clientOwner;
        RecordingOwner m_client2Owner;
        std::unique_ptr<IMbcTransp> m_server;
        std::unique_ptr<IMbcTransp> m_client;
        std::unique_ptr<IMbcTransp> m_client2;
    };

    TEST_F(TcpTranspTest, ConnectsExchangesAndServesTheNextClient)
    {
        const int port = MakeServer();
        ASSERT_GT(port, 0);
        m_client = MakeClient(port, m_clientOwner);
        ASSERT_TRUE(m_clientOwner.WaitStates({"Connected"}));
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected"}));

        On(m_clientThread, [&]() { m_client->SendData(Utils::ByteArray(std::string("to server"))); });
        ASSERT_TRUE(m_serverOwner.WaitReceived("to server"));
        On(m_serverThread, [&]() { m_server->SendData(Utils::ByteArray(std::string("to client"))); });
        ASSERT_TRUE(m_clientOwner.WaitReceived("to client"));

        // A second client while one is served: closed at once, the first goes on.
        m_client2 = MakeClient(port, m_client2Owner);
        // Its Connected report is posted, its error reported at once: the first report may already
        // read the error.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_client2Owner.States().size() == 2; }));
        EXPECT_EQ(0u, m_client2Owner.States()[1].rfind("FatalError sock error: ", 0)) << m_client2Owner.States()[1];
        On(m_clientThread, [&]() { m_client->SendData(Utils::ByteArray(std::string("!"))); });
        ASSERT_TRUE(m_serverOwner.WaitReceived("to server!"));

        // The served client goes: the server reads Disconnected and takes the next one.
        On(m_clientThread, [&]() {
            m_client.reset();
            m_client2.reset();
        });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected"}));
        m_client2 = MakeClient(port, m_client2Owner);
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected", "Connected"}));
    }

    TEST_F(TcpTranspTest, ARestartedClientConnectsAgainAndARestartedServerTakesTheNextClient)
    {
        const int port = MakeServer();
        m_client = MakeClient(port, m_clientOwner);
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected"}));
        ASSERT_TRUE(m_clientOwner.WaitStates({"Connected"}));

        On(m_clientThread, [&]() {
            m_client->RestartConnection();
            EXPECT_FALSE(m_client->SendData(Utils::ByteArray(std::string("dropped"))));
        });
        EXPECT_EQ("Disconnected Disconnected by user", State(m_clientThread, *m_client));

        // Client side: the server hears the end of the connection, then serves the client's new
        // one (a new one that came while the server still served the old is tried again).
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected", "Connected"})) << m_serverOwner.States().size();
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return State(m_clientThread, *m_client) == "Connected"; }));
        const std::vector<std::string> clientStates = m_clientOwner.States();
        EXPECT_EQ("Connected", clientStates.back());
        for (std::size_t i = 1; i + 1 < clientStates.size(); ++i)
        {
            EXPECT_EQ(0u, clientStates[i].rfind("Disconnected reconnecting after sock error: ", 0)) << clientStates[i];
        }
        On(m_clientThread, [&]() { m_client->SendData(Utils::ByteArray(std::string("again"))); });
        ASSERT_TRUE(m_serverOwner.WaitReceived("again"));
        On(m_serverThread, [&]() { m_server->SendData(Utils::ByteArray(std::string("back"))); });
        ASSERT_TRUE(m_clientOwner.WaitReceived("back"));
        On(m_clientThread, [&]() { m_client.reset(); });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected", "Connected", "Disconnected"}));

        // Server side: the restarted connection is dropped at once and silently; a client end that
        // was never restarted takes that as final, and the next client is served.
        m_client2 = MakeClient(port, m_client2Owner);
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected", "Connected", "Disconnected", "Connected"}));
        On(m_serverThread, [&]() { m_server->RestartConnection(); });
        EXPECT_EQ("Disconnected Disconnected by user", State(m_serverThread, *m_server));
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_client2Owner.States().size() == 2; }));
        EXPECT_EQ(0u, m_client2Owner.States()[1].rfind("FatalError sock error: ", 0)) << m_client2Owner.States()[1];
        RecordingOwner thirdOwner;
        auto third = MakeClient(port, thirdOwner);
        ASSERT_TRUE(m_serverOwner.WaitStates(
            {"Connected", "Disconnected", "Connected", "Disconnected", "Connected", "Connected"}));
        On(m_clientThread, [&]() { third.reset(); });
    }

    // Bytes that reach the client's thread right behind the news of its connection still come to
    // its owner after the Connected event.
    TEST_F(TcpTranspTest, TheFirstBytesFollowTheConnectedEvent)
    {
        const int port = MakeServer();
        std::size_t statesAtFirstBytes = 0;
        m_clientOwner.onData = [&](const Utils::ByteArray&) {
            if (statesAtFirstBytes == 0)
            {
                statesAtFirstBytes = m_clientOwner.States().size() + 1;  // + 1: set at all
            }
        };
        // The client's thread is held from the client's start until its connection is up and the
        // server's first bytes have arrived, so that both wait there together.
        On(m_clientThread, [&]() {
            m_client = MediaBridgeControl::CreateTcpClientTransp(m_log, OxNet::HostAddr("127.0.0.1", port),
                                                                 m_clientOwner);
            m_clientOwner.transp = m_client.get();
            ASSERT_TRUE(m_serverOwner.WaitStates({"Connected"}));
            On(m_serverThread, [&]() { m_server->SendData(Utils::ByteArray(std::string("first"))); });
            On(m_serverThread, [&]() {});  // the send has been written
            // A few turns of the network thread, in which it reads the bytes and hands them on
            // (were it slower, the bytes would come after the event anyway: no false failure).
            OxNet::RunBlocked net;
            for (int turn = 0; turn < 5; ++turn)
            {
                net.Run([]() {});
            }
        });
        ASSERT_TRUE(m_clientOwner.WaitReceived("first"));
        On(m_clientThread, [&]() { EXPECT_EQ(2u, statesAtFirstBytes) << "Connected first, then the bytes"; });
    }

    TEST_F(TcpTranspTest, FailuresEndInFatalError)
    {
        const int port = MakeServer();
        // Taken port: FatalError, and the factory still gives a transport.
        RecordingOwner takenOwner;
        std::unique_ptr<IMbcTransp> taken;
        OxNet::HostAddr untouched("10.0.0.1", 1);
        On(m_serverThread, [&]() {
            taken = MediaBridgeControl::CreateTcpServerTransp(m_log, port, takenOwner, &untouched, nullptr);
            takenOwner.transp = taken.get();
        });
        ASSERT_TRUE(takenOwner.WaitStates({"FatalError Can't listen"}));
        EXPECT_EQ("10.0.0.1", untouched.Host());

        // A port no listener can take (from configuration).
        RecordingOwner badOwner;
        std::unique_ptr<IMbcTransp> bad;
        On(m_serverThread, [&]() {
            bad = MediaBridgeControl::CreateTcpServerTransp(m_log, 70000, badOwner, nullptr, nullptr);
            badOwner.transp = bad.get();
        });
        ASSERT_TRUE(badOwner.WaitStates({"FatalError Can't listen: port 70000 is out of range"}));
        On(m_serverThread, [&]() {
            taken.reset();
            bad.reset();
            m_server.reset();
        });

        // Nobody listens any more.
        m_client = MakeClient(port, m_clientOwner);
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_clientOwner.States().size() == 1; }));
        EXPECT_EQ(0u, m_clientOwner.States()[0].rfind("FatalError sock error: ", 0)) << m_clientOwner.States()[0];
    }
}  // namespace

namespace
{
    // Both ends with owners that keep to the flow control; a fresh pair for each Link.
    class TcpTranspFlowTest : public TcpTranspTest
    {
    protected:
        // One end of the link as a test sees it.
        struct End
        {
            const char* name;
            iCore::MsgThread& thread;
            std::unique_ptr<FlowOwner>& owner;
            std::unique_ptr<IMbcTransp>& transp;
        };

        ~TcpTranspFlowTest() override { Unlink(); }

        End Server() { return End{"server", m_serverThread, m_flowServer, m_server}; }
        End Client() { return End{"client", m_clientThread, m_flowClient, m_client}; }

        // The server's owner is an echo when `echo`; seeds of 0 make no random pauses.
        void Link(bool echo = false, std::uint32_t serverSeed = 0, std::uint32_t clientSeed = 0)
        {
            Unlink();
            m_flowServer = std::make_unique<FlowOwner>();
            m_flowServer->Configure(echo, serverSeed);
            m_flowClient = std::make_unique<FlowOwner>();
            m_flowClient->Configure(false, clientSeed);
            const int port = MakeServerFor(*m_flowServer);
            ASSERT_GT(port, 0);
            m_client = MakeClient(port, *m_flowClient);
            ASSERT_TRUE(m_flowServer->WaitStates({"Connected"}));
            ASSERT_TRUE(m_flowClient->WaitStates({"Connected"}));
        }

        void Unlink()
        {
            On(m_clientThread, [this]() {
                m_client.reset();
                if (m_flowClient)
                {
                    m_flowClient->Detach();
                }
            });
            On(m_serverThread, [this]() {
                m_server.reset();
                if (m_flowServer)
                {
                    m_flowServer->Detach();
                }
            });
        }

        std::uint64_t Unsent(const End& end)
        {
            std::uint64_t unsent = 0;
            On(end.thread, [&]() { unsent = end.transp->UnsentBytes(); });
            return unsent;
        }

        // Waits until what `sample` reads stays the same across a tenth of a second (a paused
        // receiver's peer has filled the system's buffers by then).
        template <class F>
        auto Settled(F sample) -> decltype(sample())
        {
            auto last = sample();
            const bool settled = iCoreTest::WaitFor(
                [&]() {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    const auto now = sample();
                    const bool same = now == last;
                    last = now;
                    return same;
                },
                std::chrono::seconds(30));
            EXPECT_TRUE(settled);
            return last;
        }

        // A few turns of each thread, after which no event that was on its way is still queued.
        void Quiet()
        {
            OxNet::RunBlocked net;
            for (int turn = 0; turn < 3; ++turn)
            {
                net.Run([]() {});
                On(m_serverThread, []() {});
                On(m_clientThread, []() {});
            }
        }

        std::unique_ptr<FlowOwner> m_flowServer;
        std::unique_ptr<FlowOwner> m_flowClient;
    };

    // A burst well above the socket's send-queue bound goes from the client to an echo and back
    // whole and in order: the client waits for room, the echo stops receiving while its own
    // backlog waits, and both ends pause receiving at random points.
    TEST_F(TcpTranspFlowTest, ABurstPassesWholeBothWaysWhenSendersWaitForRoomAndReceiversPause)
    {
        const std::uint32_t seed = static_cast<std::uint32_t>(std::random_device()()) | 1u;
        SCOPED_TRACE("seed " + std::to_string(seed));
        Link(true, seed, seed + 2);
        // 1,120 messages of 60,000 bytes: just over 64 MiB.
        const std::string burst = Pattern(1120 * 60000);
        ASSERT_GT(burst.size(), static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes));
        On(m_clientThread, [&]() { m_flowClient->Feed(burst, 60000); });

        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowClient->ReceivedSize() >= burst.size(); },
                                       std::chrono::seconds(120)))
            << m_flowClient->ReceivedSize() << " of " << burst.size();
        EXPECT_TRUE(m_flowServer->Received() == burst);
        EXPECT_TRUE(m_flowClient->Received() == burst);
        EXPECT_GT(m_flowClient->Requests(), 0) << "the sender had to wait";
        for (const End& end : {Server(), Client()})
        {
            SCOPED_TRACE(end.name);
            EXPECT_EQ(std::vector<std::string>(), end.owner->Breaches());
            EXPECT_EQ(std::vector<std::string>{"Connected"}, end.owner->States());
        }
    }

    // The sender's last request waits while the receiver is paused and the sender still holds bytes;
    // once the receiver resumes it is answered, from either end.
    TEST_F(TcpTranspFlowTest, ARoomRequestIsAnsweredOnlyOnceTheBacklogHasComeDown)
    {
        const std::string data = Pattern(24 * 1024 * 1024);
        for (const bool fromClient : {true, false})
        {
            Link();
            const End sender = fromClient ? Client() : Server();
            const End receiver = fromClient ? Server() : Client();
            SCOPED_TRACE(std::string("from the ") + sender.name);
            On(receiver.thread, [&]() { receiver.owner->PauseByTest(true); });
            On(sender.thread, [&]() { sender.owner->Feed(data, 60000); });

            const std::uint64_t waiting = Settled([&]() {
                return std::make_pair(Unsent(sender), sender.owner->Rooms());
            }).first;
            // The system's buffers may take all but a little of it; something stays, though.
            EXPECT_GT(waiting, 0u);
            EXPECT_EQ(sender.owner->Requests() - 1, sender.owner->Rooms()) << "the last request waits";
            EXPECT_LT(receiver.owner->ReceivedSize(), data.size());

            On(receiver.thread, [&]() { receiver.owner->PauseByTest(false); });
            ASSERT_TRUE(iCoreTest::WaitFor([&]() { return receiver.owner->ReceivedSize() >= data.size(); }));
            EXPECT_TRUE(receiver.owner->Received() == data);
            Quiet();
            EXPECT_EQ(sender.owner->Requests(), sender.owner->Rooms());
            EXPECT_EQ(std::vector<std::string>(), sender.owner->Breaches());
            EXPECT_EQ(std::vector<std::string>(), receiver.owner->Breaches());
        }
    }

    // The request is answered once the backlog is down to its mark, not only once it is gone: a
    // peer that has read a part and holds the rest back must not keep the owner from refilling.
    TEST_F(TcpTranspTest, ARoomRequestIsAnsweredAtItsMarkWhileThePeerHoldsTheRest)
    {
        // The peer is a plain socket that reads only when the test does.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        const TestSupport::AtScopeEnd closeListener([listener] { ::close(listener); });
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t addrLen = sizeof(addr);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, ::listen(listener, 1));
        ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen));

        std::atomic<std::uint64_t> unsentAtRoom{0};
        m_clientOwner.onSendRoom = [&]() { unsentAtRoom = m_clientOwner.transp->UnsentBytes(); };
        m_client = MakeClient(ntohs(addr.sin_port), m_clientOwner);
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        const TestSupport::AtScopeEnd closePeer([peer] { ::close(peer); });
        ASSERT_TRUE(m_clientOwner.WaitStates({"Connected"}));

        // More than the system's buffers hold, in sends that the socket writes many at a time:
        // the backlog comes down in steps of several MiB, with bytes still waiting after each.
        constexpr std::size_t c_piece = 128 * 1024;
        constexpr std::size_t c_pieces = 256;
        constexpr std::uint64_t c_mark = 16 * 1024 * 1024;
        On(m_clientThread, [&]() {
            for (std::size_t i = 0; i < c_pieces; ++i)
            {
                EXPECT_TRUE(m_client->SendData(Utils::ByteArray(c_piece, static_cast<Platform::byte>(i))));
            }
            m_client->RequestSendRoom(c_mark);
        });

        // Reads one piece of the stream and checks it: each send is its index, repeated.
        std::vector<char> buffer(64 * 1024);
        std::size_t read = 0;
        std::size_t mismatches = 0;
        const auto readSome = [&]() {
            const ssize_t n = ::read(peer, buffer.data(), buffer.size());
            if (n <= 0)
            {
                return false;
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
            {
                mismatches += buffer[i] != static_cast<char>((read + i) / c_piece);
            }
            read += static_cast<std::size_t>(n);
            return true;
        };

        // Read until the backlog is at the mark, then no more.
        std::uint64_t unsent = 0;
        do
        {
            ASSERT_TRUE(readSome());
            On(m_clientThread, [&]() { unsent = m_client->UnsentBytes(); });
        } while (unsent > c_mark);
        ASSERT_GT(unsent, 0u) << "the peer holds the rest back";

        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_clientOwner.SendRooms() == 1; }, std::chrono::seconds(10)))
            << unsent << " bytes wait, the mark is " << c_mark;
        EXPECT_GT(unsentAtRoom.load(), 0u);
        EXPECT_LE(unsentAtRoom.load(), c_mark);

        // The rest follows in order once the peer reads on.
        while (read < c_piece * c_pieces)
        {
            ASSERT_TRUE(readSome());
        }
        EXPECT_EQ(0u, mismatches);
        EXPECT_EQ(1, m_clientOwner.SendRooms());
    }

    // One answer per request, from a message of its own; a request replaced before its answer gets
    // none, and neither does one that the end of the link overtakes or one made with no link.
    TEST_F(TcpTranspFlowTest, RoomRequestsAreAnsweredOnceAndNotAfterTheLinkEnded)
    {
        Link();
        // Already holds: answered after the call, once.
        On(m_clientThread, [&]() {
            m_flowClient->WaitRoom(0);
            EXPECT_EQ(0, m_flowClient->Rooms()) << "not from inside the call";
        });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowClient->Rooms() == 1; }));
        Quiet();
        EXPECT_EQ(1, m_flowClient->Rooms());

        // A backlog behind a paused server: the first request is replaced by one that holds.
        const Utils::ByteArray chunk(16 * 1024 * 1024, 0x5a);
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(true); });
        On(m_clientThread, [&]() { EXPECT_TRUE(m_client->SendData(chunk)); });
        const std::uint64_t backlog = Settled([&]() { return Unsent(Client()); });
        ASSERT_GT(backlog, 0u);
        On(m_clientThread, [&]() {
            m_flowClient->WaitRoom(0);
            m_flowClient->WaitRoom(std::numeric_limits<std::uint64_t>::max());
        });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowClient->Rooms() == 2; }));
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(false); });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return Unsent(Client()) == 0; }));
        Quiet();
        EXPECT_EQ(2, m_flowClient->Rooms()) << "the replaced request is not answered";

        // The queue drains, and more is sent before the report of that reaches the client's
        // thread: the mark no longer holds, so the answer waits for the next drain.
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(true); });
        On(m_clientThread, [&]() { EXPECT_TRUE(m_client->SendData(chunk)); });
        ASSERT_GT(Settled([&]() { return Unsent(Client()); }), 0u);
        On(m_clientThread, [&]() {
            m_flowClient->WaitRoom(0);
            On(m_serverThread, [&]() { m_flowServer->PauseByTest(false); });
            ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_client->UnsentBytes() == 0; }));
            On(m_serverThread, [&]() { m_flowServer->PauseByTest(true); });
            EXPECT_TRUE(m_client->SendData(Utils::ByteArray(32 * 1024 * 1024, 0x5a)));
        });
        ASSERT_GT(Settled([&]() { return Unsent(Client()); }), 0u);
        EXPECT_EQ(2, m_flowClient->Rooms()) << "answered above the mark";
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(false); });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowClient->Rooms() == 3; }));

        // The link ends under a waiting request: the end is heard, the answer never comes.
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(true); });
        On(m_clientThread, [&]() { EXPECT_TRUE(m_client->SendData(chunk)); });
        ASSERT_GT(Settled([&]() { return Unsent(Client()); }), 0u);
        On(m_clientThread, [&]() { m_flowClient->WaitRoom(0); });
        On(m_serverThread, [&]() { m_server->RestartConnection(); });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowClient->States().size() == 2; }));
        EXPECT_EQ(0u, m_flowClient->States()[1].rfind("FatalError sock error: ", 0)) << m_flowClient->States()[1];
        // No link at the server: its request is not answered either.
        On(m_serverThread, [&]() { m_flowServer->WaitRoom(std::numeric_limits<std::uint64_t>::max()); });
        Quiet();
        EXPECT_EQ(3, m_flowClient->Rooms());
        EXPECT_EQ(0, m_flowServer->Rooms());
        EXPECT_EQ(std::vector<std::string>(), m_flowClient->Breaches());
    }

    // Refused sends return false and leave nothing behind: outside Connected, beyond the socket's
    // queue, and after such a refusal, which ends the link.
    TEST_F(TcpTranspFlowTest, SendDataIsRefusedOutsideConnectedAndBeyondTheSendQueue)
    {
        const Utils::ByteArray bytes(std::string("refused"));
        RecordingOwner idleOwner;
        std::unique_ptr<IMbcTransp> idleServer;
        On(m_serverThread, [&]() {
            idleServer = MediaBridgeControl::CreateTcpServerTransp(m_log, 0, idleOwner, nullptr, nullptr);
            idleOwner.transp = idleServer.get();
            EXPECT_FALSE(idleServer->SendData(bytes)) << "server without a connection";
            EXPECT_EQ(0u, idleServer->UnsentBytes());
        });
        RecordingOwner earlyOwner;
        std::unique_ptr<IMbcTransp> early;
        On(m_clientThread, [&]() {
            early = MediaBridgeControl::CreateTcpClientTransp(m_log, OxNet::HostAddr("127.0.0.1", 1), earlyOwner);
            earlyOwner.transp = early.get();
            EXPECT_FALSE(early->SendData(bytes)) << "client before its connection";
        });
        // Nobody listens there.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return earlyOwner.States().size() == 1; }));
        On(m_clientThread, [&]() { EXPECT_FALSE(early->SendData(bytes)) << "client after a fatal error"; });
        On(m_clientThread, [&]() { early.reset(); });
        On(m_serverThread, [&]() { idleServer.reset(); });

        // Beyond the bound: the server is paused so that nothing drains meanwhile.
        Link();
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(true); });
        const Utils::ByteArray quarter(static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes / 4), 0x5a);
        On(m_clientThread, [&]() {
            for (int i = 0; i < 4; ++i)
            {
                EXPECT_TRUE(m_client->SendData(quarter)) << i;
            }
            EXPECT_FALSE(m_client->SendData(quarter)) << "beyond the bound";
            EXPECT_FALSE(m_client->SendData(bytes)) << "one that fits, after a refusal";
            EXPECT_EQ(static_cast<std::uint64_t>(OxNet::c_maxTcpSendQueueBytes), m_client->UnsentBytes());
        });
        ASSERT_TRUE(m_flowClient->WaitStates({"Connected", "FatalError sock error: Send queue overflow"}));
        On(m_clientThread, [&]() { EXPECT_FALSE(m_client->SendData(bytes)); });
        // The server reads up to the end of the connection, never a byte sent after the refusal.
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(false); });
        ASSERT_TRUE(m_flowServer->WaitStates({"Connected", "Disconnected"}));
        const std::string got = m_flowServer->Received();
        EXPECT_LE(got.size(), static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes));
        EXPECT_EQ(std::string::npos, got.find_first_not_of('\x5a'));
    }

    // Bytes already read when the owner pauses stay with the transport and follow after the resume,
    // from a message, ahead of what came later; at either end, and at a server paused before its
    // connection came.
    TEST_F(TcpTranspFlowTest, APauseHoldsTheBytesAlreadyReadUntilTheResume)
    {
        for (const bool atServer : {true, false})
        {
            Link();
            const End receiver = atServer ? Server() : Client();
            const End sender = atServer ? Client() : Server();
            SCOPED_TRACE(std::string("at the ") + receiver.name);
            On(receiver.thread, [&]() {
                On(sender.thread, [&]() { EXPECT_TRUE(sender.transp->SendData(Utils::ByteArray(std::string("held")))); });
                // A few turns of the network thread, in which it reads the bytes and queues them here
                // (were it slower, the socket's pause would hold them: no false failure).
                OxNet::RunBlocked net;
                for (int turn = 0; turn < 5; ++turn)
                {
                    net.Run([]() {});
                }
                receiver.owner->PauseByTest(true);
            });
            On(sender.thread, [&]() { EXPECT_TRUE(sender.transp->SendData(Utils::ByteArray(std::string(", then more")))); });
            Quiet();
            EXPECT_EQ("", receiver.owner->Received());
            On(receiver.thread, [&]() { receiver.owner->PauseByTest(false); });
            ASSERT_TRUE(receiver.owner->WaitReceived("held, then more"));
            EXPECT_EQ(std::vector<std::string>(), receiver.owner->Breaches());
        }

        // Its socket stops reading too: the client's backlog waits.
        Unlink();
        m_flowServer = std::make_unique<FlowOwner>();
        m_flowClient = std::make_unique<FlowOwner>();
        const int port = MakeServerFor(*m_flowServer);
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(true); });
        m_client = MakeClient(port, *m_flowClient);
        ASSERT_TRUE(m_flowClient->WaitStates({"Connected"}));
        ASSERT_TRUE(m_flowServer->WaitStates({"Connected"}));
        const std::string data = Pattern(24 * 1024 * 1024);
        On(m_clientThread, [&]() { m_flowClient->Feed(data, 60000); });
        EXPECT_GT(Settled([&]() { return Unsent(Client()); }), FlowOwner::c_low);
        EXPECT_EQ("", m_flowServer->Received()) << "a connection taken later is paused too";
        On(m_serverThread, [&]() { m_flowServer->PauseByTest(false); });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowServer->ReceivedSize() >= data.size(); }));
        EXPECT_TRUE(m_flowServer->Received() == data);
        EXPECT_EQ(std::vector<std::string>(), m_flowServer->Breaches());
        EXPECT_EQ(std::vector<std::string>(), m_flowClient->Breaches());
    }

    // A connection that ends while its owner pauses in every delivery, with more read than the
    // owner has taken: the end comes only once the owner has every byte, at either end.
    TEST_F(TcpTranspFlowTest, EveryByteReadReachesAPausingOwnerBeforeTheEnd)
    {
        const std::string data = Pattern(12 * 1024 * 1024);
        for (const bool atServer : {true, false})
        {
            Link();
            const End receiver = atServer ? Server() : Client();
            const End sender = atServer ? Client() : Server();
            SCOPED_TRACE(std::string("at the ") + receiver.name);
            std::size_t atEnd = 0;
            bool ended = false;
            On(receiver.thread, [&]() {
                receiver.owner->PauseAfterEachDelivery();
                receiver.owner->onState = [&]() {
                    if (!ended && receiver.transp->GetState().state != MediaBridgeControl::TranspState::Connected)
                    {
                        ended = true;
                        atEnd = receiver.owner->ReceivedSize();
                    }
                };
            });
            On(sender.thread, [&]() { sender.owner->Feed(data, 60000); });
            ASSERT_TRUE(iCoreTest::WaitFor(
                [&]() {
                    bool sent = false;
                    On(sender.thread, [&]() { sent = sender.owner->FedAll() && sender.transp->UnsentBytes() == 0; });
                    return sent;
                },
                std::chrono::seconds(120)));
            // The rest is in the system's buffers and the receiver's hold; the sender goes.
            On(sender.thread, [&]() {
                sender.transp.reset();
                sender.owner->Detach();
            });
            ASSERT_TRUE(iCoreTest::WaitFor(
                [&]() {
                    bool done = false;
                    On(receiver.thread, [&]() { done = ended; });
                    return done;
                },
                std::chrono::seconds(120)));
            On(receiver.thread, [&]() {
                EXPECT_EQ(data.size(), atEnd);
                receiver.owner->onState = nullptr;
            });
            EXPECT_TRUE(receiver.owner->Received() == data);
            EXPECT_EQ(std::vector<std::string>(), receiver.owner->Breaches());
        }
    }

    // The answer to a room request does not wait behind the received data queued on the
    // requester's thread: the plug-in's bridge waits for that room before it relays more of it.
    TEST_F(TcpTranspFlowTest, ARoomAnswerOvertakesTheReceivedDataQueuedBeforeIt)
    {
        Link();
        On(m_clientThread, [&]() { m_flowClient->PauseByTest(true); });
        // Beyond what the system's buffers take for a reader that does not read.
        On(m_serverThread, [&]() { m_flowServer->Feed(Pattern(16 * 1024 * 1024), 60000); });
        EXPECT_GT(Settled([&]() { return Unsent(Server()); }), FlowOwner::c_low);
        const int roomsBefore = m_flowServer->Rooms();
        ASSERT_EQ(roomsBefore + 1, m_flowServer->Requests()) << "one request waits";
        std::size_t receivedAtRoom = 0;
        On(m_serverThread, [&]() {
            m_flowServer->onSendRoom = [&]() {
                if (m_flowServer->Rooms() == roomsBefore)
                {
                    receivedAtRoom = m_flowServer->ReceivedSize();
                }
            };
        });

        // While the server's thread is held: the client's data is read and queued for it, then the
        // client reads on and the server's backlog leaves.
        const std::string in = Pattern(3 * 1024 * 1024);
        On(m_serverThread, [&]() {
            On(m_clientThread, [&]() { m_flowClient->Feed(in, 60000); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            On(m_clientThread, [&]() { m_flowClient->PauseByTest(false); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowServer->Rooms() > roomsBefore; }));
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_flowServer->ReceivedSize() >= in.size(); }));
        On(m_serverThread, [&]() {
            EXPECT_EQ(0u, receivedAtRoom) << "the answer waited behind the received data";
            m_flowServer->onSendRoom = nullptr;
        });
        EXPECT_TRUE(m_flowServer->Received() == in);
        EXPECT_EQ(std::vector<std::string>(), m_flowServer->Breaches());
        EXPECT_EQ(std::vector<std::string>(), m_flowClient->Breaches());
    }
}  // namespace

namespace
{
    // The plug-in's order of teardown: the link and its bridge first, the network thread shut down,
    // the UDP log output (which still holds a socket) last.
    TEST(TcpTranspTeardown, PlugInOrderEndsCleanly)
    {
        // The shutdown below is for good; the process's later tests get a network thread of their own.
        const TestSupport::AtScopeEnd newNetThread([] { OxNet::NetThread::ManualShutdown(true); });
        iCore::MsgThread bridge("Bridge", Platform::Thread::NormalPriority, true, true, 0);
        OxLogV2::Log log(OxLogV2::RootNode(), "Teardown");
        OxNet::InstallLogUdpOutput();
        auto udp = OxLogV2::CreateLogUdpOutput("127.0.0.1:9");
        ASSERT_TRUE(udp);

        RecordingOwner serverOwner;
        RecordingOwner clientOwner;
        std::unique_ptr<IMbcTransp> server;
        std::unique_ptr<IMbcTransp> client;
        iCore::MsgThreadFnBlocked(bridge, [&]() {
            OxNet::HostAddr bound;
            server = MediaBridgeControl::CreateTcpServerTransp(log, 0, serverOwner, &bound, nullptr);
            serverOwner.transp = server.get();
            client = MediaBridgeControl::CreateTcpClientTransp(log, bound, clientOwner);
            clientOwner.transp = client.get();
        });
        ASSERT_TRUE(serverOwner.WaitStates({"Connected"}));
        udp->Write(L"while linked");

        iCore::MsgThreadFnBlocked(bridge, [&]() {
            client.reset();
            server.reset();
        });
        OxNet::NetThread::ManualShutdown(false);
        udp->Write(L"after the shutdown");
        OxNet::NetThread::ManualShutdown(false);
        udp.reset();
        EXPECT_THROW(OxNet::NetThread::Instance(), RUV::Exception);
    }
}  // namespace
