/*
 * Runs a VdiLeg between a FakeLink below it and a Recorder above it. Bytes written by HostedPeer,
 * which has the server role, enter through FakeLink::Deliver and come out as lines in the
 * Recorder; what the leg sends is kept in FakeLink::sent, where the peer can read it back. Calls
 * run synchronously, so results can be checked as soon as a call returns. The tests separate two
 * kinds of failure: an exception from the owner's handler costs one packet, while a broken stream
 * makes the leg fatal for good and everything after it is merely counted.
 */
#include "PelionVdi/Common/VdiLeg.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogTestCapture.h"
#include "PelionVdi/tests/ByteTestSupport.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/StringUtils.h"

namespace VdiLegTest
{
    using MediaBridgeControl::IMbcTranspEvents;
    using MediaBridgeControl::MbcTranspState;
    using MediaBridgeControl::TranspState;
    using PelionVdi::Common::IVdiLegEvents;
    using PelionVdi::Common::TranspResult;
    using PelionVdi::Common::VdiLeg;
    using PelionVdi::VirtChTunnel::Data;
    using PelionVdi::VirtChTunnel::RemoteSideStatus;
    using PelionVdi::VirtChTunnel::VirtChProto;
    using PelionVdiTest::Bytes;
    using PelionVdiTest::ToArray;
    using PelionVdiTest::ToBytes;

