#include "PelionVdi/Common/ZlipCompress.h"

#include <algorithm>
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

            void DeflateInto(const unsigned char* pData, std::size_t dataSize, Utils::IBiWriterStream& sink)
            {
                std::unique_ptr<ZlipState> fallback;
                ZlipState& state = ThreadState(true, fallback);
                const ZlipState::Use use(state);
                z_stream& z = state.Begin();
                unsigned char* const buffer = state.Buffer();

                std::size_t left = dataSize;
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
                        if (produced > 0)
                        {
                            sink.Write(buffer, produced);
                        }
                    } while (last ? ret != Z_STREAM_END : z.avail_out == 0);
                    if (last)
                    {
                        return;
                    }
                }
            }

            // True when the stream ended; throws for corrupt data and past the limit.
            bool InflateInto(const unsigned char* pData, std::size_t dataSize, Utils::IBiWriterStream& sink,
                             std::size_t limit)
            {
                std::unique_ptr<ZlipState> fallback;
                ZlipState& state = ThreadState(false, fallback);
                const ZlipState::Use use(state);
                z_stream& z = state.Begin();
                unsigned char* const buffer = state.Buffer();

                std::size_t left = dataSize;
                std::size_t total = 0;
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
                    z.next_out = buffer;
                    z.avail_out = static_cast<uInt>(c_zlipChunk);
                    const int ret = inflate(&z, Z_NO_FLUSH);
                    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR)
                    {
                        ThrowZlip(L"inflate error");
                    }
                    if (ret == Z_STREAM_ERROR)
                    {
                        ThrowZlip(L"inflate");
                    }
                    const std::size_t produced = c_zlipChunk - z.avail_out;
                    if (produced > 0)
                    {
                        // Checked before a byte leaves: a bomb never reaches the sink's memory.
                        if (produced > limit - total)
                        {
                            ThrowZlip(fmt::format(L"inflate output exceeds the limit of {} bytes", limit));
                        }
                        total += produced;
                        sink.Write(buffer, produced);
                    }
                    if (ret == Z_STREAM_END)
                    {
                        return true;
                    }
                    // Output room was left and all input is used: the stream needs bytes it lacks.
                    // (Z_BUF_ERROR says the same: no progress was possible.)
                    if ((z.avail_out != 0 || ret == Z_BUF_ERROR) && z.avail_in == 0 && left == 0)
                    {
                        return false;
                    }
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

        Utils::ByteArray ZlipDecompress(const Utils::ByteArray& input, const boost::optional<std::size_t>& capacity,
                                        bool* pGrown)
        {
            if (pGrown != nullptr)
            {
                *pGrown = false;
            }
            if (input.IsEmpty())
            {
                ThrowZlip(L"ZlibInflate is not completed!");
            }
            const std::size_t size = input.Size();
            std::size_t first = capacity ? *capacity : (size > c_zlipMaxInflatedSize / 8 ? c_zlipMaxInflatedSize : size * 8);
            first = std::max<std::size_t>(std::min(first, c_zlipMaxInflatedSize), 1);
            Utils::ByteArray out(first);
            ByteArrBiStream sink(out, c_zlipMaxInflatedSize);
            if (!InflateInto(input.GetConstData(), size, sink, c_zlipMaxInflatedSize))
            {
                ThrowZlip(L"ZlibInflate is not completed!");
            }
            if (pGrown != nullptr)
            {
                *pGrown = sink.Moved();
            }
            return out;
        }
    }  // namespace Common
}  // namespace PelionVdi
