#pragma once

// Push-style zlib pipes (RFC 1950 zlib format, default level, 32 KiB window). Each pipe hands its
// output, piece by piece, to a byte sink the caller supplies: every piece is at most one buffer long
// and never empty, in the order zlib produces them.
//
//     Utils::ZlibDeflate deflate(sink, 8192);
//     deflate.Add(payload, size, true);            // one complete zlib stream reaches the sink
//
//     Utils::ZlibInflate inflate(sink, 8192, c_maxPayload);
//     bool end = false;
//     const int used = inflate.Add(data, size, end);  // end: the stream is complete
//
// A pipe and its sink belong to one thread at a time. Preconditions (non-null data, at least one
// byte, a buffer of at least one byte, no Add after the end) are hard assertions; corrupt input is
// a ZlibException. After an exception the pipe is to be dropped; bytes already written stay in the
// sink.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    // A byte sink. Called on the thread that drives the writer.
    class IBiWriterStream : public IBasicInterface
    {
    public:
        virtual void Write(unsigned char byte) = 0;
        virtual void Write(const void* pData, std::size_t size) = 0;
    };

    // A zlib step failed; the message names the step.
    class ZlibException : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    // Compresses what is added into one zlib stream. `writer` must outlive the pipe.
    class ZlibDeflate
    {
    public:
        ZlibDeflate(IBiWriterStream& writer, int buffSize);
        ~ZlibDeflate();
        ZlibDeflate(const ZlibDeflate&) = delete;
        ZlibDeflate& operator=(const ZlibDeflate&) = delete;

        // Compresses dataSize bytes. Without `final` zlib may keep output back; the Add with `final`
        // completes the stream, after which the pipe takes nothing more.
        void Add(const void* pData, int dataSize, bool final);

    private:
        class ZStream;
        std::unique_ptr<ZStream> m_stream;
    };

    // Decompresses one zlib stream. `writer` must outlive the pipe. The output is bounded: a stream
    // that inflates to more than outputLimit bytes in total is a ZlibException (a small hostile
    // stream could otherwise fill the memory of whatever the sink appends to).
    class ZlibInflate
    {
    public:
        ZlibInflate(IBiWriterStream& writer, int buffSize, std::uint64_t outputLimit);
        ~ZlibInflate();
        ZlibInflate(const ZlibInflate&) = delete;
        ZlibInflate& operator=(const ZlibInflate&) = delete;

        // Decompresses from dataSize bytes and returns how many of them belong to the stream: all of
        // them, or fewer when the stream ended before the last byte. `end` becomes true once the
        // stream is complete; after that the pipe takes nothing more.
        int Add(const void* pData, int dataSize, bool& end);

    private:
        class ZStream;
        std::unique_ptr<ZStream> m_stream;
    };
}  // namespace Utils
