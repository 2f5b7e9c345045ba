/*
 * Pins down the wire format of media-bridge packets and how a receiver reads them back from a byte
 * stream. Helpers build packets as plain byte vectors, feed them to a fresh receiver in chosen
 * pieces and turn everything that comes out, errors and leftover bytes included, into lines of
 * text. Most stream tests repeat this for every split of the stream, since a link may deliver
 * bytes in pieces of any length. Further tests cover the skipper that merely counts packets, the
 * log text and levels, and the assertions on misuse.
 */
#include "MbProtocol/MbPacket.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogTestCapture.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/StringUtils.h"

namespace
{
    using MbProtocol::CommandId;
    using MbProtocol::PackHeader;
    using MbProtocol::Packet;
    using MbProtocol::PackReceiver;
    using PelionVdi::VirtChTunnel::Data;
    using PelionVdi::VirtChTunnel::RemoteSideStatus;

    using Bytes = std::vector<std::uint8_t>;

    // A message without fields: its body is empty.
    class MbNothing : public MbProtocol::MessageBase
    {
    public:
        // The Info gets no field added, so a packet of this type is the 25 header bytes alone.
        // That makes it the case of a packet that is complete without any payload.
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override { return boost::make_shared<OxMeta::Info>(this); }
    };

    // The order of the Add calls assigns the command numbers: Data is 0, RemoteSideStatus 1 and
    // MbNothing 2. The tests write these numbers out, and use 3 as the first one past the list, so
    // a new type belongs at the end and moves that bound.
    class MbTestList : public MbProtocol::CommandList
    {
    public:
        explicit MbTestList(bool request) : CommandList(request)
        {
            Add<Data>();
            Add<RemoteSideStatus>();
            Add<MbNothing>();
        }
    };

    const MbTestList& Requests()
    {
        // Built on first use and then shared, so the reference stays valid for the receivers of
        // all tests.
        static const MbTestList s_list(true);
        return s_list;
    }

    // Same types and numbers as Requests(); the flag alone differs, and it decides which reqResp
    // values a receiver with this list accepts.
    const MbTestList& Responses()
    {
        static const MbTestList s_list(false);
        return s_list;
    }

    // Both context fields stay at their defaults, which the expected texts show as 0. Size and CRC
    // are not set here, as they are added when the header is written out.
    PackHeader MbHeader(std::int8_t reqResp, std::int32_t cmd, std::int32_t ver = 1)
    {
        PackHeader h;
        h.reqResp = reqResp;
        h.cmd = CommandId(cmd);
        h.ver = ver;
        return h;
    }

    Bytes MbToBytes(const Utils::ByteArray& array)
    {
        // An empty array is answered without asking for its data pointer, so the result does not
        // rest on what that pointer is when there are no bytes.
        return array.IsEmpty() ? Bytes() : Bytes(array.GetConstData(), array.GetConstData() + array.Size());
    }

    Bytes MbToBytes(const QByteArray& array)
    {
        return Bytes(array.constData(), array.constData() + array.size());
    }

    Bytes MbCat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    // The body length comes from serializing the message, so a packet made here has a consistent
    // size and CRC. Tests of faulty packets change its bytes afterwards or pair a header with a
    // body by hand.
    template <class T>
    Bytes MbPacketOf(const PackHeader& header, const T& message)
    {
        return MbToBytes(MbProtocol::MakePacket(header, message));
    }

    Data MbData(std::int64_t id, const std::string& text)
    {
        Data d;
        d.m_id = id;
        d.m_strData = text;
        return d;
    }

    RemoteSideStatus MbStatus(bool connected)
    {
        RemoteSideStatus s;
        s.m_connected = connected;
        return s;
    }

