// The WebSocket diagnostic entries: their argument rules, the ping settings and the in-process
// test's packets here in the process; the entries themselves through the built mediahost in debug
// mode (a link to the program with debug.mode beside it in a scratch folder), against each other
// and against broken peers made in this process.

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WebSocketSrv.h"
#include "OxWebSock/WsThread.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/PollUntil.h"
#include "TestSupport/ScratchDir.h"
#include "Tests/WebSock/WsEntrySupport.h"
#include "Tests/WebSock/WsMainTest.h"
#include "Tests/WebSock/WsPing.h"
#include "Utils/StringUtils.h"

#if defined(OX_ASAN)
// OpenSSL keeps a per-thread error queue that it frees when the thread ends through its own thread
// clean-up; a Qt thread still running when OpenSSL's exit clean-up has already run leaves its queue
// behind, so TLS runs would fail the leak check at random on OpenSSL's own bookkeeping. This program
// and the media hosts it starts leave libcrypto's allocations out of the leak check. The runtime
// looks this function up by name, so it must be visible.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\n";
}
#endif

// A named namespace: the test files of the program compile together in batches.
namespace WsEntriesTest
{
    namespace fs = boost::filesystem;
    using OxWebSock::MainTest::GetWsDataForPkgIndex;
    using OxWebSock::MainTest::TestProfile;
    using OxWebSock::MainTest::WsTestResult;

    // Waits for events that take well under a second on an idle machine.
    constexpr int c_eventMs = 20000;
    constexpr std::chrono::milliseconds c_eventGuard{c_eventMs};

    // ---- Arguments and settings ----

    TEST(WsEntryArgs, PortsAreParsedStrictly)
    {
        const std::vector<std::pair<std::string, std::optional<int>>> cases = {
            {"1", 1},         {"65535", 65535}, {"8080", 8080},  {"0", std::nullopt},     {"65536", std::nullopt},
            {"-1", std::nullopt}, {"12ab", std::nullopt}, {" 80", std::nullopt}, {"80 ", std::nullopt},
            {"+80", std::nullopt}, {"", std::nullopt},    {"99999999999", std::nullopt}, {"0x50", std::nullopt}};
        for (const auto& c : cases)
        {
            const boost::optional<int> port = DiagWs::ParsePort(c.first);
            EXPECT_EQ(c.second.has_value(), static_cast<bool>(port)) << "'" << c.first << "'";
            if (c.second && port)
            {
                EXPECT_EQ(*c.second, *port) << c.first;
            }
        }
    }

    TEST(WsEntryArgs, AddressTexts)
    {
        struct Case
        {
            std::string text;
            std::string host;  // empty: refused
            int port;
        };
        const std::vector<Case> cases = {{"9000", "127.0.0.1", 9000},
                                         {"10.1.2.3:80", "10.1.2.3", 80},
                                         {"localhost:443", "localhost", 443},
                                         {":80", "", 0},
                                         {"127.0.0.1:", "", 0},
                                         {"127.0.0.1:-1", "", 0},
                                         {"127.0.0.1:12ab", "", 0},
                                         {"abc", "", 0}};
        for (const Case& c : cases)
        {
            const DiagWs::AddrOrError parsed = DiagWs::ParseHostPort(c.text, "127.0.0.1", "wss");
            if (c.host.empty())
            {
                EXPECT_FALSE(parsed.m_error.empty()) << c.text;
                continue;
            }
            ASSERT_TRUE(parsed.m_error.empty()) << c.text << ": " << parsed.m_error;
            EXPECT_EQ(c.host, parsed.m_addr.Host()) << c.text;
            EXPECT_EQ("wss", parsed.m_addr.Service()) << c.text;
            EXPECT_EQ(c.port, parsed.m_addr.Port()) << c.text;
        }
    }

