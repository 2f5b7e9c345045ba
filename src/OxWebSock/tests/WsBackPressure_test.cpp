// Back-pressure as an owner drives it: a paused owner holds its peer back through TCP and loses
// nothing, in any pattern of pauses; an owner that asks for send room before it sends on keeps a
// slow reader's backlog within its marks, also while its own socket does not read.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxWebSock/WebSocket.h"
#include "OxWebSock/tests/WsFlowTestSupport.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "OxWebSock/tests/WsTestSupport.h"

namespace WsBackPressureTest
{
    using OxWebSock::WebSocket;
    using OxWebSock::WsData;

    using WsTest::c_mib;
    using WsTest::CountBeyondBuffers;
    using WsTest::IndexOf;
    using WsTest::Numbered;
    using WsTest::PacedSender;
    using WsTest::Sequence;
    using WsTest::ExpectKeptItsMarks;
    using WsTest::ReadNumberedInOrder;

    // Bulk transfers are slow under the sanitizers; only a broken run waits this long.
    constexpr std::chrono::seconds c_bulkGuard{180};
    // Long enough for a paused owner's connection to fill and stop reading.
    constexpr std::chrono::milliseconds c_settle{1000};

    // A server whose taken connections hand their texts to Take, and clients of it. Everything
    // the peers' callbacks touch is a member, since a callback may still come while a failed test
    // unwinds.
    class WsBackPressure : public WsTest::WsServerFixture
    {
    protected:
        ~WsBackPressure() override
        {
            OnUser([this]() {
                m_clients.clear();
                m_clientPeers.clear();
            });
        }

        // Taken connections start paused when asked.
        int Start(bool pauseTaken)
        {
            const int port = StartServer(OxWebSock::WebSockSrvOptions(0, "pressure"));
            OnUser([this, pauseTaken]() {
                m_srvPeer->m_onTake = [this, pauseTaken](WsTest::Peer& peer, WebSocket& sock) {
                    if (pauseTaken)
                    {
                        sock.PauseReceiving(true);
                    }
                    peer.m_onData = [this](WebSocket& s, const WsData& data) { Take(s, data); };
                };
            });
            return port;
        }