    // One line per packet read (its log text and what it decoded to), and a last "throw: <what>"
    // line when the receiver threw; it is not fed after that.
    std::vector<std::string> ReadMbPieces(const Bytes& stream, const std::vector<std::size_t>& cuts,
                                          const MbProtocol::CommandList& list = Responses(),
                                          std::size_t maxPacket = PackReceiver::c_defaultMaxPacketSize)
    {
        // The 1 is the protocol version the receiver insists on; a packet with version 2 is
        // refused in MalformedPacketsThrow. A new receiver for each call keeps bytes of one split
        // from leaking into the next.
        PackReceiver receiver(1, list, maxPacket);
        std::vector<std::string> lines;
        std::size_t from = 0;
        // The cuts are the ends of all pieces but the last, so the stream's size is appended. For
        // 27 bytes, cuts of {10} give the pieces 0..10 and 10..27, and no cuts give the whole
        // stream at once.
        std::vector<std::size_t> ends = cuts;
        ends.push_back(stream.size());
        try
        {
            for (std::size_t end : ends)
            {
                receiver.Put(Utils::ByteArray(stream.data() + from, end - from));
                from = end;
                // PeekPacket takes the packet it returns out of the receiver, and one piece may
                // complete several packets. The loop runs until it returns null; with a single
                // call per piece, packets completed by the last piece could be left unread.
                while (const boost::shared_ptr<Packet> p = receiver.PeekPacket())
                {
                    // The two flags leave out the payload bytes and say that the payload does not
                    // begin with the packet header.
                    std::string line = Packet::ToString(p->Header(), p->Payload(), p->CommandType(), false, false);
                    // As returns null for a type other than the packet's own, so at most one of
                    // the two conditions holds. MbNothing matches neither and its line stays the
                    // bare log text.
                    if (const auto data = p->As<Data>())
                    {
                        line += " id " + std::to_string(data->m_id) + " '" + data->m_strData + "'";
                    }
                    if (const auto status = p->As<RemoteSideStatus>())
                    {
                        line += status->m_connected ? " connected" : " disconnected";
                    }
                    lines.push_back(line);
                }
            }
            // Reached when nothing threw. It makes an incomplete end of the stream visible, but
            // counts just the queued bytes: a header already read and waiting for its payload is
            // not among them.
            if (receiver.BufferedSize() > 0)
            {
                lines.push_back("buffered " + std::to_string(receiver.BufferedSize()));
            }
        }
        catch (const MbProtocol::BadIncomingPacket& e)
        {
            // This prefix marks a packet refused with its payload at hand, while the plain
            // "throw:" below is what a bad CRC or an excessive size in the header gives. The
            // expected texts rely on the difference.
            lines.push_back("throw BadIncomingPacket: " + Utils::WstringToUtf8(e.Message()));
        }
        catch (const RUV::Exception& e)
        {
            lines.push_back("throw: " + Utils::WstringToUtf8(e.Message()));
        }
        // Lines of packets read before an exception are kept, so a test also sees what was
        // accepted ahead of the fault.
        return lines;
    }

    // The stream whole, byte by byte and cut in two at every point must read the same.
    void ExpectMbSameAtEverySplit(const Bytes& stream, const std::vector<std::string>& expected,
                                  const MbProtocol::CommandList& list = Responses(),
                                  std::size_t maxPacket = PackReceiver::c_defaultMaxPacketSize)
    {
        for (const auto& cuts : TestSupport::EverySplit(stream.size()))
        {
            // A non-fatal check, so one run reports each split that fails, by name.
            EXPECT_EQ(expected, ReadMbPieces(stream, cuts, list, maxPacket))
                << TestSupport::SplitName(cuts);
        }
    }

