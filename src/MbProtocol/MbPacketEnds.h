#pragma once

// Where media-bridge packets end in a byte stream, without keeping, checking or decoding them: for
// a relay that passes the stream on in pieces cut anywhere (a local link's reads) and counts what
// it passed on, or lost, in packets. A packet is its 25-byte header (MbPacket.h), whose size field
// gives the payload's length, then the payload. The packets of one command (its id given when the
// count is made: a relay of the tunnel names its Data apart) are counted apart too.
//
//     MbProtocol::MbPacketEnds ends(dataCommand);
//     const MbPacketEnds::Ends e = ends.Feed(piece);   // the packets whose last byte is in piece
//     ...                                              // (e.packets), of that command e.ofCommand
//     ends.Reset();                                    // a new stream begins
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
        // The header's length, and where its big-endian 32-bit command id and payload size lie in
        // it.
        static constexpr std::size_t c_headerBytes = 25;
        static constexpr std::size_t c_commandAt = 1;
        static constexpr std::size_t c_sizeAt = 17;

        // The packets that ended, and those of them whose command id is the one counted apart.
        struct Ends
        {
            std::uint64_t packets = 0;
            std::uint64_t ofCommand = 0;
        };

        // command: the id whose packets are counted apart (a negative one: none, no id is).
        explicit MbPacketEnds(std::int32_t command = -1) : m_command(command) {}

        // The packets whose last byte is among these bytes, which follow those fed before.
        Ends Feed(const std::uint8_t* data, std::size_t size);
        Ends Feed(const Utils::ByteArray& bytes);

        // A new stream begins: what was begun and not ended is forgotten.
        void Reset() { *this = MbPacketEnds(m_command); }

    private:
        std::int32_t m_command;
        // Header bytes read of the packet that has begun (0 between packets).
        std::size_t m_headerRead = 0;
        // The command and size fields as far as read.
        std::uint32_t m_commandRead = 0;
        std::uint32_t m_size = 0;
        // Payload bytes still to come once the header is whole, and whether the packet is of the
        // command counted apart.
        std::uint64_t m_payloadLeft = 0;
        bool m_inPayload = false;
        bool m_ofCommand = false;
    };
}  // namespace MbProtocol
