/*
 * Checks zlib compression and its inverse on byte arrays, then the tunnel code that uses them to
 * pack a text payload into a Data message. Generated payloads are compressed by ZlipCompress and
 * compared with a stream built separately by PipeDeflate, then inflated back. Since the stream
 * state lives per thread and is reused, several tests run calls back to back on one thread, also
 * after failures, to show that nothing carries over. Failure cases go through DecompressError,
 * which turns the exception into text to compare. The tunnel tests share a log fixture and send
 * payloads through PayloadToData and DataToPayload.
 */
#include "PelionVdi/Common/ZlipCompress.h"

#include <csignal>
#include <cstdint>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogTestCapture.h"
#include "PelionVdi/Common/TunnelPayload.h"
#include "PelionVdi/tests/ByteTestSupport.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/StringUtils.h"

namespace ZlipCompressTest
{
    using PelionVdi::Common::ByteArrBiStream;
    using PelionVdi::Common::c_zlipMaxInflatedSize;
    using PelionVdi::Common::ZlipCompress;
    using PelionVdi::Common::ZlipDecompress;
    using PelionVdiTest::Bytes;
    using PelionVdiTest::ToArray;
    using PelionVdiTest::ToBytes;

    // Text-like bytes (compress well) or noise (do not).
    Bytes Payload(std::size_t size, bool compressible)
    {
        // The text is 29 characters long; the terminating zero is kept out of the repetition by
        // the sizeof minus 1 below.
        static const char c_text[] = "{\"type\":\"audio\",\"level\":42}, ";
        Bytes out(size);
        // Seeding from the size makes the bytes repeatable: the same size and kind give the same
        // payload in each run, so a failure can be reproduced.
        std::uint32_t state = static_cast<std::uint32_t>(size) + 1;
        for (std::size_t i = 0; i < size; ++i)
        {
            // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on.
            state = state * 1103515245u + 12345u;
            // Adding 1 at indexes 0, 997, 1994 and so on disturbs the strict 29-byte period: the
            // first byte is '|' instead of '{'. Noise takes bits 16 to 23 of the state, because
            // the lowest bits of such a generator repeat after short periods.
            out[i] = compressible ? static_cast<std::uint8_t>(c_text[i % (sizeof(c_text) - 1)] + (i % 997 == 0))
                                  : static_cast<std::uint8_t>(state >> 16);
        }
        return out;
    }

    // What the fresh pipe of Utils makes of the bytes.
    Bytes PipeDeflate(const Bytes& in)
    {
        Utils::ByteArray out(16);
        ByteArrBiStream sink(out);
        Utils::ZlibDeflate deflate(sink, 8192);
        // The stream has to be finished within this call, since the callers use the result as a
        // complete stream.
        deflate.Add(in.data(), static_cast<int>(in.size()), true);
        return ToBytes(out);
    }

