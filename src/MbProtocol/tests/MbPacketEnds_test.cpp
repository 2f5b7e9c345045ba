#include "MbProtocol/MbPacketEnds.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/MbPacket.h"
#include "MbProtocol/tests/MbPacketStream.h"

namespace
{
    using MbProtocol::MbPacketEnds;

    // A stream of packets with these payload sizes, and where each one's last byte lies.
    struct Stream
    {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> lastBytes;
    };

    Stream MakeStream(const std::vector<std::uint32_t>& payloads)
    {
        Stream s;
        // Payloads of zeros look like headers: only the size field says where they end.
        s.bytes = MbPacketStreamTest::PacketStream(payloads, 0x00, &s.lastBytes);
        return s;
    }

    // The packets that end within [from, to).
    std::uint64_t EndsWithin(const Stream& s, std::size_t from, std::size_t to)
    {
        std::uint64_t n = 0;
        for (const std::size_t last : s.lastBytes)
        {
            n += last >= from && last < to ? 1 : 0;
        }
        return n;
    }

    TEST(MbPacketEndsTest, TheHeaderIsTheProtocolsAndItsSizeFieldWhereTheProtocolWritesIt)
    {
        EXPECT_EQ(MbProtocol::HeaderSize(), MbPacketEnds::c_headerBytes);
        const QByteArray h = MbProtocol::MakeHeader(MbProtocol::PackHeader(), 0x01020304u);
        EXPECT_EQ(0x01, h.at(static_cast<int>(MbPacketEnds::c_sizeAt)));
        EXPECT_EQ(0x04, h.at(static_cast<int>(MbPacketEnds::c_sizeAt + 3)));
    }

    // Whole, byte by byte, and cut in two at every point: each packet counts once, in the piece
    // that holds its last byte; the empty payload and one above 255 bytes (a size of more than one
    // byte) among them.
    TEST(MbPacketEndsTest, CountsEachPacketInThePieceThatHoldsItsLastByteHoweverTheStreamIsCut)
    {
        const Stream s = MakeStream({3, 0, 300, 1, 0, 70000, 25});
        const std::size_t n = s.bytes.size();
        {
            MbPacketEnds ends;
            EXPECT_EQ(7u, ends.Feed(s.bytes.data(), n));
        }
        {
            MbPacketEnds ends;
            for (std::size_t i = 0; i < n; ++i)
            {
                ASSERT_EQ(EndsWithin(s, i, i + 1), ends.Feed(&s.bytes[i], 1)) << "byte " << i;
            }
        }
        for (std::size_t cut = 0; cut <= n; ++cut)
        {
            MbPacketEnds ends;
            ASSERT_EQ(EndsWithin(s, 0, cut), ends.Feed(s.bytes.data(), cut)) << "cut at " << cut;
            ASSERT_EQ(EndsWithin(s, cut, n), ends.Feed(s.bytes.data() + cut, n - cut)) << "cut at " << cut;
        }
    }

    TEST(MbPacketEndsTest, APacketBegunCountsNowhereAndResetForgetsIt)
    {
        const Stream s = MakeStream({10, 10});
        MbPacketEnds ends;
        // The first packet and the second's header: the second has begun.
        EXPECT_EQ(1u, ends.Feed(s.bytes.data(), s.lastBytes[0] + 1 + MbPacketEnds::c_headerBytes));
        ends.Reset();
        // A new stream: its first header is read as one, not as the old packet's payload.
        EXPECT_EQ(2u, ends.Feed(s.bytes.data(), s.bytes.size()));
        EXPECT_EQ(0u, ends.Feed(Utils::ByteArray()));
    }

    TEST(MbPacketEndsTest, AHeaderThatAnnouncesTheLargestSizeOnlyWaitsForItsPayload)
    {
        std::vector<std::uint8_t> bytes(MbPacketEnds::c_headerBytes, 0xFF);
        MbPacketEnds ends;
        EXPECT_EQ(0u, ends.Feed(bytes.data(), bytes.size()));
        const std::vector<std::uint8_t> more(1 << 20, 0x00);
        EXPECT_EQ(0u, ends.Feed(more.data(), more.size()));
    }
}  // namespace