    TEST(MbPacket, HeaderWorkedExamples)
    {
        // One byte for reqResp and six fields of four bytes: 1 + 6 * 4 = 25. Tests below use 25
        // directly as the offset of the body.
        EXPECT_EQ(25u, MbProtocol::HeaderSize());
        const Bytes request = {
            0x01,                    // reqResp: request
            0x00, 0x00, 0x00, 0x00,  // cmd: 0
            0x00, 0x00, 0x00, 0x00,  // contextToDispatch: 0
            0x00, 0x00, 0x00, 0x00,  // contextToReply: 0
            0x00, 0x00, 0x00, 0x01,  // ver: 1
            0x00, 0x00, 0x00, 0x03,  // size: 3
            0x39, 0x4E, 0x0A, 0x68,  // crc of bytes 0..16
        };
        EXPECT_EQ(request, MbToBytes(MbProtocol::MakeHeader(MbHeader(1, 0), 3)));
        // HeaderCrc takes no size, in line with the CRC covering bytes 0..16, which end with ver.
        // The size field at 17..20 is outside the cover, so a changed size is not caught by the
        // CRC.
        EXPECT_EQ(0x637E18AEu, MbProtocol::HeaderCrc(MbHeader(0, 1)));

        // Negative and wide fields, big-endian.
        PackHeader h = MbHeader(-1, 0x01020304, -2);
        // Negative values go out in two's complement: -5 is 0xFFFFFFFB, written as FF FF FF FB.
        h.contextToDispatch = -5;
        h.contextToReply = 0x7FFFFFFF;
        // MakeHeader writes the size as given, here with the top bit set and far above the
        // receiver's default limit; that limit is applied on reading.
        const Bytes wide = MbToBytes(MbProtocol::MakeHeader(h, 0xA1B2C3D4u));
        const Bytes front = {
            0xFF,                    // reqResp: -1
            0x01, 0x02, 0x03, 0x04,  // cmd
            0xFF, 0xFF, 0xFF, 0xFB,  // contextToDispatch: -5
            0x7F, 0xFF, 0xFF, 0xFF,  // contextToReply
            0xFF, 0xFF, 0xFF, 0xFE,  // ver: -2
            0xA1, 0xB2, 0xC3, 0xD4,  // size
        };
        // Compares the 21 bytes before the CRC, which is covered by the example above.
        EXPECT_EQ(front, Bytes(wide.begin(), wide.begin() + 21));
    }

    TEST(MbPacket, LogTextWorkedExampleAndVariants)
    {
        const std::string data = typeid(Data).name();
        const Utils::ByteArray three(Bytes{1, 2, 3}.data(), 3);
        EXPECT_EQ("PACKET resp cmd = 1 [Data] contextToDispatch = 0 contextToReply = 0 ver = 1 data[3] {01 02 03}",
                  Packet::ToString(MbHeader(0, 1), three, data, true, false));
        // Any non-zero reqResp, here 2, prints as "req". An empty type name drops the brackets,
        // and with the bytes switched off the braces go too, though the length remains.
        EXPECT_EQ("PACKET req cmd = -3 contextToDispatch = 0 contextToReply = 0 ver = 1 data[3]",
                  Packet::ToString(MbHeader(2, -3), three, std::string(), false, false));

        // Long enough for the log text to cut the byte dump short.
        const Bytes whole = MbPacketOf(MbHeader(1, 0), MbData(1, "0123456789abcdefgh"));
        const Utils::ByteArray wholeArray(whole.data(), whole.size());
        // The last flag says that the array holds the whole packet, so the text skips the header:
        // the length shown is 25 less than the array's and the dump starts with the first body
        // byte.
        const std::string text = Packet::ToString(MbHeader(1, 0), wholeArray, data, true, true);
        EXPECT_NE(std::string::npos, text.find(" data[" + std::to_string(whole.size() - 25) + "] {"));
        // The 7 characters are the space, "(...)" and the closing brace that end a shortened dump.
        EXPECT_EQ(" (...)}", text.substr(text.size() - 7)) << text;
        // Reads the two hex digits after the brace as a number. It must be byte 25 of the packet;
        // a dump that began at the header would show byte 0 instead.
        EXPECT_EQ(whole[25], std::stoul(text.substr(text.find('{') + 1, 2), nullptr, 16));

        // An empty payload with the bytes switched on still gets its braces, which sets it apart
        // from a text with the bytes switched off.
        EXPECT_EQ("PACKET resp cmd = 2 contextToDispatch = 0 contextToReply = 0 ver = 1 data[0] {}",
                  Packet::ToString(MbHeader(0, 2), Utils::ByteArray(), std::string(), true, false));
    }

