/*
 * Checks the deflate and inflate pipes against each other and against zlib's one-shot compress and
 * uncompress. Both pipes take input through Add and push output into a Sink, which keeps the bytes
 * and also how they were cut into pieces. The inflate pipe returns how many input bytes it used
 * and reports the end of the stream through a bool, so the tests follow those two values as well
 * as the output. Bad streams and exceeded limits are expected as ZlibException, misuse of Add as a
 * hard assertion that ends the process.
 */
#include "Utils/ZlibPipe.h"

#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "Utils/StringUtils.h"

namespace
{
    using Bytes = std::vector<unsigned char>;

    // The largest 64-bit value, for tests in which the output limit must not come into play.
    const std::uint64_t c_noOutputLimit = UINT64_MAX;

    // Keeps every piece it is given.
    class Sink : public Utils::IBiWriterStream
    {
    public:
        void Write(unsigned char byte) override { Write(&byte, 1); }
        void Write(const void* pData, std::size_t size) override
        {
            const auto* bytes = static_cast<const unsigned char*>(pData);
            // The bytes are copied, so a piece stays as it was written even if the caller fills
            // its buffer again.
            m_pieces.emplace_back(bytes, bytes + size);
            m_all.insert(m_all.end(), bytes, bytes + size);
        }

        std::vector<Bytes> m_pieces;
        Bytes m_all;
    };

    // The same seed gives the same bytes on every run, so a failure can be repeated. Such bytes
    // hardly compress, which makes the deflated stream about as long as the input.
    Bytes Random(std::size_t size, unsigned seed)
    {
        std::mt19937 random(seed);
        Bytes bytes(size);
        for (auto& b : bytes)
        {
            b = static_cast<unsigned char>(random());
        }
        return bytes;
    }

    // Repeats a 41-character line and cuts it at `size`: Text(100) is two whole lines and the
    // first 18 characters of a third.
    Bytes Text(std::size_t size)
    {
        const std::string line = "{\"cmd\":\"tunnel\",\"payload\":\"media frame\"}\n";
        Bytes bytes;
        while (bytes.size() < size)
        {
            bytes.push_back(static_cast<unsigned char>(line[bytes.size() % line.size()]));
        }
        return bytes;
    }

    // One Add with the final flag set, so the stream is complete on return. `data` must not be
    // empty, because Add asserts dataSize > 0.
    Bytes Deflate(const Bytes& data, int buffSize = 8192)
    {
        Sink sink;
        Utils::ZlibDeflate pipe(sink, buffSize);
        pipe.Add(data.data(), static_cast<int>(data.size()), true);
        return sink.m_all;
    }

    // zlib's one-shot compression: an independent source of streams.
    Bytes Compress(const Bytes& data)
    {
        // compressBound gives the worst case; compress then overwrites `size` with the real
        // length, to which the buffer is cut.
        uLongf size = compressBound(data.size());
        Bytes out(size);
        EXPECT_EQ(Z_OK, compress(out.data(), &size, data.data(), data.size()));
        out.resize(size);
        return out;
    }

