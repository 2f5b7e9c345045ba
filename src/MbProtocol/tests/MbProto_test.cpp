/*
 * Tests an endpoint from the outside: packets it sends are collected as byte vectors, and packets
 * it receives through PutData() are recorded as text by the handlers. Streams are cut into pieces,
 * and PieceOf() works out which piece must trigger which dispatch or exception. A fixture adds a
 * captured log, so that routing between contexts and the log records can be compared as complete
 * lists. Collectors and handlers refer to the vectors or sinks they fill, so those are declared
 * before the endpoint and outlive it. Misuse that ends the process is covered by death tests.
 */
#include "MbProtocol/MbProto.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/tests/MbProtoTestTypes.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/StringUtils.h"

namespace MbProtoTest
{
    using MbProtocol::Context;
    using MbProtocol::ContextId;
    using MbProtocol::Packet;

    // Returning true tells the endpoint that the packet was taken; false from a default handler
    // trips an assertion.
    Context::OnPacketFn Accept()
    {
        return [](const Packet&) { return true; };
    }

    // Holds sent by reference, so the vector must outlive the endpoint. Calls append, which is why
    // tests that reuse a vector clear it between cases.
    Proto::DataSendFn Collect(std::vector<Bytes>& sent)
    {
        return [&sent](const Utils::ByteArray& packet) { sent.push_back(ToBytes(packet)); };
    }

    // What a default handler saw: "<call>: <packet>" per packet, call being the number of the
    // PutData that dispatched it; "<call> throw <kind>" when that PutData threw.
    struct Sink
    {
        // Runs inside PutData(), so call must already hold the name that Put() stores before it.
        // The packet is turned into text at once and no reference to it is kept.
        bool OnPacket(const Packet& p)
        {
            lines.push_back(call + ": " + Describe(p));
            return true;
        }

        Context::OnPacketFn Fn()
        {
            return [this](const Packet& p) { return OnPacket(p); };
        }

        // One PutData; false when it threw, with the message kept.
        template <class TProto>
        bool Put(TProto& proto, const Bytes& bytes, const std::string& callName)
        {
            call = callName;
            // BadIncomingPacket is caught first, so that it is recorded under its own name and not
            // as a plain Exception. Other types, such as a handler's own exception, go on to the
            // test.
            try
            {
                proto.PutData(ToArray(bytes));
                return true;
            }
            catch (const MbProtocol::BadIncomingPacket& e)
            {
                lines.push_back(callName + " throw BadIncomingPacket");
                messages.push_back(Utils::WstringToUtf8(e.Message()));
            }
            catch (const RUV::Exception& e)
            {
                lines.push_back(callName + " throw Exception");
                messages.push_back(Utils::WstringToUtf8(e.Message()));
            }
            return false;
        }

        // The stream in pieces that start at the cuts, one PutData each, up to the first throw.
        // Returns where the bytes it did not put begin.
        template <class TProto>
        std::size_t PutPieces(TProto& proto, const Bytes& stream, const std::vector<std::size_t>& cuts)
        {
            // Cuts must be ascending and within the stream. For 20 bytes and cuts {3, 10} the
            // starts are 0, 3, 10, 20 and the pieces 0-2, 3-9 and 10-19; without cuts the stream
            // is one piece.
            std::vector<std::size_t> starts = {0};
            starts.insert(starts.end(), cuts.begin(), cuts.end());
            starts.push_back(stream.size());
            for (std::size_t i = 0; i + 1 < starts.size(); ++i)
            {
                if (!Put(proto, Bytes(stream.begin() + starts[i], stream.begin() + starts[i + 1]), std::to_string(i)))
                {
                    // The piece that threw was handed to PutData() in full, so the bytes not yet
                    // put begin after it. With the cuts above, a throw in piece 1 returns 10.
                    return starts[i + 1];
                }
            }
            return stream.size();
        }

        std::string call;
        std::vector<std::string> lines;
        std::vector<std::string> messages;
    };

