// The bridge between the channel and the local link: the hosted side is a server-role session over
// an in-memory channel, the local side and the launcher are played by the test.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/tests/MbPacketStream.h"
#include "SessTranspLayer/tests/StlTestSupport.h"
#include "VdiCommon/PluginBridge/tests/PluginBridgeTestSupport.h"

namespace PluginBridgeTests
{
    using namespace PluginBridgeTest;
    using MbcAdapterTest::Text;
    using StlTest::Idle;
    using StlTest::WaitFor;
    using VdiCommon::SendDataRes;

    class PluginBridgeTest : public ::testing::Test
    {
    public:
        PluginBridgeTest()
            : hosted(log.log), locals(std::make_shared<LocalSides>()), launches(std::make_shared<Launches>())
        {
            prof.m_createChannel = hosted.ChannelFactory();
            prof.m_createServer = locals->Factory();
            prof.m_launchClient = launches->Factory();
            prof.m_clock = clock.Fn();
            // Every record, the bridge's per-packet ones included.
            OxLogV2::RootNode().SetLevel(0xFFFFFFFFu, true);
        }

        // The bridge goes before the hosted side: nothing of it may outlive the channel's far end.
        ~PluginBridgeTest() override
        {
            bridge.reset();
            hosted.end.Destroy();
        }

        void Start() { bridge = VdiCommon::PluginBridge::ExecPluginBridge(prof); }

        // The channel's session is up and the n-th local side has been made (and launched against).
        bool Serving(int n)
        {
            return WaitFor([&]() {
                return hosted.Connected() && locals->Made() >= n && launches->Count() >= static_cast<std::size_t>(n);
            });
        }

        // The n-th local side connected; its media host is there.
        bool ConnectLocal(int n)
        {
            if (!Serving(n))
            {
                return false;
            }
            locals->SetState(TranspState::Connected);
            return WaitFor([&]() { return CountLines(BridgeLines(), L"OnStateChanged, TcpServer: Connected") >= static_cast<std::size_t>(n); });
        }

        std::vector<std::wstring> BridgeLines() const { return capture.NodeLines("Bridge_to_prc"); }

        StlTest::LogCapture capture;
        StlTest::TestLog log;
        HostedSide hosted;
        std::shared_ptr<LocalSides> locals;
        std::shared_ptr<Launches> launches;
        ManualClock clock;
        PluginBridgeProf prof;
        std::unique_ptr<Utils::IVirtualDestroy> bridge;
    };

