#pragma once

// Deflating the engine's payloads for the tunnel and inflating the hosted side's.
//
//     Utils::ByteArray z = ZlipCompress(text.data(), text.size());
//     Utils::ByteArray back = ZlipDecompress(z);   // throws for a bad, cut or oversized stream
//     ZlipFault fault = ZlipTryDecompress(peerBytes, back);   // the same, as a value: peer bytes
//
// The compressed form is one zlib stream (RFC 1950) at zlib's default level, the same bytes that
// Utils::ZlibDeflate makes of the payload. Each thread keeps one deflate and one inflate state and
// resets it for every call: building zlib's state costs far more than compressing a small payload.
//
// Inflating takes bytes from the hosted side, so its output is bounded by c_zlipMaxInflatedSize (a
// small stream may stand for gigabytes); the pre-allocation is capped by the same bound. A zlib
// stream does not declare its inflated length, nor does the tunnel's Data (its bin length is the
// compressed one), so by default the output is inflated into a block the thread keeps (up to 256 KiB
// between calls) and handed out in an array of exactly its size.
//
// Thread-safety: the functions may be called on any thread; a ByteArrBiStream belongs to one.

#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/optional.hpp>

#include "Utils/ByteArray.h"
#include "Utils/ZlibPipe.h"

namespace PelionVdi
{
    namespace Common
    {
        // The most bytes one received payload may inflate to.
        constexpr std::size_t c_zlipMaxInflatedSize = 16 * 1024 * 1024;

        // Why a zlib stream did not inflate: the stream's own fault, never ours.
        enum class ZlipFault
        {
            None,
            // Corrupt data, or a stream that asks for a dictionary.
            Corrupt,
            // A stream that is cut short, or empty.
            CutShort,
            // The output would pass c_zlipMaxInflatedSize.
            TooLarge,
        };

        // The text ZlipDecompress throws for the fault: "inflate error", "ZlibInflate is not
        // completed!", "inflate output exceeds the limit of <n> bytes"; empty for None.
        std::wstring ZlipFaultText(ZlipFault fault);

        // A byte sink that appends to the creator's array. Past its capacity the array moves to a
        // block of twice the size (or of what is needed, when more), but the doubling stops at
        // maxCapacity: only a write that needs more than that goes beyond it.
        class ByteArrBiStream : public Utils::IBiWriterStream
        {
        public:
            // out must outlive the stream; a null out gets a block on the first write.
            explicit ByteArrBiStream(Utils::ByteArray& out,
                                     std::size_t maxCapacity = std::numeric_limits<std::size_t>::max());

            void Write(unsigned char byte) override;
            void Write(const void* pData, std::size_t size) override;

            // Whether the bytes had to move to a larger block.
            bool Moved() const { return m_moved; }

        private:
            Utils::ByteArray& m_out;
            const std::size_t m_maxCapacity;
            bool m_moved = false;
        };

        // The zlib stream of dataSize bytes at pData. Absent or empty data is a hard assertion
        // ("pData && (dataSize > 0)"). capacity: the output's first allocation (default: 1.5 times
        // the input). pGrown, when given, tells whether the output had to move to a larger block.
        Utils::ByteArray ZlipCompress(const void* pData, std::size_t dataSize,
                                      const boost::optional<std::size_t>& capacity = boost::none,
                                      bool* pGrown = nullptr);

        // As ZlipCompress (the same bytes), but gives up as soon as the stream passes maxOutput
        // bytes: none then, and *pRead (when given) tells how many input bytes zlib had taken by
        // then. A payload that cannot fit is thus refused after a share of the work, not all of it.
        boost::optional<Utils::ByteArray> ZlipCompressAtMost(const void* pData, std::size_t dataSize,
                                                             std::size_t maxOutput, std::size_t* pRead = nullptr);

        // The bytes of the zlib stream in input. capacity: the output's first allocation, never
        // above c_zlipMaxInflatedSize (default: none; the output comes from the thread's kept block
        // in an array of exactly its size, and *pGrown is false). Throws Utils::ZlibException:
        // "ZlibInflate is not completed!" for a stream that is cut short or empty; "inflate error"
        // for corrupt data; "inflate output exceeds the limit of <n> bytes" past the bound. Bytes
        // after the end of the stream are ignored.
        Utils::ByteArray ZlipDecompress(const Utils::ByteArray& input,
                                        const boost::optional<std::size_t>& capacity = boost::none,
                                        bool* pGrown = nullptr);

        // ZlipDecompress (default capacity) for bytes a peer sent: a stream that does not inflate
        // is no exception of ours, so it raises none (no exception hook sees it, no stack trace is
        // taken): its fault comes back, and out is left null. Only zlib's own failures (its state
        // cannot be made, memory) still throw Utils::ZlibException.
        ZlipFault ZlipTryDecompress(const Utils::ByteArray& input, Utils::ByteArray& out);
    }  // namespace Common
}  // namespace PelionVdi
