// The inflate pipe with its output limit, fed the way a peer's payload reaches it, and the deflate
// pipe feeding it.
//
// Input: byte 0 picks the mode and the output buffer size, byte 1 the output limit, byte 2 the
// piece size the input is handed over in (0: all at once); the rest is the zlib stream, or in
// round-trip mode the payload.
//
// Oracles besides the sanitizers: the pipe must give what zlib's own one-shot inflate of the same
// bytes gives (same bytes, same end, same error, same bytes consumed; of a corrupt stream a part
// of zlib's output), in non-empty pieces of at most one buffer, and must refuse a stream exactly
// when its output would pass the limit; in round-trip mode the inflated deflate stream must be the
// payload.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <zlib.h>

#include "FuzzSupport.h"
#include "Utils/ZlibPipe.h"

namespace
{
    constexpr std::size_t c_buffSizes[] = {1, 2, 3, 7, 64, 1000, 8192};
    // Beyond what any fuzz input inflates to (deflate's best ratio is about 1:1032).
    constexpr std::size_t c_referenceCap = 256u << 20;
    constexpr std::uint64_t c_limits[] = {0,    1,     2,       100,     1000,
                                          8192, 65536, 1 << 20, 8 << 20, std::numeric_limits<std::uint64_t>::max()};

    // A byte stream summed up by its length and CRC-32: outputs of megabytes compare in constant
    // memory and time proportional to their length.
    struct Digest
    {
        std::uint64_t m_size = 0;
        uLong m_crc = crc32(0, Z_NULL, 0);

        void Add(const void* pData, std::size_t size)
        {
            m_crc = crc32(m_crc, static_cast<const Bytef*>(pData), static_cast<uInt>(size));
            m_size += size;
        }

        bool operator==(const Digest& other) const { return m_size == other.m_size && m_crc == other.m_crc; }
        bool operator!=(const Digest& other) const { return !(*this == other); }
    };

    // Sums up what the pipe hands over (keeping the bytes when asked) and checks every piece's size.
    class Sink : public Utils::IBiWriterStream
    {
    public:
        Sink(std::size_t buffSize, bool keep) : m_buffSize(buffSize), m_keep(keep) {}

        void Write(unsigned char) override { OxFuzz::Fail("the pipe wrote a single byte"); }

        void Write(const void* pData, std::size_t size) override
        {
            if (size == 0 || size > m_buffSize)
            {
                OxFuzz::Fail("a piece of " + std::to_string(size) + " bytes from a buffer of " +
                             std::to_string(m_buffSize));
            }
            m_digest.Add(pData, size);
            if (m_keep)
            {
                m_bytes.append(static_cast<const char*>(pData), size);
            }
        }

        Digest m_digest;
        std::string m_bytes;

    private:
        const std::size_t m_buffSize;
        const bool m_keep;
    };

    struct Reference
    {
        // Z_STREAM_END; Z_DATA_ERROR or Z_NEED_DICT for a corrupt stream; Z_OK or Z_BUF_ERROR for a
        // cut one.
        int m_result = Z_OK;
        Digest m_whole;   // the output, up to `cap` bytes and a little more
        Digest m_prefix;  // its first `prefixLength` bytes (all of it when shorter)
        std::size_t m_consumed = 0;
    };

    // zlib's own inflate of the whole input in one go, stopping once more than `cap` bytes came out.
    Reference InflateWhole(const std::uint8_t* data, std::size_t size, std::uint64_t prefixLength, std::size_t cap)
    {
        Reference ref;
        z_stream stream{};
        if (inflateInit(&stream) != Z_OK)
        {
            OxFuzz::Fail("inflateInit");
        }
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(size);
        static unsigned char s_out[65536];
        for (;;)
        {
            stream.next_out = s_out;
            stream.avail_out = sizeof(s_out);
            ref.m_result = inflate(&stream, Z_NO_FLUSH);
            const std::size_t produced = sizeof(s_out) - stream.avail_out;
            const std::uint64_t prefixLeft = prefixLength - ref.m_prefix.m_size;
            ref.m_prefix.Add(s_out, static_cast<std::size_t>(std::min<std::uint64_t>(produced, prefixLeft)));
            ref.m_whole.Add(s_out, produced);
            if (ref.m_result != Z_OK || ref.m_whole.m_size > cap || stream.avail_out != 0)
            {
                break;
            }
        }
        ref.m_consumed = size - stream.avail_in;
        inflateEnd(&stream);
        return ref;
    }

    bool IsLimitError(const Utils::ZlibException& e)
    {
        return e.Message().find(L"exceeds the limit") != std::wstring::npos;
    }