    TEST_F(PluginBridgeTest, RelaysEachPacketUnchangedBothWaysOneForOne)
    {
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        EXPECT_EQ(std::vector<std::string>{"local-1"}, launches->Addresses());

        const std::vector<Bytes> down = {Text("first"), Bytes(5000, 0x5A), Text("third")};
        for (const Bytes& packet : down)
        {
            hosted.Send(packet);
        }
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == down.size(); }));
        EXPECT_EQ(down, locals->Sent());

        Bytes up;
        for (const Bytes& packet : {Text("from"), Bytes(3000, 0xA5), Text("media host")})
        {
            locals->Deliver(packet);
            up.insert(up.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(WaitFor([&]() { return hosted.Received() == up; }));
        Idle(100);
        EXPECT_EQ(down.size(), locals->Sent().size());
    }

    // A full local side makes the bridge stop taking from the channel, and a full channel side makes
    // it stop taking from the local side; each goes on at the full side's room, and nothing is lost
    // or reordered.
    TEST_F(PluginBridgeTest, AFullSideHoldsTheOtherSideBackUntilItHasRoom)
    {
        prof.m_toLocal = {100, 10};
        prof.m_toChannel = {20000, 5000};
        Start();
        ASSERT_TRUE(ConnectLocal(1));

        // Toward the local side: it claims a backlog above its mark after the first packet.
        locals->SetUnsent(1000);
        hosted.Send(Text("first"));
        ASSERT_TRUE(WaitFor([&]() { return locals->RoomMark().has_value(); }));
        EXPECT_EQ(10u, *locals->RoomMark());
        hosted.Send(Text("second"));
        hosted.Send(Text("third"));
        Idle(100);
        EXPECT_EQ(std::vector<Bytes>{Text("first")}, locals->Sent());
        // Some room, but not enough: the bridge asks again.
        locals->SetUnsent(50);
        locals->AnswerRoom();
        ASSERT_TRUE(WaitFor([&]() { return locals->RoomMark().has_value(); }));
        Idle(50);
        EXPECT_EQ(1u, locals->Sent().size());
        locals->SetUnsent(0);
        locals->AnswerRoom();
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 3; }));
        EXPECT_EQ((std::vector<Bytes>{Text("first"), Text("second"), Text("third")}), locals->Sent());

        // Toward the channel: its writes stay unanswered, so its backlog grows past the mark.
        std::shared_ptr<MemChannel> channel = hosted.BridgeChannel();
        ASSERT_TRUE(channel);
        channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        Bytes up;
        for (int i = 0; i < 20; ++i)
        {
            const Bytes packet(1500, static_cast<std::uint8_t>(i));
            locals->Deliver(packet);
            up.insert(up.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(WaitFor([&]() { return locals->Paused(); }));
        channel->PassAll(SendDataRes::Ok);
        ASSERT_TRUE(WaitFor([&]() { return !locals->Paused(); }));
        ASSERT_TRUE(WaitFor([&]() { return hosted.Received() == up; }))
            << hosted.Received().size() << " of " << up.size() << " bytes received; hosted side connected "
            << hosted.Connected() << ", " << channel->HeldCount() << " writes held, " << locals->Made()
            << " local sides made";
        EXPECT_TRUE(hosted.Connected());
        EXPECT_EQ(1, locals->Made());
    }

    // Packets held until the media host connects may be more than its link takes at once (8 MiB
    // against the shared-memory link's 4.1 MiB): they too go only while the local side has room.
    TEST_F(PluginBridgeTest, PacketsHeldBeforeTheLocalSideConnectsGoOnlyWhileItHasRoom)
    {
        prof.m_toLocal = {100, 10};
        Start();
        ASSERT_TRUE(Serving(1));
        for (int i = 0; i < 3; ++i)
        {
            hosted.Send(Text("held-" + std::to_string(i)));
        }
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"OnRecvData TcpClient") == 3; }));
        locals->SetUnsent(1000);
        locals->SetState(TranspState::Connected);
        ASSERT_TRUE(WaitFor([&]() { return locals->RoomMark().has_value(); }));
        Idle(50);
        EXPECT_EQ(std::vector<Bytes>{Text("held-0")}, locals->Sent());
        locals->SetUnsent(0);
        locals->AnswerRoom();
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 3; }));
        EXPECT_EQ((std::vector<Bytes>{Text("held-0"), Text("held-1"), Text("held-2")}), locals->Sent());
    }

    TEST_F(PluginBridgeTest, PacketsBeforeTheLocalSideConnectsAreHeldInOrderWithinTheBound)
    {
        prof.m_maxHeldPackets = 3;
        Start();
        ASSERT_TRUE(Serving(1));
        for (int i = 0; i < 5; ++i)
        {
            hosted.Send(Text("held-" + std::to_string(i)));
        }
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"OnRecvData TcpClient") == 5; }));
        EXPECT_TRUE(locals->Sent().empty());

        locals->SetState(TranspState::Connected);
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 3; }));
        EXPECT_EQ((std::vector<Bytes>{Text("held-0"), Text("held-1"), Text("held-2")}), locals->Sent());
        const std::vector<std::wstring> lines = BridgeLines();
        EXPECT_EQ(1u, CountLines(lines, L"Warning|Dropped 2 channel packet(s)")) << ::testing::PrintToString(lines);

        // Once connected, nothing is held any more.
        hosted.Send(Text("direct"));
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 4; }));
        EXPECT_EQ(Text("direct"), locals->Sent().back());
    }

    TEST_F(PluginBridgeTest, HeldPacketsOfALocalSideThatNeverConnectsAreCountedWhenItGoes)
    {
        prof.m_maxHeldBytes = 10;
        prof.m_connectTimeoutMs = 300;
        Start();
        ASSERT_TRUE(Serving(1));
        hosted.Send(Text("12345678"));
        hosted.Send(Text("abc"));  // beyond the byte bound
        // The media host never connects: its local side goes at the time-out, with what it held.
        ASSERT_TRUE(Serving(2));
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Warning|Dropped 2 channel packet(s)") == 1; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"(1 over the bound of 1024 packets / 10 bytes, 1 with the local side)"));
        EXPECT_TRUE(locals->Sent().empty());
    }

    // A local side whose media host has gone refuses what it is given until its end is heard: each
    // refused packet is counted, said through the tally (not once per packet), and the side's
    // account at its end says how many went on and how many were lost.
    TEST_F(PluginBridgeTest, PacketsTheLocalSideRefusesAreCountedAndAccountedForAtItsEnd)
    {
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        hosted.Send(Text("first"));
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 1; }));
        locals->SetRefusing(true);
        constexpr int c_refused = 300;
        for (int i = 0; i < c_refused; ++i)
        {
            hosted.Send(Text("refused " + std::to_string(i)));
        }
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"OnRecvData TcpClient") == 1 + c_refused; }));
        locals->SetState(TranspState::Disconnected);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Local side ended:") == 1; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(),
                                 L"Error|Local side ended: 1 channel packet(s) passed on to it, 300 lost on the way"));
        // The first refusal and the episode's end; the clock stood still, so no record in between.
        EXPECT_EQ(2u, CountLines(BridgeLines(), L"Packets toward the local side lost:"));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Packets toward the local side lost: 300 packets,"));
        EXPECT_EQ(1u, locals->Sent().size());
    }

    // Packets the local side's link took and its media host never did (the link shows them at its
    // end) are lost on the way too: through the same tally, and in the side's account, where each
    // packet counts once, as passed on or as lost.
    TEST_F(PluginBridgeTest, PacketsLeftInTheLinkAtItsEndAreCountedLostInTheSidesAccount)
    {
        prof.m_restarts = 5;  // one for each side that ends
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        for (int i = 0; i < 5; ++i)
        {
            hosted.Send(Text("packet " + std::to_string(i)));
        }
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 5; }));
        locals->SetRefusing(true);
        hosted.Send(Text("refused"));
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"OnRecvData TcpClient") == 6; }));
        // The last two never reached the media host.
        locals->SetNotTaken({locals->Sent()[3].size(), locals->Sent()[4].size()});
        locals->SetState(TranspState::Disconnected);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Local side ended:") == 1; }));
        const std::vector<std::wstring> lines = BridgeLines();
        const std::size_t bytes = locals->Sent()[3].size() + locals->Sent()[4].size() + Text("refused").size();
        EXPECT_EQ(1u, CountLines(lines, L"Error|Local side ended: 3 channel packet(s) passed on to it, 3 lost on the "
                                        L"way (" + std::to_wstring(bytes) + L" bytes); 2 of them left in its link"))
            << ::testing::PrintToString(lines);
        // The refusal opened an episode of the tally, which they join: its first loss and its end.
        EXPECT_EQ(2u, CountLines(lines, L"Packets toward the local side lost:"));
        EXPECT_EQ(1u, CountLines(lines, L"Packets toward the local side lost: 3 packets, " + std::to_wstring(bytes) +
                                            L" bytes in"));

        // The next side starts from nothing. Lost only as it ends, its packets are an episode that
        // begins and ends at once: the account alone says so, one record in place of three.
        locals->SetRefusing(false);
        ASSERT_TRUE(ConnectLocal(2));
        hosted.Send(Text("next"));
        hosted.Send(Text("last"));
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 7; }));
        locals->SetNotTaken({Text("last").size()});
        locals->SetState(TranspState::Disconnected);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Local side ended:") == 2; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Error|Local side ended: 1 channel packet(s) passed on to it, 1 lost on "
                                                L"the way (4 bytes); 1 of them left in its link unread by its media "
                                                L"host"));
        EXPECT_EQ(2u, CountLines(BridgeLines(), L"Packets toward the local side lost:"));

        // A side that lost nothing says so.
        locals->SetNotTaken({});
        ASSERT_TRUE(ConnectLocal(3));
        locals->SetState(TranspState::Disconnected);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Local side ended:") == 3; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Info|Local side ended: 0 channel packet(s) passed on to it, 0 lost on "
                                                L"the way (0 bytes)"));

        // Packets left in a link that this side ended, which its media host may have read, are none
        // of the lost: they stay among those passed on, named apart, in a Warning.
        ASSERT_TRUE(ConnectLocal(4));
        hosted.Send(Text("maybe"));
        hosted.Send(Text("perhaps"));
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 9; }));
        locals->SetNotTaken({Text("perhaps").size()});
        locals->SetMaybeTaken({Text("maybe").size()});
        locals->SetState(TranspState::Disconnected);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Local side ended:") == 4; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Error|Local side ended: 1 channel packet(s) passed on to it, 1 lost on "
                                                L"the way (7 bytes); 1 of them left in its link unread by its media "
                                                L"host; of those passed on, 1 left in the link at its end (the media "
                                                L"host may have read some)"));
        locals->SetNotTaken({});
        ASSERT_TRUE(ConnectLocal(5));
        hosted.Send(Text("maybe"));
        ASSERT_TRUE(WaitFor([&]() { return locals->Sent().size() == 10; }));
        locals->SetState(TranspState::Disconnected);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Local side ended:") == 5; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Warning|Local side ended: 1 channel packet(s) passed on to it, 0 lost "
                                                L"on the way (0 bytes); of those passed on, 1 left in the link at its "
                                                L"end (the media host may have read some)"));
    }

    // When a channel session ends, one record counts every packet of the media host's that the bridge
    // took from the local side (its link's reads, which over shared memory the media host counts as
    // delivered), and the tunnel's Data among them apart from its statuses: handed to the client, or
    // not and why; a packet counts where its last byte went.
    TEST_F(PluginBridgeTest, AChannelSessionsEndCountsTheMediaHostsPacketsHandedToTheClientOrNot)
    {
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        const std::shared_ptr<MemChannel> channel = hosted.BridgeChannel();
        ASSERT_TRUE(channel != nullptr);
        channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        // Five packets, the second and the fifth statuses: the first two reads end the first and then
        // the second and third, the link still holds the fourth and half the fifth when it goes.
        const std::int32_t status = VdiCommon::PluginBridge::c_tunnelDataCommand + 1;
        const Bytes stream = MbPacketStreamTest::PacketStream({10, 30, 0, 7, 20}, 0x2A, nullptr,
                                                              {VdiCommon::PluginBridge::c_tunnelDataCommand, status,
                                                               VdiCommon::PluginBridge::c_tunnelDataCommand,
                                                               VdiCommon::PluginBridge::c_tunnelDataCommand, status});
        const std::size_t ends[] = {35, 90, 115, 147};
        const auto piece = [&](std::size_t from, std::size_t to) {
            return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(to));
        };
        locals->Deliver(piece(0, 50));
        ASSERT_TRUE(WaitFor([&]() { return channel->HeldCount() == 1; }));
        channel->ReleaseHeld(1, SendDataRes::Ok);
        locals->Deliver(piece(50, ends[2]));
        ASSERT_TRUE(WaitFor([&]() { return channel->HeldCount() == 1; }));
        locals->SetReadNotDelivered({piece(ends[2], ends[3]), piece(ends[3], ends[3] + 30)});
        // The channel goes: its session ends, and with it the local side.
        channel->ReportConnected(false, 0);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Channel session ended:") == 1; }));
        const std::wstring notHanded = std::to_wstring(ends[2] - 50);
        EXPECT_EQ(1u, CountLines(BridgeLines(),
                                 L"Error|Channel session ended: 4 local packet(s) taken (3 Data), 1 handed to the "
                                 L"client (1 Data), 3 not (2 Data, " +
                                     std::to_wstring(ends[3] + 30 - 50) +
                                     L" bytes): 1 read by the local link and not taken from it (1 Data, 62 bytes), 2 "
                                     L"in writes the client had not completed (1 Data, " +
                                     notHanded + L" bytes)"))
            << ::testing::PrintToString(BridgeLines());

        // A session that handed on everything says so.
        locals->SetReadNotDelivered({});
        channel->PassAll(SendDataRes::Ok);
        channel->ReportConnected(true, c_channelSize);
        ASSERT_TRUE(ConnectLocal(2));
        const std::size_t sent = channel->Sent().size();
        locals->Deliver(piece(0, ends[0]));
        // Written, and its result posted ahead of the channel's end.
        ASSERT_TRUE(WaitFor([&]() { return channel->Sent().size() == sent + 1; }));
        channel->ReportConnected(false, 0);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Channel session ended:") == 2; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(),
                                 L"Info|Channel session ended: 1 local packet(s) taken (1 Data), 1 handed to the "
                                 L"client (1 Data), 0 not (0 Data, 0 bytes)"))
            << ::testing::PrintToString(BridgeLines());
    }

    // The bridge's channel side, which refuses every send while `refusing` is set, as a channel side
    // whose session is ending does.
    class RefusingChannel : public MediaBridgeControl::IMbcTransp
    {
    public:
        RefusingChannel(std::unique_ptr<MediaBridgeControl::IMbcTransp> inner,
                        std::shared_ptr<std::atomic<bool>> refusing)
            : m_inner(std::move(inner)), m_refusing(std::move(refusing))
        {
        }

        bool SendData(const Utils::ByteArray& data) override { return !*m_refusing && m_inner->SendData(data); }
        bool SendCounted(const Utils::ByteArray& data, const MediaBridgeControl::SendUnits& units) override
        {
            return !*m_refusing && m_inner->SendCounted(data, units);
        }
        MediaBridgeControl::MbcTranspState GetState() const override { return m_inner->GetState(); }
        void RestartConnection() override { m_inner->RestartConnection(); }
        std::uint64_t UnsentBytes() const override { return m_inner->UnsentBytes(); }
        void RequestSendRoom(std::uint64_t unsentAtMost) override { m_inner->RequestSendRoom(unsentAtMost); }
        void PauseReceiving(bool paused) override { m_inner->PauseReceiving(paused); }
        std::vector<NotHandedOn> CloseSendAccount() override { return m_inner->CloseSendAccount(); }

    private:
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_inner;
        std::shared_ptr<std::atomic<bool>> m_refusing;
    };

    // What the channel side refuses goes through the drop tally in the media host's packets (those
    // that end in each read of the local link, none or several), not in reads, and the channel
    // session's account counts it with its Data.
    TEST_F(PluginBridgeTest, ARefusedReadOfTheLocalLinkCountsForThePacketsThatEndInIt)
    {
        const auto refusing = std::make_shared<std::atomic<bool>>(false);
        const PluginBridgeProf::CreateChannelFn channelSide = prof.m_createChannel;
        prof.m_createChannel = [channelSide, refusing](iCore::MsgThread& thread, OxLogV2::Log& log,
                                                       MediaBridgeControl::IMbcTranspEvents& events) {
            return std::make_unique<RefusingChannel>(channelSide(thread, log, events), refusing);
        };
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        *refusing = true;
        // Data, status, Data, a long Data, status: the reads end three, none, and two of them.
        const std::int32_t data = VdiCommon::PluginBridge::c_tunnelDataCommand;
        const Bytes stream =
            MbPacketStreamTest::PacketStream({10, 0, 5, 3000, 8}, 0x2A, nullptr, {data, data + 1, data, data, data + 1});
        const auto piece = [&](std::size_t from, std::size_t to) {
            return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(to));
        };
        locals->Deliver(piece(0, 90));
        locals->Deliver(piece(90, 1000));
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Packets toward the channel lost:") == 1; }));
        clock.now += 1000;
        locals->Deliver(piece(1000, stream.size()));
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Packets toward the channel lost:") == 2; }));
        const std::wstring total = std::to_wstring(stream.size());
        const std::wstring after = std::to_wstring(stream.size() - 90);
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Error|Packets toward the channel lost: 3 in 90 bytes (the channel "
                                                L"side refused it)"));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Error|Packets toward the channel lost: 2 packets, " + after +
                                                    L" bytes in the last second; 5 packets, " + total +
                                                    L" bytes in 1000 ms"));
        hosted.BridgeChannel()->ReportConnected(false, 0);
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Channel session ended:") == 1; }));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Error|Packets toward the channel lost: 5 packets, " + total +
                                                    L" bytes in 1000 ms"));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Error|Channel session ended: 5 local packet(s) taken (3 Data), 0 "
                                                L"handed to the client (0 Data), 5 not (3 Data, " +
                                                    total + L" bytes): 5 refused by the channel side (3 Data, " +
                                                    total + L" bytes)"))
            << ::testing::PrintToString(BridgeLines());
    }

    // One row: what ends each local side, and whether the bridge starts another.
    struct LossCase
    {
        const char* name;
        std::function<void(PluginBridgeTest&)> setUp;
        std::function<void(PluginBridgeTest&, int n)> lose;
        // Every local side made is lost without the test's help (lose only waits for it), so each
        // restart is followed by the next loss until the budget is used up.
        bool lostByItself = false;
    };

    class PluginBridgeBudgetTest : public PluginBridgeTest, public ::testing::WithParamInterface<int>
    {
    };

    const std::vector<LossCase>& LossCases()
    {
        static const std::vector<LossCase> cases = {
            // The media host's end, once it has connected, is left to the loss of its link: one
            // restart, not two.
            {"LostAfterConnected", [](PluginBridgeTest&) {},
             [](PluginBridgeTest& t, int n) {
                 ASSERT_TRUE(t.ConnectLocal(n));
                 t.launches->EndCurrent(137);
                 t.locals->SetState(TranspState::Disconnected);
             }},
            // Counted at once, not at the connect time-out (30 s by default).
            {"EndedBeforeConnecting", [](PluginBridgeTest&) {},
             [](PluginBridgeTest& t, int n) {
                 ASSERT_TRUE(t.Serving(n));
                 t.launches->EndCurrent(n == 4 ? std::nullopt : std::optional<int>(3));
             }},
            {"FatalError", [](PluginBridgeTest&) {},
             [](PluginBridgeTest& t, int n) {
                 ASSERT_TRUE(t.Serving(n));
                 t.locals->SetState(TranspState::FatalError);
             }},
            {"NoConnectInTime", [](PluginBridgeTest& t) { t.prof.m_connectTimeoutMs = 200; },
             [](PluginBridgeTest& t, int n) { ASSERT_TRUE(t.Serving(n)); }, true},
            {"StartFailed", [](PluginBridgeTest& t) { t.launches->fail = true; },
             [](PluginBridgeTest& t, int n) { ASSERT_TRUE(t.Serving(n)); }, true},
            {"CannotServe", [](PluginBridgeTest& t) { t.prof.m_createServer = t.locals->Factory(TranspState::FatalError); },
             [](PluginBridgeTest& t, int n) {
                 ASSERT_TRUE(WaitFor([&]() { return t.locals->Made() >= n; }));
             }, true},
        };
        return cases;
    }

    // Four losses within the window: three restarts, the fourth only logged; once the window has
    // passed, the next loss restarts again.
    TEST_P(PluginBridgeBudgetTest, ThreeRestartsPerWindowWhateverEndedTheLocalSide)
    {
        const LossCase& c = LossCases()[static_cast<std::size_t>(GetParam())];
        SCOPED_TRACE(c.name);
        c.setUp(*this);
        const bool launches = std::string(c.name) != "CannotServe";
        Start();
        for (int n = 1; n <= 4; ++n)
        {
            c.lose(*this, n);
            if (n < 4)
            {
                clock.now += 1000;
            }
        }
        ASSERT_TRUE(WaitFor([&]() { return CountLines(BridgeLines(), L"Restart budget used up") >= 1; }));
        Idle(400);
        EXPECT_EQ(4, locals->Made());
        EXPECT_EQ(launches ? 4u : 0u, this->launches->Count());
        EXPECT_EQ(3u, CountLines(BridgeLines(), L"Restarting the local side"));
        EXPECT_EQ(1u, CountLines(BridgeLines(), L"Restart budget used up"));
        // Each loss under its own cause.
        const std::string name = c.name;
        EXPECT_EQ(name == "NoConnectInTime" ? 4u : 0u, CountLines(BridgeLines(), L"did not connect within"));
        EXPECT_EQ(name == "EndedBeforeConnecting" ? 4u : 0u,
                  CountLines(BridgeLines(), L"Media host ended before it connected"));
        EXPECT_EQ(name == "EndedBeforeConnecting" ? 1u : 0u,
                  CountLines(BridgeLines(), L"Restart budget used up (media host ended, exit code unknown)"));
        EXPECT_EQ(1, locals->Alive());
        // Every media host let go, the last one too (an ended one is collected, not left a zombie
        // until the channel goes).
        EXPECT_EQ(launches && !this->launches->fail ? 4 : 0, this->launches->released.load());

        // The restored budget alone starts nothing; the next report of a loss does, with the whole
        // budget again. A local side that is lost by itself is followed by the next loss at once:
        // three restarts and a fourth loss only logged, so the count of local sides passes 5 within
        // one reconnect delay and settles at 7; the check waits for the settled count.
        clock.now += 300000;
        Idle(200);
        EXPECT_EQ(4, locals->Made());
        locals->SetState(TranspState::Disconnected);
        const int made = c.lostByItself ? 7 : 5;
        const std::size_t usedUp = c.lostByItself ? 2u : 1u;
        ASSERT_TRUE(WaitFor([&]() {
            return locals->Made() >= made && CountLines(BridgeLines(), L"Restart budget used up") >= usedUp;
        }));
        Idle(400);
        EXPECT_EQ(made, locals->Made());
        EXPECT_EQ(made - 1, static_cast<int>(CountLines(BridgeLines(), L"Restarting the local side")));
        EXPECT_EQ(usedUp, CountLines(BridgeLines(), L"Restart budget used up"));
    }

    INSTANTIATE_TEST_SUITE_P(Losses, PluginBridgeBudgetTest, ::testing::Range(0, 6),
                             [](const ::testing::TestParamInfo<int>& info) {
                                 return std::string(LossCases()[static_cast<std::size_t>(info.param)].name);
                             });

    TEST_F(PluginBridgeTest, ASessionThatRestartsItselfGetsANewLocalSideWithoutSpendingTheBudget)
    {
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        for (int n = 2; n <= 5; ++n)
        {
            // The channel goes away and comes back with another size: the session starts over.
            hosted.BridgeChannel()->Bounce(n % 2 == 0 ? 800 : c_channelSize);
            ASSERT_TRUE(ConnectLocal(n));
            EXPECT_EQ(n - 1, launches->released.load());
            EXPECT_EQ(1, locals->Alive());
        }
        EXPECT_EQ(0u, CountLines(BridgeLines(), L"Restarting the local side"));

        // The whole budget is still there.
        for (int n = 6; n <= 8; ++n)
        {
            locals->SetState(TranspState::Disconnected);
            ASSERT_TRUE(ConnectLocal(n));
        }
        EXPECT_EQ(0u, CountLines(BridgeLines(), L"Restart budget used up"));
    }

    TEST_F(PluginBridgeTest, ASessionClosedByTheHostedSideStaysDown)
    {
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        hosted.end.Restart();  // the hosted side closes its session
        ASSERT_TRUE(WaitFor([&]() { return locals->Alive() == 0 && launches->released == 1; }));
        Idle(500);
        EXPECT_EQ(1, locals->Made());
        EXPECT_EQ(1u, launches->Count());
        EXPECT_EQ(0u, CountLines(BridgeLines(), L"Restarting the local side"));
    }

    TEST_F(PluginBridgeTest, TeardownReleasesTheMediaHostAndDropsBothSidesOnTheBridgeThread)
    {
        Start();
        ASSERT_TRUE(ConnectLocal(1));
        bridge.reset();
        EXPECT_EQ(0, locals->Alive());
        EXPECT_EQ(1, launches->released.load());
        // The channel side went with the bridge, and with it the bridge's end of the channel.
        EXPECT_TRUE(WaitFor([&]() { return hosted.BridgeChannel() == nullptr; }));
    }

    TEST(PluginBridgeAssertTest, AProfileWithoutItsFunctionsIsAHardAssertion)
    {
        EXPECT_DEATH(
            {
                PluginBridgeProf prof;
                prof.m_launchClient = [](OxLogV2::Log&, const std::string&, const PluginBridgeProf::HostEndedFn&) {
                    return nullptr;
                };
                std::ignore = VdiCommon::PluginBridge::ExecPluginBridge(prof);
            },
            "m_createServer && m_launchClient");
    }
}  // namespace PluginBridgeTests
