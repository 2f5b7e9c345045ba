// The plug-in's join of virtual-channel chunks into messages, fed the chunks a client could hand it.
// The input is a list of chunks, each: one byte of flags (bit 0 first, bit 1 last, bit 2 no data),
// two bytes of length and two of total (big-endian), then as many data bytes as the length asks
// for and the input still has (a chunk may claim more than it brings: the length stays as claimed
// when bit 3 is set and no data is read, which stands for a client that lies about its length).
//
// Oracles besides the sanitizers: nothing throws or asserts; a delivered message has exactly the
// total its chunks carried (1..1600 bytes) and is the concatenation of the chunks taken since its
// first chunk; a dropped chunk or message leaves nothing behind (the next chunk without the first
// flag is dropped too); at most one message is held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "VMware/Client/ChunkReassembler.h"

namespace
{
    using VMware::Client::ChunkReassembler;

    struct Model
    {
        bool inMessage = false;
        std::uint32_t total = 0;
        std::string bytes;
    };
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    ChunkReassembler r(1600);
    Model model;
    // Data for chunks that claim more bytes than they carry: a buffer of the largest claim.
    static const std::vector<char> s_filler(65536, 'f');
    while (input.RestSize() > 0)
    {
        const std::uint8_t flags = input.TakeByte();
        std::uint32_t length = input.TakeByte();
        length = (length << 8) | input.TakeByte();
        std::uint32_t total = input.TakeByte();
        total = (total << 8) | input.TakeByte();
        const bool noData = (flags & 4) != 0;
        const bool lie = (flags & 8) != 0;
        std::string chunk;
        const char* p = nullptr;
        if (!noData)
        {
            if (lie)
            {
                p = s_filler.data();
                chunk.assign(s_filler.data(), length);
            }
            else
            {
                const std::size_t n = std::min<std::size_t>(length, input.RestSize());
                chunk.assign(reinterpret_cast<const char*>(input.Rest()), n);
                for (std::size_t i = 0; i < n; ++i)
                {
                    input.TakeByte();
                }
                length = static_cast<std::uint32_t>(n);
                p = chunk.data();
            }
        }
        const std::uint32_t chunkFlags = flags & 3;
        const ChunkReassembler::Outcome out = r.Put(p, length, total, chunkFlags);

        const bool first = (chunkFlags & 1) != 0;
        const bool sound = p != nullptr && length > 0 && total >= 1 && total <= 1600 && length <= total;
        if (!sound)
        {
            if (out.m_verdict != ChunkReassembler::Verdict::Dropped)
            {
                OxFuzz::Fail("a broken chunk was not dropped");
            }
            model = Model();
            continue;
        }
        if (first)
        {
            model.inMessage = true;
            model.total = total;
            model.bytes = chunk;
        }
        else if (!model.inMessage || total != model.total || model.bytes.size() + chunk.size() > model.total)
        {
            if (out.m_verdict != ChunkReassembler::Verdict::Dropped)
            {
                OxFuzz::Fail("a chunk that does not fit its message was not dropped");
            }
            model = Model();
            continue;
        }
        else
        {
            model.bytes += chunk;
        }
        if ((chunkFlags & 2) == 0)
        {
            if (out.m_verdict != ChunkReassembler::Verdict::Partial || !r.InMessage())
            {
                OxFuzz::Fail("a chunk that fits was not kept");
            }
            continue;
        }
        if (model.bytes.size() != model.total)
        {
            if (out.m_verdict != ChunkReassembler::Verdict::Dropped)
            {
                OxFuzz::Fail("a short message was not dropped");
            }
        }
        else
        {
            if (out.m_verdict != ChunkReassembler::Verdict::Delivered ||
                out.m_message.Size() != model.total ||
                std::string(reinterpret_cast<const char*>(out.m_message.GetConstData()), out.m_message.Size()) !=
                    model.bytes)
            {
                OxFuzz::Fail("a whole message was not delivered as its chunks");
            }
        }
        if (r.InMessage())
        {
            OxFuzz::Fail("something was held after a last chunk");
        }
        model = Model();
    }
    return 0;
}
