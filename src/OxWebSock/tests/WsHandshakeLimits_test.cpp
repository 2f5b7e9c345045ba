// What a peer that never finishes its handshake may hold: each phase (TLS, then the WebSocket
// handshake) is closed after its time-out, and connections beyond the cap are closed at accept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QSslSocket>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogTestCapture.h"
#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TcpSockets.h"

namespace
{
    // A plain TCP connection to 127.0.0.1:port that the test drives by hand.
    class RawTcp
    {
    public:
        explicit RawTcp(int port)
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        }
        ~RawTcp()
        {
            if (m_fd >= 0)
            {
                ::close(m_fd);
            }
        }
        RawTcp(const RawTcp&) = delete;
        RawTcp& operator=(const RawTcp&) = delete;

        bool Connected() const { return m_connected; }
        bool Send(const std::string& bytes) { return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }

        // Whether the server ended the connection within the guard (what it sent first is skipped).
        bool ClosedByServer(std::chrono::milliseconds guard)
        {
            const auto deadline = std::chrono::steady_clock::now() + guard;
            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p = {m_fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                {
                    return false;
                }
                char buf[512];
                if (::recv(m_fd, buf, sizeof buf, 0) <= 0)
                {
                    return true;
                }
            }
        }

    private:
        int m_fd = -1;
        bool m_connected = false;
    };

    class WsHandshakeLimits : public WsTest::WsServerFixture
    {
    protected:
        int StartServer(bool tls, int timeoutMs, std::size_t cap)
        {
            OxWebSock::WebSockSrvOptions options(0, "limits", tls ? OxWebSock::GetDefaultSockSrvSslConfig() : nullptr);
            options.m_handshakeTimeoutMs = timeoutMs;
            options.m_maxInHandshake = cap;
            return WsServerFixture::StartServer(options);
        }
    };

    // A WebSocket client's opening request, written by hand on a connected socket.
    bool SendUpgradeRequest(int fd)
    {
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }

    // Far beyond the short time-out the tests set; only keeps a broken run from hanging.
    constexpr std::chrono::milliseconds c_closeGuard{30000};

    TEST_F(WsHandshakeLimits, StalledHandshakesAreClosedAfterTheTimeOut)
    {
        const struct
        {
            const char* name;
            bool tls;
            std::string sent;  // after TCP (and TLS) is up
        } cases[] = {
            {"ws, silent", false, ""},
            {"ws, part of the request", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"},
            {"wss, silent before TLS", true, ""},
            {"wss, silent after TLS", true, ""},
            {"wss, part of the request after TLS", true, "GET / HTTP/1.1\r\n"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const bool afterTls = c.tls && std::string(c.name).find("after TLS") != std::string::npos;
            if (!afterTls)
            {
                RawTcp peer(StartServer(c.tls, 300, 8));
                ASSERT_TRUE(peer.Connected());
                ASSERT_TRUE(c.sent.empty() || peer.Send(c.sent));
                EXPECT_TRUE(peer.ClosedByServer(c_closeGuard));
            }
            else
            {
                // The phase after TLS is reached only by a TLS handshake that ends within the
                // server's limit, the same for each phase; a loaded machine (a sanitizer build beside
                // other tests) may take longer than 300 ms for it. The limit is then raised, each try
                // said, until the handshake has come through.
                std::string tries;
                bool encrypted = false;
                for (int limitMs = 300; !encrypted && limitMs <= 19200; limitMs *= 4)
                {
                    const int port = StartServer(c.tls, limitMs, 8);
                    QSslSocket peer;
                    peer.setPeerVerifyMode(QSslSocket::VerifyNone);
                    const auto began = std::chrono::steady_clock::now();
                    peer.connectToHostEncrypted("127.0.0.1", static_cast<quint16>(port));
                    encrypted = peer.waitForEncrypted(static_cast<int>(c_closeGuard.count()));
                    if (!encrypted)
                    {
                        tries += " server's limit " + std::to_string(limitMs) + " ms: not through after " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - began)
                                                    .count()) +
                                 " ms (" + peer.errorString().toStdString() + ");";
                        continue;
                    }
                    if (!c.sent.empty())
                    {
                        peer.write(c.sent.data(), static_cast<qint64>(c.sent.size()));
                        peer.flush();
                    }
                    EXPECT_TRUE(peer.state() == QAbstractSocket::UnconnectedState ||
                                peer.waitForDisconnected(static_cast<int>(c_closeGuard.count())))
                        << "the server's limit: " << limitMs << " ms; the connection is still "
                        << (peer.state() == QAbstractSocket::ConnectedState ? "connected" : "closing") << " after "
                        << c_closeGuard.count() << " ms";
                }
                ASSERT_TRUE(encrypted) << "the TLS handshake never came through within the server's limit:" << tries;
            }
            EXPECT_TRUE(m_journal.With("srv conn").empty()) << m_journal.Dump();
        }
    }

    // A failed accept (here: no descriptor left) is logged, and accepting goes on afterwards.
    TEST_F(WsHandshakeLimits, FailedAcceptIsLoggedAndAcceptingGoesOn)
    {
#if defined(OX_ASAN)
        // The sanitizers' own checks open descriptors and misreport once none is left.
        GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
        OX_TEST_NEEDS_OWN_PROCESS("it lowers the process's descriptor limit, which every thread meets");
        const auto capture = OxLogV2Test::CaptureAll();
        const int port = StartServer(false, 60000, 8);
        const int client = TestSupport::ConnectWithNoDescriptorLeft(port, []() {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails at least once
        });
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SendUpgradeRequest(client));
        EXPECT_TRUE(m_journal.WaitFor("in0 connected")) << m_journal.Dump();
        ::close(client);
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"Accept failed: Too many open files (a shortage)"));
    }

    std::size_t CountWith(const std::vector<std::wstring>& texts, const std::wstring& part)
    {
        return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::wstring& t) {
            return t.find(part) != std::wstring::npos;
        }));
    }

    double ProcessCpuSeconds()
    {
        rusage usage = {};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    // Waits until a record holds part; false at a guard far beyond the second an episode's end takes.
    bool WaitForRecord(WsTest::LockedCapture& capture, const std::wstring& part)
    {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (CountWith(capture.Texts(), part) == 0)
        {
            if (std::chrono::steady_clock::now() > guard)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Once a listener has accepted a connection, a failed accept still pauses accepting instead of
    // spinning on the readable socket: one record when it starts, one once accepting has worked
    // for a second, and next to no CPU meanwhile.
    TEST_F(WsHandshakeLimits, FailedAcceptAfterAnAcceptedConnectionPausesWithOneRecord)
    {
#if defined(OX_ASAN)
        GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
        OX_TEST_NEEDS_OWN_PROCESS("it lowers the process's descriptor limit, which every thread meets");
        const auto capture = WsTest::LockedCapture::Install();
        const int port = StartServer(false, 60000, 8);
        WsTest::RawWsClient first;
        ASSERT_TRUE(first.Open(port)) << first.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected")) << m_journal.Dump();

        constexpr double c_tightSeconds = 2.5;
        double cpuWhileTight = 0;
        const int client = TestSupport::ConnectWithNoDescriptorLeft(port, [&]() {
            const double before = ProcessCpuSeconds();
            std::this_thread::sleep_for(std::chrono::duration<double>(c_tightSeconds));
            cpuWhileTight = ProcessCpuSeconds() - before;
        });
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SendUpgradeRequest(client));
        // Taken within the longest pause once descriptors are free again.
        EXPECT_TRUE(m_journal.WaitFor("in1 connected")) << m_journal.Dump();
        ::close(client);

        // A spinning listener burns a whole core; the pauses (100 ms doubling to 1 s) wake it
        // about five times. The bound only tells the two apart, on a loaded machine too.
        EXPECT_LT(cpuWhileTight, 0.5 * c_tightSeconds);
        EXPECT_TRUE(WaitForRecord(*capture, L"Accepting again after "));
        EXPECT_EQ(1u, CountWith(capture->Texts(), L"Accept failed: Too many open files (a shortage)"));
        EXPECT_EQ(1u, CountWith(capture->Texts(), L"Accepting again after "));
    }

    // One descriptor left, and outsiders the peer check refuses, each replaced once it is closed:
    // every accept takes the last descriptor and the next fails until the refusal gives it back.
    // Accepting works and fails by turns many times a second, yet the accept records come at most
    // one a second, with the counts.
    TEST_F(WsHandshakeLimits, AcceptsThatFailAndWorkByTurnsWriteAtMostOneRecordASecond)
    {
#if defined(OX_ASAN)
        GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
        OX_TEST_NEEDS_OWN_PROCESS("it lowers the process's descriptor limit, which every thread meets");
        const auto capture = WsTest::LockedCapture::Install();
        TestSupport::ChildProcess engine({"/bin/sleep", "60"});
        ASSERT_TRUE(engine.Started());
        OxWebSock::WebSockSrvOptions options(0, "flap");
        options.m_peerRoot = std::make_shared<OxWebSock::PeerRoot>();
        options.m_peerRoot->Set(engine.Pid());
        const int port = WsServerFixture::StartServer(options);
        // Started before the limit is lowered, which it does not inherit, and held until every
        // descriptor but one is taken. A group of its own, so that the test ends it whole.
        TestSupport::ScratchDir dir("ws-accept-flap");
        const std::string go = (dir.Path() / "go").string();
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        TestSupport::ChildProcess outsider(
            {"/usr/bin/setsid", "/bin/bash", "-c",
             "echo started; read -r _ <'" + go + "'; while :; do exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                 " && read -r -u 3 _; exec 3<&-; done 2>/dev/null"});
        ASSERT_TRUE(outsider.Started());
        const WsTest::GroupKill groupKill{outsider.Pid()};
        ASSERT_EQ("started", outsider.ReadLine(30000).value_or("none"));

        // Every descriptor below the limit in use but one: the holes below the highest open one
        // filled, the one above it left free.
        rlimit saved = {};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
        int highest = 0;
        for (int fd = 0; fd < 65536 && static_cast<rlim_t>(fd) < saved.rlim_cur; ++fd)
        {
            highest = ::fcntl(fd, F_GETFD) != -1 ? fd : highest;
        }
        std::vector<int> fillers;
        int spare = -1;
        while ((spare = ::dup(0)) >= 0 && spare <= highest)
        {
            fillers.push_back(spare);
        }
        ASSERT_GE(spare, 0);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(spare + 1);
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
        ::close(spare);
        // The FIFO's writer takes the free descriptor for a moment.
        std::ofstream(go) << "go\n";
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ::kill(-outsider.Pid(), SIGKILL);
        for (const int fd : fillers)
        {
            ::close(fd);
        }
        // The episode's end comes a second after the last failure.
        EXPECT_TRUE(WaitForRecord(*capture, L"Accepting again after "));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        std::size_t failures = 0;
        std::size_t records = 0;
        std::uint64_t acceptedBetween = 0;
        const std::wregex end(LR"(Accepting again after \d+ failed tries in \d+ ms \((\d+) connections accepted)");
        for (const std::wstring& text : capture->Texts())
        {
            std::wsmatch m;
            if (std::regex_search(text, m, end))
            {
                acceptedBetween = std::stoull(m[1].str());
            }
            const bool first = text.find(L"Accept failed: Too many open files (a shortage)") != std::wstring::npos;
            failures += first ? 1 : 0;
            records += first || text.find(L"Accept still failing: ") != std::wstring::npos ||
                               text.find(L"Accepting again after ") != std::wstring::npos
                           ? 1
                           : 0;
        }
        EXPECT_GE(failures, 1u) << "accepting failed meanwhile";
        // Accepting worked between failures again and again: the old way, an episode each time.
        EXPECT_GE(acceptedBetween, 5u);
        // At least a second apart, from the first failure to the episode's end.
        EXPECT_LE(records, static_cast<std::size_t>(seconds) + 1) << seconds << " s";
        EXPECT_EQ(1u, CountWith(capture->Texts(), L"Accepting again after ")) << "the episode's end, with its counts";
    }

    // A full handshake has the same time to finish as a stalled one and is not cut short.
    TEST_F(WsHandshakeLimits, FinishedHandshakeOutlivesTheTimeOut)
    {
        const int port = StartServer(false, 300, 8);
        WsTest::RawWsClient slow;
        ASSERT_TRUE(slow.Open(port)) << slow.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        // Twice the time-out: a socket still counted in its handshake would be closed by now.
        RawTcp stalled(port);
        ASSERT_TRUE(stalled.ClosedByServer(c_closeGuard));
        RawTcp again(port);
        ASSERT_TRUE(again.ClosedByServer(c_closeGuard));
        ASSERT_TRUE(slow.SendFrame(0x1, true, "still here")) << slow.Error();
        EXPECT_TRUE(m_journal.WaitFor("in0 text still here")) << m_journal.Dump();
    }

    // Beyond the cap a new connection is closed at once; those in their handshake are kept until
    // their time-out, and once they are gone a connection is accepted again.
    TEST_F(WsHandshakeLimits, ConnectionsBeyondTheCapAreClosedAtAccept)
    {
        constexpr std::size_t c_cap = 3;
        const int port = StartServer(false, 60000, c_cap);
        std::vector<std::unique_ptr<RawTcp>> stalled;
        for (std::size_t i = 0; i < c_cap; ++i)
        {
            stalled.push_back(std::make_unique<RawTcp>(port));
            ASSERT_TRUE(stalled.back()->Connected());
        }
        RawTcp beyond(port);
        ASSERT_TRUE(beyond.Connected());
        EXPECT_TRUE(beyond.ClosedByServer(c_closeGuard));
        EXPECT_FALSE(stalled.front()->ClosedByServer(std::chrono::milliseconds(0)));

        stalled.clear();
        // The server learns of the three closes on its own time, which on a loaded machine can
        // outlast any fixed number of quick attempts: try until it has, within a safety limit.
        bool opened = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!opened && std::chrono::steady_clock::now() < deadline)
        {
            WsTest::RawWsClient late;
            opened = late.Open(port);
            if (opened)
            {
                EXPECT_TRUE(m_journal.WaitFor("in0 connected"));
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(opened);
    }
}  // namespace