    // Hands the stream over in pieces of `piece` bytes (0: whole), as the relay may, until the end.
    void InflateCase(std::size_t buffSize, std::uint64_t limit, std::size_t piece, const std::uint8_t* data,
                     std::size_t size)
    {
        if (size == 0)
        {
            return;  // the relay never inflates an empty payload (a precondition)
        }
        Sink sink(buffSize, false);
        Utils::ZlibInflate inflate(sink, static_cast<int>(buffSize), limit);
        bool end = false;
        bool limitHit = false;
        bool dataError = false;
        std::size_t consumed = 0;
        try
        {
            while (consumed < size && !end)
            {
                const std::size_t n = piece == 0 ? size - consumed : std::min(piece, size - consumed);
                const int used = inflate.Add(data + consumed, static_cast<int>(n), end);
                if (used < 0 || static_cast<std::size_t>(used) > n || (!end && static_cast<std::size_t>(used) != n))
                {
                    OxFuzz::Fail("Add took " + std::to_string(used) + " of " + std::to_string(n) + " bytes");
                }
                consumed += static_cast<std::size_t>(used);
            }
        }
        catch (const Utils::ZlibException& e)
        {
            (IsLimitError(e) ? limitHit : dataError) = true;
        }

        const Digest& out = sink.m_digest;
        if (out.m_size > limit)
        {
            OxFuzz::Fail("the pipe wrote past its limit");
        }
        const Reference ref = InflateWhole(data, size, out.m_size, c_referenceCap);
        if (ref.m_whole.m_size > c_referenceCap)
        {
            return;  // more than a fuzz input can honestly inflate to; nothing to compare with
        }
        const bool refCorrupt = ref.m_result == Z_DATA_ERROR || ref.m_result == Z_NEED_DICT;
        const bool refOverLimit = ref.m_whole.m_size > limit;
        // What the pipe handed over is the start of zlib's output.
        const bool outIsPrefix = ref.m_prefix == out;
        if (limitHit || dataError)
        {
            // Either refusal may win when both apply: one inflate step can decode past the limit
            // and then meet the corrupt bytes. The failing step's output is never handed over.
            if ((limitHit && !refOverLimit) || (dataError && !refCorrupt))
            {
                OxFuzz::Fail(limitHit ? "refused for the limit a stream that stays within it"
                                      : "refused as corrupt a stream that zlib reads");
            }
            if (!outIsPrefix)
            {
                OxFuzz::Fail("the pipe's output before its refusal differs from zlib's");
            }
            return;
        }
        if (refOverLimit || refCorrupt)
        {
            OxFuzz::Fail(refOverLimit ? "a stream past the limit was not refused" : "a corrupt stream was not refused");
        }
        if (out != ref.m_whole)
        {
            OxFuzz::Fail("the pipe's output differs from zlib's");
        }
        if (end != (ref.m_result == Z_STREAM_END))
        {
            OxFuzz::Fail("the pipe and zlib disagree on the stream's end");
        }
        if (end && consumed != ref.m_consumed)
        {
            OxFuzz::Fail("the pipe took " + std::to_string(consumed) + " bytes of the stream, zlib " +
                         std::to_string(ref.m_consumed));
        }
    }

    // Deflates the payload in pieces, the last one final, and inflates the result in one go.
    void RoundTripCase(std::size_t buffSize, std::size_t piece, const std::uint8_t* data, std::size_t size)
    {
        if (size == 0)
        {
            return;
        }
        Sink compressed(buffSize, true);
        Utils::ZlibDeflate deflate(compressed, static_cast<int>(buffSize));
        for (std::size_t offset = 0; offset < size;)
        {
            const std::size_t n = piece == 0 ? size - offset : std::min(piece, size - offset);
            deflate.Add(data + offset, static_cast<int>(n), offset + n == size);
            offset += n;
        }
        Sink plain(buffSize, false);
        Utils::ZlibInflate inflate(plain, static_cast<int>(buffSize), size);
        bool end = false;
        const int used = inflate.Add(compressed.m_bytes.data(), static_cast<int>(compressed.m_bytes.size()), end);
        Digest payload;
        payload.Add(data, size);
        if (!end || static_cast<std::size_t>(used) != compressed.m_bytes.size() || plain.m_digest != payload)
        {
            OxFuzz::Fail("the payload did not come back through deflate and inflate");
        }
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
    const std::size_t buffSize = c_buffSizes[(mode & 0x7F) % (sizeof(c_buffSizes) / sizeof(c_buffSizes[0]))];
    std::uint64_t limit = c_limits[input.TakeByte() % (sizeof(c_limits) / sizeof(c_limits[0]))];
    if (buffSize < 64)
    {
        // A buffer of a few bytes costs an inflate call per few output bytes: past this the run
        // would only be slow, and a larger stream meets the limit instead.
        limit = std::min<std::uint64_t>(limit, 65536);
    }
    const std::size_t piece = input.TakeByte();
    if (mode & 0x80)
    {
        RoundTripCase(buffSize, piece, input.Rest(), input.RestSize());
    }
    else
    {
        InflateCase(buffSize, limit, piece, input.Rest(), input.RestSize());
    }
    return 0;
}