    // Gives the message of the ZlibException, or a fixed text when the stream inflates, so that a
    // missing failure shows up as a readable mismatch. Other exception types are not caught and
    // fail the test by themselves.
    std::string DecompressError(const Bytes& stream)
    {
        try
        {
            ZlipDecompress(stream.empty() ? Utils::ByteArray() : ToArray(stream));
        }
        catch (const Utils::ZlibException& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "no exception";
    }

    // 1023/1024 and 8191/8192/8193 sit on both sides of round sizes, where an off-by-one in block
    // handling would show; 8192 is also the number PipeDeflate hands to its stream.
    const std::size_t c_sizes[] = {1, 2, 100, 1023, 1024, 8191, 8192, 8193, 65536, 300000};

    TEST(ZlipCompress, ReusedStreamGivesThePipesBytesAndInflatesBack)
    {
        // Twice in a row on one thread: the second call runs on the reset state.
        for (int round = 0; round < 2; ++round)
        {
            for (bool compressible : {true, false})
            {
                for (std::size_t size : c_sizes)
                {
                    const Bytes in = Payload(size, compressible);
                    const Utils::ByteArray z = ZlipCompress(in.data(), in.size());
                    // Equality of the compressed bytes is stricter than a round trip: state left
                    // over from an earlier size could still give a valid stream, but a different
                    // one.
                    EXPECT_EQ(PipeDeflate(in), ToBytes(z)) << size << (compressible ? " text" : " noise");
                    EXPECT_EQ(in, ToBytes(ZlipDecompress(z))) << size << (compressible ? " text" : " noise");
                }
            }
        }
    }

    TEST(ZlipCompress, ThreadsKeepTheirOwnState)
    {
        const Bytes a = Payload(70000, true);
        const Bytes b = Payload(70000, false);
        // The expected streams are made before the threads start, so the threads only read them.
        const Bytes za = PipeDeflate(a);
        const Bytes zb = PipeDeflate(b);
        bool okA = true;
        bool okB = true;
        // Results are gathered in a flag that stays false after the first mismatch. Each thread
        // gets its own flag, and the test reads both only after the joins, so no locking is
        // needed.
        auto run = [](const Bytes& in, const Bytes& expected, bool& ok) {
            for (int i = 0; i < 30; ++i)
            {
                const Utils::ByteArray z = ZlipCompress(in.data(), in.size());
                ok = ok && ToBytes(z) == expected && ToBytes(ZlipDecompress(z)) == in;
            }
        };
        // std::thread copies its arguments unless they are wrapped; std::ref is what lets the
        // lambda write to okA itself. The locals outlive the threads because both are joined
        // below.
        std::thread ta(run, std::cref(a), std::cref(za), std::ref(okA));
        std::thread tb(run, std::cref(b), std::cref(zb), std::ref(okB));
        ta.join();
        tb.join();
        EXPECT_TRUE(okA);
        EXPECT_TRUE(okB);
    }

    TEST(ZlipCompress, CapacityAndGrowthFlag)
    {
        const Bytes in = Payload(20000, false);
        // Starts as true so that the check below proves that the call writes the flag even when
        // nothing grew.
        bool grown = true;
        const Utils::ByteArray z = ZlipCompress(in.data(), in.size(), boost::none, &grown);
        EXPECT_FALSE(grown);  // 1.5 times the input holds any deflate output of noise
        // For 20000 bytes of input the default capacity is 30000.
        EXPECT_EQ(in.size() + in.size() / 2, z.Capacity());

        // A capacity of 16 is far too small for this noise, so the output has to grow; that may
        // change the flag but not the bytes.
        const Utils::ByteArray small = ZlipCompress(in.data(), in.size(), std::size_t(16), &grown);
        EXPECT_TRUE(grown);
        EXPECT_EQ(ToBytes(z), ToBytes(small));

        // The flag still holds true from the call before, so a false here was written by this
        // call.
        const Utils::ByteArray back = ZlipDecompress(z, boost::none, &grown);
        EXPECT_FALSE(grown);
        EXPECT_EQ(in.size(), back.Capacity());
        const Utils::ByteArray tight = ZlipDecompress(z, std::size_t(1), &grown);
        EXPECT_TRUE(grown);
        EXPECT_EQ(in, ToBytes(tight));
    }

    // Without a capacity the output is exactly as large as the payload, whatever came before on the
    // thread: larger and smaller payloads (above and below the block the thread keeps, highly
    // compressible so that the old sizing from the input was far off), and a failed stream.
    TEST(ZlipDecompress, DefaultOutputIsExactlySizedAcrossPayloadsOfTheThread)
    {
        // The order of the rows matters, as they share one thread: a small payload follows a large
        // one and the reverse, and each corrupt row is followed by a sound one that must not see
        // its leftovers.
        const struct
        {
            std::size_t size;
            bool compressible;
            bool corrupt;  // the last byte (of the checksum) flipped
        } cases[] = {{1, true, false},          {70000, true, false},     {100, false, false},
                     {600 * 1024, true, false}, {5000, true, true},       {64 * 1024, true, false},
                     {3000, false, false},      {300 * 1024, false, true}, {200, true, false}};
        for (const auto& c : cases)
        {
            const Bytes in = Payload(c.size, c.compressible);
            Bytes z = ToBytes(ZlipCompress(in.data(), in.size()));
            if (c.corrupt)
            {
                // The checksum comes last in the stream, so this failure is found only after the
                // whole payload has been inflated, when the most state is left behind.
                z.back() ^= 1;
                EXPECT_EQ("inflate error", DecompressError(z)) << c.size;
                continue;
            }
            const Utils::ByteArray back = ZlipDecompress(ToArray(z));
            EXPECT_EQ(in, ToBytes(back)) << c.size;
            EXPECT_EQ(in.size(), back.Capacity()) << c.size;
        }
    }

    TEST(ZlipDecompress, CutCorruptAndEmptyStreamsAreErrors)
    {
        const Bytes in = Payload(5000, true);
        const Bytes z = PipeDeflate(in);
        EXPECT_EQ("ZlibInflate is not completed!", DecompressError({}));
        // Covers each proper prefix, including cuts inside the four checksum bytes, where the
        // payload is complete but the stream is not.
        for (std::size_t cut = 1; cut < z.size(); ++cut)
        {
            EXPECT_EQ("ZlibInflate is not completed!", DecompressError(Bytes(z.begin(), z.begin() + cut))) << cut;
        }
        Bytes badHeader = z;
        // The low four bits of the first byte name the method: 8 is deflate, here they are 7.
        badHeader[0] = 0x77;  // not a zlib header
        EXPECT_EQ("inflate error", DecompressError(badHeader));
        Bytes badSum = z;
        badSum.back() ^= 0x55;  // Adler-32 trailer
        EXPECT_EQ("inflate error", DecompressError(badSum));
        EXPECT_EQ("inflate error", DecompressError(Bytes(100, 0xFF)));

        // The thread's state is reset after each failure: a sound stream still inflates.
        EXPECT_EQ(in, ToBytes(ZlipDecompress(ToArray(z))));
        // Bytes behind the end of the stream are not looked at.
        Bytes trailing = z;
        trailing.insert(trailing.end(), {1, 2, 3});
        EXPECT_EQ(in, ToBytes(ZlipDecompress(ToArray(trailing))));
    }

    TEST(ZlipDecompress, OutputIsBoundedAndSoIsThePreAllocation)
    {
        // A single repeated byte keeps the stream small, which the assertion below makes sure of:
        // a short input must not be able to force a huge output.
        const Bytes atLimit(c_zlipMaxInflatedSize, 'a');
        const Utils::ByteArray z = ZlipCompress(atLimit.data(), atLimit.size());
        ASSERT_LT(z.Size(), 64u * 1024u);
        // The requested capacity is only a wish. Taken literally, SIZE_MAX could not be allocated,
        // so it has to be cut to the limit first.
        const Utils::ByteArray back = ZlipDecompress(z, std::size_t(SIZE_MAX));
        EXPECT_EQ(c_zlipMaxInflatedSize, back.Size());
        EXPECT_LE(back.Capacity(), c_zlipMaxInflatedSize);

        // The limit is inclusive: the payload above of exactly that size passes, and one byte more
        // fails.
        const Bytes over(c_zlipMaxInflatedSize + 1, 'a');
        EXPECT_EQ("inflate output exceeds the limit of " + std::to_string(c_zlipMaxInflatedSize) + " bytes",
                  DecompressError(ToBytes(ZlipCompress(over.data(), over.size()))));
    }

    TEST(ByteArrBiStream, AppendsAndDoublesUpToItsCap)
    {
        Utils::ByteArray out;
        ByteArrBiStream sink(out, 40);
        sink.Write(static_cast<unsigned char>('a'));
        EXPECT_EQ(1u, out.Capacity());
        // The first allocation does not count as a move, as there were no earlier contents to
        // relocate.
        EXPECT_FALSE(sink.Moved());
        // Needs 1 + 3 = 4 bytes, while doubling the capacity of 1 would give only 2.
        sink.Write("bcd", 3);
        EXPECT_TRUE(sink.Moved());
        EXPECT_EQ(4u, out.Capacity());
        sink.Write("efghijklmnopqrstuvwxyz", 22);
        EXPECT_EQ(26u, out.Capacity());  // the need beats the doubling
        // Needs 27 bytes; doubling 26 would give 52, which the cap cuts to 40.
        sink.Write("0", 1);
        EXPECT_EQ(40u, out.Capacity());  // doubling stops at the cap
        sink.Write("123456789012345678901234", 24);  // past the cap: exactly what is needed
        EXPECT_EQ(51u, out.Capacity());
        EXPECT_EQ("abcdefghijklmnopqrstuvwxyz0123456789012345678901234",
                  std::string(reinterpret_cast<const char*>(out.GetConstData()), out.Size()));
    }

    // The two calls break one half of the condition each: a valid pointer with size 0, then a null
    // pointer with size 1. EXPECT_EXIT runs the call in a child process, so the SIGTERM does not
    // end the test program.
    TEST(ZlipCompressDeathTest, EmptyInputIsOurOwnMisuse)
    {
        const char byte = 'x';
        EXPECT_EXIT(ZlipCompress(&byte, 0), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("pData && (dataSize > 0)")));
        EXPECT_EXIT(ZlipCompress(nullptr, 1), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("pData && (dataSize > 0)")));
    }

    // ---------------------------------------------------------------- payload in a Data

    class TunnelPayload : public testing::Test
    {
    protected:
        TunnelPayload() : m_log(OxLogV2::RootNode(), "TunnelPayloadTest", true) {}

        OxLogV2::Log m_log;
    };

    TEST_F(TunnelPayload, ThresholdDecidesTheField)
    {
        using PelionVdi::Common::PayloadToData;
        struct Case
        {
            std::wstring payload;
            // Compared with the length in UTF-8 bytes, not in characters. With -1 even the 1 MiB
            // row stays plain; with 0 the length rules nothing out and only the size of the stream
            // decides.
            std::int32_t threshold;
            bool compressed;
        };
        // compressed: deflated at or above the threshold, and only when the stream is smaller.
        const Case cases[] = {
            {std::wstring(1023, L'a'), 1024, false},
            {std::wstring(1024, L'a'), 1024, true},
            {std::wstring(512, L'\u00e9'), 1024, true},   // 1024 UTF-8 bytes
            {std::wstring(511, L'\u00e9') + L"a", 1024, false},  // 1023 bytes
            {std::wstring(1024 * 1024, L'a'), -1, false},
            {std::wstring(100, L'a'), 0, true},
            {L"a", 0, false},  // the stream would be larger
            {L"", 0, false},  // nothing to deflate: sent empty and plain
            {L"", 1024, false},
            {L"abc", 3, false},  // the stream would be larger
            {L"abc", 4, false},
            {L"0123456789abcdefghij", 0, false},  // nothing repeats: the stream would be larger
            {std::wstring(20, L'x'), 0, true},
        };
        for (const Case& c : cases)
        {
            const PelionVdi::VirtChTunnel::Data d = PayloadToData(PelionVdiTest::Utf8(c.payload), 77, c.threshold, m_log);
            const std::string utf8 = Utils::WstringToUtf8(c.payload);
            const std::string label = std::to_string(utf8.size()) + " bytes, threshold " + std::to_string(c.threshold);
            EXPECT_EQ(77, d.m_id) << label;
            // At most one of the two fields may be filled, because the receiver tells the forms
            // apart by looking at which one is.
            if (c.compressed)
            {
                EXPECT_TRUE(d.m_strData.empty()) << label;
                EXPECT_EQ(Bytes(utf8.begin(), utf8.end()), ToBytes(ZlipDecompress(d.m_binData))) << label;
            }
            else
            {
                EXPECT_EQ(utf8, d.m_strData) << label;
                EXPECT_TRUE(d.m_binData.IsEmpty()) << label;
            }
            EXPECT_EQ(c.payload, PelionVdiTest::Wide(PelionVdi::Common::DataToPayload(d, m_log))) << label;
        }
    }

    TEST_F(TunnelPayload, ReceiverLooksAtTheFilledField)
    {
        using PelionVdi::Common::DataToPayload;
        PelionVdi::VirtChTunnel::Data d;
        EXPECT_EQ(L"", PelionVdiTest::Wide(DataToPayload(d, m_log)));
        d.m_binData = Utils::ByteArray(std::string("not a zlib stream"));
        d.m_strData = "abc";
        EXPECT_EQ(L"abc", PelionVdiTest::Wide(DataToPayload(d, m_log)));  // m_binData is not looked at
        // With the text field empty the receiver turns to m_binData, and the same bytes that were
        // ignored above now make it throw.
        d.m_strData.clear();
        EXPECT_THROW(DataToPayload(d, m_log), Utils::ZlibException);

        // Three Cyrillic letters of two bytes each and four ASCII characters: 10 bytes that must
        // come back as 7 wide characters.
        const std::string text = "\xD0\x9F\xD1\x80\xD0\xB8 64K";
        d.m_binData = ZlipCompress(text.data(), text.size());
        EXPECT_EQ(L"\u041f\u0440\u0438 64K", PelionVdiTest::Wide(DataToPayload(d, m_log)));
        // The bytes themselves go on, whatever they are.
        const std::string bad = "a\xC3 \xFF";
        d.m_binData = ZlipCompress(bad.data(), bad.size());
        // Compared as bytes, because a conversion to wide text could hide a change: 0xC3 lacks its
        // continuation byte and 0xFF never occurs in UTF-8.
        EXPECT_EQ(Bytes(bad.begin(), bad.end()), ToBytes(DataToPayload(d, m_log)));

        // The inflate limit has to hold on the receiving path too, where the size of the stream
        // says little about the size of its contents.
        const Bytes bomb(c_zlipMaxInflatedSize + 1, ' ');
        d.m_binData = ZlipCompress(bomb.data(), bomb.size());
        EXPECT_THROW(DataToPayload(d, m_log), Utils::ZlibException);
    }

    TEST_F(TunnelPayload, APayloadThatDoesNotShrinkIsLoggedAsSentPlain)
    {
        // The capture has to exist before the call whose log lines are examined.
        const auto capture = OxLogV2Test::CaptureAll();
        const PelionVdi::VirtChTunnel::Data d =
            PelionVdi::Common::PayloadToData(PelionVdiTest::Utf8(L"0123456789"), 1, 10, m_log);
        ASSERT_EQ("0123456789", d.m_strData);
        const std::wstring tail = L", sent uncompressed";
        bool found = false;
        for (const std::wstring& text : capture->m_texts)
        {
            // The leading '|' keeps a "decompression" line from matching. The length check comes
            // before the subtraction, which would otherwise wrap around for texts shorter than the
            // tail. The stream's own size is left open.
            found = found || (text.find(L"|compression 10 -> ") != std::wstring::npos && text.size() > tail.size() &&
                              text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
        }
        EXPECT_TRUE(found);
    }

    TEST_F(TunnelPayload, SixtyFourKilobytesRoundTripAndAreLogged)
    {
        const auto capture = OxLogV2Test::CaptureAll();
        std::wstring payload;
        for (int i = 0; payload.size() < 64 * 1024; ++i)
        {
            payload += L"{\"seq\":" + std::to_wstring(i) + L",\"kind\":\"rtp\"},";
        }
        // The loop stops at or just past 65536 characters and this cuts the excess. The text is
        // pure ASCII, so characters and UTF-8 bytes agree and the log must say 65536.
        payload.resize(64 * 1024);
        const PelionVdi::VirtChTunnel::Data d =
            PelionVdi::Common::PayloadToData(PelionVdiTest::Utf8(payload), 1, 1024, m_log);
        ASSERT_FALSE(d.m_binData.IsEmpty());
        // This call also produces the decompression line that the last check looks for.
        EXPECT_EQ(payload, PelionVdiTest::Wide(PelionVdi::Common::DataToPayload(d, m_log)));

        const std::wstring size = std::to_wstring(d.m_binData.Size());
        wchar_t ratio[32];
        // The share of the original size in percent with one decimal: a stream of 16384 bytes
        // would read 25.0.
        std::swprintf(ratio, 32, L"%.1f", static_cast<double>(d.m_binData.Size()) * 100.0 / 65536.0);
        // The expected text ends at "in " because the duration after it differs from run to run.
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"compression 65536 -> " + size + L" (" + ratio + L"%) in "));
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"decompression " + size + L" -> 65536 in "));
    }
}  // namespace ZlipCompressTest