    // Returns the exception's text, or "<no exception>". The latter does not mean that the stream
    // was complete: `end` is not looked at, and a truncated stream does not throw.
    std::string InflateError(const Bytes& stream, std::uint64_t limit = c_noOutputLimit)
    {
        Sink sink;
        Utils::ZlibInflate pipe(sink, 64, limit);
        bool end = false;
        try
        {
            pipe.Add(stream.data(), static_cast<int>(stream.size()), end);
        }
        catch (const Utils::ZlibException& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "<no exception>";
    }

    // Output must come in full buffers, with a remainder only at the end: 200000 bytes through a
    // buffer of 8192 are 24 full pieces and one of 3392. The last piece may be full too, but no
    // piece may be empty. A failed ASSERT leaves just this helper, and the calling test goes on.
    void ExpectPiecesOfBuffer(const Sink& sink, std::size_t buffSize)
    {
        ASSERT_FALSE(sink.m_pieces.empty());
        for (std::size_t i = 0; i < sink.m_pieces.size(); ++i)
        {
            EXPECT_FALSE(sink.m_pieces[i].empty());
            if (i + 1 < sink.m_pieces.size())
            {
                EXPECT_EQ(buffSize, sink.m_pieces[i].size()) << i;
            }
            else
            {
                EXPECT_LE(sink.m_pieces[i].size(), buffSize);
            }
        }
    }
}  // namespace

TEST(ZlibPipe, RoundTrips)
{
    const struct
    {
        const char* name;
        Bytes data;
        int buffSize;
    } cases[] = {
        {"one byte", {0x42}, 8192},
        {"small text", Text(100), 8192},
        {"relay payload", Text(1024), 8192},
        {"large text", Text(3 << 20), 8192},
        {"incompressible", Random(200000, 1), 8192},
        {"tiny buffer", Random(5000, 2), 1},
    };
    // A buffer of one byte makes every output byte a piece of its own, while the 3 MiB text fills
    // the 8192-byte buffer 384 times on the way back.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Sink compressed;
        Utils::ZlibDeflate deflate(compressed, c.buffSize);
        deflate.Add(c.data.data(), static_cast<int>(c.data.size()), true);
        ExpectPiecesOfBuffer(compressed, c.buffSize);
        // zlib format, default level, 32 KiB window.
        ASSERT_GE(compressed.m_all.size(), 2u);
        EXPECT_EQ(0x78, compressed.m_all[0]);
        EXPECT_EQ(0x9C, compressed.m_all[1]);

        Sink plain;
        // The limit is exactly the size of the data, so this also shows that reaching the limit is
        // not an error.
        Utils::ZlibInflate inflate(plain, c.buffSize, c.data.size());
        bool end = false;
        EXPECT_EQ(static_cast<int>(compressed.m_all.size()),
                  inflate.Add(compressed.m_all.data(), static_cast<int>(compressed.m_all.size()), end));
        EXPECT_TRUE(end);
        EXPECT_TRUE(plain.m_all == c.data);
        ExpectPiecesOfBuffer(plain, c.buffSize);
    }
}

TEST(ZlibPipe, EmptyStreamInflatesToNothing)
{
    // The stream comes from zlib itself, since ZlibDeflate does not accept an Add of zero bytes.
    const Bytes stream = Compress({});
    Sink sink;
    // With a limit of 0 a single output byte would throw; the empty stream must still reach its
    // end, without an empty Write to the sink.
    Utils::ZlibInflate inflate(sink, 8192, 0);
    bool end = false;
    EXPECT_EQ(static_cast<int>(stream.size()), inflate.Add(stream.data(), static_cast<int>(stream.size()), end));
    EXPECT_TRUE(end);
    EXPECT_TRUE(sink.m_pieces.empty());
}

TEST(ZlibPipe, DeflateInSeveralAdds)
{
    const Bytes data = Text(50000);
    Sink sink;
    Utils::ZlibDeflate deflate(sink, 100);
    // Seven Adds of 7000 bytes and a last one of 1000. The final flag is true for that last one
    // alone, because a finished pipe takes no more input.
    for (std::size_t pos = 0; pos < data.size(); pos += 7000)
    {
        const std::size_t size = std::min<std::size_t>(7000, data.size() - pos);
        deflate.Add(data.data() + pos, static_cast<int>(size), pos + size == data.size());
    }
    Bytes plain(data.size());
    uLongf size = plain.size();
    // uncompress returns Z_OK only for a complete stream with a matching checksum, so this also
    // proves that the last Add wrote out everything.
    ASSERT_EQ(Z_OK, uncompress(plain.data(), &size, sink.m_all.data(), sink.m_all.size()));
    EXPECT_EQ(data.size(), size);
    EXPECT_TRUE(plain == data);
}

