// The TCP echo server and the TCP-echo test transport of the media host, with real TCP clients on
// loopback (plain blocking sockets on test threads).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/WsTranspTcpTest.h"
#include "PelionVdi/Extras/TcpEchoServer.h"
#include "PelionVdi/tests/LockedLogCapture.h"
#include "TestSupport/PollUntil.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// A named namespace: the test files of the program compile together in batches.
namespace TcpEchoTests
{
    // Guards against a hang only; nothing here measures speed.
    constexpr std::chrono::seconds c_hangGuard{30};

    // False means the condition still did not hold after the 30 s guard, so callers wrap this in
    // an EXPECT or ASSERT.
    bool WaitFor(const std::function<bool()>& cond)
    {
        return TestSupport::PollUntil(cond, c_hangGuard);
    }

    // Bytes that depend on position and seed, so lost, swapped or foreign data changes the
    // comparison. The i / 7 term stops a repeat every 256 bytes: with seed 0, byte 0 is 0 but byte
    // 256 is 36. The whole pattern repeats only after 1792 bytes, which does not divide 65536, so
    // swapped 64 KiB blocks show up too.
    std::string Pattern(std::size_t size, unsigned seed)
    {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
        {
            s[i] = static_cast<char>((i * 131 + i / 7 + seed * 17) & 0xff);
        }
        return s;
    }

