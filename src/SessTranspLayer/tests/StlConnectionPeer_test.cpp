// One connection against a peer that the test plays frame by frame: numbering, the checks on
// received frames, the receive path (pieces, damage, fragment time-outs), log texts, and misuse.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/tests/StlTestSupport.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/SteadyMs.h"

namespace StlPeerTests
{
    using namespace StlTest;

    // Nonzero on purpose: a source id of 0 is refused as the opener of a session, on the client as
    // well as on the server.
    constexpr SrcId c_peerSrc = 0x0102030405060708ull;
    // 12648430 in decimal, which is how the log texts below show it; 12648431 in them is this id
    // plus one.
    constexpr std::uint32_t c_srvSession = 0x00C0FFEE;

    Bytes Text(const std::string& s)
    {
        return Bytes(s.begin(), s.end());
    }

    // Widens char by char, which is right for the plain ASCII of state names and log texts used
    // here but not for multi-byte text.
    std::wstring Wide(const std::string& s)
    {
        return std::wstring(s.begin(), s.end());
    }

    // Public: the death-test table drives the fixture from lambdas.
    class StlPeerTest : public ::testing::Test
    {
    public:
        // A test may leave no connection behind, because the loops reset end after each case;
        // hence the null check. Destroy runs while log and capture still exist, so that whatever
        // the connection writes at its end still has somewhere to go.
        ~StlPeerTest() override
        {
            if (end)
            {
                end->Destroy();
            }
        }

        // Starts a fresh connection under test. With transportUp false the transport begins down,
        // and the connection has to wait for ReportConnected. A test that needs owner callbacks
        // builds the StlEnd itself, since they are set before Create.
        void Make(const SessTranspLayer::StlConnectionParam& param, bool transportUp = true)
        {
            end = std::make_unique<StlEnd>("StlPeer", transportUp);
            end->Create(param, log.log);
        }

        // The index-th frame the connection sent, once it is there.
        StlPacket SentFrame(std::size_t index)
        {
            std::vector<StlPacket> frames;
            // Every poll fetches the list again, so frames ends up holding the state that
            // satisfied the condition.
            EXPECT_TRUE(WaitFor([&]() {
                frames = end->transport.SentFrames();
                return frames.size() > index;
            }));
            // After a time-out the failure is already recorded; the all-zero frame only keeps the
            // caller from indexing past the end.
            return frames.size() > index ? frames[index] : StlPacket();
        }

        // Counts whole frames, with pieces joined again, whereas transport.Sent() counts the
        // pieces handed to the transport.
        std::size_t SentCount() { return end->transport.SentFrames().size(); }

        // The peer's next frame of the session.
        Bytes Peer(std::uint16_t cmd, const Bytes& payload = Bytes())
        {
            // The number is taken when the frame is built, not when it is delivered, and wraps
            // from 65535 to 0. Frames must therefore be delivered in the order they were built; a
            // test that wants a number out of turn calls Frame directly or changes m_peerNum.
            return Frame(c_peerSrc, m_session, m_peerNum++, cmd, payload);
        }

        void Deliver(const Bytes& piece) { end->transport.Deliver(piece); }

        // Plays the server: answers the client's cmdConnect with cmdConnected numbered 0.
        void ConnectClient()
        {
            // Fits the first session of a connection only: frame 0 is always the first cmdConnect,
            // and the wait below asks for a Connected count of exactly 1. Tests that open a second
            // session answer it by hand.
            const StlPacket connect = SentFrame(0);
            ASSERT_EQ(StlCmd::cmdConnect, connect.m_cmd);
            // The client chooses the session id, so the peer has to echo the one it was sent.
            m_session = connect.m_sessionId;
            m_peerNum = 0;
            // Takes number 0, so the next frame from Peer carries 1, which is what the client then
            // expects.
            Deliver(Peer(StlCmd::cmdConnected));
            ASSERT_TRUE(WaitFor([&]() { return end->owner.Count(OwnerEvent::Connected) == 1; }));
        }

        // Plays the client: opens a session with a cmdConnect of the given number.
        void ConnectServer(std::uint16_t firstNum = 0)
        {
            // Here the peer is the client, so the id is ours to choose; a fixed one lets the
            // expected log texts be written as literals.
            m_session = c_srvSession;
            // With firstNum 5 the cmdConnect carries 5 and the next frame from Peer carries 6.
            m_peerNum = firstNum;
            Deliver(Peer(StlCmd::cmdConnect));
            ASSERT_TRUE(WaitFor([&]() { return end->owner.Count(OwnerEvent::Connected) == 1; }));
        }

        bool WaitCauses(std::size_t n)
        {
            // Satisfied by n or more causes; callers compare the whole list afterwards to catch a
            // surplus one.
            return WaitFor([&]() { return end->owner.Causes().size() >= n; });
        }

        // Declared before end, as is log, so that both are destroyed after the connection that
        // writes to them. The case loops assign a new LogCapture to start their counts from zero.
        LogCapture capture;
        TestLog log;
        std::unique_ptr<StlEnd> end;
        // The id that Peer puts into its frames; set by ConnectClient and ConnectServer, or by
        // hand where a test delivers the opening frame itself.
        std::uint32_t m_session = 0;
        // The number the next frame from Peer will take. While every built frame is delivered, it
        // equals the number the connection expects next.
        std::uint16_t m_peerNum = 0;
    };