    // The number of the piece that holds the byte at offset.
    std::string PieceOf(const std::vector<std::size_t>& cuts, std::size_t offset)
    {
        std::size_t piece = 0;
        for (std::size_t cut : cuts)
        {
            // A cut is the first byte of the next piece, so a cut equal to offset counts: with
            // cuts {3, 10}, offset 9 is in piece 1 and offset 10 in piece 2. The numbers match the
            // call names of PutPieces().
            piece += cut <= offset ? 1 : 0;
        }
        return std::to_string(piece);
    }

    // The command number comes from the list for the sending role, and reqResp from the role
    // itself: 1 when the endpoint requests, 0 when it responds.
    TEST(MbProto, SendNumbersTypesByListAndFlagsByRole)
    {
        std::vector<Bytes> sent;
        Proto requester(false, OxLogV2::RootNode(), Collect(sent), Accept());

        requester.Send(0, 0, Chunk(5, "hi"));
        ASSERT_EQ(1u, sent.size());
        // Spelled out by hand, big-endian, so the layout is checked without help from
        // MakePacket(), on which the later comparisons rely.
        const Bytes front = {
            0x01,                    // reqResp: request
            0x00, 0x00, 0x00, 0x00,  // cmd: 0 (Chunk)
            0x00, 0x00, 0x00, 0x00,  // contextToDispatch: 0
            0x00, 0x00, 0x00, 0x00,  // contextToReply: 0
            0x00, 0x00, 0x00, 0x01,  // ver: 1
        };
        // Bytes 17 to 20 are left out here and covered by the whole-packet comparison below.
        EXPECT_EQ(front, Bytes(sent[0].begin(), sent[0].begin() + 17));
        EXPECT_EQ((Bytes{0x39, 0x4E, 0x0A, 0x68}), Bytes(sent[0].begin() + 21, sent[0].begin() + 25));  // crc
        EXPECT_EQ(PacketBytes(Header(1, 0), Chunk(5, "hi")), sent[0]);

        struct Case
        {
            const char* name;
            bool responder;
            std::function<void(Proto&)> send;
            Bytes expected;
        };
        const std::vector<Case> cases = {
            {"second type", false, [](Proto& p) { p.Send(0, 0, PeerStatus(true)); },
             PacketBytes(Header(1, 1), PeerStatus(true))},
            {"third type, contexts", false, [](Proto& p) { p.Send(3, -7, Extra(9)); },
             PacketBytes(Header(1, 2, 3, -7), Extra(9))},
            {"responder, first type", true, [](Proto& p) { p.Send(9, 0, Chunk(-1, "x")); },
             PacketBytes(Header(0, 0, 9), Chunk(-1, "x"))},
            {"responder, second type", true, [](Proto& p) { p.Send(0, 4, PeerStatus(false)); },
             PacketBytes(Header(0, 1, 0, 4), PeerStatus(false))},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            sent.clear();
            Proto proto(c.responder, OxLogV2::RootNode(), Collect(sent), Accept());
            c.send(proto);
            EXPECT_EQ(std::vector<Bytes>{c.expected}, sent);
        }

        sent.clear();
        // The first template argument is the version that goes into ver; 7 shows that the 1 seen
        // so far is not fixed.
        MbProtocol::MbProto<7, ReqList, RespList> seventh(false, OxLogV2::RootNode(), Collect(sent), Accept());
        seventh.Send(0, 0, PeerStatus(true));
        EXPECT_EQ(std::vector<Bytes>{PacketBytes(Header(1, 1, 0, 0, 7), PeerStatus(true))}, sent);
    }

