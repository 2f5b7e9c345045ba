/*
 * Writes session packets as byte frames and finds those frames again in a received byte stream.
 * Serialize lays out a big-endian header with its own CRC, followed by the payload. On the
 * receiving side AddData collects pieces of any size, and NextFrame hunts for the signature,
 * checks both CRCs and yields at most one packet per call, so a caller repeats it until no packet
 * comes back. Buffer, read position and CRC checkpoints belong together: the checkpoints count
 * from the start of the buffer, so whatever moves or drops its bytes must clear them.
 */
#include "SessTranspLayer/StlPacket.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/RawCRC32.h"

namespace SessTranspLayer
{
    namespace
    {
        constexpr std::size_t c_stlSignatureSize = 4;
        // The header bytes in front of the header CRC, which sits at offset 28 and cannot cover
        // itself.
        constexpr std::size_t c_stlCoveredHeaderSize = 28;
        // Spacing of the reader's CRC checkpoints: the most bytes one payload check runs through
        // the CRC beyond the checkpoints themselves.
        constexpr std::size_t c_stlCheckpointStep = 4096;
        // A buffer block this large is freed once drained rather than kept for the next frame.
        constexpr std::size_t c_stlKeepCapacity = 64 * 1024;

        // The signature bytes the reader searches for: plain data, which no exit of the process
        // takes away from a reader that still runs.
        constexpr Platform::byte c_stlMagic[c_stlSignatureSize] = {0x45, 0x00, 0x6F, 0xA9};

        // Standard CRC-32 of any length (the routine takes an int length).
        std::uint32_t StlCrc(const Platform::byte* p, std::size_t size, std::uint32_t finalised = 0)
        {
            // Undoes the final inversion of an earlier result so that the run continues where it
            // stopped; the default 0 gives the usual all-ones start. An empty range returns
            // finalised unchanged.
            std::uint32_t crc = finalised ^ 0xFFFFFFFFu;
            constexpr std::size_t chunk = static_cast<std::size_t>(std::numeric_limits<int>::max());
            while (size > 0)
            {
                const std::size_t n = std::min(size, chunk);
                crc = Utils::UpdateCRC32(p, static_cast<int>(n), crc, false);
                p += n;
                size -= n;
            }
            return crc ^ 0xFFFFFFFFu;
        }

        // Most significant byte first; width is at most 8 and higher bytes of value are dropped.
        // 0x1234 with width 2 gives 0x12, 0x34.
        void PutBE(Utils::ByteArray& out, std::uint64_t value, std::size_t width)
        {
            Platform::byte bytes[8];
            for (std::size_t i = 0; i < width; ++i)
            {
                bytes[i] = static_cast<Platform::byte>(value >> (8 * (width - 1 - i)));
            }
            out.Append(bytes, width, false);
        }

        std::uint64_t GetBE(const Platform::byte* p, std::size_t width)
        {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < width; ++i)
            {
                value = (value << 8) | p[i];
            }
            return value;
        }

