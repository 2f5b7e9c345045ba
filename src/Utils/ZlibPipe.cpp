/*
 * Wraps zlib's deflate and inflate as pipes that push their output into a sink. The public Add
 * calls forward to a nested ZStream, which points zlib at the input and then loops: reset the
 * output buffer, run zlib, pass on what was produced, and stop once zlib leaves room in the
 * buffer. Both ZStream classes take the buffer and stream record from ZlibPipeState. zlib's state
 * lasts between calls, so a stream can be fed in several pieces until it ends.
 */
#include "Utils/ZlibPipe.h"

#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include <fmt/xchar.h>

namespace Utils
{
    namespace
    {
        [[noreturn]] void ThrowZlib(const std::wstring& message)
        {
            RUV::DoExceptionPayload<ZlibException>(RUV_LOCATION, message, boost::any());
        }
    }  // namespace

    // Not in the anonymous namespace: the pipes' stream records, nested in the public classes,
    // derive from it.
    namespace detail
    {
        // What both pipes hold: the sink, the output buffer and zlib's stream record.
        class ZlibPipeState
        {
        protected:
            ZlibPipeState(IBiWriterStream& writer, int buffSize) : m_writer(writer), m_buff(buffSize) {}

            // Checks the preconditions shared by both pipes and hands zlib the whole input.
            void SetInput(const void* pData, int dataSize)
            {
                RUV_ASSERT(pData != 0);
                RUV_ASSERT(dataSize > 0);
                RUV_ASSERT(!m_buff.empty());
                // The data is not copied, so it has to stay valid until Add returns. Assigning a
                // const pointer here relies on ZLIB_CONST being defined before zlib.h is included.
                m_stream.next_in = static_cast<const Bytef*>(pData);
                m_stream.avail_in = static_cast<uInt>(dataSize);
            }

            void ResetOutput()
            {
                m_stream.next_out = m_buff.data();
                m_stream.avail_out = static_cast<uInt>(m_buff.size());
            }

            std::size_t Produced() const { return m_buff.size() - m_stream.avail_out; }

            IBiWriterStream& m_writer;
            std::vector<unsigned char> m_buff;
            // Zero-filled because the init calls read the allocator fields, where null selects
            // zlib's own allocator.
            z_stream m_stream{};
        };
    }  // namespace detail

    class ZlibDeflate::ZStream : private detail::ZlibPipeState
    {
    public:
        ZStream(IBiWriterStream& writer, int buffSize) : ZlibPipeState(writer, buffSize)
        {
            if (deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) != Z_OK)
            {
                ThrowZlib(L"deflateInit");
            }
        }

        ~ZStream() { deflateEnd(&m_stream); }

        // The Add that finishes the stream must carry data itself, since SetInput refuses zero
        // bytes: an empty closing call is not possible.
        void Add(const void* pData, int dataSize, bool final)
        {
            SetInput(pData, dataSize);
            RUV_ASSERT(!m_finalize);
            m_finalize = final;
            const int flush = final ? Z_FINISH : Z_NO_FLUSH;

            int ret = Z_OK;
            for (;;)
            {
                ResetOutput();
                ret = deflate(&m_stream, flush);
                if (ret == Z_STREAM_ERROR)
                {
                    ThrowZlib(L"deflate");
                }
                const std::size_t written = Produced();
                if (written > 0)
                {
                    m_writer.Write(m_buff.data(), written);
                }
                // A full buffer may mean that more output is pending, so go round again. With a
                // buffer of 8192, 20000 bytes leave as 8192, 8192 and 3616. If the output ends
                // exactly at the buffer's end, one more round produces nothing, and a Z_BUF_ERROR
                // from it is not treated as a failure.
                if (m_stream.avail_out != 0)
                {
                    break;
                }
            }
            if (final)
            {
                RUV_ASSERT(ret == Z_STREAM_END);
            }
            RUV_ASSERT(m_stream.avail_in == 0);
        }

    private:
        bool m_finalize = false;
    };

    class ZlibInflate::ZStream : private detail::ZlibPipeState
    {
    public:
        ZStream(IBiWriterStream& writer, int buffSize, std::uint64_t outputLimit)
            : ZlibPipeState(writer, buffSize), m_outputLimit(outputLimit)
        {
            if (inflateInit(&m_stream) != Z_OK)
            {
                ThrowZlib(L"inflateInit");
            }
        }

        ~ZStream() { inflateEnd(&m_stream); }

        int Add(const void* pData, int dataSize, bool& end)
        {
            SetInput(pData, dataSize);
            RUV_ASSERT(!m_finalized);

            int ret = Z_OK;
            for (;;)
            {
                ResetOutput();
                ret = inflate(&m_stream, Z_NO_FLUSH);
                // Z_NEED_DICT is an error here because the pipe has no preset dictionary to
                // supply.
                if (ret == Z_MEM_ERROR || ret == Z_DATA_ERROR || ret == Z_NEED_DICT)
                {
                    ThrowZlib(L"inflate error");
                }
                if (ret == Z_STREAM_ERROR)
                {
                    ThrowZlib(L"inflate");
                }
                const std::size_t written = Produced();
                if (written > 0)
                {
                    // m_outputSize never exceeds the limit, so the subtraction cannot wrap, as a
                    // sum could. With a limit of 10000 and 8192 bytes already passed on, a further
                    // piece of 8192 exceeds the remaining 1808 and throws before it reaches the
                    // sink.
                    if (written > m_outputLimit - m_outputSize)
                    {
                        ThrowZlib(fmt::format(L"inflate output exceeds the limit of {} bytes", m_outputLimit));
                    }
                    m_outputSize += written;
                    m_writer.Write(m_buff.data(), written);
                }
                if (m_stream.avail_out != 0)
                {
                    break;
                }
            }
            m_finalized = ret == Z_STREAM_END;
            end = m_finalized;
            if (m_stream.avail_in != 0 && !m_finalized)
            {
                ThrowZlib(L"Block misalign!");
            }
            // If the stream ends after 60 of 100 bytes, avail_in is 40 and the result is 60, which
            // tells the caller where the data after the stream begins.
            return dataSize - static_cast<int>(m_stream.avail_in);
        }

    private:
        bool m_finalized = false;
        const std::uint64_t m_outputLimit;
        std::uint64_t m_outputSize = 0;
    };

    ZlibDeflate::ZlibDeflate(IBiWriterStream& writer, int buffSize) : m_stream(new ZStream(writer, buffSize)) {}

    // Defaulted here, where ZStream is a complete type, because unique_ptr needs that to delete
    // it.
    ZlibDeflate::~ZlibDeflate() = default;

    void ZlibDeflate::Add(const void* pData, int dataSize, bool final)
    {
        m_stream->Add(pData, dataSize, final);
    }

    ZlibInflate::ZlibInflate(IBiWriterStream& writer, int buffSize, std::uint64_t outputLimit)
        : m_stream(new ZStream(writer, buffSize, outputLimit))
    {
    }

    ZlibInflate::~ZlibInflate() = default;

    int ZlibInflate::Add(const void* pData, int dataSize, bool& end)
    {
        return m_stream->Add(pData, dataSize, end);
    }
}  // namespace Utils