// A stream fed in two pieces split at every point, and byte by byte.
TEST(ZlibPipe, InflateSplitInput)
{
    const Bytes data = Text(300);
    const Bytes stream = Compress(data);
    // Splits run from 1 to size - 1, so neither part is empty, which Add would assert on.
    for (std::size_t split = 1; split < stream.size(); ++split)
    {
        Sink sink;
        Utils::ZlibInflate inflate(sink, 16, c_noOutputLimit);
        // Starts as true to show that Add itself sets it to false while the stream is unfinished.
        bool end = true;
        EXPECT_EQ(static_cast<int>(split), inflate.Add(stream.data(), static_cast<int>(split), end));
        EXPECT_FALSE(end) << split;
        const int rest = static_cast<int>(stream.size() - split);
        EXPECT_EQ(rest, inflate.Add(stream.data() + split, rest, end));
        EXPECT_TRUE(end) << split;
        EXPECT_TRUE(sink.m_all == data) << split;
    }

    Sink sink;
    Utils::ZlibInflate inflate(sink, 16, c_noOutputLimit);
    bool end = false;
    for (std::size_t i = 0; i < stream.size(); ++i)
    {
        // Tested before each byte, so the end may be reported with the last byte and no earlier,
        // even though the final four bytes are checksum and yield no output.
        EXPECT_FALSE(end);
        EXPECT_EQ(1, inflate.Add(&stream[i], 1, end));
    }
    EXPECT_TRUE(end);
    EXPECT_TRUE(sink.m_all == data);
}

TEST(ZlibPipe, InflateStopsAtStreamEnd)
{
    const Bytes data = Text(5000);
    Bytes stream = Deflate(data);
    const std::size_t streamSize = stream.size();
    // Five more bytes that begin like another zlib stream. They must be neither used nor inflated,
    // and the returned count tells the caller where they start.
    stream.insert(stream.end(), {0x78, 0x9C, 0x01, 0x02, 0x03});

    Sink sink;
    Utils::ZlibInflate inflate(sink, 8192, c_noOutputLimit);
    bool end = false;
    EXPECT_EQ(static_cast<int>(streamSize), inflate.Add(stream.data(), static_cast<int>(stream.size()), end));
    EXPECT_TRUE(end);
    EXPECT_TRUE(sink.m_all == data);
}

TEST(ZlibPipe, TruncatedStreamIsIncomplete)
{
    const Bytes data = Random(20000, 3);
    const Bytes stream = Deflate(data);
    // The cuts fall inside the two-byte header, in the middle of the data, just before the
    // four-byte Adler-32 and inside it. At size - 4 the compressed data is complete, yet the
    // stream has not ended without its checksum.
    for (const std::size_t cut : {std::size_t(1), std::size_t(2), stream.size() / 2, stream.size() - 4, stream.size() - 1})
    {
        Sink sink;
        Utils::ZlibInflate inflate(sink, 8192, c_noOutputLimit);
        bool end = true;
        // Missing input is no error: the pipe uses what it got and waits for more, so the caller
        // has to look at `end`.
        EXPECT_EQ(static_cast<int>(cut), inflate.Add(stream.data(), static_cast<int>(cut), end)) << cut;
        EXPECT_FALSE(end) << cut;
        EXPECT_LE(sink.m_all.size(), data.size());
    }
}

TEST(ZlibPipe, CorruptStreams)
{
    // Random bytes are kept in stored blocks, so a changed byte changes the output.
    const Bytes good = Deflate(Random(20000, 4));

    Bytes badBody = good;
    badBody[good.size() / 2] ^= 0xFF;
    Bytes badChecksum = good;
    badChecksum[good.size() - 1] ^= 0x01;
    Bytes badMethod = good;
    badMethod[0] = 0x77;

    // The first two header bytes, read as a big-endian number, must be a multiple of 31: 0x789C is
    // 31 * 996, and 0x789D is one more. 0x78BB passes that check but has the preset dictionary bit
    // 0x20 set. In the last case 0x07 is the final-block bit followed by block type 3, which
    // deflate reserves.
    const struct
    {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"plain text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"bad header check", {0x78, 0x9D, 0x03, 0x00}},
        {"bad method", badMethod},
        {"corrupt body", badBody},
        {"wrong Adler-32", badChecksum},
        {"needs a preset dictionary", {0x78, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x4B, 0x04, 0x00}},
        {"reserved block type", {0x78, 0x9C, 0x07, 0x00}},
    };
    for (const auto& c : cases)
    {
        // The message is the same for every cause, so a caller cannot tell the cases apart by it.
        EXPECT_EQ("inflate error", InflateError(c.stream)) << c.name;
    }
}