    // Each packet reaches the handler inside the PutData that brings its last byte, in stream order,
    // however the bytes are cut.
    TEST(MbProto, PacketsCrossBetweenRolesAtEverySplit)
    {
        std::vector<Bytes> toResponder;
        std::vector<Bytes> toRequester;
        Proto requester(false, OxLogV2::RootNode(), Collect(toResponder), Accept());
        Proto responder(true, OxLogV2::RootNode(), Collect(toRequester), Accept());

        Chunk withBin(5, "hi");
        withBin.m_bin = ToArray({0x01, 0x02});
        requester.Send(0, 0, withBin);
        requester.Send(3, 9, PeerStatus(true));
        requester.Send(0, 0, Extra(-42));
        responder.Send(2, 0, Chunk(-1, ""));
        responder.Send(0, 0, PeerStatus(false));

        struct Direction
        {
            const char* name;
            bool toResponder;
            std::vector<Bytes> packets;
            std::vector<std::string> seen;
        };
        // The packet vectors are copied here, so the sends above must come first.
        const std::vector<Direction> directions = {
            {"to the responder", true, toResponder,
             {"req Chunk to 0 reply 0: 5 'hi' {01 02}", "req PeerStatus to 3 reply 9: connected",
              "req Extra to 0 reply 0: -42"}},
            {"to the requester", false, toRequester,
             {"resp Chunk to 2 reply 0: -1 '' {}", "resp PeerStatus to 0 reply 0: disconnected"}},
        };
        for (const Direction& d : directions)
        {
            SCOPED_TRACE(d.name);
            Bytes stream;
            std::vector<std::size_t> ends;
            for (const Bytes& packet : d.packets)
            {
                stream = Cat({stream, packet});
                ends.push_back(stream.size());
            }
            for (const auto& cuts : TestSupport::EverySplit(stream.size()))
            {
                Sink sink;
                // A fresh endpoint per split, in the receiving role, so no partial packet carries
                // over from the previous split.
                Proto proto(d.toResponder, OxLogV2::RootNode(), Collect(toRequester), sink.Fn());
                sink.PutPieces(proto, stream, cuts);
                std::vector<std::string> expected;
                for (std::size_t i = 0; i < ends.size(); ++i)
                {
                    // The last byte of packet i lies at ends[i] - 1, and the piece holding it must
                    // dispatch the packet. If the first packet has 27 bytes and the cut is at 27,
                    // byte 26 is in piece 0, so the packet must not wait for piece 1.
                    expected.push_back(PieceOf(cuts, ends[i] - 1) + ": " + d.seen[i]);
                }
                EXPECT_EQ(expected, sink.lines) << TestSupport::SplitName(cuts);
            }
        }
    }