    // Port 0 makes bind choose a free port. The port is cut to 16 bits here, so pass 0 to 65535.
    sockaddr_in Loopback(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    // A blocking TCP client on 127.0.0.1 with generous time-outs.
    class Client
    {
    public:
        // Never throws on a failed connect; the caller asks Connected(). The time-outs are set
        // before connect because on Linux the send time-out bounds connect as well.
        explicit Client(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            timeval tv{};
            tv.tv_sec = c_hangGuard.count();
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            const sockaddr_in addr = Loopback(port);
            m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        }
        ~Client() { Close(); }
        // The object owns its descriptor, and a copy would close the same number a second time.
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        bool Connected() const { return m_connected; }

        bool SendAll(const std::string& data)
        {
            std::size_t done = 0;
            while (done < data.size())
            {
                // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a
                // send to a connection the server has closed would raise SIGPIPE and end the test
                // process.
                const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        }

        // Exactly n bytes, or fewer when the connection ended or the time-out passed.
        std::string Receive(std::size_t n)
        {
            std::string data(n, '\0');
            std::size_t done = 0;
            while (done < n)
            {
                const ssize_t got = ::recv(m_fd, &data[done], n - done, 0);
                // 0 is the peer's orderly end, -1 an error or a passed time-out; both end the loop
                // with what has arrived so far.
                if (got <= 0)
                {
                    break;
                }
                done += static_cast<std::size_t>(got);
            }
            // Drops the zero filler, so a short answer compares as short: 3 of 5 bytes give a
            // string of length 3.
            data.resize(done);
            return data;
        }

        // Sends data from a thread of its own while receiving, so that neither side's buffers
        // need to hold all of it.
        std::string Echo(const std::string& data)
        {
            bool sent = false;
            std::thread writer([&]() { sent = SendAll(data); });
            std::string back = Receive(data.size());
            // The join must come before sent is read, since the writer sets it without a lock. If
            // the echo stalls, the send time-out still lets the writer finish.
            writer.join();
            EXPECT_TRUE(sent);
            return back;
        }

        void Close()
        {
            if (m_fd >= 0)
            {
                ::close(m_fd);
                // Makes a second call harmless: the destructor closes again after an explicit
                // Close, and by then the number could belong to another socket.
                m_fd = -1;
            }
        }

    private:
        int m_fd;
        bool m_connected = false;
    };

    // A port that was free a moment ago.
    int FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bound with port 0, after which getsockname overwrites addr with the port the system
        // chose.
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof(addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    // The test body runs on the gtest thread, while the echo server and the transport live on
    // m_thread. They are created, queried and destroyed there through OnThread.
    class EchoFixture : public testing::Test
    {
    protected:
        EchoFixture()
            : m_capture(PelionVdiTest::CaptureAllLocked()),
              m_log(OxLogV2::RootNode(), "EchoTest"),
              m_thread("EchoTest", Platform::Thread::NormalPriority, true, true, 0)
        {
        }

        ~EchoFixture() override
        {
            // Both objects must go on the thread they work on; left to the member destructors,
            // they would be destroyed on the gtest thread.
            OnThread([this]() {
                m_echo.reset();
                m_transp.reset();
            });
        }

        // Returns only after fn has run, so callers may capture locals by reference and read the
        // results right afterwards without a lock.
        void OnThread(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // An echo server on the test thread; returns its port (-1 without listener).
        int StartEcho(int port)
        {
            int bound = -1;
            OnThread([&]() {
                // The new server is built before the assignment destroys the previous one, so a
                // server still in m_echo holds its port during this construction.
                m_echo = std::make_unique<PelionVdi::Extras::TcpEchoServer>(m_log, port);
                if (!m_echo->Address().IsEmpty())
                {
                    bound = m_echo->Address().Port();
                }
            });
            return bound;
        }

        std::size_t Connections()
        {
            std::size_t n = 0;
            OnThread([&]() { n = m_echo->ConnectionCount(); });
            return n;
        }

        // The port of the record "Listening on ...", 0 when there is none.
        int LoggedListenPort()
        {
            const std::wstring prefix = L"|Listening on Host: 127.0.0.1 Service:  Port: ";
            for (const std::wstring& text : m_capture->Texts())
            {
                // The first matching record wins, so this suits tests that start one listener.
                // stoi reads the digits after the prefix.
                const std::wstring::size_type at = text.find(prefix);
                if (at != std::wstring::npos)
                {
                    return std::stoi(text.substr(at + prefix.size()));
                }
            }
            return 0;
        }

        boost::shared_ptr<PelionVdiTest::LockedCollector> m_capture;
        OxLogV2::Log m_log;
        iCore::MsgThread m_thread;
        std::unique_ptr<PelionVdi::Extras::TcpEchoServer> m_echo;            // the test thread's
        std::unique_ptr<PelionVdi::Common::WsTranspTcpTest> m_transp;        // the test thread's
    };

    TEST_F(EchoFixture, EachClientGetsExactlyItsOwnBytesBack)
    {
        const int port = StartEcho(0);
        ASSERT_GT(port, 0);
        EXPECT_EQ(port, LoggedListenPort());
        OnThread([this]() { EXPECT_EQ("127.0.0.1", m_echo->Address().Host()); });

        // Several connections at once, with blocks far beyond any socket buffer.
        const std::size_t sizes[] = {1, 65536, 3 * 1024 * 1024 + 7};
        std::vector<std::thread> clients;
        std::vector<std::string> results(3);
        for (unsigned i = 0; i < 3; ++i)
        {
            // i is captured by value because the loop goes on changing it. Each thread writes only
            // its own element of the presized results, so no lock is needed.
            clients.emplace_back([&, i]() {
                Client client(port);
                EXPECT_TRUE(client.Connected());
                // Two rounds: the echo of one connection keeps its order across blocks.
                results[i] = client.Echo(Pattern(sizes[i], i)) + client.Echo(Pattern(100, i + 10));
            });
        }
        for (std::thread& t : clients)
        {
            t.join();
        }
        for (unsigned i = 0; i < 3; ++i)
        {
            // A plain comparison instead of EXPECT_EQ, which would print megabytes on a mismatch.
            EXPECT_TRUE(results[i] == Pattern(sizes[i], i) + Pattern(100, i + 10)) << "client " << i;
        }
    }

    TEST_F(EchoFixture, ClosedConnectionIsDroppedAndTheOthersGoOn)
    {
        const int port = StartEcho(0);
        ASSERT_GT(port, 0);
        Client first(port);
        Client second(port);
        // A finished echo proves that the server has accepted the connection; connect alone can
        // succeed while it still waits in the listen queue, and the count below could then be too
        // low.
        ASSERT_EQ("a", first.Echo("a"));
        ASSERT_EQ("b", second.Echo("b"));
        EXPECT_EQ(2u, Connections());

        first.Close();
        // The server learns of the close in its own time, so the count is polled.
        EXPECT_TRUE(WaitFor([this]() { return Connections() == 1; }));
        EXPECT_TRUE(m_capture->Contains(L"Info|R.EchoTest|Socket error: "));
        EXPECT_EQ("still", second.Echo("still"));

        // A run of short-lived connections leaves nothing behind.
        for (int i = 0; i < 20; ++i)
        {
            Client shortLived(port);
            ASSERT_EQ("x", shortLived.Echo("x"));
        }
        EXPECT_TRUE(WaitFor([this]() { return Connections() == 1; }));
    }

    TEST_F(EchoFixture, PortThatCannotBeTakenIsAnErrorRecordNotACrash)
    {
        const int taken = StartEcho(0);
        ASSERT_GT(taken, 0);
        // Keeps the first server listening, so that its port stays taken while StartEcho refills
        // m_echo.
        std::unique_ptr<PelionVdi::Extras::TcpEchoServer> keep = std::move(m_echo);
        // One port in use, one above 65535 and one negative.
        for (const int port : {taken, 70000, -5})
        {
            EXPECT_EQ(-1, StartEcho(port)) << port;
            OnThread([this]() { m_echo.reset(); });
        }
        EXPECT_EQ(3u, m_capture->Count(L"Error|R.EchoTest|Unable to listen on "));
        // Destroyed on m_thread like the other servers, not at the end of the test body.
        OnThread([&]() { keep.reset(); });
    }

    TEST_F(EchoFixture, TestTransportStartsTheEchoServerOnItsNextTurnAndIsSilent)
    {
        int events = 0;
        Utils::NotificationHandle sub;
        OnThread([&]() {
            // While this function occupies the thread, the transport's start-up turn cannot run,
            // so the checks below do not race with it.
            m_transp = std::make_unique<PelionVdi::Common::WsTranspTcpTest>(m_log, 0, 0);
            // Not inside the constructor.
            EXPECT_FALSE(m_transp->Serving());
            EXPECT_FALSE(m_transp->Connected());
            sub = m_transp->Subscribe([&events](const PelionVdi::Common::IWsTransp::Event&) { ++events; });
            // The handle is empty: this transport takes no subscribers.
            EXPECT_FALSE(sub);
            m_transp->Send(Utils::ByteArray(std::string("{\"type\":\"send\"}")));
        });
        ASSERT_TRUE(WaitFor([&]() {
            bool serving = false;
            OnThread([&]() { serving = m_transp->Serving(); });
            return serving;
        }));
        // The record names the configured port, 0 here; the port really chosen is in the
        // listener's own record.
        EXPECT_TRUE(m_capture->Contains(L"Info|R.EchoTest.WsTcpEchoSrv|TCP echo server at 0 port"));
        const int port = LoggedListenPort();
        ASSERT_GT(port, 0);

        Client client(port);
        EXPECT_EQ("ping", client.Echo("ping"));
        OnThread([&]() {
            EXPECT_FALSE(m_transp->Connected());
            m_transp->Send(Utils::ByteArray(std::string("more")));
        });
        EXPECT_EQ(0, events);
    }

    TEST_F(EchoFixture, TestTransportWaitsItsDelayAndTakesItsPort)
    {
        const int port = FreePort();
        // Taken before the transport exists, so the measured time includes its whole delay.
        const auto start = std::chrono::steady_clock::now();
        OnThread([&]() {
            m_transp = std::make_unique<PelionVdi::Common::WsTranspTcpTest>(m_log, 500, port);
            EXPECT_FALSE(m_transp->Serving());
            // One that goes before its delay ends never starts a server.
            PelionVdi::Common::WsTranspTcpTest early(m_log, 200, FreePort());
        });
        ASSERT_TRUE(WaitFor([&]() {
            bool serving = false;
            OnThread([&]() { serving = m_transp->Serving(); });
            return serving;
        }));
        // 50 ms less than the delay, as tolerance for timer rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
        EXPECT_TRUE(m_capture->Contains(L"TCP echo server at " + std::to_wstring(port) + L" port"));
        EXPECT_EQ(port, LoggedListenPort());
        Client client(port);
        EXPECT_EQ("later", client.Echo("later"));

        // At least 750 ms have passed since the start by the end of this sleep, well beyond the
        // 200 ms of the early transport. A server started by it would have left a second record.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(1u, m_capture->Count(L"TCP echo server at "));
    }
}  // namespace TcpEchoTests