    TEST(WsPingSettings, ReadFromJsonAndClamped)
    {
        struct Case
        {
            boost::optional<std::string> json;
            int cntMin, cntMax, lenMin, lenMax;
        };
        const std::vector<Case> cases = {
            {boost::none, 1, 5, 10, 300},
            {std::string(), 1, 5, 10, 300},
            {std::string("not json"), 1, 5, 10, 300},
            {std::string("[1, 2]"), 1, 5, 10, 300},
            {std::string("{\"cntMax\": 1}"), 1, 1, 10, 300},
            {std::string("{\"cntMin\": 3, \"cntMax\": 3, \"lenMin\": 7, \"lenMax\": 7}"), 3, 3, 7, 7},
            // A member that is no integer keeps its default.
            {std::string("{\"cntMin\": \"x\", \"lenMax\": {}}"), 1, 5, 10, 300},
            // Below the minimum, maxima under their minima, beyond the limits.
            {std::string("{\"cntMin\": 0, \"cntMax\": -5, \"lenMin\": -1, \"lenMax\": 99999999999}"), 1, 1, 1, 65536},
            {std::string("{\"cntMin\": 7, \"cntMax\": 2, \"lenMin\": 500, \"lenMax\": 20}"), 7, 7, 500, 500},
            {std::string("{\"cntMin\": 1000, \"cntMax\": 1000}"), 100, 100, 10, 300},
        };
        for (const Case& c : cases)
        {
            const PelionVdi::Extras::WsPingCfg cfg = PelionVdi::Extras::ParseWsPingCfg(c.json);
            const std::string name = c.json ? *c.json : "<none>";
            EXPECT_EQ(c.cntMin, cfg.cntMin) << name;
            EXPECT_EQ(c.cntMax, cfg.cntMax) << name;
            EXPECT_EQ(c.lenMin, cfg.lenMin) << name;
            EXPECT_EQ(c.lenMax, cfg.lenMax) << name;
        }
    }

    // ---- The in-process test's packets ----

    TEST(WsMainTestPackets, FollowFromTheIndexAlone)
    {
        const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        std::string seen;
        int texts = 0;
        int binaries = 0;
        for (std::int32_t index = 0; index < 200; ++index)
        {
            const OxWebSock::WsData packet = GetWsDataForPkgIndex(index, 1, 256);
            EXPECT_TRUE(packet == GetWsDataForPkgIndex(index, 1, 256)) << index;
            const std::string chars = packet.IsTextMessage()
                                          ? Utils::WstringToUtf8(packet.GetTextMessage())
                                          : std::string(reinterpret_cast<const char*>(packet.GetBinaryData().GetConstData()),
                                                        packet.GetBinaryData().Size());
            (packet.IsTextMessage() ? texts : binaries)++;
            EXPECT_GE(chars.size(), 1u) << index;
            EXPECT_LE(chars.size(), 256u) << index;
            EXPECT_EQ(std::string::npos, chars.find_first_not_of(alphabet)) << index;
            seen += chars;
        }
        EXPECT_GT(texts, 0);
        EXPECT_GT(binaries, 0);
        // Characters are drawn over the whole alphabet, its last letter included.
        EXPECT_EQ(std::string::npos, alphabet.find_first_not_of(seen));
        EXPECT_FALSE(GetWsDataForPkgIndex(0, 1, 256) == GetWsDataForPkgIndex(1, 1, 256));
        EXPECT_EQ(1u, GetWsDataForPkgIndex(5, 1, 1).IsTextMessage() ? GetWsDataForPkgIndex(5, 1, 1).GetTextMessage().size()
                                                                       : GetWsDataForPkgIndex(5, 1, 1).GetBinaryData().Size());
    }

    TEST(WsMainTestResult, Texts)
    {
        EXPECT_EQ(L"Websocket client/server test: passed\n", OxWebSock::MainTest::ResultText(WsTestResult{true, L""}));
        EXPECT_EQ(L"Websocket client/server test: failed: \nTest failed with timeout. \n\n",
                  OxWebSock::MainTest::ResultText(WsTestResult{false, L"Test failed with timeout."}));
    }

    // ---- The in-process test run here ----

    class WsMainTestRun : public ::testing::Test
    {
    protected:
        TestSupport::QtAppScope m_app;
    };

    TEST_F(WsMainTestRun, SmallRunPassesAndLeavesNoSocket)
    {
        TestProfile profile;
        profile.m_connections = 2;
        profile.m_packets = 6;
        profile.m_minDelayMs = 1;
        profile.m_maxDelayMs = 20;
        // The default limit, a few times the sending time, leaves nothing for the TLS handshakes
        // on a loaded machine; the run ends when every end has completed, well before this guard.
        profile.m_timeoutMs = c_eventMs;
        const WsTestResult result = OxWebSock::MainTest::RunWsMainTest(profile);
        EXPECT_TRUE(result.m_passed) << Utils::WstringToUtf8(result.m_error);
        EXPECT_TRUE(result.m_error.empty()) << Utils::WstringToUtf8(result.m_error);
    }

    TEST_F(WsMainTestRun, TimeOutFails)
    {
        TestProfile profile;
        profile.m_timeoutMs = 1;
        const WsTestResult result = OxWebSock::MainTest::RunWsMainTest(profile);
        EXPECT_FALSE(result.m_passed);
        EXPECT_EQ(L"Test failed with timeout.", result.m_error);
    }

    // ---- One end of the in-process test against a peer made here ----