    TEST(MbPacket, ShortTypeNames)
    {
        // What typeid().name() returns is up to the compiler, so the expected values are the bare
        // names without namespace that the log text puts in brackets.
        EXPECT_EQ("Data", MbProtocol::FormatTypeid(typeid(Data).name()));
        EXPECT_EQ("RemoteSideStatus", MbProtocol::FormatTypeid(typeid(RemoteSideStatus).name()));
        EXPECT_EQ("int", MbProtocol::FormatTypeid(typeid(int).name()));
    }

    TEST(MbPacket, StreamsReadTheSameHoweverTheyAreCut)
    {
        const Bytes data = MbPacketOf(MbHeader(0, 0), MbData(-7, "hello"));
        const Bytes status = MbPacketOf(MbHeader(0, 1), MbStatus(true));
        const Bytes nothing = MbPacketOf(MbHeader(0, 2), MbNothing());
        // Fatal, because the streams below depend on a packet that is a header and nothing else.
        ASSERT_EQ(25u, nothing.size());
        // The length is derived from the packet, so this test does not fix how many bytes the
        // fields of Data take.
        const std::string dataLine = "PACKET resp cmd = 0 [Data] contextToDispatch = 0 contextToReply = 0 ver = 1 data[" +
                                     std::to_string(data.size() - 25) + "] id -7 'hello'";
        const std::string statusLine = "PACKET resp cmd = 1 [RemoteSideStatus] contextToDispatch = 0 contextToReply = 0 "
                                       "ver = 1 data[" + std::to_string(status.size() - 25) + "] connected";
        const std::string nothingLine = "PACKET resp cmd = 2 [MbNothing] contextToDispatch = 0 contextToReply = 0 ver = 1 data[0]";

        ExpectMbSameAtEverySplit(data, {dataLine});
        // Packets without payload stand both between others and at the end: each must come out as
        // soon as its header is complete, without waiting for a further byte.
        ExpectMbSameAtEverySplit(MbCat({data, nothing, status, nothing}), {dataLine, nothingLine, statusLine, nothingLine});
        // Two packets and half of a third.
        ExpectMbSameAtEverySplit(MbCat({status, data, Bytes(data.begin(), data.begin() + 20)}),
                                 {statusLine, dataLine, "buffered 20"});
        // Its header read and pending, 5 bytes of its payload queued.
        ExpectMbSameAtEverySplit(MbCat({status, Bytes(data.begin(), data.begin() + 30)}), {statusLine, "buffered 5"});

        // Requests at a request list; any non-zero reqResp is a request.
        Bytes asRequest = MbPacketOf(MbHeader(2, 1), MbStatus(false));
        // The length of 2 is the body of a single bool, one byte for the kind of field and one for
        // its value.
        EXPECT_EQ((std::vector<std::string>{"PACKET req cmd = 1 [RemoteSideStatus] contextToDispatch = 0 contextToReply = 0 "
                                            "ver = 1 data[2] disconnected"}),
                  ReadMbPieces(asRequest, {}, Requests()));
    }

