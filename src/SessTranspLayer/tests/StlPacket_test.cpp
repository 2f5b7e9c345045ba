/*
 * Checks how packets become bytes and how a stream of bytes becomes packets again. Frames come
 * from fixed examples, from the serializer, or from a hand-built header whose fields may lie while
 * its CRC is right. Streams made of them are fed to a reader in pieces, and after each piece
 * frames are taken until a result brings neither a packet nor dropped bytes. What was read,
 * dropped and left buffered is then compared, and it must not depend on where the stream was cut.
 * The last test provokes the assertions in child processes.
 */
#include "SessTranspLayer/StlPacket.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/TestHelpers.h"
#include "Utils/RawCRC32.h"

namespace
{
    using SessTranspLayer::ParseResult;
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;

    using Bytes = std::vector<std::uint8_t>;

    // The worked examples: a cmdPing frame (source id 1, session 2, packet 5) and a cmdData frame of
    // the same session (packet 6) carrying "abc".
    const Bytes c_stlPingFrame = {
        0x45, 0x00, 0x6F, 0xA9,                          // signature
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source id: 1
        0x00, 0x00, 0x00, 0x02,                          // session id: 2
        0x00, 0x05,                                      // packet number: 5
        0x00, 0x04,                                      // command: cmdPing
        0x00, 0x00, 0x00, 0x00,                          // payload size: 0
        0x00, 0x00, 0x00, 0x00,                          // payload CRC: none
        0x73, 0x4D, 0x47, 0x58,                          // header CRC
    };
    // The header takes 32 bytes and the payload starts at offset 32, 35 bytes in all. Tests below
    // damage this frame by offset: 12 is the first byte of the session id and 33 the second byte
    // of the payload.
    const Bytes c_stlDataFrame = {
        0x45, 0x00, 0x6F, 0xA9,                          // signature
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source id: 1
        0x00, 0x00, 0x00, 0x02,                          // session id: 2
        0x00, 0x06,                                      // packet number: 6
        0x00, 0x06,                                      // command: cmdData
        0x00, 0x00, 0x00, 0x03,                          // payload size: 3
        0x35, 0x24, 0x41, 0xC2,                          // payload CRC
        0xE7, 0x40, 0x48, 0x78,                          // header CRC
        0x61, 0x62, 0x63,                                // payload: abc
    };

    Utils::ByteArray StlBytes(const Bytes& bytes)
    {
        return Utils::ByteArray(bytes.data(), bytes.size());
    }

    // An empty array returns early, so its data pointer is not used.
    Bytes StlToBytes(const Utils::ByteArray& array)
    {
        return array.IsEmpty() ? Bytes() : Bytes(array.GetConstData(), array.GetConstData() + array.Size());
    }

    Bytes Cat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    // The source id is fixed at 7. Size and CRCs come from the serializer and agree with the
    // payload; RawFrame is for frames where they should not.
    Bytes Frame(std::uint32_t session, std::uint16_t num, StlCmd::Value cmd, const Bytes& payload = Bytes())
    {
        return StlToBytes(StlPacketSerializer::Serialize(StlPacket(7, session, num, cmd, StlBytes(payload))));
    }

