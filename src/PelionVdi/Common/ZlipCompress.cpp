#include "PelionVdi/Common/ZlipCompress.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include <fmt/xchar.h>

#include "RUV/ErrorsSubsystem.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            // zlib's working output piece.
            constexpr std::size_t c_zlipChunk = 8192;
            // zlib counts input in 32-bit units; longer inputs are handed over in pieces.
            constexpr std::size_t c_zlipMaxPiece = std::numeric_limits<uInt>::max();

            [[noreturn]] void ThrowZlip(const std::wstring& message)
            {
                RUV::DoExceptionPayload<Utils::ZlibException>(RUV_LOCATION, message, boost::any());
            }

            // One zlib state of a thread, built on first use and reset for every later one: a fresh
            // deflate state is about 260 KB that would be allocated, faulted in and freed per call.
            // Busy while a call runs, so that a nested use (a sink that compresses) gets a state of
            // its own instead of corrupting this one.
            class ZlipState
            {
            public:
                explicit ZlipState(bool deflater) : m_deflater(deflater) {}
                ~ZlipState()
                {
                    if (m_ready)
                    {
                        m_deflater ? deflateEnd(&m_z) : inflateEnd(&m_z);
                    }
                }
                ZlipState(const ZlipState&) = delete;
                ZlipState& operator=(const ZlipState&) = delete;

                bool Busy() const { return m_busy; }

                // Ready for a new stream: initialised the first time, reset afterwards.
                z_stream& Begin()
                {
                    if (!m_ready)
                    {
                        m_z = z_stream{};
                        // deflateInit's parameters: zlib format, 32 KiB window, memory level 8, so
                        // that the bytes equal those of Utils::ZlibDeflate.
                        const int ret = m_deflater ? deflateInit(&m_z, Z_DEFAULT_COMPRESSION) : inflateInit(&m_z);
                        if (ret != Z_OK)
                        {
                            ThrowZlip(m_deflater ? L"deflateInit" : L"inflateInit");
                        }
                        m_ready = true;
                    }
                    else if ((m_deflater ? deflateReset(&m_z) : inflateReset(&m_z)) != Z_OK)
                    {
                        ThrowZlip(m_deflater ? L"deflateReset" : L"inflateReset");
                    }
                    return m_z;
                }

                unsigned char* Buffer() { return m_buffer; }

                class Use
                {
                public:
                    explicit Use(ZlipState& state) : m_state(state) { m_state.m_busy = true; }
                    ~Use() { m_state.m_busy = false; }
                    Use(const Use&) = delete;
                    Use& operator=(const Use&) = delete;

                private:
                    ZlipState& m_state;
                };

            private:
                const bool m_deflater;
                bool m_ready = false;
                bool m_busy = false;
                z_stream m_z{};
                unsigned char m_buffer[c_zlipChunk];
            };

            // The thread's state, or the fallback when the thread's is in use.
            ZlipState& ThreadState(bool deflater, std::unique_ptr<ZlipState>& fallback)
            {
                thread_local ZlipState s_deflateState(true);
                thread_local ZlipState s_inflateState(false);
                ZlipState& own = deflater ? s_deflateState : s_inflateState;
                if (!own.Busy())
                {
                    return own;
                }
                fallback = std::make_unique<ZlipState>(deflater);
                return *fallback;
            }

            // The whole stream into sink, unless it would pass maxOutput bytes: false then, with
            // *pRead (when given) the input bytes zlib had taken; nothing past the bound reaches sink.
            bool DeflateInto(const unsigned char* pData, std::size_t dataSize, Utils::IBiWriterStream& sink,
                             std::size_t maxOutput = std::numeric_limits<std::size_t>::max(),
                             std::size_t* pRead = nullptr)
            {
                std::unique_ptr<ZlipState> fallback;
                ZlipState& state = ThreadState(true, fallback);
                const ZlipState::Use use(state);
                z_stream& z = state.Begin();
                unsigned char* const buffer = state.Buffer();

                std::size_t left = dataSize;
                std::size_t total = 0;
                z.next_in = const_cast<Bytef*>(pData);  // zlib reads it only
                for (;;)
                {
                    const std::size_t piece = std::min(left, c_zlipMaxPiece);
                    z.avail_in = static_cast<uInt>(piece);
                    left -= piece;
                    const bool last = left == 0;
                    int ret = Z_OK;
                    do
                    {
                        z.next_out = buffer;
                        z.avail_out = static_cast<uInt>(c_zlipChunk);
                        ret = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                        if (ret == Z_STREAM_ERROR)
                        {
                            ThrowZlip(L"deflate");
                        }
                        const std::size_t produced = c_zlipChunk - z.avail_out;
                        if (produced > maxOutput - total)
                        {
                            if (pRead != nullptr)
                            {
                                *pRead = dataSize - left - z.avail_in;
                            }
                            return false;
                        }
                        total += produced;
                        if (produced > 0)
                        {
                            sink.Write(buffer, produced);
                        }
                    } while (last ? ret != Z_STREAM_END : z.avail_out == 0);
                    if (last)
                    {
                        if (pRead != nullptr)
                        {
                            *pRead = dataSize;
                        }
                        return true;
                    }
                }
            }

            // Where an inflation puts its bytes: Room(used, most, room) gives the place for the next
            // ones (room of them, 0 < room <= most) after `used` bytes so far; Took(place, count)
            // follows each step with what it produced there.

            // Through the state's piece buffer into a sink.
            class SinkOutput
            {
            public:
                SinkOutput(Utils::IBiWriterStream& sink, unsigned char* buffer) : m_sink(sink), m_buffer(buffer) {}

                unsigned char* Room(std::size_t /*used*/, std::size_t most, std::size_t& room)
                {
                    room = std::min(most, c_zlipChunk);
                    return m_buffer;
                }

                void Took(const unsigned char* place, std::size_t count)
                {
                    if (count > 0)
                    {
                        m_sink.Write(place, count);
                    }
                }

            private:
                Utils::IBiWriterStream& m_sink;
                unsigned char* const m_buffer;
            };

            // The output buffer of a thread's inflations without a given capacity, written by zlib
            // directly. It keeps the largest block it needed, up to c_zlipKeptOutput, so that a run
            // of payloads allocates and doubles once, not for every payload; a larger block is
            // dropped after use.
            constexpr std::size_t c_zlipKeptOutput = 256 * 1024;
            // The first block of a thread: room for a usual payload at once.
            constexpr std::size_t c_zlipFirstOutput = 64 * 1024;

            class InflateScratch
            {
            public:
                // The free part of the block, grown first when it has less than a piece (or than
                // most) free: at least doubled, but never to more than used + most.
                unsigned char* Room(std::size_t used, std::size_t most, std::size_t& room)
                {
                    const std::size_t need = std::min(most, c_zlipChunk);
                    if (need > m_size - used)
                    {
                        const std::size_t doubled = std::max(m_size * 2, c_zlipFirstOutput);
                        const std::size_t size = std::max(used + need, std::min(doubled, used + most));
                        // Not initialised: zlib writes every byte that is read back.
                        std::unique_ptr<unsigned char[]> bigger(new unsigned char[size]);
                        if (used > 0)
                        {
                            std::memcpy(bigger.get(), m_block.get(), used);
                        }
                        m_block = std::move(bigger);
                        m_size = size;
                    }
                    room = std::min(m_size - used, most);
                    return m_block.get() + used;
                }

                void Took(const unsigned char* /*place*/, std::size_t /*count*/) {}

                const unsigned char* Data() const { return m_block.get(); }

                // After a call: a block above the kept size goes back to the heap.
                void Trim()
                {
                    if (m_size > c_zlipKeptOutput)
                    {
                        m_block.reset();
                        m_size = 0;
                    }
                }

            private:
                std::unique_ptr<unsigned char[]> m_block;
                std::size_t m_size = 0;
            };

            // What an inflation came to: the bytes it produced, or the stream's fault.
            struct Inflation
            {
                std::size_t total = 0;
                ZlipFault fault = ZlipFault::None;
            };

            // Inflates the whole zlib stream at pData. A stream that is corrupt, cut short or past
            // the limit is a fault of the stream, returned as such: the output never goes beyond
            // the limit (at the limit, one further byte is the fault), so a bomb never reaches the
            // output's memory. Only zlib's own failures throw.
            template <class TOutput>
            Inflation InflateInto(const unsigned char* pData, std::size_t dataSize, TOutput& output, std::size_t limit)
            {
                std::unique_ptr<ZlipState> fallback;
                ZlipState& state = ThreadState(false, fallback);
                const ZlipState::Use use(state);
                z_stream& z = state.Begin();

                std::size_t left = dataSize;
                Inflation result;
                z.next_in = const_cast<Bytef*>(pData);  // zlib reads it only
                z.avail_in = 0;
                for (;;)
                {
                    if (z.avail_in == 0 && left > 0)
                    {
                        const std::size_t piece = std::min(left, c_zlipMaxPiece);
                        z.avail_in = static_cast<uInt>(piece);
                        left -= piece;
                    }
                    unsigned char probe = 0;
                    std::size_t room = 1;
                    const std::size_t total = result.total;
                    unsigned char* const place =
                        total < limit ? output.Room(total, std::min(limit - total, c_zlipMaxPiece), room) : &probe;
                    z.next_out = place;
                    z.avail_out = static_cast<uInt>(room);
                    const int ret = inflate(&z, Z_NO_FLUSH);
                    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR)
                    {
                        result.fault = ZlipFault::Corrupt;
                        return result;
                    }
                    if (ret == Z_MEM_ERROR)
                    {
                        ThrowZlip(ZlipFaultText(ZlipFault::Corrupt));  // ours: the same text as ever
                    }
                    if (ret == Z_STREAM_ERROR)
                    {
                        ThrowZlip(L"inflate");
                    }
                    const std::size_t produced = room - z.avail_out;
                    if (place == &probe && produced > 0)
                    {
                        result.fault = ZlipFault::TooLarge;
                        return result;
                    }
                    result.total += produced;
                    output.Took(place, produced);
                    if (ret == Z_STREAM_END)
                    {
                        return result;
                    }
                    // Output room was left and all input is used: the stream needs bytes it lacks.
                    // (Z_BUF_ERROR says the same: no progress was possible.)
                    if ((z.avail_out != 0 || ret == Z_BUF_ERROR) && z.avail_in == 0 && left == 0)
                    {
                        result.fault = ZlipFault::CutShort;
                        return result;
                    }
                }
            }

            // Into the thread's kept block, then out into an array of exactly its size.
            ZlipFault InflateKept(const Utils::ByteArray& input, Utils::ByteArray& out)
            {
                if (input.IsEmpty())
                {
                    return ZlipFault::CutShort;
                }
                thread_local InflateScratch s_scratch;
                struct TrimAfter
                {
                    InflateScratch& scratch;
                    ~TrimAfter() { scratch.Trim(); }
                } trim{s_scratch};
                const Inflation inflation =
                    InflateInto(input.GetConstData(), input.Size(), s_scratch, c_zlipMaxInflatedSize);
                if (inflation.fault == ZlipFault::None)
                {
                    out = Utils::ByteArray(s_scratch.Data(), inflation.total,
                                           std::max<std::size_t>(inflation.total, 1));
                }
                return inflation.fault;
            }

            void ThrowIfFault(ZlipFault fault)
            {
                if (fault != ZlipFault::None)
                {
                    ThrowZlip(ZlipFaultText(fault));
                }
            }
        }  // namespace

        // ---------------------------------------------------------------- ByteArrBiStream

        ByteArrBiStream::ByteArrBiStream(Utils::ByteArray& out, std::size_t maxCapacity)
            : m_out(out), m_maxCapacity(maxCapacity)
        {
        }

        void ByteArrBiStream::Write(unsigned char byte)
        {
            Write(&byte, 1);
        }

        void ByteArrBiStream::Write(const void* pData, std::size_t size)
        {
            if (size == 0)
            {
                return;
            }
            if (m_out.IsNull())
            {
                m_out = Utils::ByteArray(std::min(size, m_maxCapacity));
            }
            const std::size_t used = m_out.Size();
            const std::size_t capacity = m_out.Capacity();
            if (size > capacity - used)
            {
                // Doubling keeps the copies linear in the output; the array's own growth is exact.
                const std::size_t need = used + size;
                std::size_t grown = capacity > std::numeric_limits<std::size_t>::max() / 2 ? need : capacity * 2;
                grown = std::max(need, std::min(grown, m_maxCapacity));
                Utils::ByteArray bigger(grown);
                if (used > 0)
                {
                    bigger.Append(m_out.GetConstData(), used, false);
                }
                m_out = bigger;
                m_moved = true;
            }
            m_out.Append(pData, size, false);
        }

        // ---------------------------------------------------------------- functions

        Utils::ByteArray ZlipCompress(const void* pData, std::size_t dataSize,
                                      const boost::optional<std::size_t>& capacity, bool* pGrown)
        {
            RUV_ASSERT_MSG(pData && (dataSize > 0), "pData && (dataSize > 0)");
            const std::size_t first = capacity ? *capacity : dataSize + dataSize / 2;
            Utils::ByteArray out(std::max<std::size_t>(first, 1));
            if (pGrown != nullptr)
            {
                *pGrown = false;
            }
            ByteArrBiStream sink(out);
            DeflateInto(static_cast<const unsigned char*>(pData), dataSize, sink);
            if (pGrown != nullptr)
            {
                *pGrown = sink.Moved();
            }
            return out;
        }

        boost::optional<Utils::ByteArray> ZlipCompressAtMost(const void* pData, std::size_t dataSize,
                                                             std::size_t maxOutput, std::size_t* pRead)
        {
            RUV_ASSERT_MSG(pData && (dataSize > 0), "pData && (dataSize > 0)");
            // Room for the whole bound at most: a stream that passes it is dropped anyway.
            Utils::ByteArray out(std::max<std::size_t>(std::min(dataSize + dataSize / 2, maxOutput), 1));
            ByteArrBiStream sink(out);
            if (!DeflateInto(static_cast<const unsigned char*>(pData), dataSize, sink, maxOutput, pRead))
            {
                return boost::none;
            }
            return out;
        }

        std::wstring ZlipFaultText(ZlipFault fault)
        {
            switch (fault)
            {
            case ZlipFault::None:
                return std::wstring();
            case ZlipFault::Corrupt:
                return L"inflate error";
            case ZlipFault::CutShort:
                return L"ZlibInflate is not completed!";
            case ZlipFault::TooLarge:
                return fmt::format(L"inflate output exceeds the limit of {} bytes", c_zlipMaxInflatedSize);
            }
            return std::wstring();
        }

        ZlipFault ZlipTryDecompress(const Utils::ByteArray& input, Utils::ByteArray& out)
        {
            out = Utils::ByteArray();
            return InflateKept(input, out);
        }

        Utils::ByteArray ZlipDecompress(const Utils::ByteArray& input, const boost::optional<std::size_t>& capacity,
                                        bool* pGrown)
        {
            if (pGrown != nullptr)
            {
                *pGrown = false;
            }
            if (!capacity)
            {
                // The stream does not say how long its output is (nor does the tunnel's Data): it is
                // inflated into the thread's kept block and copied out into an array of exactly its
                // size, one allocation per payload.
                Utils::ByteArray out;
                ThrowIfFault(InflateKept(input, out));
                return out;
            }
            if (input.IsEmpty())
            {
                ThrowIfFault(ZlipFault::CutShort);
            }
            const std::size_t first = std::max<std::size_t>(std::min(*capacity, c_zlipMaxInflatedSize), 1);
            Utils::ByteArray out(first);
            ByteArrBiStream sink(out, c_zlipMaxInflatedSize);
            std::unique_ptr<unsigned char[]> piece(new unsigned char[c_zlipChunk]);
            SinkOutput output(sink, piece.get());
            ThrowIfFault(InflateInto(input.GetConstData(), input.Size(), output, c_zlipMaxInflatedSize).fault);
            if (pGrown != nullptr)
            {
                *pGrown = sink.Moved();
            }
            return out;
        }
    }  // namespace Common
}  // namespace PelionVdi