    // Joins packets into one stream, so that a single delivery can hold several of them and a
    // split can fall anywhere, packet borders included.
    Bytes Cat(const std::vector<Bytes>& parts)
    {
        Bytes all;
        for (const Bytes& p : parts)
        {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    Data MakeData(std::int64_t id, const std::string& text)
    {
        Data d;
        d.m_id = id;
        d.m_strData = text;
        return d;
    }

    // The link double: the test sets its state and hands bytes to the leg, as a transport's
    // message-thread events would.
    class FakeLink : public MediaBridgeControl::IMbcTransp
    {
    public:
        FakeLink(IMbcTranspEvents& events, bool* destroyed) : m_events(events), m_destroyed(destroyed) {}
        ~FakeLink() override
        {
            // The pointer may be null for a test that does not watch the lifetime. The flag it
            // points to must outlive the link.
            if (m_destroyed != nullptr)
            {
                *m_destroyed = true;
            }
        }

        bool SendData(const Utils::ByteArray& data) override
        {
            // Takes the bytes in any state and reports success, so an empty sent shows that the
            // leg itself held the data back.
            sent.push_back(ToBytes(data));
            return true;
        }
        MbcTranspState GetState() const override { return m_state; }
        void RestartConnection() override { ++restarts; }

        void SetState(TranspState state, const std::wstring& description = std::wstring())
        {
            // The state is stored before the event is raised: OnStateChanged carries no argument,
            // so the listener has to ask GetState and must find the new value there.
            m_state = MbcTranspState{state, description, std::wstring()};
            m_events.OnStateChanged();
        }

        // The leg handles the bytes, and calls its owner, before this returns.
        void Deliver(const Bytes& bytes) { m_events.OnRecvData(ToArray(bytes)); }

        std::vector<Bytes> sent;
        int restarts = 0;

    private:
        IMbcTranspEvents& m_events;
        bool* const m_destroyed;
        // A new link starts out disconnected, which is what the tests using MakeLeg(false) rely
        // on.
        MbcTranspState m_state{TranspState::Disconnected, std::wstring(), std::wstring()};
    };

    // The leg's owner: every event as a line; throws for the Data whose id is throwForId.
    class Recorder : public IVdiLegEvents
    {
    public:
        void VchOnStateChanged(const MbcTranspState& state) override { lines.push_back("state " + Utils::WstringToUtf8(state.ToString())); }

        void VchOnData(const MbProtocol::Packet& packet) override
        {
            if (const auto d = packet.As<Data>())
            {
                // The line is written before either throw, so a packet whose handler fails still
                // shows up in lines.
                lines.push_back("data " + std::to_string(d->m_id) + " '" + d->m_strData + "'");
                if (d->m_id == throwForId)
                {
                    // A plain standard exception, which does not pass through RUV and so does not
                    // reach an ExceptionHook.
                    throw std::runtime_error("handler failed");
                }
                if (d->m_id == raiseForId)
                {
                    RUV_THROW(RUV::Exception, L"handler raised");
                }
            }
            else if (const auto s = packet.As<RemoteSideStatus>())
            {
                lines.push_back(std::string("status ") + (s->m_connected ? "true" : "false"));
            }
        }

        std::vector<std::string> lines;
        // No test uses -100 as an id, so by default the handler does not fail.
        std::int64_t throwForId = -100;
        // Raised through RUV, as our own code raises its errors.
        std::int64_t raiseForId = -100;
    };

    // What the media host's exception hook would write as an error of ours, with its stack trace:
    // every exception raised through RUV but a quiet one and one raised while a peer's bytes are
    // read (AppStart.cpp).
    class OwnErrors : public RUV::ExceptionHook
    {
    public:
        void Hook(const RUV::BaseException* e) override
        {
            // An error counts from the moment it is raised, even if it is caught later: the leg
            // swallows "handler raised" and the text is still recorded. InPeerInput has to be
            // false while an owner's handler runs, or its errors would be taken for the peer's.
            if (!RUV::HasExceptionTrait<RUV::INonTraceable>(*e) && !RUV::InPeerInput())
            {
                texts.push_back(Utils::WstringToUtf8(e->Message()));
            }
        }
        std::vector<std::string> texts;
    };

    // The hosted side: a server-role tunnel end that writes what the leg is to receive and reads
    // what the leg sent.
    class HostedPeer : public PelionVdi::VirtChTunnel::IOwner
    {
    public:
        explicit HostedPeer(const OxLogV2::Log& log) : m_proto(true, log, *this) {}

        template <class T>
        Bytes Packet(const T& message)
        {
            // The protocol hands the finished bytes to this object's Send before its own Send
            // returns, so the last element of written is this packet. The result is a copy and
            // stays valid when written grows.
            m_proto.Send(message);
            return written.back();
        }

        void Read(const Bytes& bytes) { m_proto.PutData(ToArray(bytes)); }

        void OnPacket(const MbProtocol::Packet& packet) override
        {
            if (const auto d = packet.As<Data>())
            {
                read.push_back("data " + std::to_string(d->m_id) + " '" + d->m_strData + "'");
            }
            else if (const auto s = packet.As<RemoteSideStatus>())
            {
                read.push_back(std::string("status ") + (s->m_connected ? "true" : "false"));
            }
        }
        void Send(const Utils::ByteArray& data) override { written.push_back(ToBytes(data)); }

        std::vector<Bytes> written;
        std::vector<std::string> read;

    private:
        // Declared after the vectors, so they exist before the protocol receives a reference to
        // this owner.
        VirtChProto m_proto;
    };

    // The owner's lines of one log node ("<tag>|<message>"), without the tree's own records.
    std::vector<std::string> NodeLines(const std::vector<std::wstring>& texts, const std::string& node)
    {
        std::vector<std::string> out;
        for (const std::wstring& line : texts)
        {
            const std::string text = Utils::WstringToUtf8(line);
            // A record reads "tag|path|message". With node ".VdiLeg",
            // "Warning|R.VdiLegTest.VdiLeg|text" becomes "Warning|text". The search for the second
            // bar starts behind the first, and bars inside the message do no harm.
            const std::size_t bar1 = text.find('|');
            const std::size_t bar2 = text.find('|', bar1 + 1);
            // Without any bar, bar1 + 1 wraps to 0 and the second search finds nothing either, so
            // such a line is skipped as well. Records tagged LogInfo are skipped whichever node
            // wrote them.
            if (bar2 == std::string::npos || text.compare(0, bar1, "LogInfo") == 0)
            {
                continue;
            }
            const std::string path = text.substr(bar1 + 1, bar2 - bar1 - 1);
            // Only the end of the path is compared. The leading dot in ".VdiLeg" makes it match a
            // whole node name and not the tail of a longer one.
            if (path.size() >= node.size() && path.compare(path.size() - node.size(), node.size(), node) == 0)
            {
                // The second part starts at the bar itself, which is why tag and message stay
                // separated by one.
                out.push_back(text.substr(0, bar1) + text.substr(bar2));
            }
        }
        return out;
    }

    class VdiLegFixture : public testing::Test
    {
    protected:
        // The capture is set up before the log node is created, so records written from then on
        // are collected.
        VdiLegFixture() : m_capture(OxLogV2Test::CaptureAll()), m_log(OxLogV2::RootNode(), "VdiLegTest", true), m_peer(m_log) {}

        // A leg over a fresh FakeLink (connected when asked).
        void MakeLeg(bool connected)
        {
            // The factory has run by the time the constructor returns, so m_link is usable right
            // after this statement. The result carries boost::none, a leg with a link but without
            // VDI information.
            m_leg = std::make_unique<VdiLeg>(false, m_log, m_events, [this](OxLogV2::Log&, IMbcTranspEvents& events) {
                auto link = std::make_shared<FakeLink>(events, &m_linkDestroyed);
                // A plain pointer beside the leg's shared ownership: it is valid only while m_leg
                // lives and dangles after m_leg.reset() until the next MakeLeg.
                m_link = link.get();
                return TranspResult{boost::none, link};
            });
            if (connected)
            {
                m_link->SetState(TranspState::Connected);
                // Connecting produces a "state Connected" line; it is dropped so that the tests
                // see only the events they cause themselves.
                m_events.lines.clear();
            }
        }

        std::vector<std::string> LegLines() const { return NodeLines(m_capture->m_texts, ".VdiLeg"); }

        boost::shared_ptr<OxLogV2Test::TextCollector> m_capture;
        OxLogV2::Log m_log;
        HostedPeer m_peer;
        Recorder m_events;
        FakeLink* m_link = nullptr;
        bool m_linkDestroyed = false;
        // Declared last and so destroyed first: the leg refers to m_events, and its link writes
        // m_linkDestroyed on the way out, so both must still exist then.
        std::unique_ptr<VdiLeg> m_leg;
    };

    TEST_F(VdiLegFixture, WithoutALinkEverySendIsRefused)
    {
        // An empty TranspResult has neither a link nor VDI information. The leg can still be built
        // and queried, and reports a fatal state of its own.
        VdiLeg leg(false, m_log, m_events, [](OxLogV2::Log&, IMbcTranspEvents&) { return TranspResult(); });
        const MbcTranspState state = leg.GetTranspState();
        EXPECT_EQ(TranspState::FatalError, state.state);
        EXPECT_EQ(L"transport is not created", state.description);
        EXPECT_EQ("no transp", leg.CannotSend());
        EXPECT_FALSE(leg.Send(MakeData(1, "x")));
        EXPECT_EQ(VdiLeg::Refusal::NotConnected, leg.LastRefusal());
        EXPECT_EQ("no transp", leg.LastRefusalText());
        EXPECT_FALSE(leg.Send(RemoteSideStatus()));
        EXPECT_FALSE(leg.VdiInfo());
        // A refused Data is its owner's to count and log (with the other drops of its kind).
        EXPECT_EQ((std::vector<std::string>{
                      "Warning|VDI is not detected, transp 0x0",
                      "Warning|Can't send 'PelionVdi::VirtChTunnel::RemoteSideStatus': no transp",
                  }),
                  LegLines());
    }

    TEST_F(VdiLegFixture, StateChangesAreTheLinks)
    {
        MakeLeg(false);
        EXPECT_EQ(TranspState::Disconnected, m_leg->GetTranspState().state);
        // Each change gives exactly one event, and the description follows the state's name in the
        // line after a space.
        m_link->SetState(TranspState::Connected);
        m_link->SetState(TranspState::Disconnected, L"Disc timeout");
        m_link->SetState(TranspState::FatalError, L"Can't listen");
        EXPECT_EQ((std::vector<std::string>{"state Connected", "state Disconnected Disc timeout",
                                            "state FatalError Can't listen"}),
                  m_events.lines);
        EXPECT_EQ(L"Can't listen", m_leg->GetTranspState().description);
        EXPECT_EQ(0, m_link->restarts);  // the leg never restarts its link
    }

    TEST_F(VdiLegFixture, SendsOnlyWhileConnectedAsClientRolePackets)
    {
        MakeLeg(false);
        EXPECT_EQ("transp is not connected", m_leg->CannotSend());
        EXPECT_FALSE(m_leg->Send(MakeData(1, "early")));
        EXPECT_TRUE(m_link->sent.empty());

        m_link->SetState(TranspState::Connected);
        EXPECT_EQ("", m_leg->CannotSend());
        RemoteSideStatus on;
        on.m_connected = true;
        EXPECT_TRUE(m_leg->Send(MakeData(2, "hello")));
        EXPECT_TRUE(m_leg->Send(on));
        ASSERT_EQ(2u, m_link->sent.size());
        EXPECT_EQ(1, m_link->sent[0][0]);  // request/response byte of the client role
        // Both packets are read as one stream by a server-role end, which would throw on anything
        // but well-formed requests.
        m_peer.Read(Cat(m_link->sent));
        EXPECT_EQ((std::vector<std::string>{"data 2 'hello'", "status true"}), m_peer.read);

        m_link->SetState(TranspState::Disconnected);
        EXPECT_FALSE(m_leg->Send(MakeData(3, "late")));
        EXPECT_EQ(VdiLeg::Refusal::NotConnected, m_leg->LastRefusal());
        EXPECT_EQ("transp is not connected", m_leg->LastRefusalText());
        // This overload returns nothing that the test looks at; the refusal shows only in the
        // unchanged count of sent and in the log record.
        m_leg->Send(ToArray({1, 2, 3}));  // raw bytes are held to the same rule
        EXPECT_EQ(2u, m_link->sent.size());
        // The refused Data are not the leg's to log; raw bytes are.
        const std::vector<std::string> lines = LegLines();
        // Index 1 means that exactly one record of the leg comes before this one, so extra logging
        // on the leg's node shifts it. at() throws when the list is shorter.
        EXPECT_EQ("Warning|Can't send: transp is not connected", lines.at(1));
        for (const std::string& line : lines)
        {
            EXPECT_EQ(std::string::npos, line.find("VirtChTunnel::Data")) << line;
        }
    }

    TEST_F(VdiLegFixture, ReceivedPacketsBecomeEventsInAnySplit)
    {
        RemoteSideStatus off;
        const Bytes stream = Cat({m_peer.Packet(MakeData(10, "one")), m_peer.Packet(off), m_peer.Packet(MakeData(11, ""))});
        const std::vector<std::string> expected = {"data 10 'one'", "status false", "data 11 ''"};
        for (const std::vector<std::size_t>& cuts : TestSupport::EverySplit(stream.size()))
        {
            // A new leg for each split, because a leg keeps the bytes of an unfinished packet
            // between deliveries.
            MakeLeg(true);
            std::size_t start = 0;
            std::vector<std::size_t> ends = cuts;
            ends.push_back(stream.size());
            for (std::size_t end : ends)
            {
                m_link->Deliver(Bytes(stream.begin() + start, stream.begin() + end));
                start = end;
            }
            EXPECT_EQ(expected, m_events.lines) << TestSupport::SplitName(cuts);
            m_events.lines.clear();
            // The old leg goes before the next MakeLeg builds its successor, so two legs never
            // report to m_events at once.
            m_leg.reset();
        }
    }

    TEST_F(VdiLegFixture, AHandlerErrorCostsOnlyItsOwnPacket)
    {
        MakeLeg(true);
        // Packet 21 sits in the middle of one delivery, so the test shows both that 20 was handled
        // before the failure and that 22, already in the same buffer, is handled after it.
        m_events.throwForId = 21;
        m_link->Deliver(Cat({m_peer.Packet(MakeData(20, "a")), m_peer.Packet(MakeData(21, "b")),
                             m_peer.Packet(MakeData(22, "c"))}));
        EXPECT_EQ((std::vector<std::string>{"data 20 'a'", "data 21 'b'", "data 22 'c'"}), m_events.lines);
        EXPECT_EQ(TranspState::Connected, m_leg->GetTranspState().state);
        EXPECT_TRUE(OxLogV2Test::Contains(m_capture->m_texts, L"Packet handling failed, packet dropped: handler failed"));

        m_link->Deliver(m_peer.Packet(MakeData(23, "d")));
        EXPECT_EQ("data 23 'd'", m_events.lines.back());
        // A handler's exception must not count as a stream error, or the leg would have stopped
        // reading for good.
        EXPECT_FALSE(m_leg->ReadAfterGivingUp().givenUp);
    }

    TEST_F(VdiLegFixture, AStreamErrorEndsTheLinkInOrder)
    {
        MakeLeg(true);
        // A packet as another client would write it (request/response byte 1) after a sound one.
        VirtChProto otherClient(false, m_log, m_peer);
        otherClient.Send(MakeData(99, "foreign"));
        // Has to be a copy: the Packet calls in the next statement append to written and could
        // move its elements.
        const Bytes foreign = m_peer.written.back();
        m_link->Deliver(Cat({m_peer.Packet(MakeData(30, "ok")), foreign, m_peer.Packet(MakeData(31, "lost"))}));

        ASSERT_EQ(2u, m_events.lines.size());
        EXPECT_EQ("data 30 'ok'", m_events.lines[0]);
        // The message text starts with the header, where byte 1 is shown as "req", and gives the
        // reason after a semicolon.
        EXPECT_EQ(0u, m_events.lines[1].find("state FatalError tunnel stream error: Bad incoming packet PACKET req cmd = 0"));
        EXPECT_NE(std::string::npos, m_events.lines[1].find("; Bad req/resp in packet"));
        const MbcTranspState state = m_leg->GetTranspState();
        EXPECT_EQ(TranspState::FatalError, state.state);

        // Nothing more is read, nothing more is sent, and the state stays fatal whatever the link says.
        m_link->Deliver(m_peer.Packet(MakeData(32, "sound")));
        EXPECT_EQ(2u, m_events.lines.size());
        // What came behind the bad packet, which was whole, and later is counted as dropped: whole
        // packets, the Data among them, and the bytes of one not yet whole.
        RemoteSideStatus status;
        status.m_connected = true;
        m_link->Deliver(m_peer.Packet(status));
        const Bytes half = m_peer.Packet(MakeData(33, "half"));
        // The header takes 25 bytes, so 30 bytes end inside the body and the packet never becomes
        // whole.
        m_link->Deliver(Bytes(half.begin(), half.begin() + 30));
        const VdiLeg::AfterGiveUp after = m_leg->ReadAfterGivingUp();
        EXPECT_TRUE(after.givenUp);
        // Whole packets after the refused one: Data 31 from the same delivery, Data 32 and the
        // status, so 3 with 2 Data among them. The foreign packet is not in the count, and the
        // unfinished one appears only as 30 bytes.
        EXPECT_EQ(3u, after.packets);
        EXPECT_EQ(2u, after.dataPackets);
        EXPECT_EQ(30u, after.bytes);
        // The link itself still says Connected here, so the refusal comes from the leg's own fatal
        // state.
        EXPECT_EQ("transp is not connected", m_leg->CannotSend());
        EXPECT_FALSE(m_leg->Send(MakeData(5, "x")));
        EXPECT_TRUE(m_link->sent.empty());
        m_link->SetState(TranspState::Connected);
        // Holds if the leg stays silent and also if it repeats the fatal state; a "state
        // Connected" line would fail it.
        EXPECT_EQ(m_events.lines[1], m_events.lines.back());

        const std::vector<std::string> lines = LegLines();
        EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                      return l.find("Error|Tunnel stream error, the link is given up: Bad incoming packet") == 0;
                  }));
    }

    TEST_F(VdiLegFixture, CorruptHeaderIsAStreamError)
    {
        MakeLeg(true);
        Bytes packet = m_peer.Packet(MakeData(40, "x"));
        // Byte 3 belongs to the command, which takes bytes 1 to 4, and the flipped bit turns
        // command 0 into 4096. The error is nevertheless the checksum's, so the checksum is tested
        // before the command is looked at.
        packet[3] ^= 0x10;  // a header byte the CRC covers
        m_link->Deliver(packet);
        ASSERT_EQ(1u, m_events.lines.size());
        EXPECT_EQ(0u, m_events.lines[0].find("state FatalError tunnel stream error: CRC code mismatch"));
    }

    // A hosted side whose packet breaks the format costs the link (one of the two ends the design
    // allows), and one record says why with the packet's header; nothing of it is an error of ours,
    // so the exception hook, which logs ours with a stack trace, sees none. A handler's own failure
    // is still ours.
    TEST_F(VdiLegFixture, APacketThatBreaksTheFormatIsThePeersFaultSaidOnceWithItsHeader)
    {
        // Makes a packet with a valid size and checksum around any command and body, so that only
        // what the case breaks is wrong. The request/response byte keeps its default, which the
        // record shows as "resp", the kind a client-role leg takes.
        const auto withHeader = [](std::int32_t cmd, const Bytes& body) {
            MbProtocol::PackHeader header;
            header.cmd = MbProtocol::CommandId(cmd);
            header.ver = VirtChProto::c_version;
            const QByteArray bytes = MbProtocol::MakeHeader(header, static_cast<std::uint32_t>(body.size()));
            return Cat({Bytes(bytes.begin(), bytes.end()), body});
        };
        Bytes badCrc = m_peer.Packet(MakeData(2, "x"));
        // Bytes 5 to 8 hold contextToDispatch, so flipping the lowest bit of byte 8 makes it 1.
        // The expected record below shows that received value.
        badCrc[8] ^= 0x01;  // contextToDispatch: 1, under a CRC made for 0
        const std::string fields = "contextToDispatch = 0 contextToReply = 0 ver = 1";
        const Bytes lost = m_peer.Packet(MakeData(3, "lost"));
        struct Case
        {
            const char* name;
            Bytes packet;
            std::vector<std::string> said;  // parts of the record, in order
            // What the leg then counts as dropped (the packet behind it): the bad packet was whole
            // and the framing still reads, or its header failed and what follows is bytes.
            bool framed;
        };
        const std::vector<Case> cases = {
            {"unknown command", withHeader(5, {0x00, 0x01}),
             {"Bad incoming packet PACKET resp cmd = 5 " + fields + " data[2] {00 01}", "; bad command"}, true},
            {"bad header CRC", badCrc,
             {"CRC code mismatch: actual(",
              "; header PACKET resp cmd = 0 contextToDispatch = 1 contextToReply = 0 ver = 1 size = " +
                  std::to_string(badCrc.size() - MbProtocol::HeaderSize()) + " crc = "},
             false},
            {"a byte left over in the body", withHeader(1, {0x00, 0x01, 0x01}),
             {"Bad incoming packet PACKET resp cmd = 1 [RemoteSideStatus] " + fields + " data[3] {00 01 01}",
              "; After deserialization 1 bytes left unused"},
             true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // LegLines goes through everything captured so far, so records left from the previous
            // case would spoil the count of one error.
            m_capture->m_texts.clear();
            MakeLeg(true);
            {
                // The hook is in place only for the delivery inside this block. The peer's errors
                // raised there must not reach its list.
                const RUV::ScopedHook<OwnErrors> ownErrors;
                m_link->Deliver(Cat({m_peer.Packet(MakeData(1, "ok")), c.packet, lost}));
                EXPECT_EQ(std::vector<std::string>{}, ownErrors->texts);
            }
            const VdiLeg::AfterGiveUp after = m_leg->ReadAfterGivingUp();
            EXPECT_TRUE(after.givenUp);
            EXPECT_EQ(c.framed ? 1u : 0u, after.packets);
            EXPECT_EQ(c.framed ? 1u : 0u, after.dataPackets);
            // With a failed header, only its 25 bytes are used up; the packet's body and the whole
            // next packet remain as plain bytes. Here that is 7 for the body with "x" and 35 for
            // the packet with "lost", 42 in all.
            EXPECT_EQ(c.framed ? 0u : c.packet.size() - MbProtocol::HeaderSize() + lost.size(), after.bytes);
            ASSERT_EQ(2u, m_events.lines.size());
            EXPECT_EQ("data 1 'ok'", m_events.lines[0]);
            EXPECT_EQ(0u, m_events.lines[1].find("state FatalError tunnel stream error: " + c.said[0]))
                << m_events.lines[1];
            EXPECT_EQ(TranspState::FatalError, m_leg->GetTranspState().state);
            std::vector<std::string> errors;
            for (const std::string& line : LegLines())
            {
                if (line.rfind("Error|", 0) == 0)
                {
                    errors.push_back(line);
                }
            }
            // One record for the whole failure: the packet dropped behind the bad one must not add
            // an error of its own.
            ASSERT_EQ(1u, errors.size());
            const std::string& record = errors[0];
            EXPECT_EQ(0u, record.find("Error|Tunnel stream error, the link is given up: " + c.said[0])) << record;
            std::size_t at = 0;
            for (const std::string& part : c.said)
            {
                // Each search starts where the previous part was found, so the parts have to
                // appear in the given order. After a miss, at is npos and the parts that follow
                // are reported as missing too.
                at = record.find(part, at);
                EXPECT_NE(std::string::npos, at) << part << " in " << record;
            }
            m_events.lines.clear();
            m_leg.reset();
        }

        // Our own failure while a packet is handled stays ours.
        MakeLeg(true);
        // Raised through RUV this time, unlike throwForId, so that the hook gets to see it. Data 5
        // must still arrive, since a handler's failure costs only its own packet.
        m_events.raiseForId = 4;
        const RUV::ScopedHook<OwnErrors> ownErrors;
        m_link->Deliver(Cat({m_peer.Packet(MakeData(4, "a")), m_peer.Packet(MakeData(5, "b"))}));
        EXPECT_EQ((std::vector<std::string>{"data 4 'a'", "data 5 'b'"}), m_events.lines);
        EXPECT_EQ(std::vector<std::string>{"handler raised"}, ownErrors->texts);
    }

    TEST_F(VdiLegFixture, FactoryResultsAndLifetime)
    {
        // Lives outside the inner block because the link's destructor writes to it when the leg is
        // destroyed at the end of that block.
        bool destroyed = false;
        {
            VdiLeg leg(false, m_log, m_events, [&destroyed](OxLogV2::Log&, IMbcTranspEvents& events) {
                auto link = std::make_shared<FakeLink>(events, &destroyed);
                // A link that reports at once, from inside the factory: not passed on.
                link->SetState(TranspState::Connected);
                TranspResult result;
                result.m_vdiInfo = VdiCommon::VdiInfo{TamselAppSetup::VdiMode::VMware, L"8.9", L"desk1", false};
                result.m_transp = link;
                return result;
            });
            ASSERT_TRUE(leg.VdiInfo());
            EXPECT_TRUE(m_events.lines.empty());
            // The report made inside the factory raised no event, yet the state is right because
            // the leg asks the link for it. An owner has to query the state once after
            // construction.
            EXPECT_EQ(TranspState::Connected, leg.GetTranspState().state);
            EXPECT_FALSE(destroyed);
        }
        // The factory's own shared_ptr ended with the factory call, so destroying the leg must
        // destroy the link.
        EXPECT_TRUE(destroyed);  // the leg's reference was the last one
        EXPECT_TRUE(OxLogV2Test::Contains(m_capture->m_texts, L"Info|R.VdiLegTest"));
        EXPECT_TRUE(OxLogV2Test::Contains(m_capture->m_texts, L"|VDI info: VMware ver. 8.9 'desk1'"));
    }

    TEST(VdiLegDeathTest, EmptyFactoryIsOurOwnMisuse)
    {
        Recorder events;
        // EXPECT_EXIT runs the constructor in a child process, so the termination does not end the
        // test program. The test passes only if SIGTERM ends the child and its error output
        // matches the pattern for "createFn".
        EXPECT_EXIT(VdiLeg(false, OxLogV2::RootNode(), events, PelionVdi::Common::CreateVdiTranspFn()),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("createFn"));
    }
}  // namespace VdiLegTest
