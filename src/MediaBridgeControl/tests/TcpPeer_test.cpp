// The TCP local link serves only its media host. Its port is no secret, so another process may
// connect first: of this user, or of another (uid 65534, run through setpriv when the test may
// change user). That connection is closed before a byte of it is read or written, and the media
// host's later connection is served and carries both ways. The media host and the other process
// are shells that connect through bash's /dev/tcp.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MediaBridgeControl/TcpTransp.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxNet/HostAddr.h"
#include "OxNet/PeerProcess.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ConnectionStorm.h"
#include "TestSupport/ScratchDir.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace TcpPeerTests
{
    using ShmTest::RecordingOwner;

    constexpr int c_guardMs = 30000;

    enum class Foreigner
    {
        SameUser,
        OtherUser,
    };

    // The plug-in's end of a TCP link for the media host that `peer` names, on a thread of its own.
    class TcpPeerTest : public testing::TestWithParam<Foreigner>
    {
    protected:
        TcpPeerTest()
            : m_thread("TcpPeerSrv", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "TcpPeerTest"),
              m_dir("tcp-peer")
        {
        }

        ~TcpPeerTest() override { On([this]() { m_server.reset(); }); }

        void On(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        int MakeServer()
        {
            OxNet::HostAddr bound;
            On([&]() {
                m_server = MediaBridgeControl::CreateTcpServerTransp(m_log, 0, m_owner, &bound, m_peer);
                m_owner.transp = m_server.get();
            });
            return bound.Port();
        }

        // A FIFO the media host waits on before it connects.
        std::string Gate()
        {
            const std::string path = (m_dir.Path() / "go").string();
            EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
            return path;
        }

        // The media host: once told, connects, sends its greeting and prints the first `reply` bytes
        // it reads.
        static std::vector<std::string> MediaHost(int port, const std::string& gate, std::size_t reply)
        {
            return {"/bin/bash", "-c",
                    "read -r _ <'" + gate + "'; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                        " || exit 1; echo connected; printf 'from the media host' >&3; head -c " +
                        std::to_string(reply) + " <&3; echo"};
        }

        // Another process: connects, sends bytes of its own (a send after the server's close fails,
        // and does not end it), and counts what it reads until the server closes its end.
        static std::vector<std::string> Foreign(Foreigner who, int port)
        {
            std::vector<std::string> args;
            if (who == Foreigner::OtherUser)
            {
                args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            }
            const std::vector<std::string> shell{
                "/bin/bash", "-c",
                "cd /; trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                    " || exit 1; echo connected; printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 2>/dev/null;"
                    " n=$(cat <&3 2>/dev/null | wc -c); echo \"read $n\""};
            args.insert(args.end(), shell.begin(), shell.end());
            return args;
        }

        static bool MaySwitchUser() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        TestSupport::ScratchDir m_dir;
        OxNet::PeerRootPtr m_peer = std::make_shared<OxNet::PeerRoot>();
        RecordingOwner m_owner;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_server;
    };

    std::vector<std::wstring> With(const std::vector<std::wstring>& texts, const std::wstring& part)
    {
        std::vector<std::wstring> found;
        for (const std::wstring& text : texts)
        {
            if (text.find(part) != std::wstring::npos)
            {
                found.push_back(text);
            }
        }
        return found;
    }

    TEST_P(TcpPeerTest, AnotherProcessThatConnectsFirstReadsNothingAndTheMediaHostIsServed)
    {
        if (GetParam() == Foreigner::OtherUser && !MaySwitchUser())
        {
            GTEST_SKIP() << "needs a process that may change user (root) and setpriv to run the other process as uid 65534";
        }
        const auto capture = OxLogV2Test::LockedCapture::Install();
        const int port = MakeServer();
        ASSERT_GT(port, 0);
        const std::string gate = Gate();
        TestSupport::ChildProcess host(MediaHost(port, gate, 17));
        ASSERT_TRUE(host.Started());
        m_peer->Set(host.Pid());

        TestSupport::ChildProcess foreign(Foreign(GetParam(), port));
        ASSERT_TRUE(foreign.Started());
        EXPECT_EQ("connected", foreign.ReadLine(c_guardMs).value_or("none"));
        // Closed by the server, unread and unanswered.
        EXPECT_EQ("read 0", foreign.ReadLine(c_guardMs).value_or("none"));
        EXPECT_TRUE(m_owner.States().empty()) << m_owner.States().front();

        std::ofstream(gate) << "go\n";
        EXPECT_EQ("connected", host.ReadLine(c_guardMs).value_or("none"));
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        ASSERT_TRUE(m_owner.WaitReceived("from the media host"));
        On([&]() { EXPECT_TRUE(m_server->SendData(Utils::ByteArray(std::string("to the media host")))); });
        EXPECT_EQ("to the media host", host.ReadLine(c_guardMs).value_or("none"));
        // One connection served, the media host's (which may have ended since).
        const std::vector<std::string> states = m_owner.States();
        EXPECT_EQ(1, std::count(states.begin(), states.end(), "Connected")) << ::testing::PrintToString(states);
        EXPECT_EQ("from the media host", m_owner.Received()) << "nothing of the other process's";

        // One refusal record, naming the other process's address, its user and why.
        const std::vector<std::wstring> texts = capture->Texts();
        const std::vector<std::wstring> refused = With(texts, L"refused");
        ASSERT_EQ(1u, refused.size()) << ::testing::PrintToString(texts);
        const std::wstring uid = std::to_wstring(GetParam() == Foreigner::OtherUser ? 65534 : ::geteuid());
        EXPECT_NE(std::wstring::npos, refused[0].find(L"Warning|")) << refused[0];
        EXPECT_NE(std::wstring::npos, refused[0].find(L"Connection from 127.0.0.1:")) << refused[0];
        EXPECT_NE(std::wstring::npos, refused[0].find(L" (user " + uid + L") refused: ")) << refused[0];
        const std::wstring why =
            GetParam() == Foreigner::OtherUser
                ? L"its socket belongs to user 65534, not to this server's user " + std::to_wstring(::geteuid())
                : L"the media host process " + std::to_wstring(host.Pid()) + L" does not hold the client's socket";
        EXPECT_NE(std::wstring::npos, refused[0].find(why)) << refused[0];
        EXPECT_EQ(1u, With(texts, L"passed: held by process " + std::to_wstring(host.Pid())).size())
            << ::testing::PrintToString(texts);
    }

    INSTANTIATE_TEST_SUITE_P(Foreigners, TcpPeerTest, testing::Values(Foreigner::SameUser, Foreigner::OtherUser),
                             [](const testing::TestParamInfo<Foreigner>& info) {
                                 return info.param == Foreigner::SameUser ? "SameUser" : "OtherUser";
                             });

    // The media host may connect before its starter has its pid: its connection waits for the name
    // (unread: nothing of it reaches the owner meanwhile) and is served once named.
    TEST_F(TcpPeerTest, TheMediaHostsConnectionBeforeItIsNamedWaitsForTheName)
    {
        const int port = MakeServer();
        const std::string gate = Gate();
        TestSupport::ChildProcess host(MediaHost(port, gate, 4));
        ASSERT_TRUE(host.Started());
        std::ofstream(gate) << "go\n";
        EXPECT_EQ("connected", host.ReadLine(c_guardMs).value_or("none"));
        // Within the wait for a name (3 s), a while in which nothing may reach the owner.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(m_owner.States().empty());
        m_peer->Set(host.Pid());
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        ASSERT_TRUE(m_owner.WaitReceived("from the media host"));
        On([&]() { m_server->SendData(Utils::ByteArray(std::string("back"))); });
        EXPECT_EQ("back", host.ReadLine(c_guardMs).value_or("none"));
    }

    // Processes of this user keep a hundred connections to the port and open another as soon as
    // one is closed: each is closed unread, the media host still gets in, and the refusals cost a
    // few records, at most about one a second.
    TEST_F(TcpPeerTest, TheMediaHostGetsInWhileOthersHoldAHundredConnections)
    {
        const auto capture = OxLogV2Test::LockedCapture::Install();
        const int port = MakeServer();
        const std::string gate = Gate();
        TestSupport::ChildProcess host(MediaHost(port, gate, 4));
        ASSERT_TRUE(host.Started());
        m_peer->Set(host.Pid());
        // From before the first of the others' connections: a slow machine refuses many of them
        // while the hundred are still being opened.
        const auto start = std::chrono::steady_clock::now();
        TestSupport::ConnectionStorm others(port, 100, (m_dir.Path() / "nap").string());
        ASSERT_TRUE(others.Started(c_guardMs));
        // A second of refusals first: the others hold their hundred before the media host comes.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return With(capture->Texts(), L"refused").size() >= 2; }));

        std::ofstream(gate) << "go\n";
        EXPECT_EQ("connected", host.ReadLine(c_guardMs).value_or("none"));
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        ASSERT_TRUE(m_owner.WaitReceived("from the media host"));
        On([&]() { m_server->SendData(Utils::ByteArray(std::string("back"))); });
        EXPECT_EQ("back", host.ReadLine(c_guardMs).value_or("none"));
        others.End();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        On([this]() { m_server.reset(); });
        const std::vector<std::wstring> texts = capture->Texts();
        EXPECT_EQ("from the media host", m_owner.Received());
        const std::vector<std::wstring> all = With(texts, L"connections refused in ");
        ASSERT_EQ(1u, all.size()) << "the whole count at the server's end";
        const std::size_t refused = std::stoul(all[0].substr(all[0].find(L"Peer check: ") + 12));
        EXPECT_GT(refused, 100u) << "the others' connections were replaced as they were closed";
        // The first, then one a second at most, an end when the media host passed a second after a
        // refusal (then a second episode), and the whole count.
        EXPECT_LE(With(texts, L"refused").size(), static_cast<std::size_t>(seconds) + 1 + 2 * 2 + 1)
            << seconds << " s";
    }

    // The media host's client end as the media host runs it, restarts included: each of its
    // connections is judged and served, and another process of this user, connected all the while,
    // never is.
    TEST_F(TcpPeerTest, TheMediaHostsClientEndConnectsAndReconnectsBesideAnother)
    {
        const int port = MakeServer();
        m_peer->Set(static_cast<std::int64_t>(::getpid()));  // this process plays the media host
        TestSupport::ChildProcess foreign(Foreign(Foreigner::SameUser, port));
        ASSERT_TRUE(foreign.Started());
        EXPECT_EQ("connected", foreign.ReadLine(c_guardMs).value_or("none"));
        EXPECT_EQ("read 0", foreign.ReadLine(c_guardMs).value_or("none"));

        iCore::MsgThread clientThread("TcpPeerCli", Platform::Thread::NormalPriority, true, true, 0);
        RecordingOwner clientOwner;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> client;
        iCore::MsgThreadFnBlocked(clientThread, [&]() {
            client = MediaBridgeControl::CreateTcpClientTransp(m_log, OxNet::HostAddr("127.0.0.1", port), clientOwner);
            clientOwner.transp = client.get();
        });
        ASSERT_TRUE(clientOwner.WaitStates({"Connected"}));
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(round);
            iCore::MsgThreadFnBlocked(clientThread, [&]() { client->RestartConnection(); });
            ASSERT_TRUE(iCoreTest::WaitFor([&]() {
                const std::vector<std::string> states = m_owner.States();
                return states.size() == static_cast<std::size_t>(3 + 2 * round) && states.back() == "Connected";
            })) << ::testing::PrintToString(m_owner.States());
            ASSERT_TRUE(iCoreTest::WaitFor([&]() { return clientOwner.States().back() == "Connected"; }));
            iCore::MsgThreadFnBlocked(clientThread, [&]() {
                EXPECT_TRUE(client->SendData(Utils::ByteArray(std::string(1, static_cast<char>('a' + round)))));
            });
        }
        ASSERT_TRUE(m_owner.WaitReceived("abc"));
        iCore::MsgThreadFnBlocked(clientThread, [&]() { client.reset(); });
    }
}  // namespace TcpPeerTests