    // Accepts connections as server ends of the test, which report to the journal.
    class TranspListener : public OxWebSock::IWebSockSrvEvents
    {
    public:
        TranspListener(WsTest::Journal& journal, const TestProfile& profile) : m_journal(journal), m_profile(profile) {}

        void WsOnStartListen(OxWebSock::WebSocketSrv&, const OxNet::HostAddr& bound) override
        {
            m_port = bound.Port();
            m_journal.Add("srv listen");
        }
        void WsOnNewConnection(OxWebSock::WebSocketSrv&, OxWebSock::details::WebSockHandle& handle) override
        {
            m_ends.push_back(std::make_unique<OxWebSock::MainTest::WsTestTransp>(
                m_profile, handle, [this](WsTestResult result) {
                    m_journal.Add(result.m_passed ? std::string("end passed")
                                                  : "end failed " + Utils::WstringToUtf8(result.m_error));
                }));
        }
        void WsOnServerError(OxWebSock::WebSocketSrv&, const OxWebSock::WsError&) override { m_journal.Add("srv error"); }

        int m_port = 0;
        std::vector<std::unique_ptr<OxWebSock::MainTest::WsTestTransp>> m_ends;

    private:
        WsTest::Journal& m_journal;
        const TestProfile m_profile;
    };

    // The peer of a server end: sends the given packets at once when connected.
    class PacketPeer : public WsTest::Peer
    {
    public:
        PacketPeer(WsTest::Journal& journal, std::vector<std::int32_t> indexes)
            : WsTest::Peer(journal, "peer"), m_indexes(std::move(indexes))
        {
            m_onConnected = [this]() {
                for (const std::int32_t index : m_indexes)
                {
                    m_sock->Send(GetWsDataForPkgIndex(index, 1, 256));
                }
            };
        }

        std::unique_ptr<OxWebSock::WebSocket> m_sock;

    private:
        const std::vector<std::int32_t> m_indexes;
    };

    struct PeerCase
    {
        const char* name;
        std::vector<std::int32_t> sent;
        const char* failure;  // null: the end passes
    };

    class WsTestTranspPeer : public WsTest::WsFixture, public ::testing::WithParamInterface<PeerCase>
    {
    protected:
        ~WsTestTranspPeer() override
        {
            OnUser([this]() {
                m_peer.reset();
                if (m_listener)
                    m_listener->m_ends.clear();
                m_srv.reset();
                m_listener.reset();
            });
        }

        std::unique_ptr<TranspListener> m_listener;
        std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;
        std::unique_ptr<PacketPeer> m_peer;
    };