    // What a stream brings once its packets are no longer taken: whole packets while their headers
    // hold, whatever their flag, version or body (those of command 0 apart), and every other byte;
    // the same however the stream is cut.
    TEST(MbPacket, ASkipperCountsWholePacketsWhileTheirHeadersHoldAndBytesOtherwise)
    {
        // Small enough that a header can exceed it by one, yet larger than each of the packets the
        // rows count as whole.
        constexpr std::size_t c_cap = 256;
        const Bytes data = MbPacketOf(MbHeader(0, 0), MbData(3, "skipped"));
        const Bytes request = MbPacketOf(MbHeader(1, 1, 7), MbStatus(true));
        const Bytes nothing = MbPacketOf(MbHeader(0, 2), MbNothing());
        ASSERT_EQ(25u, nothing.size());
        Bytes badCrc = data;
        // Byte 2 lies in cmd, which takes bytes 1..4, so the command reads as 0x00010000 while the
        // CRC still belongs to command 0.
        badCrc[2] ^= 0x01;  // cmd, under a CRC made for 0
        // One byte over the bound: a size of 256 - 24 = 232 plus the 25 of the header is 257. The
        // header's CRC is valid, so the size alone ends the counting.
        const Bytes tooLong = MbToBytes(MbProtocol::MakeHeader(MbHeader(0, 0), c_cap - 24));
        // The packets figure includes those counted apart: data, request, nothing and data again
        // are 4 packets, 2 of them of command 0.
        struct Case
        {
            const char* name;
            bool atPacketStart;
            Bytes stream;
            std::uint64_t packets;
            std::uint64_t apart;
            std::uint64_t bytes;
        };
        // Once a header fails, everything from its first byte on counts as bytes, even a good
        // packet behind it, as no later packet start can be relied on. A packet still incomplete
        // at the end also counts as bytes, header included, as in the row with 30.
        const std::vector<Case> cases = {
            {"nothing", true, {}, 0, 0, 0},
            {"whole packets", true, MbCat({data, request, nothing, data}), 4, 2, 0},
            {"a packet not yet whole", true, MbCat({data, Bytes(data.begin(), data.begin() + 30)}), 1, 1, 30},
            {"half a header", true, MbCat({request, Bytes(data.begin(), data.begin() + 10)}), 1, 0, 10},
            {"a header that fails its CRC", true, MbCat({data, badCrc, data}), 1, 1, badCrc.size() + data.size()},
            {"a size beyond the bound", true, MbCat({request, tooLong, data}), 1, 0, 25 + data.size()},
            {"no packet start", false, MbCat({data, request}), 0, 0, data.size() + request.size()},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            for (const auto& cuts : TestSupport::EverySplit(c.stream.size()))
            {
                MbProtocol::PacketSkipper skipper(c.atPacketStart, CommandId(0), c_cap);
                std::size_t from = 0;
                std::vector<std::size_t> ends = cuts;
                ends.push_back(c.stream.size());
                for (std::size_t end : ends)
                {
                    // The row with the empty stream puts zero bytes, so a length of 0 has to leave
                    // all three counts at 0.
                    skipper.Put(c.stream.data() + from, end - from);
                    from = end;
                }
                EXPECT_EQ(c.packets, skipper.Packets()) << TestSupport::SplitName(cuts);
                EXPECT_EQ(c.apart, skipper.PacketsApart()) << TestSupport::SplitName(cuts);
                EXPECT_EQ(c.bytes, skipper.Bytes()) << TestSupport::SplitName(cuts);
            }
        }
    }

    TEST(MbPacket, PacketGivesItsMessageOnlyAsItsOwnType)
    {
        PackReceiver receiver(1, Responses());
        const Bytes bytes = MbPacketOf(MbHeader(0, 0), MbData(3, "x"));
        receiver.Put(Utils::ByteArray(bytes.data(), bytes.size()));
        const boost::shared_ptr<Packet> p = receiver.PeekPacket();
        ASSERT_TRUE(p);
        // Asking for the wrong type gives null and leaves the packet usable, as the next request
        // shows.
        EXPECT_FALSE(p->As<RemoteSideStatus>());
        const boost::shared_ptr<Data> first = p->As<Data>();
        ASSERT_TRUE(first);
        // The same pointer again: the packet holds one decoded message and hands it out each time
        // rather than decoding a new one, so its callers share the object.
        EXPECT_EQ(first.get(), p->As<Data>().get());
        EXPECT_EQ(3, first->m_id);
        // The first call took the packet out, so the receiver has nothing more to give.
        EXPECT_FALSE(receiver.PeekPacket());
        receiver.Put(Utils::ByteArray());  // ignored
        EXPECT_EQ(0u, receiver.BufferedSize());
    }

