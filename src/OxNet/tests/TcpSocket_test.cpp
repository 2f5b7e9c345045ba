// TCP client, server and accepted connections over loopback, with every event checked to arrive on
// its owner's message thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogTestCapture.h"
#include "OxNet/tests/NetTestSupport.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/TcpSockets.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace
{
    using OxNetTest::TcpOwner;

    Utils::ByteArray Bytes(const std::string& s) { return Utils::ByteArray(s); }

    std::string Pattern(std::size_t size)
    {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
        {
            s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        }
        return s;
    }

    class TcpTest : public testing::Test
    {
    protected:
        TcpTest()
            : m_thread("TcpOwner", Platform::Thread::NormalPriority, true, true, 0),
              m_peerThread("TcpPeer", Platform::Thread::NormalPriority, true, true, 0)
        {
            On(m_thread, [this]() { m_owner = std::make_unique<TcpOwner>(m_thread); });
            On(m_peerThread, [this]() { m_peer = std::make_unique<TcpOwner>(m_peerThread); });
        }

        ~TcpTest() override
        {
            On(m_thread, [this]() { m_owner.reset(); });
            On(m_peerThread, [this]() { m_peer.reset(); });
        }

        static void On(iCore::MsgThread& thread, const std::function<void()>& fn)
        {
            iCore::MsgThreadFnBlocked(thread, fn);
        }

        // The peer listens on loopback; returns the port.
        int Listen()
        {
            int port = -1;
            On(m_peerThread, [&]() {
                m_peer->m_server = std::make_unique<OxNet::TcpSocketServer>(
                    m_peerThread, Utils::SafeRef<OxNet::ITcpServerToUser>(m_peer.get()));
                EXPECT_TRUE(m_peer->m_server->Listen(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0)));
                const OxNet::HostAddr bound = m_peer->m_server->Address();
                EXPECT_EQ("127.0.0.1", bound.Host());
                port = bound.Port();
            });
            EXPECT_GT(port, 0);
            return port;
        }

        void Connect(const OxNet::HostAddr& addr)
        {
            On(m_thread, [&]() {
                m_owner->m_client = std::make_unique<OxNet::TcpSocket>(
                    m_thread, Utils::SafeRef<OxNet::ITcpSocketToUser>(m_owner.get()));
                EXPECT_FALSE(m_owner->m_client->IsConnected());
                m_owner->m_client->ConnectToHost(addr);
            });
        }

        // Waits until the client's backlog and the bytes the peer has received stay the same across
        // a tenth of a second (a paused reader's peer has filled the system's buffers by then);
        // returns that backlog.
        long SettledUnsent()
        {
            long unsent = -1;
            std::size_t received = 0;
            const bool settled = iCoreTest::WaitFor(
                [&]() {
                    long now = 0;
                    On(m_thread, [&]() { now = m_owner->m_client->UnsentBytes(); });
                    const std::size_t got = m_peer->m_rec.Bytes().size();
                    const bool same = now == unsent && got == received;
                    unsent = now;
                    received = got;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return same;
                },
                std::chrono::seconds(30));
            EXPECT_TRUE(settled);
            return unsent;
        }

        OxNet::TcpSocket& Accepted()
        {
            OxNet::TcpSocket* socket = nullptr;
            On(m_peerThread, [&]() { socket = m_peer->m_accepted.at(0).get(); });
            return *socket;
        }

        void ExpectNoWrongThread()
        {
            for (auto* rec : {&m_owner->m_rec, &m_peer->m_rec})
            {
                EXPECT_EQ(0, rec->Count("WRONG THREAD"));
                EXPECT_EQ(0, rec->Count("Connected-wrong-id"));
                EXPECT_EQ(0, rec->Count("NewConnection-not-connected"));
            }
        }

        iCore::MsgThread m_thread;
        iCore::MsgThread m_peerThread;
        std::unique_ptr<TcpOwner> m_owner;
        std::unique_ptr<TcpOwner> m_peer;
    };

    TEST_F(TcpTest, ClientAndServerExchangeDataInOrder)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));

        const std::string big = Pattern(3 * 1024 * 1024 + 17);
        On(m_thread, [&]() {
            EXPECT_TRUE(m_owner->m_client->IsConnected());
            EXPECT_EQ("127.0.0.1", m_owner->m_client->PeerHostInf().Host());
            EXPECT_EQ(port, m_owner->m_client->PeerHostInf().Port());
            m_owner->m_client->SendData(Bytes("hello "));
            m_owner->m_client->SendData(Bytes(big));
        });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(6 + big.size()));
        EXPECT_EQ("hello " + big, m_peer->m_rec.Bytes());
        // Reported each time the queue ran empty: at least once, and the last after every byte.
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("AllDataSent"));
        EXPECT_LE(m_owner->m_rec.Count("AllDataSent"), 2);

        On(m_peerThread, [&]() { m_peer->m_accepted.at(0)->SendData(Bytes("back")); });
        ASSERT_TRUE(m_owner->m_rec.WaitBytes(4));
        EXPECT_EQ("back", m_owner->m_rec.Bytes());

        // The peer hangs up: the client hears it once and is idle inside the callback.
        bool connectedInError = true;
        m_owner->m_onError = [&]() { connectedInError = m_owner->m_client->IsConnected(); };
        On(m_peerThread, [&]() { m_peer->m_accepted.clear(); });
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Error:"));
        On(m_thread, [&]() {});
        EXPECT_FALSE(connectedInError);
        EXPECT_EQ(1, m_owner->m_rec.Count("Error:"));
        ExpectNoWrongThread();
    }

    // The link's packets are small: neither end may hold one back for Nagle's algorithm.
    TEST_F(TcpTest, ConnectedAndAcceptedEndsHaveNagleOff)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        int clientPort = 0;
        On(m_thread, [&]() { clientPort = m_owner->m_client->LocalHostInf().Port(); });
        ASSERT_GT(clientPort, 0);
        EXPECT_EQ(boost::optional<bool>(true), TestSupport::TcpNoDelay(clientPort, port)) << "connected end";
        EXPECT_EQ(boost::optional<bool>(true), TestSupport::TcpNoDelay(port, clientPort)) << "accepted end";
    }

    TEST_F(TcpTest, RefusedConnectReportsErrorAndMayRetryFromTheCallback)
    {
        // A port that was just free: nobody listens there.
        int port = Listen();
        On(m_peerThread, [&]() { m_peer->m_server.reset(); });

        int retries = 0;
        m_owner->m_onError = [&]() {
            if (retries++ == 0)
            {
                m_owner->m_client->ConnectToHost(OxNet::HostAddr("127.0.0.1", port));
            }
        };
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_owner->m_rec.WaitFor([&]() { return m_owner->m_rec.Count("Error:") == 2; }));
        On(m_thread, [&]() { EXPECT_FALSE(m_owner->m_client->IsConnected()); });
        EXPECT_EQ(0, m_owner->m_rec.Count("Connected"));
        ExpectNoWrongThread();
    }

    TEST_F(TcpTest, HostNameIsResolved)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("localhost", port));
        ASSERT_TRUE(m_owner->m_rec.WaitFor(
            [&]() { return m_owner->m_rec.Count("Connected") + m_owner->m_rec.Count("Error:") > 0; }));
        // "localhost" may resolve to ::1 first where nobody listens; every address is tried.
        EXPECT_EQ(1, m_owner->m_rec.Count("Connected"));
    }

    TEST_F(TcpTest, DisconnectDropsEventsAlreadyQueued)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));

        // The data arrives and is queued behind a function that keeps the owner's thread busy,
        // then the owner disconnects before the queue reaches the data.
        On(m_thread, [&]() {
            On(m_peerThread, [&]() { m_peer->m_accepted.at(0)->SendData(Bytes("late")); });
            ASSERT_TRUE(m_peer->m_rec.WaitFor([&]() { return true; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_owner->m_client->Disconnect();
            EXPECT_FALSE(m_owner->m_client->IsConnected());
            m_owner->m_client->Disconnect();  // idle: nothing
        });
        On(m_thread, [&]() {});
        EXPECT_EQ("", m_owner->m_rec.Bytes());
        EXPECT_EQ(0, m_owner->m_rec.Count("Error:"));
        // The peer sees the close.
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("Error:"));
    }

    TEST_F(TcpTest, ListenOnTakenPortFails)
    {
        const int port = Listen();
        On(m_thread, [&]() {
            OxNet::TcpSocketServer second(m_thread, Utils::SafeRef<OxNet::ITcpServerToUser>(m_owner.get()));
            EXPECT_FALSE(second.Listen(OxNet::HostAddr("127.0.0.1", port)));
        });
    }

    TEST_F(TcpTest, ServerKeepsAcceptingAndDescriptorsAreCloseOnExec)
    {
        const int port = Listen();
        On(m_peerThread, [&]() { m_peer->m_keepAccepted = false; });  // each one is dropped at once
        const int total = 60;
        for (int i = 0; i < total; ++i)
        {
            Connect(OxNet::HostAddr("127.0.0.1", port));
            ASSERT_TRUE(m_owner->m_rec.WaitFor([&]() { return m_owner->m_rec.Count("Connected") == i + 1; }));
        }
        ASSERT_TRUE(m_peer->m_rec.WaitFor([&]() { return m_peer->m_rec.Count("NewConnection") == total; }));

        On(m_peerThread, [&]() { m_peer->m_keepAccepted = true; });
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitFor([&]() { return m_peer->m_rec.Count("NewConnection") == total + 1; }));
        On(m_peerThread, [&]() { EXPECT_EQ(1u, m_peer->m_accepted.size()); });

        // Every socket of the process: the listener, the client and the accepted end.
        int sockets = 0;
        for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd"))
        {
            const int fd = std::stoi(entry.path().filename().string());
            struct stat st = {};
            if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            {
                ++sockets;
                EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
            }
        }
        EXPECT_GE(sockets, 3);
        ExpectNoWrongThread();
    }

    TEST_F(TcpTest, SendQueueOverflowIsAnError)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        const Utils::ByteArray chunk(static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes / 4), 0x5a);
        On(m_thread, [&]() {
            // Nothing is written before the message ends: the queue holds every send of it.
            for (int i = 0; i < 4; ++i)
            {
                EXPECT_TRUE(m_owner->m_client->SendData(chunk)) << i;
            }
            EXPECT_FALSE(m_owner->m_client->SendData(chunk)) << "beyond the bound";
            EXPECT_FALSE(m_owner->m_client->SendData(Bytes("!"))) << "one that fits, after a refusal";
            EXPECT_EQ(OxNet::c_maxTcpSendQueueBytes, m_owner->m_client->UnsentBytes()) << "refused sends not counted";
        });
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Error:"));
        EXPECT_EQ(1, m_owner->m_rec.Count("Error:Send queue overflow"));
        // The peer reads up to the end of the connection, and never a byte sent after the gap.
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("Error:"));
        const std::string got = m_peer->m_rec.Bytes();
        EXPECT_LE(got.size(), static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes));
        EXPECT_EQ(std::string::npos, got.find_first_not_of('\x5a'));
    }

    // A reader that pauses holds its peer back: the system's buffers fill, the rest waits in the
    // writer's queue, and after the resume every byte arrives in order.
    TEST_F(TcpTest, APausedReaderHoldsTheWriterBackAndGetsEveryByteAfterTheResume)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        OxNet::TcpSocket& reader = Accepted();
        On(m_peerThread, [&]() {
            reader.PauseReading(true);
            EXPECT_TRUE(reader.ReadingPaused());
        });

        // Below the send queue's bound, and far above what the system's buffers take.
        const std::string data = Pattern(static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes) - 4 * 1024 * 1024);
        const std::size_t round = 6 * 1024 * 1024;
        for (std::size_t offset = 0; offset < data.size(); offset += round)
        {
            On(m_thread, [&]() { EXPECT_TRUE(m_owner->m_client->SendData(Bytes(data.substr(offset, round)))); });
        }
        EXPECT_GT(SettledUnsent(), 0) << "the rest waits with the writer";
        EXPECT_LE(m_peer->m_rec.Bytes().size(), 64u * 1024) << "at most the read under way at the pause";

        On(m_peerThread, [&]() { reader.PauseReading(false); });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(data.size()));
        EXPECT_TRUE(m_peer->m_rec.Bytes() == data);
        ASSERT_TRUE(iCoreTest::WaitFor([&]() {
            long unsent = -1;
            On(m_thread, [&]() { unsent = m_owner->m_client->UnsentBytes(); });
            return unsent == 0;
        }));
        ExpectNoWrongThread();
    }

    // The owner's pause and the undelivered-bytes limit each stop reading: the deliveries queued
    // for the owner's thread still arrive (no more than the limit and one read), and reading goes
    // on only once both allow it.
    TEST_F(TcpTest, APauseLetsQueuedDeliveriesArriveAndReadingGoesOnOnceBothAllow)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        OxNet::TcpSocket& reader = Accepted();
        const std::size_t limit = static_cast<std::size_t>(OxNet::c_maxTcpUndeliveredBytes);
        const std::size_t part = 3 * limit;
        const std::string data = Pattern(2 * part);
        // While the reader's thread is held, long enough for the deliveries to reach the limit.
        const auto sendHeld = [&](std::size_t offset, const std::function<void()>& thenOnReader) {
            On(m_peerThread, [&]() {
                On(m_thread, [&]() { m_owner->m_client->SendData(Bytes(data.substr(offset, part))); });
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                thenOnReader();
            });
        };

        // Paused and resumed while the deliveries fill the limit: reading goes on as they leave room.
        sendHeld(0, [&]() {
            reader.PauseReading(true);
            reader.PauseReading(false);
        });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(part));

        // Paused with deliveries queued: they arrive, then nothing until the resume.
        sendHeld(part, [&]() { reader.PauseReading(true); });
        SettledUnsent();
        const std::size_t whilePaused = m_peer->m_rec.Bytes().size() - part;
        EXPECT_LE(whilePaused, limit + 64 * 1024);
        EXPECT_LT(whilePaused, part);
        On(m_peerThread, [&]() { reader.PauseReading(false); });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(data.size()));
        EXPECT_TRUE(m_peer->m_rec.Bytes() == data);
    }

    // An owner that keeps received bytes with their lease keeps them in the read budget: reading
    // stops at it however long the owner keeps them, and goes on once it lets them go.
    TEST_F(TcpTest, BytesKeptWithTheirLeaseHoldTheReadingAtTheBudget)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        std::vector<OxNet::SocketDataPtr> kept;
        bool keep = true;
        On(m_peerThread, [&]() {
            m_peer->m_onData = [&](const OxNet::SocketDataPtr& data) {
                if (keep)
                {
                    kept.push_back(data);
                }
            };
        });
        // More than the kernel can hold besides what is read: the reader's first megabytes, read at
        // full speed, let the receive buffer grow towards its limit. Within the send queue's bound.
        const std::size_t budget = static_cast<std::size_t>(OxNet::c_maxTcpReceivedBytes);
        const std::string data = Pattern(std::min(TestSupport::KernelBufferBytes() + 2 * budget,
                                                  static_cast<std::size_t>(OxNet::c_maxTcpSendQueueBytes) - budget));
        On(m_thread, [&]() { EXPECT_TRUE(m_owner->m_client->SendData(Bytes(data))); });
        EXPECT_GT(SettledUnsent(), 0) << "the rest waits with the writer; " << data.size() << " bytes sent";
        EXPECT_LT(m_peer->m_rec.Bytes().size(), static_cast<std::size_t>(OxNet::c_maxTcpReceivedBytes));

        On(m_peerThread, [&]() {
            keep = false;
            kept.clear();
        });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(data.size()));
        EXPECT_TRUE(m_peer->m_rec.Bytes() == data);
        On(m_peerThread, [&]() { m_peer->m_onData = nullptr; });
    }

    // The news that the sends have left reaches an owner whose thread has a backlog of received
    // data before that backlog: an owner that waits for room to relay what it received must not
    // hear of the room only after relaying it all.
    TEST_F(TcpTest, AWriteReportOvertakesTheReceivedDataQueuedBeforeIt)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        OxNet::TcpSocket& peer = Accepted();
        On(m_peerThread, [&]() { peer.PauseReading(true); });
        const std::string out = Pattern(16 * 1024 * 1024);
        On(m_thread, [&]() { EXPECT_TRUE(m_owner->m_client->SendData(Bytes(out))); });
        EXPECT_GT(SettledUnsent(), 0);
        std::size_t receivedAtReport = 0;
        On(m_thread, [&]() {
            m_owner->m_onAllDataSent = [&]() { receivedAtReport = m_owner->m_rec.Bytes().size(); };
        });

        // While the owner's thread is held: the peer's data is read and queued for it, then the
        // peer reads on, and the owner's writes end.
        const std::string in = Pattern(3 * 1024 * 1024);
        On(m_thread, [&]() {
            On(m_peerThread, [&]() { EXPECT_TRUE(peer.SendData(Bytes(in))); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            On(m_peerThread, [&]() { peer.PauseReading(false); });
            ASSERT_TRUE(m_peer->m_rec.WaitBytes(out.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        ASSERT_TRUE(m_owner->m_rec.WaitBytes(in.size()));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("AllDataSent"));
        On(m_thread, [&]() {
            EXPECT_EQ(0u, receivedAtReport) << "the report waited behind the received data";
            m_owner->m_onAllDataSent = nullptr;
        });
        EXPECT_TRUE(m_owner->m_rec.Bytes() == in);
        ExpectNoWrongThread();
    }

    TEST_F(TcpTest, SlowReaderGetsEveryByte)
    {
        // More than the undelivered-bytes limit, while the receiver's thread is held up: reading
        // pauses and resumes, and nothing is lost.
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));
        const std::string data = Pattern(static_cast<std::size_t>(OxNet::c_maxTcpUndeliveredBytes) * 3);
        On(m_peerThread, [&]() {
            On(m_thread, [&]() { m_owner->m_client->SendData(Bytes(data)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(data.size()));
        EXPECT_TRUE(m_peer->m_rec.Bytes() == data);
    }
    // A send goes out from the owner's thread while the network thread has nothing left to write,
    // and queues behind what that thread still writes otherwise: the peer reads one stream in
    // order either way. Each round is one message of the owner's thread.
    TEST_F(TcpTest, SendsKeepTheirOrderWhicheverThreadWritesThem)
    {
        const int port = Listen();
        Connect(OxNet::HostAddr("127.0.0.1", port));
        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        ASSERT_TRUE(m_owner->m_rec.WaitEvent("Connected"));

        const std::size_t big = static_cast<std::size_t>(OxNet::c_maxTcpUndeliveredBytes) * 3;
        // While the peer's thread is held: the first rounds fit the socket; the big one does not,
        // and the rounds after it wait behind its rest.
        const std::vector<std::vector<std::size_t>> heldRounds = {
            {1, 10, 100},
            {70000, 3},
            {big, 5},
            {7},
            {65536, 1, 2},
        };
        // Once everything before has arrived: the socket takes them at once again.
        const std::vector<std::vector<std::size_t>> laterRounds = {{11}, {4096, 13}};

        const std::string all = Pattern(big * 2);
        std::size_t offset = 0;
        const auto sendRound = [&](const std::vector<std::size_t>& sizes) {
            std::vector<Utils::ByteArray> pieces;
            for (const std::size_t size : sizes)
            {
                pieces.push_back(Bytes(all.substr(offset, size)));
                offset += size;
            }
            On(m_thread, [&]() {
                for (const Utils::ByteArray& piece : pieces)
                {
                    m_owner->m_client->SendData(piece);
                }
            });
        };
        On(m_peerThread, [&]() {
            for (const auto& round : heldRounds)
            {
                sendRound(round);
            }
        });
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(offset));
        for (const auto& round : laterRounds)
        {
            sendRound(round);
        }
        ASSERT_TRUE(m_peer->m_rec.WaitBytes(offset));
        EXPECT_TRUE(m_peer->m_rec.Bytes() == all.substr(0, offset));
        // Every byte taken off what the socket still holds, whichever thread wrote it.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() {
            long unsent = -1;
            On(m_thread, [&]() { unsent = m_owner->m_client->UnsentBytes(); });
            return unsent == 0;
        }));
    }

    // The last sends of a message that then ends the connection still leave, as every send did
    // before the close.
    TEST_F(TcpTest, SendsJustBeforeTheEndStillLeave)
    {
        const std::vector<std::pair<const char*, std::function<void(TcpOwner&)>>> ends = {
            {"Disconnect", [](TcpOwner& owner) { owner.m_client->Disconnect(); }},
            {"destroy", [](TcpOwner& owner) { owner.m_client.reset(); }},
        };
        const int port = Listen();
        std::size_t accepted = 0;
        for (const auto& end : ends)
        {
            SCOPED_TRACE(end.first);
            Connect(OxNet::HostAddr("127.0.0.1", port));
            ASSERT_TRUE(m_owner->m_rec.WaitFor([&]() { return m_owner->m_rec.Count("Connected") == static_cast<int>(accepted) + 1; }));
            ASSERT_TRUE(m_peer->m_rec.WaitFor([&]() { return m_peer->m_rec.Count("NewConnection") == static_cast<int>(accepted) + 1; }));
            ++accepted;
            const std::string before = m_peer->m_rec.Bytes();
            On(m_thread, [&]() {
                m_owner->m_client->SendData(Bytes("last "));
                m_owner->m_client->SendData(Bytes(end.first));
                end.second(*m_owner);
            });
            ASSERT_TRUE(m_peer->m_rec.WaitFor([&]() { return m_peer->m_rec.Count("Error:") == static_cast<int>(accepted); }));
            EXPECT_EQ(before + "last " + end.first, m_peer->m_rec.Bytes());
        }
    }

    TEST_F(TcpTest, RunningOutOfDescriptorsOnlyDelaysAccepting)
    {
#if defined(OX_ASAN)
        // The sanitizers' own checks open descriptors and misreport once none is left.
        GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
        OX_TEST_NEEDS_OWN_PROCESS("it lowers the process's descriptor limit, which the threads earlier tests left "
                                  "behind meet too");
        const auto capture = OxLogV2Test::CaptureAll();
        const int port = Listen();
        // A client of our own that needs no descriptor once connected: the kernel completes the
        // connection in the backlog while the server cannot take it.
        int acceptedWhileTight = -1;
        const int client = TestSupport::ConnectWithNoDescriptorLeft(port, [&]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails at least once
            m_peer->m_rec.WaitFor([&]() {
                acceptedWhileTight = m_peer->m_rec.Count("NewConnection");
                return true;
            });
        });
        ASSERT_GE(client, 0);

        ASSERT_TRUE(m_peer->m_rec.WaitEvent("NewConnection"));
        EXPECT_EQ(0, acceptedWhileTight);
        ::close(client);
        On(m_peerThread, [&]() { m_peer->m_server.reset(); });  // the network thread is quiet now
        EXPECT_EQ(0, m_peer->m_rec.Count("ServerError"));
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"; trying again after pauses from 100 ms"));
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"accepting again after "));
    }
}  // namespace