    // A frame with a valid header CRC whatever its other fields say.
    Bytes RawFrame(std::uint16_t cmd, std::uint32_t announcedSize, std::uint32_t payloadCrc, const Bytes& payload)
    {
        // The first 18 bytes: signature, source id 9, session id 1, packet number 0. Command, size
        // and payload CRC follow, which brings the header to 28 bytes.
        Bytes f = {0x45, 0x00, 0x6F, 0xA9, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0};
        const std::uint32_t fields[] = {cmd, announcedSize, payloadCrc};
        f.push_back(static_cast<std::uint8_t>(cmd >> 8));
        f.push_back(static_cast<std::uint8_t>(cmd));
        // Both fields go out high byte first: 0x12345678 becomes 12 34 56 78. The size is written
        // as given and not compared with the payload, so a frame can announce more than it
        // carries.
        for (std::uint32_t v : {fields[1], fields[2]})
        {
            for (int shift = 24; shift >= 0; shift -= 8)
            {
                f.push_back(static_cast<std::uint8_t>(v >> shift));
            }
        }
        // The header CRC covers the 28 bytes before it, so it has to be computed once they are all
        // in place and before the payload is added.
        const std::uint32_t crc = Utils::UpdateCRC32(f.data(), 28, 0xFFFFFFFF, true);
        for (int shift = 24; shift >= 0; shift -= 8)
        {
            f.push_back(static_cast<std::uint8_t>(crc >> shift));
        }
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }

    // What a reader made of a stream: the frames in order (log text and payload), every byte
    // dropped, and what is still buffered at the end.
    struct StlReadLog
    {
        // The expected values below are brace-initialized in this member order: {{}, 7, 3} means
        // no frames, 7 bytes dropped, 3 still buffered.
        std::vector<std::string> frames;
        std::size_t discarded = 0;
        std::size_t buffered = 0;
    };

    // ToLogString leaves out the source id and the payload bytes, so they are added here;
    // otherwise a frame with the wrong content could compare equal.
    std::string Describe(const StlPacket& p)
    {
        std::string text = p.ToLogString() + " src:" + std::to_string(p.m_srcId) + " [";
        text += p.m_data.ToString(0, 0) + "]";
        return text;
    }

    // Feeds the pieces in order, taking every frame after each piece.
    StlReadLog ReadPieces(const Bytes& stream, const std::vector<std::size_t>& cuts,
                          std::size_t maxFrame = StlPacketSerializer::c_defaultMaxFrameSize)
    {
        StlPacketSerializer reader(maxFrame);
        StlReadLog log;
        std::size_t from = 0;
        // Cuts are offsets into the stream in ascending order. The stream's end is added as the
        // last one, so the bytes after the final cut are fed too, and no cuts at all means one
        // piece.
        std::vector<std::size_t> ends = cuts;
        ends.push_back(stream.size());
        for (std::size_t end : ends)
        {
            // AddData asserts on an empty piece, so a repeated offset or a cut at the very end is
            // skipped.
            if (end == from)
            {
                continue;
            }
            reader.AddData(Utils::ByteArray(stream.data() + from, end - from));
            from = end;
            // A result may carry dropped bytes without a packet, or both at once. Stopping at the
            // first result without a packet would miss those bytes in the count.
            for (ParseResult r = reader.NextFrame(); r.m_packet || r.m_discarded > 0; r = reader.NextFrame())
            {
                log.discarded += r.m_discarded;
                if (r.m_packet)
                {
                    log.frames.push_back(Describe(*r.m_packet));
                }
            }
        }
        log.buffered = reader.BufferedSize();
        return log;
    }

    // The stream whole, byte by byte and cut in two at every point must read the same.
    void ExpectSameAtEverySplit(const Bytes& stream, const StlReadLog& expected,
                                std::size_t maxFrame = StlPacketSerializer::c_defaultMaxFrameSize)
    {
        for (const auto& cuts : TestSupport::EverySplit(stream.size()))
        {
            const StlReadLog log = ReadPieces(stream, cuts, maxFrame);
            const std::string where = TestSupport::SplitName(cuts);
            EXPECT_EQ(expected.frames, log.frames) << where;
            EXPECT_EQ(expected.discarded, log.discarded) << where;
            EXPECT_EQ(expected.buffered, log.buffered) << where;
        }
    }

    const std::string c_pingText = "Cmd:cmdPing, SessionId:2, num:5, sz:0 src:1 []";
    const std::string c_dataText = "Cmd:cmdData, SessionId:2, num:6, sz:3 src:1 [61 62 63]";