    // Every fault of a complete packet is an exception, the same however the bytes arrive.
    TEST(MbPacket, MalformedPacketsThrow)
    {
        const Bytes good = MbPacketOf(MbHeader(0, 1), MbStatus(true));  // body: 00 01 (bool code, true)
        // Changes one byte of the good packet and leaves the rest, CRC included, as it was. This
        // is how the two CRC rows are made.
        const auto with = [&good](std::size_t at, std::uint8_t value) {
            Bytes b = good;
            b[at] = value;
            return b;
        };
        // Gives the header a correct CRC and the body's true size, so the packet passes the header
        // checks and is refused for the fault under test.
        const auto withHeader = [](const PackHeader& h, const Bytes& body) {
            return MbCat({MbToBytes(MbProtocol::MakeHeader(h, static_cast<std::uint32_t>(body.size()))), body});
        };
        const Bytes body = {0x00, 0x01};
        const std::string goodText = "PACKET resp cmd = 1 [RemoteSideStatus] contextToDispatch = 0 contextToReply = 0 "
                                     "ver = 1 data[2] {00 01}";
        const std::uint32_t goodCrc = MbProtocol::HeaderCrc(MbHeader(0, 1));
        // The ver field takes bytes 13..16, so a 1 put at byte 15 turns version 1 into 0x101, or
        // 257. The receiver reports the CRC computed over the changed header as actual and the one
        // carried in the packet as expected.
        const std::uint32_t changedCrc = MbProtocol::HeaderCrc(MbHeader(0, 1, 0x101));
        // A header refused before its payload is read is said with every field as it came.
        const auto header = [](const char* covered, std::uint32_t size, std::uint32_t crc) {
            return std::string("; header PACKET resp cmd = 1 contextToDispatch = 0 contextToReply = 0 ") + covered +
                   " size = " + std::to_string(size) + " crc = " + std::to_string(crc);
        };

        struct Case
        {
            const char* name;
            Bytes stream;
            std::string last;
        };
        // The type name appears in brackets once the command is found in the list, so rows refused
        // for the flag, version or command lack it. In "size cut" the header announces 1 byte, so
        // decoding finds the bool's kind but no value, and the extra byte is not used to complete
        // it. The oversized row is one over: 4194280 + 25 = 4194305.
        const std::vector<Case> cases = {
            {"cover changed", with(15, 0x01),
             "throw: CRC code mismatch: actual(" + std::to_string(changedCrc) + ") != expected(" + std::to_string(goodCrc) +
                 ")" + header("ver = 257", 2, goodCrc)},
            {"crc changed", with(24, static_cast<std::uint8_t>(good[24] ^ 1)),
             "throw: CRC code mismatch: actual(" + std::to_string(goodCrc) + ") != expected(" +
                 std::to_string(goodCrc ^ 1) + ")" + header("ver = 1", 2, goodCrc ^ 1)},
            {"request at a response list", withHeader(MbHeader(1, 1), body),
             "throw BadIncomingPacket: Bad incoming packet PACKET req cmd = 1 contextToDispatch = 0 contextToReply = 0 "
             "ver = 1 data[2] {00 01}; Bad req/resp in packet"},
            {"version 2", withHeader(MbHeader(0, 1, 2), body),
             "throw BadIncomingPacket: Bad incoming packet PACKET resp cmd = 1 contextToDispatch = 0 contextToReply = 0 "
             "ver = 2 data[2] {00 01}; Bad version 2"},
            {"command past the list", withHeader(MbHeader(0, 3), body),
             "throw BadIncomingPacket: Bad incoming packet PACKET resp cmd = 3 contextToDispatch = 0 contextToReply = 0 "
             "ver = 1 data[2] {00 01}; bad command"},
            {"negative command", withHeader(MbHeader(0, -1), body),
             "throw BadIncomingPacket: Bad incoming packet PACKET resp cmd = -1 contextToDispatch = 0 contextToReply = 0 "
             "ver = 1 data[2] {00 01}; bad command"},
            {"bytes left over", withHeader(MbHeader(0, 1), {0x00, 0x01, 0x01}),
             "throw BadIncomingPacket: Bad incoming packet PACKET resp cmd = 1 [RemoteSideStatus] contextToDispatch = 0 "
             "contextToReply = 0 ver = 1 data[3] {00 01 01}; After deserialization 1 bytes left unused. Possibly wrong "
             "input data."},
            {"size cut", MbCat({withHeader(MbHeader(0, 1), {0x00}), {0x01}}),
             "throw BadIncomingPacket: Bad incoming packet PACKET resp cmd = 1 [RemoteSideStatus] contextToDispatch = 0 "
             "contextToReply = 0 ver = 1 data[1] {00}; Not enough byte to deserialize h"},
            {"wrong field kind", withHeader(MbHeader(0, 1), {0x03, 0x01}),
             "throw BadIncomingPacket: Bad incoming packet PACKET resp cmd = 1 [RemoteSideStatus] contextToDispatch = 0 "
             "contextToReply = 0 ver = 1 data[2] {03 01}; Another type expected: expected: 0, actual: 3"},
            {"size too large", withHeader(MbHeader(0, 1), Bytes(PackReceiver::c_defaultMaxPacketSize - 24, 0)),
             "throw: Packet too long: size(4194280) + header(25) > limit(4194304)" + header("ver = 1", 4194280, goodCrc)},
        };
        // The unchanged packet must read well, or the refusals below would prove nothing. The 8
        // characters removed are " {00 01}", since ReadMbPieces asks for text without the bytes.
        EXPECT_EQ(std::vector<std::string>{goodText.substr(0, goodText.size() - 8) + " connected"},
                  ReadMbPieces(good, {}));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Holds for the oversized row alone, whose stream of about 4 MB is too long to be read
            // at every split. Feeding its 25 header bytes is enough, and shows that the receiver
            // does not collect the payload first.
            if (c.stream.size() > 100)
            {
                // Refused as soon as the header is there.
                EXPECT_EQ(std::vector<std::string>{c.last}, ReadMbPieces(Bytes(c.stream.begin(), c.stream.begin() + 25), {}));
                continue;
            }
            // A single expected line: no packet may come out before the fault, whatever the split.
            ExpectMbSameAtEverySplit(c.stream, {c.last});
        }
    }

    TEST(MbPacket, CapIsAConstructorParameter)
    {
        const Bytes status = MbPacketOf(MbHeader(0, 1), MbStatus(true));
        // The limit is inclusive and counts the header: the packet is 2 + 25 = 27 bytes, which a
        // cap of 27 admits and the cap of 26 below refuses.
        EXPECT_EQ(1u, ReadMbPieces(status, {}, Responses(), status.size()).size());
        const std::vector<std::string> refused = ReadMbPieces(status, {}, Responses(), status.size() - 1);
        ASSERT_EQ(1u, refused.size());
        EXPECT_EQ("throw: Packet too long: size(2) + header(25) > limit(26); header PACKET resp cmd = 1 "
                  "contextToDispatch = 0 contextToReply = 0 ver = 1 size = 2 crc = " +
                      std::to_string(MbProtocol::HeaderCrc(MbHeader(0, 1))),
                  refused[0]);
    }

    class MbPacketLogTest : public testing::Test
    {
    protected:
        // Each test starts with one received status packet, ready to be logged. Members are
        // initialized in the order they are declared, so the capture exists before the log node
        // and the receiver before the body uses it.
        MbPacketLogTest() : m_capture(OxLogV2Test::CaptureAll()), m_log(OxLogV2::RootNode(), "MbTest")
        {
            const Bytes bytes = MbPacketOf(MbHeader(0, 1), MbStatus(true));
            m_receiver.Put(Utils::ByteArray(bytes.data(), bytes.size()));
            m_packet = m_receiver.PeekPacket();
        }

        // The records written by ToLog with the node admitting levels 1..level.
        std::vector<std::wstring> Logged(OxLogV2::LogLevel level, const std::string& prefix, bool important)
        {
            m_log.SetLevel(OxLogV2::LevelToMask(level), false);
            // The collector keeps records from one call to the next, so it is emptied to return
            // just what this ToLog writes.
            m_capture->m_texts.clear();
            m_packet->ToLog(prefix, m_log, important);
            return m_capture->m_texts;
        }

        boost::shared_ptr<OxLogV2Test::TextCollector> m_capture;
        OxLogV2::Log m_log;
        // Declared with its own initializer, as the constructor's list names just the capture and
        // the log.
        PackReceiver m_receiver{1, Responses()};
        boost::shared_ptr<Packet> m_packet;
    };

    // The level admitted decides what an ordinary packet becomes: at 16 a Packet record with
    // bytes, at 7 an Info record without them, at 6 nothing. An important one is an Error record
    // with bytes from level 2 on, and nothing at 1.
    TEST_F(MbPacketLogTest, LevelDecidesTagAndPayloadBytes)
    {
        const std::wstring text = L"PACKET resp cmd = 1 [RemoteSideStatus] contextToDispatch = 0 contextToReply = 0 ver = 1 data[2]";
        const std::wstring path = Utils::Utf8ToWstring(m_log.FullName());
        // The prefix "Rx:" gets a space added, while "Rx: " in the next check already has one and
        // is not given a second.
        EXPECT_EQ(std::vector<std::wstring>{L"Packet|" + path + L"|Rx: " + text + L" {00 01}"}, Logged(16, "Rx:", false));
        EXPECT_EQ(std::vector<std::wstring>{L"Error|" + path + L"|Rx: " + text + L" {00 01}"}, Logged(16, "Rx: ", true));
        // With an empty prefix the separating space is still written, hence the blank after the
        // last bar.
        EXPECT_EQ(std::vector<std::wstring>{L"Info|" + path + L"| " + text}, Logged(7, "", false));
        EXPECT_EQ(std::vector<std::wstring>{L"Error|" + path + L"|x " + text + L" {00 01}"}, Logged(2, "x", true));
        EXPECT_TRUE(Logged(6, "x", false).empty());
        EXPECT_TRUE(Logged(1, "x", true).empty());
    }

    TEST(MbPacketDeathTest, MisuseIsAHardAssertion)
    {
        // A type registered twice would stand for two command numbers, so Add asserts that the
        // type has none yet. The second Add is the one that fails.
        class Twice : public MbProtocol::CommandList
        {
        public:
            Twice() : CommandList(true)
            {
                Add<Data>();
                Add<Data>();
            }
        };
        // EXPECT_EXIT runs the statement in a child process, so the SIGTERM raised by the
        // assertion ends the child while the test goes on; the text is matched against the child's
        // error output.
        EXPECT_EXIT(Twice(), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("TypeToCommand(name).IsBad()")));
        // Index 3 is the first past the three registered types. A received packet with such a
        // command is refused with an exception, but calling Create with it directly is an error of
        // the caller.
        EXPECT_EXIT(Requests().Create(CommandId(3), Utils::ByteArray()), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("Utils::ValidateIndex(m_types, i)")));
        // The last flag claims that the array starts with a packet header, yet 24 bytes are one
        // short of it, so the payload's offset of 25 lies beyond the end.
        EXPECT_EXIT(Packet::ToString(MbHeader(0, 0), Utils::ByteArray(Bytes(24, 0).data(), 24), "", true, true),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText(TestSupport::RegexLiteral("payloadOffset <= payload.Size()")));
    }
}  // namespace
