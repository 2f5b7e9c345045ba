// The channel adapter end to end: a client adapter and a server adapter, each on its own message
// thread, over a pair of in-memory channel transports. Also one adapter alone where the channel's
// events are played by the test.

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/TestHelpers.h"
#include "VdiCommon/tests/MbcAdapterTestSupport.h"

namespace MbcAdapterTests
{
    using namespace MbcAdapterTest;
    using SessTranspLayer::StlCmd;
    using StlTest::Idle;
    using StlTest::LogCapture;
    using StlTest::WaitFor;

    // Drives the channel adapter through scripted channel behaviour and checks it from three
    // sides: what the owner recorded, which packets the channel was given, and the exact log
    // lines. Calls into an adapter go through its own thread, while results and packets come back
    // later as posted messages, so tests poll with WaitFor or queue an empty task before they
    // look. One fixture links a client and a server; the other leaves a single adapter without a
    // peer. Policies that hold or refuse packets are set after the session is up, since connect
    // frames pass through the same channel.
    constexpr std::size_t c_channelSize = 1600;

    // Compares whole lines, level prefix included, so a record that differs in a single number is
    // not counted.
    std::size_t CountOf(const std::vector<std::wstring>& lines, const std::wstring& line)
    {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    bool HasLine(const std::vector<std::wstring>& lines, const std::wstring& line)
    {
        return CountOf(lines, line) > 0;
    }

    // The delays of the "Trying to reconnect in <n> ms" records, in order.
    std::vector<int> ReconnectDelays(const std::vector<std::wstring>& lines)
    {
        // A line shorter than the prefix compares unequal, so substr is reached only behind a full
        // match. stoi stops at the first character that is no digit: "Info|Trying to reconnect in
        // 10 ms" gives 10. A record with no number there would throw and fail the test.
        std::vector<int> delays;
        const std::wstring prefix = L"Info|Trying to reconnect in ";
        for (const std::wstring& line : lines)
        {
            if (line.compare(0, prefix.size(), prefix) == 0)
            {
                delays.push_back(std::stoi(line.substr(prefix.size())));
            }
        }
        return delays;
    }

    // Byte i is seed + 7 * i modulo 256, so Pattern(3, 1) is 1, 8, 15. As 7 is odd, the values
    // repeat only after 256 bytes; pieces of 40 or 48 bytes that are lost, doubled or swapped
    // therefore show up in a comparison. Different seeds keep neighbouring messages apart.
    Bytes Pattern(std::size_t size, std::uint8_t seed)
    {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
        {
            bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
        }
        return bytes;
    }

    class MbcAdapterPairTest : public ::testing::Test
    {
    protected:
        // The channels are linked before either adapter exists. Link writes the peer pointers
        // without a lock, so it must not run while packets are moving.
        MbcAdapterPairTest() : client("AdCli", log.log), server("AdSrv", log.log)
        {
            MemChannel::Link(client.channel, server.channel);
        }

        // Both adapters go before either thread: a packet in flight must never meet a thread that
        // is already gone.
        ~MbcAdapterPairTest() override
        {
            // Destroy resets the adapter on its own thread. The ends' destructors call it again,
            // which then does nothing because the adapter pointer is already null.
            client.Destroy();
            server.Destroy();
        }

        // A tune function runs after the fast timings are in place and before the adapter is made,
        // so what it sets wins. Both transports announce the same size; a test that wants smaller
        // packets on one side sets a limit there.
        void Start(const std::function<void(VdiCommon::MbcAdapterEnv&)>& tuneClient = {},
                   const std::function<void(VdiCommon::MbcAdapterEnv&)>& tuneServer = {})
        {
            // The server goes first so that its transport is attached when the client's connect
            // frame crosses. A packet for a channel with nothing attached is dropped although its
            // sender is told Ok, and the client would then sit out its response time-out of 1000
            // ms.
            server.Create(true, c_channelSize, tuneServer);
            client.Create(false, c_channelSize, tuneClient);
        }

        // Each side has heard Connected `times` times and is connected now.
        bool BothConnected(std::size_t times)
        {
            // The counts run over the whole test, so after one restart the argument is 2. Both
            // conditions are needed: right after a restart request the state may still be the old
            // Connected, and a side that has heard Connected often enough may have lost it again.
            return WaitFor([&]() {
                return client.owner.Count("Connected") >= times && server.owner.Count("Connected") >= times &&
                       client.IsConnectedState() && server.IsConnectedState();
            });
        }

        // These are the adapter's own records. Its session and its loss emulator log to child
        // nodes such as AdCli.MbcAdapter.StlClient, which tests ask for by their full name.
        std::vector<std::wstring> ClientLines() const { return capture.NodeLines("AdCli.MbcAdapter"); }
        std::vector<std::wstring> ServerLines() const { return capture.NodeLines("AdSrv.MbcAdapter"); }

        // The order of these members matters: the logs of both ends hang below log.log, so log is
        // built before the ends and destroyed after them.
        LogCapture capture;
        StlTest::TestLog log;
        AdapterEnd client;
        AdapterEnd server;
    };

    TEST_F(MbcAdapterPairTest, CarriesBytesBothWaysInOrderInPacketsOfTheNegotiatedSize)
    {
        Start([](VdiCommon::MbcAdapterEnv& env) { env.m_packetSizeLimit = 48; });
        // The owner gets its transport pointer only once CreateTransport has returned, and
        // OnStateChanged reads the state through that pointer. An event from inside the creation
        // would meet a null pointer.
        EXPECT_EQ(0u, client.statesDuringCreate);
        EXPECT_EQ(MediaBridgeControl::TranspState::Disconnected, client.stateAtCreate.state);
        EXPECT_TRUE(client.stateAtCreate.description.empty());
        EXPECT_TRUE(client.stateAtCreate.details.empty());
        ASSERT_TRUE(BothConnected(1));

        Bytes toServer;
        Bytes toClient;
        for (std::size_t i = 0; i < 40; ++i)
        {
            // The + 1 keeps a message from being empty. The client's sizes run 1, 98, 195 and so
            // on up to 2911 at i = 30, then wrap to 8; the server's reach 683 at i = 22 and wrap
            // to 14. Both one-packet and many-packet frames occur on the client's side.
            const Bytes up = Pattern((i * 97) % 3000 + 1, static_cast<std::uint8_t>(i));
            const Bytes down = Pattern((i * 31) % 700 + 1, static_cast<std::uint8_t>(i + 100));
            client.Send(up);
            server.Send(down);
            toServer.insert(toServer.end(), up.begin(), up.end());
            toClient.insert(toClient.end(), down.begin(), down.end());
        }
        // Waiting for "at least" instead of "equal" lets wrong or surplus bytes end the wait, so
        // that they fail in the comparisons below and not as a time-out.
        ASSERT_TRUE(WaitFor([&]() {
            return server.owner.Stream().size() >= toServer.size() && client.owner.Stream().size() >= toClient.size();
        }));
        EXPECT_TRUE(toServer == server.owner.Stream());
        EXPECT_TRUE(toClient == client.owner.Stream());

        // The client cuts at its limit; the server at the channel's size.
        std::size_t clientMax = 0;
        for (const Utils::ByteArray& p : client.channel->Sent())
        {
            clientMax = std::max(clientMax, p.Size());
        }
        // An exact match, not just a bound: the longer messages need many packets, so at least one
        // of them must be filled to the limit.
        EXPECT_EQ(48u, clientMax);
        std::size_t serverMax = 0;
        for (const Utils::ByteArray& p : server.channel->Sent())
        {
            serverMax = std::max(serverMax, p.Size());
        }
        // The client's limit does not bind the server. A 683-byte message with its header still
        // fits one packet of the channel's size, so the server's largest packet is well above 48.
        EXPECT_GT(serverMax, 48u);
        EXPECT_LE(serverMax, c_channelSize);

        const MediaBridgeControl::MbcTranspState state = client.State();
        EXPECT_EQ(L"Connected", state.description);
        EXPECT_NE(std::wstring::npos, state.details.find(L"max packet 48 bytes; sessions 1;")) << state.details;
        EXPECT_EQ(std::vector<std::string>{"Connected"}, client.owner.States());
        EXPECT_EQ(std::vector<std::string>{"Connected"}, server.owner.States());
        EXPECT_EQ(1, client.channel->Starts());
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|Starting low level transport; is server false, auto-reconnect false"));
        EXPECT_TRUE(HasLine(ServerLines(), L"Info|Starting low level transport; is server true, auto-reconnect false"));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|State changed from: Disconnected, to: Connected"));
    }

    TEST_F(MbcAdapterPairTest, RestartReconnectsAfterTheNextDelayAndAConnectedStartsTheSeriesAgain)
    {
        Start();
        ASSERT_TRUE(BothConnected(1));
        client.Restart();
        ASSERT_TRUE(BothConnected(2));
        // FastTimings gives the series 10, 20, ... 70 ms. A restart by command takes the first
        // delay; it does not connect at once.
        EXPECT_EQ(std::vector<int>{10}, ReconnectDelays(ClientLines()));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|Disconnect by command"));
        EXPECT_EQ((std::vector<std::string>{"Connected", "Disconnected", "Connected"}), client.owner.States());

        // While every packet is refused, each attempt fails and waits the next delay; the last one
        // repeats. The state stays Disconnected without further events.
        client.channel->SetPolicy(Refuse(-1, -1, SendDataRes::RemoteNotReady));
        client.Restart();
        // Refuse with -1 and -1 matches every packet and does not run out, because its counter
        // moves away from zero. The connect frames are therefore refused too, and the attempts go
        // on until the policy is removed.
        ASSERT_TRUE(WaitFor([&]() { return ReconnectDelays(ClientLines()).size() >= 10; }));
        const std::vector<int> delays = ReconnectDelays(ClientLines());
        // The first 10 belongs to the restart before the refusals. The Connected after it reset
        // the series, so the seven delays 10 to 70 follow in full, and then 70 twice more: 1 + 7 +
        // 2 = 10 entries.
        EXPECT_EQ((std::vector<int>{10, 10, 20, 30, 40, 50, 60, 70, 70, 70}),
                  std::vector<int>(delays.begin(), delays.begin() + 10));
        EXPECT_EQ((std::vector<std::string>{"Connected", "Disconnected", "Connected", "Disconnected"}),
                  client.owner.States());

        client.channel->SetPolicy(nullptr);
        ASSERT_TRUE(BothConnected(3));
        // More delays of 70 ms may have been logged between the tenth record and the end of the
        // refusals, so the check below counts from here and not from a fixed number.
        const std::size_t before = ReconnectDelays(ClientLines()).size();
        client.Restart();
        ASSERT_TRUE(BothConnected(4));
        const std::vector<int> after = ReconnectDelays(ClientLines());
        ASSERT_EQ(before + 1, after.size());
        EXPECT_EQ(10, after.back());
    }

    TEST_F(MbcAdapterPairTest, APeerCloseStaysDownUntilTheOwnerAsksForARestart)
    {
        Start();
        ASSERT_TRUE(BothConnected(1));
        server.Restart();
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Count("Disconnected") == 1; }));
        EXPECT_TRUE(HasLine(capture.NodeLines("AdCli.MbcAdapter.StlClient"), L"Info|Close session: dcDiscRemote"));
        // Proving that nothing happens takes time: 200 ms is twenty times the first reconnect
        // delay, so an attempt the client made by itself would have left its record by now.
        Idle(200);
        EXPECT_TRUE(ReconnectDelays(ClientLines()).empty());
        EXPECT_FALSE(client.IsConnectedState());

        // The server's own restart only asks its session to connect, which a server does not do.
        ASSERT_TRUE(WaitFor([&]() { return !ReconnectDelays(ServerLines()).empty(); }));
        // A single delay: the server's attempt ends there quietly. Had it counted as a failure,
        // records of 20 ms and more would follow.
        EXPECT_EQ(std::vector<int>{10}, ReconnectDelays(ServerLines()));

        client.Restart();
        ASSERT_TRUE(BothConnected(2));
        // This 10 is the client's first delay in the whole test, which shows that the peer's close
        // had not used up a step of the series.
        EXPECT_EQ(std::vector<int>{10}, ReconnectDelays(ClientLines()));
    }

    TEST_F(MbcAdapterPairTest, WithAutoReconnectAPeerCloseIsFollowedByAConnect)
    {
        Start([](VdiCommon::MbcAdapterEnv& env) { env.m_autoReconnect = true; });
        ASSERT_TRUE(BothConnected(1));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|Starting low level transport; is server false, auto-reconnect true"));
        server.Restart();
        ASSERT_TRUE(BothConnected(2));
        // The same peer close as in the test before, but here the client logs a delay and returns
        // without a call from its owner.
        EXPECT_EQ(std::vector<int>{10}, ReconnectDelays(ClientLines()));
        EXPECT_EQ(1u, client.owner.Count("Disconnected"));
    }

    TEST_F(MbcAdapterPairTest, ARestartAskedFromInsideTheDisconnectedEventRunsAfterIt)
    {
        // The owner's event runs inside a transition of the session, which refuses to be fed again.
        client.owner.onState = [&](const MediaBridgeControl::MbcTranspState& s) {
            if (s.state == MediaBridgeControl::TranspState::Disconnected)
            {
                // Called directly because onState already runs on the adapter's thread. The call
                // must only note the request: the session is still in the middle of its change to
                // Disconnected.
                client.adapter->RestartConnection();
            }
        };
        // The handler is in place before the adapter starts, since the recorder reads onState on
        // the adapter's thread without a lock.
        Start();
        ASSERT_TRUE(BothConnected(1));
        server.Restart();
        ASSERT_TRUE(BothConnected(2));
        // One request gives one restart, even when it comes from inside the event.
        EXPECT_EQ(std::vector<int>{10}, ReconnectDelays(ClientLines()));
    }

    TEST_F(MbcAdapterPairTest, ARefusedPacketEndsTheSessionWhichThenComesBack)
    {
        // An empty record means that no adapter line is checked for that result; the cause must
        // still appear in the session's own log.
        struct Case
        {
            SendDataRes result;
            std::wstring record;
            std::wstring sessionText;
        };
        const Case cases[] = {
            {SendDataRes::Failed, L"", L"Unrecoverable ll-transport error."},
            {SendDataRes::RemoteNotReady, L"Warning|Remote side couldn't retrieve the packet",
             L"Remote side couldn't retrieve the packet."},
            {SendDataRes::TryLater, L"Warning|Low level transport didn't take the packet",
             L"Low level transport didn't take the packet."},
        };
        Start();
        ASSERT_TRUE(BothConnected(1));
        std::size_t round = 1;
        Bytes expected;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.result.ToString());
            // Only the first packet that starts a data frame is refused. Connect frames and later
            // data pass, so the session can come back without the policy being taken off.
            client.channel->SetPolicy(Refuse(StlCmd::cmdData, 1, c.result));
            client.Send(Text("lost"));
            // One connection has been made per round so far, so the number of losses must equal
            // round here. After the increment the same variable is the number of connections to
            // wait for.
            ASSERT_TRUE(WaitFor([&]() { return client.owner.Count("Disconnected") == round; }));
            if (!c.record.empty())
            {
                EXPECT_TRUE(HasLine(ClientLines(), c.record));
            }
            EXPECT_TRUE(HasLine(capture.NodeLines("AdCli.MbcAdapter.StlClient"),
                                L"FsmEv|Transport OnError with cause " + c.sessionText));
            ++round;
            ASSERT_TRUE(BothConnected(round));
            client.Send(Text("kept"));
            const Bytes kept = Text("kept");
            expected.insert(expected.end(), kept.begin(), kept.end());
            // Equality over everything received so far also proves that "lost" is not sent again
            // after the reconnect: after the third round the stream is "keptkeptkept".
            ASSERT_TRUE(WaitFor([&]() { return server.owner.Stream() == expected; }));
        }
        // Each success resets the series, so three separate failures cost 10 ms each and not 10,
        // 20, 30.
        EXPECT_EQ((std::vector<int>{10, 10, 10}), ReconnectDelays(ClientLines()));
    }

    TEST_F(MbcAdapterPairTest, NoMoreThanTheLimitWaitsInTheChannelAndTheRestFollowsInOrder)
    {
        Start([](VdiCommon::MbcAdapterEnv& env) {
            env.m_packetSizeLimit = 40;
            env.m_limits.m_maxPacketsInFlight = 3;
        });
        ASSERT_TRUE(BothConnected(1));
        // A policy that returns no result holds the packet: the adapter has handed it over but
        // hears nothing, so it keeps its place in flight until ReleaseHeld.
        client.channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        const Bytes big = Pattern(2000, 3);
        const Bytes small = Text("and after it");
        client.Send(big);
        client.Send(small);
        Bytes expected = big;
        expected.insert(expected.end(), small.begin(), small.end());
        // The frames of 2000 and 12 bytes go as 52 + 2 packets of at most 40 bytes.
        while (server.owner.Stream().size() < expected.size())
        {
            ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() > 0 || server.owner.Stream() == expected; }));
            EXPECT_LE(client.channel->HeldCount(), 3u);
            // One result at a time frees one place, so the adapter may hand over just one more
            // packet. The count must be 1 here, because ReleaseHeld takes 0 to mean all of them.
            client.channel->ReleaseHeld(1, SendDataRes::Ok);
            ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() > 0 || server.owner.Stream() == expected; }));
        }
        EXPECT_TRUE(expected == server.owner.Stream());
        // The peak equals the limit: a lower value would mean that the adapter leaves places
        // unused, a higher one that it ignores the bound.
        EXPECT_EQ(3u, client.channel->MaxPending());
        EXPECT_EQ(std::vector<std::string>{"Connected"}, client.owner.States());
    }

    // The account of the owner's counted sends when its session ends: a send of several packets is
    // handed on once the channel took each (the last Ok still on its way), a refused one counts
    // under its refusal, and once the channel has gone nothing more is written: what would have
    // gone counts as such.
    TEST_F(MbcAdapterPairTest, TheSendAccountCountsEachSendOnceAndNothingIsWrittenOnceTheChannelHasGone)
    {
        Start([](VdiCommon::MbcAdapterEnv& env) {
            env.m_packetSizeLimit = 40;
            env.m_limits.m_maxPacketsInFlight = 3;
        });
        ASSERT_TRUE(BothConnected(1));
        client.channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        // Connect and other session packets are already in the list, so later counts are taken
        // relative to this.
        const std::size_t sentBefore = client.channel->Sent().size();
        // Frames of 32 bytes of header and these: A in 4 packets, B in 1, C in 3.
        const auto send = [&](const Bytes& data, std::uint64_t units, std::uint64_t marked) {
            client.OnThread([&]() {
                EXPECT_TRUE(client.adapter->SendCounted(ToArray(data), MediaBridgeControl::SendUnits{units, marked}));
            });
        };
        // With 32 bytes of header and packets of 40, A is 132 bytes and goes as 40 + 40 + 40 + 12,
        // B is exactly 40, and C is 92, going as 40 + 40 + 12.
        send(Pattern(100, 1), 2, 1);
        send(Pattern(8, 2), 1, 0);
        send(Pattern(60, 3), 5, 2);
        ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() == 3; }));
        // A's first three: A's last, B and C's first go.
        client.channel->ReleaseHeld(3, SendDataRes::Ok);
        ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() == 3; }));
        // A's last is taken and B refused, their results on their way; C's first is pending.
        client.channel->AnswerHeld(0, SendDataRes::Ok);
        // AnswerHeld only changes the fate the channel tells when asked. The packets stay held and
        // the adapter receives no result, as when the answer is still under way at the moment the
        // session ends.
        client.channel->AnswerHeld(1, SendDataRes::RemoteNotReady);
        // No event tells the adapter of this. It can learn it only by asking the transport through
        // ChannelGone.
        client.channel->SetGone(true);
        // This send is still accepted, as SendCounted returns true, but none of it is written; it
        // must turn up in the account.
        send(Pattern(5, 4), 7, 3);
        // A's last result comes and frees a place: the waiting packets would go, but the channel
        // has gone.
        client.channel->ReleaseHeld(1, SendDataRes::Ok);
        ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() == 2; }));
        // The held count drops as soon as ReleaseHeld takes the packet out, before the adapter has
        // seen the result. This empty task queues behind the posted result, so when it returns the
        // adapter has handled it.
        client.OnThread([]() {});
        // Six packets: A's four, B, and the first of C. The other two of C and the last send were
        // not handed to the channel.
        EXPECT_EQ(sentBefore + 6, client.channel->Sent().size());
        std::vector<MediaBridgeControl::IMbcTransp::NotHandedOn> account;
        client.OnThread([&]() { account = client.adapter->CloseSendAccount(); });
        std::vector<std::string> parts;
        for (const auto& part : account)
        {
            parts.push_back(part.why + " " + std::to_string(part.units.all) + "+" +
                            std::to_string(part.units.marked) + "/" + std::to_string(part.bytes));
        }
        // C was written in part and the last send not at all: 5 + 7 = 12 units, 2 + 3 = 5 marked,
        // 60 + 5 = 65 bytes, headers not counted. B stands under its refusal with 1+0/8. A is
        // absent because the channel took all four of its packets.
        EXPECT_EQ((std::vector<std::string>{"not written: the channel had gone 12+5/65",
                                            "in writes the client refused or cancelled 1+0/8"}),
                  parts);
        // Closing takes the account away, so a second call finds nothing and no send can be
        // counted twice.
        client.OnThread([&]() { account = client.adapter->CloseSendAccount(); });
        EXPECT_TRUE(account.empty());
    }

    // A sender that obeys the adapter's backlog (UnsentBytes, RequestSendRoom) never meets the queue's
    // bound, however much it has to send; a receiver that pauses holds what arrives and gets it all,
    // in order, once it goes on.
    TEST_F(MbcAdapterPairTest, ASenderThatWaitsForRoomNeverMeetsTheQueueBoundAndAPausedReceiverGetsAllLater)
    {
        Start(
            [](VdiCommon::MbcAdapterEnv& env) {
                env.m_packetSizeLimit = 40;
                env.m_limits.m_maxPacketsInFlight = 3;
                env.m_limits.m_maxQueuedBytes = 4000;
            },
            [](VdiCommon::MbcAdapterEnv& env) { env.m_packetSizeLimit = 40; });
        ASSERT_TRUE(BothConnected(1));
        server.OnThread([&]() { server.adapter->PauseReceiving(true); });
        client.channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });

        // 60 messages of 100 bytes: 7200 bytes of packets with their bookkeeping, well above the bound.
        std::vector<Bytes> messages;
        Bytes expected;
        for (std::uint8_t i = 0; i < 60; ++i)
        {
            messages.push_back(Pattern(100, i));
            expected.insert(expected.end(), messages.back().begin(), messages.back().end());
        }
        std::size_t next = 0;
        std::uint64_t mostUnsent = 0;
        // Runs on the client's thread both times it is used, first by the direct call and later
        // from OnSendRoom, so next and mostUnsent need no lock. It picks up at next, where it
        // stopped.
        const std::function<void()> pump = [&]() {
            while (next < messages.size())
            {
                const std::uint64_t unsent = client.adapter->UnsentBytes();
                mostUnsent = std::max(mostUnsent, unsent);
                // The backlog is checked before each send, so only one message of 100 bytes can
                // carry it past 2000, which stays clear of the bound of 4000.
                if (unsent >= 2000)
                {
                    // Returning is essential. The results that make room are handled on this same
                    // thread, so a loop that waited here would block the very thing it waits for.
                    client.adapter->RequestSendRoom(500);
                    return;
                }
                EXPECT_TRUE(client.adapter->SendData(ToArray(messages[next++])));
            }
        };
        client.OnThread([&]() {
            // Set on the thread, because the recorder reads onRoom there without a lock.
            client.owner.onRoom = pump;
            pump();
        });
        // The results come back a few at a time; the sender goes on at each room.
        ASSERT_TRUE(WaitFor([&]() {
            // The release sits inside the polled condition, so each poll gives back at most two
            // results and the backlog drains in small steps. With nothing held it releases
            // nothing.
            client.channel->ReleaseHeld(2, SendDataRes::Ok);
            return client.OnThread([&]() { return next == messages.size() && client.adapter->UnsentBytes() == 0; });
        }));
        // Without this check the test could pass with a sender that was never stopped.
        EXPECT_GT(client.owner.Rooms(), 0);
        client.OnThread([&]() { EXPECT_LT(mostUnsent, 4000u); });
        // Everything crossed, and the paused receiver kept it.
        Idle(50);
        EXPECT_TRUE(server.owner.Stream().empty());
        server.OnThread([&]() { server.adapter->PauseReceiving(false); });
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Stream() == expected; }));
        EXPECT_EQ(std::vector<std::string>{"Connected"}, client.owner.States());
        EXPECT_EQ(std::vector<std::string>{"Connected"}, server.owner.States());
    }

    // A paused owner does not stop the session: its keep-alive still flows (the client pings every
    // 200 ms and waits 1 s for each answer, here for 3 s). The channel cannot be made to wait, so
    // beyond the bound of what the adapter holds the stream has a hole: an Error record, and the
    // session ends and starts over.
    TEST_F(MbcAdapterPairTest, APausedOwnerKeepsTheSessionAliveUntilWhatWaitsForItPassesItsBound)
    {
        Start(
            [](VdiCommon::MbcAdapterEnv& env) {
                // FastTimings puts pings ten minutes apart, which would leave the keep-alive out
                // of this test; both sides are set to 200 ms.
                env.m_timings.m_pingIntervalMs = 200;
                env.m_limits.m_maxHeldReceived = {100, 2000};
            },
            [](VdiCommon::MbcAdapterEnv& env) { env.m_timings.m_pingIntervalMs = 200; });
        ASSERT_TRUE(BothConnected(1));
        client.OnThread([&]() { client.adapter->PauseReceiving(true); });
        server.Send(Pattern(1500, 1));
        // Three times the response time-out of 1000 ms. Had the pause also stopped the ping
        // answers, the session would have ended within this time.
        Idle(3000);
        EXPECT_EQ(std::vector<std::string>{"Connected"}, client.owner.States());
        EXPECT_TRUE(client.owner.Stream().empty());

        // The first 1500 bytes fit the bound of 2000; 1500 more would make 3000. The record below
        // names only what already waits, 1 message and 1500 bytes, not the message that found no
        // room.
        server.Send(Pattern(1500, 2));
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Count("Disconnected") == 1; }));
        EXPECT_TRUE(HasLine(ClientLines(), L"Error|Channel data dropped: the owner takes nothing and 1 messages / 1500 "
                                           L"bytes wait for it (bound 100 / 2000); the session starts over"))
            << ::testing::PrintToString(ClientLines());
        // Both messages are counted as they go: the one held, and the one that found no room.
        EXPECT_TRUE(HasLine(ClientLines(), L"Warning|1 received messages held while paused go with the session, and 1 "
                                           L"that came past the bound"))
            << ::testing::PrintToString(ClientLines());
        // The client comes back without being asked, although auto-reconnect is off: the session
        // ended through an error on its own side and not through a close by the peer.
        ASSERT_TRUE(BothConnected(2));
        // What was held went with its session; the new one starts clean.
        client.OnThread([&]() { client.adapter->PauseReceiving(false); });
        server.Send(Text("fresh"));
        // Equality with "fresh" alone shows that neither of the earlier messages is handed over
        // late, even though the pause lasted into the new session.
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Stream() == Text("fresh"); }));
    }

    TEST_F(MbcAdapterPairTest, ByDefaultFewerThanTheChannelsThousandPendingWritesAreInFlight)
    {
        Start([](VdiCommon::MbcAdapterEnv& env) { env.m_packetSizeLimit = 40; });
        ASSERT_TRUE(BothConnected(1));
        client.channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        // One frame of 40032 bytes: 1001 packets.
        const Bytes big = Pattern(40000, 5);
        client.Send(big);
        // 900 of the 1001 packets are in flight and 101 wait in the adapter. The short idle after
        // this gives a packet beyond the limit time to appear.
        ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() == 900; }));
        Idle(50);
        EXPECT_EQ(900u, client.channel->HeldCount());
        while (server.owner.Stream().size() < big.size())
        {
            // Releases all that is held at once: first the 900, then the remaining 101 once they
            // have moved up.
            client.channel->ReleaseHeld(0, SendDataRes::Ok);
            ASSERT_TRUE(WaitFor([&]() { return client.channel->HeldCount() > 0 || server.owner.Stream() == big; }));
        }
        EXPECT_TRUE(big == server.owner.Stream());
        EXPECT_EQ(900u, client.channel->MaxPending());
    }

    TEST_F(MbcAdapterPairTest, AQueueBeyondItsBoundEndsTheSessionWhichThenComesBack)
    {
        // The server drops the unfinished frame this leaves it with after the fragmentation time-out.
        Start(
            [](VdiCommon::MbcAdapterEnv& env) {
                env.m_packetSizeLimit = 40;
                env.m_limits.m_maxPacketsInFlight = 3;
                // Ten packets of 40 bytes, each counted with 64 more for its bookkeeping.
                env.m_limits.m_maxQueuedBytes = 1040;
            },
            [](VdiCommon::MbcAdapterEnv& env) { env.m_timings.m_fragmentationTimeoutMs = 500; });
        ASSERT_TRUE(BothConnected(1));
        client.channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        // 2032 bytes with the header need 51 packets. Three go in flight and ten are queued at 40
        // + 64 = 104 each, exactly 1040; the fourteenth would make 1144 and ends the session in
        // mid-frame.
        client.Send(Pattern(2000, 9));
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Count("Disconnected") == 1; }));
        const std::vector<std::wstring> lines = ClientLines();
        EXPECT_TRUE(HasLine(lines, L"Error|Send queue is full: 10 packets counted as 1040 bytes wait, 3 more in flight"));
        EXPECT_TRUE(HasLine(lines, L"Warning|Dropped 10 queued packets counted as 1040 bytes: the session ends with a "
                                   L"transport error"));

        // The three held pieces reach the server at last: the start of a frame whose rest never
        // comes. The sessions recover from that too.
        client.channel->PassAll(SendDataRes::Ok);
        // The client's new connect frame is held by the same policy, so the sessions can only meet
        // again after PassAll.
        ASSERT_TRUE(BothConnected(2));
        client.Send(Text("fresh"));
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Stream() == Text("fresh"); }));
    }

    TEST_F(MbcAdapterPairTest, OneByteMessagesWhileTheChannelHoldsItsResultsStayNearTheQueueBound)
    {
        // One-byte messages make packets of 33 bytes in a channel of 1600-byte packets: the memory
        // held must follow the packets' own size, not the channel's.
        Start([](VdiCommon::MbcAdapterEnv& env) { env.m_limits.m_maxQueuedBytes = 65536; });
        ASSERT_TRUE(BothConnected(1));
        client.channel->SetPolicy([](const Utils::ByteArray&) { return boost::optional<SendDataRes>(); });
        const std::size_t before = client.channel->Sent().size();
        // The whole loop is one task on the adapter's thread, so the session must leave Connected
        // inside a SendData call for the loop to stop early. The cap of 2000 lies above the 900 +
        // 675 + 1 = 1576 sends needed and ends the loop if the bound does not hold.
        client.OnThread([&]() {
            for (int i = 0; i < 2000 && client.adapter->GetState().state == MediaBridgeControl::TranspState::Connected;
                 ++i)
            {
                client.adapter->SendData(ToArray(Bytes{static_cast<std::uint8_t>(i)}));
            }
        });
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Count("Disconnected") == 1; }));
        // 900 in flight, then 675 packets of 33 + 64 bytes (65475): the next one is beyond the bound.
        EXPECT_TRUE(HasLine(ClientLines(), L"Error|Send queue is full: 675 packets counted as 65475 bytes wait, 900 "
                                           L"more in flight"));
        const std::vector<Utils::ByteArray> sent = client.channel->Sent();
        // The 675 queued packets were dropped and did not reach the channel, so exactly the 900 in
        // flight are added.
        ASSERT_EQ(before + 900u, sent.size());
        for (std::size_t i = before; i < sent.size(); ++i)
        {
            const Utils::ByteArray& packet = sent[i];
            ASSERT_EQ(33u, packet.Size());
            // Equal size and capacity means that the buffer was cut to the 33 bytes of the packet.
            // With buffers of the channel's size, 900 packets would hold 1.44 million bytes
            // instead of 29,700.
            ASSERT_EQ(packet.Size(), packet.Capacity());
        }
        client.channel->ReleaseHeld(0, SendDataRes::Ok);
    }

    TEST_F(MbcAdapterPairTest, AChannelThatGoesAndComesBackRestartsTheSession)
    {
        Start();
        ASSERT_TRUE(BothConnected(1));
        client.channel->ReportConnected(false, 0);
        ASSERT_TRUE(WaitFor([&]() { return client.owner.Count("Disconnected") == 1; }));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|LL transport event EvTrDisc, maxPackSz: 0"));
        EXPECT_TRUE(HasLine(capture.NodeLines("AdCli.MbcAdapter.StlClient"),
                            L"FsmEv|Transport OnError with cause MbcLowLevelTransportEvents disc"));
        // Send waits for its task on the adapter's thread, so the warning can be looked up at once
        // without polling.
        client.Send(Text("dropped"));
        EXPECT_TRUE(HasLine(ClientLines(), L"Warning|Try to SendData to a IMbcTransp that in not connected state"));

        // The same size keeps the session.
        client.channel->ReportConnected(true, c_channelSize);
        ASSERT_TRUE(BothConnected(2));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|SetupStlConnection ignored because packet size is not changed"));

        // A new size makes a new session. The old one goes before it could report its loss: the
        // adapter reports it.
        client.channel->Bounce(800);
        ASSERT_TRUE(BothConnected(3));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|Init StlConnection on Client, maxPacketSize: 800, respTimeout: 1000"));
        EXPECT_TRUE(HasLine(ClientLines(), L"Info|Connected session replaced"));
        // The last Disconnected and Connected come from the bounce: the owner hears of the
        // replaced session although the new size arrived in the same message as the loss.
        EXPECT_EQ((std::vector<std::string>{"Connected", "Disconnected", "Connected", "Disconnected", "Connected"}),
                  client.owner.States());
        EXPECT_NE(std::wstring::npos, client.State().details.find(L"max packet 800 bytes")) << client.State().details;
        client.Send(Pattern(3000, 1));
        // The 3000 bytes need several packets of at most 800. Equality also shows that "dropped",
        // sent while the session was down, did not arrive later.
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Stream() == Pattern(3000, 1); }));
        // Both returns were set off by the channel becoming usable again, not by the reconnect
        // timer.
        EXPECT_TRUE(ReconnectDelays(ClientLines()).empty());
    }

    TEST_F(MbcAdapterPairTest, TheLossEmulatorDropsOneReceivedPacketAndTheSessionNotices)
    {
        // Must be set before Start: Create copies the config into the function that the adapter
        // reads its keys from, so a later change would not be seen.
        server.config["MbcAdapterLoss"] = "dropAfterSec = 1; dropWholePack = false";
        Start();
        ASSERT_TRUE(BothConnected(1));
        EXPECT_TRUE(HasLine(capture.NodeLines("AdSrv.MbcAdapter.Dropper"), L"Info|enabled"));
        // After the start delay the first packet passes and the emulator waits for a pause.
        Idle(1100);
        client.Send(Text("first"));
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Stream() == Text("first"); }));
        // The silence the emulator waits for. The next packet after it is the one to go.
        Idle(600);
        client.Send(Text("second"));
        // Needed for the loss to show: with "second" gone nothing arrives that could reveal a gap,
        // and the server would stay connected.
        client.Send(Text("third"));
        // The third frame's number tells the server that one is missing.
        ASSERT_TRUE(WaitFor([&]() { return server.owner.Count("Disconnected") == 1; }));
        EXPECT_TRUE(HasLine(capture.NodeLines("AdSrv.MbcAdapter.StlServer"), L"Info|Close session: dcWrongHeader"));
        EXPECT_TRUE(server.owner.Stream() == Text("first"));
        // The whole log is compared, so a second drop would fail here. The 38 bytes are the header
        // of 32 and the 6 letters of "second".
        EXPECT_EQ((std::vector<std::wstring>{L"Info|enabled", L"Info|WaitStartTime -> WaitSilence",
                                             L"Info|WaitSilence -> Completed", L"Info|drop 38 bytes"}),
                  capture.NodeLines("AdSrv.MbcAdapter.Dropper"));
    }

    // ---------------------------------------------------------------- one adapter alone

    class MbcAdapterAloneTest : public ::testing::Test
    {
    protected:
        // This channel is not linked to a peer: packets the adapter sends get the result Ok and go
        // nowhere, and what it receives is what the test delivers.
        MbcAdapterAloneTest() : end("AdOne", log.log) {}
        ~MbcAdapterAloneTest() override { end.Destroy(); }

        std::vector<std::wstring> Lines() const { return capture.NodeLines("AdOne.MbcAdapter"); }

        // Lets everything posted to the thread so far run.
        void Settle()
        {
            // An empty task queued behind the earlier ones; OnThread returns once it has run.
            end.OnThread([]() {});
        }

        LogCapture capture;
        StlTest::TestLog log;
        AdapterEnd end;
    };

    TEST_F(MbcAdapterAloneTest, OutOfTurnEventsAndSendsAreLoggedAndIgnored)
    {
        // With no size given, the transport starts but does not report the channel usable, so
        // there is no session yet.
        end.Create(false, boost::none);
        end.Send(Text("no session"));
        end.channel->Deliver(Text("early"));
        end.channel->Deliver(Bytes());
        end.channel->ReportConnected(false, 0);
        Settle();
        std::vector<std::wstring> lines = Lines();
        EXPECT_TRUE(HasLine(lines, L"Warning|Try to SendData to a IMbcTransp that is not created"));
        EXPECT_TRUE(HasLine(lines, L"Warning|OnDataRecv ignored, m_pIStlTransp2Owner = 0"));
        EXPECT_TRUE(HasLine(lines, L"Warning|OnDataRecv ignored, data is empty"));
        EXPECT_EQ(1u, CountOf(lines, L"Warning|Double LL transport event!"));
        EXPECT_TRUE(end.State().details.empty());

        // Up twice: the second only warns. Nobody answers the client's connect.
        end.channel->ReportConnected(true, c_channelSize);
        end.channel->ReportConnected(true, c_channelSize);
        Settle();
        end.Send(Text("not connected"));
        lines = Lines();
        // The count is cumulative: one for the "not usable" reported while the channel was already
        // down, one for the second "usable".
        EXPECT_EQ(2u, CountOf(lines, L"Warning|Double LL transport event!"));
        EXPECT_EQ(1u, CountOf(lines, L"Info|Init StlConnection on Client, maxPacketSize: 1600, respTimeout: 1000"));
        EXPECT_TRUE(HasLine(lines, L"Warning|Try to SendData to a IMbcTransp that in not connected state"));
        // Only the session's own connect frames went out.
        for (const Utils::ByteArray& p : end.channel->Sent())
        {
            // None of the earlier sends left a packet: they were dropped before the channel and
            // not kept for a later session.
            EXPECT_EQ(StlCmd::cmdConnect, StlTest::PieceCmd(p));
        }
        // The connect was not answered, so the state stayed Disconnected throughout and the owner
        // had nothing to hear.
        EXPECT_TRUE(end.owner.States().empty());
    }

    TEST_F(MbcAdapterAloneTest, ThePacketSizeIsTheSmallestOfChannelLimitAndConfiguration)
    {
        // The smallest value present wins, and "(tweaked)" is logged only when the result is below
        // what the channel announced. So 300 against limits of 1000 and 500 stays plain, as does a
        // configured 1600 equal to the channel's. Blanks around the configured number are
        // accepted.
        struct Case
        {
            std::size_t announced;
            boost::optional<std::size_t> limit;
            const char* configured;
            std::wstring record;
        };
        const Case cases[] = {
            {1600, boost::none, nullptr, L"Info|LL transport event EvTrConn, maxPackSz: 1600"},
            {1600, std::size_t{1000}, nullptr, L"Info|LL transport event EvTrConn, maxPackSz: 1000 (tweaked)"},
            {1600, std::size_t{1000}, "500", L"Info|LL transport event EvTrConn, maxPackSz: 500 (tweaked)"},
            {1600, std::size_t{400}, " 500 ", L"Info|LL transport event EvTrConn, maxPackSz: 400 (tweaked)"},
            {300, std::size_t{1000}, "500", L"Info|LL transport event EvTrConn, maxPackSz: 300"},
            {1600, boost::none, "1600", L"Info|LL transport event EvTrConn, maxPackSz: 1600"},
        };
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.record);
            // All cases share one log capture, so each adapter needs its own name; otherwise a
            // line from an earlier case could satisfy a later check.
            const std::string name = "AdSize" + std::to_string(i);
            AdapterEnd one(name, log.log);
            if (c.configured != nullptr)
            {
                one.config["MbcAdapterMaxPacketSize"] = c.configured;
            }
            one.Create(false, c.announced, [&](VdiCommon::MbcAdapterEnv& env) { env.m_packetSizeLimit = c.limit; });
            // The details are empty while there is no session, so their appearance tells that the
            // size has been chosen and the session set up.
            ASSERT_TRUE(WaitFor([&]() { return !one.State().details.empty(); }));
            EXPECT_TRUE(HasLine(capture.NodeLines(name + ".MbcAdapter"), c.record));
        }
    }

    TEST_F(MbcAdapterAloneTest, MalformedTestAidValuesAreErrorsAndCountAsAbsent)
    {
        // The node says where the error is expected: a bad packet size is reported by the adapter
        // itself, a bad loss setting by the emulator's child node.
        struct Case
        {
            const char* key;
            const char* value;
            const char* node;
            std::wstring record;
        };
        const Case cases[] = {
            {"MbcAdapterMaxPacketSize", "0", "MbcAdapter",
             L"Error|Ignored MbcAdapterMaxPacketSize '0': a packet size of 0"},
            {"MbcAdapterMaxPacketSize", "12x", "MbcAdapter",
             L"Error|Ignored MbcAdapterMaxPacketSize '12x': not a whole number of bytes"},
            {"MbcAdapterMaxPacketSize", "-5", "MbcAdapter",
             L"Error|Ignored MbcAdapterMaxPacketSize '-5': not a whole number of bytes"},
            {"MbcAdapterMaxPacketSize", "", "MbcAdapter",
             L"Error|Ignored MbcAdapterMaxPacketSize '': not a whole number of bytes"},
            {"MbcAdapterMaxPacketSize", "99999999999999999999999", "MbcAdapter",
             L"Error|Ignored MbcAdapterMaxPacketSize '99999999999999999999999': too large"},
            {"MbcAdapterLoss", "dropAfterSec=1", "MbcAdapter.Dropper",
             L"Error|Ignored MbcAdapterLoss 'dropAfterSec=1': 'dropWholePack' is missing; no packet is dropped"},
            {"MbcAdapterLoss", "dropWholePack=true", "MbcAdapter.Dropper",
             L"Error|Ignored MbcAdapterLoss 'dropWholePack=true': 'dropAfterSec' is missing; no packet is dropped"},
            {"MbcAdapterLoss", "dropAfterSec", "MbcAdapter.Dropper",
             L"Error|Ignored MbcAdapterLoss 'dropAfterSec': Can't find '=' in dropAfterSec; no packet is dropped"},
        };
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.record);
            const std::string name = "AdBad" + std::to_string(i);
            AdapterEnd one(name, log.log);
            one.config[c.key] = c.value;
            one.Create(false, c_channelSize);
            ASSERT_TRUE(WaitFor([&]() { return !one.State().details.empty(); }));
            EXPECT_TRUE(HasLine(capture.NodeLines(name + "." + c.node), c.record));
            // The untouched 1600 shows that a refused value has no effect: it is neither taken in
            // part, as 12 from "12x" would be, nor does it stop the adapter.
            EXPECT_TRUE(HasLine(capture.NodeLines(name + ".MbcAdapter"),
                                L"Info|LL transport event EvTrConn, maxPackSz: 1600"));
            EXPECT_FALSE(HasLine(capture.NodeLines(name + ".MbcAdapter.Dropper"), L"Info|enabled"));
        }

        // A value that does not convert names the key and the conversion's reason.
        AdapterEnd one("AdBadCast", log.log);
        one.config["MbcAdapterLoss"] = "dropAfterSec=soon; dropWholePack=true";
        one.Create(false, c_channelSize);
        // Read without waiting: the setting is parsed during the creation, and Create returns
        // after that.
        const std::vector<std::wstring> lines = capture.NodeLines("AdBadCast.MbcAdapter.Dropper");
        ASSERT_EQ(1u, lines.size());
        // Position 0 means that the line starts with this text. The end is left open because it
        // holds the conversion's own message.
        EXPECT_EQ(0u, lines[0].find(L"Error|Ignored MbcAdapterLoss 'dropAfterSec=soon; dropWholePack=true': "
                                    L"'dropAfterSec': Can't cast"))
            << lines[0];
    }

    TEST_F(MbcAdapterAloneTest, AnInertLossSettingIsEnabledButDropsNothing)
    {
        end.config["MbcAdapterLoss"] = "dropAfterSec=0;dropWholePack=false";
        end.Create(false, c_channelSize);
        // Without a session the packet below would be turned away before it got anywhere, and the
        // test would show nothing about the emulator.
        ASSERT_TRUE(WaitFor([&]() { return !end.State().details.empty(); }));
        end.channel->Deliver(Text("garbage that is not a frame"));
        Settle();
        // "enabled" is the only line: a delay of 0 with dropWholePack false starts no wait and
        // drops nothing.
        EXPECT_EQ(std::vector<std::wstring>{L"Info|enabled"}, capture.NodeLines("AdOne.MbcAdapter.Dropper"));
    }

    TEST_F(MbcAdapterAloneTest, AFactoryWithoutTransportGivesFatalErrorOnceAfterCreation)
    {
        // Built by hand because Create uses a factory that makes a transport. The owner's pointer
        // is set in the same task, so it is valid by the time the posted FatalError event runs and
        // asks for the state.
        end.OnThread([&]() {
            VdiCommon::MbcAdapterEnv env(end.thread, end.log, false, end.owner, end.channel->Factory(boost::none, true));
            end.adapter = VdiCommon::CreateTransport(env);
            end.owner.transport = end.adapter.get();
            // Not during the creation, and not before the creator's message has finished.
            EXPECT_TRUE(end.owner.States().empty());
        });
        // A missing transport does not make the creation fail: the owner gets a usable object and
        // learns of the trouble through its state.
        ASSERT_TRUE(end.adapter);
        ASSERT_TRUE(WaitFor([&]() { return end.owner.States().size() == 1; }));
        const MediaBridgeControl::MbcTranspState state = end.owner.StateRecords()[0];
        EXPECT_EQ(MediaBridgeControl::TranspState::FatalError, state.state);
        EXPECT_EQ(L"FatalError", state.description);
        EXPECT_TRUE(state.details.empty());

        end.Send(Text("x"));
        end.Restart();
        // Time for a wrong second event or a reconnect to appear; neither the send nor the restart
        // may lead out of FatalError.
        Idle(100);
        EXPECT_EQ(1u, end.owner.States().size());
        const std::vector<std::wstring> lines = Lines();
        EXPECT_TRUE(HasLine(lines, L"Info|Cannot create low level transport"));
        EXPECT_TRUE(HasLine(lines, L"Warning|Try to SendData to a IMbcTransp that is not created"));
        EXPECT_TRUE(HasLine(lines, L"Warning|Try to Disconnect when there is no stlConnection"));
        EXPECT_EQ(MediaBridgeControl::TranspState::FatalError, end.State().state);
    }

    TEST_F(MbcAdapterAloneTest, MisuseAtCreationIsAHardAssertion)
    {
        // message is the text of the failed assertion, so each case proves which check stopped it
        // and not just that the process ended.
        struct Case
        {
            const char* name;
            std::function<void(AdapterEnd&)> act;
            std::string message;
        };
        const Case cases[] = {
            {"no factory",
             [](AdapterEnd& e) {
                 e.OnThread([&]() {
                     VdiCommon::MbcAdapterEnv env(e.thread, e.log, false, e.owner, nullptr);
                     e.adapter = VdiCommon::CreateTransport(env);
                 });
             },
             "env.m_createFn"},
            {"another thread",
             [](AdapterEnd& e) {
                 // Deliberately not wrapped in OnThread: the creation runs on the test's thread
                 // while env names the adapter's.
                 VdiCommon::MbcAdapterEnv env(e.thread, e.log, false, e.owner, e.channel->Factory(boost::none));
                 e.adapter = VdiCommon::CreateTransport(env);
             },
             "false && \"Not in thread context\""},
            {"no reconnect delay",
             [](AdapterEnd& e) { e.Create(false, boost::none, [](auto& env) { env.m_timings.m_reconnectDelaysMs.clear(); }); },
             "!t.m_reconnectDelaysMs.empty()"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The misuse happens in the death-test child, so in this process end stays without an
            // adapter and the next case starts from the same state.
            EXPECT_EXIT(c.act(end), testing::KilledBySignal(SIGTERM),
                        TestSupport::AssertionText(TestSupport::RegexLiteral(c.message)));
        }
    }
}  // namespace MbcAdapterTests