        // Offset of the first signature in [p, p + size), or size when there is none.
        std::size_t FindStlSignature(const Platform::byte* p, std::size_t size)
        {
            const Platform::byte* const magic = c_stlMagic;
            const Platform::byte* const end = p + size;
            for (const Platform::byte* at = p; static_cast<std::size_t>(end - at) >= c_stlSignatureSize; ++at)
            {
                // The search leaves out the last three bytes, so a hit has four bytes to compare.
                at = static_cast<const Platform::byte*>(
                    std::memchr(at, magic[0], static_cast<std::size_t>(end - at) - (c_stlSignatureSize - 1)));
                if (at == nullptr)
                {
                    break;
                }
                if (std::memcmp(at, magic, c_stlSignatureSize) == 0)
                {
                    return static_cast<std::size_t>(at - p);
                }
            }
            return size;
        }
    }  // namespace

    // Numbers that match no command still get a readable text, such as "cmd#77", because a
    // received frame may carry one.
    std::string StlCmdName(std::int32_t cmd)
    {
        StlCmd named;
        if (named.FromInt(cmd, false))
        {
            return named.ToString();
        }
        return fmt::format("cmd#{}", cmd);
    }

    // The header CRC stays 0 here; Serialize computes the one that is sent.
    StlPacket::StlPacket(SrcId srcId, std::uint32_t sessionId, std::uint16_t packetNum, StlCmd::Value cmd,
                         const Utils::ByteArray& data)
        : m_signature(c_signature),
          m_srcId(srcId),
          m_sessionId(sessionId),
          m_packetNum(packetNum),
          m_cmd(cmd),
          m_dataSize(static_cast<std::uint32_t>(data.Size())),
          m_dataCrc(data.IsEmpty() ? 0 : StlCrc(data.GetConstData(), data.Size())),
          m_headerCrc(0),
          m_data(data)
    {
        // The size field has already been narrowed to 32 bits above, so a larger payload would
        // carry a wrong length.
        RUV_ASSERT(data.Size() <= std::numeric_limits<std::uint32_t>::max());
    }

    // A blank packet for NextFrame to fill in; the command is only a placeholder.
    StlPacket::StlPacket()
        : m_signature(0),
          m_srcId(0),
          m_sessionId(0),
          m_packetNum(0),
          m_cmd(StlCmd::cmdConnect),
          m_dataSize(0),
          m_dataCrc(0),
          m_headerCrc(0)
    {
    }

    std::string StlPacket::ToLogString() const
    {
        return fmt::format("Cmd:{}, SessionId:{}, num:{}, sz:{}", StlCmdName(m_cmd), m_sessionId, m_packetNum,
                           m_dataSize);
    }

    StlPacketSerializer::StlPacketSerializer(std::size_t maxFrameSize) : m_maxFrameSize(maxFrameSize)
    {
        // A limit below the header size would reject even a frame without payload.
        RUV_ASSERT(maxFrameSize >= StlPacket::c_headerSize &&
                   maxFrameSize <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    }

    Utils::ByteArray StlPacketSerializer::Serialize(const StlPacket& p)
    {
        // The length field is written from m_dataSize but the bytes come from m_data; if they
        // differed, the reader would look for the next frame in the wrong place.
        RUV_ASSERT(p.m_data.Size() == p.m_dataSize);
        Utils::ByteArray out(StlPacket::c_headerSize + p.m_dataSize);
        PutBE(out, p.m_signature, 4);
        PutBE(out, p.m_srcId, 8);
        PutBE(out, p.m_sessionId, 4);
        PutBE(out, p.m_packetNum, 2);
        PutBE(out, static_cast<std::uint16_t>(p.m_cmd), 2);
        PutBE(out, p.m_dataSize, 4);
        PutBE(out, p.m_dataCrc, 4);
        // Must come after the seven fields above: 4 + 8 + 4 + 2 + 2 + 4 + 4 = 28 bytes, exactly
        // the covered part.
        PutBE(out, StlCrc(out.GetConstData(), c_stlCoveredHeaderSize), 4);
        if (!p.m_data.IsEmpty())
        {
            out.Append(p.m_data, false);
        }
        return out;
    }

    void StlPacketSerializer::AddData(const Utils::ByteArray& data)
    {
        RUV_ASSERT(!data.IsEmpty());
        if (m_buffer.Capacity() - m_buffer.Size() < data.Size())
        {
            // Compaction into a block twice what is needed: every byte is moved a bounded number of
            // times however small the pieces are.
            const std::size_t live = BufferedSize();
            // With 100 unread bytes and 300 new ones the block gets 800 bytes; small amounts get
            // at least 256.
            Utils::ByteArray fresh(std::max<std::size_t>(2 * (live + data.Size()), 256));
            if (live > 0)
            {
                fresh.Append(m_buffer.GetConstData() + m_pos, live, false);
            }
            m_buffer = fresh;
            m_pos = 0;
            m_crcCheckpoints.clear();
        }
        m_buffer.Append(data, false);
    }

    ParseResult StlPacketSerializer::NextFrame()
    {
        ParseResult result;
        while (BufferedSize() >= c_stlSignatureSize)
        {
            const std::size_t found = FindStlSignature(m_buffer.GetConstData() + m_pos, BufferedSize());
            if (found == BufferedSize())
            {
                // The last three bytes stay, since they may be the start of a signature whose rest
                // has not arrived.
                Discard(found - (c_stlSignatureSize - 1), result);
                break;
            }
            Discard(found, result);
            if (BufferedSize() < StlPacket::c_headerSize)
            {
                break;
            }

            const Platform::byte* const h = m_buffer.GetConstData() + m_pos;
            const std::uint32_t headerCrc = static_cast<std::uint32_t>(GetBE(h + 28, 4));
            const std::uint32_t dataSize = static_cast<std::uint32_t>(GetBE(h + 20, 4));
            const std::uint32_t dataCrc = static_cast<std::uint32_t>(GetBE(h + 24, 4));
            // The length is believed only once the header CRC matches; otherwise a damaged one
            // could keep the reader waiting for bytes that never come. It is widened before the
            // addition so that the sum is not formed in 32 bits.
            if (StlCrc(h, c_stlCoveredHeaderSize) != headerCrc ||
                StlPacket::c_headerSize + std::size_t{dataSize} > m_maxFrameSize)
            {
                // Only one byte is dropped, because a real frame may begin inside what looked like
                // this one.
                Discard(1, result);
                continue;
            }
            const std::size_t frameSize = StlPacket::c_headerSize + dataSize;
            if (BufferedSize() < frameSize)
            {
                // Nothing is consumed, so the next call parses this header again with more data
                // behind it.
                break;
            }
            const std::size_t payloadAt = m_pos + StlPacket::c_headerSize;
            // The CRC field of an empty payload is not compared.
            if (dataSize != 0 && RangeCrc(payloadAt, payloadAt + dataSize) != dataCrc)
            {
                Discard(1, result);
                continue;
            }

            auto packet = std::make_unique<StlPacket>();
            packet->m_signature = StlPacket::c_signature;
            packet->m_srcId = GetBE(h + 4, 8);
            packet->m_sessionId = static_cast<std::uint32_t>(GetBE(h + 12, 4));
            packet->m_packetNum = static_cast<std::uint16_t>(GetBE(h + 16, 2));
            // The value is not checked against the known commands.
            packet->m_cmd = static_cast<StlCmd::Value>(GetBE(h + 18, 2));
            packet->m_dataSize = dataSize;
            packet->m_dataCrc = dataCrc;
            packet->m_headerCrc = headerCrc;
            if (dataSize != 0)
            {
                packet->m_data = Utils::ByteArray(h + StlPacket::c_headerSize, dataSize);
            }
            // Moves past the frame directly, not through Discard, so delivered bytes do not count
            // as discarded.
            m_pos += frameSize;
            result.m_packet = std::move(packet);
            break;
        }

        if (BufferedSize() == 0 && !m_buffer.IsNull())
        {
            if (m_buffer.Capacity() > c_stlKeepCapacity)
            {
                m_buffer = Utils::ByteArray();
            }
            else
            {
                m_buffer.Resize(0);
            }
            m_pos = 0;
            m_crcCheckpoints.clear();
        }
        return result;
    }

    void StlPacketSerializer::Reset()
    {
        m_buffer = Utils::ByteArray();
        m_pos = 0;
        m_crcCheckpoints.clear();
    }

    // Only the position moves; the bytes stay in the block until it is compacted or emptied. count
    // must not exceed the unread bytes.
    void StlPacketSerializer::Discard(std::size_t count, ParseResult& result)
    {
        m_pos += count;
        result.m_discarded += count;
    }

    std::uint32_t StlPacketSerializer::RangeCrc(std::size_t begin, std::size_t end)
    {
        if (end - begin <= c_stlCheckpointStep)
        {
            // Short ranges are computed directly and leave the checkpoints alone.
            return StlCrc(m_buffer.GetConstData() + begin, end - begin);
        }
        // CRC(B) = CRC(AB) ^ CRC(A) shifted over |B| bytes (zlib's combination with an empty B).
        const std::uint32_t whole = PrefixCrc(end);
        const std::uint32_t front = PrefixCrc(begin);
        return whole ^ static_cast<std::uint32_t>(crc32_combine(front, 0, static_cast<z_off_t>(end - begin)));
    }

    // CRC of the first end bytes of the buffer. Checkpoint i covers the first (i + 1) * 4096
    // bytes, and missing ones are built from their predecessor. For end = 10000 it needs two
    // checkpoints and then runs the 1808 bytes from 8192 on. Appending keeps the checkpoints
    // valid, as they cover only bytes already there.
    std::uint32_t StlPacketSerializer::PrefixCrc(std::size_t end)
    {
        const Platform::byte* const data = m_buffer.GetConstData();
        const std::size_t below = end / c_stlCheckpointStep;
        while (m_crcCheckpoints.size() < below)
        {
            const std::size_t from = m_crcCheckpoints.size() * c_stlCheckpointStep;
            const std::uint32_t before = m_crcCheckpoints.empty() ? 0 : m_crcCheckpoints.back();
            m_crcCheckpoints.push_back(StlCrc(data + from, c_stlCheckpointStep, before));
        }
        const std::size_t from = below * c_stlCheckpointStep;
        return StlCrc(data + from, end - from, below == 0 ? 0 : m_crcCheckpoints[below - 1]);
    }
}  // namespace SessTranspLayer