    TEST_P(WsTestTranspPeer, ChecksWhatArrives)
    {
        TestProfile profile;
        profile.m_minDelayMs = 1;
        profile.m_maxDelayMs = 5;
        OnUser([&]() {
            m_listener = std::make_unique<TranspListener>(m_journal, profile);
            m_srv = std::make_unique<OxWebSock::WebSocketSrv>(*m_listener, OxWebSock::WebSockSrvOptions(0, "t"));
        });
        ASSERT_TRUE(m_journal.WaitFor("srv listen"));
        OnUser([&]() {
            m_peer = std::make_unique<PacketPeer>(m_journal, GetParam().sent);
            m_peer->m_sock = std::make_unique<OxWebSock::WebSocket>(
                *m_peer, OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", m_listener->m_port)));
        });
        if (GetParam().failure == nullptr)
        {
            EXPECT_TRUE(m_journal.WaitFor("end passed")) << m_journal.Dump();
            EXPECT_TRUE(m_journal.With("end failed").empty()) << m_journal.Dump();
        }
        else
        {
            EXPECT_TRUE(m_journal.WaitFor(std::string("end failed ") + GetParam().failure)) << m_journal.Dump();
        }
    }

    std::vector<std::int32_t> Indexes(std::int32_t count, std::int32_t first = 0)
    {
        std::vector<std::int32_t> out;
        for (std::int32_t i = 0; i < count; ++i)
            out.push_back(first + i);
        return out;
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, WsTestTranspPeer,
        ::testing::Values(PeerCase{"ExactSequence", Indexes(16), nullptr},
                          PeerCase{"SeventeenthPacket", Indexes(17), "More packages came to WsOnData() than expected."},
                          PeerCase{"WrongFirstPacket", Indexes(2, 1), "Wrong socket data came for data index: 0 \n"}),
        [](const auto& info) { return std::string(info.param.name); });

    // ---- The ping server against peers made here ----

    // Echoes every text message, changed when `wrong` is set.
    class EchoPeer : public OxWebSock::IWebSockEvents
    {
    public:
        EchoPeer(WsTest::Journal& journal, const std::string& name, bool wrong)
            : m_journal(journal), m_name(name), m_wrong(wrong)
        {
        }
        void WsOnConnected(OxWebSock::WebSocket&) override { m_journal.Add(m_name + " connected"); }
        void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override
        {
            sock.Send(OxWebSock::WsData(m_wrong ? L"x" + data.GetTextMessage() : data.GetTextMessage()));
        }
        void WsOnError(OxWebSock::WebSocket&, const OxWebSock::WsError&) override { m_journal.Add(m_name + " dropped"); }

    private:
        WsTest::Journal& m_journal;
        const std::string m_name;
        const bool m_wrong;
    };

    class WsPingServerPeer : public WsTest::WsFixture
    {
    protected:
        ~WsPingServerPeer() override
        {
            OnUser([this]() {
                m_socks.clear();
                m_server.reset();
                m_peers.clear();
            });
        }

        // Lives as long as the sockets that report to it.
        EchoPeer& AddPeer(const std::string& name, bool wrong)
        {
            m_peers.push_back(std::make_unique<EchoPeer>(m_journal, name, wrong));
            return *m_peers.back();
        }

        void Connect(EchoPeer& peer, int port)
        {
            OnUser([&]() {
                m_socks.push_back(std::make_unique<OxWebSock::WebSocket>(
                    peer, OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", port))));
            });
        }

        PelionVdi::Extras::WsPing::ServerOutcome m_outcome;
        std::unique_ptr<PelionVdi::Extras::WsPing::Server> m_server;
        std::vector<std::unique_ptr<OxWebSock::WebSocket>> m_socks;
        std::vector<std::unique_ptr<EchoPeer>> m_peers;
    };

    // Inside the media host a bad echo drops the client and the server serves the next one.
    TEST_F(WsPingServerPeer, MediaHostModeSurvivesABadEcho)
    {
        EchoPeer& bad = AddPeer("bad", true);
        EchoPeer& good = AddPeer("good", false);
        OnUser([&]() {
            m_server = std::make_unique<PelionVdi::Extras::WsPing::Server>(
                iCore::MsgObject::NotOwnedByThread, PelionVdi::Extras::WsPing::ServerOptions(), &m_outcome);
        });
        ASSERT_TRUE(TestSupport::PollUntil([&]() { return m_outcome.m_port.load() > 0; }, c_eventGuard));
        Connect(bad, m_outcome.m_port.load());
        ASSERT_TRUE(m_journal.WaitFor("bad dropped")) << m_journal.Dump();
        EXPECT_EQ(0u, m_outcome.m_echoes.load());

        Connect(good, m_outcome.m_port.load());
        EXPECT_TRUE(TestSupport::PollUntil([&]() { return m_outcome.m_echoes.load() >= 5; }, c_eventGuard));
        EXPECT_FALSE(m_journal.Contains("good dropped")) << m_journal.Dump();
        EXPECT_FALSE(m_outcome.m_failed);
    }

    // The entry's server ends its run on a bad echo and reports the failure.
    TEST_F(WsPingServerPeer, EntryModeEndsOnABadEcho)
    {
        EchoPeer& bad = AddPeer("bad", true);
        PelionVdi::Extras::WsPing::ServerOptions options;
        options.m_endOnFault = true;
        // Ends a broken run, which would otherwise hold the test in the future's destructor.
        options.m_runMs = c_eventMs;
        std::future<void> run = std::async(std::launch::async, [&]() {
            DiagWs::RunMsgThread("WsSockPing", [&]() {
                (void)new PelionVdi::Extras::WsPing::Server(iCore::MsgObject::OwnedByThread, options, &m_outcome);
            });
        });
        ASSERT_TRUE(TestSupport::PollUntil([&]() { return m_outcome.m_port.load() > 0; }, c_eventGuard));
        Connect(bad, m_outcome.m_port.load());
        ASSERT_EQ(std::future_status::ready, run.wait_for(c_eventGuard));
        EXPECT_TRUE(m_outcome.m_failed);
        EXPECT_EQ(0u, m_outcome.m_error.find("bad echo")) << m_outcome.m_error;
    }

    // ---- The entries through the built mediahost ----

    // A TCP listener on 127.0.0.1 that accepts and never answers; closed with the object.
    class SilentListener
    {
    public:
        SilentListener()
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 8) != 0 ||
                ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            {
                return;
            }
            m_port = ntohs(addr.sin_port);
        }
        ~SilentListener()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        SilentListener(const SilentListener&) = delete;
        SilentListener& operator=(const SilentListener&) = delete;

        int Port() const { return m_port; }

    private:
        int m_fd = -1;
        int m_port = 0;
    };

    // A port that was free a moment ago.
    int FreePort()
    {
        const SilentListener probe;
        return probe.Port();
    }

    // The events of a test's own WebSocket server on the user thread: "srv listen" in the journal
    // with m_port set once it listens, every accepted connection kept in m_socks (whose owner clears
    // it on that thread before the server goes). What a connection does is the derived class's.
    class KeepingServer : public OxWebSock::IWebSockSrvEvents, public OxWebSock::IWebSockEvents
    {
    public:
        explicit KeepingServer(WsTest::Journal& journal) : m_journal(journal) {}

        void WsOnStartListen(OxWebSock::WebSocketSrv&, const OxNet::HostAddr& bound) override
        {
            m_port = bound.Port();
            m_journal.Add("srv listen");
        }
        void WsOnNewConnection(OxWebSock::WebSocketSrv&, OxWebSock::details::WebSockHandle& handle) override
        {
            m_socks.push_back(std::make_unique<OxWebSock::WebSocket>(*this, handle));
        }
        void WsOnServerError(OxWebSock::WebSocketSrv&, const OxWebSock::WsError&) override {}
        void WsOnError(OxWebSock::WebSocket&, const OxWebSock::WsError&) override {}

        int m_port = 0;
        std::vector<std::unique_ptr<OxWebSock::WebSocket>> m_socks;

    private:
        WsTest::Journal& m_journal;
    };

    // Echoes text changed, binary unchanged. An accepted connection may report messages before it
    // reports itself connected: their echoes wait for that.
    class WrongEchoServer : public KeepingServer
    {
    public:
        using KeepingServer::KeepingServer;

        void WsOnConnected(OxWebSock::WebSocket& sock) override
        {
            for (const OxWebSock::WsData& data : m_held)
                sock.Send(data);
            m_held.clear();
        }
        void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override
        {
            const OxWebSock::WsData reply = data.IsTextMessage() ? OxWebSock::WsData(data.GetTextMessage() + L"!") : data;
            if (sock.GetState() == OxWebSock::WebSocket::sConnected)
                sock.Send(reply);
            else
                m_held.push_back(reply);
        }

    private:
        // One client at a time in these tests.
        std::vector<OxWebSock::WsData> m_held;
    };

    // Closes each connection once its first message came, as a server that refuses its peer after
    // the handshake does (with a close code its peer's owner never sees). post runs a function on
    // the server's thread later, never inside the callback.
    class ClosingServer : public KeepingServer
    {
    public:
        ClosingServer(WsTest::Journal& journal, std::function<void(const std::function<void()>&)> post)
            : KeepingServer(journal), m_post(std::move(post))
        {
        }

        void WsOnConnected(OxWebSock::WebSocket&) override {}
        void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData&) override
        {
            OxWebSock::WebSocket* const closing = &sock;
            m_post([this, closing]() {
                m_socks.erase(std::remove_if(m_socks.begin(), m_socks.end(),
                                             [closing](const auto& s) { return s.get() == closing; }),
                              m_socks.end());
            });
        }

    private:
        const std::function<void(const std::function<void()>&)> m_post;
    };