    TEST_F(StlPeerTest, ClientNumbersFromZeroAndWantsTheServersFramesFromOneOn)
    {
        // The arguments after the role are the response time-out and the ping interval in ms. With
        // 5000 and 30 a ping comes quickly, while no unanswered one can end the session during the
        // test.
        Make(Param(c_client, 5000, 30));
        // At once, without waiting for the ping interval.
        const StlPacket connect = SentFrame(0);
        EXPECT_EQ(0, connect.m_packetNum);
        // An answer with session id 0 is refused, so the client must not choose 0 for itself.
        EXPECT_NE(0u, connect.m_sessionId);
        EXPECT_EQ(end->Src(), connect.m_srcId);
        ConnectClient();

        // The first ping, one interval later, is the client's frame 1.
        const StlPacket ping = SentFrame(1);
        EXPECT_EQ(StlCmd::cmdPing, ping.m_cmd);
        EXPECT_EQ(1, ping.m_packetNum);
        EXPECT_EQ(m_session, ping.m_sessionId);

        // The server's pong is its frame 1, its data frame 2.
        Deliver(Peer(StlCmd::cmdPong));
        // The payload arrives only if the pong before it took number 1; otherwise number 2 would
        // end the session with dcWrongHeader.
        Deliver(Peer(StlCmd::cmdData, Text("two")));
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 1; }));
        EXPECT_EQ(Text("two"), end->owner.Data()[0]);
        EXPECT_TRUE(end->owner.Causes().empty());
    }

    TEST_F(StlPeerTest, ServerTakesTheNumberOfTheOpeningConnectAndAnswersWithZero)
    {
        Make(Param(c_server, 5000, 5000));
        // The server adopts 5 as the starting point, so it expects 6 next. Its own numbering is
        // independent and still starts at 0.
        ConnectServer(5);
        const StlPacket connected = SentFrame(0);
        EXPECT_EQ(StlCmd::cmdConnected, connected.m_cmd);
        EXPECT_EQ(0, connected.m_packetNum);
        EXPECT_EQ(c_srvSession, connected.m_sessionId);
        EXPECT_EQ(end->Src(), connected.m_srcId);

        Deliver(Peer(StlCmd::cmdPing));  // number 6
        const StlPacket pong = SentFrame(1);
        EXPECT_EQ(StlCmd::cmdPong, pong.m_cmd);
        EXPECT_EQ(1, pong.m_packetNum);

        // The same number again no longer fits.
        --m_peerNum;
        // Number 6 once more, while the server now expects 7. The log text names the number
        // received, not the one expected.
        Deliver(Peer(StlCmd::cmdPing));
        ASSERT_TRUE(WaitCauses(1));
        EXPECT_EQ(std::vector<std::string>{"dcWrongHeader"}, end->owner.Causes());
        EXPECT_EQ(1u, capture.Count(L"Wrong packet num 6"));
    }

    TEST_F(StlPeerTest, ClientWithoutTransportSendsNothingUntilTheTransportComes)
    {
        // The long ping interval and response time-out leave the transport's return as the one
        // thing that can make the client send.
        Make(Param(c_client, 5000, 60000), false);
        end->Settle();
        end->Settle();
        EXPECT_EQ(0u, end->transport.Sent().size());
        end->transport.ReportConnected();
        const StlPacket connect = SentFrame(0);
        EXPECT_EQ(StlCmd::cmdConnect, connect.m_cmd);
        // Waiting for the transport used up no number.
        EXPECT_EQ(0, connect.m_packetNum);
    }

    TEST_F(StlPeerTest, UnansweredConnectIsAskedAgainInTheSameSessionWithTheNextNumber)
    {
        // A response time-out of 30 ms makes the client repeat its cmdConnect quickly; the test
        // never answers.
        Make(Param(c_client, 30, 60000));
        // Waiting for index 3 means one first request and three repeats, hence at least three
        // time-out records below. The counts are lower bounds because the timer goes on running
        // while the test checks.
        const StlPacket fourth = SentFrame(3);
        const std::vector<StlPacket> frames = end->transport.SentFrames();
        for (std::size_t i = 0; i < 4; ++i)
        {
            EXPECT_EQ(StlCmd::cmdConnect, frames[i].m_cmd);
            EXPECT_EQ(frames[0].m_sessionId, frames[i].m_sessionId);
            EXPECT_EQ(i, frames[i].m_packetNum);
        }
        (void)fourth;
        EXPECT_GE(capture.Count(L"Connection timeout. Try connect again."), 3u);
        // The restart that the time-out also posts finds the client already waiting.
        EXPECT_GE(capture.Count(L"No transition for EvConnectCmd in state stWaitConnected"), 1u);
        EXPECT_TRUE(end->owner.Events().empty());
        // Repeats belong to the session already begun, so they do not raise the session count.
        EXPECT_EQ(1, end->StatsValue().m_sessions);
    }

    TEST_F(StlPeerTest, SendOutsideTheConnectedStateIsDroppedWithAWarning)
    {
        struct Case
        {
            int role;
            const char* state;
        };
        // One state per role in which no data may be sent: the client waiting for its answer, and
        // the server before any cmdConnect.
        for (const Case& c : {Case{c_client, "stWaitConnected"}, Case{c_server, "stInitialSrv"}})
        {
            SCOPED_TRACE(c.state);
            Make(Param(c.role, 5000, 60000));
            if (c.role == c_client)
            {
                // Waits until the cmdConnect is out. Without it the client could still be in its
                // initial state, and the cmdConnect could be mistaken for a frame caused by Send.
                SentFrame(0);
            }
            const std::size_t before = end->transport.Sent().size();
            end->Send(Text("early"));
            end->Settle();
            EXPECT_EQ(before, end->transport.Sent().size());
            const std::vector<std::wstring> lines = capture.NodeLines(c.role == c_client ? "StlClient" : "StlServer");
            // The capture is not renewed between the two cases; each role logs under its own node
            // name, so the counts stay apart.
            EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                    L"Warning|User try Send data in state " + Wide(c.state) + L". Ignore."));
            end.reset();
        }
    }

    TEST_F(StlPeerTest, FramesThatDoNotFitTheSession)
    {
        struct Case
        {
            const char* name;
            SrcId src;
            // Added to the id of the open session; 0 keeps the frame in the session.
            std::int64_t sessionDelta;
            // Added to the number the server expects next, which is 1 right after the opening
            // cmdConnect. So 1 gives the number 2 and -1 gives the number 0 seen in the logged
            // texts.
            int numberDelta;
            std::uint16_t cmd;
            const char* cause;  // null: only dropped
            const char* logged;
        };
        // A foreign session id alone is dropped, because it may be a leftover of an older session.
        // The same id on a cmdConnect means that the peer has begun a new session, and that ends
        // the current one. Within the session, a wrong source or number ends it.
        const Case cases[] = {
            {"other session id", c_peerSrc, 1, 0, StlCmd::cmdData, nullptr, "FsmErr|Unexpected session id 12648431"},
            {"other session's connect", c_peerSrc, 1, 0, StlCmd::cmdConnect, "dcWrongHeader",
             "FsmErr|Unexpected session id 12648431"},
            {"other source id", 99, 0, 0, StlCmd::cmdData, "dcWrongHeader", "FsmErr|Unexpected source id 99"},
            {"next-but-one number", c_peerSrc, 0, 1, StlCmd::cmdData, "dcWrongHeader", "FsmErr|Wrong packet num 2"},
            {"repeated number", c_peerSrc, 0, -1, StlCmd::cmdData, "dcWrongHeader", "FsmErr|Wrong packet num 0"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            Make(Param(c_server, 5000, 5000));
            ConnectServer();
            const std::uint16_t num = static_cast<std::uint16_t>(m_peerNum + c.numberDelta);
            // Built with Frame and not Peer, so m_peerNum stays at 1 and the good frame in the
            // branch for dropped frames still carries the number the server expects.
            Deliver(Frame(c.src, static_cast<std::uint32_t>(m_session + c.sessionDelta), num, c.cmd, Text("x")));
            if (c.cause != nullptr)
            {
                ASSERT_TRUE(WaitCauses(1));
                EXPECT_EQ(std::vector<std::string>{c.cause}, end->owner.Causes());
                EXPECT_FALSE(end->IsConnected());
            }
            else
            {
                // Dropped without taking a number: the right frame still fits.
                Deliver(Peer(StlCmd::cmdData, Text("fits")));
                // The data gets through only if the foreign frame left the expected number
                // unchanged.
                ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 1; }));
                EXPECT_EQ(Text("fits"), end->owner.Data()[0]);
                EXPECT_TRUE(end->owner.Causes().empty());
            }
            const std::vector<std::wstring> lines = capture.NodeLines("StlServer");
            EXPECT_EQ(1, std::count(lines.begin(), lines.end(), Wide(c.logged)));
            end.reset();
            // Renewed after the connection is gone, so that the next case counts its log lines
            // from zero; two cases expect the same text.
            capture = LogCapture();
        }
    }

    // The frames of an ended session still come while the peer catches up (a flood's rest): they
    // are dropped and counted, with one record for the episode's start and one at its end, not
    // one per frame.
    TEST_F(StlPeerTest, FramesAfterTheSessionEndedAreCountedNotWrittenOneByOne)
    {
        Make(Param(c_client, 5000, 60000));
        ConnectClient();
        // Kept aside because m_session is overwritten when the next session opens, while the
        // warning names the ended one.
        const std::uint32_t ended = m_session;
        // Takes number 1, so the first late frame carries number 2, as the expected warning shows.
        Deliver(Peer(StlCmd::cmdDisc));
        ASSERT_TRUE(WaitCauses(1));
        constexpr int c_stale = 500;
        const std::int64_t startMs = Utils::SteadyNowMs();
        for (int i = 0; i < c_stale; ++i)
        {
            Deliver(Peer(StlCmd::cmdData, Text("late")));
        }
        end->Settle();
        const std::int64_t tookMs = Utils::SteadyNowMs() - startMs;
        const std::wstring prefix = L"Warning|Unexpected packet without curr session. Packet ignored";
        // A slow run (a sanitizer build on a loaded machine) may take longer than the tally's
        // one-second interval: its interim records are allowed then, one per interval at most.
        std::size_t interim = 0;
        // Sorts the matching records into interim tallies, which are counted, and the rest, which
        // are returned. Each call sets interim back to 0, so it holds the result of the latest
        // call.
        auto warnings = [&]() {
            std::vector<std::wstring> out;
            interim = 0;
            for (const std::wstring& line : capture.NodeLines("StlClient"))
            {
                // A prefix match, because the episode's first record, interim records and final
                // count begin alike and differ in what follows.
                if (line.compare(0, prefix.size(), prefix) != 0)
                {
                    continue;
                }
                if (line.find(L"since the last record") != std::wstring::npos)
                {
                    ++interim;
                    continue;
                }
                out.push_back(line);
            }
            return out;
        };
        ASSERT_EQ(1u, warnings().size());
        // One interim record per full second: delivery in 400 ms allows none, in 2500 ms at most
        // two. interim was filled by the call to warnings just above.
        EXPECT_LE(interim, static_cast<std::size_t>(tookMs / 1000)) << "delivering took " << tookMs << " ms";
        EXPECT_EQ(prefix + L". Rx: Cmd:cmdData, SessionId:" + std::to_wstring(ended) + L", num:2, sz:4 State: stInitialCli",
                  warnings()[0]);
        EXPECT_TRUE(end->owner.Data().empty());

        // The next session ends the episode once it is open (its peer may go on sending the ended
        // session's frames until it has answered the new connect): its count comes in one record.
        end->transport.ReportError(L"gone");
        // After the peer's close the client would stay down until its owner asks. A transport
        // error makes it wait for the transport, and the transport's return then starts a new
        // session.
        end->transport.ReportConnected();
        // Frame 0 is the first cmdConnect and frame 1 the cmdDisconnected that answered the close,
        // so the new cmdConnect is frame 2.
        const StlPacket connect = SentFrame(2);
        ASSERT_EQ(StlCmd::cmdConnect, connect.m_cmd);
        end->Settle();
        EXPECT_EQ(1u, warnings().size()) << "the episode goes on while the new session waits for its answer";
        // Done by hand: ConnectClient would read frame 0 again and find its Connected count of 1
        // already reached.
        m_session = connect.m_sessionId;
        m_peerNum = 0;
        Deliver(Peer(StlCmd::cmdConnected));
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Count(OwnerEvent::Connected) == 2; }));
        end->Settle();
        const std::vector<std::wstring> after = warnings();
        ASSERT_EQ(2u, after.size());
        // The count covers the whole episode, the frame with its own record included: 500 frames
        // of 32 + 4 bytes are 18000 bytes. What follows the bracket is not compared.
        const std::wstring count = prefix + L": " + std::to_wstring(c_stale) + L" packets, " +
                                   std::to_wstring(c_stale * (32 + 4)) + L" bytes in all (";
        EXPECT_EQ(count, after[1].substr(0, count.size()));
    }

    TEST_F(StlPeerTest, ClientRefusesAFirstAnswerThatCannotOpenTheSession)
    {
        struct Case
        {
            const char* name;
            std::uint16_t cmd;
            SrcId src;
            // A flag instead of an id, because the id the client chose is known only at run time.
            bool zeroSession;
            std::uint16_t num;
            const char* warning;  // null: the session restarts with dcWrongHeader
        };
        // The first three are cmdConnected frames with one unfit field each, and they restart the
        // session. The last two are other commands, which are dropped with a warning while the
        // client goes on waiting; 0x1234 is the 4660 of its text.
        const Case cases[] = {
            {"numbered 1", StlCmd::cmdConnected, c_peerSrc, false, 1, nullptr},
            {"session id 0", StlCmd::cmdConnected, c_peerSrc, true, 0, nullptr},
            {"source id 0", StlCmd::cmdConnected, 0, false, 0, nullptr},
            {"a ping", StlCmd::cmdPing, c_peerSrc, false, 0, "Wrong type of initial packet cmdPing"},
            {"an unknown command", 0x1234, c_peerSrc, false, 0, "Wrong type of initial packet cmd#4660"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            Make(Param(c_client, 5000, 60000));
            const StlPacket connect = SentFrame(0);
            Deliver(Frame(c.src, c.zeroSession ? 0 : connect.m_sessionId, c.num, c.cmd));
            if (c.warning == nullptr)
            {
                ASSERT_TRUE(WaitCauses(1));
                EXPECT_EQ(std::vector<std::string>{"dcWrongHeader"}, end->owner.Causes());
                // A new session at once.
                const StlPacket again = SentFrame(1);
                // Being frame 1, it follows the first cmdConnect directly: the refused session
                // ended without a cmdDisc to the peer.
                EXPECT_EQ(StlCmd::cmdConnect, again.m_cmd);
                EXPECT_NE(connect.m_sessionId, again.m_sessionId);
                EXPECT_EQ(0, again.m_packetNum);
            }
            else
            {
                // Waits for the warning, so that the checks for no event and no second frame run
                // after the frame was handled, not before it arrived.
                ASSERT_TRUE(WaitFor([&]() { return capture.Count(Wide(c.warning)) == 1; }));
                end->Settle();
                EXPECT_TRUE(end->owner.Events().empty());
                EXPECT_EQ(1u, SentCount());
                // Refused without counting: the real answer numbered 0 still opens the session.
                ConnectClient();
            }
            end.reset();
            capture = LogCapture();
        }
    }

    // The ended session's frames go on coming while the client's next session opens (its server
    // still sends what it queued before it heard of the end): each is dropped and counted, and the
    // count comes once the new session is up, which they do not disturb.
    TEST_F(StlPeerTest, FramesOfTheEndedSessionWhileTheNextOneOpensAreCounted)
    {
        Make(Param(c_client, 5000, 60000));
        // The stale frames go out after the client's request, so they arrive while it waits for
        // the answer.
        const StlPacket connect = SentFrame(0);
        constexpr int c_stale = 30;
        for (int i = 0; i < c_stale; ++i)
        {
            // The id differs from the new session's by one, and the numbers 100 to 129 fit nothing
            // the client expects. Neither may end the opening session.
            Deliver(Frame(c_peerSrc, connect.m_sessionId + 1, static_cast<std::uint16_t>(100 + i), StlCmd::cmdData,
                          Text("rest")));
        }
        end->Settle();
        // No Connected and no cause: the stale frames neither opened nor ended anything.
        EXPECT_TRUE(end->owner.Events().empty());
        ConnectClient();
        // Number 1, directly after the cmdConnected: proof that the thirty dropped frames did not
        // move the expected number.
        Deliver(Peer(StlCmd::cmdData, Text("fits")));
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 1; }));
        EXPECT_EQ(Text("fits"), end->owner.Data()[0]);
        const std::wstring count = L"Warning|Unexpected packet without curr session. Packet ignored: " +
                                   std::to_wstring(c_stale) + L" packets, " + std::to_wstring(c_stale * (32 + 4)) +
                                   L" bytes in all (";
        const std::vector<std::wstring> lines = capture.NodeLines("StlClient");
        // Matches up to the bracket only: 30 packets and 30 * 36 = 1080 bytes. Exactly one such
        // record may appear.
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::wstring& line) {
                      return line.compare(0, count.size(), count) == 0;
                  }))
            << ::testing::PrintToString(lines);
    }

    TEST_F(StlPeerTest, ServerOpensOnlyOnAConnectWithASourceId)
    {
        Make(Param(c_server, 5000, 5000));
        // Anything but cmdConnect is dropped without a word.
        m_session = c_srvSession;
        // Neither this ping nor the data behind it opens a session, even though both carry a valid
        // source id and number 0.
        Deliver(Frame(c_peerSrc, m_session, 0, StlCmd::cmdPing));
        Deliver(Frame(c_peerSrc, m_session, 0, StlCmd::cmdData, Text("x")));
        end->Settle();
        EXPECT_TRUE(end->owner.Events().empty());
        EXPECT_EQ(0, end->StatsValue().m_sessions);

        // The right command, but with source id 0. It is refused with a cause and without any
        // frame in answer, yet it counts as a session, so the good cmdConnect below is the second.
        Deliver(Frame(0, m_session, 0, StlCmd::cmdConnect));
        ASSERT_TRUE(WaitCauses(1));
        EXPECT_EQ(std::vector<std::string>{"dcWrongHeader"}, end->owner.Causes());
        EXPECT_EQ(0u, SentCount());
        EXPECT_EQ(1, end->StatsValue().m_sessions);

        ConnectServer();
        EXPECT_EQ(2, end->StatsValue().m_sessions);
    }

    TEST_F(StlPeerTest, DamagedBytesCountOnlyWhileConnected)
    {
        // 34 bytes: a true signature followed by rubbish, and longer than a 32-byte header, so the
        // reader can judge it at once. The size field would read 0x11121314, far above the
        // reader's default cap of 4 MiB, so it does not wait for that payload.
        const Bytes garbage = {0x45, 0x00, 0x6F, 0xA9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17,   18,   19,   20,   21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

        // Before the session: dropped, and the frame behind them still opens it.
        Make(Param(c_server, 5000, 5000));
        m_session = c_srvSession;
        m_peerNum = 0;
        // The frames inside the braces are built from left to right, as the language guarantees
        // for a braced list, so the numbers from Peer follow the order of the bytes.
        Deliver(Cat({garbage, Peer(StlCmd::cmdConnect)}));
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Count(OwnerEvent::Connected) == 1; }));
        EXPECT_TRUE(end->owner.Causes().empty());

        // In the session: a frame before the damage counts; the damage sends cmdDisc and ends the
        // session; the frame behind it is dropped.
        Deliver(Cat({Peer(StlCmd::cmdPing), garbage, Peer(StlCmd::cmdData, Text("behind"))}));
        ASSERT_TRUE(WaitCauses(1));
        EXPECT_EQ(std::vector<std::string>{"dcBadPacket"}, end->owner.Causes());
        EXPECT_TRUE(end->owner.Data().empty());
        const std::vector<StlPacket> frames = end->transport.SentFrames();
        // cmdPong shows that the ping in front of the damage was still answered, and cmdDisc that
        // the peer was told. Nothing was sent for the data behind.
        EXPECT_EQ((std::vector<std::int32_t>{StlCmd::cmdConnected, StlCmd::cmdPong, StlCmd::cmdDisc}), Commands(frames));
    }

    TEST_F(StlPeerTest, EveryFrameAPieceCompletesIsHandledAtOnceUntilOneEndsTheSession)
    {
        // The ping interval of 60 s keeps pings out, so the exact frame count at the end holds.
        Make(Param(c_client, 5000, 60000));
        ConnectClient();
        // The middle frame has an empty payload; it must reach the owner as an empty block and not
        // be skipped.
        Deliver(Cat({Peer(StlCmd::cmdData, Text("a")), Peer(StlCmd::cmdData), Peer(StlCmd::cmdData, Text("c"))}));
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 3; }));
        EXPECT_EQ((std::vector<Bytes>{Text("a"), Bytes(), Text("c")}), end->owner.Data());

        // The peer's close ends the session; the data behind it belonged to that session.
        Deliver(Cat({Peer(StlCmd::cmdDisc), Peer(StlCmd::cmdData, Text("late"))}));
        ASSERT_TRUE(WaitCauses(1));
        end->Settle();
        EXPECT_EQ(std::vector<std::string>{"dcDiscRemote"}, end->owner.Causes());
        EXPECT_EQ(3u, end->owner.Data().size());
        EXPECT_EQ(StlCmd::cmdDisconnected, end->transport.SentFrames().back().m_cmd);
        // Down until its owner asks again.
        Idle(100);
        // The cmdConnect and the cmdDisconnected. A third frame would mean that the client had
        // reconnected by itself after the peer's close.
        EXPECT_EQ(2u, SentCount());
        EXPECT_FALSE(end->IsConnected());
    }

    TEST_F(StlPeerTest, OwnerMaySendFromItsCallbacksAndIsRefusedOnceTheSessionEnds)
    {
        // Built without Make, because the callbacks have to be in place before Create starts the
        // connection.
        end = std::make_unique<StlEnd>("StlPeer", true);
        StlEnd* e = end.get();
        std::vector<bool> connectedInDisconnected;
        e->owner.onData = [e](const Utils::ByteArray& data) { e->conn->Send(data); };  // an echo
        // Records what the owner sees from inside the callback: the connection already reports
        // itself as not connected, and Send is refused.
        e->owner.onDisconnected = [e, &connectedInDisconnected](DiscCause) {
            connectedInDisconnected.push_back(e->conn->IsConnected());
            e->conn->Send(ToArray(Text("too late")));
        };
        e->Create(Param(c_server, 5000, 5000), log.log);
        ConnectServer();
        Deliver(Peer(StlCmd::cmdData, Text("echo")));
        const StlPacket echo = SentFrame(1);
        EXPECT_EQ(StlCmd::cmdData, echo.m_cmd);
        EXPECT_EQ(Text("echo"), ToBytes(echo.m_data));

        Deliver(Peer(StlCmd::cmdDisc));
        ASSERT_TRUE(WaitCauses(1));
        end->Settle();
        // The vector is written on the connection's message thread, so it is read there too
        // instead of from the test's thread.
        EXPECT_EQ(std::vector<bool>{false}, end->OnThread([&]() { return connectedInDisconnected; }));
        // The echo is there and the late data is not: the refused Send produced no frame after
        // cmdDisconnected.
        EXPECT_EQ((std::vector<std::int32_t>{StlCmd::cmdConnected, StlCmd::cmdData, StlCmd::cmdDisconnected}),
                  Commands(end->transport.SentFrames()));
        // The text still names stConnected, because the owner is told before the state changes. So
        // the refusal cannot rest on the state alone.
        EXPECT_EQ(1u, capture.Count(L"User try Send data in state stConnected. Ignore."));
    }

    TEST_F(StlPeerTest, ConnectedIsNotReportedForASessionThatEndedBeforeTheReport)
    {
        for (int role : {c_client, c_server})
        {
            SCOPED_TRACE(role);
            Make(Param(role, 5000, 60000));
            if (role == c_client)
            {
                m_session = SentFrame(0).m_sessionId;
                m_peerNum = 0;
                // Both frames in one piece, so the close is handled in the same go as the opening,
                // before the owner has been told of the session.
                Deliver(Cat({Peer(StlCmd::cmdConnected), Peer(StlCmd::cmdDisc)}));
            }
            else
            {
                m_session = c_srvSession;
                m_peerNum = 0;
                Deliver(Cat({Peer(StlCmd::cmdConnect), Peer(StlCmd::cmdDisc)}));
            }
            ASSERT_TRUE(WaitCauses(1));
            end->Settle();
            EXPECT_EQ(std::vector<std::string>{"dcDiscRemote"}, end->owner.Causes());
            // The owner gets a cause without a Connected before it, so its code must not assume
            // that the two come in pairs.
            EXPECT_EQ(0u, end->owner.Count(OwnerEvent::Connected));
            end.reset();
        }
    }

    TEST_F(StlPeerTest, UnknownCommandTakesItsNumberAndRaisesNoEvent)
    {
        Make(Param(c_server, 5000, 5000));
        ConnectServer();
        // This is 1. The frames below then carry 1 to 4, alternating between a command without a
        // meaning here and data.
        const std::uint16_t unknownNum = m_peerNum;
        Deliver(Peer(0x1234));
        Deliver(Peer(StlCmd::cmdData, Text("after")));
        // A value that the table does know but that is not sent by a connection; it is treated
        // like the unknown one.
        Deliver(Peer(StlCmd::nonInitialize));
        Deliver(Peer(StlCmd::cmdData, Text("end")));
        // Both payloads arrive only if the two odd frames took numbers 1 and 3; otherwise the data
        // numbered 2 and 4 would have ended the session.
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 2; }));
        EXPECT_TRUE(end->owner.Causes().empty());
        const std::vector<std::wstring> lines = capture.NodeLines("StlServer");
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                L"packet|Rx: Cmd:cmd#4660, SessionId:12648430, num:" + std::to_wstring(unknownNum) +
                                    L", sz:0"));
        // No event reached the state machine, so it had nothing to complain about.
        EXPECT_EQ(0u, capture.Count(L"No transition"));
        EXPECT_EQ(0u, capture.Count(L"cmd#4660 in state"));
    }

    TEST_F(StlPeerTest, PiecesOfAFrameThatKeepComingCompleteIt)
    {
        // The fourth argument is the fragment time-out. 3000 ms is generous, so that a slow
        // machine does not run into it between two single bytes.
        Make(Param(c_server, 5000, 5000, 3000));
        ConnectServer();
        const Bytes frame = Peer(StlCmd::cmdData, Text("one byte at a time"));
        // 32 header bytes and 18 of payload make 50 pieces, and nearly all of them leave the frame
        // unfinished.
        for (std::uint8_t b : frame)
        {
            Deliver(Bytes{b});
        }
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 1; }));
        EXPECT_EQ(Text("one byte at a time"), end->owner.Data()[0]);
        EXPECT_TRUE(end->owner.Causes().empty());
    }

    TEST_F(StlPeerTest, SilenceAfterPartOfAFrameWhileConnectedEndsTheSession)
    {
        // A fragment time-out of 50 ms, with pings and responses at 5000 ms, so that no other
        // timer can end the session first.
        Make(Param(c_server, 5000, 5000, 50));
        ConnectServer();
        // A frame in two pieces that follow each other at once (both queued in one go): once it
        // is whole, silence is no fault.
        const Bytes whole = Peer(StlCmd::cmdData, Text("finished"));
        end->OnThread([&]() {
            // The cut at byte 20 lies inside the 32-byte header, so even the payload size is still
            // unknown after the first piece.
            Deliver(Bytes(whole.begin(), whole.begin() + 20));
            Deliver(Bytes(whole.begin() + 20, whole.end()));
        });
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 1; }));
        // Three times the fragment time-out: a timer left running after the frame was completed
        // would show up here.
        Idle(150);
        EXPECT_TRUE(end->owner.Causes().empty());

        const Bytes frame = Peer(StlCmd::cmdData, Text("never finished"));
        // The whole header and 8 of the 14 payload bytes: a sound frame of which 6 bytes are
        // missing.
        Deliver(Bytes(frame.begin(), frame.begin() + 40));
        ASSERT_TRUE(WaitCauses(1));
        EXPECT_EQ(std::vector<std::string>{"dcPacketRecvTimeout"}, end->owner.Causes());
        EXPECT_EQ(StlCmd::cmdDisc, end->transport.SentFrames().back().m_cmd);
        EXPECT_EQ(1u, end->owner.Data().size());
    }

    TEST_F(StlPeerTest, PartOfAFrameOutsideASessionIsDroppedSilentlyAfterTheFragmentTimeout)
    {
        Make(Param(c_server, 5000, 5000, 50));
        m_session = c_srvSession;
        // A sound header that announces far more payload than will ever come: without the time-out
        // it would swallow every cmdConnect that follows.
        const Bytes stale = Frame(c_peerSrc, 1, 0, StlCmd::cmdData, Bytes(100000, 0));
        // The header and 8 bytes of a frame of 100032 bytes. The cmdConnects below add 32 bytes
        // each, so fifty of them could never fill it.
        Deliver(Bytes(stale.begin(), stale.begin() + 40));
        // Asked again and again, as a client does.
        bool connected = false;
        // At most 50 tries of 200 ms, about 10 s. The pause between two tries is longer than the
        // 50 ms time-out, so the stale part gets its silence and is dropped.
        for (int attempt = 0; attempt < 50 && !connected; ++attempt)
        {
            // Each try opens a session anew, so it starts from number 0.
            m_peerNum = 0;
            Deliver(Peer(StlCmd::cmdConnect));
            // A try that is not answered within its 200 ms is no failure; the loop simply asks
            // again, and the result is checked after it.
            connected = iCoreTest::WaitFor([&]() { return end->owner.Count(OwnerEvent::Connected) == 1; },
                                           std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(connected);
        EXPECT_TRUE(end->owner.Causes().empty());
        EXPECT_EQ(StlCmd::cmdConnected, SentFrame(0).m_cmd);
    }

    TEST_F(StlPeerTest, GetRawPacketToSendTakesConsecutiveNumbersWithoutSendingOrLogging)
    {
        Make(Param(c_server, 5000, 5000));
        ConnectServer();
        const std::size_t before = end->transport.Sent().size();
        std::vector<Utils::ByteArray> raw;
        // The connection may be used on its message thread only; a call from the test's thread is
        // a hard assertion, as the last case of the death test shows.
        end->OnThread([&]() {
            raw.push_back(end->conn->GetRawPacketToSend(ToArray(Text("r1"))));
            raw.push_back(end->conn->GetRawPacketToSend(ToArray(Text("r2"))));
        });
        // Takes number 3, because the two raw frames have used 1 and 2 although they were never
        // sent. Number 0 was the cmdConnected.
        end->Send(Text("sent"));
        const std::vector<StlPacket> made = Frames(raw);
        ASSERT_EQ(2u, made.size());
        EXPECT_EQ(StlCmd::cmdData, made[0].m_cmd);
        EXPECT_EQ(1, made[0].m_packetNum);
        EXPECT_EQ(2, made[1].m_packetNum);
        EXPECT_EQ(ToArray(Text("r2")).Size(), made[1].m_data.Size());
        EXPECT_EQ(c_srvSession, made[1].m_sessionId);
        EXPECT_EQ(end->Src(), made[1].m_srcId);

        const std::vector<Utils::ByteArray> sent = end->transport.Sent();
        ASSERT_EQ(before + 1, sent.size());
        EXPECT_EQ(3, Frames({sent.back()}).at(0).m_packetNum);
        // Together with the next check: a Tx record of a raw frame would show its number and its
        // payload size of 2.
        EXPECT_EQ(0u, capture.Count(L"num:1, sz:2"));
        EXPECT_EQ(0u, capture.Count(L"num:2, sz:2"));
        EXPECT_EQ(1u, capture.Count(L"Tx: Cmd:cmdData, SessionId:12648430, num:3, sz:4"));
    }

    TEST_F(StlPeerTest, StatisticsCountSessionsFramesSentAndPiecesReceived)
    {
        Make(Param(c_server, 5000, 5000));
        // Before anything has moved, both directions read N/A instead of an average over zero
        // frames.
        EXPECT_EQ("max packet 1600 bytes; sessions 0; send N/A; recv N/A", end->Stats());
        ConnectServer();                                            // receives 32, sends 32
        Deliver(Peer(StlCmd::cmdData, Text("0123456789abcdef")));  // receives 48
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Data().size() == 1; }));
        end->Send(Text("fedcba9876543210"));  // sends 48
        // Each direction holds 32 + 48 = 80 bytes in two entries, hence the average of 40. Sizes
        // include the 32-byte header.
        EXPECT_EQ("max packet 1600 bytes; sessions 1; send count 2, total 80bytes, avg 40bytes; "
                  "recv count 2, total 80bytes, avg 40bytes",
                  end->Stats());
    }

    // The log of a client's sessions, record by record: tags, texts and order.
    TEST_F(StlPeerTest, ClientLogReadsRecordByRecord)
    {
        // The ping interval is out of reach, so no ping record can slip into the exact list below.
        Make(Param(c_client, 5000, 60000));
        ConnectClient();
        const std::wstring src = std::to_wstring(end->Src());
        const std::wstring sid = std::to_wstring(m_session);
        const std::wstring peer = std::to_wstring(c_peerSrc);
        end->Send(Text("abc"));
        Deliver(Peer(StlCmd::cmdDisc));
        ASSERT_TRUE(WaitCauses(1));
        end->Send(Text("too late"));
        end->transport.ReportError(L"gone");
        // The second cause comes although no session was open: a transport error is reported to
        // the owner in the initial state too.
        ASSERT_TRUE(WaitCauses(2));
        end->Settle();
        end->transport.ReportConnected();
        // Frames 0 to 2 are cmdConnect, the data and cmdDisconnected, so the new session's
        // cmdConnect is frame 3.
        const StlPacket next = SentFrame(3);
        const std::wstring sid2 = std::to_wstring(next.m_sessionId);
        // The state change is logged after the frame has gone out, so seeing the frame is not
        // enough to know that the last record is written.
        end->Settle();

        const std::vector<std::wstring> expected = {
            L"Info|SrcId = " + src,
            L"FsmEv|EvConnectCmd in state stInitialCli",
            L"Info|Start new session with id=" + sid,
            L"packet|Tx: Cmd:cmdConnect, SessionId:" + sid + L", num:0, sz:0",
            L"state|Change state: stInitialCli->stWaitConnected",
            L"packet|Rx: Cmd:cmdConnected, SessionId:" + sid + L", num:0, sz:0",
            L"FsmEv|Setup session: " + sid + L" with dst " + peer,
            L"FsmEv|EvConnected in state stWaitConnected",
            L"FsmEv|Start ping 60000ms",
            L"state|Change state: stWaitConnected->stConnected",
            L"Info|Session Connected",
            L"FsmEv|User SendData size 3",
            L"packet|Tx: Cmd:cmdData, SessionId:" + sid + L", num:1, sz:3",
            L"packet|Rx: Cmd:cmdDisc, SessionId:" + sid + L", num:1, sz:0",
            L"FsmEv|EvDiscPackCmd in state stConnected",
            L"packet|Tx: Cmd:cmdDisconnected, SessionId:" + sid + L", num:2, sz:0",
            L"Info|Close session: dcDiscRemote",
            L"state|Change state: stConnected->stInitialCli",
            L"Warning|User try Send data in state stInitialCli. Ignore.",
            L"FsmEv|Transport OnError with cause gone",
            L"FsmEv|EvErr cause: dcTranspErr in state stInitialCli",
            L"FsmEv|Restart new session. Try connect again.",
            L"Info|Close session: dcTranspErr",
            L"FsmEv|EvWaitTranspCmd in state stInitialCli",
            L"state|Change state: stInitialCli->stWaitTranspCli",
            L"FsmEv|Transport connected.",
            L"FsmEv|EvConnectCmd in state stWaitTranspCli",
            L"Info|Start new session with id=" + sid2,
            L"packet|Tx: Cmd:cmdConnect, SessionId:" + sid2 + L", num:0, sz:0",
            L"state|Change state: stWaitTranspCli->stWaitConnected",
        };
        // Compares the complete list, so a record added, removed or moved in the connection's log
        // breaks this test and has to be changed here too.
        EXPECT_EQ(expected, capture.NodeLines("StlClient"));
    }

    // The server's side of a session: a ping where it has no row, and its own close.
    TEST_F(StlPeerTest, ServerLogReadsRecordByRecord)
    {
        Make(Param(c_server, 5000, 5000));
        const std::wstring src = std::to_wstring(end->Src());
        ConnectServer();
        const std::wstring sid = std::to_wstring(m_session);
        end->Disconnect();
        // Waits for the cmdDisc that follows the cmdConnected. Only then is the ping sure to have
        // been sent after the server began its close.
        SentFrame(1);
        // The ping has no effect in this state but still takes number 1, so the cmdDisconnected
        // behind it fits with number 2.
        Deliver(Peer(StlCmd::cmdPing));          // no row in stWaitDisc
        Deliver(Peer(StlCmd::cmdDisconnected));  // completes the close
        ASSERT_TRUE(WaitCauses(1));
        end->Settle();

        const std::wstring peer = std::to_wstring(c_peerSrc);
        const std::vector<std::wstring> expected = {
            L"Info|SrcId = " + src,
            L"packet|Rx: Cmd:cmdConnect, SessionId:" + sid + L", num:0, sz:0",
            L"FsmEv|Setup session: " + sid + L" with dst " + peer,
            L"FsmEv|EvConnectPackCmd in state stInitialSrv",
            L"packet|Tx: Cmd:cmdConnected, SessionId:" + sid + L", num:0, sz:0",
            L"state|Change state: stInitialSrv->stConnected",
            L"Info|Session Connected",
            L"FsmEv|EvDiscUserCmd in state stConnected",
            L"FsmEv|Begin Disc flow",
            L"packet|Tx: Cmd:cmdDisc, SessionId:" + sid + L", num:1, sz:0",
            L"state|Change state: stConnected->stWaitDisc",
            L"packet|Rx: Cmd:cmdPing, SessionId:" + sid + L", num:1, sz:0",
            L"FsmEv|EvPing in state stWaitDisc",
            L"FsmWarning|No transition for EvPing in state stWaitDisc",
            L"packet|Rx: Cmd:cmdDisconnected, SessionId:" + sid + L", num:2, sz:0",
            L"FsmEv|EvDisconected in state stWaitDisc",
            L"Info|Close session: dcDiscByUser",
            L"state|Change state: stWaitDisc->stInitialSrv",
        };
        EXPECT_EQ(expected, capture.NodeLines("StlServer"));
        EXPECT_EQ(std::vector<std::string>{"dcDiscByUser"}, end->owner.Causes());
    }

    TEST_F(StlPeerTest, ServerWithoutPingsClosesWithRspTimeoutAndWaitsForTheNextConnect)
    {
        // The server's ping watch is the sum of both values, here 60 ms, and the test sends no
        // ping at all.
        Make(Param(c_server, 30, 30));
        ConnectServer();
        ASSERT_TRUE(WaitCauses(1));
        end->Settle();
        EXPECT_EQ(std::vector<std::string>{"dcRspTimeout"}, end->owner.Causes());
        const std::vector<std::wstring> lines = capture.NodeLines("StlServer");
        const std::vector<std::wstring> tail = {
            L"FsmWarning|RxPing timeout",
            L"FsmEv|EvErr cause: dcRspTimeout in state stConnected",
            L"Info|Close session: dcRspTimeout",
            L"state|Change state: stConnected->stInitialSrv",
        };
        ASSERT_GE(lines.size(), tail.size());
        // Only the last four records are compared; those of the opening are covered by the log
        // test above.
        EXPECT_EQ(tail, std::vector<std::wstring>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()));

        // ConnectServer does not fit here: it waits for a Connected count of 1, which the first
        // session has already reached. So the second opening is delivered by hand, numbered from
        // 0.
        m_peerNum = 0;
        Deliver(Peer(StlCmd::cmdConnect));
        ASSERT_TRUE(WaitFor([&]() { return end->owner.Count(OwnerEvent::Connected) == 2; }));
        EXPECT_EQ(2, end->StatsValue().m_sessions);
    }

    // Our own misuse ends the process.
    using StlPeerDeathTest = StlPeerTest;

    TEST_F(StlPeerDeathTest, MisuseIsAHardAssertion)
    {
        struct Case
        {
            const char* name;
            // Gets the fixture as an argument. EXPECT_EXIT runs it in a child process, so the
            // connection made there does not exist in the parent and each case starts without one.
            std::function<void(StlPeerTest&)> act;
            std::string message;
        };
        const std::vector<Case> cases = {
            {"a raw frame without a session",
             [](StlPeerTest& t) {
                 t.Make(Param(c_server, 5000, 5000));
                 // On the message thread, so that the thread check passes and the missing session
                 // is what stops the process.
                 t.end->OnThread([&]() { t.end->conn->GetRawPacketToSend(Utils::ByteArray()); });
             },
             "m_currSession"},
            {"Disconnect from inside ReceiveData",
             [](StlPeerTest& t) {
                 t.end = std::make_unique<StlEnd>("StlPeer", true);
                 StlEnd* e = t.end.get();
                 // The data callback runs while the state machine is still handling the frame, so
                 // a Disconnect from there would enter it a second time. Send is allowed at the
                 // same place, as the echo test shows.
                 e->owner.onData = [e](const Utils::ByteArray&) { e->conn->Disconnect(); };
                 e->Create(Param(c_server, 5000, 5000), t.log.log);
                 t.ConnectServer();
                 t.Deliver(t.Peer(StlCmd::cmdData, Text("x")));
                 // Keeps the child in this function until its message thread has taken the frame;
                 // otherwise it could go on before the assertion was reached.
                 t.end->Settle();
             },
             "FSM recursive!"},
            {"a maximum packet size of 0",
             [](StlPeerTest& t) { t.Make(Param(c_client, 5000, 5000, std::nullopt, 0)); },
             "p.maxPacketSize >= 1"},
            {"a ping watch beyond the longest timer",
             [](StlPeerTest& t) { t.Make(Param(c_server, 1000000000, 1000000000)); },
             "StlTimerMsValid(std::uint64_t{p.respTimeoutMs} + p.pingIntervalMs)"},
            {"a call from another thread",
             [](StlPeerTest& t) {
                 t.Make(Param(c_server, 5000, 5000));
                 // Called straight from the test's thread, without OnThread. The empty payload
                 // does not matter, since the thread is what is checked.
                 t.end->conn->Send(Utils::ByteArray());
             },
             "getMsgThread().InCurrentThreadContext()"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The child must end by SIGTERM and print the expected assertion. The message is
            // turned into a regex literal because several contain characters with a meaning in
            // regular expressions, such as brackets, dots and plus signs.
            EXPECT_EXIT(c.act(*this), testing::KilledBySignal(SIGTERM),
                        TestSupport::AssertionText(TestSupport::RegexLiteral(c.message)));
        }
    }
}  // namespace StlPeerTests
