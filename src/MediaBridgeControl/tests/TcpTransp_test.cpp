// The TCP local-link transports with both ends in this process, each on its own message thread.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MediaBridgeControl/TcpTransp.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "OxNet/LogUdpOutput.h"
#include "OxNet/NetThread.h"
#include "OxNet/TcpServer.h"
#include "TestSupport/RestoreScope.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using MediaBridgeControl::IMbcTransp;
    using ShmTest::RecordingOwner;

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
        int MakeServer(int port = 0)
        {
            OxNet::HostAddr bound;
            On(m_serverThread, [&]() {
                m_server = MediaBridgeControl::CreateTcpServerTransp(m_log, port, m_serverOwner, &bound);
                m_serverOwner.transp = m_server.get();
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
            m_client->SendData(Utils::ByteArray(std::string("dropped")));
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
            taken = MediaBridgeControl::CreateTcpServerTransp(m_log, port, takenOwner, &untouched);
            takenOwner.transp = taken.get();
        });
        ASSERT_TRUE(takenOwner.WaitStates({"FatalError Can't listen"}));
        EXPECT_EQ("10.0.0.1", untouched.Host());

        // A port no listener can take (from configuration).
        RecordingOwner badOwner;
        std::unique_ptr<IMbcTransp> bad;
        On(m_serverThread, [&]() {
            bad = MediaBridgeControl::CreateTcpServerTransp(m_log, 70000, badOwner, nullptr);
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
            server = MediaBridgeControl::CreateTcpServerTransp(log, 0, serverOwner, &bound);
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
