// Who may talk to the server: the process holding the client's socket must be the server's own
// process, the peer root or one of its descendants (the reading itself: OxNet's PeerProcess tests).
// Real processes: shell clients, and Chromium with a sandboxed iframe.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "OxWebSock/PeerProcess.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "OxWebSock/tests/WsShellClient.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ConnectionStorm.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    TEST(WsPeerProc, ConfiguredTextTurnsTheCheckOffOnlyWhenItSaysSo)
    {
        for (const char* off : {"0", "off", "OFF", " false ", "No"})
        {
            EXPECT_FALSE(OxWebSock::details::PeerCheckOn(off)) << off;
        }
        for (const char* on : {"", "1", "on", "true", "yes", "of"})
        {
            EXPECT_TRUE(OxWebSock::details::PeerCheckOn(on)) << on;
        }
    }

    // ---- Real processes.

    using WsTest::c_shellClient;

    class WsPeerProcesses : public WsTest::WsServerFixture
    {
    protected:
        int StartServer()
        {
            OxWebSock::WebSockSrvOptions options(0, "peer");
            options.m_peerRoot = m_root;
            return WsServerFixture::StartServer(options);
        }

        OxWebSock::PeerRootPtr m_root = std::make_shared<OxWebSock::PeerRoot>();
    };

    // The engine's helper process is accepted; another process of the same user is closed at
    // accept, before its handshake is answered, and the engine's connection goes on untouched.
    TEST_F(WsPeerProcesses, EngineHelperIsAcceptedAnotherProcessIsRefused)
    {
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer");
        const std::string go = (dir.Path() / "go").string();
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        // The engine waits for the test to name it the root, then its helper (a child) connects.
        TestSupport::ChildProcess engine(
            {"/bin/bash", "-c",
             std::string(c_shellClient) + "read -r _ <'" + go + "'; ( ws " + std::to_string(port) +
                 " 'engine hello'; head -c 9 <&3; echo ); echo engine done"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        std::ofstream(go) << "go\n";
        EXPECT_EQ("status HTTP/1.1 101 Switching Protocols", engine.ReadLine(30000).value_or("none"));
        ASSERT_TRUE(m_journal.WaitFor("in0 text engine hello")) << m_journal.Dump();

        TestSupport::ChildProcess other(
            {"/bin/bash", "-c", std::string(c_shellClient) + "ws " + std::to_string(port) + " 'intruder'"});
        ASSERT_TRUE(other.Started());
        // No answer to its request: the connection ends unread.
        EXPECT_EQ("status ", other.ReadLine(30000).value_or("none"));

        // Looked at while the engine still holds its connection: once it has read the last bytes
        // it closes without a close frame, which its connection rightly reports as an error.
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();
        OnUser([&]() { m_srvPeer->m_accepted[0]->Send(OxWebSock::WsData(std::wstring(L"still yours"))); });
        EXPECT_EQ("head 81 0b 73 74", engine.ReadLine(30000).value_or("none"));
        EXPECT_EQ("ill yours", engine.ReadLine(30000).value_or("none"));
        EXPECT_EQ(1u, m_journal.With("srv conn").size()) << m_journal.Dump();
        EXPECT_FALSE(m_journal.Contains("in1 text intruder"));
    }

    // A descendant of the engine that runs as another user (uid 65534, nobody) is refused on its
    // socket's owner, with the reason in the log; the engine's own user still gets in. The engine's
    // tree is read only for the latter.
    TEST_F(WsPeerProcesses, AnotherUsersProcessIsRefusedEvenInTheEngineTree)
    {
        if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        {
            GTEST_SKIP() << "needs a process that may change user (root) and setpriv to run a client as uid 65534";
        }
        const auto capture = WsTest::LockedCapture::Install();
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer-uid");
        const std::string go = (dir.Path() / "go").string();
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        // The client script goes to the clients on their standard input, opened by the engine.
        const std::string script = (dir.Path() / "client.sh").string();
        std::ofstream(script) << c_shellClient << "ws \"$1\" \"$2\"\n";
        const std::string run = " -s " + std::to_string(port) + " ";
        // The engine's child as nobody first, then the engine itself.
        TestSupport::ChildProcess engine(
            {"/bin/bash", "-c",
             "read -r _ <'" + go + "'; /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash" + run +
                 "'as nobody' <'" + script + "'; /bin/bash" + run + "'as the engine' <'" + script + "'"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        std::ofstream(go) << "go\n";
        EXPECT_EQ("status ", engine.ReadLine(30000).value_or("none")) << "no answer for nobody";
        EXPECT_EQ("status HTTP/1.1 101 Switching Protocols", engine.ReadLineStartingWith("status", 30000).value_or("none"));
        ASSERT_TRUE(m_journal.WaitFor("in0 text as the engine")) << m_journal.Dump();
        EXPECT_EQ(1u, m_journal.With("srv conn").size()) << m_journal.Dump();
        bool logged = false;
        for (const std::wstring& text : capture->Texts())
        {
            logged = logged || text.find(L"its socket belongs to user 65534") != std::wstring::npos;
        }
        EXPECT_TRUE(logged);
    }

    // Outsiders keep a hundred silent connections open and open another as soon as one is closed:
    // they are closed at accept, so they never fill the handshake cap, and the engine connects
    // again and again meanwhile. Their refusals are written at most about once a second.
    TEST_F(WsPeerProcesses, EngineGetsInWhileOutsidersHoldAHundredConnections)
    {
        const auto capture = WsTest::LockedCapture::Install();
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer-flood");
        const std::string go = (dir.Path() / "go").string();
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        TestSupport::ConnectionStorm outsiders(port, 100, (dir.Path() / "nap").string());
        ASSERT_TRUE(outsiders.Started(30000));
        const auto floodStart = std::chrono::steady_clock::now();
        // A second of refusals first: the outsiders hold their hundred before the engine comes.
        const auto refusalRecords = [&]() {
            std::vector<std::wstring> records;
            for (const std::wstring& text : capture->Texts())
            {
                if (text.find(L"refused") != std::wstring::npos)
                {
                    records.push_back(text);
                }
            }
            return records;
        };
        ASSERT_TRUE(WaitUntil([&]() { return refusalRecords().size() >= 2; }));

        TestSupport::ChildProcess engine(
            {"/bin/bash", "-c",
             std::string(c_shellClient) + "read -r _ <'" + go + "'; for i in 1 2 3; do ( ws " + std::to_string(port) +
                 " \"engine $i\" ); done; echo engine done"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        std::ofstream(go) << "go\n";
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ("status HTTP/1.1 101 Switching Protocols",
                      engine.ReadLineStartingWith("status", 60000).value_or("none"));
            ASSERT_TRUE(m_journal.WaitFor("in" + std::to_string(i) + " text engine " + std::to_string(i + 1)))
                << m_journal.Dump();
            // The engine's next round starts once this connection is closed.
            OnUser([&]() { m_srvPeer->m_accepted[static_cast<std::size_t>(i)].reset(); });
        }
        EXPECT_EQ("engine done", engine.ReadLineStartingWith("engine", 60000).value_or("none"));
        outsiders.End();

        EXPECT_EQ(3u, m_journal.With("srv conn").size()) << m_journal.Dump();

        // The server's end writes the refusals' whole count.
        OnUser([&]() {
            m_srvPeer->m_accepted.clear();
            m_srv.reset();
        });
        const std::wregex total(LR"((\d+) connections refused in \d+ ms in all)");
        std::uint64_t refused = 0;
        ASSERT_TRUE(WaitUntil([&]() {
            for (const std::wstring& text : capture->Texts())
            {
                std::wsmatch m;
                if (std::regex_search(text, m, total))
                {
                    refused = std::stoull(m[1].str());
                    return true;
                }
            }
            return false;
        }));
        EXPECT_GT(refused, 100u) << "the outsiders' connections were replaced as they were closed";
        // Up to the server's end: connections accepted before the outsiders were killed are still
        // judged after it, the more so the busier the machine.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        // One record a second at most, besides each episode's first and its end: the engine's three
        // passes end an episode each, so up to four episodes, and the whole count at the server's end.
        const std::vector<std::wstring> records = refusalRecords();
        std::wstring listed;
        for (const std::wstring& text : records)
        {
            listed += text + L"\n";
        }
        EXPECT_LE(records.size(), static_cast<std::size_t>(seconds) + 1 + 2 * 4 + 1)
            << seconds << " s; the records:\n" << listed;
    }

    // The server's own process passes whoever the root is: before an engine is known, and after.
    TEST_F(WsPeerProcesses, OwnProcessPassesWithOrWithoutAnEngine)
    {
        const int port = StartServer();
        WsTest::RawWsClient before;
        ASSERT_TRUE(before.Open(port)) << before.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        TestSupport::ChildProcess engine({"/bin/sleep", "60"});
        ASSERT_TRUE(engine.Started());
        m_root->Set(engine.Pid());
        WsTest::RawWsClient after;
        ASSERT_TRUE(after.Open(port)) << after.Error();
        ASSERT_TRUE(m_journal.WaitFor("in1 connected"));
    }
}  // namespace