        // A client named name; waits until both ends are connected.
        WebSocket& Client(const std::string& name, int port)
        {
            OnUser([&]() {
                m_clientPeers.push_back(std::make_unique<WsTest::Peer>(m_journal, name));
                m_clients.push_back(std::make_unique<WebSocket>(
                    *m_clientPeers.back(), OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", port))));
            });
            EXPECT_TRUE(m_journal.WaitFor(name + " connected"));
            EXPECT_TRUE(m_journal.WaitFor("in" + std::to_string(m_clients.size() - 1) + " connected"));
            return *m_clients.back();
        }

        WebSocket& In(std::size_t index) { return *m_srvPeer->m_accepted.at(index); }

        // Makes m_sender send through sock, going on at each room of sock's peer.
        void UseSender(WsTest::Peer& peer, WebSocket& sock, std::size_t count, std::size_t chars, std::uint64_t high,
                       std::uint64_t low)
        {
            OnUser([&]() {
                m_sender = PacedSender::Through(sock);
                m_sender.count = count;
                m_sender.chars = chars;
                m_sender.high = high;
                m_sender.low = low;
                peer.m_onSendRoom = [this](WebSocket&) {
                    m_readingAtRoom.push_back(m_peerReads.load());
                    m_sender.OnRoom();
                };
                m_sender.Pump();
            });
        }

        std::size_t TakenCount()
        {
            std::size_t n = 0;
            OnUser([&]() { n = m_taken.size(); });
            return n;
        }

        // What the server's owner took, checked as it came (user thread).
        std::vector<std::size_t> m_taken;       // IndexOf of each text
        std::vector<std::size_t> m_takenSizes;  // characters
        bool m_takenWhilePaused = false;        // a message reached a paused owner
        bool m_insidePauseCall = false;         // set around the test's own PauseReceiving(false)
        bool m_takenInsidePauseCall = false;    // a message came from inside that call
        bool m_journalTakes = false;            // also "took <index>" lines
        std::mt19937 m_userRng;                 // for m_afterTake
        std::function<void(WebSocket&)> m_afterTake;

        PacedSender m_sender;
        std::atomic<bool> m_peerReads{true};  // the test's raw peer reads
        std::vector<bool> m_readingAtRoom;    // m_peerReads at each room of m_sender
        std::vector<std::size_t> m_cliTaken;  // IndexOf of each text a client took, when recorded
        bool m_insideRequest = false;         // set around the test's own RequestSendRoom calls
        bool m_roomInsideRequest = false;     // a room came from inside such a call

        std::vector<std::unique_ptr<WsTest::Peer>> m_clientPeers;
        std::vector<std::unique_ptr<WebSocket>> m_clients;

    private:
        void Take(WebSocket& sock, const WsData& data)
        {
            m_takenWhilePaused = m_takenWhilePaused || sock.ReceivingPaused();
            m_takenInsidePauseCall = m_takenInsidePauseCall || m_insidePauseCall;
            const std::wstring& text = data.GetTextMessage();
            m_taken.push_back(IndexOf(text));
            m_takenSizes.push_back(text.size());
            if (m_journalTakes)
            {
                m_journal.Add("took " + std::to_string(m_taken.back()));
            }
            if (m_afterTake)
            {
                m_afterTake(sock);
            }
        }
    };

    struct BulkCase
    {
        const char* name;
        std::size_t chars;
    };

    void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

    class WsBackPressureBulk : public WsBackPressure, public ::testing::WithParamInterface<BulkCase>
    {
    };

    // The paused server takes what its backlog holds and stops reading; once the kernel's buffers
    // are full the rest waits with the sender (paced by its own marks), whose room request stays
    // unanswered until the server's owner goes on. A text above the whole backlog goes alone, one
    // at a time, so that those are held back as well.
    TEST_P(WsBackPressureBulk, PausedOwnerHoldsThePeerBackAndLosesNothing)
    {
        const BulkCase& c = GetParam();
        const int port = Start(true);
        WebSocket& cli = Client("cli", port);
        UseSender(*m_clientPeers[0], cli, CountBeyondBuffers(c.chars, 8 * c_mib), c.chars, 8 * c_mib, 4 * c_mib);
        // Whatever the kernel takes, the sender stops well before its last text.
        std::size_t sent = 0;
        for (;;)
        {
            std::this_thread::sleep_for(c_settle);
            std::size_t now = 0;
            OnUser([&]() { now = m_sender.next; });
            if (now == sent)
            {
                break;
            }
            sent = now;
        }
        EXPECT_LT(sent, m_sender.count);
        EXPECT_EQ(0u, TakenCount());
        std::uint64_t unsent = 0;
        OnUser([&]() { unsent = cli.UnsentBytes(); });
        EXPECT_GT(unsent, m_sender.low);

        OnUser([&]() { In(0).PauseReceiving(false); });
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() >= m_sender.count; }, c_bulkGuard)) << TakenCount();
        OnUser([&]() {
            EXPECT_EQ(Sequence(m_sender.count), m_taken);
            EXPECT_EQ(std::vector<std::size_t>(m_sender.count, c.chars), m_takenSizes);
            EXPECT_FALSE(m_takenWhilePaused);
            for (const std::uint64_t n : m_sender.unsentAtRoom)
            {
                EXPECT_LE(n, m_sender.low);
            }
        });
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();
        EXPECT_TRUE(m_journal.With("cli error").empty()) << m_journal.Dump();
    }

    INSTANTIATE_TEST_SUITE_P(Texts, WsBackPressureBulk,
                             ::testing::Values(BulkCase{"Of60K", 60 * 1024},
                                               // 36 MiB of backlog each: above the whole of it.
                                               BulkCase{"AboveTheWholeBacklog", 9000000}),
                             [](const ::testing::TestParamInfo<BulkCase>& info) {
                                 return std::string(info.param.name);
                             });

    // Handlers that pause, and pauses and resumes from outside at random points: every text once,
    // in order, none while paused, none from inside PauseReceiving.
    TEST_F(WsBackPressure, RandomPausesKeepTheOrder)
    {
        const unsigned seed = std::random_device()();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 testRng(seed + 1);
        constexpr std::size_t c_count = 3000;
        const int port = Start(false);
        OnUser([&]() {
            m_userRng.seed(seed);
            m_afterTake = [this](WebSocket& sock) {
                if (std::uniform_int_distribution<int>(0, 99)(m_userRng) < 3)
                {
                    sock.PauseReceiving(true);
                }
            };
        });
        WebSocket& cli = Client("cli", port);
        OnUser([&]() {
            for (std::size_t i = 0; i < c_count; ++i)
            {
                cli.Send(WsData(Numbered(i, 1 + std::uniform_int_distribution<std::size_t>(0, 3000)(m_userRng))));
            }
        });
        const auto end = std::chrono::steady_clock::now() + c_bulkGuard;
        while (TakenCount() < c_count && std::chrono::steady_clock::now() < end)
        {
            const int pauseUs = std::uniform_int_distribution<int>(0, 2000)(testRng);
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
            const bool pause = std::uniform_int_distribution<int>(0, 2)(testRng) == 0;
            OnUser([&]() {
                if (pause)
                {
                    In(0).PauseReceiving(true);
                    return;
                }
                m_insidePauseCall = true;
                In(0).PauseReceiving(false);
                m_insidePauseCall = false;
            });
        }
        OnUser([&]() { In(0).PauseReceiving(false); });
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() >= c_count; }, c_bulkGuard)) << TakenCount();
        OnUser([&]() {
            EXPECT_EQ(Sequence(c_count), m_taken);
            EXPECT_FALSE(m_takenWhilePaused);
            EXPECT_FALSE(m_takenInsidePauseCall);
        });
    }

    // A peer that sends and then closes while its owner is paused: the owner hears of the close at
    // once, and the texts the peer sent before it still come once it resumes.
    TEST_F(WsBackPressure, ACloseComesAtOnceAndTheHeldTextsStillCome)
    {
        const int port = Start(true);
        m_journalTakes = true;
        WebSocket& cli = Client("cli", port);
        OnUser([&]() {
            for (std::size_t i = 0; i < 10; ++i)
            {
                cli.Send(WsData(Numbered(i, 20)));
            }
        });
        OnUser([&]() { m_clients.clear(); });
        ASSERT_TRUE(m_journal.WaitForPrefix("in0 error text ")) << m_journal.Dump();
        EXPECT_EQ(0u, TakenCount());
        OnUser([&]() {
            EXPECT_EQ(WebSocket::sDisconnected, In(0).GetState());
            EXPECT_TRUE(In(0).HoldsMessages());
            In(0).PauseReceiving(false);
        });
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() >= 10; }, c_bulkGuard)) << TakenCount();
        std::vector<std::string> lines;
        for (const std::string& line : m_journal.With(""))
        {
            if (line.rfind("took ", 0) == 0 || line.rfind("in0 error ", 0) == 0)
            {
                lines.push_back(line.substr(0, 15));
            }
        }
        std::vector<std::string> expected = {"in0 error WsDis", "in0 error text "};
        for (int i = 0; i < 10; ++i)
        {
            expected.push_back("took " + std::to_string(i));
        }
        EXPECT_EQ(expected, lines);
        OnUser([&]() { EXPECT_FALSE(In(0).HoldsMessages()); });
    }

    // An empty message takes a place in the backlog too and must give it back: more of them than
    // the backlog holds must not stop the connection.
    TEST_F(WsBackPressure, EmptyTextsGiveTheirRoomBack)
    {
        const std::size_t count = OxWebSock::details::c_recvBacklogLimits.m_maxItems + 100;
        const int port = Start(false);
        WebSocket& cli = Client("cli", port);
        OnUser([&]() {
            for (std::size_t i = 0; i < count; ++i)
            {
                cli.Send(WsData(std::wstring()));
            }
            cli.Send(WsData(Numbered(count, 10)));
        });
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() > count; }, c_bulkGuard)) << TakenCount();
        OnUser([&]() { EXPECT_EQ(count, m_taken.back()); });
    }

    // Room is answered once per request, from a message of its own, when UnsentBytes() is down to
    // the mark; a later request replaces an unanswered one; a closed socket answers nothing.
    TEST_F(WsBackPressure, SendRoomAnswersOncePerRequestAndNeverOnAClosedSocket)
    {
        const int port = Start(false);
        WebSocket& cli = Client("cli", port);
        std::uint64_t before = 0;
        std::uint64_t after = 0;
        OnUser([&]() {
            m_clientPeers[0]->m_onSendRoom = [this](WebSocket& sock) {
                m_roomInsideRequest = m_roomInsideRequest || m_insideRequest;
                m_sender.unsentAtRoom.push_back(sock.UnsentBytes());
            };
            before = cli.UnsentBytes();
        });
        EXPECT_EQ(0u, before);
        // A text's 6 bytes of UTF-8 are counted at once. The WebSocket thread may have handed it to
        // the system before this thread reads the count (a loaded machine can hold this thread back
        // that long), so each try starts from nothing unsent, and one of them must see the count.
        std::size_t sends = 0;
        for (; sends < 20 && after < 6u; ++sends)
        {
            ASSERT_TRUE(WaitUntil(
                [&]() {
                    std::uint64_t unsent = 1;
                    OnUser([&]() { unsent = cli.UnsentBytes(); });
                    return unsent == 0;
                },
                c_bulkGuard));
            OnUser([&]() {
                cli.Send(WsData(std::wstring(L"h\u00e9llo")));
                after = cli.UnsentBytes();
            });
        }
        EXPECT_GE(after, 6u) << sends << " tries";
        OnUser([&]() {
            m_insideRequest = true;
            cli.RequestSendRoom(0);
            cli.RequestSendRoom(0);
            m_insideRequest = false;
        });
        ASSERT_TRUE(m_journal.WaitFor("cli room"));
        OnUser([&]() { cli.RequestSendRoom(1); });
        ASSERT_TRUE(m_journal.WaitForCount("cli room", 2));
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() == sends; }, c_bulkGuard));

        OnUser([&]() { m_srvPeer->m_accepted.clear(); });
        ASSERT_TRUE(m_journal.WaitForPrefix("cli error "));
        OnUser([&]() { cli.RequestSendRoom(0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(2u, m_journal.With("cli room").size());
        OnUser([&]() {
            EXPECT_FALSE(m_roomInsideRequest);
            EXPECT_EQ(std::vector<std::uint64_t>({0, 0}), m_sender.unsentAtRoom);
        });
    }

    // A peer that reads nothing for a while: the sender's backlog passes neither the high mark (by
    // more than a text) nor the unsent cap, room comes only once the peer reads, and everything
    // arrives in order.
    TEST_F(WsBackPressure, SendRoomKeepsASlowReadersBacklogWithinTheMarks)
    {
        constexpr std::size_t c_chars = 60 * 1024;
        constexpr std::size_t c_count = 48 * c_mib / c_chars;
        const int port = Start(false);
        WsTest::RawWsClient reader;
        ASSERT_TRUE(reader.Open(port, 64 * 1024)) << reader.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        m_peerReads = false;
        UseSender(*m_srvPeer->m_peers[0], In(0), c_count, c_chars, 32 * c_mib, 16 * c_mib);
        std::this_thread::sleep_for(c_settle);
        EXPECT_FALSE(m_journal.Contains("in0 room"));

        m_peerReads = true;
        ASSERT_NO_FATAL_FAILURE(ReadNumberedInOrder(reader, c_count, c_chars));
        OnUser([&]() { ExpectKeptItsMarks(m_sender, m_readingAtRoom); });
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();
    }

    // The owner's socket does not read (its owner is paused and its backlog full), which holds its
    // write signals back too: room still comes as the peer reads what it sends.
    TEST_F(WsBackPressure, SendRoomComesAlsoWhileTheSocketDoesNotRead)
    {
        constexpr std::size_t c_chars = 60 * 1024;
        const int port = Start(true);
        WebSocket& cli = Client("cli", port);
        OnUser([&]() {
            m_clientPeers[0]->m_onData = [this](WebSocket&, const WsData& data) {
                m_cliTaken.push_back(IndexOf(data.GetTextMessage()));
            };
        });
        // Far more than the server's backlog: it stops reading once that is full.
        UseSender(*m_clientPeers[0], cli, 500, c_chars, 8 * c_mib, 4 * c_mib);
        std::this_thread::sleep_for(c_settle);

        constexpr std::size_t c_back = 200;  // 12 MB: more than the kernel's send buffer takes
        OnUser([&]() {
            for (std::size_t i = 0; i < c_back; ++i)
            {
                In(0).Send(WsData(Numbered(i, c_chars)));
            }
            In(0).RequestSendRoom(0);
        });
        ASSERT_TRUE(m_journal.WaitFor("in0 room", c_bulkGuard));
        ASSERT_TRUE(WaitUntil([&]() { return m_cliTaken.size() >= c_back; }, c_bulkGuard));
        OnUser([&]() {
            EXPECT_EQ(Sequence(c_back), m_cliTaken);
            EXPECT_EQ(0u, In(0).UnsentBytes());
            EXPECT_TRUE(m_taken.empty());
            In(0).PauseReceiving(false);
        });
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() >= 500; }, c_bulkGuard));
        OnUser([&]() { EXPECT_EQ(Sequence(500), m_taken); });
    }
}  // namespace WsBackPressureTest

