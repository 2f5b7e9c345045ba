// The peer check between a listener's accept and its own handling of a connection (PeerGate), with
// the verdicts made up by the test: a refused connection is closed before a byte of it is read, its
// refusals go through a tally; accepting pauses while the bound of connections in check is reached,
// and after a check that could not run, which judges nobody and runs again after a pause. Then the
// same inside a TCP server on the network thread.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxNet/PeerGate.h"
#include "OxNet/TcpServer.h"
#include "OxNet/tests/NetTestSupport.h"
#include "TestSupport/TcpSockets.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace PeerGateTests
{
    using OxNet::PeerCheck::PeerVerdict;
    using OxNet::PeerCheck::TcpEnds;

    constexpr std::chrono::seconds c_guard(30);

    // Verdicts by client port, given by the test; a port it has not named waits until it does.
    class MadeUpCheck
    {
    public:
        void Decide(std::uint16_t clientPort, const PeerVerdict& verdict)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_verdicts[clientPort] = verdict;
            m_changed.notify_all();
        }

        // Verdicts given once, for the next check of that port only; then Decide's.
        void DecideOnce(std::uint16_t clientPort, const PeerVerdict& verdict)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_once[clientPort] = verdict;
            m_changed.notify_all();
        }

        // The connections the check has been asked about, in all.
        std::size_t Asked()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_asked;
        }

        OxNet::PeerCheck::PeerCheckWorker::CheckFn Fn()
        {
            return [this](const std::vector<TcpEnds>& connections, const OxNet::ProcessId&) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_asked += connections.size();
                std::vector<PeerVerdict> verdicts;
                for (const TcpEnds& ends : connections)
                {
                    m_changed.wait(lock, [&]() {
                        return m_stop || m_once.count(ends.m_clientPort) != 0 || m_verdicts.count(ends.m_clientPort) != 0;
                    });
                    const auto once = m_once.find(ends.m_clientPort);
                    if (once != m_once.end())
                    {
                        verdicts.push_back(once->second);
                        m_once.erase(once);
                    }
                    else
                    {
                        verdicts.push_back(m_stop ? PeerVerdict() : m_verdicts[ends.m_clientPort]);
                    }
                }
                return verdicts;
            };
        }

        // Before the gate goes: a check that waits ends.
        void Stop()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::map<std::uint16_t, PeerVerdict> m_verdicts;
        std::map<std::uint16_t, PeerVerdict> m_once;
        std::size_t m_asked = 0;
        bool m_stop = false;
    };

    PeerVerdict Pass(std::int64_t holder)
    {
        PeerVerdict v;
        v.m_pass = true;
        v.m_holder = holder;
        return v;
    }

    PeerVerdict Refuse(const std::string& why, std::int64_t uid)
    {
        PeerVerdict v;
        v.m_why = why;
        v.m_uid = uid;
        return v;
    }

    PeerVerdict NotJudged(const std::string& why)
    {
        PeerVerdict v;
        v.m_why = why;
        v.m_notJudged = true;
        return v;
    }

    // One loopback connection: the client's end, and the server's end as accept gave it.
    struct Connection
    {
        int client = -1;
        int accepted = -1;
        sockaddr_storage peer = {};
        std::uint16_t port = 0;  // the client's
    };

    // The gate on the test's thread, which plays the owner: the hooks record, the verdicts wait in a
    // queue until the test hands them over.
    class PeerGateTest : public testing::Test
    {
    protected:
        PeerGateTest() { m_listener = TestSupport::ListenOnLoopback(64, m_port); }

        ~PeerGateTest() override
        {
            m_check.Stop();
            m_gate.reset();
            for (const Connection& c : m_connections)
            {
                ::close(c.client);
            }
            for (const int fd : m_admitted)
            {
                ::close(fd);
            }
            ::close(m_listener);
        }

        void MakeGate(std::size_t maxInCheck)
        {
            OxNet::PeerGate::Hooks hooks;
            hooks.post = [this](const std::vector<OxNet::PeerGate::Done>& verdicts) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_posted.push_back(verdicts);
                m_changed.notify_all();
            };
            hooks.admit = [this](int fd) { m_admitted.push_back(fd); };
            hooks.info = [this](const std::string& text) { m_info.push_back(text); };
            hooks.warn = [this](const std::string& text) { m_warnings.push_back(text); };
            hooks.recheckIn = [this](int ms) { m_rechecks.push_back(ms); };
            hooks.recordIn = [this](std::optional<std::int64_t> ms) { m_recordIn = ms; };
            auto root = std::make_shared<OxNet::PeerRoot>();
            root->Set(static_cast<std::int64_t>(::getpid()));
            m_gate = std::make_unique<OxNet::PeerGate>(root, OxNet::PeerPolicy(), std::move(hooks), 3000, maxInCheck,
                                                       m_check.Fn());
        }

        // A new connection, handed to the gate as a listener does after its accept.
        Connection& Accept()
        {
            Connection c;
            c.client = TestSupport::ConnectToLoopback(m_port);
            socklen_t size = sizeof c.peer;
            c.accepted = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&c.peer), &size, SOCK_CLOEXEC);
            sockaddr_in own = {};
            socklen_t ownSize = sizeof own;
            ::getsockname(c.client, reinterpret_cast<sockaddr*>(&own), &ownSize);
            c.port = ntohs(own.sin_port);
            m_connections.push_back(c);
            m_gate->Accepted(c.accepted, c.peer);
            return m_connections.back();
        }

        // Hands over the verdicts posted so far, waiting until `count` connections have had theirs.
        bool GiveVerdicts(std::size_t count)
        {
            std::size_t given = 0;
            const auto deadline = std::chrono::steady_clock::now() + c_guard;
            while (given < count)
            {
                std::vector<OxNet::PeerGate::Done> batch;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    if (!m_changed.wait_until(lock, deadline, [&]() { return !m_posted.empty(); }))
                    {
                        return false;
                    }
                    batch = m_posted.front();
                    m_posted.pop_front();
                }
                given += batch.size();
                m_gate->OnVerdicts(batch);
            }
            return true;
        }

        // Whether the client's end sees its connection closed: the end of the stream or a reset.
        static bool ClosedByServer(int client)
        {
            char byte = 0;
            const ssize_t n = ::recv(client, &byte, 1, 0);
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }

        int m_listener = -1;
        int m_port = 0;
        MadeUpCheck m_check;
        std::unique_ptr<OxNet::PeerGate> m_gate;
        std::deque<Connection> m_connections;
        std::vector<int> m_admitted;
        std::vector<std::string> m_info;
        std::vector<std::string> m_warnings;
        std::vector<int> m_rechecks;
        std::optional<std::int64_t> m_recordIn;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::deque<std::vector<OxNet::PeerGate::Done>> m_posted;
    };

    // Refused connections are closed unread (the bytes their clients sent are never taken) and
    // written as a tally: the first with its address, user and reason, the rest counted until the
    // gate's end; the connection that passes goes to the owner, with its record.
    TEST_F(PeerGateTest, RefusedConnectionsAreClosedUnreadAndTallied)
    {
        MakeGate(8);
        std::vector<Connection*> refused;
        for (int i = 0; i < 4; ++i)
        {
            Connection& c = Accept();
            ASSERT_EQ(5, ::send(c.client, "hello", 5, MSG_NOSIGNAL));
            m_check.Decide(c.port, Refuse("not ours", 1000 + i));
            refused.push_back(&c);
        }
        Connection& passing = Accept();
        m_check.Decide(passing.port, Pass(77));
        ASSERT_TRUE(GiveVerdicts(5));

        ASSERT_EQ(std::vector<int>{passing.accepted}, m_admitted);
        for (const Connection* c : refused)
        {
            EXPECT_TRUE(ClosedByServer(c->client)) << c->port;
        }
        ASSERT_EQ(1u, m_warnings.size()) << ::testing::PrintToString(m_warnings);
        EXPECT_TRUE(std::regex_match(m_warnings[0],
                                     std::regex("Connection from 127\\.0\\.0\\.1:" + std::to_string(refused[0]->port) +
                                                " \\(user 1000\\) refused: not ours \\(\\d+ us\\); further refusals "
                                                "are counted, one record a second")))
            << m_warnings[0];
        ASSERT_EQ(1u, m_info.size());
        EXPECT_TRUE(std::regex_match(
            m_info[0], std::regex("Peer 127\\.0\\.0\\.1:" + std::to_string(passing.port) + " passed: held by process 77 \\(\\d+ us\\)")))
            << m_info[0];
        EXPECT_FALSE(m_gate->Pauses());
        EXPECT_TRUE(m_rechecks.empty());

        m_gate.reset();
        ASSERT_EQ(2u, m_warnings.size());
        EXPECT_TRUE(std::regex_match(m_warnings[1], std::regex("Peer check: 4 connections refused in \\d+ ms in all")))
            << m_warnings[1];
    }

    // At the bound, accepting pauses until a verdict makes room; the gate's end closes what still
    // waits, unread.
    TEST_F(PeerGateTest, AcceptingPausesAtTheBoundUntilAVerdictMakesRoom)
    {
        MakeGate(2);
        Connection& first = Accept();
        EXPECT_FALSE(m_gate->Pauses());
        // In a check of its own, which the second's undecided verdict cannot hold up.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_check.Asked() == 1; }));
        Connection& second = Accept();
        EXPECT_TRUE(m_gate->Pauses());
        m_check.Decide(first.port, Pass(77));
        ASSERT_TRUE(GiveVerdicts(1));
        EXPECT_FALSE(m_gate->Pauses());
        EXPECT_EQ(std::vector<int>{first.accepted}, m_admitted);

        m_check.Stop();
        m_gate.reset();
        EXPECT_TRUE(ClosedByServer(second.client));
        EXPECT_TRUE(m_warnings.empty()) << ::testing::PrintToString(m_warnings);
    }

    // A check that could not run (this process's want) judges nobody: the connection waits, accepting
    // pauses, and it is checked again once the owner's pause ends; the records say so, and when it
    // runs again.
    TEST_F(PeerGateTest, ACheckThatCouldNotRunJudgesNobodyAndRunsAgainAfterThePause)
    {
        MakeGate(8);
        Connection& c = Accept();
        m_check.DecideOnce(c.port, NotJudged("/proc/1/fd: Too many open files"));
        ASSERT_TRUE(GiveVerdicts(1));
        EXPECT_TRUE(m_admitted.empty());
        EXPECT_TRUE(m_gate->Pauses());
        EXPECT_EQ(std::vector<int>{OxNet::AcceptBackoff::c_firstMs}, m_rechecks);
        ASSERT_EQ(1u, m_warnings.size());
        EXPECT_EQ(0u, m_warnings[0].rfind("Peer check could not run: /proc/1/fd: Too many open files. A want of this "
                                          "server's own, no verdict on the peer: its connections wait",
                                          0))
            << m_warnings[0];

        m_check.Decide(c.port, Pass(77));
        m_gate->Recheck();
        EXPECT_FALSE(m_gate->Pauses());
        ASSERT_TRUE(GiveVerdicts(1));
        EXPECT_EQ(std::vector<int>{c.accepted}, m_admitted);
        EXPECT_EQ(2u, m_check.Asked());
        EXPECT_TRUE(m_recordIn.has_value()) << "the episode's end is due a second after its last failure";

        m_gate.reset();
        ASSERT_EQ(2u, m_warnings.size());
        EXPECT_TRUE(std::regex_match(m_warnings[1], std::regex("Peer check runs again after 1 failed checks in \\d+ ms "
                                                               "\\(1 connections judged between them\\)")))
            << m_warnings[1];
    }

    // ---- Inside a TCP server: the network thread hands the connections over and takes the verdicts
    // back; accepting pauses at the bound and goes on once verdicts make room.

    class TcpServerPeerCheck : public testing::Test
    {
    protected:
        TcpServerPeerCheck() : m_thread("PeerSrv", Platform::Thread::NormalPriority, true, true, 0)
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_owner = std::make_unique<OxNetTest::TcpOwner>(m_thread); });
        }

        ~TcpServerPeerCheck() override
        {
            m_check.Stop();
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_owner.reset(); });
            for (const int fd : m_clients)
            {
                ::close(fd);
            }
        }

        // A server whose check lets `maxInCheck` connections wait at once; its port.
        int Listen(std::size_t maxInCheck)
        {
            OxNet::TcpPeerCheck peerCheck;
            peerCheck.m_root = std::make_shared<OxNet::PeerRoot>();
            peerCheck.m_root->Set(static_cast<std::int64_t>(::getpid()));
            peerCheck.m_log = std::make_shared<OxLogV2::Log>(OxLogV2::RootNode(), "PeerSrvTest");
            peerCheck.m_maxInCheck = maxInCheck;
            peerCheck.m_check = m_check.Fn();
            int port = 0;
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                m_owner->m_server = std::make_unique<OxNet::TcpSocketServer>(
                    m_thread, Utils::SafeRef<OxNet::ITcpServerToUser>(m_owner.get()), peerCheck);
                EXPECT_TRUE(m_owner->m_server->Listen(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0)));
                port = m_owner->m_server->Address().Port();
            });
            return port;
        }

        // A client of this process's; its own port.
        std::uint16_t Connect(int port)
        {
            m_clients.push_back(TestSupport::ConnectToLoopback(port));
            sockaddr_in own = {};
            socklen_t size = sizeof own;
            ::getsockname(m_clients.back(), reinterpret_cast<sockaddr*>(&own), &size);
            return ntohs(own.sin_port);
        }

        MadeUpCheck m_check;
        iCore::MsgThread m_thread;
        std::unique_ptr<OxNetTest::TcpOwner> m_owner;
        std::vector<int> m_clients;
    };

    TEST_F(TcpServerPeerCheck, OnlyConnectionsThatPassReachTheUserAndAcceptingGoesOnPastTheBound)
    {
        const auto capture = OxLogV2Test::LockedCapture::Install();
        const int port = Listen(2);
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < 6; ++i)
        {
            ports.push_back(Connect(port));
            ASSERT_GE(m_clients.back(), 0);
        }
        // Two in check and the rest in the backlog, unaccepted, until verdicts come: a server that
        // went on accepting would have the check asked about more of them within this while.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_check.Asked() >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(m_check.Asked(), 2u);
        for (std::size_t i = 0; i < ports.size(); ++i)
        {
            m_check.Decide(ports[i], i % 2 == 0 ? Pass(77) : Refuse("not ours", 1000));
        }
        ASSERT_TRUE(m_owner->m_rec.WaitFor([&]() { return m_owner->m_rec.Count("NewConnection") == 3; }));
        for (std::size_t i = 1; i < m_clients.size(); i += 2)
        {
            char byte = 0;
            const ssize_t n = ::recv(m_clients[i], &byte, 1, 0);
            EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << ports[i];
        }
        EXPECT_EQ(6u, m_check.Asked());
        EXPECT_EQ(0, m_owner->m_rec.Count("WRONG THREAD"));
        iCore::MsgThreadFnBlocked(m_thread, [&]() {
            m_owner->m_accepted.clear();
            m_owner->m_server.reset();
        });
        const std::vector<std::wstring> texts = capture->Texts();
        EXPECT_TRUE(OxLogV2Test::Contains(texts, L"Peer check: 3 connections refused in ")) << ::testing::PrintToString(texts);
    }

    // A check that could not run pauses accepting as well; the connection is judged once it runs.
    TEST_F(TcpServerPeerCheck, ACheckThatCouldNotRunPausesAcceptingUntilItRuns)
    {
        const int port = Listen(8);
        const std::uint16_t first = Connect(port);
        m_check.DecideOnce(first, NotJudged("/proc/1/fd: Too many open files"));
        m_check.Decide(first, Pass(77));
        ASSERT_TRUE(m_owner->m_rec.WaitFor([&]() { return m_owner->m_rec.Count("NewConnection") == 1; }));
        EXPECT_EQ(2u, m_check.Asked());
        const std::uint16_t second = Connect(port);
        m_check.Decide(second, Pass(77));
        ASSERT_TRUE(m_owner->m_rec.WaitFor([&]() { return m_owner->m_rec.Count("NewConnection") == 2; }));
    }
}  // namespace PeerGateTests
