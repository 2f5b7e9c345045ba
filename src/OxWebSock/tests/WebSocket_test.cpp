#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

#include "OxNet/ListenAddr.h"
#include "Platform/PlatformClock.h"
#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/WsIncomingLimits.h"
#include "OxWebSock/WsThread.h"
#include "OxWebSock/details/SockWrapper.h"
#include "OxWebSock/details/ThreadApi.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/TcpSockets.h"
#include "Utils/StringUtils.h"

#if defined(OX_ASAN)
// OpenSSL keeps a per-thread error queue that it frees when the thread ends through its own thread
// clean-up; a Qt thread still running when OpenSSL's exit clean-up has already run leaves its queue
// behind. A refused TLS handshake fills such queues, so the leak check of this program would fail
// on OpenSSL's own bookkeeping, at random, depending on which thread ends last. Only this program,
// whose tests drive TLS failures, leaves libcrypto's allocations out of the leak check. The runtime
// looks this function up by name, so it must be visible.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\n";
}
#endif

namespace
{
    using OxWebSock::WebSocket;
    using OxWebSock::WebSocketSrv;
    using OxWebSock::WebSockOptions;
    using OxWebSock::WebSockSrvOptions;
    using OxWebSock::WsData;
    using WsTest::Bytes;
    using WsTest::Peer;
    using WsTest::SrvPeer;

    // A server and clients on the user thread, destroyed there in reverse order.
    class WsLoopback : public WsTest::WsFixture
    {
    protected:
        // Before the members go: they belong to the user thread.
        ~WsLoopback() override
        {
            OnUser([this]() {
                Cleanup();
                m_srvPeer.reset();
            });
        }

        // Starts a server and waits until it listens; returns its port.
        int StartServer(const OxWebSock::details::SockSrvSslConfigPtr& ssl = {})
        {
            OnUser([&]() {
                m_srvPeer = std::make_unique<SrvPeer>(m_journal);
                m_srv = std::make_unique<WebSocketSrv>(*m_srvPeer, WebSockSrvOptions(0, "test", ssl));
            });
            EXPECT_TRUE(m_journal.WaitFor("srv listen"));
            return m_srvPeer->m_bound.Port();
        }

        // From the test thread or from the user thread itself.
        WebSocket& StartClient(const std::string& name, const WebSockOptions& options)
        {
            OnUser([&]() {
                m_peers.push_back(std::make_unique<Peer>(m_journal, name));
                m_clients.push_back(std::make_unique<WebSocket>(*m_peers.back(), options));
            });
            return *m_clients.back();
        }

        static WebSockOptions Local(int port, const OxWebSock::details::SockSslConfigPtr& ssl = {})
        {
            return WebSockOptions(OxNet::HostAddr("127.0.0.1", port), ssl);
        }

        void Cleanup()
        {
            m_clients.clear();
            m_extraSrvs.clear();
            if (m_srvPeer)
            {
                m_srvPeer->m_accepted.clear();
            }
            m_srv.reset();
        }

        void ExpectNoWrongThread()
        {
            for (const std::string& line : m_journal.With(""))
            {
                EXPECT_EQ(line.find("wrong thread"), std::string::npos) << line;
            }
        }

        std::unique_ptr<SrvPeer> m_srvPeer;
        std::unique_ptr<WebSocketSrv> m_srv;
        std::vector<std::unique_ptr<Peer>> m_peers;
        std::vector<std::unique_ptr<WebSocket>> m_clients;
        std::vector<std::unique_ptr<SrvPeer>> m_extraPeers;
        std::vector<std::unique_ptr<WebSocketSrv>> m_extraSrvs;
    };

    TEST(WsThread, FinalizeWithoutThreadReportsNothingRan)
    {
        const OxWebSock::WorkStats stats = OxWebSock::FinalizeThreadApi();
        EXPECT_FALSE(stats.m_isInitialized);
        EXPECT_EQ(0u, stats.m_objectsLeft);
        EXPECT_EQ("Srv: 0; RegularWs: 0; IncomingWs: 0\nSendText: n/a\nSendBin: n/a\nRecvText: n/a\nRecvBin: n/a",
                  stats.m_details.ToString());

        OxWebSock::DetailStats details;
        details.m_sendBin.Add(1024);
        details.m_sendBin.Add(2048);
        EXPECT_NE(details.ToString().find("SendBin:  count 2, total 3.0K, avg 1536, min 1024, max 2048"),
                  std::string::npos)
            << details.ToString();
    }