    // The leak-check options of a media host started by a test: the suppressions of this program
    // (above), from a file, added to what the run sets.
    std::string LsanOptionsWith(const fs::path& suppressions)
    {
        const char* set = std::getenv("LSAN_OPTIONS");
        // Without the table of suppressions used: printed to the report file, it would read as a
        // finding of a process that had none.
        const std::string own = "suppressions=" + suppressions.string() + ":print_suppressions=0";
        return set != nullptr && *set != '\0' ? std::string(set) + ":" + own : own;
    }

    class WsEntriesRun : public WsTest::WsFixture
    {
    protected:
        WsEntriesRun()
            : m_scratch("wsentries"),
              m_home("HOME", (m_scratch.Path() / "home").string()),
              m_data("XDG_DATA_HOME", (m_scratch.Path() / "share").string()),
              m_lsan("LSAN_OPTIONS", LsanOptionsWith(m_scratch.Path() / "lsan.supp")),
              m_cwd((fs::create_directories(m_scratch.Path() / "bin"), m_scratch.Path() / "bin"))
        {
            fs::ofstream(m_scratch.Path() / "lsan.supp") << "leak:libcrypto.so\n";
            // Whatever an entry starts and leaves comes back here to be reaped.
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            fs::create_directories(m_scratch.Path() / "home");
            fs::create_symlink(OX_MEDIAHOST_EXE, Bin() / "mediahost");
            fs::ofstream(Bin() / "debug.mode").close();
        }

        ~WsEntriesRun() override
        {
            if (m_ownSrv)
            {
                OnUser([this]() {
                    m_ownSrv->m_socks.clear();
                    m_srv.reset();
                    m_ownSrv.reset();
                });
            }
        }

