#pragma once

// The input format of the ShmSegment target, shared with the seed writer (MakeSeeds.cpp).
//
// Byte 0, the mode:
//   bit 0     this side is the client of a header the peer laid out; else the server
//   bits 1-3  the rings (ShmFuzz::c_rings)
//   bit 4     client: the mapping's size (2 bytes, little-endian) and the header's magic, S and C
//             (4 bytes each) follow, raw; else a sound header for the rings
//   bits 5-6  the send-queue factor (ShmFuzz::c_factors)
//   bit 7     a send-queue minimum of 4096 bytes
// Then operations, each an op byte (kind in bits 0-2, parameter p in bits 3-7) and its arguments:
//   Poll       this side's clock advances (p >> 1) * 80 ms; with p even the peer's tick moves first
//   Send       this side sends next-byte * (p + 1) bytes of a running pattern
//   PeerWord   the peer stores a value (Value below) into one word (ShmFuzz::PeerWordTarget p % 9)
//   PeerWrite  the peer writes next-byte * (p + 1) bytes (at most what fits) into this side's
//              incoming ring as a sound writer would; the bytes are a running pattern
//   PeerRead   the peer takes next-byte * (p + 1) bytes (at most what waits) from this side's
//              outgoing ring as a sound reader would
//   Scribble   the peer writes p + 1 bytes of the input at an offset (2 bytes, modulo the size)
//   Close      this side closes (as its destructor does)
//   Disconnect by (p >> 1) % 4: 0 this side disconnects, as an error when p is odd; 1 it pauses
//              receiving; 2 it resumes; 3 it asks for send room at a mark (a Value follows)
// A Value is one byte: below 0x80 the value itself, else the next 4 bytes (little-endian).

#include <cstdint>

namespace ShmFuzz
{
    enum Op : std::uint8_t
    {
        Poll = 0,
        Send = 1,
        PeerWord = 2,
        PeerWrite = 3,
        PeerRead = 4,
        Scribble = 5,
        Close = 6,
        Disconnect = 7,
    };

    enum PeerWordTarget : std::uint8_t
    {
        PeerTick = 0,
        LinkState = 1,
        PeerIndexOfIncoming = 2,  // the peer's write index of this side's incoming ring
        PeerIndexOfOutgoing = 3,  // the peer's read index of this side's outgoing ring
        Magic = 4,
        SizeS = 5,
        SizeC = 6,
        OwnIndexOfIncoming = 7,   // this side's published read index
        OwnIndexOfOutgoing = 8,   // this side's published write index
    };

    struct Rings
    {
        std::uint32_t s;
        std::uint32_t c;
    };

    constexpr Rings c_rings[8] = {{4, 2}, {8, 3}, {16, 16}, {12, 7}, {64, 255}, {256, 64}, {4096, 4096}, {16384, 16384}};
    constexpr double c_factors[4] = {8.0, 1.0, 0.5, 32.0};

    constexpr std::uint8_t OpByte(Op op, std::uint8_t p) { return static_cast<std::uint8_t>(op | (p << 3)); }
}  // namespace ShmFuzz
