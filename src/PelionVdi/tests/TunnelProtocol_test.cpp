/*
 * Checks the byte format and the acceptance rules of VirtChProto, the packet protocol of the
 * tunnel. An End holds one protocol object and is also its owner: what the protocol writes lands
 * in sent, and what it reads from the bytes given to Put lands in received, headers and lastData.
 * The tests carry bytes between the Ends by hand, so they can split, alter or forge them on the
 * way. The client role writes requests and the server role responses, and each takes only the
 * other's kind. A stream error is permanent for an End, so a test that goes on after one needs
 * another End.
 */
#include "PelionVdi/Ws2VirtCh/VirtChTunnel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PelionVdi/tests/ByteTestSupport.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/PluginBridge/PluginBridge.h"

namespace TunnelProtocolTest
{
    using MbProtocol::Packet;
    using MbProtocol::PackHeader;
    using PelionVdi::VirtChTunnel::Data;
    using PelionVdi::VirtChTunnel::IOwner;
    using PelionVdi::VirtChTunnel::RemoteSideStatus;
    using PelionVdi::VirtChTunnel::VirtChProto;
    using PelionVdiTest::Bytes;
    using PelionVdiTest::ToBytes;

    Utils::ByteArray ToArray(const Bytes& b)
    {
        // data() of an empty vector may be null, so an empty input becomes a default array and the
        // pointer is not used.
        return b.empty() ? Utils::ByteArray() : Utils::ByteArray(b.data(), b.size());
    }

    Bytes Cat(const Bytes& a, const Bytes& b)
    {
        Bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        return all;
    }