        fs::path Bin() const { return m_scratch.Path() / "bin"; }

        std::unique_ptr<TestSupport::ChildProcess> Start(const std::string& entry, const std::vector<std::string>& args)
        {
            std::vector<std::string> argv = {(Bin() / "mediahost").string(), "/entry", entry};
            argv.insert(argv.end(), args.begin(), args.end());
            // No key can come: a terminal the tests run from stays out of it.
            auto child = std::make_unique<TestSupport::ChildProcess>(argv, true);
            EXPECT_TRUE(child->Started());
            return child;
        }

        // Runs an entry to its end: its exit code (-1 when it did not end normally in time) and
        // its standard output.
        std::pair<int, std::string> Run(const std::string& entry, const std::vector<std::string>& args)
        {
            std::unique_ptr<TestSupport::ChildProcess> child = Start(entry, args);
            std::string out;
            while (std::optional<std::string> line = child->ReadLine(c_eventMs))
                out += *line + "\n";
            const std::optional<int> status = child->WaitExit(c_eventMs);
            const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
            return {code, out};
        }

        // Reads the child's lines until one contains the text; false at the limit or the end of
        // its output.
        static bool WaitForText(TestSupport::ChildProcess& child, const std::string& text)
        {
            const auto deadline = std::chrono::steady_clock::now() + c_eventGuard;
            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                const std::optional<std::string> line = child.ReadLine(static_cast<int>(left.count()));
                if (!line)
                    return false;
                if (line->find(text) != std::string::npos)
                    return true;
            }
        }

        // A server entry listening; the port it reported.
        int StartServer(std::unique_ptr<TestSupport::ChildProcess>& server, const std::vector<std::string>& args)
        {
            server = Start("WebSocketServer", args);
            const std::optional<std::string> line =
                server->ReadLineStartingWith("WebSocketServer: listening on ", c_eventMs);
            EXPECT_TRUE(line);
            return line ? std::stoi(line->substr(std::string("WebSocketServer: listening on ").size())) : 0;
        }

        // A server of this process with the events that make gives (called on the user thread),
        // kept until the test ends; one per test. Its port; 0 when it did not start listening.
        int StartOwnServer(const std::function<std::unique_ptr<KeepingServer>()>& make, const std::string& name)
        {
            OnUser([&]() {
                m_ownSrv = make();
                m_srv = std::make_unique<OxWebSock::WebSocketSrv>(*m_ownSrv, OxWebSock::WebSockSrvOptions(0, name));
            });
            if (!m_journal.WaitFor("srv listen"))
                return 0;
            int port = 0;
            OnUser([&]() { port = m_ownSrv->m_port; });
            return port;
        }

