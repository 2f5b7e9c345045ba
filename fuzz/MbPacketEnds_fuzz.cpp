// The count of media-bridge packets that end in a relayed stream (the plug-in's account of what it
// passed on toward the channel), fed a local link's bytes in pieces cut anywhere. Byte 0: the
// piece-size seed (0: the stream in one piece); the rest is the stream.
//
// Oracles besides the sanitizers: the pieces' counts add up to the count of the whole stream fed
// at once, and to a plain walk from header to header (a header's size field at bytes 17..20,
// big-endian, says where the next one begins); a packet cut off by the stream's end counts nowhere.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "MbProtocol/MbPacketEnds.h"

namespace
{
    std::uint64_t WalkedEnds(const std::uint8_t* data, std::size_t size)
    {
        using MbProtocol::MbPacketEnds;
        std::uint64_t ends = 0;
        std::uint64_t at = 0;
        while (at + MbPacketEnds::c_headerBytes <= size)
        {
            const std::uint8_t* s = data + at + MbPacketEnds::c_sizeAt;
            const std::uint32_t payload = (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) |
                                          (std::uint32_t{s[2]} << 8) | std::uint32_t{s[3]};
            at += MbPacketEnds::c_headerBytes + std::uint64_t{payload};
            ends += at <= size ? 1 : 0;
        }
        return ends;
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
    const std::uint8_t* stream = input.Rest();
    const std::size_t n = input.RestSize();

    MbProtocol::MbPacketEnds whole;
    const std::uint64_t atOnce = whole.Feed(stream, n);
    MbProtocol::MbPacketEnds pieces;
    std::uint64_t inPieces = 0;
    std::size_t fed = 0;
    for (const std::size_t length : OxFuzz::PieceLengths(n, seed))
    {
        inPieces += pieces.Feed(stream + fed, length);
        fed += length;
    }
    const std::uint64_t walked = WalkedEnds(stream, n);
    if (atOnce != inPieces || atOnce != walked)
    {
        OxFuzz::Fail("packet ends: " + std::to_string(atOnce) + " at once, " + std::to_string(inPieces) +
                     " in pieces, " + std::to_string(walked) + " walked");
    }
    return 0;
}
