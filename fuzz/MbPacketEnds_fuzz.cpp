// The count of media-bridge packets that end in a relayed stream (the plug-in's account of what it
// passed on toward the channel), fed a local link's bytes in pieces cut anywhere. Byte 0: the
// piece-size seed (0: the stream in one piece); byte 1: the command counted apart; the rest is the
// stream.
//
// Oracles besides the sanitizers: the pieces' counts add up to the count of the whole stream fed
// at once, and to a plain walk from header to header (a header's size field at bytes 17..20,
// big-endian, says where the next one begins; its command at bytes 1..4); a packet cut off by the
// stream's end counts nowhere.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "MbProtocol/MbPacketEnds.h"

namespace
{
    using MbProtocol::MbPacketEnds;

    std::uint32_t BigEndian32(const std::uint8_t* s)
    {
        return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) |
               std::uint32_t{s[3]};
    }

    MbPacketEnds::Ends WalkedEnds(const std::uint8_t* data, std::size_t size, std::uint32_t command)
    {
        MbPacketEnds::Ends ends;
        std::uint64_t at = 0;
        while (at + MbPacketEnds::c_headerBytes <= size)
        {
            const bool of = BigEndian32(data + at + MbPacketEnds::c_commandAt) == command;
            at += MbPacketEnds::c_headerBytes + std::uint64_t{BigEndian32(data + at + MbPacketEnds::c_sizeAt)};
            ends.packets += at <= size ? 1 : 0;
            ends.ofCommand += at <= size && of ? 1 : 0;
        }
        return ends;
    }

    std::string Text(const MbPacketEnds::Ends& e)
    {
        return std::to_string(e.packets) + "/" + std::to_string(e.ofCommand);
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t seed = input.TakeByte();
    const std::uint8_t command = input.TakeByte();
    const std::uint8_t* stream = input.Rest();
    const std::size_t n = input.RestSize();

    MbPacketEnds whole(command);
    const std::string atOnce = Text(whole.Feed(stream, n));
    MbPacketEnds pieces(command);
    MbPacketEnds::Ends inPieces;
    std::size_t fed = 0;
    for (const std::size_t length : OxFuzz::PieceLengths(n, seed))
    {
        const MbPacketEnds::Ends e = pieces.Feed(stream + fed, length);
        inPieces.packets += e.packets;
        inPieces.ofCommand += e.ofCommand;
        fed += length;
    }
    const std::string walked = Text(WalkedEnds(stream, n, command));
    if (atOnce != Text(inPieces) || atOnce != walked)
    {
        OxFuzz::Fail("packet ends: " + atOnce + " at once, " + Text(inPieces) + " in pieces, " + walked + " walked");
    }
    return 0;
}