        TestSupport::ScratchDir m_scratch;
        TestSupport::EnvVarScope m_home;
        TestSupport::EnvVarScope m_data;
        TestSupport::EnvVarScope m_lsan;
        TestSupport::CurrentDirScope m_cwd;
        std::unique_ptr<KeepingServer> m_ownSrv;
        std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;
    };

    TEST_F(WsEntriesRun, InProcessTestPasses)
    {
        const auto result = Run("WebSockMainTest", {});
        EXPECT_EQ(0, result.first) << result.second;
        EXPECT_EQ("Websocket client/server test: passed\n\n", result.second);
    }

    TEST_F(WsEntriesRun, InProcessTestFailsOnItsTimeOut)
    {
        const auto result = Run("WebSockMainTest", {"8", "16", "1"});
        EXPECT_EQ(1, result.first) << result.second;
        EXPECT_NE(std::string::npos, result.second.find("failed: \nTest failed with timeout. \n")) << result.second;
    }

    class WsEntriesClientServer : public WsEntriesRun, public ::testing::WithParamInterface<bool>
    {
    };

    TEST_P(WsEntriesClientServer, ClientPassesAgainstServer)
    {
        const std::string secure = GetParam() ? "true" : "";
        // The client entry is another process than the server entry's: the peer check must be off.
        fs::ofstream(Bin() / "config.ini") << "OxWebSockPeerCheck=0\n";
        std::unique_ptr<TestSupport::ChildProcess> server;
        int port = 0;
        // The free port may be taken by someone else before the server binds it: one more try.
        for (int attempt = 0; attempt < 2 && port == 0; ++attempt)
            port = StartServer(server, {std::to_string(FreePort()), secure, "60000"});
        ASSERT_GT(port, 0);
        const auto result = Run("WebSocketClient", {"127.0.0.1:" + std::to_string(port), GetParam() ? "TRUE" : ""});
        EXPECT_EQ(0, result.first) << result.second;
        EXPECT_EQ("WebSocketClient: passed\n", result.second);
    }

    INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsEntriesClientServer, ::testing::Values(false, true),
                             [](const auto& info) { return info.param ? "Wss" : "Ws"; });

    // The server lets only its own process and its descendants in unless config.ini turns its peer
    // check off; both entries say so, since a separate client is otherwise just disconnected.
    TEST_F(WsEntriesRun, PairInTwoProcessesNeedsThePeerCheckOffAndBothEntriesSaySo)
    {
        const std::string hint = "OxWebSockPeerCheck = 0 in the config.ini beside the server's mediahost lets a "
                                 "separate client in (diagnostics only: any local process then gets in)";
        struct Case
        {
            const char* config;  // null: no config.ini, the check on by default
            std::string serverLine;
            int clientExit;
            std::string clientOutput;  // the whole output when passed; its first line when failed
        };
        const Case cases[] = {
            {nullptr,
             "WebSocketServer: peer check on: only this process and its descendants may connect; " + hint, 1,
             "WebSocketClient: the server closed the connection before the echo; a WebSocketServer entry with its "
             "peer check on (the default) refuses every process but its own and its descendants: " +
                 hint},
            {"OxWebSockPeerCheck = 1\n",
             "WebSocketServer: peer check on: only this process and its descendants may connect; " + hint, 1,
             "WebSocketClient: the server closed the connection before the echo; a WebSocketServer entry with its "
             "peer check on (the default) refuses every process but its own and its descendants: " +
                 hint},
            {"OxWebSockPeerCheck = off\n",
             "WebSocketServer: peer check off (OxWebSockPeerCheck = off in config.ini): any local process may connect",
             0, "WebSocketClient: passed\n"},
        };
        for (const Case& c : cases)
        {
            const std::string name = c.config != nullptr ? c.config : "<no config.ini>";
            fs::remove(Bin() / "config.ini");
            if (c.config != nullptr)
            {
                fs::ofstream(Bin() / "config.ini") << c.config;
            }
            std::unique_ptr<TestSupport::ChildProcess> server;
            int port = 0;
            // The free port may be taken by someone else before the server binds it: one more try.
            for (int attempt = 0; attempt < 2 && port == 0; ++attempt)
                port = StartServer(server, {std::to_string(FreePort()), "", "60000"});
            ASSERT_GT(port, 0) << name;
            EXPECT_EQ(c.serverLine, server->ReadLine(c_eventMs).value_or("<none>")) << name;

            const auto result = Run("WebSocketClient", {std::to_string(port)});
            EXPECT_EQ(c.clientExit, result.first) << name << ": " << result.second;
            if (c.clientExit == 0)
            {
                EXPECT_EQ(c.clientOutput, result.second) << name;
                continue;
            }
            // The hint, then the outcome as the last line.
            EXPECT_EQ(0u, result.second.find(c.clientOutput + "\nWebSocketClient: failed: socket error "))
                << name << ": " << result.second;
        }

        // A server may refuse once connected, with a close the client's owner cannot tell from
        // another: the hint all the same.
        const int port = StartOwnServer(
            [this]() {
                return std::make_unique<ClosingServer>(m_journal,
                                                       [this](const std::function<void()>& fn) { PostToUser(fn); });
            },
            "closing");
        ASSERT_GT(port, 0);
        const auto closed = Run("WebSocketClient", {std::to_string(port)});
        EXPECT_EQ(1, closed.first) << closed.second;
        EXPECT_EQ(0u, closed.second.find(cases[0].clientOutput + "\nWebSocketClient: failed: socket error "))
            << closed.second;

        // A client that no server disconnected gets no hint.
        const auto refused = Run("WebSocketClient", {std::to_string(FreePort()), "", "5000"});
        EXPECT_EQ(std::string::npos, refused.second.find("peer check")) << refused.second;
    }

    TEST_F(WsEntriesRun, ClientFailsAgainstBrokenPeers)
    {
        // Nothing listens.
        const auto refused = Run("WebSocketClient", {std::to_string(FreePort()), "", "5000"});
        EXPECT_EQ(1, refused.first) << refused.second;
        EXPECT_EQ(0u, refused.second.find("WebSocketClient: failed: socket error")) << refused.second;

        // A listener that never answers the handshake: the client's limit ends the wait.
        const SilentListener silent;
        ASSERT_GT(silent.Port(), 0);
        const auto mute = Run("WebSocketClient", {std::to_string(silent.Port()), "", "300"});
        EXPECT_EQ(1, mute.first) << mute.second;
        EXPECT_EQ("WebSocketClient: failed: no echo within 300 ms\n", mute.second);

        // A server whose text echo is not the text sent.
        const int port = StartOwnServer([this]() { return std::make_unique<WrongEchoServer>(m_journal); }, "wrong");
        ASSERT_GT(port, 0);
        const auto wrong = Run("WebSocketClient", {std::to_string(port)});
        EXPECT_EQ(1, wrong.first) << wrong.second;
        EXPECT_EQ("WebSocketClient: failed: the text echo differs from the text sent\n", wrong.second);
    }

    TEST_F(WsEntriesRun, ServerFailsOnATakenPort)
    {
        const SilentListener taken;
        ASSERT_GT(taken.Port(), 0);
        const auto result = Run("WebSocketServer", {std::to_string(taken.Port())});
        EXPECT_EQ(1, result.first) << result.second;
        EXPECT_EQ(0u, result.second.find("WebSocketServer: failed: ")) << result.second;
    }

    TEST_F(WsEntriesRun, UnusableArgumentsExitWithTwo)
    {
        const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
            {"WebSocketClient", {"-1"}},          {"WebSocketClient", {"12ab"}},
            {"WebSocketClient", {"127.0.0.1:0"}}, {"WebSocketClient", {"1234", "", "0"}},
            {"WebSocketServer", {"-1"}},          {"WebSocketServer", {"65536"}},
            {"WebSocketServer", {"1.2.3:123"}},   {"WebSocketServer", {"localhost:123"}},
            {"WebSockMainTest", {"0"}},           {"WsSockPingClient", {}},
            {"WsSockPingClient", {"12ab"}},       {"WsSockPingClient", {"80", "81"}},
            {"WsSockPing", {"-5"}}};
        for (const auto& c : cases)
        {
            const auto result = Run(c.first, c.second);
            EXPECT_EQ(2, result.first) << c.first << " " << (c.second.empty() ? "" : c.second[0]) << ": " << result.second;
        }
    }

    // Without a run time they would wait for a key; with no terminal to press one on they end at
    // the limit for that case.
    TEST_F(WsEntriesRun, ServerAndPingEndWhenNoKeyCanCome)
    {
        const TestSupport::EnvVarScope limit("OX_DIAG_UNATTENDED_MS", std::string("1500"));
        const auto server = Run("WebSocketServer", {std::to_string(FreePort())});
        EXPECT_EQ(0, server.first) << server.second;
        EXPECT_EQ(0u, server.second.find("WebSocketServer: listening on ")) << server.second;

        const auto ping = Run("WsSockPing", {});
        EXPECT_EQ(0, ping.first) << ping.second;
        EXPECT_NE(std::string::npos, ping.second.find("status: ")) << ping.second;
    }

    TEST_F(WsEntriesRun, PingRunsAndLeavesNoProcess)
    {
        const auto result = Run("WsSockPing", {"1500"});
        EXPECT_EQ(0, result.first) << result.second;
        // Slow round trips of a loaded machine are reported ("delay <ms>") before the status.
        EXPECT_NE(std::string::npos, result.second.find("status: count ")) << result.second;
        EXPECT_EQ(std::string::npos, result.second.find("failed")) << result.second;
        // The echo client ended with its server: nothing is left to come back here.
        EXPECT_TRUE(TestSupport::PollUntil([]() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                                           c_eventGuard));
    }

    // The media host's relay runs the ping beside it when config.ini asks for it; the echo client
    // is its child in debug mode and ends with it.
    TEST_F(WsEntriesRun, PingRunsInsideTheMediaHost)
    {
        const SilentListener link;
        ASSERT_GT(link.Port(), 0);
        fs::ofstream(Bin() / "config.ini") << "RunWsPing=1\nLogToCout=1\nPelVdiJsExe=no-such-engine\n";
        std::unique_ptr<TestSupport::ChildProcess> host = Start("app", {"127.0.0.1:" + std::to_string(link.Port())});
        // Log lines on standard output (LogToCout) begin with their time: looked for within them.
        EXPECT_TRUE(WaitForText(*host, "WsPingTest activated"));
        EXPECT_TRUE(WaitForText(*host, "Echo client connected"));
        host->Signal(SIGKILL);
        ASSERT_TRUE(host->WaitExit(c_eventMs));
        // The echo client lost its server and ended; it came back here and is reaped.
        EXPECT_TRUE(TestSupport::PollUntil([]() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                                           c_eventGuard));
    }

    TEST_F(WsEntriesRun, PingClientFailsWithoutServer)
    {
        const auto result = Run("WsSockPingClient", {std::to_string(FreePort())});
        EXPECT_EQ(1, result.first) << result.second;
    }
}  // namespace WsEntriesTest