    TEST(StlPacket, WorkedExamplesSerializeByteForByte)
    {
        const StlPacket ping(1, 2, 5, StlCmd::cmdPing, Utils::ByteArray());
        EXPECT_EQ(0u, ping.m_dataCrc);
        // A packet built for sending keeps 0 here. The header CRC appears only in the serialized
        // frame, as bytes 28 to 31.
        EXPECT_EQ(0u, ping.m_headerCrc);
        EXPECT_EQ(c_stlPingFrame, StlToBytes(StlPacketSerializer::Serialize(ping)));

        const Utils::ByteArray abc = StlBytes({0x61, 0x62, 0x63});
        const StlPacket data(1, 2, 6, StlCmd::cmdData, abc);
        EXPECT_EQ(0x352441C2u, data.m_dataCrc);
        EXPECT_EQ(abc.GetConstData(), data.m_data.GetConstData()) << "the payload is shared, not copied";
        EXPECT_EQ(c_stlDataFrame, StlToBytes(StlPacketSerializer::Serialize(data)));
        EXPECT_EQ("Cmd:cmdData, SessionId:2, num:6, sz:3", data.ToLogString());
    }

    TEST(StlPacket, ReaderRestoresEveryField)
    {
        StlPacketSerializer reader;
        reader.AddData(StlBytes(c_stlDataFrame));
        const ParseResult r = reader.NextFrame();
        ASSERT_TRUE(r.m_packet);
        EXPECT_EQ(0u, r.m_discarded);
        const StlPacket& p = *r.m_packet;
        EXPECT_EQ(StlPacket::c_signature, p.m_signature);
        EXPECT_EQ(1u, p.m_srcId);
        EXPECT_EQ(2u, p.m_sessionId);
        EXPECT_EQ(6u, p.m_packetNum);
        EXPECT_EQ(StlCmd::cmdData, p.m_cmd);
        EXPECT_EQ(3u, p.m_dataSize);
        EXPECT_EQ(0x352441C2u, p.m_dataCrc);
        // A packet that was read carries the header CRC from the wire: E7 40 48 78 is 0xE7404878.
        EXPECT_EQ(0xE7404878u, p.m_headerCrc);
        EXPECT_EQ(Bytes({0x61, 0x62, 0x63}), StlToBytes(p.m_data));
        EXPECT_FALSE(reader.HasBufferedBytes());
    }

    TEST(StlPacket, WideFieldsAndWrappedNumbersRoundTrip)
    {
        // The top bit is set in each numeric id, so a field cut short or sign-extended on the way
        // would change the text.
        const StlPacket sent(0xFEDCBA9876543210ull, 0xFFFFFFFFu, 0xFFFF, StlCmd::cmdDisconnected, Utils::ByteArray());
        const StlReadLog log = ReadPieces(StlToBytes(StlPacketSerializer::Serialize(sent)), {});
        ASSERT_EQ(1u, log.frames.size());
        EXPECT_EQ("Cmd:cmdDisconnected, SessionId:4294967295, num:65535, sz:0 src:18364758544493064720 []",
                  log.frames[0]);
    }

