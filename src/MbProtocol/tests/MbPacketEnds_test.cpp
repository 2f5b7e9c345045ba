#include "MbProtocol/MbPacketEnds.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/MbPacket.h"
#include "MbProtocol/tests/MbPacketStream.h"

namespace
{
    using MbProtocol::MbPacketEnds;

    // A stream of packets with these payload sizes and commands (0 where none is given), and where
    // each one's last byte lies.
    struct Stream
    {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> lastBytes;
        std::vector<std::int32_t> commands;
    };

    Stream MakeStream(const std::vector<std::uint32_t>& payloads, const std::vector<std::int32_t>& commands = {})
    {
        Stream s;
        // Payloads of zeros look like headers: only the size field says where they end.
        s.bytes = MbPacketStreamTest::PacketStream(payloads, 0x00, &s.lastBytes, commands);
        s.commands = commands;
        s.commands.resize(payloads.size(), 0);
        return s;
    }

    // The packets that end within [from, to), as "<packets>/<of the command>".
    std::string EndsWithin(const Stream& s, std::size_t from, std::size_t to, std::int32_t command)
    {
        std::uint64_t n = 0;
        std::uint64_t of = 0;
        for (std::size_t i = 0; i < s.lastBytes.size(); ++i)
        {
            const bool within = s.lastBytes[i] >= from && s.lastBytes[i] < to;
            n += within ? 1 : 0;
            of += within && s.commands[i] == command ? 1 : 0;
        }
        return std::to_string(n) + "/" + std::to_string(of);
    }

    std::string Text(const MbPacketEnds::Ends& e)
    {
        return std::to_string(e.packets) + "/" + std::to_string(e.ofCommand);
    }

    TEST(MbPacketEndsTest, TheHeaderIsTheProtocolsAndItsFieldsWhereTheProtocolWritesThem)
    {
        EXPECT_EQ(MbProtocol::HeaderSize(), MbPacketEnds::c_headerBytes);
        MbProtocol::PackHeader header;
        header.cmd = MbProtocol::CommandId(0x0A0B0C0D);
        const QByteArray h = MbProtocol::MakeHeader(header, 0x01020304u);
        EXPECT_EQ(0x0A, h.at(static_cast<int>(MbPacketEnds::c_commandAt)));
        EXPECT_EQ(0x0D, h.at(static_cast<int>(MbPacketEnds::c_commandAt + 3)));
        EXPECT_EQ(0x01, h.at(static_cast<int>(MbPacketEnds::c_sizeAt)));
        EXPECT_EQ(0x04, h.at(static_cast<int>(MbPacketEnds::c_sizeAt + 3)));
    }

    // Whole, byte by byte, and cut in two at every point: each packet counts once, in the piece
    // that holds its last byte, and apart when its command is the one asked for; the empty payload
    // and one above 255 bytes (a size of more than one byte) among them, and a command above 255.
    TEST(MbPacketEndsTest, CountsEachPacketInThePieceThatHoldsItsLastByteHoweverTheStreamIsCut)
    {
        const Stream s = MakeStream({3, 0, 300, 1, 0, 70000, 25}, {0, 1, 0, 0x100, 1, 1, 0});
        const std::size_t n = s.bytes.size();
        for (const std::int32_t command : {0, 1, 0x100, -1})
        {
            {
                MbPacketEnds ends(command);
                EXPECT_EQ(EndsWithin(s, 0, n, command), Text(ends.Feed(s.bytes.data(), n)));
            }
            {
                MbPacketEnds ends(command);
                for (std::size_t i = 0; i < n; ++i)
                {
                    ASSERT_EQ(EndsWithin(s, i, i + 1, command), Text(ends.Feed(&s.bytes[i], 1))) << "byte " << i;
                }
            }
            for (std::size_t cut = 0; cut <= n; ++cut)
            {
                MbPacketEnds ends(command);
                ASSERT_EQ(EndsWithin(s, 0, cut, command), Text(ends.Feed(s.bytes.data(), cut))) << "cut at " << cut;
                ASSERT_EQ(EndsWithin(s, cut, n, command), Text(ends.Feed(s.bytes.data() + cut, n - cut)))
                    << "cut at " << cut;
            }
        }
        EXPECT_EQ("7/3", EndsWithin(s, 0, n, 0));
        EXPECT_EQ("7/0", EndsWithin(s, 0, n, -1));
    }

    TEST(MbPacketEndsTest, APacketBegunCountsNowhereAndResetForgetsIt)
    {
        const Stream s = MakeStream({10, 10}, {1, 0});
        MbPacketEnds ends(0);
        // The first packet and the second's header: the second has begun.
        EXPECT_EQ("1/0", Text(ends.Feed(s.bytes.data(), s.lastBytes[0] + 1 + MbPacketEnds::c_headerBytes)));
        ends.Reset();
        // A new stream: its first header is read as one, not as the old packet's payload, and the
        // command counted apart stays.
        EXPECT_EQ("2/1", Text(ends.Feed(s.bytes.data(), s.bytes.size())));
        EXPECT_EQ("0/0", Text(ends.Feed(Utils::ByteArray())));
    }

    TEST(MbPacketEndsTest, AHeaderThatAnnouncesTheLargestSizeOnlyWaitsForItsPayload)
    {
        std::vector<std::uint8_t> bytes(MbPacketEnds::c_headerBytes, 0xFF);
        MbPacketEnds ends(-1);
        EXPECT_EQ(0u, ends.Feed(bytes.data(), bytes.size()).packets);
        const std::vector<std::uint8_t> more(1 << 20, 0x00);
        EXPECT_EQ(0u, ends.Feed(more.data(), more.size()).packets);
    }
}  // namespace