    // Both directions, text and binary, plain and TLS; every event on the user thread.
    class WsExchange : public WsLoopback, public ::testing::WithParamInterface<bool>
    {
    };

    TEST_P(WsExchange, TextAndBinaryBothWays)
    {
        const bool tls = GetParam();
        const int port = StartServer(tls ? OxWebSock::GetDefaultSockSrvSslConfig() : nullptr);
        ASSERT_GT(port, 0);
        EXPECT_EQ("127.0.0.1", m_srvPeer->m_bound.Host());

        WebSocket& cli = StartClient("cli", Local(port, tls ? OxWebSock::GetDefaultSockSslConfig() : nullptr));
        ASSERT_TRUE(m_journal.WaitFor("cli connected"));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));

        OnUser([&]() {
            cli.Send(WsData(std::wstring(L"hello \u00fc\u4e2d")));
            cli.Send(WsData(Bytes({0, 1, 255})));
            m_srvPeer->m_accepted[0]->Send(WsData(std::wstring(L"back")));
            m_srvPeer->m_accepted[0]->Send(WsData(Bytes({7, 8})));
        });
        EXPECT_TRUE(m_journal.WaitFor("in0 text hello \u00fc\u4e2d"));
        EXPECT_TRUE(m_journal.WaitFor("in0 bin 0,1,255"));
        EXPECT_TRUE(m_journal.WaitFor("cli text back"));
        EXPECT_TRUE(m_journal.WaitFor("cli bin 7,8"));

        OnUser([&]() {
            const auto cliAddrs = cli.GetAddrInfo();
            const auto srvAddrs = m_srvPeer->m_accepted[0]->GetAddrInfo();
            ASSERT_TRUE(cliAddrs && srvAddrs);
            EXPECT_EQ(port, cliAddrs->m_remote.Port());
            EXPECT_EQ(cliAddrs->m_local.Port(), srvAddrs->m_remote.Port());
            EXPECT_EQ(WebSocket::sConnected, cli.GetState());
        });

        // The client goes: the accepted side hears of it once.
        OnUser([&]() { m_clients.clear(); });
        EXPECT_TRUE(m_journal.WaitFor("in0 error WsDisconnectedSocketError"));
        OnUser([&]() { Cleanup(); });
        const OxWebSock::WorkStats stats = OxWebSock::FinalizeThreadApi();
        EXPECT_TRUE(stats.m_isInitialized);
        EXPECT_EQ(1u, stats.m_details.m_srv);
        EXPECT_EQ(1u, stats.m_details.m_regularWs);
        EXPECT_EQ(1u, stats.m_details.m_incomingWs);
        EXPECT_EQ(2u, stats.m_details.m_sendText.Count());
        EXPECT_EQ(2u, stats.m_details.m_recvBin.Count());
        EXPECT_EQ(1u, m_journal.With("in0 error ").size() / 2);
        ExpectNoWrongThread();
    }

    // Small messages go out at once: neither end holds them back for Nagle's algorithm.
    TEST_P(WsExchange, BothEndsHaveNagleOff)
    {
        const bool tls = GetParam();
        const int port = StartServer(tls ? OxWebSock::GetDefaultSockSrvSslConfig() : nullptr);
        WebSocket& cli = StartClient("cli", Local(port, tls ? OxWebSock::GetDefaultSockSslConfig() : nullptr));
        ASSERT_TRUE(m_journal.WaitFor("cli connected"));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        int cliPort = 0;
        OnUser([&]() {
            const auto addrs = cli.GetAddrInfo();
            ASSERT_TRUE(addrs);
            cliPort = addrs->m_local.Port();
        });
        ASSERT_GT(cliPort, 0);
        EXPECT_EQ(boost::optional<bool>(true), TestSupport::TcpNoDelay(cliPort, port)) << "client";
        EXPECT_EQ(boost::optional<bool>(true), TestSupport::TcpNoDelay(port, cliPort)) << "accepted";
    }

    INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsExchange, ::testing::Values(false, true),
                             [](const auto& info) { return info.param ? "Wss" : "Ws"; });

    // A connection left pending keeps what its peer sent, and the next handle takes the oldest.
    TEST_F(WsLoopback, PendingConnectionKeepsDataAndOldestIsTakenFirst)
    {
        const int port = StartServer();
        OnUser([&]() { m_srvPeer->m_take = false; });
        WebSocket& a = StartClient("a", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        ASSERT_TRUE(m_journal.WaitFor("srv conn"));
        OnUser([&]() {
            a.Send(WsData(std::wstring(L"early")));
            m_srvPeer->m_take = true;
        });
        StartClient("b", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        // in0 is a's connection (b sends nothing), and nothing a sent while it waited is lost. Whether
        // the text reached the server before the take (then it is delivered ahead of the connected
        // event) depends on the network, so the order is not checked here.
        EXPECT_TRUE(m_journal.WaitFor("in0 text early"));
        EXPECT_FALSE(m_journal.Contains("in1 connected"));
        ExpectNoWrongThread();
    }

    // Objects released just before the thread stops are gone by then, not counted as left.
    TEST_F(WsLoopback, FinalizeRightAfterTheReleasesCountsNothingLeft)
    {
        const int port = StartServer();
        StartClient("a", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        // Some still on their way: their creation and the release cross on the WebSocket thread.
        for (int i = 0; i < 8; ++i)
        {
            StartClient("b" + std::to_string(i), Local(port));
        }
        OnUser([this]() { Cleanup(); });
        const OxWebSock::WorkStats stats = OxWebSock::FinalizeThreadApi();
        EXPECT_TRUE(stats.m_isInitialized);
        EXPECT_EQ(0u, stats.m_objectsLeft);
    }

    // Data of the pending period reaches the new owner before its connected event; an answer sent
    // from there goes out (the connection is open), it is not dropped as a send before connect.
    TEST_F(WsLoopback, AnswerToDataOfThePendingPeriodIsSent)
    {
        const int port = StartServer();
        OnUser([&]() {
            m_srvPeer->m_take = false;
            m_srvPeer->m_echo = true;
        });
        WebSocket& a = StartClient("a", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        ASSERT_TRUE(m_journal.WaitFor("srv conn"));
        OnUser([&]() { a.Send(WsData(std::wstring(L"early"))); });
        // Gives the text time to reach the server's Qt side before the connection is taken.
        Platform::ThreadSleep(200);
        OnUser([&]() {
            m_srvPeer->m_take = true;
            m_srvPeer->m_stallAfterTakeMs = 300;
        });
        StartClient("b", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("in0 text early"));
        EXPECT_TRUE(m_journal.WaitFor("a text echo early")) << m_journal.Dump();
        ExpectNoWrongThread();
    }

    // What a server cannot use is refused with WsInitialError, never an assertion.
    TEST_F(WsLoopback, ServerRefusesAddressesAndSettingsItCannotUse)
    {
        const int port = StartServer();
        auto badSsl = boost::make_shared<OxWebSock::details::SockSrvSslConfig>();
        badSsl->m_error = L"no key";
        const std::vector<std::pair<std::string, WebSockSrvOptions>> cases = {
            {"port out of range", WebSockSrvOptions(70000, "x")},
            {"negative port", WebSockSrvOptions(-1, "x")},
            {"empty address", WebSockSrvOptions(OxNet::HostAddr(), "x")},
            {"host name", WebSockSrvOptions(OxNet::HostAddr("localhost", 0), "x")},
            {"scheme and a host name", WebSockSrvOptions(OxNet::HostAddr("wss://example.org", 443), "x")},
            {"TLS settings that failed", WebSockSrvOptions(0, "x", badSsl)},
            {"port in use", WebSockSrvOptions(port, "x")},
        };
        std::vector<std::unique_ptr<WsTest::Journal>> journals;
        for (const auto& c : cases)
        {
            journals.push_back(std::make_unique<WsTest::Journal>());
            OnUser([&]() {
                m_extraPeers.push_back(std::make_unique<SrvPeer>(*journals.back()));
                m_extraSrvs.push_back(std::make_unique<WebSocketSrv>(*m_extraPeers.back(), c.second));
            });
            EXPECT_TRUE(journals.back()->WaitFor("srv error WsInitialError")) << c.first;
            EXPECT_FALSE(journals.back()->Contains("srv listen")) << c.first;
        }
        // The refused halves are gone: the server that listens is the only object left.
        OnUser([&]() {
            m_extraSrvs.clear();
            Cleanup();
        });
        const OxWebSock::WorkStats stats = OxWebSock::FinalizeThreadApi();
        EXPECT_EQ(1u, stats.m_details.m_srv);
    }

    TEST_F(WsLoopback, RefusedClientReportsOneErrorAndSendBeforeConnectDoesNothing)
    {
        int freePort = 0;
        {
            // A port that was free a moment ago and has no listener now.
            QTcpServer probe;
            ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
            freePort = probe.serverPort();
        }
        WebSocket* pCli = nullptr;
        OnUser([&]() {
            // In one go with the creation: the refusal cannot have arrived yet.
            WebSocket& cli = StartClient("cli", Local(freePort));
            pCli = &cli;
            EXPECT_EQ(WebSocket::sConnecting, cli.GetState());
            cli.Send(WsData(std::wstring(L"too early")));
        });
        WebSocket& cli = *pCli;
        // Qt reports the refusal as an error or as a disconnection, whichever it emits first.
        ASSERT_TRUE(m_journal.WaitForPrefix("cli error text")) << m_journal.Dump();
        OnUser([&]() { EXPECT_EQ(WebSocket::sDisconnected, cli.GetState()); });
        OxWebSock::FinalizeThreadApi();
        OnUser([]() {});
        EXPECT_EQ(2u, m_journal.With("cli").size());  // the error and its text, nothing more
        ExpectNoWrongThread();
    }

    // Objects destroyed before their Qt half exists, right after it exists, and connections one
    // after the other: none of it may end the process or reach a destroyed owner.
    TEST_F(WsLoopback, CreateThenDestroyAndBackToBackConnections)
    {
        const int port = StartServer();
        for (int i = 0; i < 20; ++i)
        {
            OnUser([&]() {
                Peer peer(m_journal, "gone");
                SrvPeer srvPeer(m_journal);
                { WebSocket sock(peer, Local(port)); }
                { WebSocketSrv srv(srvPeer, WebSockSrvOptions(0, "gone")); }
            });
        }
        // Each connection carries its own message there and back before the next one starts.
        OnUser([&]() { m_srvPeer->m_echo = true; });
        for (int i = 0; i < 3; ++i)
        {
            const std::string name = "seq" + std::to_string(i);
            WebSocket& cli = StartClient(name, Local(port));
            ASSERT_TRUE(m_journal.WaitFor(name + " connected"));
            OnUser([&]() { cli.Send(WsData(QString::fromStdString(name).toStdWString())); });
            EXPECT_TRUE(m_journal.WaitFor(name + " text echo " + name)) << m_journal.Dump();
            OnUser([&]() { m_clients.clear(); });
        }
        // The server heard each message once, on a connection of its own.
        for (int i = 0; i < 3; ++i)
        {
            const std::string text = " text seq" + std::to_string(i);
            std::size_t heard = 0;
            for (const std::string& line : m_journal.With("in"))
            {
                heard += line.size() > text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
            }
            EXPECT_EQ(1u, heard) << text;
        }
        OnUser([&]() { Cleanup(); });
        OxWebSock::FinalizeThreadApi();
        OnUser([]() {});
        EXPECT_TRUE(m_journal.With("gone").empty());
        ExpectNoWrongThread();
    }

    // A connection taken by a socket that is destroyed at once is closed, not left pending.
    TEST_F(WsLoopback, ConnectionTakenByADestroyedSocketIsClosed)
    {
        const int port = StartServer();
        OnUser([&]() { m_srvPeer->m_takeAndDrop = true; });
        StartClient("cli", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("srv conn"));
        EXPECT_TRUE(m_journal.WaitForPrefix("cli error text")) << m_journal.Dump();
        OnUser([&]() { m_srvPeer->m_takeAndDrop = false; });
        StartClient("next", Local(port));
        EXPECT_TRUE(m_journal.WaitFor("in0 connected"));
        EXPECT_TRUE(m_journal.With("dropped").empty());
    }

    // Once the owner destroyed its socket, nothing queued for it reaches its observer.
    TEST_F(WsLoopback, DestroyedSocketDropsPendingEvents)
    {
        const int port = StartServer();
        StartClient("cli", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        OnUser([&]() {
            for (int i = 0; i < 200; ++i)
            {
                m_srvPeer->m_accepted[0]->Send(WsData(std::wstring(L"flood")));
            }
        });
        ASSERT_TRUE(m_journal.WaitFor("cli text flood"));
        OnUser([&]() {
            m_clients.clear();
            m_journal.Add("cli destroyed");
        });
        OnUser([&]() { Cleanup(); });
        OxWebSock::FinalizeThreadApi();
        OnUser([]() {});
        const std::vector<std::string> lines = m_journal.With("cli");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("cli destroyed", lines.back());
    }

    // A peer that cannot keep up must not make us hold everything we send it: the socket is closed
    // once the bytes waiting for the peer pass the cap, however many messages they came in, and a
    // peer that reads may take any amount.
    TEST_F(WsLoopback, TooManyUnsentBytesCloseTheSocketWithAnError)
    {
        const int port = StartServer();
        const auto cap = static_cast<std::size_t>(OxWebSock::details::c_maxUnsentBytes);
        // A little under 4 MiB, so that the cap holds 16 messages with their frame headers.
        const std::size_t size = 4 * 1024 * 1024 - 64;
        const std::size_t messagesWithinCap = cap / size;
        ASSERT_EQ(16u, messagesWithinCap);
        const WsData message(Utils::ByteArray(size, 0x55));
        const std::string received = "cli bin " + std::to_string(size) + " bytes";

        // A peer that reads: more than the cap in all, one message at a time.
        StartClient("cli", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        for (std::size_t i = 1; i <= messagesWithinCap + 2; ++i)
        {
            OnUser([&]() { m_srvPeer->m_accepted[0]->Send(message); });
            ASSERT_TRUE(m_journal.WaitForCount(received, i)) << i;
        }
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();

        // A peer that never reads, with a small receive buffer: everything beyond what the system
        // holds for it waits with us.
        WsTest::RawWsClient stalled;
        ASSERT_TRUE(stalled.Open(port, 4096)) << stalled.Error();
        ASSERT_TRUE(m_journal.WaitFor("in1 connected"));
        std::size_t sent = 0;
        while (m_journal.With("in1 error").empty() && sent < 3 * messagesWithinCap)
        {
            OnUser([&]() { m_srvPeer->m_accepted[1]->Send(message); });
            ++sent;
        }
        ASSERT_TRUE(m_journal.WaitFor("in1 error SocketResourceError")) << m_journal.Dump();
        // Not before the cap could be passed.
        EXPECT_GT(sent, messagesWithinCap);
        const std::string textHead = "in1 error text Too many unsent bytes: ";
        ASSERT_TRUE(m_journal.WaitForPrefix(textHead)) << m_journal.Dump();
        const std::vector<std::string> text = m_journal.With(textHead);
        ASSERT_EQ(1u, text.size()) << m_journal.Dump();
        EXPECT_GT(std::stoull(text[0].substr(textHead.size())), cap);
        // The reading peer was not touched.
        OnUser([&]() { m_srvPeer->m_accepted[0]->Send(WsData(std::wstring(L"still open"))); });
        EXPECT_TRUE(m_journal.WaitFor("cli text still open"));
        EXPECT_TRUE(m_journal.With("cli error").empty());
    }

    // What a peer sends may make us hold at most the incoming limit: a message within it arrives
    // whole however it is split into frames; a frame announced above it is refused from its header,
    // before its payload comes; fragments that add up to more are refused at the one that passes
    // the limit. A refusal closes the connection with 1009 (too big) and delivers nothing.
    TEST_F(WsLoopback, IncomingMessagesAboveTheLimitAreRefused)
    {
        const int port = StartServer();
        const auto limit = static_cast<std::size_t>(OxWebSock::c_defaultMaxIncomingBytes);
        const std::string mebibyte(1024 * 1024, 'z');
        ASSERT_EQ(0u, limit % mebibyte.size());
        // limit bytes in frames of 1 MiB; the last one final when fin.
        const auto fragmentsUpToTheLimit = [&](WsTest::RawWsClient& peer, bool fin) {
            bool ok = true;
            const std::size_t frames = limit / mebibyte.size();
            for (std::size_t i = 0; i < frames; ++i)
            {
                ok = ok && peer.SendFrame(i == 0 ? 0x2 : 0x0, fin && i + 1 == frames, mebibyte);
            }
            return ok;
        };
        constexpr int c_accepted = 0;
        const struct
        {
            const char* name;
            std::function<bool(WsTest::RawWsClient&)> send;
            int closeCode;             // c_accepted: the message is delivered
            std::string delivered;     // the peer's line without its name
        } cases[] = {
            {"text in three fragments",
             [](WsTest::RawWsClient& peer) {
                 return peer.SendFrame(0x1, false, "hel") && peer.SendFrame(0x0, false, "lo") &&
                        peer.SendFrame(0x0, true, " there");
             },
             c_accepted, " text hello there"},
            {"binary fragments adding up to the limit", [&](WsTest::RawWsClient& peer) { return fragmentsUpToTheLimit(peer, true); },
             c_accepted, " bin " + std::to_string(limit) + " bytes"},
            {"the header of a frame a byte above the limit",
             [&](WsTest::RawWsClient& peer) { return peer.SendFrame(0x2, true, "", limit + 1); }, 1009, ""},
            {"binary fragments passing the limit by a byte",
             [&](WsTest::RawWsClient& peer) { return fragmentsUpToTheLimit(peer, false) && peer.SendFrame(0x0, true, "z"); },
             1009, ""},
        };
        int index = 0;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string in = "in" + std::to_string(index++);
            WsTest::RawWsClient peer;
            ASSERT_TRUE(peer.Open(port)) << peer.Error();
            ASSERT_TRUE(m_journal.WaitFor(in + " connected"));
            ASSERT_TRUE(c.send(peer)) << peer.Error();
            if (c.closeCode == c_accepted)
            {
                EXPECT_TRUE(m_journal.WaitFor(in + c.delivered)) << m_journal.Dump();
            }
            else
            {
                EXPECT_EQ(c.closeCode, peer.WaitForClose()) << peer.Error();
                EXPECT_TRUE(m_journal.With(in + " text").empty());
                EXPECT_TRUE(m_journal.With(in + " bin").empty());
            }
        }
        ExpectNoWrongThread();
    }

    // Every close says its cause, in the error the owner hears and in the log: the code and reason
    // of the close and which side began it (a message above the incoming limit is refused by us
    // with 1009, and the limits are named), or that the connection ended without a close.
    TEST_F(WsLoopback, EveryCloseSaysItsCodeItsReasonAndWhichSideClosed)
    {
        const auto capture = WsTest::LockedCapture::Install();
        const int port = StartServer();
        const std::string limit = std::to_string(OxWebSock::c_defaultMaxIncomingBytes);
        // A close frame of the peer's: the code big-endian, then the reason.
        const auto closeFrame = [](int code, const std::string& reason) {
            return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
        };
        const struct
        {
            const char* name;
            std::function<bool(WsTest::RawWsClient&)> act;
            std::string text;  // the error's text
            const char* level;  // of the log record
        } cases[] = {
            {"a message above the limit",
             [](WsTest::RawWsClient& peer) {
                 return peer.SendFrame(0x1, true, "", OxWebSock::c_defaultMaxIncomingBytes + 1) &&
                        peer.WaitForClose() == 1009;
             },
             "Socket disconnected: closed by us with 1009 (Maximum framesize exceeded.): a message of the peer passed "
             "the limit of " + limit + " bytes, or a frame that of " + limit + " bytes; the peer was told 1009",
             "Warning"},
            {"the peer's own close",
             [&](WsTest::RawWsClient& peer) { return peer.SendFrame(0x8, true, closeFrame(4000, "bye")); },
             "Socket disconnected: closed by the peer with 4000 (bye)", "Warning"},
            {"the peer's normal close",
             [&](WsTest::RawWsClient& peer) { return peer.SendFrame(0x8, true, closeFrame(1000, "")); },
             "Socket disconnected: closed by the peer with 1000 ()", "Info"},
            {"no close at all",
             [](WsTest::RawWsClient& peer) {
                 ::shutdown(peer.Fd(), SHUT_RDWR);
                 return true;
             },
             "The remote host closed the connection: no close handshake (the connection ended)", "Warning"},
        };
        int index = 0;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string in = "in" + std::to_string(index++);
            WsTest::RawWsClient peer;
            ASSERT_TRUE(peer.Open(port)) << peer.Error();
            ASSERT_TRUE(m_journal.WaitFor(in + " connected"));
            ASSERT_TRUE(c.act(peer)) << peer.Error();
            ASSERT_TRUE(m_journal.WaitFor(in + " error text " + c.text)) << m_journal.Dump();
            EXPECT_EQ(1u, m_journal.With(in + " error ").size() / 2);
            std::size_t records = 0;
            for (const std::wstring& text : capture->Texts())
            {
                // "<level>|R.OxWebSock.QSock-<n>|<text>"
                const std::wstring head = QString::fromLatin1(c.level).toStdWString() + L"|R.OxWebSock.QSock";
                const std::wstring tail = L"|" + QString::fromStdString(c.text).toStdWString();
                records += text.rfind(head, 0) == 0 && text.size() > tail.size() &&
                                   text.compare(text.size() - tail.size(), tail.size(), tail) == 0
                               ? 1
                               : 0;
            }
            EXPECT_EQ(1u, records) << c.text;
        }
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
    }

    TEST_F(WsLoopback, DestroyingTheServerLeavesTakenConnectionsWorking)
    {
        const int port = StartServer();
        WebSocket& cli = StartClient("cli", Local(port));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        ASSERT_TRUE(m_journal.WaitFor("cli connected"));
        OnUser([&]() { m_srv.reset(); });
        OnUser([&]() { cli.Send(WsData(std::wstring(L"still here"))); });
        EXPECT_TRUE(m_journal.WaitFor("in0 text still here"));
    }

    // Only the local engine may talk to the server: a web page's origin is refused.
    TEST_F(WsLoopback, HttpOriginIsRefusedFileOriginIsNot)
    {
        const int port = StartServer();
        WebSockOptions page = Local(port);
        page.m_headers["Origin"] = "http://evil.example";
        StartClient("page", page);
        WebSockOptions file = Local(port);
        file.m_headers["Origin"] = "null";
        StartClient("file", file);
        ASSERT_TRUE(m_journal.WaitFor("file connected"));
        ASSERT_TRUE(m_journal.WaitForPrefix("page error text")) << m_journal.Dump();
        EXPECT_FALSE(m_journal.Contains("page connected"));
        EXPECT_EQ(1u, m_journal.With("srv conn").size());
    }

    // Web pages pass only when listed. "null" (a file page, or a sandboxed iframe of any page) and
    // other non-web origins pass only where the peer's process is checked, or when listed.
    TEST(WsOrigin, OnlyListedWebOriginsPass)
    {
        using OxWebSock::details::IsOriginAllowed;
        const std::vector<std::string> allowed =
            OxWebSock::details::ParseAllowedOrigins(" http://localhost:8080/ ,, https://app.example ");
        ASSERT_EQ(2u, allowed.size());
        const struct
        {
            const char* origin;
            bool passChecked;    // the server checks the peer's process
            bool passUnchecked;  // the peer check is off
        } cases[] = {
            {"", true, true},
            {"null", true, false},
            {"NULL", true, false},
            {"file://", true, false},
            {"chrome-extension://abc", true, false},
            {"http://evil.example", false, false},
            {"HTTPS://evil.example", false, false},
            {"http://127.0.0.1", false, false},
            {"http://localhost:8080", true, true},
            {"HTTP://LOCALHOST:8080/", true, true},
            {"https://app.example", true, true},
            {"https://app.example.evil", false, false},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.passChecked, IsOriginAllowed(c.origin, allowed, true)) << c.origin;
            EXPECT_EQ(c.passUnchecked, IsOriginAllowed(c.origin, allowed, false)) << c.origin;
        }
        // Listing "null" lets it pass without the peer check.
        EXPECT_TRUE(IsOriginAllowed("null", OxWebSock::details::ParseAllowedOrigins("null"), false));
    }

    TEST_F(WsLoopback, TlsClientThatProcessesErrorsRefusesTheSelfSignedServer)
    {
        const int port = StartServer(OxWebSock::GetDefaultSockSrvSslConfig());
        auto strict = OxWebSock::GetDefaultSockSslConfig();
        strict->m_errorHandling = OxWebSock::details::WsSslErrorHandling(OxWebSock::details::WsSslErrorHandling::Process);
        StartClient("cli", Local(port, strict));
        ASSERT_TRUE(m_journal.WaitFor("cli error SslHandshakeFailedError"));
        EXPECT_FALSE(m_journal.Contains("cli connected"));
    }

    TEST(WsSendCount, WideTextBecomesWhatQtWouldMakeOfIt)
    {
        const std::wstring cases[] = {
            std::wstring(),
            L"{\"type\":\"recv\"}",
            L"\u00e9\u20ac\uffff",
            std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"x" + std::wstring(1, static_cast<wchar_t>(0x10FFFF)),
            std::wstring(1, static_cast<wchar_t>(0xD800)) + L"y",  // a lone surrogate stays as it is
            std::wstring(1, static_cast<wchar_t>(0x110000)),        // beyond Unicode: split all the same
        };
        for (const std::wstring& text : cases)
        {
            const QString expected = QString::fromStdWString(text);
            const QString made = OxWebSock::details::WideToQString(text);
            EXPECT_EQ(expected.size(), made.size()) << text.size() << " characters";
            EXPECT_TRUE(expected == made) << text.size() << " characters";
        }
    }

    // A received text goes on as UTF-8 bytes: those of the wide text that was made of it before,
    // so that what the relay passes on is the same, a lone surrogate as U+FFFD included.
    TEST(WsReceivedText, BecomesTheUtf8OfItsWideForm)
    {
        const QChar high(static_cast<char16_t>(0xD83D));
        const QChar low(static_cast<char16_t>(0xDE00));
        const QString cases[] = {
            QString(),
            QStringLiteral("plain ascii"),
            QString::fromUtf8("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5"),
            QString::fromUtf8("a\xF0\x9F\x98\x80" "b"),        // a pair: 4 bytes
            QString(high),                                        // lone high surrogate at the end
            QString(high) + QStringLiteral("x"),                  // lone high surrogate before a letter
            QString(low) + QString(high),                         // reversed pair: two lone halves
            QString(high) + QString(high) + QString(low),         // a lone half, then a pair
            QString(static_cast<QChar>(0xFFFF)) + QString(static_cast<QChar>(0xFEFF)),
        };
        for (const QString& text : cases)
        {
            const Utils::ByteArray made = OxWebSock::details::QStringToUtf8(text);
            const std::string expected = Utils::WstringToUtf8(text.toStdWString());
            EXPECT_EQ(expected, made.IsEmpty() ? std::string()
                                               : std::string(reinterpret_cast<const char*>(made.GetConstData()),
                                                             made.Size()))
                << text.size() << " units";
        }
    }

    TEST(WsUrl, ClientUrlFromAddress)
    {
        using OxWebSock::details::AddressToQUrl;
        const std::map<std::string, std::string> none;
        EXPECT_EQ("wss://127.0.0.1:8080?a=b",
                  AddressToQUrl(OxNet::HostAddr("wss://127.0.0.1", 8080), false, {{"a", "b"}}).toString().toStdString());
        EXPECT_EQ("ws://127.0.0.1:80", AddressToQUrl(OxNet::HostAddr("127.0.0.1", 80), false, none).toString().toStdString());
        EXPECT_EQ("wss://127.0.0.1", AddressToQUrl(OxNet::HostAddr("127.0.0.1", 0), true, none).toString().toStdString());
        EXPECT_EQ("ws://h?a=1&b=2",
                  AddressToQUrl(OxNet::HostAddr("h", 0), false, {{"b", "2"}, {"a", "1"}}).toString().toStdString());
    }
}  // namespace