    // Each stream whole, byte by byte and cut at every point.
    TEST(StlPacket, StreamsReadTheSameHoweverTheyAreCut)
    {
        // The last 0x45 stands right before the frame's own 0x45, so the reader must drop one and
        // still see the signature that starts at the next byte.
        const Bytes garbage = {0x11, 0x45, 0x00, 0x22, 0x45};  // holds partial signatures
        Bytes badHeader = c_stlDataFrame;
        badHeader[12] ^= 0x01;  // session id changed: header CRC no longer fits
        Bytes badPayload = c_stlDataFrame;
        badPayload[33] = 0x00;  // payload changed: payload CRC no longer fits
        // A damaged frame whose payload hides a whole frame: the reader finds it.
        const Bytes inner = c_stlPingFrame;
        // The announced size is 34: 0xAA, the 32-byte ping and 0xBB. The header is valid but the
        // payload CRC is not, so only the damaged frame's own bytes count as dropped: 33 before
        // the ping and 1 after it, 66 - 32 = 34.
        const Bytes outer = RawFrame(6, static_cast<std::uint32_t>(inner.size() + 2), 0x12345678, Cat({{0xAA}, inner, {0xBB}}));
        // An unknown command is not damage: with both CRCs right the frame is delivered, and its
        // name falls back to the number.
        const Bytes unknownCmd = RawFrame(300, 0, 0, {});

        struct Case
        {
            const char* name;
            Bytes stream;
            StlReadLog expected;
        };
        // The signature is 4 bytes long, so the reader holds back the last 3 bytes when it finds
        // none: ten times 0x45 gives 7 dropped and 3 buffered. A started frame with a valid header
        // is held whole instead, here 34 of its 35 bytes.
        const std::vector<Case> cases = {
            {"ping", c_stlPingFrame, {{c_pingText}, 0, 0}},
            {"two frames", Cat({c_stlPingFrame, c_stlDataFrame}), {{c_pingText, c_dataText}, 0, 0}},
            {"garbage first", Cat({garbage, c_stlDataFrame}), {{c_dataText}, garbage.size(), 0}},
            {"bad header CRC", Cat({badHeader, c_stlPingFrame}), {{c_pingText}, badHeader.size(), 0}},
            {"bad payload CRC", Cat({badPayload, c_stlPingFrame}), {{c_pingText}, badPayload.size(), 0}},
            {"frame inside damage", Cat({outer, c_stlDataFrame}), {{c_pingText, c_dataText}, outer.size() - inner.size(), 0}},
            {"unknown command", unknownCmd, {{"Cmd:cmd#300, SessionId:1, num:0, sz:0 src:9 []"}, 0, 0}},
            {"no signature", Bytes(10, 0x45), {{}, 7, 3}},
            {"unfinished frame", Cat({c_stlPingFrame, Bytes(c_stlDataFrame.begin(), c_stlDataFrame.end() - 1)}),
             {{c_pingText}, 0, c_stlDataFrame.size() - 1}},
            {"signature at the end", Cat({c_stlPingFrame, Bytes{0x99, 0x45, 0x00, 0x6F}}), {{c_pingText}, 1, 3}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ExpectSameAtEverySplit(c.stream, c.expected);
        }
    }

    TEST(StlPacket, ShortStartsWaitWithoutLoss)
    {
        StlPacketSerializer reader;
        reader.AddData(StlBytes({0x45, 0x00, 0x6F}));
        ParseResult r = reader.NextFrame();
        EXPECT_FALSE(r.m_packet);
        EXPECT_EQ(0u, r.m_discarded);
        EXPECT_EQ(3u, reader.BufferedSize());

        // The signature completes across the pieces; so does the frame.
        reader.AddData(Utils::ByteArray(c_stlPingFrame.data() + 3, 20));
        r = reader.NextFrame();
        EXPECT_FALSE(r.m_packet);
        EXPECT_EQ(0u, r.m_discarded);
        reader.AddData(Utils::ByteArray(c_stlPingFrame.data() + 23, c_stlPingFrame.size() - 23));
        r = reader.NextFrame();
        ASSERT_TRUE(r.m_packet);
        EXPECT_EQ(0u, r.m_discarded);
        EXPECT_EQ(c_pingText, Describe(*r.m_packet));
    }

    TEST(StlPacket, ValidHeaderHoldsTheBufferUntilItsPayloadArrives)
    {
        StlPacketSerializer reader;
        // The full header and one payload byte. Asking twice shows that a call without a result
        // leaves the buffer as it was.
        reader.AddData(Utils::ByteArray(c_stlDataFrame.data(), 33));
        for (int i = 0; i < 2; ++i)
        {
            const ParseResult r = reader.NextFrame();
            EXPECT_FALSE(r.m_packet);
            EXPECT_EQ(0u, r.m_discarded);
            EXPECT_EQ(33u, reader.BufferedSize());
        }
        reader.AddData(Utils::ByteArray(c_stlDataFrame.data() + 33, 2));
        EXPECT_TRUE(reader.NextFrame().m_packet);
    }

    // The caller takes frames one at a time: it may stop after any of them and drop the rest.
    TEST(StlPacket, CallerMayStopMidBatchAndReset)
    {
        StlPacketSerializer reader;
        reader.AddData(StlBytes(Cat({c_stlPingFrame, c_stlDataFrame, Bytes(c_stlPingFrame.begin(), c_stlPingFrame.begin() + 10)})));
        ASSERT_TRUE(reader.NextFrame().m_packet);
        // Taking the 32-byte ping leaves the data frame and the 10-byte start of another, 35 + 10
        // = 45.
        EXPECT_EQ(c_stlDataFrame.size() + 10, reader.BufferedSize());

        reader.Reset();
        EXPECT_FALSE(reader.HasBufferedBytes());
        // Bytes thrown away by Reset are not reported as discarded later; that count covers only
        // what the reader itself skipped.
        const ParseResult none = reader.NextFrame();
        EXPECT_FALSE(none.m_packet);
        EXPECT_EQ(0u, none.m_discarded);

        // The rest of the dropped partial frame is garbage to the next session's stream.
        reader.AddData(Utils::ByteArray(c_stlPingFrame.data() + 10, c_stlPingFrame.size() - 10));
        reader.AddData(StlBytes(c_stlDataFrame));
        const ParseResult next = reader.NextFrame();
        ASSERT_TRUE(next.m_packet);
        EXPECT_EQ(c_dataText, Describe(*next.m_packet));
        // The 22 left-over bytes hold no signature. They are reported in the same result as the
        // data frame behind them.
        EXPECT_EQ(c_stlPingFrame.size() - 10, next.m_discarded);
    }

    // Every discard point is reported with the frame behind it.
    TEST(StlPacket, DiscardsAreReportedWhereTheyHappen)
    {
        Bytes badHeader = c_stlPingFrame;
        // The last byte of the header CRC is flipped, so the frame is refused although its other
        // fields are intact.
        badHeader[31] ^= 0xFF;
        StlPacketSerializer reader;
        reader.AddData(StlBytes(Cat({c_stlPingFrame, {0x01, 0x02}, c_stlDataFrame, badHeader})));
        std::vector<std::pair<std::size_t, bool>> steps;
        for (ParseResult r = reader.NextFrame(); r.m_packet || r.m_discarded > 0; r = reader.NextFrame())
        {
            steps.emplace_back(r.m_discarded, static_cast<bool>(r.m_packet));
        }
        // The final step has no packet: of the 32 damaged bytes 29 are dropped, and the last 3
        // stay because a signature could begin there.
        const std::vector<std::pair<std::size_t, bool>> expected = {{0, true}, {2, true}, {badHeader.size() - 3, false}};
        EXPECT_EQ(expected, steps);
        EXPECT_EQ(3u, reader.BufferedSize());
    }

    TEST(StlPacket, FrameLongerThanTheCapIsDamage)
    {
        const Bytes payload(100, 0x5A);
        // 32 + 100 = 132 bytes. The cap applies to the whole frame, header included.
        const Bytes big = Frame(1, 0, StlCmd::cmdData, payload);
        // A cap of exactly the frame's length takes it; one byte less refuses it.
        EXPECT_EQ(1u, ReadPieces(big, {}, big.size()).frames.size());
        ExpectSameAtEverySplit(Cat({big, c_stlPingFrame}), {{c_pingText}, big.size(), 0}, big.size() - 1);

        // A header announcing 4 GiB is refused as soon as the header is there: nothing waits for it.
        const Bytes huge = RawFrame(6, 0xFFFFFFFFu, 0, {});
        const StlReadLog log = ReadPieces(huge, {});
        EXPECT_TRUE(log.frames.empty());
        EXPECT_EQ(huge.size() - 3, log.discarded);
    }

    // Payloads longer than the reader's CRC checkpoint spacing, behind other bytes, in odd pieces.
    TEST(StlPacket, LongPayloadsCheckedInPieces)
    {
        Bytes payload(70000);
        for (std::size_t i = 0; i < payload.size(); ++i)
        {
            // i * 7 alone repeats every 256 bytes; the shifted term changes every 512, so bytes
            // taken from the wrong block do not match. Neighbours differ by 7 or 8 modulo 256, so
            // the signature cannot occur by chance inside a payload.
            payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
        }
        const Bytes first = Frame(3, 1, StlCmd::cmdData, payload);
        const Bytes second = Frame(3, 2, StlCmd::cmdData, Bytes(payload.rbegin(), payload.rend()));
        Bytes damaged = Frame(3, 3, StlCmd::cmdData, payload);
        // Offset 40000 lies in the payload, so the header stays valid. The damage shows only
        // through the payload CRC, once all 70000 bytes are there.
        damaged[40000] ^= 0x04;
        const Bytes stream = Cat({{0x00, 0x01, 0x02}, first, damaged, second, c_stlPingFrame});
        // The stream is 210131 bytes long. Cuts fall inside payloads and also just past a header:
        // 140100 is one payload byte into the second good frame, which starts at 140067.
        for (const std::vector<std::size_t>& cuts :
             {std::vector<std::size_t>{}, {5000, 9000, 70000, 70100, 150000}, {1, 4097, 8193, 140100, 210000}})
        {
            const StlReadLog log = ReadPieces(stream, cuts);
            ASSERT_EQ(3u, log.frames.size());
            EXPECT_NE(std::string::npos, log.frames[0].find("num:1, sz:70000"));
            EXPECT_NE(std::string::npos, log.frames[1].find("num:2, sz:70000"));
            EXPECT_EQ(c_pingText, log.frames[2]);
            // The 3 leading bytes and the whole damaged frame, 3 + 70032 = 70035.
            EXPECT_EQ(3 + damaged.size(), log.discarded);
        }
    }

    TEST(StlPacket, CommandNamesForLogs)
    {
        EXPECT_EQ("cmdConnect", SessTranspLayer::StlCmdName(0));
        EXPECT_EQ("nonInitialize", SessTranspLayer::StlCmdName(7));
        // 7 is still a named command; 8 and the largest 16-bit value show the numeric form.
        EXPECT_EQ("cmd#8", SessTranspLayer::StlCmdName(8));
        EXPECT_EQ("cmd#65535", SessTranspLayer::StlCmdName(65535));
    }

    TEST(StlPacketDeathTest, MisuseIsAHardAssertion)
    {
        StlPacketSerializer reader;
        // The statement runs in a child process, so the abort does not end the test run and this
        // process's reader is unchanged. ByteArray(16) still counts as empty, which is what the
        // assertion catches.
        EXPECT_EXIT(reader.AddData(Utils::ByteArray(16)), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("!data.IsEmpty()")));
        StlPacket p(1, 2, 3, StlCmd::cmdData, StlBytes({1, 2}));
        // The packet holds 2 bytes but now claims 3. Serialize checks this, since a wrong size
        // would make a reader misjudge where the frame ends.
        p.m_dataSize = 3;
        EXPECT_EXIT(StlPacketSerializer::Serialize(p), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("p.m_data.Size() == p.m_dataSize")));
        // One byte less than a header: no frame could ever fit under such a cap, so the
        // constructor refuses it.
        EXPECT_EXIT(StlPacketSerializer(31), testing::KilledBySignal(SIGTERM), "Aborted!");
    }
}  // namespace
