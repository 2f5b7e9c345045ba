// The session frame reader on a byte stream cut into pieces. Byte 0: the reader's cap (bits 0-1:
// 32 + 16 bytes, 64 bytes, 4 KiB or the default) and, with bit 7, one frame taken per piece (the rest
// stays buffered until the end); byte 1: the piece-size seed (0: the stream in one piece); the rest is
// the stream.
//
// Oracles besides the sanitizers: the reader never throws; every byte fed is accounted for exactly
// once (dropped, in a returned frame, or still buffered); each returned frame writes back into the
// very bytes it came from and fits the cap; the pieces read as the whole stream does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/ByteArray.h"

namespace
{
    using SessTranspLayer::ParseResult;
    using SessTranspLayer::StlPacketSerializer;

    struct FrameReadOutcome
    {
        std::vector<std::string> frames;  // each frame's bytes as written back
        std::size_t discarded = 0;
        std::size_t buffered = 0;
    };

    std::size_t FrameCap(std::uint8_t mode)
    {
        switch (mode & 3)
        {
        case 0:
            return 48;
        case 1:
            return 64;
        case 2:
            return 4096;
        default:
            return StlPacketSerializer::c_defaultMaxFrameSize;
        }
    }

    // Takes frames (all, or one when oneAtATime), checking each against the stream.
    void TakeFrames(StlPacketSerializer& reader, const std::uint8_t* stream, std::size_t& consumed, bool oneAtATime,
                    FrameReadOutcome& out)
    {
        for (ParseResult r = reader.NextFrame(); r.m_packet || r.m_discarded > 0; r = reader.NextFrame())
        {
            out.discarded += r.m_discarded;
            consumed += r.m_discarded;
            if (!r.m_packet)
            {
                continue;
            }
            const Utils::ByteArray written = StlPacketSerializer::Serialize(*r.m_packet);
            if (written.Size() > reader.MaxFrameSize())
            {
                OxFuzz::Fail("a frame longer than the cap was returned");
            }
            if (std::memcmp(written.GetConstData(), stream + consumed, written.Size()) != 0)
            {
                OxFuzz::Fail("a returned frame does not write back into its bytes");
            }
            out.frames.emplace_back(reinterpret_cast<const char*>(written.GetConstData()), written.Size());
            consumed += written.Size();
            if (oneAtATime)
            {
                return;
            }
        }
    }

    FrameReadOutcome ReadFrames(const std::uint8_t* stream, std::size_t size, std::size_t cap,
                                const std::vector<std::size_t>& pieces, bool oneAtATime)
    {
        StlPacketSerializer reader(cap);
        FrameReadOutcome out;
        std::size_t fed = 0;
        std::size_t consumed = 0;
        for (std::size_t n : pieces)
        {
            reader.AddData(Utils::ByteArray(stream + fed, n));
            fed += n;
            TakeFrames(reader, stream, consumed, oneAtATime, out);
        }
        TakeFrames(reader, stream, consumed, false, out);
        out.buffered = reader.BufferedSize();
        if (consumed + out.buffered != size)
        {
            OxFuzz::Fail("bytes were lost or counted twice");
        }
        return out;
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
    const std::uint8_t mode = input.TakeByte();
    const std::uint8_t seed = input.TakeByte();
    if (input.RestSize() == 0)
    {
        return 0;
    }
    const std::size_t cap = FrameCap(mode);
    try
    {
        const FrameReadOutcome split = ReadFrames(input.Rest(), input.RestSize(), cap,
                                                  OxFuzz::PieceLengths(input.RestSize(), seed), (mode & 0x80) != 0);
        const FrameReadOutcome whole = ReadFrames(input.Rest(), input.RestSize(), cap, {input.RestSize()}, false);
        if (split.frames != whole.frames || split.discarded != whole.discarded || split.buffered != whole.buffered)
        {
            OxFuzz::Fail("the pieces read differently from the whole stream");
        }
    }
    catch (const std::exception& e)
    {
        OxFuzz::Fail(std::string("the frame reader threw: ") + e.what());
    }
    return 0;
}
