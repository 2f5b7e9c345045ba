#pragma once

// The frame of the session transport layer and its reader.
//
// Every session command travels as one frame: a 32-byte big-endian header guarded by its own
// CRC-32, then the payload guarded by a second CRC-32 (standard CRC-32, the value of zlib's crc32):
//
//     0  signature 45 00 6F A9      18  command (StlCmd value, 16 bits)
//     4  source id (64 bits)        20  payload size (32 bits)
//     12 session id (32 bits)       24  payload CRC-32 (0 for an empty payload)
//     16 packet number (16 bits)    28  CRC-32 of bytes 0..27
//     32 payload
//
// The peer at the other end of the channel writes these frames, so the reader trusts nothing in
// them: damage costs one byte per detection and the reader searches on for the next signature;
// nothing a peer sends reaches a hard assertion. Hard assertions are for our own misuse only.
//
// Thread-safety: none. A frame is a plain value; a reader belongs to one connection and is used on
// that connection's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OxMeta/OxMetaEnum.h"
#include "Utils/ByteArray.h"

namespace SessTranspLayer
{
    // The identity of a connection object, carried in every frame it sends.
    using SrcId = std::uint64_t;

    // Wire values of the session commands; the names appear in logs. Only cmdData carries a
    // payload; nonInitialize is never sent.
    OX_SMART_ENUM(StlCmd, cmdConnect, cmdConnected, cmdDisc, cmdDisconnected, cmdPing, cmdPong, cmdData,
                  nonInitialize);

    // The name of a command value for logs: the table's name, or "cmd#<value>" for a value the
    // table does not know (a peer may send any 16-bit value).
    std::string StlCmdName(std::int32_t cmd);

    // One frame in memory. A received frame may carry any 16-bit command value, not only the
    // entries of StlCmd: compare m_cmd with the named constants, never convert it to an StlCmd.
    struct StlPacket
    {
        static constexpr std::uint32_t c_signature = 0x45006FA9;
        static constexpr std::size_t c_headerSize = 32;

        // A frame to send: the payload is shared, not copied; its CRC is computed here. A payload
        // longer than the 32-bit size field is a hard assertion.
        StlPacket(SrcId srcId, std::uint32_t sessionId, std::uint16_t packetNum, StlCmd::Value cmd,
                  const Utils::ByteArray& data);

        // An all-zero frame with an empty payload, for the reader to fill.
        StlPacket();

        // "Cmd:<name>, SessionId:<n>, num:<n>, sz:<n>".
        std::string ToLogString() const;

        std::uint32_t m_signature;
        SrcId m_srcId;
        std::uint32_t m_sessionId;
        std::uint16_t m_packetNum;
        StlCmd::Value m_cmd;
        std::uint32_t m_dataSize;
        std::uint32_t m_dataCrc;
        // Set by the reader only; 0 in a frame built for sending.
        std::uint32_t m_headerCrc;
        Utils::ByteArray m_data;
    };

    // What the reader hands back for one step: the next frame of the stream (empty when no complete
    // frame is buffered) and the number of bytes it dropped before that frame, or, without a frame,
    // while looking for one.
    struct ParseResult
    {
        std::unique_ptr<StlPacket> m_packet;
        std::size_t m_discarded = 0;
    };

    // Writes frames, and cuts frames out of a byte stream that arrives in arbitrary pieces.
    //
    //     reader.AddData(piece);
    //     for (ParseResult r = reader.NextFrame(); r.m_packet || r.m_discarded > 0; r = reader.NextFrame())
    //         ...  // r.m_discarded > 0: damage in front of r.m_packet (if any)
    //     reader.HasBufferedBytes();   // the start of a frame (or of a signature) waits for more
    //
    // NextFrame returns the frames in stream order, one per call, so that the caller may stop in the
    // middle of what a piece completed (and Reset, or leave the rest buffered for later). A frame
    // whose header CRC, length (above the reader's cap) or payload CRC is wrong is never returned:
    // its first byte is dropped and counted, and the search goes on behind it, so a signature inside
    // the damaged bytes is still found. Bytes with no signature are dropped except the last three,
    // which may start a signature that the next piece completes.
    class StlPacketSerializer
    {
    public:
        // Largest frame (header included) the reader accepts by default.
        static constexpr std::size_t c_defaultMaxFrameSize = 4 * 1024 * 1024;

        // maxFrameSize: the largest frame, header included, that the reader waits for; a longer one
        // announced by a header counts as damage. It bounds the bytes held for one frame. Below 32 or
        // from 2^31 on it is a hard assertion.
        explicit StlPacketSerializer(std::size_t maxFrameSize = c_defaultMaxFrameSize);

        // The frame's bytes. A payload whose length is not m_dataSize is a hard assertion
        // "p.m_data.Size() == p.m_dataSize".
        static Utils::ByteArray Serialize(const StlPacket& p);

        // Appends one received piece; parses nothing. An empty piece is a hard assertion
        // "!data.IsEmpty()".
        void AddData(const Utils::ByteArray& data);

        // The next complete frame, with the bytes dropped before it; once no complete frame is left,
        // a result without frame (counting what this call still dropped), until more bytes arrive.
        ParseResult NextFrame();

        // True while bytes wait in the buffer: an unfinished frame, or up to three bytes that may
        // start a signature. Meaningful after NextFrame returned no frame.
        bool HasBufferedBytes() const { return BufferedSize() > 0; }
        std::size_t BufferedSize() const { return m_buffer.Size() - m_pos; }

        // Drops every buffered byte (a partial frame too), so that nothing of an old session is
        // parsed into the next one.
        void Reset();

        std::size_t MaxFrameSize() const { return m_maxFrameSize; }

    private:
        void Discard(std::size_t count, ParseResult& result);
        // CRC-32 of buffer bytes [begin, end).
        std::uint32_t RangeCrc(std::size_t begin, std::size_t end);
        // CRC-32 of buffer bytes [0, end), from the nearest checkpoint below.
        std::uint32_t PrefixCrc(std::size_t end);

        const std::size_t m_maxFrameSize;
        // Received bytes; those in front of m_pos are consumed and leave on the next compaction.
        Utils::ByteArray m_buffer;
        std::size_t m_pos = 0;
        // m_crcCheckpoints[i]: CRC-32 of buffer bytes [0, (i + 1) * c_checkpointStep). They make the
        // payload check of a candidate frame cost O(step) whatever its length: damaged data may hold
        // a valid header every few bytes, each announcing a long payload, and checking each of those
        // payloads in full would cost time quadratic in the buffered bytes.
        std::vector<std::uint32_t> m_crcCheckpoints;
    };
}  // namespace SessTranspLayer