    // A bad packet ends PutData with the receiver's exception after the packets before it were
    // dispatched; the endpoint then refuses every later PutData with the same exception. What it
    // had received behind the bad packet is handed over, at a packet's start when the bad one was
    // whole: the rest of the stream then reads as whole packets (here the last good one), else as
    // bytes.
    TEST(MbProto, BadPacketEndsTheEndpointAtEverySplit)
    {
        const Bytes good = PacketBytes(Header(0, 1), PeerStatus(true));
        // Joins a header and a body made apart, so the size announced in the header need not match
        // the bytes that follow. 25 is the header's length.
        const auto headerAndBody = [](const MbProtocol::PackHeader& h, std::uint32_t size, const Bytes& body) {
            return Cat({ToBytes(Utils::ByteArray(MbProtocol::MakeHeader(h, size).constData(), 25)), body});
        };
        // Number 2 is Extra in ReqList, but this side receives by RespList, which ends at 1.
        const Bytes extra = PacketBytes(Header(0, 2), Extra(1));
        Bytes badCrc = good;
        // Changed after the crc was computed, so the crc stored in the header no longer fits.
        badCrc[5] ^= 0x01;  // contextToDispatch

        struct Case
        {
            const char* name;
            Bytes bad;
            // Where the failure shows: 25 when the header alone is enough to refuse the packet,
            // otherwise the full length, since the packet is read whole first.
            std::size_t failsAfter;  // bytes of bad
            std::string kind;
            std::string reason;
        };
        const std::vector<Case> cases = {
            {"request at the requesting side", PacketBytes(Header(1, 1), PeerStatus(true)), good.size(),
             "BadIncomingPacket", "; Bad req/resp in packet"},
            {"header crc", badCrc, 25, "Exception", "CRC code mismatch: actual("},
            {"version", PacketBytes(Header(0, 1, 0, 0, 2), PeerStatus(true)), good.size(), "BadIncomingPacket",
             "; Bad version 2"},
            {"command not in the receive list", extra, extra.size(), "BadIncomingPacket",
             "; bad command"},
            {"body of another type", headerAndBody(Header(0, 1), 2, {0x03, 0x01}), 27, "BadIncomingPacket",
             "; Another type expected"},
            {"oversize", headerAndBody(Header(0, 1), 4 * 1024 * 1024, {}), 25, "Exception", "Packet too long"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const Bytes stream = Cat({good, c.bad, good});
            for (const auto& cuts : TestSupport::EverySplit(stream.size()))
            {
                Sink sink;
                std::vector<Bytes> sent;
                Proto requester(false, OxLogV2::RootNode(), Collect(sent), sink.Fn());
                EXPECT_EQ(0u, requester.TakeUnread().bytes.size()) << "nothing before the error";
                const std::size_t unput = sink.PutPieces(requester, stream, cuts);
                const Proto::Unread rest = requester.TakeUnread();
                // In these cases BadIncomingPacket goes with a bad packet that was read to its
                // end; the plain Exceptions are thrown once the 25 header bytes are in.
                const bool whole = c.kind == "BadIncomingPacket";
                EXPECT_EQ(whole, rest.atPacketStart);
                // The skipper goes on where the endpoint stopped; 1 is the command number of the
                // good packet that follows.
                MbProtocol::PacketSkipper skipper(rest.atPacketStart, MbProtocol::CommandId(1));
                for (const Utils::ByteArray& bytes : rest.bytes)
                {
                    skipper.Put(bytes);
                }
                // Adds the pieces that never reached the endpoint. They lie behind the endpoint's
                // leftovers in the stream, so they must be put after them.
                skipper.Put(stream.data() + unput, stream.size() - unput);
                EXPECT_EQ(whole ? 1u : 0u, skipper.Packets());
                EXPECT_EQ(whole ? 1u : 0u, skipper.PacketsApart());
                // When only the header was read, what lies behind it counts as bytes. In the
                // header crc case the stream has 3 * 27 = 81 bytes, so 81 - 27 - 25 = 29 remain: 2
                // body bytes and the last good packet of 27.
                EXPECT_EQ(whole ? 0u : stream.size() - good.size() - 25, skipper.Bytes());
                EXPECT_TRUE(requester.TakeUnread().bytes.empty()) << "handed over once";
                EXPECT_FALSE(sink.Put(requester, good, "again"));
                // The last good packet must not show up here. In the header crc case the failing
                // byte is 27 + 25 - 1 = 51, so with a single cut at 40 the first packet belongs to
                // piece 0 and the throw to piece 1.
                const std::vector<std::string> expected = {
                    PieceOf(cuts, good.size() - 1) + ": resp PeerStatus to 0 reply 0: connected",
                    PieceOf(cuts, good.size() + c.failsAfter - 1) + " throw " + c.kind,
                    "again throw " + c.kind,
                };
                EXPECT_EQ(expected, sink.lines) << TestSupport::SplitName(cuts);
                ASSERT_EQ(2u, sink.messages.size());
                EXPECT_NE(std::string::npos, sink.messages[0].find(c.reason)) << sink.messages[0];
                EXPECT_EQ(sink.messages[0], sink.messages[1]);

                // Sending is not affected.
                requester.Send(0, 0, PeerStatus(false));
                EXPECT_EQ(1u, sent.size());
            }
        }
    }

    // A type that the protocol code cannot know, so catching it with n intact shows that it was
    // not wrapped or replaced.
    struct HandlerFault
    {
        int n;
    };

    // A handler's exception reaches the caller unchanged; the packets that the same call completed
    // after it wait in the endpoint for the next PutData.
    TEST(MbProto, HandlerExceptionPassesThroughAndLosesNothing)
    {
        // Context 0 leads to the default handler and 5 to the Context below, so both dispatch
        // paths are tried.
        for (const ContextId to : {0, 5})
        {
            SCOPED_TRACE(to);
            std::vector<std::string> seen;
            const auto handler = [&seen](const Packet& p) {
                if (p.As<PeerStatus>())
                {
                    throw HandlerFault{7};
                }
                seen.push_back(Describe(p));
                return true;
            };
            std::vector<Bytes> sent;
            Proto requester(false, OxLogV2::RootNode(), Collect(sent), handler);
            Context context(requester, 5, "five", handler);

            // Three packets for one PutData(): the first is handled, the second throws, and the
            // third is complete but not yet dispatched.
            const Bytes stream = Cat({PacketBytes(Header(0, 0, to), Chunk(1, "")), PacketBytes(Header(0, 1, to), PeerStatus(true)),
                                      PacketBytes(Header(0, 0, to), Chunk(2, ""))});
            try
            {
                requester.PutData(ToArray(stream));
                ADD_FAILURE() << "no exception";
            }
            catch (const HandlerFault& e)
            {
                EXPECT_EQ(7, e.n);
            }
            const std::string ctx = std::to_string(to);
            EXPECT_EQ(std::vector<std::string>{"resp Chunk to " + ctx + " reply 0: 1 '' {}"}, seen);
            // An empty array adds no bytes but is still a PutData(). The packet that threw is not
            // offered again, or the test would see a second exception; chunk 2 comes out ahead of
            // chunk 3.
            requester.PutData(Utils::ByteArray());
            requester.PutData(ToArray(PacketBytes(Header(0, 0, to), Chunk(3, ""))));
            EXPECT_EQ((std::vector<std::string>{"resp Chunk to " + ctx + " reply 0: 1 '' {}",
                                                "resp Chunk to " + ctx + " reply 0: 2 '' {}",
                                                "resp Chunk to " + ctx + " reply 0: 3 '' {}"}),
                      seen);
        }
    }

    // A requesting endpoint with a captured log. Members are built in declaration order, so m_sent
    // and m_seen exist before m_proto, whose functions write to them, and are destroyed after it.
    class MbProtoContextTest : public testing::Test
    {
    protected:
        MbProtoContextTest()
            : m_capture(OxLogV2Test::CaptureAll()),
              m_log(OxLogV2::RootNode(), "MbProtoTest"),
              m_proto(false, m_log, Collect(m_sent), Taking("default", true))
        {
            // Sets a known level and drops what was captured during construction.
            SetLevel(OxLogV2::g_info.Level());
            m_path = Utils::Utf8ToWstring(m_proto.GetLog().FullName());
        }

        // accept is the handler's answer to the endpoint. The packet is noted either way, which
        // shows that a refusing handler was asked.
        Context::OnPacketFn Taking(const std::string& name, bool accept)
        {
            return [this, name, accept](const Packet& p) {
                m_seen.push_back(name + ": " + Describe(p));
                return accept;
            };
        }

        void SetLevel(OxLogV2::LogLevel level)
        {
            m_proto.GetLog().SetLevel(OxLogV2::LevelToMask(level), false);
            m_capture->m_texts.clear();
        }

        // Written as a response, since m_proto is on the requesting side and refuses requests.
        void Receive(ContextId to, std::int64_t id) { m_proto.PutData(ToArray(PacketBytes(Header(0, 0, to), Chunk(id, "")))); }

        // The record of a Chunk(id, "") packet to that context.
        std::wstring DispatchRecord(const std::string& context, ContextId to, std::int64_t id)
        {
            // The record gives the body length, so the 25 header bytes are taken off.
            const std::size_t size = PacketBytes(Header(0, 0, to), Chunk(id, "")).size() - 25;
            return L"Info|" + m_path + L"|Dispatch to " + Utils::Utf8ToWstring(context) +
                   L"; PACKET resp cmd = 0 [Chunk] contextToDispatch = " + std::to_wstring(to) +
                   L" contextToReply = 0 ver = 1 data[" + std::to_wstring(size) + L"]";
        }

        std::wstring Record(const std::wstring& tag, const std::wstring& text) { return tag + L"|" + m_path + L"|" + text; }

        boost::shared_ptr<OxLogV2Test::TextCollector> m_capture;
        OxLogV2::Log m_log;
        std::vector<Bytes> m_sent;
        std::vector<std::string> m_seen;
        Proto m_proto;
        std::wstring m_path;
    };

    // A Context registers itself when built and unregisters when destroyed. Among contexts with
    // the same id the newest wins, so beta hides alpha until the inner scope ends.
    TEST_F(MbProtoContextTest, NewestContextOfTheIdTakesThePacketElseDefault)
    {
        Context alpha(m_proto, 5, "alpha", Taking("alpha", true));
        {
            Context beta(m_proto, 5, "beta", Taking("beta", true));
            Context gamma(m_proto, 6, "gamma", Taking("gamma", false));
            Receive(5, 1);
            // gamma returns false, so packet 2 is seen twice, by gamma and then by the default
            // handler. The log marks the second try with a warning, not with another dispatch
            // record.
            Receive(6, 2);
            Receive(7, 3);
            Receive(0, 4);
        }
        Receive(5, 5);

        EXPECT_EQ((std::vector<std::string>{
                      "beta: resp Chunk to 5 reply 0: 1 '' {}",
                      "gamma: resp Chunk to 6 reply 0: 2 '' {}",
                      "default: resp Chunk to 6 reply 0: 2 '' {}",
                      "default: resp Chunk to 7 reply 0: 3 '' {}",
                      "default: resp Chunk to 0 reply 0: 4 '' {}",
                      "alpha: resp Chunk to 5 reply 0: 5 '' {}",
                  }),
                  m_seen);
        // gamma leaves before beta because locals are destroyed in reverse order; alpha still
        // exists here, so it has no Unregister record.
        EXPECT_EQ((std::vector<std::wstring>{
                      Record(L"Info", L"Register context: 'alpha'[5]"),
                      Record(L"Info", L"Register context: 'beta'[5]"),
                      Record(L"Info", L"Register context: 'gamma'[6]"),
                      DispatchRecord("'beta'[5]", 5, 1),
                      DispatchRecord("'gamma'[6]", 6, 2),
                      Record(L"Warning", L"Packet was not dispatched, try with default handler"),
                      DispatchRecord("'default'[0]", 7, 3),
                      DispatchRecord("'default'[0]", 0, 4),
                      Record(L"Info", L"Unregister context: 'gamma'[6]"),
                      Record(L"Info", L"Unregister context: 'beta'[5]"),
                      DispatchRecord("'alpha'[5]", 5, 5),
                  }),
                  m_capture->m_texts);
    }

    TEST_F(MbProtoContextTest, LevelDecidesSendAndDispatchRecords)
    {
        const std::wstring sent = L"PACKET req cmd = 1 [PeerStatus] contextToDispatch = 0 contextToReply = 0 ver = 1 data[2]";
        const std::wstring received = L"PACKET resp cmd = 1 [PeerStatus] contextToDispatch = 0 contextToReply = 0 ver = 1 data[2]";
        struct Case
        {
            OxLogV2::LogLevel level;
            std::vector<std::wstring> records;
        };
        // At packet level both records gain the body bytes, and the dispatch record changes its
        // tag from Info to Packet. At info level the bytes are dropped, and at warning level both
        // records go, while the traffic itself stays the same.
        const std::vector<Case> cases = {
            {MbProtocol::g_tagPacket.Level(),
             {Record(L"Info", L"Sending " + sent + L" {00 01}"),
              Record(L"Packet", L"Dispatch to 'default'[0]; " + received + L" {00 01}")}},
            {OxLogV2::g_info.Level(),
             {Record(L"Info", L"Sending " + sent), Record(L"Info", L"Dispatch to 'default'[0]; " + received)}},
            {OxLogV2::g_warning.Level(), {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.level);
            SetLevel(c.level);
            m_proto.Send(0, 0, PeerStatus(true));
            m_proto.PutData(ToArray(PacketBytes(Header(0, 1), PeerStatus(true))));
            EXPECT_EQ(c.records, m_capture->m_texts);
        }
        EXPECT_EQ(3u, m_sent.size());
        EXPECT_EQ(3u, m_seen.size());
    }

    // These checks end the process with SIGTERM instead of throwing, so a case is recognised by
    // the text of its failed condition or message.
    TEST(MbProtoDeathTest, MisuseIsAHardAssertion)
    {
        const auto accept = [](const Packet&) { return true; };
        const auto noSend = [](const Utils::ByteArray&) {};
        struct Case
        {
            std::string message;
            std::function<void()> misuse;
        };
        const std::vector<Case> cases = {
            {"Sending bad packet with type " + std::string(typeid(Stray).name()),
             [&] { Proto(false, OxLogV2::RootNode(), noSend, accept).Send(0, 0, Stray()); }},
            // Extra is in the request list only.
            {"Sending bad packet with type " + std::string(typeid(Extra).name()),
             [&] { Proto(true, OxLogV2::RootNode(), noSend, accept).Send(0, 0, Extra(1)); }},
            {"m_sendFn", [&] { Proto(false, OxLogV2::RootNode(), Proto::DataSendFn(), accept); }},
            {"m_reqList.IsRequest()",
             [&] { MbProtocol::MbProto<1, RespList, RespList>(false, OxLogV2::RootNode(), noSend, accept); }},
            {"!m_respList.IsRequest()",
             [&] { MbProtocol::MbProto<1, ReqList, ReqList>(false, OxLogV2::RootNode(), noSend, accept); }},
            {"p != 0", [&] { Proto(false, OxLogV2::RootNode(), noSend, accept).RegisterContext(nullptr); }},
            {"p != 0", [&] { Proto(false, OxLogV2::RootNode(), noSend, accept).UnregisterContext(nullptr); }},
            {"!p->IsDefault()",
             [&] {
                 Proto proto(false, OxLogV2::RootNode(), noSend, accept);
                 Context zero(proto, 0, "zero", accept);
                 // Id 0 stands for the default handler, so such a context can be built but not
                 // registered.
                 proto.RegisterContext(&zero);
             }},
            {"Utils::RemoveAllByValue(m_handlers, p) == 1",
             [&] {
                 Proto proto(false, OxLogV2::RootNode(), noSend, accept);
                 Context zero(proto, 0, "zero", accept);
                 // Building a context with id 0 did not register it, so the removal finds 0
                 // entries where 1 is required.
                 proto.UnregisterContext(&zero);
             }},
            {"Utils::RemoveAllByValue(m_handlers, p) == 1",
             [&] {
                 Proto proto(false, OxLogV2::RootNode(), noSend, accept);
                 Context twice(proto, 5, "twice", accept);
                 // The constructor has already registered it. The second entry is accepted here;
                 // the assertion comes at the end of the scope, when the destructor removes 2
                 // entries instead of 1.
                 proto.RegisterContext(&twice);
             }},
            {"!m_desc.empty()",
             [&] {
                 Proto proto(false, OxLogV2::RootNode(), noSend, accept);
                 Context nameless(proto, 5, "", accept);
             }},
            {"m_handlerFn",
             [&] {
                 Proto proto(false, OxLogV2::RootNode(), noSend, accept);
                 // An empty handler is refused without waiting for a packet to arrive.
                 Context idle(proto, 5, "idle", Context::OnPacketFn());
             }},
            {"m_handlers.empty()",
             [&] {
                 // Held by pointer, so that the endpoint can be destroyed while a context is still
                 // registered with it.
                 auto proto = std::make_unique<Proto>(false, OxLogV2::RootNode(), noSend, accept);
                 new Context(*proto, 5, "left", accept);  // outlives its handler
                 proto.reset();
             }},
            {"ok",
             [&] {
                 Proto proto(false, OxLogV2::RootNode(), noSend, [](const Packet&) { return false; });
                 // No handler stands behind the default one, so its refusal is an error and not a
                 // reason to try further.
                 proto.PutData(ToArray(PacketBytes(Header(0, 1), PeerStatus(true))));
             }},
        };
        for (const Case& c : cases)
        {
            // The misuse runs in a child process, so the next case starts unharmed. The messages
            // contain parentheses and dots, which must be escaped to match literally.
            EXPECT_EXIT(c.misuse(), testing::KilledBySignal(SIGTERM),
                        TestSupport::AssertionText(TestSupport::RegexLiteral(c.message)));
        }
    }
}  // namespace MbProtoTest
