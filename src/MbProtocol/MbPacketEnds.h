#pragma once

// Where media-bridge packets end in a byte stream, without keeping, checking or decoding them: for
// a relay that passes the stream on in pieces cut anywhere (a local link's reads) and counts what
// it passed on, or lost, in packets. A packet is its 25-byte header (MbPacket.h), whose size field
// gives the payload's length, then the payload.
//
//     MbProtocol::MbPacketEnds ends;
//     const std::uint64_t packets = ends.Feed(piece);   // the packets whose last byte is in piece
//     ...
//     ends.Reset();                                     // a new stream begins
//
// Nothing is checked: a stream that is not one (a peer's garbage) gives counts that mean nothing,
// never more work than its bytes nor any memory. A packet that has begun and not ended counts
// nowhere yet. Thread-safety: none.

#include <cstddef>
#include <cstdint>

#include "Utils/ByteArray.h"

namespace MbProtocol
{
    class MbPacketEnds
    {
    public:
        // The header's length, and where its big-endian 32-bit payload size lies in it.
        static constexpr std::size_t c_headerBytes = 25;
        static constexpr std::size_t c_sizeAt = 17;

        // The packets whose last byte is among these bytes, which follow those fed before.
        std::uint64_t Feed(const std::uint8_t* data, std::size_t size);
        std::uint64_t Feed(const Utils::ByteArray& bytes);

        // A new stream begins: what was begun and not ended is forgotten.
        void Reset() { *this = MbPacketEnds(); }

    private:
        // Header bytes read of the packet that has begun (0 between packets).
        std::size_t m_headerRead = 0;
        // The size field as far as read.
        std::uint32_t m_size = 0;
        // Payload bytes still to come once the header is whole.
        std::uint64_t m_payloadLeft = 0;
        bool m_inPayload = false;
    };
}  // namespace MbProtocol