namespace WsBackPressureTest
{
    // Reading stops in the middle of what the socket has read, with a frame begun: the connection
    // outlives a stop longer than the 5 s Qt gives the rest of a begun frame, and the frame is read
    // whole once reading goes on. (A paused engine's connection once closed this way.)
    TEST_F(WsBackPressure, AFrameBegunWhenReadingStopsIsReadWhole)
    {
        const std::size_t smalls = OxWebSock::details::c_recvBacklogLimits.m_maxItems + 2;
        const std::size_t bigChars = 300 * 1024;
        const int port = Start(true);
        WsTest::RawWsClient raw;
        ASSERT_TRUE(raw.Open(port)) << raw.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        const auto sendAll = [&raw](const std::string& bytes) {
            for (std::size_t done = 0; done < bytes.size();)
            {
                const ssize_t n = ::send(raw.Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
        // The small texts fill the paused owner's backlog; the big one is half there when the
        // server reads them, and its rest comes a moment later.
        std::string first;
        for (std::size_t i = 0; i < smalls; ++i)
        {
            const std::wstring wide = Numbered(i, 10);
            const std::string text(wide.begin(), wide.end());
            first += WsTest::RawWsClient::FrameHeader(0x1, true, text.size()) + text;
        }
        const std::wstring wideBig = Numbered(smalls, bigChars);
        const std::string big(wideBig.begin(), wideBig.end());
        first += WsTest::RawWsClient::FrameHeader(0x1, true, big.size()) + big.substr(0, big.size() / 2);
        ASSERT_TRUE(sendAll(first));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(sendAll(big.substr(big.size() / 2)));
        // Longer than Qt waits for the rest of a frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));

        OnUser([&]() { In(0).PauseReceiving(false); });
        ASSERT_TRUE(WaitUntil([&]() { return m_taken.size() > smalls; }, c_bulkGuard))
            << TakenCount() << "\n" << m_journal.Dump();
        OnUser([&]() {
            EXPECT_EQ(Sequence(smalls + 1), m_taken);
            EXPECT_EQ(bigChars, m_takenSizes.back());
        });
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();
        EXPECT_TRUE(m_journal.With("in0 disconnected").empty()) << m_journal.Dump();
    }
}  // namespace WsBackPressureTest