TEST(ZlibPipe, InflateOutputLimit)
{
    // About a thousand times smaller than what it inflates to.
    const Bytes zeros(1 << 20, 0);
    const Bytes stream = Deflate(zeros);
    ASSERT_LT(stream.size(), 2000u);

    // The edge on both sides: 1048576 bytes of output throw with a limit one lower and pass with a
    // limit of just that size.
    EXPECT_EQ("inflate output exceeds the limit of 1048575 bytes", InflateError(stream, zeros.size() - 1));
    EXPECT_EQ("inflate output exceeds the limit of 0 bytes", InflateError(stream, 0));
    EXPECT_EQ("<no exception>", InflateError(stream, zeros.size()));

    // Nothing beyond the limit reaches the sink, and the limit spans all Adds of the pipe.
    Sink sink;
    Utils::ZlibInflate inflate(sink, 4096, 10000);
    bool end = false;
    // Two header bytes and eight of data. Deflate expands at most about 1032 times, so these yield
    // no more than about 8256 bytes and stay below the limit of 10000.
    EXPECT_NO_THROW(inflate.Add(stream.data(), 10, end));
    EXPECT_THROW(inflate.Add(stream.data() + 10, static_cast<int>(stream.size() - 10), end), Utils::ZlibException);
    EXPECT_LE(sink.m_all.size(), 10000u);
}

// EXPECT_EXIT runs its statement in a child process, so `sink` and `end` are unchanged here from
// one check to the next. The last argument is a regular expression matched against the child's
// error output, hence the escaped parentheses.
TEST(ZlibPipeDeathTest, Preconditions)
{
    const Bytes data = Text(100);
    const Bytes stream = Deflate(data);
    const unsigned char byte = 0;
    Sink sink;
    bool end = false;

    EXPECT_EXIT(Utils::ZlibDeflate(sink, 64).Add(nullptr, 1, true), ::testing::KilledBySignal(SIGTERM), "pData != 0");
    EXPECT_EXIT(Utils::ZlibDeflate(sink, 64).Add(&byte, 0, true), ::testing::KilledBySignal(SIGTERM), "dataSize > 0");
    EXPECT_EXIT(Utils::ZlibDeflate(sink, 0).Add(&byte, 1, true), ::testing::KilledBySignal(SIGTERM), "!m_buff.empty\\(\\)");
    // The first Add finishes the stream, so a second one has nowhere to put its data.
    EXPECT_EXIT(
        {
            Utils::ZlibDeflate deflate(sink, 64);
            deflate.Add(&byte, 1, true);
            deflate.Add(&byte, 1, true);
        },
        ::testing::KilledBySignal(SIGTERM), "!m_finalize");

    EXPECT_EXIT(Utils::ZlibInflate(sink, 64, c_noOutputLimit).Add(nullptr, 1, end), ::testing::KilledBySignal(SIGTERM), "pData != 0");
    EXPECT_EXIT(Utils::ZlibInflate(sink, 64, c_noOutputLimit).Add(&byte, -1, end), ::testing::KilledBySignal(SIGTERM),
                "dataSize > 0");
    EXPECT_EXIT(Utils::ZlibInflate(sink, 0, c_noOutputLimit).Add(&byte, 1, end), ::testing::KilledBySignal(SIGTERM),
                "!m_buff.empty\\(\\)");
    // Bytes after the end are left unused when they come in the same Add, but a further Add after
    // the end is an assertion. Callers must therefore stop as soon as `end` is true.
    EXPECT_EXIT(
        {
            Utils::ZlibInflate inflate(sink, 64, c_noOutputLimit);
            inflate.Add(stream.data(), static_cast<int>(stream.size()), end);
            inflate.Add(&byte, 1, end);
        },
        ::testing::KilledBySignal(SIGTERM), "!m_finalized");
}
