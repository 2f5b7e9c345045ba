/*
 * Drives a WsLeg from both sides: a test transport below it and a recording owner above it write
 * into one journal, and the tests compare the lines and their order. A test builds the leg with
 * its settings, raises transport events with Raise or Data, and sends outgoing messages through
 * the leg's protocol object, which is there once a connection was reported. Construction, use and
 * destruction of the leg run on the user thread through OnUser. The last fixture puts the same
 * owner and leg on the real server transport, with real clients at the other end.
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "PelionVdi/Common/WsLeg.h"
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"
#include "PelionVdi/tests/ByteTestSupport.h"
#include "PelionVdi/tests/RelayLinkSupport.h"
#include "PelionVdi/tests/WsTranspTestSupport.h"

namespace WsLegTest
{
    using PelionVdi::Common::IWsLegEvents;
    using PelionVdi::Common::IWsTransp;
    using PelionVdi::Common::WsLeg;
    using PelionVdi::Common::WsLegSettings;
    using PelionVdi::Ws2VirtCh::ErrKind;
    using PelionVdi::Ws2VirtCh::MsgError;
    using PelionVdi::Ws2VirtCh::MsgSend;
    using PelionVdi::Ws2VirtCh::MsgTranspState;
    using PelionVdiTest::Narrow;
    using Clock = std::chrono::steady_clock;

    // Writes the JSON by hand, so SendText(5, "x") gives
    // {"ver":"1.1","type":"send","id":5,"data":"x"}. The data is widened char by char and not
    // escaped: keep it plain ASCII without quotes or backslashes, or the leg gets a different or
    // broken text.
    std::wstring SendText(int id, const std::string& data)
    {
        return L"{\"ver\":\"1.1\",\"type\":\"send\",\"id\":" + std::to_wstring(id) + L",\"data\":\"" +
               std::wstring(data.begin(), data.end()) + L"\"}";
    }

    // The parts looked for are spelled without spaces and often span several fields, so they also
    // pin the field order of the written JSON.
    bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // The transport as the leg sees it, driven by the test: "tx <text>" for each Send.
    class FakeTransp : public PelionVdiTest::DrivenWsTransp
    {
    public:
        // The callback goes to the base class, which is constructed before m_txTimes, so it may
        // run only once this constructor is done.
        explicit FakeTransp(WsTest::Journal& journal)
            : DrivenWsTransp([this, &journal](const std::wstring& text) {
                  // The time is stored before the journal line, so a test woken by the line finds
                  // its time already there.
                  m_txTimes.push_back(Clock::now());
                  journal.Add("tx " + Narrow(text));
              })
        {
        }

        // Entry i belongs to the i-th "tx" line. Filled on the user thread without a lock, hence
        // read inside OnUser.
        std::vector<Clock::time_point> m_txTimes;
    };

    // The leg's owner: "state <StateInfo>" and "data <class> <id>[ <data>]".
    class Owner : public IWsLegEvents
    {
    public:
        explicit Owner(WsTest::Journal& journal) : m_journal(journal) {}

        void WsOnStateChanged(const StateInfo& info) override { m_journal.Add("state " + Narrow(info.ToString())); }

        // Journals the message first and throws afterwards, so a delivery whose handling fails
        // still leaves its line.
        void WsOnData(const PelionVdi::Ws2VirtCh::Message& msg) override
        {
            m_dataTimes.push_back(Clock::now());
            // Keeps what follows the last colon of Info(), as "MsgSend" from "x::MsgSend". Without
            // a colon rfind gives npos, npos + 1 wraps to 0 and the whole text stays.
            std::string line = "data " + msg.Info().substr(msg.Info().rfind(':') + 1) + " " +
                               std::to_string(msg.Base().m_id);
            // Just a MsgSend adds its data to the line; other messages end with the id, as in
            // "data MsgRequestInfo -3".
            if (const auto send = msg.As<MsgSend>())
            {
                line += " " + Narrow(PelionVdiTest::Wide(send->m_data));
            }
            m_journal.Add(line);
            if (m_throwOnData > 0)
            {
                --m_throwOnData;
                throw std::runtime_error("owner failed");
            }
        }

        // How many of the next messages fail: it is counted down before the throw, so 1 makes one
        // message fail and the one after it succeed.
        int m_throwOnData = 0;
        std::vector<Clock::time_point> m_dataTimes;

    private:
        WsTest::Journal& m_journal;
    };

    // A leg over the fake transport, on the user thread.
    class WsLegFixture : public WsTest::WsFixture
    {
    protected:
        WsLegFixture() : m_log(OxLogV2::RootNode(), "LegTest", true), m_transp(m_journal), m_owner(m_journal) {}

        ~WsLegFixture() override
        {
            // The leg has to end on the user thread, and before the log, transport and owner it
            // was built on. This body runs ahead of the member and base destructors, so OnUser
            // still works here.
            OnUser([this]() { m_leg.reset(); });
        }

        // The leg starts without a connection until a test raises EvState{true}, unless
        // m_transp.m_connected was set beforehand.
        void MakeLeg(const WsLegSettings& settings = WsLegSettings())
        {
            OnUser([&]() { m_leg = std::make_unique<WsLeg>(m_log, m_owner, m_transp, settings); });
        }

        // OnUser returns after the function has run, as the captures by reference require. What
        // the leg does directly in answer to the event is therefore in the journal when Raise
        // returns.
        void Raise(const IWsTransp::Event& ev)
        {
            OnUser([&]() { m_transp.Raise(ev); });
        }

        void Data(const std::wstring& text) { Raise(IWsTransp::EvData{PelionVdiTest::Utf8(text)}); }

        // Usable from the first EvState{true} on, and still after a loss, since the protocol
        // object outlives it. The object gives the ids: 0 for its first message, then 1, and so
        // on.
        template <class T>
        void ProtoSend(const T& msg)
        {
            OnUser([&]() {
                // A failed ASSERT leaves just this lambda: it prevents the null dereference below,
                // while the test itself goes on, marked as failed.
                ASSERT_NE(nullptr, m_leg->Proto());
                m_leg->Proto()->Send(msg);
            });
        }

        // The info text tells such messages apart in the journal when a test is about order, delay
        // or loss.
        static MsgError Err(const std::wstring& info)
        {
            return MsgError(ErrKind(ErrKind::generic), info, boost::none);
        }

        // In sending order, and with the "tx " prefix still in front.
        std::vector<std::string> Tx() { return m_journal.With("tx "); }

        OxLogV2::Log m_log;
        FakeTransp m_transp;
        Owner m_owner;
        // Declared last because it is built on the three members above, which have to exist longer
        // than it does.
        std::unique_ptr<WsLeg> m_leg;
    };

    TEST(WsLegStateInfo, TextIsTheNameAndTheInfoInParentheses)
    {
        using S = IWsLegEvents::State;
        // With an empty info the parentheses and quotes are left out as well.
        EXPECT_EQ(L"Connected", IWsLegEvents::StateInfo(S(S::Connected), L"").ToString());
        EXPECT_EQ(L"Disconnected('WebSocket error: x')",
                  IWsLegEvents::StateInfo(S(S::Disconnected), L"WebSocket error: x").ToString());
        EXPECT_EQ(L"ProtoErr('why')", IWsLegEvents::StateInfo(S(S::ProtoErr), L"why").ToString());
    }

    // One connection from before its start to after its end. The early text and the listening
    // event leave no line; the other steps leave one each, which makes the seven lines below.
    TEST_F(WsLegFixture, FollowsTheTransportAndTurnsTextsIntoMessages)
    {
        MakeLeg();
        Data(SendText(1, "too early"));  // no connection yet: dropped
        Raise(IWsTransp::EvStartListening{OxNet::HostAddr("127.0.0.1", 1)});
        Raise(IWsTransp::EvState{true});
        Data(SendText(5, "x"));
        // Version 1.0 and a negative id are accepted too, unlike the version 9.9 used further
        // down.
        Data(L"{\"ver\":\"1.0\",\"type\":\"request_info\",\"id\":-3}");
        ProtoSend(MsgTranspState());
        // An error event alone already reports Disconnected, with its text; the EvState{false}
        // further down reports it again without one.
        Raise(IWsTransp::EvError{L"boom"});
        // The protocol object stays: what the owner sends still reaches the transport, which
        // decides what to do with it.
        ProtoSend(MsgTranspState());
        Raise(IWsTransp::EvState{false});

        // The empty prefix matches every line, so an unexpected line of any kind breaks the count.
        const std::vector<std::string> lines = m_journal.With("");
        ASSERT_EQ(7u, lines.size()) << m_journal.Dump();
        EXPECT_EQ("state Connected", lines[0]);
        EXPECT_EQ("data MsgSend 5 x", lines[1]);
        EXPECT_EQ("data MsgRequestInfo -3", lines[2]);
        EXPECT_TRUE(Has(lines[3], "\"type\":\"transport_state\",\"id\":0")) << lines[3];
        EXPECT_EQ("state Disconnected('WebSocket error: boom')", lines[4]);
        // Id 1 follows the id 0 sent before the error: the same protocol object is still
        // numbering.
        EXPECT_TRUE(Has(lines[5], "\"id\":1")) << lines[5];
        EXPECT_EQ("state Disconnected", lines[6]);
    }

    // The engine connected before the leg existed: the leg reports it once, after its owner's
    // construction has finished.
    TEST_F(WsLegFixture, AConnectionThatCameFirstIsReportedOnce)
    {
        // Set without raising an event, so the leg can learn of this connection only by asking the
        // transport.
        m_transp.m_connected = true;
        OnUser([&]() {
            m_leg = std::make_unique<WsLeg>(m_log, m_owner, m_transp, WsLegSettings());
            // Still the same user-thread call that built the leg. An owner called from inside the
            // constructor would find m_leg not yet assigned.
            EXPECT_TRUE(m_journal.With("state ").empty());
        });
        ASSERT_TRUE(m_journal.WaitFor("state Connected"));
        // Waits its turn behind what is already queued on the user thread, so a second report
        // queued there would show in the count below.
        OnUser([]() {});
        EXPECT_EQ(1u, m_journal.With("state ").size());

        // Reported by the transport before the posted check ran: still once.
        OnUser([&]() {
            m_leg.reset();
            m_leg = std::make_unique<WsLeg>(m_log, m_owner, m_transp, WsLegSettings());
            // Raised in the call that creates the leg, hence ahead of anything the constructor
            // posted.
            m_transp.Raise(IWsTransp::EvState{true});
        });
        OnUser([]() {});
        // One line from the first leg and one from the second; a third would mean the posted check
        // repeated what the event had already reported.
        EXPECT_EQ(2u, m_journal.With("state ").size());
    }

    // The owner hears of both bad texts, the other end gets an answer to the first alone.
    TEST_F(WsLegFixture, BadTextsGiveOneErrorPerConnectionAndAProtoErrEach)
    {
        MakeLeg();
        Raise(IWsTransp::EvState{true});
        Data(L"{\"ver\":\"9.9\",\"type\":\"send\",\"id\":5,\"data\":\"x\"}");
        Data(L"not json");
        ProtoSend(MsgTranspState());

        std::vector<std::string> tx = Tx();
        // The error took id 0 and the transport state id 1. An answer to the second bad text would
        // have taken id 1 and made three.
        ASSERT_EQ(2u, tx.size());
        EXPECT_TRUE(Has(tx[0], "\"type\":\"error\",\"id\":0,\"name\":\"bad_msg_format\",\"info\":\"Failed to parse msg:"))
            << tx[0];
        EXPECT_TRUE(Has(tx[0], "Bad version: 9.9")) << tx[0];
        // The text's own id is no reply target.
        EXPECT_FALSE(Has(tx[0], "id_orig")) << tx[0];
        EXPECT_TRUE(Has(tx[1], "\"id\":1")) << tx[1];
        const std::vector<std::string> states = m_journal.With("state ");
        ASSERT_EQ(3u, states.size());
        // rfind with position 0 looks at the start alone, so a result of 0 means "starts with".
        EXPECT_EQ(0u, states[1].rfind("state ProtoErr('Failed to parse msg:\n'{\"ver\":\"9.9\"", 0)) << states[1];
        EXPECT_EQ(0u, states[2].rfind("state ProtoErr('Failed to parse msg:\n'not json'\nException: ", 0)) << states[2];
        EXPECT_TRUE(m_journal.With("data ").empty());

        // A new connection: a new protocol object, and the next bad text is answered again.
        Raise(IWsTransp::EvState{true});
        // Valid JSON, but no object, and refused all the same. The new connection needed no
        // EvState{false} before it, and its numbering starts at 0 again.
        Data(L"[]");
        tx = Tx();
        ASSERT_EQ(3u, tx.size());
        EXPECT_TRUE(Has(tx[2], "\"type\":\"error\",\"id\":0,\"name\":\"bad_msg_format\"")) << tx[2];
    }

    // The engine (or any local client) is told which text was refused and why, and nothing of our
    // insides: no exception type, thread, source location or stack trace with code addresses.
    // Those go to the log.
    TEST_F(WsLegFixture, ErrorReplyCarriesTheReasonAlone)
    {
        MakeLeg();
        // The texts fail at different depths: no JSON at all, JSON that is no object, a wrong
        // version, an unknown type.
        const struct
        {
            const wchar_t* text;
            const char* reason;  // a part of the reply's info
        } cases[] = {
            {L"not json", "JSON format is incorrect"},
            {L"[]", "Exception: "},
            {L"{\"ver\":\"9.9\",\"type\":\"send\",\"id\":5,\"data\":\"x\"}", "Bad version: 9.9"},
            {L"{\"ver\":\"1.1\",\"type\":\"nonsense\",\"id\":5}", "Exception: "},
        };
        std::size_t replies = 0;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(QString::fromWCharArray(c.text).toStdString());
            Raise(IWsTransp::EvState{true});  // one error reply per connection
            Data(c.text);
            const std::vector<std::string> tx = Tx();
            // Tx() holds the replies of the earlier cases too, so the expected count grows 1, 2,
            // 3, 4, and the newest reply is the last.
            ASSERT_EQ(++replies, tx.size());
            const std::string& reply = tx.back();
            EXPECT_TRUE(Has(reply, "\"name\":\"bad_msg_format\",\"info\":\"Failed to parse msg:")) << reply;
            EXPECT_TRUE(Has(reply, c.reason)) << reply;
            for (const char* inside : {"Exception type", ">>>", "stack trace", " thread ", ".cpp", " @ ", "0x"})
            {
                EXPECT_FALSE(Has(reply, inside)) << inside << " in " << reply;
            }
        }
        EXPECT_EQ(0u, m_journal.With("state ProtoErr")[0].find("state ProtoErr('Failed to parse msg:\n'not json'\nException: "));
    }

    // The reply names the full length but quotes just a part. Quoting all 100000 characters would
    // by itself break the limit of 5000.
    TEST_F(WsLegFixture, AHugeBadTextIsQuotedOnlyInPart)
    {
        MakeLeg();
        Raise(IWsTransp::EvState{true});
        Data(std::wstring(100000, L'z'));
        const std::vector<std::string> tx = Tx();
        ASSERT_EQ(1u, tx.size());
        EXPECT_LT(tx[0].size(), 5000u);
        EXPECT_TRUE(Has(tx[0], "(100000 characters)")) << tx[0].substr(0, 200);
    }

    TEST_F(WsLegFixture, IncomingMessagesAreSpacedByTheReceiveDelay)
    {
        WsLegSettings settings;
        settings.m_rxDelayMs = 100;
        MakeLeg(settings);
        Raise(IWsTransp::EvState{true});
        // Longer than the receive delay of 100 ms, which counts from the leg's creation, so the
        // first message finds it already over.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // All three are raised in one user-thread call, so no delayed delivery can slip in between
        // and the count of 1 is exact.
        OnUser([&]() {
            for (int id = 1; id <= 3; ++id)
            {
                m_transp.Raise(IWsTransp::EvData{PelionVdiTest::Utf8(SendText(id, "m" + std::to_string(id)))});
            }
            // The leg was created long enough ago: the first goes at once.
            EXPECT_EQ(1u, m_owner.m_dataTimes.size());
        });
        ASSERT_TRUE(m_journal.WaitFor("data MsgSend 3 m3"));
        EXPECT_EQ(std::vector<std::string>({"data MsgSend 1 m1", "data MsgSend 2 m2", "data MsgSend 3 m3"}),
                  m_journal.With("data "));
        OnUser([&]() {
            ASSERT_EQ(3u, m_owner.m_dataTimes.size());
            for (std::size_t i = 1; i < 3; ++i)
            {
                // Just a lower bound: a loaded machine may deliver later, but not earlier.
                EXPECT_GE(m_owner.m_dataTimes[i] - m_owner.m_dataTimes[i - 1], std::chrono::milliseconds(100));
            }
        });
    }

    // With room for two, 11 and 12 wait in the queue, while 13 and 14 are refused with a reply
    // naming their id. 15 is refused as well, but being no "send" it gets no reply, so two replies
    // are expected.
    TEST_F(WsLegFixture, AFullReceiveQueueAnswersSendsWithBadStateForSend)
    {
        WsLegSettings settings;
        settings.m_rxDelayMs = 600000;  // nothing is delivered during the test
        settings.m_maxRxQueued = 2;
        MakeLeg(settings);
        Raise(IWsTransp::EvState{true});
        for (int id = 11; id <= 14; ++id)
        {
            Data(SendText(id, "d"));
        }
        Data(L"{\"ver\":\"1.1\",\"type\":\"request_info\",\"id\":15}");  // only logged
        const std::vector<std::string> tx = Tx();
        ASSERT_EQ(2u, tx.size());
        for (std::size_t i = 0; i < 2; ++i)
        {
            EXPECT_TRUE(Has(tx[i], "\"name\":\"bad_state_for_send\"")) << tx[i];
            EXPECT_TRUE(Has(tx[i], "\"id_orig\":" + std::to_string(13 + i))) << tx[i];
        }
        EXPECT_TRUE(m_journal.With("data ").empty());
    }

    TEST_F(WsLegFixture, OutgoingTextsWaitTheTransmitDelayInOrder)
    {
        WsLegSettings settings;
        settings.m_txDelayMs = 50;
        MakeLeg(settings);
        Raise(IWsTransp::EvState{true});
        Clock::time_point produced;
        OnUser([&]() {
            // Taken before the first Send, so no text has waited longer than its time minus this
            // one.
            produced = Clock::now();
            for (const wchar_t* info : {L"t0", L"t1", L"t2"})
            {
                m_leg->Proto()->Send(Err(info));
            }
            EXPECT_TRUE(m_journal.With("tx ").empty());
        });
        // Id 2 is the last of the three, and the order is kept, so the others are there by then.
        ASSERT_TRUE(m_journal.WaitForPrefix("tx {\"ver\":\"1.1\",\"type\":\"error\",\"id\":2,"));
        const std::vector<std::string> tx = Tx();
        ASSERT_EQ(3u, tx.size());
        for (std::size_t i = 0; i < 3; ++i)
        {
            EXPECT_TRUE(Has(tx[i], "\"id\":" + std::to_string(i) + ",")) << tx[i];
            EXPECT_TRUE(Has(tx[i], "\"info\":\"t" + std::to_string(i) + "\"")) << tx[i];
        }
        OnUser([&]() {
            for (const Clock::time_point t : m_transp.m_txTimes)
            {
                EXPECT_GE(t - produced, std::chrono::milliseconds(50));
            }
        });
    }

    // Delayed texts belong to their connection: a connection change drops them.
    TEST_F(WsLegFixture, AConnectionChangeDropsDelayedTexts)
    {
        WsLegSettings settings;
        settings.m_txDelayMs = 200;
        MakeLeg(settings);
        Raise(IWsTransp::EvState{true});
        // Produced on the first connection and still waiting out its 200 ms when the loss comes.
        ProtoSend(Err(L"old-before-loss"));
        Raise(IWsTransp::EvState{false});
        ProtoSend(Err(L"old-after-loss"));
        Raise(IWsTransp::EvState{true});
        ProtoSend(Err(L"new"));
        // The older texts would be due before "new", so if one had survived, the count or the text
        // below would show it.
        ASSERT_TRUE(m_journal.WaitForPrefix("tx "));
        const std::vector<std::string> tx = Tx();
        ASSERT_EQ(1u, tx.size());
        EXPECT_TRUE(Has(tx[0], "\"id\":0,\"name\":\"generic\",\"info\":\"new\"")) << tx[0];
    }

    // The delay is far longer than the test, so what is sent was pushed out by the bound of 2: "c"
    // pushes out "a", "d" pushes out "b", and "c" and "d" are still waiting at the end.
    TEST_F(WsLegFixture, AFullTransmitQueueSendsTheOldestEarly)
    {
        WsLegSettings settings;
        settings.m_txDelayMs = 600000;
        settings.m_maxTxQueued = 2;
        MakeLeg(settings);
        Raise(IWsTransp::EvState{true});
        ProtoSend(Err(L"a"));
        ProtoSend(Err(L"b"));
        EXPECT_TRUE(Tx().empty());
        ProtoSend(Err(L"c"));
        ProtoSend(Err(L"d"));
        const std::vector<std::string> tx = Tx();
        ASSERT_EQ(2u, tx.size());
        EXPECT_TRUE(Has(tx[0], "\"info\":\"a\"")) << tx[0];
        EXPECT_TRUE(Has(tx[1], "\"info\":\"b\"")) << tx[1];
    }

    // What the owner throws while handling a message is logged; later messages still arrive, on
    // the direct path and from the receive queue alike.
    class WsLegHandlingError : public WsLegFixture, public testing::WithParamInterface<int>
    {
    };

    TEST_P(WsLegHandlingError, IsLoggedAndDeliveryGoesOn)
    {
        WsLegSettings settings;
        // 0 delivers straight from the transport's event, 20 ms sends the second message through
        // the receive queue.
        settings.m_rxDelayMs = GetParam();
        MakeLeg(settings);
        Raise(IWsTransp::EvState{true});
        // Set on the user thread, where WsOnData counts it down.
        OnUser([&]() { m_owner.m_throwOnData = 1; });
        Data(SendText(1, "first"));
        Data(SendText(2, "second"));
        ASSERT_TRUE(m_journal.WaitFor("data MsgSend 2 second"));
        EXPECT_EQ(std::vector<std::string>({"data MsgSend 1 first", "data MsgSend 2 second"}), m_journal.With("data "));
        // Neither a refused text nor a reason to answer the engine.
        EXPECT_EQ(std::vector<std::string>({"state Connected"}), m_journal.With("state "));
        EXPECT_TRUE(Tx().empty());
    }

    INSTANTIATE_TEST_SUITE_P(Paths, WsLegHandlingError, testing::Values(0, 20),
                             [](const testing::TestParamInfo<int>& info) {
                                 return info.param == 0 ? std::string("AtOnce") : std::string("Queued");
                             });

    // The leg over the real transport and a real client: a reconnection within the grace period
    // is no new connection, so the numbering of outgoing messages goes on.
    class LegOverServer : public PelionVdiTest::TranspFixture
    {
    protected:
        LegOverServer() : m_owner(m_journal) {}
        // The leg uses the base fixture's server, so it goes first, and on the user thread.
        ~LegOverServer() override
        {
            OnUser([this]() { m_leg.reset(); });
        }

        Owner m_owner;
        std::unique_ptr<WsLeg> m_leg;
    };

    TEST_F(LegOverServer, GraceReconnectionKeepsTheProtocolAndItsNumbers)
    {
        PelionVdi::Common::WsTranspSrvSettings srvSettings;
        srvSettings.m_reconnIntervalMs = 60000;
        const int port = StartServer(srvSettings);
        // Created before any client connects, so it hears of the connection by an event.
        OnUser([&]() { m_leg = std::make_unique<WsLeg>(m_log, m_owner, *m_srv, WsLegSettings()); });
        Connect("a", port);
        ASSERT_TRUE(m_journal.WaitFor("state Connected"));
        ASSERT_TRUE(m_journal.WaitFor("a connected"));
        ClientSend(0, L"{\"ver\":\"1.1\",\"type\":\"request_info\",\"id\":7}");
        ASSERT_TRUE(m_journal.WaitFor("data MsgRequestInfo 7"));
        OnUser([&]() { m_leg->Proto()->Send(MsgTranspState()); });
        ASSERT_TRUE(m_journal.WaitForPrefix("a text {\"ver\":\"1.1\",\"type\":\"transport_state\",\"id\":0,"));

        Close(0);
        // The server notices the close some time later; a message sent before that would not be
        // one held in the grace.
        ASSERT_TRUE(WaitUntil([this]() { return m_srv->InGrace(); }));
        OnUser([&]() { m_leg->Proto()->Send(MsgTranspState()); });  // held by the transport
        Connect("b", port);
        // The first message had id 0. Id 1 shows that the protocol object survived the
        // reconnection; a new one would have started at 0 again.
        ASSERT_TRUE(m_journal.WaitForPrefix("b text {\"ver\":\"1.1\",\"type\":\"transport_state\",\"id\":1,"));
        ClientSend(1, L"{\"ver\":\"1.1\",\"type\":\"request_exit\",\"id\":8,\"reason\":\"bye\"}");
        ASSERT_TRUE(m_journal.WaitFor("data MsgRequestExit 8"));
        EXPECT_EQ(std::vector<std::string>({"state Connected"}), m_journal.With("state "));
    }
}  // namespace WsLegTest
