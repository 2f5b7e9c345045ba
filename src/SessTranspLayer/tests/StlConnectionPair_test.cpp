// A client and a server connection over the in-memory transport, each on its own message thread:
// the whole life of sessions, and each way a session can end.

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/tests/StlTestSupport.h"

namespace StlPairTests
{
    using namespace StlTest;

    Bytes Text(const std::string& s)
    {
        return Bytes(s.begin(), s.end());
    }

    // The frames of one session id among those sent.
    std::vector<StlPacket> InSession(const std::vector<StlPacket>& frames, std::uint32_t session)
    {
        std::vector<StlPacket> out;
        for (const StlPacket& f : frames)
        {
            if (f.m_sessionId == session)
            {
                out.push_back(f);
            }
        }
        return out;
    }

    std::vector<StlPacket> OfCommand(const std::vector<StlPacket>& frames, std::int32_t cmd)
    {
        std::vector<StlPacket> out;
        for (const StlPacket& f : frames)
        {
            if (f.m_cmd == cmd)
            {
                out.push_back(f);
            }
        }
        return out;
    }

    std::size_t CountOf(const std::vector<std::wstring>& lines, const std::wstring& line)
    {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    class StlPairTest : public ::testing::Test
    {
    protected:
        StlPairTest() : client("StlPairCli", true), server("StlPairSrv", true)
        {
            MemTransport::Link(client.transport, server.transport);
        }

        // Both connections go before either thread: a frame in flight must never meet a thread
        // that is already gone.
        ~StlPairTest() override
        {
            client.Destroy();
            server.Destroy();
        }

        void Start(const SessTranspLayer::StlConnectionParam& cli, const SessTranspLayer::StlConnectionParam& srv)
        {
            server.Create(srv, log.log);
            client.Create(cli, log.log);
        }

        bool BothConnected(std::size_t times)
        {
            return WaitFor([&]() {
                return client.owner.Count(OwnerEvent::Connected) >= times &&
                       server.owner.Count(OwnerEvent::Connected) >= times && client.IsConnected() &&
                       server.IsConnected();
            });
        }

        // Frames sent by a side, every piece joined again.
        std::vector<StlPacket> FramesOf(StlEnd& end) { return end.transport.SentFrames(); }

        LogCapture capture;
        TestLog log;
        StlEnd client;
        StlEnd server;
    };

    TEST_F(StlPairTest, ConnectsPingsCarriesDataAndStaysDownAfterTheOwnersClose)
    {
        Start(Param(c_client, 5000, 20), Param(c_server, 5000, 20));
        ASSERT_TRUE(BothConnected(1));
        const SrcId cliSrc = client.Src();
        const SrcId srvSrc = server.Src();
        EXPECT_NE(0u, cliSrc);
        EXPECT_NE(0u, srvSrc);
        EXPECT_NE(cliSrc, srvSrc);

        // The client pings, the server answers, at the pace of the ping interval.
        ASSERT_TRUE(WaitFor([&]() { return OfCommand(FramesOf(server), StlCmd::cmdPong).size() >= 3; }));

        client.Send(Text("hello"));
        client.Send(Bytes());
        server.Send(Text("world"));
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Data().size() == 2 && client.owner.Data().size() == 1; }));
        EXPECT_EQ((std::vector<Bytes>{Text("hello"), Bytes()}), server.owner.Data());
        EXPECT_EQ((std::vector<Bytes>{Text("world")}), client.owner.Data());

        // Each side numbers its frames of the session 0, 1, 2... whatever the command, and the
        // session id is the client's.
        client.Disconnect();
        ASSERT_TRUE(WaitFor([&]() {
            return client.owner.Causes().size() == 1 && server.owner.Causes().size() == 1;
        }));
        EXPECT_EQ(std::vector<std::string>{"dcDiscByUser"}, client.owner.Causes());
        EXPECT_EQ(std::vector<std::string>{"dcDiscRemote"}, server.owner.Causes());
        const std::vector<StlPacket> cliFrames = FramesOf(client);
        const std::vector<StlPacket> srvFrames = FramesOf(server);
        ASSERT_FALSE(cliFrames.empty());
        const std::uint32_t session = cliFrames[0].m_sessionId;
        EXPECT_EQ(StlCmd::cmdConnect, cliFrames.front().m_cmd);
        // The client's ping timer runs on while it waits for the server's answer to cmdDisc, so
        // pings may follow cmdDisc; nothing else may.
        const auto disc = std::find_if(cliFrames.begin(), cliFrames.end(),
                                       [](const StlPacket& f) { return f.m_cmd == StlCmd::cmdDisc; });
        ASSERT_NE(cliFrames.end(), disc) << testing::PrintToString(Commands(cliFrames));
        EXPECT_TRUE(std::all_of(std::next(disc), cliFrames.end(),
                                [](const StlPacket& f) { return f.m_cmd == StlCmd::cmdPing; }))
            << testing::PrintToString(Commands(cliFrames));
        EXPECT_EQ(StlCmd::cmdConnected, srvFrames.front().m_cmd);
        EXPECT_EQ(StlCmd::cmdDisconnected, srvFrames.back().m_cmd);
        for (const auto* frames : {&cliFrames, &srvFrames})
        {
            for (std::size_t i = 0; i < frames->size(); ++i)
            {
                EXPECT_EQ(session, (*frames)[i].m_sessionId);
                EXPECT_EQ(i, (*frames)[i].m_packetNum);
            }
        }
        for (const StlPacket& f : cliFrames)
        {
            EXPECT_EQ(cliSrc, f.m_srcId);
        }
        for (const StlPacket& f : srvFrames)
        {
            EXPECT_EQ(srvSrc, f.m_srcId);
        }
        for (const OwnerEvent& e : client.owner.Events())
        {
            EXPECT_EQ(cliSrc, e.src);
        }
        for (const OwnerEvent& e : server.owner.Events())
        {
            EXPECT_EQ(srvSrc, e.src);
        }

        // Down until the owner asks again; then a new session.
        Idle(150);
        EXPECT_EQ(1u, OfCommand(FramesOf(client), StlCmd::cmdConnect).size());
        EXPECT_FALSE(client.IsConnected());
        client.Connect();
        ASSERT_TRUE(BothConnected(2));
        const std::vector<StlPacket> connects = OfCommand(FramesOf(client), StlCmd::cmdConnect);
        ASSERT_EQ(2u, connects.size());
        EXPECT_NE(session, connects[1].m_sessionId);
        EXPECT_EQ(0, connects[1].m_packetNum);
        EXPECT_EQ(2, client.StatsValue().m_sessions);
        EXPECT_EQ(2, server.StatsValue().m_sessions);
    }

    TEST_F(StlPairTest, AServersCloseLeavesTheClientDownUntilConnect)
    {
        Start(Param(c_client, 5000, 60000), Param(c_server, 5000, 60000));
        ASSERT_TRUE(BothConnected(1));
        server.Disconnect();
        ASSERT_TRUE(WaitFor([&]() {
            return client.owner.Causes().size() == 1 && server.owner.Causes().size() == 1;
        }));
        EXPECT_EQ(std::vector<std::string>{"dcDiscRemote"}, client.owner.Causes());
        EXPECT_EQ(std::vector<std::string>{"dcDiscByUser"}, server.owner.Causes());

        Idle(150);
        EXPECT_EQ(1u, OfCommand(FramesOf(client), StlCmd::cmdConnect).size());
        client.Connect();
        EXPECT_TRUE(BothConnected(2));
    }

    TEST_F(StlPairTest, FramesLongerThanTheMaximumPacketSizeGoInPiecesOfThatSize)
    {
        Start(Param(c_client, 5000, 60000, std::nullopt, 40), Param(c_server, 5000, 60000));
        ASSERT_TRUE(BothConnected(1));
        const std::size_t before = client.transport.Sent().size();
        const Bytes exact(8, 0x11);    // frame of 40: one piece
        const Bytes oneOver(9, 0x22);  // frame of 41: 40 + 1
        Bytes large(100);              // frame of 132: 40 + 40 + 40 + 12
        for (std::size_t i = 0; i < large.size(); ++i)
        {
            large[i] = static_cast<std::uint8_t>(i);
        }
        client.Send(exact);
        client.Send(oneOver);
        client.Send(large);
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Data().size() == 3; }));
        EXPECT_EQ((std::vector<Bytes>{exact, oneOver, large}), server.owner.Data());

        std::vector<std::size_t> sizes;
        const std::vector<Utils::ByteArray> sent = client.transport.Sent();
        for (std::size_t i = before; i < sent.size(); ++i)
        {
            sizes.push_back(sent[i].Size());
        }
        EXPECT_EQ((std::vector<std::size_t>{40, 40, 1, 40, 40, 40, 12}), sizes);

        // Sent statistics count frames, received statistics count pieces.
        const SessTranspLayer::StlStats cli = client.StatsValue();
        EXPECT_EQ(4u, cli.m_send.Count());
        EXPECT_EQ(32 + 40 + 41 + 132, cli.m_send.Sum());
        const SessTranspLayer::StlStats srv = server.StatsValue();
        EXPECT_EQ(1u + 1 + 2 + 4, srv.m_recv.Count());
        EXPECT_EQ(32 + 40 + 41 + 132, srv.m_recv.Sum());
    }

    TEST_F(StlPairTest, ALostPongRestartsTheClientInANewSessionNumberedFromZero)
    {
        // Pings further apart than the response time-out: a ping restarts the pong's timer.
        server.transport.SetFilter(Lose(StlCmd::cmdPong, 1));
        Start(Param(c_client, 200, 400), Param(c_server, 5000, 5000));
        ASSERT_TRUE(BothConnected(2));
        EXPECT_EQ("dcRspTimeout", client.owner.Causes().at(0));
        // The server learns of the new session from its cmdConnect and ends the old one.
        EXPECT_EQ("dcWrongHeader", server.owner.Causes().at(0));
        EXPECT_GE(capture.Count(L"Restart new session. Try connect again."), 1u);

        const std::vector<StlPacket> connects = OfCommand(FramesOf(client), StlCmd::cmdConnect);
        ASSERT_GE(connects.size(), 2u);
        EXPECT_EQ(0, connects[0].m_packetNum);
        EXPECT_NE(connects[0].m_sessionId, connects[1].m_sessionId);
        EXPECT_EQ(0, connects[1].m_packetNum);
        // The server ignored the first cmdConnect of the new session (it ended the old one on it);
        // the client asked again in the same session with the next number.
        ASSERT_GE(connects.size(), 3u);
        EXPECT_EQ(connects[1].m_sessionId, connects[2].m_sessionId);
        EXPECT_EQ(1, connects[2].m_packetNum);
    }

    TEST_F(StlPairTest, ALostConnectedIsAskedForAgainUntilTheServersPingWatchEndsItsSession)
    {
        // The client asks again every 700 ms; the server's ping watch ends its session after 3 s.
        // At least one repeated cmdConnect must reach the server inside that watch, also when a
        // loaded machine holds the client's timer for a while (a 1 s watch was missed so).
        server.transport.SetFilter(Lose(StlCmd::cmdConnected, 1));
        Start(Param(c_client, 700, 200), Param(c_server, 1500, 1500));
        ASSERT_TRUE(BothConnected(1));
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Count(OwnerEvent::Connected) >= 2; }));
        EXPECT_EQ(1u, client.owner.Count(OwnerEvent::Connected));
        EXPECT_EQ("dcRspTimeout", server.owner.Causes().at(0));
        EXPECT_TRUE(client.owner.Causes().empty());

        // The server thought itself connected: it dropped the repeated cmdConnects without answer,
        // until its ping watch gave up.
        EXPECT_GE(CountOf(capture.NodeLines("StlServer"),
                          L"FsmWarning|No transition for EvConnectPackCmd in state stConnected"),
                  1u);
        EXPECT_GE(capture.Count(L"RxPing timeout"), 1u);

        // Every cmdConnect belongs to the one session, numbered on.
        const std::vector<StlPacket> connects = OfCommand(FramesOf(client), StlCmd::cmdConnect);
        ASSERT_GE(connects.size(), 3u);
        for (std::size_t i = 0; i < connects.size(); ++i)
        {
            EXPECT_EQ(connects[0].m_sessionId, connects[i].m_sessionId);
            EXPECT_EQ(i, connects[i].m_packetNum);
        }
        EXPECT_GE(capture.Count(L"Connection timeout. Try connect again."), 2u);
        EXPECT_EQ(1, client.StatsValue().m_sessions);
        EXPECT_EQ(2, server.StatsValue().m_sessions);
    }

    TEST_F(StlPairTest, AClientTransportErrorWaitsForTheTransportThenReconnects)
    {
        Start(Param(c_client, 100, 60000), Param(c_server, 5000, 60000));
        ASSERT_TRUE(BothConnected(1));
        client.transport.ReportError(L"link lost");
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Causes().size() == 1; }));
        EXPECT_EQ("dcTranspErr", client.owner.Causes()[0]);
        EXPECT_EQ(1u, capture.Count(L"Transport OnError with cause link lost"));

        // Nothing goes out until the transport is back.
        Idle(250);
        EXPECT_EQ(1u, OfCommand(FramesOf(client), StlCmd::cmdConnect).size());
        client.transport.ReportConnected();
        ASSERT_TRUE(BothConnected(2));
        // The server ended its old session on the new session's cmdConnect.
        EXPECT_EQ("dcWrongHeader", server.owner.Causes().at(0));
    }

    TEST_F(StlPairTest, AServerTransportErrorEndsItsSessionAndTheClientComesBackByItself)
    {
        Start(Param(c_client, 200, 400), Param(c_server, 5000, 5000));
        ASSERT_TRUE(BothConnected(1));
        server.transport.ReportError(L"channel closed");
        ASSERT_TRUE(BothConnected(2));
        EXPECT_EQ("dcTranspErr", server.owner.Causes().at(0));
        // The server dropped the client's pings without a session; the pong never came.
        EXPECT_EQ("dcRspTimeout", client.owner.Causes().at(0));
    }

    TEST_F(StlPairTest, DamagedBytesWhileConnectedCloseWithBadPacketAndTellThePeer)
    {
        client.transport.SetFilter([](const Utils::ByteArray& piece) {
            Bytes bytes = ToBytes(piece);
            if (PieceCmd(piece) == StlCmd::cmdData)
            {
                bytes.back() ^= 0xFF;  // payload CRC no longer holds
            }
            return std::vector<Utils::ByteArray>{ToArray(bytes)};
        });
        Start(Param(c_client, 5000, 60000), Param(c_server, 5000, 60000));
        ASSERT_TRUE(BothConnected(1));
        client.Send(Text("damaged"));
        ASSERT_TRUE(WaitFor([&]() {
            return client.owner.Causes().size() == 1 && server.owner.Causes().size() == 1;
        }));
        EXPECT_EQ(std::vector<std::string>{"dcBadPacket"}, server.owner.Causes());
        EXPECT_EQ(std::vector<std::string>{"dcDiscRemote"}, client.owner.Causes());
        EXPECT_TRUE(server.owner.Data().empty());
        EXPECT_EQ(StlCmd::cmdDisc, FramesOf(server).back().m_cmd);
        EXPECT_EQ(StlCmd::cmdDisconnected, FramesOf(client).back().m_cmd);
    }

    TEST_F(StlPairTest, AFrameThatStopsHalfwayWhileConnectedClosesWithPacketRecvTimeout)
    {
        client.transport.SetFilter([](const Utils::ByteArray& piece) {
            if (PieceCmd(piece) == StlCmd::cmdData)
            {
                return std::vector<Utils::ByteArray>{Utils::ByteArray(piece.GetConstData(), piece.Size() / 2)};
            }
            return std::vector<Utils::ByteArray>{piece};
        });
        Start(Param(c_client, 5000, 60000), Param(c_server, 5000, 60000, 50));
        ASSERT_TRUE(BothConnected(1));
        client.Send(Bytes(100, 0x5A));
        ASSERT_TRUE(WaitFor([&]() {
            return client.owner.Causes().size() == 1 && server.owner.Causes().size() == 1;
        }));
        EXPECT_EQ(std::vector<std::string>{"dcPacketRecvTimeout"}, server.owner.Causes());
        EXPECT_EQ(std::vector<std::string>{"dcDiscRemote"}, client.owner.Causes());
        EXPECT_EQ(StlCmd::cmdDisc, FramesOf(server).back().m_cmd);
    }

    TEST_F(StlPairTest, ASkippedPacketNumberEndsTheSessionWithWrongHeader)
    {
        Start(Param(c_client, 200, 400), Param(c_server, 5000, 5000));
        ASSERT_TRUE(BothConnected(1));
        client.OnThread([&]() {
            // Taken and never delivered: the next frame arrives with the number after it.
            client.conn->GetRawPacketToSend(ToArray(Text("lost")));
            client.conn->Send(ToArray(Text("after")));
        });
        ASSERT_TRUE(BothConnected(2));
        EXPECT_EQ("dcWrongHeader", server.owner.Causes().at(0));
        EXPECT_GE(capture.Count(L"Wrong packet num "), 1u);
        // Unaware, the client learnt of it only from its unanswered ping.
        EXPECT_EQ("dcRspTimeout", client.owner.Causes().at(0));
        EXPECT_TRUE(server.owner.Data().empty());
    }
}  // namespace StlPairTests