    Bytes BigEndian32(std::uint32_t v)
    {
        // The header's integers go most significant byte first: 0x01020304 becomes 01 02 03 04.
        // The casts keep the low eight bits of each shifted value.
        return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v)};
    }

    Data MakeData(std::int64_t id, const std::string& text, const Bytes& bin)
    {
        Data d;
        d.m_id = id;
        d.m_strData = text;
        d.m_binData = ToArray(bin);
        return d;
    }

    // One end of the tunnel: keeps what it sends and what it receives.
    class End : public IOwner
    {
    public:
        // m_proto is declared before the vectors and so is built before them. The protocol gets a
        // reference to a half-built owner here, and a callback made from its constructor would
        // touch vectors that do not exist yet.
        End(bool server, const OxLogV2::Log& log) : m_proto(server, log, *this) {}

        void OnPacket(const Packet& packet) override
        {
            // The header is kept for each packet, even one that is neither of the two known
            // messages, so headers can be longer than received.
            headers.push_back(packet.Header());
            if (const auto d = packet.As<Data>())
            {
                // The line gives only the size of the binary part; a test that cares about its
                // content compares lastData.
                received.push_back("Data " + std::to_string(d->m_id) + " '" + d->m_strData + "' bin " +
                                   std::to_string(d->m_binData.Size()));
                lastData = ToBytes(d->m_binData);
            }
            else if (const auto s = packet.As<RemoteSideStatus>())
            {
                received.push_back(std::string("RemoteSideStatus ") + (s->m_connected ? "true" : "false"));
            }
        }

        void Send(const Utils::ByteArray& data) override { sent.push_back(ToBytes(data)); }

        // PutData; the exception's message when it threw, else empty.
        std::string Put(const Bytes& bytes)
        {
            try
            {
                // Owner callbacks run inside this call, so received is up to date when Put
                // returns. Only RUV::Exception is turned into text; another exception type leaves
                // Put and fails the test.
                m_proto.PutData(ToArray(bytes));
            }
            catch (const RUV::Exception& e)
            {
                return Utils::WstringToUtf8(e.Message());
            }
            return std::string();
        }

        VirtChProto m_proto;
        std::vector<Bytes> sent;
        std::vector<std::string> received;
        std::vector<PackHeader> headers;
        // Overwritten by each Data and left alone by RemoteSideStatus, so it holds the binary part
        // of the latest Data only.
        Bytes lastData;
    };

    class TunnelProtocol : public testing::Test
    {
    protected:
        TunnelProtocol() : m_log(OxLogV2::RootNode(), "TunnelTest", true), client(false, m_log), server(true, m_log) {}

        // Must stay ahead of the two ends: members are built in declaration order and both
        // constructors take this log.
        OxLogV2::Log m_log;
        End client;  // the media host's role
        End server;  // the hosted side's role
    };

    bool EndsWith(const std::string& text, const std::string& tail)
    {
        // The size check comes first because the subtraction is unsigned and would wrap for a text
        // shorter than the tail.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    // A packet as some peer would write it, header fields chosen freely.
    Bytes ForeignPacket(std::int8_t reqResp, std::int32_t cmd, std::int32_t contextToDispatch, std::int32_t ver,
                        const Data& message)
    {
        // Built without VirtChProto::Send, which would fill in its own role, contexts and version.
        // The command is set apart from the message type, so a Data body can travel under command
        // 2 or -1.
        PackHeader header;
        header.reqResp = reqResp;
        header.cmd = MbProtocol::CommandId(cmd);
        header.contextToDispatch = contextToDispatch;
        header.contextToReply = 0;
        header.ver = ver;
        return ToBytes(MbProtocol::MakePacket(header, message));
    }

    TEST_F(TunnelProtocol, ClientRoleWritesRequestsWithBothContextsZero)
    {
        client.m_proto.Send(MakeData(5, "hi", {}));
        RemoteSideStatus status;
        status.m_connected = true;
        client.m_proto.Send(status);
        ASSERT_EQ(2u, client.sent.size());

        // Each field is a type code followed by its value: 2 + 4 + 2 = 8 bytes, the body size that
        // ends dataFront.
        const Bytes dataBody = {
            0x04, 0x05,              // m_id: int64 5
            0x0a, 0xa2, 'h', 'i',    // m_strData: "hi"
            0x0c, 0x00,              // m_binData: empty
        };
        const Bytes dataFront = {
            0x01,                    // request/response: request
            0x00, 0x00, 0x00, 0x00,  // command: 0, Data
            0x00, 0x00, 0x00, 0x00,  // contextToDispatch: 0
            0x00, 0x00, 0x00, 0x00,  // contextToReply: 0
            0x00, 0x00, 0x00, 0x01,  // version: 1
            0x00, 0x00, 0x00, 0x08,  // body size
        };
        // The same values as in dataFront, with the command and both contexts left at their
        // defaults. The checksum follows the 21 front bytes, so the body starts at offset 25.
        PackHeader header;
        header.reqResp = 1;
        header.ver = 1;
        EXPECT_EQ(Cat(Cat(dataFront, BigEndian32(MbProtocol::HeaderCrc(header))), dataBody), client.sent[0]);
        // Index 4 is the lowest byte of the big-endian command, which takes bytes 1 to 4.
        EXPECT_EQ(VirtChProto::c_dataCommand, dataFront[4]);
        // The plug-in, which does not link the tunnel, counts the Data it relays by this command.
        EXPECT_EQ(VirtChProto::c_dataCommand, VdiCommon::PluginBridge::c_tunnelDataCommand);

        const Bytes statusBody = {
            0x00, 0x01,              // m_connected: true
        };
        const Bytes statusFront = {
            0x01,                    // request/response: request
            0x00, 0x00, 0x00, 0x01,  // command: 1, RemoteSideStatus
            0x00, 0x00, 0x00, 0x00,  // contextToDispatch: 0
            0x00, 0x00, 0x00, 0x00,  // contextToReply: 0
            0x00, 0x00, 0x00, 0x01,  // version: 1
            0x00, 0x00, 0x00, 0x02,  // body size
        };
        // Only the command changes for the second checksum, although the body shrinks from 8 bytes
        // to 2: the expected value does not depend on the body size.
        header.cmd = MbProtocol::CommandId(1);
        EXPECT_EQ(Cat(Cat(statusFront, BigEndian32(MbProtocol::HeaderCrc(header))), statusBody), client.sent[1]);
    }

    TEST_F(TunnelProtocol, BothCommandsRoundTripThroughAServerRolePeer)
    {
        // 65536 bytes is one more than a 16-bit length can hold, so the length encoding has to go
        // beyond two bytes.
        Bytes big(64 * 1024);
        for (std::size_t i = 0; i < big.size(); ++i)
        {
            // i * 7 repeats every 256 bytes, and i >> 9 shifts the values by one for each further
            // 512: big[0] is 0 and big[512] is 1. A block lost, repeated or swapped in transit
            // therefore shows in the comparison.
            big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
        }
        RemoteSideStatus on;
        on.m_connected = true;
        client.m_proto.Send(MakeData(-1, "", {}));  // empty payload: a valid body
        client.m_proto.Send(MakeData(9, std::string(64 * 1024, 'x'), {}));
        client.m_proto.Send(MakeData(INT64_MAX, "", big));
        client.m_proto.Send(on);
        client.m_proto.Send(RemoteSideStatus());
        for (const Bytes& packet : client.sent)
        {
            ASSERT_EQ("", server.Put(packet));
        }
        EXPECT_EQ((std::vector<std::string>{"Data -1 '' bin 0", "Data 9 '" + std::string(64 * 1024, 'x') + "' bin 0",
                                            "Data 9223372036854775807 '' bin 65536", "RemoteSideStatus true",
                                            "RemoteSideStatus false"}),
                  server.received);
        // The two status packets sent after big do not touch lastData, so it still holds the last
        // Data's bytes.
        EXPECT_EQ(big, server.lastData);

        // And back: the server role writes responses, which the client role takes.
        server.m_proto.Send(MakeData(3, "back", {}));
        server.m_proto.Send(on);
        ASSERT_EQ(2u, server.sent.size());
        EXPECT_EQ(0, server.sent[0][0]);  // request/response byte: response
        for (const Bytes& packet : server.sent)
        {
            ASSERT_EQ("", client.Put(packet));
        }
        EXPECT_EQ((std::vector<std::string>{"Data 3 'back' bin 0", "RemoteSideStatus true"}), client.received);
    }

    TEST_F(TunnelProtocol, PacketsReachTheOwnerInAnySplit)
    {
        // The server role writes here because the receivers below have the client role and take
        // responses only.
        server.m_proto.Send(MakeData(1, "first", {}));
        server.m_proto.Send(MakeData(2, "", {0x78, 0x9c}));
        const Bytes stream = Cat(server.sent[0], server.sent[1]);
        for (const std::vector<std::size_t>& cuts : TestSupport::EverySplit(stream.size()))
        {
            // A new receiver for each split, so no partly read packet is carried over from the
            // split before.
            End receiver(false, m_log);
            std::size_t start = 0;
            std::vector<std::size_t> ends = cuts;
            ends.push_back(stream.size());
            for (std::size_t end : ends)
            {
                ASSERT_EQ("", receiver.Put(Bytes(stream.begin() + start, stream.begin() + end)))
                    << TestSupport::SplitName(cuts);
                // A packet is handed over only once its last byte is in.
                const std::size_t complete = (end >= server.sent[0].size()) + (end >= stream.size());
                // Each comparison adds 0 or 1: a piece that ends one byte short of the first
                // packet gives 0, one that ends right at its last byte gives 1, and the end of the
                // stream gives 2.
                ASSERT_EQ(complete, receiver.received.size()) << TestSupport::SplitName(cuts);
                start = end;
            }
            EXPECT_EQ((std::vector<std::string>{"Data 1 'first' bin 0", "Data 2 '' bin 2"}), receiver.received)
                << TestSupport::SplitName(cuts);
        }
    }

    TEST_F(TunnelProtocol, AnyContextToDispatchReachesTheOwner)
    {
        // VirtChProto writes 0 in this field itself, so a packet with 5 has to be forged. The
        // value is no ground for refusal and is passed on unchanged in the header.
        ASSERT_EQ("", client.Put(ForeignPacket(0, 0, 5, 1, MakeData(4, "ctx", {}))));
        ASSERT_EQ(1u, client.received.size());
        EXPECT_EQ(5, client.headers[0].contextToDispatch);
    }

    TEST_F(TunnelProtocol, AcceptanceIsDecidedByTheRequestResponseByteVersionAndCommand)
    {
        struct Case
        {
            const char* name;
            bool server;
            std::int8_t reqResp;
            std::int32_t cmd;
            std::int32_t ver;
            const char* error;  // the end of the exception's message; empty: accepted
        };
        const Case cases[] = {
            {"client takes a response", false, 0, 0, 1, ""},
            {"client refuses a request (another client's packet)", false, 1, 0, 1, "; Bad req/resp in packet"},
            {"client refuses any non-zero byte", false, -1, 0, 1, "; Bad req/resp in packet"},
            {"server takes a request", true, 1, 0, 1, ""},
            {"server refuses a response", true, 0, 0, 1, "; Bad req/resp in packet"},
            {"another version", false, 0, 0, 2, "; Bad version 2"},
            {"version 0", false, 0, 0, 0, "; Bad version 0"},
            {"unknown command", false, 0, 2, 1, "; bad command"},
            {"negative command", false, 0, -1, 1, "; bad command"},
        };
        for (const Case& c : cases)
        {
            // A refusal is permanent for its End, so sharing one between cases would make those
            // after the first refusal fail with the old error.
            End receiver(c.server, m_log);
            // The body is a well-formed Data in each case, so a refusal can only come from the
            // header fields under test.
            const std::string error = receiver.Put(ForeignPacket(c.reqResp, c.cmd, 0, c.ver, MakeData(1, "x", {})));
            if (*c.error == '\0')
            {
                EXPECT_EQ("", error) << c.name;
                EXPECT_EQ(1u, receiver.received.size()) << c.name;
            }
            else
            {
                EXPECT_TRUE(EndsWith(error, c.error)) << c.name << ": " << error;
                EXPECT_TRUE(receiver.received.empty()) << c.name;
            }
        }
    }

    TEST_F(TunnelProtocol, AfterAStreamErrorTheEndpointRefusesEverything)
    {
        // Request byte 1 is what a client writes itself, so an End in the client role must refuse
        // it.
        const Bytes bad = ForeignPacket(1, 0, 0, 1, MakeData(1, "x", {}));
        server.m_proto.Send(MakeData(2, "good", {}));
        const std::string first = client.Put(bad);
        ASSERT_FALSE(first.empty());
        // The stream position is lost: even a sound packet is refused with the same error.
        EXPECT_EQ(first, client.Put(server.sent[0]));
        EXPECT_TRUE(client.received.empty());
    }

    TEST_F(TunnelProtocol, BadBodiesAndHeadersAreErrors)
    {
        // Sound header of command 0 whose body is not a Data.
        Bytes packet = ForeignPacket(0, 0, 0, 1, MakeData(1, "x", {}));
        Bytes corrupt = packet;
        // Offset 25 is the first body byte, right behind the header. The checksum there covers
        // header fields only, so the packet passes the header check and fails when its body is
        // read.
        corrupt[25] = 0x0a;  // the first field's type code no longer says int64
        EXPECT_FALSE(client.Put(corrupt).empty());

        // The client has already failed on the corrupt body and would repeat that error, so the
        // checksum case needs an unused End.
        End fresh(false, m_log);
        Bytes badCrc = packet;
        // Byte 21 is the first checksum byte, behind 1 byte of request/response and five 4-byte
        // integers. The fields stay as they were and only the stored checksum is wrong.
        badCrc[21] ^= 0x01;
        EXPECT_EQ(0u, fresh.Put(badCrc).find("CRC code mismatch"));
        EXPECT_TRUE(fresh.received.empty());
    }
}  // namespace TunnelProtocolTest
