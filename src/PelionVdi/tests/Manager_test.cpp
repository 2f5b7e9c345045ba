#include "PelionVdi/Common/Manager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "PelionVdi/Common/VdiLeg.h"
#include "PelionVdi/Common/ZlipCompress.h"
#include "PelionVdi/Ws2VirtCh/VdiOsInfo.h"
#include "PelionVdi/tests/RelayLinkSupport.h"
#include "PelionVdi/tests/WsTranspTestSupport.h"
#include "TestSupport/AppConfigScope.h"
#include "TestSupport/ExeNameScope.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace ManagerTest
{
    using MediaBridgeControl::TranspState;
    using PelionVdi::Common::CfgParams;
    using PelionVdi::Common::IWsTransp;
    using PelionVdi::Common::Manager;
    using PelionVdi::Common::MngParams;
    using PelionVdi::Common::MngSettings;
    using PelionVdi::Common::VdiEvent;
    using PelionVdi::Common::WsTranspSrv;
    using PelionVdi::Common::WsTranspSrvSettings;
    using PelionVdi::VirtChTunnel::Data;
    using PelionVdi::VirtChTunnel::RemoteSideStatus;
    using PelionVdiTest::HostedPeer;
    using PelionVdiTest::MemLink;
    using PelionVdiTest::Narrow;
    using Clock = std::chrono::steady_clock;

    // ---- Engine texts, as the relay writes them ----

    std::string Ts(int id, bool connected, bool remote, bool resuming = false)
    {
        return "{\"ver\":\"1.1\",\"type\":\"transport_state\",\"id\":" + std::to_string(id) +
               ",\"connected\":" + (connected ? "true" : "false") + ",\"remote_connected\":" + (remote ? "true" : "false") +
               (resuming ? ",\"resuming\":true" : "") + "}";
    }

    std::string BadStateErr(int id, std::int64_t idOrig)
    {
        return "{\"ver\":\"1.1\",\"type\":\"error\",\"id\":" + std::to_string(id) +
               ",\"name\":\"bad_state_for_send\",\"info\":\"bad state for send\",\"id_orig\":" + std::to_string(idOrig) + "}";
    }

    std::string Recv(int id, const std::string& data, std::int64_t idOrig)
    {
        return "{\"ver\":\"1.1\",\"type\":\"recv\",\"id\":" + std::to_string(id) + ",\"data\":\"" + data +
               "\",\"id_orig\":" + std::to_string(idOrig) + "}";
    }

    // ---- Engine texts, as the engine writes them ----

    std::wstring SendText(std::int64_t id, const std::wstring& data)
    {
        return L"{\"ver\":\"1.1\",\"type\":\"send\",\"id\":" + std::to_wstring(id) + L",\"data\":\"" + data + L"\"}";
    }

    std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    // ASCII payloads: one that deflates well, one that hardly does.
    std::string Compressible(std::size_t size)
    {
        std::string out;
        while (out.size() < size)
        {
            out += "relay payload " + std::to_string(out.size() % 7) + "; ";
        }
        out.resize(size);
        return out;
    }

    std::string Incompressible(std::size_t size)
    {
        static const char c_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out(size, ' ');
        std::uint32_t state = 12345;
        for (char& c : out)
        {
            state = state * 134775813u + 1u;
            c = c_alphabet[(state >> 24) % 62];
        }
        return out;
    }

    Data MakeData(std::int64_t id, const std::string& str, const Utils::ByteArray& bin = Utils::ByteArray())
    {
        Data d;
        d.m_id = id;
        d.m_strData = str;
        d.m_binData = bin;
        return d;
    }

    RemoteSideStatus MakeRemote(bool connected)
    {
        RemoteSideStatus s;
        s.m_connected = connected;
        return s;
    }

    Utils::ByteArray Zip(const std::string& text) { return PelionVdi::Common::ZlipCompress(text.data(), text.size()); }

    Utils::ByteArray Cat(const std::vector<Utils::ByteArray>& parts)
    {
        std::string all;
        for (const Utils::ByteArray& p : parts)
        {
            all.append(reinterpret_cast<const char*>(p.GetConstData()), p.Size());
        }
        return Utils::ByteArray(all.data(), all.size());
    }

    // Every log record as "<tag>|<path>|<message>"; written on any thread, read on the test's.
    class SafeCollector : public OxLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.push_back(text);
        }

        // Records that hold part; with a tag, only those of that level.
        std::size_t Count(const std::wstring& part, const std::wstring& tag = std::wstring())
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::size_t n = 0;
            for (const std::wstring& t : m_texts)
            {
                n += t.find(part) != std::wstring::npos && (tag.empty() || t.rfind(tag + L"|", 0) == 0) ? 1 : 0;
            }
            return n;
        }

        // The characters of the records a media host's log keeps at its built-in level (information
        // and above), in all, but those that hold `skipped`.
        std::size_t Characters(const std::wstring& skipped)
        {
            static const std::wstring c_kept[] = {L"Important|", L"Error|", L"LogError|", L"LogTraceOnce|",
                                                   L"Warning|", L"LogInfo|", L"Info|"};
            std::lock_guard<std::mutex> lock(m_mutex);
            std::size_t n = 0;
            for (const std::wstring& t : m_texts)
            {
                bool kept = false;
                for (const std::wstring& tag : c_kept)
                {
                    kept = kept || t.rfind(tag, 0) == 0;
                }
                n += kept && t.find(skipped) == std::wstring::npos ? t.size() : 0;
            }
            return n;
        }

        // The first record that holds part; empty when none does.
        std::wstring First(const std::wstring& part)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::wstring& t : m_texts)
            {
                if (t.find(part) != std::wstring::npos)
                {
                    return t;
                }
            }
            return std::wstring();
        }

    private:
        std::mutex m_mutex;
        std::vector<std::wstring> m_texts;
    };

    // Counts what the media host's exception hook would write to its log: every exception raised
    // through the RUV throw family, on any thread.
    class RaisedCounter : public RUV::ExceptionHook
    {
    public:
        void Hook(const RUV::BaseException*) override { ++m_raised; }
        int Raised() const { return m_raised.load(); }

    private:
        std::atomic<int> m_raised{0};
    };

    // The WebSocket transport as the relay sees it, driven by the test: "engine <text>" per Send.
    class FakeEngine : public PelionVdiTest::DrivenWsTransp
    {
    public:
        explicit FakeEngine(WsTest::Journal& journal)
            : DrivenWsTransp([this, &journal](const std::wstring& text) {
                  m_sendTimes.push_back(Clock::now());
                  journal.Add("engine " + Narrow(text));
              })
        {
        }

        std::vector<Clock::time_point> m_sendTimes;
    };

    struct RigOptions
    {
        // A real WebSocket server (the fake engine otherwise), with this grace period.
        bool realWs = false;
        int graceMs = 0;
        bool engineConnectedAtStart = false;
        bool linkUpAtStart = false;
        bool noLink = false;
        bool isServer = false;
        boost::optional<VdiCommon::VdiInfo> vdiInfo;
    };

    // Everything of one relay, on the user thread, owned by it: "request_exit" ends the thread, which
    // then destroys the rig ("rig destroyed").
    class Rig : public iCore::MsgObject
    {
    public:
        Rig(WsTest::Journal& journal, const OxLogV2::Log& log, const MngSettings& settings, const RigOptions& options)
            : iCore::MsgObject(OwnedByThread), m_journal(journal), m_fake(journal),
              m_peer(log, [this](const MbProtocol::Packet& p) { OnHosted(p); })
        {
            IWsTransp* transp = &m_fake;
            if (options.realWs)
            {
                WsTranspSrvSettings srvSettings;
                srvSettings.m_reconnIntervalMs = options.graceMs;
                m_srv = std::make_unique<WsTranspSrv>(log, OxWebSock::WebSockSrvOptions(), PelionVdi::Common::PortSet(),
                                                      srvSettings);
                m_srvSub = m_srv->Subscribe([this](const IWsTransp::Event& ev) {
                    if (const auto* listen = boost::get<IWsTransp::EvStartListening>(&ev))
                    {
                        m_port = listen->addr.Port();
                        m_journal.Add("listening");
                    }
                });
                transp = m_srv.get();
            }
            m_fake.m_connected = options.engineConnectedAtStart;
            PelionVdi::Common::CreateVdiTranspFn factory;
            if (options.noLink)
            {
                factory = [](OxLogV2::Log&, MediaBridgeControl::IMbcTranspEvents&) {
                    return PelionVdi::Common::TranspResult();
                };
            }
            else
            {
                const bool upAtStart = options.linkUpAtStart;
                const auto inner = PelionVdiTest::MemLinkFactory(
                    &m_link, [this](const Utils::ByteArray& bytes) { m_peer.Read(bytes); }, options.vdiInfo);
                factory = [this, inner, upAtStart](OxLogV2::Log& l, MediaBridgeControl::IMbcTranspEvents& events) {
                    PelionVdi::Common::TranspResult result = inner(l, events);
                    if (upAtStart)
                    {
                        m_link->SetState(TranspState::Connected);
                    }
                    return result;
                };
            }
            MngParams params(options.isServer, log, *transp, factory);
            params.m_printFn = [this](const std::string& text) { m_journal.Add("print " + text); };
            params.m_eventFn = [this](const VdiEvent& ev) { m_journal.Add(ev.which() == 0 ? "event disc" : "event fatal"); };
            m_manager = std::make_unique<Manager>(params, settings);
        }

        ~Rig() override
        {
            m_manager.reset();
            m_clients.clear();
            m_srvSub.reset();
            m_srv.reset();
            m_journal.Add("rig destroyed");
        }

        void OnHosted(const MbProtocol::Packet& packet)
        {
            if (const auto d = packet.As<Data>())
            {
                std::string line = "hosted data " + std::to_string(d->m_id);
                if (!d->m_strData.empty())
                {
                    line += " str " + d->m_strData;
                }
                else if (!d->m_binData.IsEmpty())
                {
                    const Utils::ByteArray raw = PelionVdi::Common::ZlipDecompress(d->m_binData);
                    line += " zip " + std::string(reinterpret_cast<const char*>(raw.GetConstData()), raw.Size());
                }
                else
                {
                    line += " empty";
                }
                m_journal.Add(line);
            }
            else if (const auto s = packet.As<RemoteSideStatus>())
            {
                m_journal.Add(std::string("hosted status ") + (s->m_connected ? "1" : "0"));
            }
        }

        struct Client
        {
            std::unique_ptr<WsTest::Peer> peer;
            std::unique_ptr<OxWebSock::WebSocket> sock;
        };

        WsTest::Journal& m_journal;
        FakeEngine m_fake;
        HostedPeer m_peer;
        std::unique_ptr<WsTranspSrv> m_srv;
        Utils::NotificationHandle m_srvSub;
        int m_port = -1;
        std::vector<std::unique_ptr<Client>> m_clients;
        MemLink* m_link = nullptr;
        std::unique_ptr<Manager> m_manager;
    };

    class ManagerFixture : public WsTest::WsFixture
    {
    protected:
        ManagerFixture() : m_log(OxLogV2::RootNode(), "MngTest", true)
        {
            OxLogV2::DeleteDefaultTmpFile();
            OxLogV2::Instance().ChangeDirections([this](OxLogV2::LogDirections& dirs) {
                dirs.Clear();
                dirs.Add("capture", boost::make_shared<OxLogV2Test::LineFormatter>(), m_records);
            });
        }

        ~ManagerFixture() override
        {
            Drop();
            OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
        }

        // Short settings: no hold-back unless a test asks.
        static MngSettings Quick(int discDelayMs = 0)
        {
            MngSettings s;
            s.m_discDelayMs = discDelayMs;
            return s;
        }

        void Make(const MngSettings& settings, const RigOptions& options = RigOptions())
        {
            Drop();
            OnUser([&]() { m_rig = new Rig(m_journal, m_log, settings, options); });
            // The start-up work the relay posts to itself.
            OnUser([]() {});
            if (options.realWs)
            {
                ASSERT_TRUE(m_journal.WaitFor("listening"));
                OnUser([&]() { m_port = m_rig->m_port; });
            }
        }

        void Drop()
        {
            if (m_rig != nullptr && !m_threadEnded)
            {
                OnUser([this]() { delete m_rig; });
            }
            m_rig = nullptr;
        }

        void Link(TranspState state)
        {
            OnUser([&]() { m_rig->m_link->SetState(state); });
        }

        template <class T>
        void Hosted(const T& message)
        {
            OnUser([&]() { m_rig->m_link->Deliver(m_rig->m_peer.Packet(message)); });
        }

        void HostedBytes(const Utils::ByteArray& bytes)
        {
            OnUser([&]() { m_rig->m_link->Deliver(bytes); });
        }

        template <class T>
        Utils::ByteArray PacketOf(const T& message)
        {
            Utils::ByteArray out;
            OnUser([&]() { out = m_rig->m_peer.Packet(message); });
            return out;
        }

        void Engine(bool connected)
        {
            OnUser([&]() { m_rig->m_fake.Raise(IWsTransp::EvState{connected}); });
        }

        void EngineText(const std::wstring& text)
        {
            OnUser([&]() { m_rig->m_fake.Raise(IWsTransp::EvData{Utils::WstringToUtf8Bytes(text)}); });
        }

        // What the fake engine got, in order.
        std::vector<std::string> EngineGot()
        {
            std::vector<std::string> out;
            for (const std::string& line : m_journal.With("engine "))
            {
                out.push_back(line.substr(7));
            }
            return out;
        }

        std::vector<std::string> HostedGot() { return m_journal.With("hosted "); }

        // A relay over a real WebSocket server with this grace period, its link up, and an engine
        // client `name` that has heard the first "transport_state".
        void MakeOverRealWs(int graceMs, const std::string& name)
        {
            RigOptions options;
            options.realWs = true;
            options.graceMs = graceMs;
            Make(Quick(), options);
            Link(TranspState::Connected);
            ConnectClient(name);
            ASSERT_TRUE(m_journal.WaitFor(name + " text " + Ts(0, true, false)));
        }

        // The link goes and the relay ends on it, in order; its end record is written by the return.
        void EndOnLinkLoss()
        {
            OnUser([&]() {
                m_rig->m_manager->EndInOrder(PelionVdi::Common::EndCause::LinkGone,
                                             [this]() { m_journal.Add("owner told"); });
                m_rig->m_link->SetState(TranspState::Disconnected);
            });
            ASSERT_TRUE(m_journal.WaitFor("owner told"));
        }

        // A real engine client ("<name> connected", "<name> text <t>").
        void ConnectClient(const std::string& name)
        {
            OnUser([&]() {
                auto client = std::make_unique<Rig::Client>();
                client->peer = std::make_unique<WsTest::Peer>(m_journal, name);
                client->sock = std::make_unique<OxWebSock::WebSocket>(
                    *client->peer, OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", m_port)));
                m_rig->m_clients.push_back(std::move(client));
            });
            ASSERT_TRUE(m_journal.WaitFor(name + " connected"));
        }

        void ClientSend(std::size_t index, const std::wstring& text)
        {
            OnUser([&]() { m_rig->m_clients.at(index)->sock->Send(OxWebSock::WsData(text)); });
        }

        void CloseClient(std::size_t index)
        {
            OnUser([&]() { m_rig->m_clients.at(index)->sock.reset(); });
        }

        std::size_t LogCount(const std::wstring& part) { return m_records->Count(part); }
        std::size_t LogCount(const std::wstring& tag, const std::wstring& part) { return m_records->Count(part, tag); }

        // Index of the first journal line equal to line, or -1.
        int Position(const std::string& line)
        {
            const std::vector<std::string> all = m_journal.With("");
            for (std::size_t i = 0; i < all.size(); ++i)
            {
                if (all[i] == line)
                {
                    return static_cast<int>(i);
                }
            }
            return -1;
        }

        boost::shared_ptr<SafeCollector> m_records = boost::make_shared<SafeCollector>();
        OxLogV2::Log m_log;
        Rig* m_rig = nullptr;
        int m_port = -1;
        bool m_threadEnded = false;
    };

    // ---- Settings ----

    TEST(ManagerSettings, ComeFromTheConfigurationSectionWithTheFilterDecodedFromItsCodePage)
    {
        const TestSupport::ExeNameScope exe({"/tmp/relay-settings-test"});
        const TestSupport::DebugModeScope debugMode;
        CfgParams cfg;
        cfg.m_pelVdiVChZipSizeThreshold = 77;
        cfg.m_pelVdiTxDataFilter = "\xE4\xF0\xEE\xEF|x";  // Windows-1251: Cyrillic "drop", then "|x"
        cfg.m_pelVdiDiscDelayMs = 33;
        cfg.m_pelVdiWsTxDelayMs = 5;
        cfg.m_PelVdiWsRxDelayMs = 6;
        const MngSettings s = MngSettings::FromConfig(cfg);
        EXPECT_EQ(77, s.m_zipThreshold);
        EXPECT_EQ(L"\x0434\x0440\x043E\x043F|x", s.m_txFilter);
        EXPECT_EQ(33, s.m_discDelayMs);
        EXPECT_EQ(5, s.m_wsLeg.m_txDelayMs);
        EXPECT_EQ(6, s.m_wsLeg.m_rxDelayMs);
        EXPECT_FALSE(s.m_debugMode);

        const MngSettings defaults = MngSettings::FromConfig(CfgParams());
        EXPECT_EQ(1024, defaults.m_zipThreshold);
        EXPECT_EQ(L"", defaults.m_txFilter);
        EXPECT_EQ(1200, defaults.m_discDelayMs);
    }

    // ---- transport_state and RemoteSideStatus ----

    TEST_F(ManagerFixture, EngineConnectingToALiveLinkHearsTheStateAndTheHostedSideHearsOfIt)
    {
        Make(Quick());
        Link(TranspState::Connected);
        // Nobody to tell yet: the leg has no protocol object before the first connection.
        EXPECT_EQ(1u, LogCount(L"WsLeg|Send is ignored, protocol is null"));
        EXPECT_EQ((std::vector<std::string>{}), EngineGot());
        Engine(true);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
        EXPECT_EQ((std::vector<std::string>{"hosted status 1"}), HostedGot());

        Hosted(MakeRemote(true));
        Hosted(MakeRemote(false));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, true), Ts(2, true, false)}), EngineGot());

        Engine(false);
        EXPECT_EQ((std::vector<std::string>{"hosted status 1", "hosted status 0"}), HostedGot());
        EXPECT_TRUE(m_journal.Contains("print VDI connected: true"));
        EXPECT_TRUE(m_journal.Contains("print WebSocket state: Connected"));
        EXPECT_TRUE(m_journal.Contains("print WebSocket state: Disconnected"));
    }

    TEST_F(ManagerFixture, EngineConnectingWhileTheLinkIsDownHearsOnlyOnceItIsUp)
    {
        Make(Quick());
        Engine(true);
        EXPECT_EQ((std::vector<std::string>{}), EngineGot());
        EXPECT_EQ((std::vector<std::string>{}), HostedGot());
        Link(TranspState::Connected);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
        EXPECT_EQ((std::vector<std::string>{"hosted status 1"}), HostedGot());
        EXPECT_EQ(0u, LogCount(L"Send is ignored"));
    }

    TEST_F(ManagerFixture, EngineAndLinkAlreadyUpAtStartGiveOneState)
    {
        RigOptions options;
        options.engineConnectedAtStart = true;
        options.linkUpAtStart = true;
        Make(Quick(), options);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
        ASSERT_FALSE(HostedGot().empty());
        EXPECT_EQ("hosted status 1", HostedGot().back());
        EXPECT_EQ((std::vector<std::string>{}), m_journal.With("event "));
    }

    // ---- Link losses and the hold-back ----

    TEST_F(ManagerFixture, LossWithoutDelayIsReportedAtOnceAndReachesTheOwnerFirst)
    {
        Make(Quick(0));
        Link(TranspState::Connected);
        Engine(true);
        Hosted(MakeRemote(true));
        Link(TranspState::Disconnected);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, true), Ts(2, false, false)}), EngineGot());
        EXPECT_EQ((std::vector<std::string>{"event disc"}), m_journal.With("event "));
        EXPECT_LT(Position("event disc"), Position("engine " + Ts(2, false, false)));
        EXPECT_TRUE(m_journal.Contains("print VDI connected: false"));
    }

    TEST_F(ManagerFixture, LossIsShownAsResumingUntilTheDelayRunsOut)
    {
        Make(Quick(300));
        Link(TranspState::Connected);
        Engine(true);
        Hosted(MakeRemote(true));
        Clock::time_point lossAt;
        OnUser([&]() {
            lossAt = Clock::now();
            m_rig->m_link->SetState(TranspState::Disconnected);
        });
        EXPECT_EQ("event disc", m_journal.With("event ").at(0));
        EXPECT_LT(Position("event disc"), Position("engine " + Ts(2, true, true, true)));
        ASSERT_TRUE(m_journal.WaitFor("engine " + Ts(3, false, false)));
        Clock::time_point reportedAt;
        OnUser([&]() { reportedAt = m_rig->m_fake.m_sendTimes.back(); });
        EXPECT_GE(reportedAt - lossAt, std::chrono::milliseconds(250));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, true), Ts(2, true, true, true),
                                            Ts(3, false, false)}),
                  EngineGot());
    }

    TEST_F(ManagerFixture, LinkBackWithinTheDelayRestoresTheStateWithoutAnyLoss)
    {
        Make(Quick(300));
        Link(TranspState::Connected);
        Engine(true);
        Hosted(MakeRemote(true));
        OnUser([&]() {
            m_rig->m_link->SetState(TranspState::Disconnected);
            m_rig->m_link->SetState(TranspState::Connected);
        });
        // Past the delay: the stopped hold-back says nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        OnUser([]() {});
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, true), Ts(2, true, true, true),
                                            Ts(3, true, true)}),
                  EngineGot());
        // The link that came back is told the engine is there.
        EXPECT_EQ((std::vector<std::string>{"hosted status 1", "hosted status 1"}), HostedGot());
        EXPECT_EQ((std::vector<std::string>{"event disc"}), m_journal.With("event "));
    }

    TEST_F(ManagerFixture, SecondLossDuringTheHoldBackIsReportedAtOnce)
    {
        Make(Quick(30000));
        Link(TranspState::Connected);
        Engine(true);
        Link(TranspState::Disconnected);
        Link(TranspState::FatalError);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, false, true), Ts(2, false, false)}),
                  EngineGot());
        EXPECT_EQ((std::vector<std::string>{"event disc", "event fatal"}), m_journal.With("event "));
    }

    TEST_F(ManagerFixture, LossAfterAComebackIsHeldBackForItsOwnFullDelay)
    {
        Make(Quick(1500));
        Link(TranspState::Connected);
        Engine(true);
        OnUser([&]() {
            m_rig->m_link->SetState(TranspState::Disconnected);
            m_rig->m_link->SetState(TranspState::Connected);
        });
        // Two thirds into the first loss's delay, the link goes again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Clock::time_point lossAt;
        OnUser([&]() {
            lossAt = Clock::now();
            m_rig->m_link->SetState(TranspState::Disconnected);
        });
        ASSERT_TRUE(m_journal.WaitFor("engine " + Ts(4, false, false)));
        Clock::time_point reportedAt;
        OnUser([&]() { reportedAt = m_rig->m_fake.m_sendTimes.back(); });
        EXPECT_GE(reportedAt - lossAt, std::chrono::milliseconds(1400));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, false, true), Ts(2, true, false),
                                            Ts(3, true, false, true), Ts(4, false, false)}),
                  EngineGot());
    }

    TEST_F(ManagerFixture, LossWhileNoEngineIsConnectedSendsNoResumingState)
    {
        Make(Quick(30000));
        Link(TranspState::Connected);
        Link(TranspState::Disconnected);
        Engine(true);
        EXPECT_EQ((std::vector<std::string>{}), EngineGot());
        Link(TranspState::Connected);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
    }

    // ---- Link events for the owner ----

    TEST_F(ManagerFixture, EveryLossOrFailureOfTheLinkReachesTheOwner)
    {
        Make(Quick());
        Link(TranspState::Connected);
        EXPECT_EQ((std::vector<std::string>{}), m_journal.With("event "));
        Link(TranspState::Disconnected);
        Link(TranspState::Connected);
        Link(TranspState::FatalError);
        EXPECT_EQ((std::vector<std::string>{"event disc", "event fatal"}), m_journal.With("event "));
        OnUser([&]() {
            m_rig->m_link->SetState(TranspState::Connected, L"", L"sent 5, received 7");
            EXPECT_EQ("VDI leg: sent 5, received 7", m_rig->m_manager->GetInfo());
        });
    }

    TEST_F(ManagerFixture, BrokenTunnelStreamFailsTheLink)
    {
        Make(Quick(30000));
        Link(TranspState::Connected);
        Engine(true);
        // No tunnel packet starts like this (bad header CRC).
        HostedBytes(Utils::ByteArray(std::string(40, 'x')));
        EXPECT_EQ((std::vector<std::string>{"event fatal"}), m_journal.With("event "));
        EXPECT_EQ(1u, LogCount(L"Tunnel stream error"));
        // The hold-back still runs for the engine; a "send" now is refused.
        EngineText(SendText(9, L"late"));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, false, true), BadStateErr(2, 9)}), EngineGot());
    }

    TEST_F(ManagerFixture, NoLinkAtAllIsAFailureForTheOwnerAndEverySendIsRefused)
    {
        RigOptions options;
        options.noLink = true;
        Make(Quick(), options);
        EXPECT_EQ((std::vector<std::string>{"event fatal"}), m_journal.With("event "));
        OnUser([&]() { EXPECT_EQ("VDI leg: ", m_rig->m_manager->GetInfo()); });
        Engine(true);
        EngineText(SendText(3, L"x"));
        EXPECT_EQ((std::vector<std::string>{BadStateErr(0, 3)}), EngineGot());
    }

    // ---- send -> Data ----

    TEST_F(ManagerFixture, SendBecomesDataWithItsIdCompressedFromTheThreshold)
    {
        const std::wstring e1023 = std::wstring(511, L'\x00E9') + L"a";
        const std::wstring e1024 = std::wstring(512, L'\x00E9');
        struct Row
        {
            int threshold;
            std::wstring payload;
            const char* kind;
        };
        const std::vector<Row> rows = {
            {1024, Wide(Compressible(1023)), "str"},  {1024, Wide(Compressible(1024)), "zip"},
            {1024, e1023, "str"},                     {1024, e1024, "zip"},
            {-1, Wide(Compressible(100000)), "str"},  {0, L"aaaaaaaaaaaaaaaaaaaa", "zip"},
            {0, L"a", "str"},  // its stream would be larger: it goes plain
            {0, L"", "empty"},                        {1, L"", "empty"},
        };
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            SCOPED_TRACE(i);
            MngSettings settings = Quick();
            settings.m_zipThreshold = rows[i].threshold;
            Make(settings);
            Link(TranspState::Connected);
            Engine(true);
            const std::int64_t id = 1000 + static_cast<std::int64_t>(i);
            EngineText(SendText(id, rows[i].payload));
            const std::vector<std::string> hosted = HostedGot();
            ASSERT_FALSE(hosted.empty());
            std::string expected = "hosted data " + std::to_string(id) + " " + rows[i].kind;
            if (!rows[i].payload.empty())
            {
                expected += " " + Utils::WstringToUtf8(rows[i].payload);
            }
            EXPECT_EQ(expected, hosted.back());
        }
    }

    // Every record is written as it comes, so each one costs a write: a message's step is told once.
    // A "send" gives one record with its compression (the packet layer then writes the packet's);
    // a Data gives the packet layer's record of the packet and the inflation's, none of the
    // manager's own.
    TEST_F(ManagerFixture, OneRoundTripTellsEachStepInOneInfoRecord)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(7, Wide(Compressible(1024))));
        Hosted(MakeData(8, "", Zip(Compressible(1024))));
        ASSERT_EQ(2u, EngineGot().size());
        EXPECT_EQ(1u, LogCount(L"Info", L"|WsData: PelionVdi::Ws2VirtCh::MsgSend, id 7; compression 1024 -> "));
        EXPECT_EQ(1u, LogCount(L"compression 1024 -> "));
        EXPECT_EQ(1u, LogCount(L"Info", L"|decompression "));
        EXPECT_EQ(0u, LogCount(L"VchPack"));
        EXPECT_EQ(0u, LogCount(L"MsgBase"));
    }

    // The engine escapes a character beyond U+FFFF as a surrogate pair; the hosted side gets the
    // character itself (needs the JSON escape repair, which the relay brings along).
    TEST_F(ManagerFixture, SendWithEscapedSurrogatePairsGivesTheHostedSideTheCharacters)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(5, L"a\\ud83d\\ude00b\\u00e9\\uD83D\\uDE01"));
        const std::vector<std::string> hosted = HostedGot();
        ASSERT_FALSE(hosted.empty());
        EXPECT_EQ("hosted data 5 str a\xF0\x9F\x98\x80"
                  "b\xC3\xA9\xF0\x9F\x98\x81",
                  hosted.back());
    }

    TEST_F(ManagerFixture, SendWhileTheLinkIsDownIsAnsweredWithBadStateForSend)
    {
        Make(Quick());
        Engine(true);
        EngineText(SendText(-7, L"payload"));
        Link(TranspState::Connected);
        EngineText(SendText(8, L"payload"));
        EXPECT_EQ((std::vector<std::string>{BadStateErr(0, -7), Ts(1, true, false)}), EngineGot());
        EXPECT_EQ((std::vector<std::string>{"hosted status 1", "hosted data 8 str payload"}), HostedGot());
        EXPECT_EQ(1u, LogCount(L"Warning", L"\"send\"s dropped (the link is not connected): \"send\" -7 of 7 bytes: "
                                           L"transp is not connected; the engine is told bad_state_for_send 'bad state "
                                           L"for send'; more are counted"));
    }

    TEST_F(ManagerFixture, SendTheWebSocketLegHasNoRoomForIsAnsweredWithBadStateForSend)
    {
        MngSettings settings = Quick();
        // The leg's settings come with the manager's: a long spacing and room for one message.
        settings.m_wsLeg.m_rxDelayMs = 600000;
        settings.m_wsLeg.m_maxRxQueued = 1;
        Make(settings);
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(1, L"queued"));
        EngineText(SendText(2, L"no room"));
        const std::vector<std::string> got = EngineGot();
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(Ts(0, true, false), got[0]);
        EXPECT_EQ("{\"ver\":\"1.1\",\"type\":\"error\",\"id\":1,\"name\":\"bad_state_for_send\",\"info\":\"receive queue is "
                  "full\",\"id_orig\":2}",
                  got[1]);
    }

    // A "send" that cannot fit the link even deflated is refused as soon as its stream passes the
    // link's bound, not after the whole deflate; the log gives its size against the bound and what
    // the engine is told, and the engine hears the same sizes. One that is not to be deflated is
    // refused from its size alone.
    TEST_F(ManagerFixture, ASendTooLargeForTheLinkIsRefusedBeforeItIsDeflatedInFull)
    {
        const std::size_t maxField = PelionVdi::Common::VdiLeg::MaxFieldBytes();
        const std::string head = "\"send\" 9 of 15728640 bytes; deflated past the link's " + std::to_string(maxField) +
                                 " after ";
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(9, Wide(Incompressible(15 * 1024 * 1024))));
        std::vector<std::string> got = EngineGot();
        ASSERT_EQ(2u, got.size());
        const std::string told = "{\"ver\":\"1.1\",\"type\":\"error\",\"id\":1,\"name\":\"bad_state_for_send\",\"info\":"
                                 "\"too large for the link: 15728640 bytes; deflated past the link's " +
                                 std::to_string(maxField) + " after ";
        EXPECT_EQ(0u, got[1].find(told)) << got[1];
        EXPECT_NE(std::string::npos, got[1].find(" of them, where it stopped\",\"id_orig\":9}")) << got[1];
        // How far the deflate went: well short of the payload.
        const std::wstring record = m_records->First(Wide(head));
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(0u, record.rfind(L"Error|", 0)) << Narrow(record);
        const std::size_t read = std::stoull(Narrow(record.substr(record.find(Wide(head)) + head.size())));
        EXPECT_NE(std::wstring::npos, record.find(L" of them, where it stopped; the engine is told bad_state_for_send "
                                                  L"'too large for the link: 15728640 bytes"))
            << Narrow(record);
        EXPECT_GT(read, maxField);
        EXPECT_LT(read, 15u * 1024u * 1024u / 2u);
        EXPECT_EQ((std::vector<std::string>{"hosted status 1"}), HostedGot());

        MngSettings plain = Quick();
        plain.m_zipThreshold = -1;
        Make(plain);
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(10, Wide(Incompressible(5 * 1024 * 1024))));
        got = EngineGot();
        ASSERT_FALSE(got.empty());
        const std::string sizes = "5242880 bytes, not to be deflated; the link takes " + std::to_string(maxField);
        EXPECT_NE(std::string::npos, got.back().find("\"info\":\"too large for the link: " + sizes + "\",\"id_orig\":10}"))
            << got.back();
        EXPECT_EQ(1u, LogCount(L"Error", Wide("\"send\"s dropped (too large for the link): \"send\" 10 of " + sizes +
                                              "; the engine is told bad_state_for_send 'too large for the link: " + sizes +
                                              "'")));
    }

    TEST_F(ManagerFixture, FilterDropsMatchingDataSilentlyAndCaseSensitively)
    {
        MngSettings settings = Quick();
        settings.m_txFilter = L"drop";
        Make(settings);
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(1, L"xx drop yy"));
        EngineText(SendText(2, L"xx DROP yy"));
        EngineText(SendText(3, L"dro p"));
        EXPECT_EQ((std::vector<std::string>{"hosted status 1", "hosted data 2 str xx DROP yy", "hosted data 3 str dro p"}),
                  HostedGot());
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
        EXPECT_EQ(1u, LogCount(L"|TX filter 'drop'"));
        EXPECT_EQ(1u, LogCount(L"Warning", L"\"send\"s dropped (the TX filter matched): \"send\" 1, 10 characters"));
    }

    TEST_F(ManagerFixture, FilterThatDoesNotCompileIsAnErrorLineAndNoFilter)
    {
        MngSettings settings = Quick();
        settings.m_txFilter = L"(drop";
        Make(settings);
        EXPECT_EQ(1u, LogCount(L"Error|R.MngTest"));
        EXPECT_EQ(1u, LogCount(L"TX filter '(drop' is not a valid regular expression"));
        Link(TranspState::Connected);
        Engine(true);
        EngineText(SendText(1, L"(drop"));
        EXPECT_EQ("hosted data 1 str (drop", HostedGot().back());
    }

    // ---- Data -> recv ----

    TEST_F(ManagerFixture, DataBecomesRecvWithTheDataIdAsIdOrig)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        Hosted(MakeData(7, "hello"));
        Hosted(MakeData(8, "", Zip(Compressible(5000))));
        Hosted(MakeData(-9, "abc", Utils::ByteArray(std::string("not a zlib stream"))));
        Hosted(MakeData(10, ""));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Recv(1, "hello", 7), Recv(2, Compressible(5000), 8),
                                            Recv(3, "abc", -9), Recv(4, "", 10)}),
                  EngineGot());
    }

    TEST_F(ManagerFixture, PayloadThatDoesNotInflateIsDroppedAndTheNextPacketStillArrives)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        const std::string overLimit(PelionVdi::Common::c_zlipMaxInflatedSize + 1, 'z');
        const Utils::ByteArray zipped = Zip(Compressible(3000));
        const Utils::ByteArray cut(zipped.GetConstData(), zipped.Size() / 2);
        // One delivery: a corrupt stream, a bomb above the limit, a cut stream, then a good packet.
        HostedBytes(Cat({PacketOf(MakeData(11, "", Utils::ByteArray(std::string("\x78\x9c garbage")))),
                         PacketOf(MakeData(12, "", Zip(overLimit))), PacketOf(MakeData(13, "", cut)),
                         PacketOf(MakeData(14, "after"))}));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Recv(1, "after", 14)}), EngineGot());
        // The first of each kind is written with its packet; the rest of the kind are counted. On a
        // loaded machine a second can pass within the delivery (inflating the bomb, or a pause
        // before the good packet): then a record of the counts follows, which names no packet.
        EXPECT_EQ(1u, LogCount(L"Error", L"Data dropped (not a compressed stream): Data 11: inflate error ("));
        EXPECT_EQ(1u, LogCount(L"Error", L"Data dropped (inflates past the limit): Data 12: inflate output exceeds the "
                                         L"limit of 16777216 bytes ("));
        EXPECT_EQ(2u, LogCount(L"Error", L"; more are counted, in a record a second at most"));
        EXPECT_EQ(0u, LogCount(L"Data 13"));
        const std::size_t counts = LogCount(L"Error", L" since the last record; ") + LogCount(L"Error", L" ms in all");
        EXPECT_EQ(2u + counts, LogCount(L"Data dropped ("));
        EXPECT_EQ((std::vector<std::string>{}), m_journal.With("event "));
    }

    // A hosted side that floods the relay with payloads that are no compressed stream costs the log
    // a few records, not one (and a stack trace) per packet: each is counted, the first is written,
    // then the counts at most once a second, and the end record holds them apart from the end's
    // reason. Nothing is raised as an exception, so the exception hook has nothing to log either.
    TEST_F(ManagerFixture, AFloodOfBadPayloadsCostsAFewRecordsAndIsCountedApartFromTheEnd)
    {
        const RUV::ScopedHook<RaisedCounter> raised;
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        constexpr int c_packets = 3000;
        const Utils::ByteArray bad(std::string("this is not a compressed strea"));  // 30 bytes
        // The test's hosted side writes a record for each packet it makes (the relay's own packets
        // are requests).
        const std::wstring hosted = L"|Sending PACKET resp ";
        const std::size_t before = m_records->Characters(hosted);
        const Clock::time_point floodFrom = Clock::now();
        OnUser([&]() {
            for (int id = 1; id <= c_packets; ++id)
            {
                m_rig->m_link->Deliver(m_rig->m_peer.Packet(MakeData(id, "", bad)));
            }
        });
        Hosted(MakeData(c_packets + 1, "after"));
        ASSERT_EQ(Recv(1, "after", c_packets + 1), EngineGot().back());
        ASSERT_NO_FATAL_FAILURE(EndOnLinkLoss());
        // Under a sanitizer on a loaded machine the flood can outlast a second or more: each whole
        // second it took allows one more update.
        const auto floodSeconds =
            static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodFrom).count());

        EXPECT_EQ(0, raised->Raised());
        EXPECT_EQ(1u, LogCount(L"Error", L"Data dropped (not a compressed stream): Data 1: inflate error (30 bytes)"));
        // The first, an update a second at most, the episode's end, and the end record itself.
        const std::size_t drops = LogCount(L"Data dropped (");
        EXPECT_LE(drops, 4u + floodSeconds) << "the flood took " << floodSeconds << " s";
        EXPECT_EQ(1u, LogCount(L"Error", L"Data dropped (not a compressed stream): 3000 (90000 bytes) in "));
        const std::size_t troubles = LogCount(L"Error", L"") + LogCount(L"Warning", L"");
        EXPECT_LE(troubles, 10u + floodSeconds) << m_journal.Dump();
        // What a media host's log keeps of the relay's records: far below a megabyte (the packet
        // layer's record of each packet is at a level of its own, below).
        const std::size_t characters = m_records->Characters(hosted) - before;
        EXPECT_LT(characters, 64u * 1024u);
        EXPECT_EQ(0u, LogCount(L"Stack"));
        EXPECT_EQ(1u, LogCount(L"Error", L"; 3001 \"recv\"s for the engine: 1 written to its socket, 0 left unwritten "
                                         L"(lost), 3000 dropped (not a compressed stream); the end: the link is down ("))
            << m_journal.Dump();
    }

    TEST_F(ManagerFixture, DataWhileNoEngineIsConnectedIsDropped)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Hosted(MakeData(7, "hello"));
        Engine(true);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
        EXPECT_EQ(1u, LogCount(L"Warning", L"Data dropped (no engine is connected): Data 7: the WebSocket is not connected"));
    }

    // ---- request_info, request_exit, bad texts ----

    TEST_F(ManagerFixture, RequestInfoIsAnsweredWithThePlatform)
    {
        for (const bool withVdi : {false, true})
        {
            SCOPED_TRACE(withVdi);
            RigOptions options;
            if (withVdi)
            {
                options.vdiInfo = VdiCommon::VdiInfo{TamselAppSetup::VdiMode::VMware, L"8.9", L"desk1", false};
            }
            Make(Quick(), options);
            Engine(true);
            EngineText(L"{\"ver\":\"1.0\",\"type\":\"request_info\",\"id\":7}");
            const PelionVdi::VdiOs::PlatformInfo info = PelionVdi::VdiOs::GetPlatformInfo();
            EXPECT_TRUE(info.PlatformOsName == L"Linux" || info.PlatformOsName == L"DellThinOS");
            const std::string expected = std::string("{\"ver\":\"1.1\",\"type\":\"response_info\",\"id\":0,\"vdi_info\":\"") +
                                         (withVdi ? "desk1" : "") + "\",\"device_vendor\":\"" +
                                         Narrow(info.VendorDeviceModel) + "\",\"os_kind\":\"" + Narrow(info.PlatformOsName) +
                                         "\",\"cpu_arch\":\"" + Narrow(info.PlatformArch) + "\",\"os_full\":\"" +
                                         Narrow(info.PlatformOsFull) + "\"}";
            ASSERT_FALSE(EngineGot().empty());
            EXPECT_EQ(expected, EngineGot().back());
        }
    }

    TEST_F(ManagerFixture, RequestExitEndsTheThreadLoopWithoutAReply)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        EngineText(L"{\"ver\":\"1.1\",\"type\":\"request_exit\",\"id\":4,\"reason\":\"bye\"}");
        // The thread leaves its loop and destroys what it owns.
        ASSERT_TRUE(m_journal.WaitFor("rig destroyed"));
        m_threadEnded = true;
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false)}), EngineGot());
        EXPECT_EQ(1u, LogCount(L"request MsgThread exit"));
    }

    // ---- Ending with sends in flight ----

    std::wstring SendText(int id) { return L"{\"ver\":\"1.1\",\"type\":\"send\",\"id\":" + std::to_wstring(id) + L",\"data\":\"d\"}"; }

    TEST_F(ManagerFixture, RequestExitWaitsUntilTheLinkHasCarriedEverySendItTook)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        OnUser([&]() { m_rig->m_link->Hold(true); });
        for (int id = 1; id <= 3; ++id)
        {
            EngineText(SendText(id));
        }
        EngineText(L"{\"ver\":\"1.1\",\"type\":\"request_exit\",\"id\":4,\"reason\":\"bye\"}");
        // Sent after the request: not taken.
        EngineText(SendText(5));
        // The link passes one packet per look; the thread goes on while it holds any.
        for (int i = 0; i < 3; ++i)
        {
            OnUser([&]() {
                EXPECT_FALSE(m_journal.Contains("rig destroyed"));
                m_rig->m_link->Pass(1);
            });
        }
        ASSERT_TRUE(m_journal.WaitFor("rig destroyed"));
        m_threadEnded = true;
        EXPECT_EQ((std::vector<std::string>{"hosted status 1", "hosted data 1 str d", "hosted data 2 str d",
                                            "hosted data 3 str d"}),
                  HostedGot());
        EXPECT_EQ(1u, LogCount(L"Relay ends (the engine asked to exit): 3 \"send\"s taken from the engine: 3 "
                               L"delivered, 0 written to the socket (unconfirmed), 0 refused by the link, 0 left "
                               L"queued in the link (lost), 0 dropped by the filter; 1 not taken after the end request"))
            << m_journal.Dump();
        EXPECT_EQ(1u, LogCount(L"request MsgThread exit"));
    }

    // Over shared memory the plug-in counts as delivered what the media host's link has read. An end
    // of the relay's own stops the link's reads first and waits for what they brought: each such
    // Data reaches the engine before the end's record, which counts it.
    TEST_F(ManagerFixture, AnEndOfItsOwnTakesWhatTheLinkHadReadBeforeItsRecord)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        OnUser([&]() {
            m_rig->m_link->onEndReceiving = [this]() { m_journal.Add("link reads no more"); };
            // Read by the link, on their way to the relay.
            m_rig->m_link->PauseReceiving(true);
            for (int id = 1; id <= 3; ++id)
            {
                m_rig->m_link->Deliver(m_rig->m_peer.Packet(MakeData(id, "read")));
            }
        });
        EngineText(L"{\"ver\":\"1.1\",\"type\":\"request_exit\",\"id\":4,\"reason\":\"bye\"}");
        ASSERT_TRUE(m_journal.WaitFor("link reads no more"));
        // The end's record waits, however long the way is.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Checked before the thread is asked anything: an end that did not wait has ended it.
        if (m_journal.Contains("rig destroyed"))
        {
            m_threadEnded = true;
            FAIL() << "the relay ended before the link's reads had come through";
        }
        OnUser([&]() {
            EXPECT_EQ(0u, LogCount(L"Relay ends"));
            m_rig->m_link->Release();
        });
        ASSERT_TRUE(m_journal.WaitFor("rig destroyed"));
        m_threadEnded = true;
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Recv(1, "read", 1), Recv(2, "read", 2),
                                            Recv(3, "read", 3)}),
                  EngineGot());
        EXPECT_EQ(1u, LogCount(L"Info", L"Relay ends (the engine asked to exit): 0 \"send\"s taken from the engine"))
            << m_journal.Dump();
        EXPECT_EQ(1u, LogCount(L"; 3 \"recv\"s for the engine: 3 written to its socket, 0 left unwritten (lost)"))
            << m_journal.Dump();
    }

    // A hosted packet that breaks the tunnel's format gives the link up; the relay then ends (its
    // owner asks, as the media host's client does). What the link brought after it and the relay
    // read and dropped is counted in the end record: whole packets while their framing still reads
    // (after a bad packet that was whole; its Data also among the "recv"s dropped, with that
    // reason), bytes otherwise. A give-up is a Warning at least, a loss an Error.
    struct GivenUpCase
    {
        const char* name;
        // The bad packet: whole (a request's flag on a sound header), or a header that fails its CRC.
        bool badWhole;
        int dataAfter;
        const wchar_t* tag;
        // The counts the record ends with; "{bytes}" stands for every byte behind the bad header.
        const wchar_t* counts;
    };

    void PrintTo(const GivenUpCase& c, std::ostream* out) { *out << c.name; }

    class ManagerGivenUp : public ManagerFixture, public testing::WithParamInterface<GivenUpCase>
    {
    };

    TEST_P(ManagerGivenUp, TheEndRecordCountsWhatTheLinkBroughtAfterItWasGivenUp)
    {
        const GivenUpCase& c = GetParam();
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        MbProtocol::PackHeader asRequest;
        asRequest.reqResp = 1;
        asRequest.ver = 1;
        Utils::ByteArray bad =
            c.badWhole ? MbProtocol::MakePacket(asRequest, MakeData(2, "bad")) : PacketOf(MakeData(2, "bad"));
        if (!c.badWhole)
        {
            bad.GetData()[3] ^= 0x10;  // a header byte the CRC covers
        }
        std::vector<Utils::ByteArray> after;
        for (int id = 3; id < 3 + c.dataAfter; ++id)
        {
            after.push_back(PacketOf(MakeData(id, "after")));
        }
        // Half of them come with the bad packet, the rest later, with a status and part of a Data.
        const std::size_t half = after.size() / 2;
        std::vector<Utils::ByteArray> first = {PacketOf(MakeData(1, "before")), bad};
        first.insert(first.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(half));
        const Utils::ByteArray firstBytes = Cat(first);
        HostedBytes(firstBytes);
        EXPECT_EQ((std::vector<std::string>{"event fatal"}), m_journal.With("event "));
        std::size_t behindBadHeader = firstBytes.Size() - first[0].Size() - MbProtocol::HeaderSize();
        if (c.dataAfter > 0)
        {
            std::vector<Utils::ByteArray> rest(after.begin() + static_cast<std::ptrdiff_t>(half), after.end());
            rest.push_back(PacketOf(MakeRemote(true)));
            const Utils::ByteArray part = PacketOf(MakeData(9999, "part"));
            rest.push_back(Utils::ByteArray(part.GetConstData(), 30));
            const Utils::ByteArray restBytes = Cat(rest);
            behindBadHeader += restBytes.Size();
            HostedBytes(restBytes);
        }
        std::wstring counts = c.counts;
        const std::size_t placeholder = counts.find(L"{bytes}");
        if (placeholder != std::wstring::npos)
        {
            counts.replace(placeholder, 7, std::to_wstring(behindBadHeader));
        }
        OnUser([&]() {
            m_rig->m_manager->EndInOrder(PelionVdi::Common::EndCause::LinkGone,
                                         [this]() { m_journal.Add("owner told"); });
        });
        ASSERT_TRUE(m_journal.WaitFor("owner told"));
        EXPECT_EQ(1u, LogCount(c.tag, L"Relay ends (the link is gone): 0 \"send\"s taken from the engine: 0 delivered, 0 "
                                      L"written to the socket (unconfirmed), 0 refused by the link, 0 left queued in the "
                                      L"link (lost), 0 dropped by the filter; 0 not taken after the end request" +
                                          counts + L"; the end: the link is down (FatalError tunnel stream error: "))
            << Utils::WstringToUtf8(m_records->First(L"Relay ends ("));
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Recv(1, "before", 1), Ts(2, false, false)}), EngineGot());
    }

    INSTANTIATE_TEST_SUITE_P(
        Ends, ManagerGivenUp,
        testing::Values(
            GivenUpCase{"WholeBadPacketThen500Data", true, 500, L"Error",
                        L"; 501 \"recv\"s for the engine: 1 written to its socket, 0 left unwritten (lost), 500 dropped "
                        L"(read after the link was given up); the link given up: 501 packets (500 Data) and 30 bytes "
                        L"read after it, dropped"},
            GivenUpCase{"BadHeaderThen500Data", false, 500, L"Error",
                        L"; 1 \"recv\"s for the engine: 1 written to its socket, 0 left unwritten (lost), 0 dropped; "
                        L"the link given up: 0 packets (0 Data) and {bytes} bytes read after it, dropped"},
            GivenUpCase{"WholeBadPacketLast", true, 0, L"Warning",
                        L"; 1 \"recv\"s for the engine: 1 written to its socket, 0 left unwritten (lost), 0 dropped; "
                        L"the link given up: 0 packets (0 Data) and 0 bytes read after it, dropped"}),
        [](const testing::TestParamInfo<GivenUpCase>& info) { return std::string(info.param.name); });

    // How an end that cannot deliver everything closes: what the link held is counted with the
    // reason, in an Error record, and the owner's function runs once.
    struct LostEndCase
    {
        const char* name;
        PelionVdi::Common::EndCause cause;
        // After the end was asked for: the link goes down, or the engine's last text arrives and
        // its WebSocket closes.
        bool linkDown;
        bool engineCloses;
        // The end's record begins so, and names this reason.
        const wchar_t* record;
        const wchar_t* why;
    };

    void PrintTo(const LostEndCase& c, std::ostream* out) { *out << c.name; }

    class ManagerLostEnd : public ManagerFixture, public testing::WithParamInterface<LostEndCase>
    {
    };

    TEST_P(ManagerLostEnd, CountsWhatTheLinkHeldAndTellsTheOwnerOnce)
    {
        const LostEndCase& c = GetParam();
        MngSettings settings = Quick();
        settings.m_endDrainMs = 100;
        Make(settings);
        Link(TranspState::Connected);
        Engine(true);
        OnUser([&]() { m_rig->m_link->Hold(true); });
        EngineText(SendText(1));
        EngineText(SendText(2));
        // In one message of the thread: the end's first look comes after what follows the request.
        OnUser([&]() {
            m_rig->m_manager->EndInOrder(c.cause, [this]() { m_journal.Add("owner told"); });
            if (c.engineCloses)
            {
                m_rig->m_fake.Raise(IWsTransp::EvData{Utils::WstringToUtf8Bytes(SendText(3))});
                m_rig->m_fake.Raise(IWsTransp::EvState{false});
            }
            if (c.linkDown)
            {
                m_rig->m_link->SetState(TranspState::Disconnected);
            }
        });
        ASSERT_TRUE(m_journal.WaitFor("owner told"));
        EXPECT_EQ(1u, LogCount(L"Error", c.record)) << m_journal.Dump();
        EXPECT_EQ(1u, LogCount(c.why));
        // A request after the close is answered too, once.
        OnUser([&]() { m_rig->m_manager->EndInOrder(c.cause, [this]() { m_journal.Add("second told"); }); });
        ASSERT_TRUE(m_journal.WaitFor("second told"));
        OnUser([]() {});
        EXPECT_EQ(1u, m_journal.With("owner told").size());
        EXPECT_EQ(1u, LogCount(L"|Relay ends ("));
        // The link held every packet.
        EXPECT_EQ((std::vector<std::string>{"hosted status 1"}), HostedGot());
    }

    INSTANTIATE_TEST_SUITE_P(
        Ends, ManagerLostEnd,
        testing::Values(
            LostEndCase{"LinkLost", PelionVdi::Common::EndCause::LinkGone, true, false,
                        L"Relay ends (the link is gone): 2 \"send\"s taken from the engine: 0 delivered, 0 written to "
                        L"the socket (unconfirmed), 0 refused by the link, 2 left queued in the link (lost), 0 dropped "
                        L"by the filter; 0 not taken after the end request",
                        L"request; 0 \"recv\"s for the engine: 0 written to its socket, 0 left unwritten (lost), 0 "
                        L"dropped; the end: the link is down (Disconnected)"},
            // Nothing moves in the link: the wait without progress ends it.
            LostEndCase{"LinkStalled", PelionVdi::Common::EndCause::EngineRequest, false, false,
                        L"Relay ends (the engine asked to exit): 2 \"send\"s taken from the engine: 0 delivered, 0 "
                        L"written to the socket (unconfirmed), 0 refused by the link, 2 left queued in the link (lost), "
                        L"0 dropped by the filter; 0 not taken after the end request",
                        L"0 dropped; the end: nothing moved for"},
            // The engine's text still on its way is relayed; then the stall ends it. The link also
            // holds the news of the engine's loss for the hosted side, which is no "send".
            LostEndCase{"EngineGone", PelionVdi::Common::EndCause::EngineGone, false, true,
                        L"Relay ends (the engine is gone): 3 \"send\"s taken from the engine: 0 delivered, 0 written "
                        L"to the socket (unconfirmed), 0 refused by the link, 3 left queued in the link (lost), 0 "
                        L"dropped by the filter; 0 not taken after the end request",
                        L"0 dropped; the end: nothing moved for"}),
        [](const testing::TestParamInfo<LostEndCase>& info) { return std::string(info.param.name); });

    // ---- Flow control ----

    TEST_F(ManagerFixture, TheEngineWaitsWhileTheLinkIsFullAndIsReadAgainAtTheLinksRoom)
    {
        MngSettings settings = Quick();
        settings.m_toLink = {3000, 1000};
        Make(settings);
        Link(TranspState::Connected);
        Engine(true);
        OnUser([&]() { m_rig->m_link->Hold(true); });
        const std::wstring data = Wide(Incompressible(1000));
        EngineText(SendText(1, data));
        EngineText(SendText(2, data));
        OnUser([&]() { EXPECT_FALSE(m_rig->m_fake.m_paused); });
        // The third fills the link past its mark: the engine is no longer read.
        EngineText(SendText(3, data));
        OnUser([&]() {
            EXPECT_TRUE(m_rig->m_fake.m_paused);
            EXPECT_TRUE(m_rig->m_link->RoomRequested());
            // Some room, but not down to the low mark: still waiting.
            m_rig->m_link->Pass(1);
            EXPECT_TRUE(m_rig->m_fake.m_paused);
            m_rig->m_link->Pass(2);
            EXPECT_FALSE(m_rig->m_fake.m_paused);
        });
        // The status, then every "send".
        EXPECT_EQ(4u, HostedGot().size()) << m_journal.Dump();
        // Full again, and then the link goes: its sends are refused from now on, so the engine is
        // read again and answered.
        for (int id = 4; id <= 6; ++id)
        {
            EngineText(SendText(id, data));
        }
        OnUser([&]() { EXPECT_TRUE(m_rig->m_fake.m_paused); });
        Link(TranspState::Disconnected);
        OnUser([&]() { EXPECT_FALSE(m_rig->m_fake.m_paused); });
    }

    TEST_F(ManagerFixture, TheLinkWaitsWhileTheEnginesConnectionHoldsTooMuch)
    {
        MngSettings settings = Quick();
        settings.m_toEngine = {1000, 100};
        Make(settings);
        Link(TranspState::Connected);
        Engine(true);
        OnUser([&]() { m_rig->m_fake.m_unsent = 5000; });
        Hosted(MakeData(1, "one"));
        OnUser([&]() {
            EXPECT_TRUE(m_rig->m_link->Paused());
            ASSERT_TRUE(m_rig->m_fake.m_roomMark);
            EXPECT_EQ(100u, *m_rig->m_fake.m_roomMark);
        });
        // Kept by the paused link.
        Hosted(MakeData(2, "two"));
        OnUser([&]() { EXPECT_EQ(1u, m_rig->m_link->Kept()); });
        // An answer while the connection is still above the low mark asks again.
        OnUser([&]() {
            m_rig->m_fake.m_unsent = 500;
            m_rig->m_fake.m_roomMark = boost::none;
            m_rig->m_fake.Raise(IWsTransp::EvSendRoom{});
            EXPECT_TRUE(m_rig->m_link->Paused());
            EXPECT_TRUE(m_rig->m_fake.m_roomMark);
        });
        OnUser([&]() {
            m_rig->m_fake.m_unsent = 50;
            m_rig->m_fake.Raise(IWsTransp::EvSendRoom{});
            EXPECT_FALSE(m_rig->m_link->Paused());
            m_rig->m_link->Release();
        });
        const std::vector<std::string> got = EngineGot();
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ(Recv(1, "one", 1), got[1]);
        EXPECT_EQ(Recv(2, "two", 2), got[2]);
        // Full again; the engine's connection goes, and with it what held the link back.
        OnUser([&]() { m_rig->m_fake.m_unsent = 5000; });
        Hosted(MakeData(3, "three"));
        OnUser([&]() { EXPECT_TRUE(m_rig->m_link->Paused()); });
        Engine(false);
        OnUser([&]() { EXPECT_FALSE(m_rig->m_link->Paused()); });
    }

    // Each "send" the end record counts once: here one refused by the link at its bound, the rest
    // delivered.
    TEST_F(ManagerFixture, ASendTheLinkRefusesAtItsBoundIsCountedRefusedAndTheCountsAddUp)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        const std::wstring data = Wide(Incompressible(1000));
        OnUser([&]() {
            m_rig->m_link->Hold(true);
            m_rig->m_link->Bound(2500);
        });
        for (int id = 1; id <= 3; ++id)
        {
            EngineText(SendText(id, data));
        }
        OnUser([&]() {
            EXPECT_EQ(1u, m_rig->m_link->Refused());
            m_rig->m_link->Pass(10);
        });
        EXPECT_EQ(BadStateErr(1, 3), EngineGot().back());
        EngineText(L"{\"ver\":\"1.1\",\"type\":\"request_exit\",\"id\":4,\"reason\":\"bye\"}");
        ASSERT_TRUE(m_journal.WaitFor("rig destroyed"));
        m_threadEnded = true;
        EXPECT_EQ(1u, LogCount(L"Error", L"Relay ends (the engine asked to exit): 3 \"send\"s taken from the engine: 2 "
                                         L"delivered, 0 written to the socket (unconfirmed), 1 refused by the link "
                                         L"(the link's queue refused them), 0 left queued in the link (lost), 0 "
                                         L"dropped by the filter; 0 not taken"))
            << m_journal.Dump();
    }

    // Over TCP what left the link went to the system's socket only: the plug-in may not have read
    // it, whether the link is gone or not (it may lose it still), and the record says so at
    // Warning, never as delivered.
    TEST_F(ManagerFixture, SendsOnlyWrittenToTheSocketAreNoInfoWhetherTheLinkWentOrNot)
    {
        for (const bool linkGoes : {true, false})
        {
            SCOPED_TRACE(linkGoes ? "the link goes" : "the link stays");
            Make(Quick());
            Link(TranspState::Connected);
            Engine(true);
            OnUser([&]() { m_rig->m_link->ConfirmDelivery(false); });
            EngineText(SendText(1, L"a"));
            EngineText(SendText(2, L"b"));
            OnUser([&]() {
                m_rig->m_manager->EndInOrder(linkGoes ? PelionVdi::Common::EndCause::LinkGone
                                                      : PelionVdi::Common::EndCause::EngineGone,
                                             [this, linkGoes]() { m_journal.Add("owner told " + std::to_string(linkGoes)); });
                if (linkGoes)
                {
                    m_rig->m_link->SetState(TranspState::Disconnected);
                }
            });
            ASSERT_TRUE(m_journal.WaitFor("owner told " + std::to_string(linkGoes)));
            EXPECT_EQ(1u, LogCount(L"Warning", std::wstring(L"Relay ends (") +
                                                   (linkGoes ? L"the link is gone" : L"the engine is gone") +
                                                   L"): 2 \"send\"s taken from the engine: 0 delivered, 2 written to "
                                                   L"the socket (unconfirmed), 0 refused by the link, 0 left queued in "
                                                   L"the link (lost), 0 dropped by the filter; 0 not taken after the "
                                                   L"end request; 0 \"recv\"s for the engine: 0 written to its socket, 0 "
                                                   L"left unwritten (lost), 0 dropped"))
                << m_journal.Dump();
            EXPECT_EQ(0u, LogCount(L"Info", L"Relay ends ("));
            Drop();
        }
    }

    // The way back is counted as well: each Data taken from the link once, as a "recv" the
    // engine's socket took, one it never took (lost with the relay), or one dropped before it
    // became a "recv".
    TEST_F(ManagerFixture, TheEndCountsWhatBecameOfEachDataForTheEngine)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        Hosted(MakeData(1, "written"));
        Hosted(MakeData(2, "written too"));
        // The engine's socket takes nothing more.
        OnUser([&]() { m_rig->m_fake.m_countedUnwritten = 1; });
        Hosted(MakeData(3, "left in the engine's socket"));
        Hosted(MakeData(4, "", Utils::ByteArray(std::string("not a zlib stream"))));
        Engine(false);
        Hosted(MakeData(5, "no engine"));
        ASSERT_NO_FATAL_FAILURE(EndOnLinkLoss());
        EXPECT_EQ(1u, LogCount(L"Error", L"; 5 \"recv\"s for the engine: 2 written to its socket, 1 left unwritten "
                                         L"(lost), 2 dropped (1 no engine is connected, 1 not a compressed stream); "
                                         L"the end: the link is down"))
            << m_journal.Dump();
    }

    TEST_F(ManagerFixture, TextsThatAreNoMessageGetTheProtocolsErrorOncePerConnection)
    {
        Make(Quick());
        Engine(true);
        EngineText(L"{\"ver\":\"1.1\",\"type\":\"Send\",\"id\":1,\"data\":\"x\"}");
        EngineText(L"not json");
        std::vector<std::string> got = EngineGot();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0u, got[0].find("{\"ver\":\"1.1\",\"type\":\"error\",\"id\":0,\"name\":\"bad_msg_format\""));
        EXPECT_NE(std::string::npos, got[0].find("Can't find type in factory: Send"));
        EXPECT_EQ(std::string::npos, got[0].find("id_orig"));
        // Counted, and written once with the first of them; no stack trace.
        EXPECT_EQ(1u, LogCount(L"Warning", L"WsLeg|texts from the engine dropped (not a message): Failed to parse msg"));
        EXPECT_EQ(0u, LogCount(L"WS protocol error"));
        EXPECT_EQ(0u, LogCount(L"Stack"));
        // A new connection: new numbering, and a new error.
        Engine(false);
        Engine(true);
        EngineText(L"{\"ver\":\"2.0\",\"type\":\"send\",\"id\":1,\"data\":\"x\"}");
        got = EngineGot();
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(0u, got[1].find("{\"ver\":\"1.1\",\"type\":\"error\",\"id\":0,\"name\":\"bad_msg_format\""));
        EXPECT_NE(std::string::npos, got[1].find("Bad version: 2.0"));
    }

    TEST_F(ManagerFixture, ServerRoleTellsTheEngineWhatSessionItRunsIn)
    {
        RigOptions options;
        options.isServer = true;
        options.vdiInfo = VdiCommon::VdiInfo{TamselAppSetup::VdiMode::VMware, L"8.9", L"desk1", false};
        Make(Quick(), options);
        Engine(true);
        EXPECT_EQ((std::vector<std::string>{"{\"ver\":\"1.1\",\"type\":\"status\",\"id\":0,\"vdi_detected\":true,"
                                            "\"vdi_info\":\"8.9\",\"vdi_kind\":\"VMware\"}"}),
                  EngineGot());
    }

    // ---- Numbering ----

    TEST_F(ManagerFixture, IdsStartAgainOnAReportedConnection)
    {
        Make(Quick());
        Link(TranspState::Connected);
        Engine(true);
        Hosted(MakeRemote(true));
        Engine(false);
        Engine(true);
        EXPECT_EQ((std::vector<std::string>{Ts(0, true, false), Ts(1, true, true), Ts(0, true, true)}), EngineGot());
    }

    // ---- Over a real WebSocket ----

    TEST_F(ManagerFixture, IdsRunOnAcrossAReconnectionWithinTheGracePeriod)
    {
        ASSERT_NO_FATAL_FAILURE(MakeOverRealWs(30000, "e1"));
        Hosted(MakeRemote(true));
        ASSERT_TRUE(m_journal.WaitFor("e1 text " + Ts(1, true, true)));
        CloseClient(0);
        // The server sees the loss and starts its grace period.
        bool inGrace = false;
        for (int i = 0; i < 3000 && !inGrace; ++i)
        {
            OnUser([&]() { inGrace = m_rig->m_srv->InGrace(); });
            if (!inGrace)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(inGrace);
        Hosted(MakeRemote(false));
        ConnectClient("e2");
        ASSERT_TRUE(m_journal.WaitFor("e2 text " + Ts(2, true, false)));
        Hosted(MakeRemote(true));
        ASSERT_TRUE(m_journal.WaitFor("e2 text " + Ts(3, true, true)));
        EXPECT_EQ((std::vector<std::string>{"e2 text " + Ts(2, true, false), "e2 text " + Ts(3, true, true)}),
                  m_journal.With("e2 text "));
        // The hosted side never heard of the hidden loss.
        EXPECT_EQ((std::vector<std::string>{"hosted status 1"}), HostedGot());
    }

    // A text above the WebSocket's limit closes the engine's connection with 1009: the media host's
    // log says so with the code and the limit, and the end record counts the text as one the
    // engine sent that was not taken.
    TEST_F(ManagerFixture, ATextAboveTheWebSocketLimitIsLoggedWithItsCloseAndCounted)
    {
        ASSERT_NO_FATAL_FAILURE(MakeOverRealWs(0, "eng"));
        ClientSend(0, SendText(1, Wide(Compressible(17 * 1024 * 1024))));
        ASSERT_TRUE(m_journal.WaitForPrefix("eng error text ")) << m_journal.Dump();
        const std::wstring close = L"closed by us with 1009 (Received message is too big.): a message of the peer "
                                   L"passed the limit of 16777216 bytes";
        for (int i = 0; i < 500 && LogCount(L"Client error: Socket disconnected: " + close) == 0; ++i)
        {
            OnUser([]() {});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(1u, LogCount(L"Warning", L"WsSrv|Client error: Socket disconnected: " + close)) << m_journal.Dump();
        ASSERT_NO_FATAL_FAILURE(EndOnLinkLoss());
        EXPECT_EQ(1u, LogCount(L"Error", L" 0 dropped; 1 texts from the engine not taken (above the WebSocket's limit); "
                                         L"the end: the link is down ("))
            << m_journal.Dump();
        EXPECT_TRUE(m_journal.With("hosted data").empty());
    }

    // Binary messages from the engine are texts the relay cannot take: the end record counts them
    // with the others not taken, by their reason.
    TEST_F(ManagerFixture, BinaryMessagesOfTheEngineAreCountedInTheEndRecord)
    {
        ASSERT_NO_FATAL_FAILURE(MakeOverRealWs(0, "eng"));
        OnUser([&]() {
            for (int i = 0; i < 3; ++i)
            {
                m_rig->m_clients.at(0)->sock->Send(OxWebSock::WsData(WsTest::Bytes({7, 8})));
            }
        });
        ClientSend(0, SendText(1, L"after"));
        ASSERT_TRUE(m_journal.WaitFor("hosted data 1 str after"));
        ASSERT_NO_FATAL_FAILURE(EndOnLinkLoss());
        EXPECT_EQ(1u, LogCount(L"Error", L" 0 dropped; 3 texts from the engine not taken (binary instead of text); "
                                         L"the end: the link is down ("))
            << m_journal.Dump();
        EXPECT_EQ(1u, LogCount(L"Warning", L"WsSrv|messages from the engine dropped (binary instead of text): a binary "
                                           L"message of 2 bytes; "));
    }

    // The "recv"s held for an engine that does not come back are dropped when the reconnection
    // grace ends: said then, with the states held with them, and counted apart in the end record,
    // not as left unwritten.
    TEST_F(ManagerFixture, RecvsDroppedAtTheGracesEndAreCountedWithTheirReason)
    {
        ASSERT_NO_FATAL_FAILURE(MakeOverRealWs(2000, "e1"));
        CloseClient(0);
        bool held = false;
        for (int i = 0; i < 3000 && !held; ++i)
        {
            OnUser([&]() {
                if (!m_rig->m_srv->InGrace())
                {
                    return;
                }
                // In one go, before the grace's timer (on this thread too) can end it.
                held = true;
                m_rig->m_link->Deliver(m_rig->m_peer.Packet(MakeData(1, "a")));
                m_rig->m_link->Deliver(m_rig->m_peer.Packet(MakeRemote(true)));
                m_rig->m_link->Deliver(m_rig->m_peer.Packet(MakeData(2, "b")));
            });
            if (!held)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(held) << "cut off: no grace seen (a loaded machine)";
        for (int i = 0; i < 3000 && LogCount(L"texts held for the engine dropped") == 0; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(1u, LogCount(L"Warning", L"WsSrv|Reconnection timeout: the engine did not come back within 2000 ms; "
                                           L"texts held for the engine dropped: 3 ("))
            << m_journal.Dump();
        EXPECT_EQ(1u, LogCount(L"): 2 \"recv\", 1 \"transport_state\""));
        ASSERT_NO_FATAL_FAILURE(EndOnLinkLoss());
        EXPECT_EQ(1u, LogCount(L"Error", L"; 2 \"recv\"s for the engine: 0 written to its socket, 0 left unwritten "
                                         L"(lost), 0 dropped, 2 dropped at the reconnection grace's end; the end: the "
                                         L"link is down ("))
            << m_journal.Dump();
    }

    TEST_F(ManagerFixture, PayloadsOf64KiBRoundTripOverARealWebSocket)
    {
        ASSERT_NO_FATAL_FAILURE(MakeOverRealWs(30000, "eng"));
        const std::string soft = Compressible(64 * 1024);
        const std::string hard = Incompressible(64 * 1024);
        const std::string small = Incompressible(100);
        ClientSend(0, SendText(100, Wide(soft)));
        ClientSend(0, SendText(101, Wide(hard)));
        ClientSend(0, SendText(102, Wide(small)));
        ASSERT_TRUE(m_journal.WaitFor("hosted data 102 str " + small));
        EXPECT_EQ((std::vector<std::string>{"hosted status 1", "hosted data 100 zip " + soft, "hosted data 101 zip " + hard,
                                            "hosted data 102 str " + small}),
                  HostedGot());

        Hosted(MakeData(200, "", Zip(soft)));
        Hosted(MakeData(201, hard));
        Hosted(MakeData(202, "", Zip(small)));
        ASSERT_TRUE(m_journal.WaitFor("eng text " + Recv(3, small, 202)));
        EXPECT_EQ((std::vector<std::string>{"eng text " + Ts(0, true, false), "eng text " + Recv(1, soft, 200),
                                            "eng text " + Recv(2, hard, 201), "eng text " + Recv(3, small, 202)}),
                  m_journal.With("eng text "));
    }
}  // namespace ManagerTest
