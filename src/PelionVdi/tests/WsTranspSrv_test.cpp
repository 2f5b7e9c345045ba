/*
 * Runs the server transport against real clients on the loopback address and compares what it
 * reports, what the clients receive and, in places, what it logs. The first part covers port sets
 * and listen options, the connection itself, the grace period that hides a loss and holds outgoing
 * texts, and the walk through the ports. The second part covers flow control: pausing the receive
 * side, and requests for send room. A test starts the server, connects named clients, closes them
 * by their index, and waits for journal lines, since both ends work asynchronously. Transport
 * state is read on the user thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "OxNet/ListenAddr.h"
#include "OxWebSock/tests/WsFlowTestSupport.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "PelionVdi/Common/PortSet.h"
#include "PelionVdi/Common/WsTranspSrv.h"
#include "PelionVdi/tests/LockedLogCapture.h"
#include "PelionVdi/tests/WsTranspTestSupport.h"
#include "TestSupport/TestHelpers.h"

namespace WsTranspSrvTest
{
    using PelionVdi::Common::PortSet;
    using PelionVdi::Common::WsTranspSrvSettings;
    using PelionVdiTest::TranspFixture;

    // Leaves the other settings at their defaults. 0 means no grace at all: a loss is reported at
    // once.
    WsTranspSrvSettings GraceMs(int ms)
    {
        WsTranspSrvSettings settings;
        settings.m_reconnIntervalMs = ms;
        return settings;
    }

    // What the named client received, in order and without the journal prefix.
    std::vector<std::string> Texts(WsTest::Journal& journal, const std::string& name)
    {
        std::vector<std::string> out;
        for (const std::string& line : journal.With(name + " text "))
        {
            // " text " has 6 characters, so for "a" the line "a text y" is cut at 1 + 6 = 7 and
            // leaves "y".
            out.push_back(line.substr(name.size() + 6));
        }
        return out;
    }

    // A port of 127.0.0.1 held in the listening state, so that nobody else can listen on it.
    class BusyPort
    {
    public:
        BusyPort()
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Zeroed, so the port is 0 and bind lets the system choose a free one.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(addr);
            // The order matters: the port is chosen during bind, so getsockname can tell it only
            // afterwards. The first call that fails skips the rest.
            if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                ::listen(m_fd, 1) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            {
                // A constructor cannot use the ASSERT macros, which return a value-less failure
                // from a function; the failure is recorded and the port stays 0.
                ADD_FAILURE() << "cannot hold a port";
                return;
            }
            m_port = ntohs(addr.sin_port);
        }
        ~BusyPort()
        {
            // The socket may be open although bind or listen failed, so the descriptor decides,
            // not the port.
            if (m_fd >= 0)
            {
                ::close(m_fd);
            }
        }
        // A copy would close the same descriptor a second time.
        BusyPort(const BusyPort&) = delete;
        BusyPort& operator=(const BusyPort&) = delete;

        int Port() const { return m_port; }

    private:
        int m_fd = -1;
        int m_port = 0;
    };

    TEST(PortSet, FirstAndWithoutFirstWalkTheSetInOrder)
    {
        const PortSet set({10, 20, 30});
        EXPECT_EQ(10, set.First());
        EXPECT_EQ(std::vector<int>({20, 30}), set.WithoutFirst().m_ports);
        EXPECT_EQ(30, set.WithoutFirst().WithoutFirst().First());
        EXPECT_TRUE(set.WithoutFirst().WithoutFirst().WithoutFirst().Empty());
        // WithoutFirst accepts an empty set and gives an empty one, whereas First must not be
        // called on it, as the next test shows.
        EXPECT_TRUE(PortSet().WithoutFirst().Empty());
        EXPECT_EQ(std::vector<int>({10, 20, 30}), set.m_ports);  // a value: the original stays
    }

    TEST(PortSetDeathTest, FirstOfAnEmptySetIsOurMisuse)
    {
        // The assertion ends the process, so gtest runs the call in a child process and checks
        // both the signal and the printed condition.
        EXPECT_EXIT(PortSet().First(), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("!m_ports.empty()")));
    }

    // How configured listen texts become server options.
    TEST(WsListenOptions, ConfiguredTextsGiveAddressAndTls)
    {
        struct Case
        {
            // An absent text and an empty one differ: absent gives the loopback address with a
            // port of the system's choice, empty is refused.
            boost::optional<std::string> text;
            std::string host;  // empty: refused
            int port;
            bool tls;
        };
        // A bare number means a port on 127.0.0.1. The scheme is matched without regard to case,
        // and wss alone turns TLS on. Words, a port above 65535 and a host name instead of an
        // address are refused.
        const Case cases[] = {
            {boost::none, "127.0.0.1", 0, false},
            {std::string("10120"), "127.0.0.1", 10120, false},
            {std::string("0.0.0.0:4001"), "0.0.0.0", 4001, false},
            {std::string("wss://127.0.0.1:10120"), "127.0.0.1", 10120, true},
            {std::string("WsS://127.0.0.1:10121"), "127.0.0.1", 10121, true},
            {std::string("ws://127.0.0.1:10122"), "127.0.0.1", 10122, false},
            {std::string("abc"), "", -1, false},
            {std::string("70000"), "", -1, false},
            {std::string("localhost:80"), "", -1, false},
            {std::string(""), "", -1, false},
        };
        for (const Case& c : cases)
        {
            const std::string name = c.text ? "'" + *c.text + "'" : "absent";
            const PelionVdi::Common::WsListenOptions out = PelionVdi::Common::MakeWsListenOptions(c.text);
            // For a refused text the port and tls of the case are not looked at.
            if (c.host.empty())
            {
                EXPECT_FALSE(out.m_error.empty()) << name;
                // The server refuses such options with a server error, never an assertion.
                EXPECT_FALSE(OxNet::ListenAddrError(out.m_options.m_addr).empty()) << name;
                continue;
            }
            EXPECT_EQ("", out.m_error) << name;
            EXPECT_EQ(c.host, out.m_options.m_addr.Host()) << name;
            EXPECT_EQ("", out.m_options.m_addr.Service()) << name;
            EXPECT_EQ(c.port, out.m_options.m_addr.Port()) << name;
            EXPECT_EQ(c.tls, static_cast<bool>(out.m_options.m_ssl)) << name;
        }
    }

    using WsTranspSrvLoopback = TranspFixture;

    // The basic run: listening on a port the system chose, one client, texts both ways.
    TEST_F(WsTranspSrvLoopback, ListensOnASystemPortAndExchangesTextsInOrder)
    {
        const int port = StartServer(GraceMs(5000));
        ASSERT_GT(port, 0);
        EXPECT_EQ("127.0.0.1", m_bound.Host());
        EXPECT_FALSE(SrvConnected());
        SrvSend(L"nobody listens");  // dropped with a warning

        Connect("a", port);
        // The server's event and the client's own line come independently of each other, so both
        // are awaited before anything is sent.
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        ClientSend(0, L"one");
        // One character outside ASCII, which takes two bytes in UTF-8, so a missing conversion
        // would show.
        ClientSend(0, L"two \u00fc");
        ClientSend(0, L"three");
        ASSERT_TRUE(m_journal.WaitFor("ev data three"));
        EXPECT_EQ(std::vector<std::string>({"ev listen " + std::to_string(port), "ev state 1 connected=1",
                                            "ev data one", "ev data two \u00fc", "ev data three"}),
                  Events());

        SrvSend(L"x");
        SrvSend(L"y");
        // One connection keeps the order, so once the last text is here the earlier ones are too.
        ASSERT_TRUE(m_journal.WaitFor("a text y"));
        EXPECT_EQ(std::vector<std::string>({"x", "y"}), Texts(m_journal, "a"));
        EXPECT_TRUE(SrvConnected());
    }

    TEST_F(WsTranspSrvLoopback, BinaryMessagesAreDropped)
    {
        const int port = StartServer(GraceMs(5000));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        ClientSend(0, L"before");
        ClientSendBytes(0, WsTest::Bytes({1, 2, 3}));
        ClientSend(0, L"after");
        // "after" was sent behind the binary message, so when it arrives the binary one has been
        // handled: its absence means dropped, not late.
        ASSERT_TRUE(m_journal.WaitFor("ev data after"));
        EXPECT_EQ(std::vector<std::string>({"ev data before", "ev data after"}), m_journal.With("ev data "));
        EXPECT_TRUE(SrvConnected());
    }

    TEST_F(WsTranspSrvLoopback, ASecondClientReplacesTheFirst)
    {
        // The grace is far longer than the test. Had the replaced client started one, it would
        // still be running when SrvInGrace is checked.
        const int port = StartServer(GraceMs(60000));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Connect("b", port);
        // The first client's line is already in the journal, so the second connection is
        // recognised by the count of 2. Unlike a lost client, a replaced one causes no error
        // event, just the disconnected state.
        ASSERT_TRUE(WaitForCount("ev state 1 connected=1", 2));
        // The replaced client is gone (not in a grace period) before anyone hears of it.
        EXPECT_EQ(std::vector<std::string>({"ev listen " + std::to_string(port), "ev state 1 connected=1",
                                            "ev state 0 connected=0", "ev state 1 connected=1"}),
                  Events());
        EXPECT_FALSE(SrvInGrace());
        ASSERT_TRUE(m_journal.WaitForPrefix("a error "));

        SrvSend(L"to b");
        ASSERT_TRUE(m_journal.WaitFor("b text to b"));
        EXPECT_TRUE(Texts(m_journal, "a").empty());
    }

    TEST_F(WsTranspSrvLoopback, ReconnectWithinTheGraceHidesTheLossAndDeliversHeldTextsInOrder)
    {
        const int port = StartServer(GraceMs(60000));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Close(0);
        // The server learns of the close some time later. The texts below have to fall into the
        // grace, so it must have begun.
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace(); }));
        // During the grace the transport still counts as connected to its user.
        EXPECT_TRUE(SrvConnected());
        SrvSend(L"h1");
        SrvSend(L"h2");
        SrvSend(L"h3");

        Connect("b", port);
        ASSERT_TRUE(m_journal.WaitFor("b text h3"));
        // The next text must queue up behind the held ones whether it is held or written directly,
        // and from here on it is written directly.
        ASSERT_TRUE(WaitUntil([this]() { return !m_srv->InGrace(); }));
        SrvSend(L"after");
        ASSERT_TRUE(m_journal.WaitFor("b text after"));
        EXPECT_EQ(std::vector<std::string>({"h1", "h2", "h3", "after"}), Texts(m_journal, "b"));

        // Clients are numbered in the order of their Connect calls, so 1 is "b".
        ClientSend(1, L"from b");
        ASSERT_TRUE(m_journal.WaitFor("ev data from b"));
        // Nobody heard of the loss.
        EXPECT_EQ(std::vector<std::string>({"ev listen " + std::to_string(port), "ev state 1 connected=1",
                                            "ev data from b"}),
                  Events());
    }

    TEST_F(WsTranspSrvLoopback, GraceExpiryReportsTheErrorAndDropsHeldTexts)
    {
        const int port = StartServer(GraceMs(500));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Close(0);
        // A loaded machine may not look before the grace is over; either way "lost" never arrives.
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace() || !m_journal.With("ev state 0").empty(); }));
        SrvSend(L"lost");
        ASSERT_TRUE(m_journal.WaitFor("ev state 0 connected=0"));
        const std::vector<std::string> events = Events();
        // The listening, the connection, the error and the loss; the error comes before the state.
        ASSERT_EQ(4u, events.size());
        // The compared prefix has 23 characters; the wording after it depends on how the
        // connection ended.
        EXPECT_EQ("ev error Client error: ", events[2].substr(0, 23));
        EXPECT_EQ("ev state 0 connected=0", events[3]);
        EXPECT_FALSE(SrvConnected());
        EXPECT_FALSE(SrvInGrace());

        // A client that comes later is a new connection and gets nothing of the old one.
        Connect("b", port);
        // "a" already gave one such line, so "b" is the second.
        ASSERT_TRUE(WaitForCount("ev state 1 connected=1", 2));
        SrvSend(L"fresh");
        ASSERT_TRUE(m_journal.WaitFor("b text fresh"));
        EXPECT_EQ(std::vector<std::string>({"fresh"}), Texts(m_journal, "b"));
    }

    // What the relay counts on the way back: a counted text once the engine's socket has written
    // it, whenever that is; one held for an engine that does not come back, never.
    TEST_F(WsTranspSrvLoopback, CountedTextsCountOnceWrittenAndNeverWhenDropped)
    {
        const int port = StartServer(GraceMs(500));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        // The second argument marks a text as counted; the one below without it must leave the
        // count alone.
        SrvSend(L"c1", true);
        SrvSend(L"not counted");
        SrvSend(L"c2 \u00e9", true);
        ASSERT_TRUE(m_journal.WaitFor("a text c2 \u00e9"));
        // The client may have the text before the server hears that its write is complete, so the
        // count is polled.
        EXPECT_TRUE(WaitUntil([this]() { return SrvCountedWritten() == 2; })) << SrvCountedWritten();

        Close(0);
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace() || !m_journal.With("ev state 0").empty(); }));
        SrvSend(L"held, then dropped", true);
        ASSERT_TRUE(m_journal.WaitFor("ev state 0 connected=0"));
        Connect("b", port);
        ASSERT_TRUE(WaitForCount("ev state 1 connected=1", 2));
        SrvSend(L"c3", true);
        ASSERT_TRUE(m_journal.WaitFor("b text c3"));
        // "c1", "c2" and "c3" make three; the held text went with the grace and would have made
        // four.
        EXPECT_TRUE(WaitUntil([this]() { return SrvCountedWritten() == 3; })) << SrvCountedWritten();
        // Leaves a late, wrong count time to show up, as the poll above stops as soon as it sees
        // 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(3u, SrvCountedWritten());
    }

    // Without a grace the loss gives the same error and state events as an expired one, just
    // without the wait.
    TEST_F(WsTranspSrvLoopback, WithoutAGraceALossIsReportedAtOnce)
    {
        const int port = StartServer(GraceMs(0));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Close(0);
        ASSERT_TRUE(m_journal.WaitFor("ev state 0 connected=0"));
        const std::vector<std::string> events = Events();
        ASSERT_EQ(4u, events.size());
        EXPECT_EQ("ev error Client error: ", events[2].substr(0, 23));
        EXPECT_FALSE(SrvInGrace());
        SrvSend(L"dropped");
    }

    // Held texts beyond either bound end the grace as its expiry would.
    struct OverflowCase
    {
        const char* name;
        // Both bounds are set in every case; the one a case is not about is too large to be
        // reached.
        std::size_t maxMsgs;
        // Goes into the bound on held bytes. The texts are ASCII, so a character is a byte.
        std::size_t maxChars;
        // All but the last fit, the last breaks a bound. In "Characters" 8 + 2 = 10 just fills the
        // bound of 10 and the last text makes 11; in "Count" the third text exceeds 2.
        std::vector<std::wstring> texts;
    };

    // gtest finds this by argument lookup and prints the name instead of the bytes of the struct.
    void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

    class WsTranspSrvOverflow : public TranspFixture, public testing::WithParamInterface<OverflowCase>
    {
    };

    TEST_P(WsTranspSrvOverflow, HeldTextsBeyondTheBoundEndTheGrace)
    {
        WsTranspSrvSettings settings = GraceMs(60000);
        settings.m_maxHeldMsgs = GetParam().maxMsgs;
        settings.m_maxHeldBytes = GetParam().maxChars;
        const int port = StartServer(settings);
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Close(0);
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace(); }));
        const std::vector<std::wstring>& texts = GetParam().texts;
        // Sends all but the last. Written as i + 1 < size() because size() - 1 would wrap for an
        // empty list.
        for (std::size_t i = 0; i + 1 < texts.size(); ++i)
        {
            SrvSend(texts[i]);
        }
        // Reaching a bound exactly is still allowed.
        EXPECT_TRUE(SrvInGrace());
        SrvSend(texts.back());
        // Checked without waiting: the grace ends within the Send that passes the bound.
        EXPECT_FALSE(SrvInGrace());
        EXPECT_FALSE(SrvConnected());
        ASSERT_TRUE(m_journal.WaitFor("ev state 0 connected=0"));
        const std::vector<std::string> events = Events();
        ASSERT_EQ(4u, events.size());
        EXPECT_EQ("ev error Client error: ", events[2].substr(0, 23));

        Connect("b", port);
        ASSERT_TRUE(WaitForCount("ev state 1 connected=1", 2));
        SrvSend(L"fresh");
        ASSERT_TRUE(m_journal.WaitFor("b text fresh"));
        // Neither the held texts nor the one that passed the bound reach the next client.
        EXPECT_EQ(std::vector<std::string>({"fresh"}), Texts(m_journal, "b"));
    }

    INSTANTIATE_TEST_SUITE_P(
        Bounds, WsTranspSrvOverflow,
        testing::Values(OverflowCase{"Count", 2, 1000, {L"a", L"b", L"c"}},
                        OverflowCase{"Characters", 100, 10, {L"12345678", L"12", L"1"}}),
        [](const testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

    // The transport with every record of the process captured, for what it says when it drops.
    class WsTranspSrvRecords : public TranspFixture
    {
    protected:
        WsTranspSrvRecords() : m_records(PelionVdiTest::CaptureAllLocked()) {}
        ~WsTranspSrvRecords() override
        {
            // The log directions belong to the whole process, so they are cleared for the tests
            // that follow. The base fixture is torn down after this, and its records are no longer
            // captured.
            OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
        }

        // The transport's records that hold part, as "<tag>|<message>".
        std::vector<std::string> SrvRecords(const std::string& part) const
        {
            std::vector<std::string> out;
            for (const std::wstring& wide : m_records->Texts())
            {
                const std::string text = PelionVdiTest::Narrow(wide);
                const std::size_t node = text.find(".WsSrv|");
                // The search for the part starts at the node name, so a match in the tag or in an
                // earlier part of the record does not count.
                if (node != std::string::npos && text.find(part, node) != std::string::npos)
                {
                    // Drops what lies between tag and message. The marker ".WsSrv|" has 7
                    // characters, so node + 6 is its bar: "Warning|x.WsSrv|gone" becomes
                    // "Warning|gone".
                    out.push_back(text.substr(0, text.find('|')) + text.substr(node + 6));
                }
            }
            return out;
        }

        boost::shared_ptr<PelionVdiTest::LockedCollector> m_records;
    };

    // The engine speaks text only: a flood of binary messages is dropped and counted, and costs the
    // log the first with its detail, at most one record a second with the counts, and the end.
    TEST_F(WsTranspSrvRecords, BinaryMessagesAreCountedAndWrittenThroughATally)
    {
        const int port = StartServer(GraceMs(5000));
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        constexpr std::size_t c_binary = 2000;
        // Taken before the flood, so the time measured covers the whole episode.
        const auto start = std::chrono::steady_clock::now();
        // Sent in one user-thread call, with a text before and after the flood; the arrival of
        // "after" shows that all the binary messages were handled.
        OnUser([&]() {
            ClientSock(0).Send(OxWebSock::WsData(std::wstring(L"before")));
            for (std::size_t i = 0; i < c_binary; ++i)
            {
                ClientSock(0).Send(OxWebSock::WsData(WsTest::Bytes({1, 2, 3})));
            }
            ClientSock(0).Send(OxWebSock::WsData(std::wstring(L"after")));
        });
        ASSERT_TRUE(m_journal.WaitFor("ev data after"));
        EXPECT_EQ(std::vector<std::string>({"ev data before", "ev data after"}), m_journal.With("ev data "));
        OnUser([&]() {
            // The counts are read before the reset below destroys the transport.
            EXPECT_EQ(c_binary, m_srv->TextsDropped().binary);
            EXPECT_EQ(0u, m_srv->TextsDropped().connectionEnded);
            m_srv.reset();  // its end closes the episode
        });
        // Cut down to whole seconds, so 1900 ms gives 1. The limit below is therefore seconds + 3:
        // the first record, the last one, and one for the part of a second cut off.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        const std::string kind = "Warning|messages from the engine dropped (binary instead of text): ";
        const std::vector<std::string> records = SrvRecords("messages from the engine dropped");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(kind + "a binary message of 3 bytes; more are counted, in a record a second at most", records.front());
        // 2000 messages of 3 bytes make 6000 bytes; the closing record has the totals, not just
        // what came since the record before it.
        EXPECT_EQ(0u, records.back().find(kind + "2000 (6000 bytes) in ")) << records.back();
        EXPECT_NE(std::string::npos, records.back().find(" ms in all")) << records.back();
        // The first, the end, and at most one a second between them.
        EXPECT_LE(records.size(), static_cast<std::size_t>(seconds) + 3);
        // No record of the process may use this other wording for the dropped messages, next to
        // the tally.
        EXPECT_EQ(0u, m_records->Count(L"wrong data-type"));
    }

    // When a reconnection grace ends without the engine, the texts held for it are dropped: one
    // record says why and counts them by their kind, the one that passed a bound included, and
    // those sent counted ("recv"s) are counted apart for the relay's end record.
    struct GraceDropCase
    {
        const char* name;
        // One of this and maxHeldMsgs ends the grace: in "Timeout" the count is out of reach, in
        // "Overflow" the time is.
        int graceMs;
        std::size_t maxHeldMsgs;
        // The reason as the record must give it, right after the tag.
        std::string why;
    };

    void PrintTo(const GraceDropCase& c, std::ostream* os) { *os << c.name; }

    class WsTranspSrvGraceDrops : public WsTranspSrvRecords, public testing::WithParamInterface<GraceDropCase>
    {
    };

    // Both ways to end a grace must leave the same single record, apart from the reason.
    TEST_P(WsTranspSrvGraceDrops, TheHeldTextsAreCountedByKindInOneRecordWithTheReason)
    {
        WsTranspSrvSettings settings = GraceMs(GetParam().graceMs);
        settings.m_maxHeldMsgs = GetParam().maxHeldMsgs;
        const int port = StartServer(settings);
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Close(0);
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace(); }));
        // As the relay sends them: "recv"s counted, the states not, and a text of no kind.
        const std::vector<std::pair<std::wstring, bool>> texts = {
            {L"{\"ver\":\"1.1\",\"type\":\"recv\",\"id\":1,\"data\":\"x\",\"id_orig\":7}", true},
            {L"{\"ver\":\"1.1\",\"type\":\"transport_state\",\"id\":2,\"connected\":true,\"remote_connected\":false}",
             false},
            {L"{\"ver\":\"1.1\",\"type\":\"recv\",\"id\":3,\"data\":\"yz\",\"id_orig\":8}", true},
            {L"{\"ver\":\"1.1\",\"type\":\"transport_state\",\"id\":4,\"connected\":false,\"remote_connected\":false}",
             false},
            {L"plain", false},
        };
        // Added up from the same UTF-8 conversion that is sent, so the expected record needs no
        // fixed number.
        std::size_t bytes = 0;
        bool sent = false;
        OnUser([&]() {
            // All in one go, while the grace still runs (its timer runs on this thread too).
            if (!m_srv->InGrace())
            {
                return;
            }
            sent = true;
            for (const auto& text : texts)
            {
                // In "Overflow" the fifth text passes the bound of 4 and ends the grace in the
                // last turn of the loop. It is dropped with the others, so both cases lose 5.
                m_srv->Send(Utils::WstringToUtf8Bytes(text.first), text.second);
                bytes += Utils::WstringToUtf8Bytes(text.first).Size();
            }
        });
        ASSERT_TRUE(sent) << "cut off: the grace was over before the test could send (a loaded machine)";
        ASSERT_TRUE(m_journal.WaitFor("ev state 0 connected=0"));
        OnUser([&]() {
            // The two "recv" texts, which were the ones sent as counted.
            EXPECT_EQ(2u, m_srv->CountedDroppedAtGraceEnd());
            EXPECT_EQ(0u, m_srv->CountedWritten());
        });
        // Compared with a list of one, so a second record about the same drop would fail.
        EXPECT_EQ(std::vector<std::string>{"Warning|" + GetParam().why + "; texts held for the engine dropped: 5 (" +
                                           std::to_string(bytes) +
                                           " bytes): 2 \"recv\", 2 \"transport_state\", 1 untyped"},
                  SrvRecords("texts held for the engine dropped"));
    }

    // The test sets the count bound alone, so the byte bound in the "Overflow" text is the
    // settings' default and changes with it.
    INSTANTIATE_TEST_SUITE_P(
        Ends, WsTranspSrvGraceDrops,
        testing::Values(
            GraceDropCase{"Timeout", 2000, 100000, "Reconnection timeout: the engine did not come back within 2000 ms"},
            GraceDropCase{"Overflow", 60000, 4,
                          "Texts held for the engine exceed 4 messages or 16777216 bytes: the reconnection grace ends"}),
        [](const testing::TestParamInfo<GraceDropCase>& info) { return std::string(info.param.name); });

    // A client that sends as soon as it is connected may be heard before the server has taken its
    // connection: its texts still come after the connected event, in order.
    TEST_F(WsTranspSrvLoopback, TextsSentRightAtConnectArriveAfterTheConnectedEvent)
    {
        const int port = StartServer(GraceMs(0));
        std::vector<std::string> expected = {"ev listen " + std::to_string(port)};
        // Four rounds, since whether the texts or the connection are noticed first can differ from
        // one to the next.
        for (int i = 0; i < 4; ++i)
        {
            const std::string name = "c" + std::to_string(i);
            const std::wstring wname(name.begin(), name.end());
            // The texts in the list are sent by the client as soon as it is connected, without
            // waiting for the server's event.
            Connect(name, port, {wname + L"-1", wname + L"-2", wname + L"-3"});
            ASSERT_TRUE(m_journal.WaitFor("ev data " + name + "-3"));
            Close(static_cast<std::size_t>(i));
            // Waiting for the loss keeps the rounds apart: otherwise the next client would replace
            // this one and the events would differ.
            ASSERT_TRUE(WaitForCount("ev state 0 connected=0", static_cast<std::size_t>(i) + 1));
            expected.push_back("ev state 1 connected=1");
            for (const char* n : {"-1", "-2", "-3"})
            {
                expected.push_back("ev data " + name + n);
            }
            expected.push_back("ev error");
            expected.push_back("ev state 0 connected=0");
        }
        std::vector<std::string> events = Events();
        // The error's wording can vary, so such lines are cut to "ev error" before the comparison.
        for (std::string& e : events)
        {
            if (e.rfind("ev error ", 0) == 0)
            {
                e = "ev error";
            }
        }
        EXPECT_EQ(expected, events);
    }

    // Listening walks the port set after the options' own port; a set used up is a server error.
    struct PortCase
    {
        const char* name;
        std::vector<int> set;  // -1 and -2: the busy ports; 0: a port the system chooses
        bool listens;
    };

    void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

    class WsTranspSrvPorts : public TranspFixture, public testing::WithParamInterface<PortCase>
    {
    };

    // The options' own port is busy in every case, so the first attempt to listen fails and the
    // set is needed.
    TEST_P(WsTranspSrvPorts, FailedListenMovesToTheNextPort)
    {
        BusyPort busy1;
        BusyPort busy2;
        std::vector<int> ports;
        for (const int p : GetParam().set)
        {
            // The busy ports are known only at run time, so the case table has -1 and -2 in their
            // place; other values pass through.
            ports.push_back(p == -1 ? busy1.Port() : p == -2 ? busy2.Port() : p);
        }
        const int port = StartServer(GraceMs(5000), PortSet(ports), OxWebSock::WebSockSrvOptions(busy1.Port(), ""));
        if (!GetParam().listens)
        {
            EXPECT_EQ(-1, port);
            const std::vector<std::string> events = Events();
            // One error for the whole walk: the attempts that failed on the way are not reported
            // one by one.
            ASSERT_EQ(1u, events.size());
            // The fixed part of the message has 53 characters; the address comes after it.
            EXPECT_EQ("ev error Server error: Failed to listen the address: ", events[0].substr(0, 53));
            // The error names the last port tried. For "UsedUp" that is the first busy port, at
            // the end of the set; for an empty set it is the options' own port, the same one.
            EXPECT_NE(std::string::npos, events[0].find(std::to_string(ports.empty() ? busy1.Port() : ports.back())))
                << events[0];
            return;
        }
        EXPECT_GT(port, 0);
        EXPECT_NE(busy1.Port(), port);
        EXPECT_NE(busy2.Port(), port);
        // Just the listening event; the two failed attempts before it left none.
        EXPECT_EQ(1u, Events().size());
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
    }

    // "ThirdTry" fails on the options' port and on the second busy port, then succeeds with 0.
    INSTANTIATE_TEST_SUITE_P(Walk, WsTranspSrvPorts,
                             testing::Values(PortCase{"EmptySet", {}, false}, PortCase{"UsedUp", {-2, -1}, false},
                                             PortCase{"ThirdTry", {-2, 0}, true}),
                             [](const testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });
}  // namespace WsTranspSrvTest

namespace WsTranspSrvFlowTest
{
    using PelionVdi::Common::WsTranspSrvSettings;
    using WsTest::c_mib;
    using WsTest::IndexOf;
    using WsTest::Numbered;
    using WsTest::PacedSender;
    using WsTest::Sequence;
    using WsTest::ExpectKeptItsMarks;
    using WsTest::ReadNumberedInOrder;

    // Bulk transfers are slow under the sanitizers; only a broken run waits this long.
    constexpr std::chrono::seconds c_bulkGuard{180};
    // Long enough for a paused server's connection to fill and stop reading.
    constexpr std::chrono::milliseconds c_settle{1000};

    WsTranspSrvSettings GraceMs(int ms)
    {
        WsTranspSrvSettings settings;
        settings.m_reconnIntervalMs = ms;
        return settings;
    }

    // The transport with numbered texts taken on the user thread; everything the callbacks touch
    // is a member, since a callback may still come while a failed test unwinds.
    class WsTranspSrvFlow : public PelionVdiTest::TranspFixture
    {
    protected:
        // The transport's texts are counted into m_taken instead of the journal.
        void TakeNumbered()
        {
            // Once m_onData is set, a text's number and its length go to the same position of the
            // two vectors. Call it before the first text is due.
            OnUser([this]() {
                m_onData = [this](const std::wstring& text) {
                    m_taken.push_back(IndexOf(text));
                    m_takenSizes.push_back(text.size());
                };
            });
        }

        // Copies the size on the user thread, where the vector grows.
        std::size_t TakenCount()
        {
            std::size_t n = 0;
            OnUser([&]() { n = m_taken.size(); });
            return n;
        }

        // Waits until the sender has sent nothing new for c_settle; what it sent by then.
        std::size_t SettledSent()
        {
            // Compares the sender's position once per c_settle and returns when two looks agree:
            // 0, 120, 150, 150 gives 150. As it starts from 0, a sender that has sent nothing is
            // settled after the first wait.
            std::size_t sent = 0;
            for (;;)
            {
                std::this_thread::sleep_for(c_settle);
                std::size_t now = 0;
                OnUser([&]() { now = m_sender.next; });
                if (now == sent)
                {
                    return sent;
                }
                sent = now;
            }
        }

        std::vector<std::size_t> m_taken;
        std::vector<std::size_t> m_takenSizes;
        PacedSender m_sender;
        // Atomic because the test thread sets it while callbacks on the user thread read it.
        std::atomic<bool> m_peerReads{true};
        // The value of m_peerReads at each room event, in order.
        std::vector<bool> m_readingAtRoom;
    };

    // A paused transport holds a client that sends more than every buffer on the way takes:
    // nothing reaches the relay, the client's sends back up (its room request waits), and after
    // the resume every text arrives in order.
    TEST_F(WsTranspSrvFlow, PausedTransportHoldsTheEngineBackAndLosesNothing)
    {
        constexpr std::size_t c_chars = 60 * 1024;
        const int port = StartServer(GraceMs(5000));
        TakeNumbered();
        // Paused before the client connects, so not even its first text gets through.
        OnUser([this]() { m_srv->PauseReceiving(true); });
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));  // the state is not held
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        OnUser([this]() {
            m_sender = PacedSender::Through(ClientSock(0));
            // More than all the buffers on the way plus the sender's own high mark can take. With
            // less, the client could finish sending and the pause would not be seen to hold it
            // back.
            m_sender.count = WsTest::CountBeyondBuffers(c_chars, 8 * c_mib);
            m_sender.chars = c_chars;
            m_sender.high = 8 * c_mib;
            m_sender.low = 4 * c_mib;
            // Set before Pump, whose request for room it answers.
            ClientPeer(0).m_onSendRoom = [this](OxWebSock::WebSocket&) { m_sender.OnRoom(); };
            m_sender.Pump();
        });
        // Stopping short of the count is what tells a sender held back from one that is finished.
        EXPECT_LT(SettledSent(), m_sender.count);
        EXPECT_EQ(0u, TakenCount());
        std::uint64_t unsent = 0;
        OnUser([&]() { unsent = ClientSock(0).UnsentBytes(); });
        // More than the low mark is still unsent, so the client's request for room cannot have
        // been answered yet.
        EXPECT_GT(unsent, m_sender.low);

        OnUser([this]() { m_srv->PauseReceiving(false); });
        ASSERT_TRUE(WaitUntil([this]() { return m_taken.size() >= m_sender.count; }, c_bulkGuard)) << TakenCount();
        OnUser([&]() {
            // The full sequence rules out lost, doubled and swapped texts; the equal lengths rule
            // out cut ones.
            EXPECT_EQ(Sequence(m_sender.count), m_taken);
            EXPECT_EQ(std::vector<std::size_t>(m_sender.count, c_chars), m_takenSizes);
        });
        EXPECT_TRUE(m_journal.With("ev error").empty()) << Events().size();
    }

    // Texts that come before a client's report, and texts behind a handler that pauses, wait for
    // the resume and then come in order.
    TEST_F(WsTranspSrvFlow, EarlyTextsAndTextsBehindAPauseWaitForTheResume)
    {
        const int port = StartServer(GraceMs(0));
        OnUser([this]() {
            m_srv->PauseReceiving(true);
            // This handler replaces the default one, so it has to write the journal line itself.
            // At "a-5" it pauses the transport from inside its own callback.
            m_onData = [this](const std::wstring& text) {
                m_journal.Add("ev data " + PelionVdiTest::Narrow(text));
                if (text == L"a-5")
                {
                    m_srv->PauseReceiving(true);
                }
            };
        });
        Connect("a", port, {L"a-1", L"a-2", L"a-3"});
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        std::this_thread::sleep_for(c_settle);
        EXPECT_TRUE(m_journal.With("ev data").empty());
        OnUser([this]() {
            // Resuming must not raise the waiting texts from within PauseReceiving, where the
            // caller may not expect them; they come after this call is over.
            m_insideCall = true;
            m_srv->PauseReceiving(false);
            EXPECT_TRUE(m_journal.With("ev data").empty()) << "texts raised from inside the call";
            m_insideCall = false;
        });
        ASSERT_TRUE(m_journal.WaitFor("ev data a-3"));
        for (const wchar_t* text : {L"a-4", L"a-5", L"a-6", L"a-7"})
        {
            ClientSend(0, text);
        }
        ASSERT_TRUE(m_journal.WaitFor("ev data a-5"));
        // Time for "a-6" to arrive if the pause made in the handler did not hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(m_journal.Contains("ev data a-6"));
        OnUser([this]() { m_srv->PauseReceiving(false); });
        ASSERT_TRUE(m_journal.WaitFor("ev data a-7"));
        // The whole list, so the two pauses have neither lost nor reordered anything.
        EXPECT_EQ(std::vector<std::string>({"ev listen " + std::to_string(port), "ev state 1 connected=1",
                                            "ev data a-1", "ev data a-2", "ev data a-3", "ev data a-4",
                                            "ev data a-5", "ev data a-6", "ev data a-7"}),
                  Events());
    }

    // An engine whose connection ends while texts of its are held: the loss is heard at once (the
    // grace period starts and holds what is sent), and the held texts come on resume, before those
    // of the connection that takes the grace over, or not at all once the loss was reported.
    struct ComeBackCase
    {
        const char* name;
        int graceMs;
        // Whether client "b" connects during the grace; if not, the test waits for the loss to be
        // reported.
        bool comesBack;
    };

    void PrintTo(const ComeBackCase& c, std::ostream* os) { *os << c.name; }

    class WsTranspSrvComeBack : public WsTranspSrvFlow, public testing::WithParamInterface<ComeBackCase>
    {
    };

    TEST_P(WsTranspSrvComeBack, TextsHeldWhenTheConnectionEndsComeBeforeTheNextOnesOrNotAfterTheLoss)
    {
        const ComeBackCase& c = GetParam();
        const int port = StartServer(GraceMs(c.graceMs));
        // The pause covers incoming texts only: connecting, the loss and outgoing texts go on.
        OnUser([this]() { m_srv->PauseReceiving(true); });
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        for (const wchar_t* text : {L"a-1", L"a-2", L"a-3"})
        {
            ClientSend(0, text);
        }
        Close(0);
        if (c.comesBack)
        {
            // The server must have noticed the loss, or "b" would replace "a" rather than take
            // over its grace.
            ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace(); }));
            SrvSend(L"held for b");
            Connect("b", port, {L"b-1", L"b-2"});
            // "b" gets the held text although receiving is still paused.
            ASSERT_TRUE(m_journal.WaitFor("b text held for b"));
        }
        else
        {
            ASSERT_TRUE(m_journal.WaitFor("ev state 0 connected=0"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Neither the old texts nor those of "b" may have come yet.
        EXPECT_TRUE(m_journal.With("ev data").empty());
        OnUser([this]() { m_srv->PauseReceiving(false); });
        std::vector<std::string> expected = {"ev listen " + std::to_string(port), "ev state 1 connected=1"};
        if (c.comesBack)
        {
            ASSERT_TRUE(m_journal.WaitFor("ev data b-2"));
            // The texts of the ended connection come first, although "b" had sent its own before
            // the resume.
            for (const char* text : {"ev data a-1", "ev data a-2", "ev data a-3", "ev data b-1", "ev data b-2"})
            {
                expected.push_back(text);
            }
        }
        else
        {
            // No text is expected here, so there is no line to wait for; a wrong one gets 300 ms
            // to appear.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            expected.push_back("ev error");
            expected.push_back("ev state 0 connected=0");
        }
        std::vector<std::string> events = Events();
        for (std::string& e : events)
        {
            e = e.rfind("ev error ", 0) == 0 ? "ev error" : e;
        }
        EXPECT_EQ(expected, events);
        // The texts dropped after the loss are counted, for the relay's end record.
        std::uint64_t dropped = 0;
        // "a-1" to "a-3" are dropped once the loss is reported, which makes 3; when "b" takes the
        // grace over they are delivered and nothing is dropped.
        OnUser([&]() { dropped = m_srv->TextsDropped().connectionEnded; });
        EXPECT_EQ(c.comesBack ? 0u : 3u, dropped);
    }

    INSTANTIATE_TEST_SUITE_P(Engine, WsTranspSrvComeBack,
                             testing::Values(ComeBackCase{"ComesBackWithinTheGrace", 60000, true},
                                             ComeBackCase{"StaysAwayPastTheGrace", 300, false},
                                             ComeBackCase{"NoGrace", 0, false}),
                             [](const testing::TestParamInfo<ComeBackCase>& info) {
                                 return std::string(info.param.name);
                             });

    // How a grace period ends decides a room request that waits on the held texts: dropped with
    // the loss (answered after the loss events) or handed to the client that came back (answered
    // once that client has them).
    enum class GraceEnd
    {
        Overflow,
        Reconnect,
    };

    void PrintTo(GraceEnd end, std::ostream* os) { *os << (end == GraceEnd::Overflow ? "Overflow" : "Reconnect"); }

    class WsTranspSrvRoom : public WsTranspSrvFlow, public testing::WithParamInterface<GraceEnd>
    {
    };

    // Three requests for room: with nothing unsent, with exactly as much unsent as allowed, and
    // with one byte too much, which has to wait until the grace ends.
    TEST_P(WsTranspSrvRoom, HeldTextsCountAndRoomWaitsForTheGracesEnd)
    {
        WsTranspSrvSettings settings = GraceMs(60000);
        settings.m_maxHeldMsgs = 3;
        const int port = StartServer(settings);
        // Nobody connected, no grace: nothing waits.
        OnUser([this]() {
            // The answer has to come after RequestSendRoom has returned, even if there is nothing
            // to wait for; the fixture's "inside a call" line, checked at the end, would show
            // otherwise.
            m_insideCall = true;
            m_srv->RequestSendRoom(0);
            m_insideCall = false;
        });
        ASSERT_TRUE(m_journal.WaitFor("ev room"));

        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        Close(0);
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace(); }));
        // Counted in UTF-8 bytes: this text has 5 characters but 6 bytes, and the next one a
        // single character of 3 bytes.
        SrvSend(L"h\u00e9llo");
        SrvSend(L"\u20ac");
        std::uint64_t unsent = 0;
        OnUser([&]() {
            unsent = m_srv->UnsentBytes();
            m_insideCall = true;
            m_srv->RequestSendRoom(9);  // held: 6 + 3 bytes
            m_insideCall = false;
        });
        EXPECT_EQ(9u, unsent);
        ASSERT_TRUE(WaitForCount("ev room", 2));
        // 9 bytes are held and at most 8 are allowed, so the request stays open. The count is
        // still 2 after the wait below.
        OnUser([this]() { m_srv->RequestSendRoom(8); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(2u, m_journal.With("ev room").size());

        if (GetParam() == GraceEnd::Overflow)
        {
            // The third text, which just fills the bound of 3.
            SrvSend(L"x");
            SrvSend(L"y");  // the fourth: past the bound
            ASSERT_TRUE(WaitForCount("ev room", 3));
            const std::vector<std::string> events = Events();
            // Listening, room, connected, room, error, disconnected, room: the last request is
            // answered after both loss events.
            ASSERT_EQ(7u, events.size());
            EXPECT_EQ("ev error Client error: ", events[4].substr(0, 23));
            EXPECT_EQ("ev state 0 connected=0", events[5]);
            EXPECT_EQ("ev room", events[6]);
        }
        else
        {
            Connect("b", port);
            ASSERT_TRUE(m_journal.WaitFor("b text \u20ac"));
            ASSERT_TRUE(WaitForCount("ev room", 3));
            EXPECT_EQ(std::vector<std::string>({"h\u00e9llo", "\u20ac"}), [this]() {
                std::vector<std::string> out;
                for (const std::string& line : m_journal.With("b text "))
                {
                    out.push_back(line.substr(7));
                }
                return out;
            }());
            // Listening, room, connected, room, room.
            EXPECT_EQ(5u, Events().size());  // nobody heard of the loss
        }
        OnUser([this]() {
            // The unsent bytes at each room event have to be within what the matching request
            // allowed: 0, 9 and 8.
            ASSERT_EQ(3u, m_unsentAtRoom.size());
            EXPECT_EQ(0u, m_unsentAtRoom[0]);
            EXPECT_LE(m_unsentAtRoom[1], 9u);
            EXPECT_LE(m_unsentAtRoom[2], 8u);
        });
        EXPECT_FALSE(m_journal.Contains("ev room inside a call"));
    }

    INSTANTIATE_TEST_SUITE_P(Ends, WsTranspSrvRoom, testing::Values(GraceEnd::Overflow, GraceEnd::Reconnect),
                             [](const testing::TestParamInfo<GraceEnd>& info) {
                                 return info.param == GraceEnd::Overflow ? std::string("Overflow")
                                                                         : std::string("Reconnect");
                             });

    // An engine that reads nothing for a while: the relay's sends, paced by the room requests,
    // never reach the unsent cap, room comes only once the engine reads, and every text arrives in
    // order.
    TEST_F(WsTranspSrvFlow, SendRoomKeepsASlowEnginesBacklogWithinTheMarks)
    {
        constexpr std::size_t c_chars = 60 * 1024;
        // Rounded down to whole texts. The total is well above the high mark set below, so the
        // sender cannot queue it all at once.
        constexpr std::size_t c_count = 48 * c_mib / c_chars;
        const int port = StartServer(GraceMs(5000));
        // Nothing reads from this client until ReadNumberedInOrder, so the server's unsent texts
        // pile up.
        WsTest::RawWsClient engine;
        ASSERT_TRUE(engine.Open(port, 64 * 1024)) << engine.Error();
        ASSERT_TRUE(m_journal.WaitFor("ev state 1 connected=1"));
        m_peerReads = false;
        OnUser([&]() {
            // A plain pointer is enough, as this test keeps the server alive for as long as the
            // sender uses it.
            PelionVdi::Common::WsTranspSrv* srv = m_srv.get();
            m_sender.unsent = [srv]() { return srv->UnsentBytes(); };
            m_sender.send = [srv](const std::wstring& text) { srv->Send(Utils::WstringToUtf8Bytes(text)); };
            m_sender.requestRoom = [srv](std::uint64_t atMost) { srv->RequestSendRoom(atMost); };
            m_sender.count = c_count;
            m_sender.chars = c_chars;
            m_sender.high = 32 * c_mib;
            m_sender.low = 16 * c_mib;
            // Notes whether the engine was reading before the sender goes on, so the note belongs
            // to this very event.
            m_onRoom = [this]() {
                m_readingAtRoom.push_back(m_peerReads.load());
                m_sender.OnRoom();
            };
            m_sender.Pump();
        });
        std::this_thread::sleep_for(c_settle);
        EXPECT_FALSE(m_journal.Contains("ev room"));

        // Set before the first read: the reading can bring a room event at once, which would
        // otherwise be noted as coming too early.
        m_peerReads = true;
        // A fatal failure inside the helper returns from the helper alone; the macro makes it end
        // this test too.
        ASSERT_NO_FATAL_FAILURE(ReadNumberedInOrder(engine, c_count, c_chars));
        // Runs on the user thread because the callbacks write both the sender and the notes there.
        OnUser([&]() { ExpectKeptItsMarks(m_sender, m_readingAtRoom); });
        EXPECT_TRUE(m_journal.With("ev error").empty()) << m_journal.Dump().substr(0, 2000);
        EXPECT_TRUE(SrvConnected());
    }
}  // namespace WsTranspSrvFlowTest
