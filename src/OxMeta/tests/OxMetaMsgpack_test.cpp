/*
 * Fixes the msgpack wire format of OxMeta objects byte by byte and checks that reading is its
 * strict inverse. The writer tests compare bodies as hex text, first for single fields wrapped in
 * One<T>, then for real messages, and then for arrays in different states of size, room and
 * sharing. The reader tests feed handmade hex and check the value or the exact error, with special
 * care for damaged counts. The round trips at the end join both directions. Small helpers turn
 * objects into hex and hex into objects, so most cases are rows of a table.
 */
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "MediaBridgeControl/DataTypes.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "OxMeta/tests/OxMetaTestTypes.h"
#include "OxMeta/tests/TestPacket.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "Utils/StringUtils.h"

using namespace OxMetaTest;
using OxMeta::OxMetaMsgpackSerializer;
namespace Mbc = MediaBridgeControl;
namespace Tunnel = PelionVdi::VirtChTunnel;

namespace
{
    // Serialises into a null array, so the returned hex is the body alone: pairs of digits
    // separated by one space, as in "0A A0".
    std::string Body(const OxMeta::ObjectBase& obj)
    {
        Utils::ByteArray out;
        OxMetaMsgpackSerializer::Serialize(obj, out);
        return ToHex(out);
    }

    template <class T>
    std::string BodyOf(const T& value)
    {
        // One<T> has the value as its single field, so the text is the field's code item followed
        // by the value, or just the inlined fields when T is itself an object.
        return Body(One<T>(value));
    }

    Utils::ByteArray Bytes(std::size_t n, Platform::byte value) { return Utils::ByteArray(n, value); }

    struct WriteCase
    {
        const char* m_what;
        // A function rather than a finished string, so the body is built inside the loop under its
        // SCOPED_TRACE and a failure names its case.
        std::function<std::string()> m_body;
        std::string m_hex;  // with "..." the body only has to start with the text in front of it
    };

    TEST(MsgpackWriter, EveryFieldKindIsWrittenByteExact)
    {
        // The lengths sit on the borders of the raw header forms: 31 still fits the one-byte
        // header (A0 + 31 = BF), 32 needs DA with a 16-bit length, and 65536 needs DB with a
        // 32-bit length.
        const std::string c_31(31, 'x');
        const std::string c_32(32, 'x');
        const std::string c_64k(65536, 'x');
        // In a row for a plain field, the first byte is the field's code and the rest its value in
        // the shortest msgpack form. For example uint8 200 is above 127 and so becomes CC C8,
        // while 5 is its own single byte. Signed values that are not negative take the unsigned
        // forms: int64 300 gives CD 01 2C.
        const WriteCase cases[] = {
            {"false", [] { return BodyOf(false); }, "00 00"},
            {"true", [] { return BodyOf(true); }, "00 01"},
            {"uint8 5", [] { return BodyOf<unsigned char>(5); }, "01 05"},
            {"uint8 200", [] { return BodyOf<unsigned char>(200); }, "01 CC C8"},
            {"int16 -200", [] { return BodyOf<short>(-200); }, "02 D1 FF 38"},
            {"int16 min", [] { return BodyOf<short>(-32768); }, "02 D1 80 00"},
            {"int32 127", [] { return BodyOf(127); }, "03 7F"},
            {"int32 128 takes the unsigned form", [] { return BodyOf(128); }, "03 CC 80"},
            {"int32 -32", [] { return BodyOf(-32); }, "03 E0"},
            {"int32 -33", [] { return BodyOf(-33); }, "03 D0 DF"},
            {"int32 -129", [] { return BodyOf(-129); }, "03 D1 FF 7F"},
            {"int32 70000", [] { return BodyOf(70000); }, "03 CE 00 01 11 70"},
            {"int32 min", [] { return BodyOf(std::numeric_limits<int>::min()); }, "03 D2 80 00 00 00"},
            {"int64 300", [] { return BodyOf(300L); }, "04 CD 01 2C"},
            {"int64 -100", [] { return BodyOf(-100L); }, "04 D0 9C"},
            {"int64 2^32", [] { return BodyOf(4294967296L); }, "04 CF 00 00 00 01 00 00 00 00"},
            {"int64 min", [] { return BodyOf(std::numeric_limits<long>::min()); }, "04 D3 80 00 00 00 00 00 00 00"},
            {"int64 -2^31-1", [] { return BodyOf(-2147483649L); }, "04 D3 FF FF FF FF 7F FF FF FF"},
            {"uint16 65535", [] { return BodyOf<unsigned short>(65535); }, "05 CD FF FF"},
            {"uint32 max", [] { return BodyOf(4294967295u); }, "06 CE FF FF FF FF"},
            {"uint64 max", [] { return BodyOf(18446744073709551615ul); }, "07 CF FF FF FF FF FF FF FF FF"},
            {"float 1.0", [] { return BodyOf(1.0f); }, "08 CA 3F 80 00 00"},
            {"float -2.5", [] { return BodyOf(-2.5f); }, "08 CA C0 20 00 00"},
            {"double 1.0", [] { return BodyOf(1.0); }, "09 CB 3F F0 00 00 00 00 00 00"},
            {"empty string", [] { return BodyOf(std::string()); }, "0A A0"},
            {"string abc", [] { return BodyOf(std::string("abc")); }, "0A A3 61 62 63"},
            {"31-byte string", [&] { return BodyOf(c_31); }, "0A BF 78..."},
            {"32-byte string", [&] { return BodyOf(c_32); }, "0A DA 00 20 78..."},
            {"65536-byte string", [&] { return BodyOf(c_64k); }, "0A DB 00 01 00 00 78..."},
            {"UTF-8 bytes unchanged", [] { return BodyOf(std::string("\xC3\xA9")); }, "0A A2 C3 A9"},
            {"empty wide string", [] { return BodyOf(std::wstring()); }, "0B 00"},
            {"wide string", [] { return BodyOf(std::wstring(L"h\u00E9\u0416")); }, "0B 03 68 CC E9 CD 04 16"},
            {"wide string beyond U+FFFF as surrogates", [] { return BodyOf(std::wstring(L"\U0001F600")); },
             "0B 02 CD D8 3D CD DE 00"},
            {"null byte array", [] { return BodyOf(Utils::ByteArray()); }, "0C 00"},
            {"empty byte array", [] { return BodyOf(Utils::ByteArray(8)); }, "0C 00"},
            {"byte array", [] { return BodyOf(FromHex("01 02 03")); }, "0C 03 A3 01 02 03"},
            {"byte array of 40", [] { return BodyOf(Bytes(40, 7)); }, "0C 28 DA 00 28 07..."},
            {"enum value -3", [] { return BodyOf(OxMeta::EnumValue(-3)); }, "0D FD"},
            {"smart enum writes its value, not its index",
             [] { return BodyOf(Colour(Colour::Green)); }, "0E 05"},
            {"empty array", [] { return BodyOf(std::vector<int>()); }, "0F 00"},
            {"array of ints", [] { return BodyOf(std::vector<int>{1, -1}); }, "0F 02 03 01 03 FF"},
            {"array of texts", [] { return BodyOf(std::vector<std::string>{"a", "bc"}); },
             "0F 02 0A A1 61 0A A2 62 63"},
            {"nested object inline, no code of its own",
             [] {
                 Inner inner;
                 // The expected bytes equal those of a plain string field "q": nothing on the wire
                 // marks where the nested object begins or ends.
                 inner.m_x = "q";
                 return BodyOf(inner);
             },
             "0A A1 71"},
            {"array of objects",
             [] {
                 std::vector<Inner> items(2);
                 // The second item keeps its empty string and still takes two bytes, 0A A0;
                 // default values are written, not left out.
                 items[0].m_x = "a";
                 return BodyOf(items);
             },
             "0F 02 0A A1 61 0A A0"},
            {"empty array of objects", [] { return BodyOf(std::vector<Inner>()); }, "0F 00"},
            {"object without fields", [] { return Body(Empty()); }, ""},
            {"nested object without fields", [] { return BodyOf(Empty()); }, ""},
        };
        for (const WriteCase& c : cases)
        {
            SCOPED_TRACE(c.m_what);
            const std::string body = c.m_body();
            // The position of the dots is also the length of the prefix to compare, since both
            // texts use the same spacing.
            const std::size_t dots = c.m_hex.find("...");
            if (dots == std::string::npos)
            {
                EXPECT_EQ(c.m_hex, body);
            }
            else
            {
                EXPECT_EQ(c.m_hex.substr(0, dots), body.substr(0, dots));
            }
        }
    }

    TEST(MsgpackWriter, LongRawItemsCarryEveryByte)
    {
        Utils::ByteArray out;
        OxMetaMsgpackSerializer::Serialize(One<std::string>(std::string(65536, 'x')), out);
        // Code byte and DB marker make 2, the 32-bit length makes 4, then the text follows.
        EXPECT_EQ(2u + 4u + 65536u, out.Size());
        // The prefix comparison in the table cannot see the end of a long body, so the last byte
        // is checked here.
        EXPECT_EQ('x', out[out.Size() - 1]);

        Utils::ByteArray bin;
        OxMetaMsgpackSerializer::Serialize(One<Utils::ByteArray>(Bytes(70000, 9)), bin);
        // 35 characters are 12 bytes (12 * 3 - 1). 70000 is hex 11170 and appears twice: first as
        // the announced length in an integer item, then in the raw header.
        EXPECT_EQ("0C CE 00 01 11 70 DB 00 01 11 70 09", ToHex(bin).substr(0, 35));
        // One code byte, five for the length item, five for the raw header, then the payload.
        EXPECT_EQ(1u + 5u + 5u + 70000u, bin.Size());
    }

    TEST(MsgpackWriter, TunnelAndControlMessagesMatchTheirDocumentedBodies)
    {
        Tunnel::Data data;
        data.m_id = 1;
        data.m_strData = "abc";
        data.m_binData = FromHex("01 02 03");
        // Three fields in sequence: 04 01 is the id, 0A A3 61 62 63 the text "abc", and 0C 03 A3
        // 01 02 03 the byte array with its length given twice.
        EXPECT_EQ("04 01 0A A3 61 62 63 0C 03 A3 01 02 03", Body(data));

        Tunnel::RemoteSideStatus status;
        status.m_connected = true;
        EXPECT_EQ("00 01", Body(status));
        EXPECT_EQ("00 00", Body(Mbc::GlobalState()));

        Mbc::ClientEvent event;
        event.m_sender = "x";
        event.m_type = Mbc::ClientEventType::DtmfDetected;
        event.m_data = {"a", "bc"};
        // After the sender come 0E 02 for the event type and 0F 02 for the array of two texts,
        // each of which repeats its own code 0A.
        EXPECT_EQ("0A A1 78 0E 02 0F 02 0A A1 61 0A A2 62 63", Body(event));

        Mbc::AudioDeviceList list;
        list.m_devices.resize(1);
        list.m_devices[0].m_pjName = L"p";
        list.m_devices[0].m_uiName = L"u";
        list.m_input = true;
        // 0F 01 announces one device, whose two wide strings follow inline; 00 01 is the flag and
        // 03 00 the default index.
        EXPECT_EQ("0F 01 0B 01 70 0B 01 75 00 01 03 00", Body(list));

        // Two nested devices with two empty wide strings each, which is why the same pair appears
        // four times.
        EXPECT_EQ("0B 00 0B 00 0B 00 0B 00", Body(Mbc::SetAudioDeviceRequest()));
        // Two untouched lists, each an empty array, a false flag and an int32 of 0.
        EXPECT_EQ("0F 00 00 00 03 00 0F 00 00 00 03 00", Body(Mbc::AudioDeviceListUpdate()));
        EXPECT_EQ("0A A0 0E 00 0F 00", Body(Mbc::ClientEvent()));

        Mbc::DevVolume volume;
        volume.m_deviceType = -1;
        volume.m_deviceName = L"d";
        volume.m_deviceVolume = 0.5f;
        // -1 fits the one-byte negative form FF, and 0.5 is 3F 00 00 00 as a big-endian float.
        EXPECT_EQ("03 FF 0B 01 64 08 CA 3F 00 00 00", Body(volume));
    }

    TEST(MsgpackWriter, AppendsBehindExistingBytesAndLeavesThemAlone)
    {
        Utils::ByteArray out(Bytes(25, 0xEE));
        // The copy is taken before writing, so the append has to leave what this second holder
        // sees unchanged.
        const Utils::ByteArray shared = out;
        Tunnel::RemoteSideStatus status;
        OxMetaMsgpackSerializer::Serialize(status, out);
        EXPECT_EQ(27u, out.Size());
        // The 25 old bytes must stand unchanged in front, followed by the two bytes of the status
        // body.
        EXPECT_EQ(ToHex(Bytes(25, 0xEE)) + " 00 00", ToHex(out));
        EXPECT_EQ(25u, shared.Size());  // the other holder of the block sees nothing of the body
    }

    TEST(MsgpackWriter, AllocatesTheBodyOnceAtItsExactSize)
    {
        // Mixes values whose encoded lengths differ widely, so that a size computed ahead of
        // writing is tested for short integers, long raw items, surrogate pairs and nested arrays
        // together.
        AllKinds all;
        all.m_s = std::string(300, 's');
        all.m_w = L"w\u0416\U0001F600";
        all.m_bytes = Bytes(70000, 1);
        all.m_ints = {-1, 200, -70000, 2147483647};
        all.m_inners.resize(3);
        all.m_i64 = -9000000000L;
        all.m_d = 0.25;
        Utils::ByteArray out;
        OxMetaMsgpackSerializer::Serialize(all, out);
        // Growing step by step would normally leave spare room; equal size and capacity show that
        // the block has exactly the size of the body.
        EXPECT_EQ(out.Size(), out.Capacity());

        Utils::ByteArray behind(Bytes(25, 0));
        OxMetaMsgpackSerializer::Serialize(all, behind);
        EXPECT_EQ(25 + out.Size(), behind.Size());
        // The second argument skips the 25 bytes in front, so the body must not depend on where in
        // the array it starts.
        EXPECT_EQ(ToHex(out), ToHex(behind, 25));
    }

    TEST(MsgpackWriter, AWalkWithTheProcessorLeavesTheWholeBodyInTheArray)
    {
        Tunnel::Data data;
        data.m_id = 1;
        data.m_strData = "abc";
        data.m_binData = FromHex("01 02 03");
        Utils::ByteArray out(Bytes(25, 0));
        // The three objects form a chain: the processor receives the callbacks of the walk, the
        // front passes each value to the encoding, and the serializer writes to the array. Each
        // holds a reference to the next, so they must be created in this order.
        OxMeta::MsgPackSerializer serializer(out);
        OxMeta::OxSerializer<OxMeta::MsgPackSerializer> front(serializer);
        OxMeta::OxMetaSerializationProcessor<OxMeta::OxSerializer<OxMeta::MsgPackSerializer>> processor(front);
        OxMeta::DispatchMeta(&data, processor, true);
        // The serializer is still alive here, so the bytes must have reached the array through the
        // Flush in the processor's End and not through a destructor.
        EXPECT_EQ("04 01 0A A3 61 62 63 0C 03 A3 01 02 03", ToHex(out, 25));
    }

    // The body as the processor writes it item by item straight into an array.
    std::string StreamedBody(const OxMeta::ObjectBase& obj)
    {
        Utils::ByteArray out;
        {
            // The inner block ends the serializer's life before the array is read.
            OxMeta::MsgPackSerializer serializer(out);
            OxMeta::OxSerializer<OxMeta::MsgPackSerializer> front(serializer);
            OxMeta::OxMetaSerializationProcessor<OxMeta::OxSerializer<OxMeta::MsgPackSerializer>> processor(front);
            // DispatchMeta takes a non-const object because the same walk also serves reading.
            // With the writing front the fields are only read, so casting the const away does not
            // change the object.
            OxMeta::DispatchMeta(const_cast<OxMeta::ObjectBase*>(&obj), processor, true);
        }
        return ToHex(out);
    }

    // Bodies of every size and mix of short and long items, into arrays in every state, are the streamed
    // body, and the array ends as an exact-growth append would leave it.
    TEST(MsgpackWriter, EveryBodyShapeIsWrittenLikeTheStreamedBodyIntoEveryArrayState)
    {
        // Held through the base class, so messages of different types can go through the same
        // checks below.
        std::vector<std::unique_ptr<OxMeta::ObjectBase>> bodies;
        // All fields at their defaults, which is the shortest body here: 04 00 0A A0 0C 00.
        bodies.push_back(std::make_unique<Tunnel::Data>());
        auto longMixed = std::make_unique<AllKinds>();
        // Puts raw items of 300, 127 and 128 bytes among short fields of many kinds, so long and
        // short pieces alternate within one body.
        longMixed->m_s = std::string(300, 's');
        longMixed->m_bytes = Bytes(127, 2);
        longMixed->m_inner.m_x = std::string(128, 'i');
        longMixed->m_ints = {1, -70000};
        bodies.push_back(std::move(longMixed));
        // More long raw items than are referred to; the rest still fits the buffer.
        bodies.push_back(std::make_unique<One<std::vector<std::string>>>(std::vector<std::string>(10, std::string(130, 'r'))));
        // Long raw items until the buffer overflows.
        bodies.push_back(std::make_unique<One<std::vector<std::string>>>(std::vector<std::string>(30, std::string(200, 'o'))));
        // Short items only, beyond the buffer.
        bodies.push_back(std::make_unique<One<std::vector<int>>>(std::vector<int>(1500, 70000)));
        auto bigPayload = std::make_unique<Tunnel::Data>();
        bigPayload->m_id = 77;
        // Two long raw items of very different size in one message, with short items in front of
        // and between them.
        bigPayload->m_strData = std::string(5000, 't');
        bigPayload->m_binData = Bytes(70000, 9);
        bodies.push_back(std::move(bigPayload));

        for (std::size_t i = 0; i < bodies.size(); ++i)
        {
            SCOPED_TRACE("body " + std::to_string(i));
            const std::string expected = StreamedBody(*bodies[i]);
            // n bytes print as 3n - 1 characters, so 6 bytes give 17 characters and (17 + 1) / 3 =
            // 6. An empty body also works out: 1 / 3 is 0.
            const std::size_t size = (expected.size() + 1) / 3;

            Utils::ByteArray fresh;
            OxMetaMsgpackSerializer::Serialize(*bodies[i], fresh);
            EXPECT_EQ(expected, ToHex(fresh));
            // Starting from a null array, the new block must be no larger than the body.
            EXPECT_EQ(size, fresh.Capacity());

            // Holds 3 bytes in a block with room for the body and 10 bytes more, so the append
            // needs no new block.
            Utils::ByteArray roomy(Bytes(3, 0xEE).GetConstData(), 3, 3 + size + 10);
            // Remembered before the call, to prove below that the block was neither moved nor
            // replaced.
            const Platform::byte* const block = roomy.GetConstData();
            OxMetaMsgpackSerializer::Serialize(*bodies[i], roomy);
            EXPECT_EQ("EE EE EE", ToHex(roomy).substr(0, 8));
            EXPECT_EQ(expected, ToHex(roomy, 3));
            EXPECT_EQ(block, roomy.GetConstData()) << "written into the spare room";
            // The unused 10 bytes of room must remain: an append that fits does not trim the
            // block.
            EXPECT_EQ(3 + size + 10, roomy.Capacity());

            // The room would be just enough, but the block now has a second holder. The result
            // must be complete, and the sharer must still read its own three bytes.
            Utils::ByteArray shared(Bytes(3, 0xEE).GetConstData(), 3, 3 + size);
            const Utils::ByteArray sharer = shared;
            OxMetaMsgpackSerializer::Serialize(*bodies[i], shared);
            EXPECT_EQ(expected, ToHex(shared, 3));
            EXPECT_EQ(3 + size, shared.Capacity());
            EXPECT_EQ("EE EE EE", ToHex(sharer));

            // No spare room at all: the array must grow, and to exactly the 3 old bytes plus the
            // body.
            Utils::ByteArray full(Bytes(3, 0xEE));
            OxMetaMsgpackSerializer::Serialize(*bodies[i], full);
            EXPECT_EQ(expected, ToHex(full, 3));
            EXPECT_EQ(3 + size, full.Capacity());
        }
    }

    // ---- reading

    enum class Outcome
    {
        Message,     // RUV::Exception with the given text
        TypeError,   // msgpack::type_error
        ParseError,  // msgpack::unpack_error "parse error"
        Conversion,  // SmartEnum::ConvertionException with the given text
    };

    // One faulty input and the error it must cause. The text in m_message is compared for the
    // outcomes Message and Conversion; for the other two it stays empty.
    struct ReadCase
    {
        const char* m_what;
        std::function<void(const Utils::ByteArray&)> m_read;
        std::string m_hex;
        Outcome m_outcome;
        std::string m_message;
    };

    template <class T>
    std::function<void(const Utils::ByteArray&)> Into()
    {
        // Creates a new T on each call, so no case sees values left by another. Wrapping the type
        // in a function lets one table hold cases for many types.
        return [](const Utils::ByteArray& body) {
            T obj;
            OxMetaMsgpackSerializer::Deserialize(obj, body);
        };
    }

    template <class T>
    std::function<void(const Utils::ByteArray&)> IntoOne()
    {
        return Into<One<T>>();
    }

    // The message carries the name from typeid, which is a single letter for built-in types: h is
    // unsigned char, s short, i int, l long, t unsigned short, j unsigned int, m unsigned long, f
    // float and d double.
    std::string NotEnough(const char* typeName) { return std::string("Not enough byte to deserialize ") + typeName; }

    TEST(MsgpackReader, EveryFaultOfTheInputHasItsError)
    {
        const std::string c_leftover1 = "After deserialization 1 bytes left unused. Possibly wrong input data.";
        // An empty input shows under which type the first code item is read: a bool field reports
        // h, an int64 field i. That also decides what an odd code causes: FF is a type_error where
        // a uint8 is wanted, but a plain mismatch with "actual: -1" where an int32 is wanted.
        const ReadCase cases[] = {
            // input ends
            {"empty input, code read as uint8", Into<Tunnel::RemoteSideStatus>(), "", Outcome::Message,
             NotEnough("h")},
            {"empty input, code read as int32", Into<Tunnel::Data>(), "", Outcome::Message, NotEnough("i")},
            {"bool value missing", IntoOne<bool>(), "00", Outcome::Message, NotEnough("h")},
            {"int16 value missing", IntoOne<short>(), "02", Outcome::Message, NotEnough("s")},
            {"int32 value cut", IntoOne<int>(), "03 D2 00 00", Outcome::Message, NotEnough("i")},
            {"int64 value missing", IntoOne<long>(), "04", Outcome::Message, NotEnough("l")},
            {"uint16 value missing", IntoOne<unsigned short>(), "05", Outcome::Message, NotEnough("t")},
            {"uint32 value missing", IntoOne<unsigned int>(), "06", Outcome::Message, NotEnough("j")},
            {"uint64 value missing", IntoOne<unsigned long>(), "07", Outcome::Message, NotEnough("m")},
            {"float value missing", IntoOne<float>(), "08", Outcome::Message, NotEnough("f")},
            {"double value cut", IntoOne<double>(), "09 CB 3F", Outcome::Message, NotEnough("d")},
            {"string raw cut", IntoOne<std::string>(), "0A A3 61", Outcome::Message,
             NotEnough(typeid(std::string).name())},
            {"wide-string unit missing", IntoOne<std::wstring>(), "0B 02 41", Outcome::Message, NotEnough("t")},
            {"wide-string count missing", IntoOne<std::wstring>(), "0B", Outcome::Message, NotEnough("j")},
            {"byte-array raw cut", IntoOne<Utils::ByteArray>(), "0C 03 A3 01 02", Outcome::Message,
             NotEnough("raw bytes array")},
            {"byte-array raw missing", IntoOne<Utils::ByteArray>(), "0C 03", Outcome::Message,
             NotEnough("raw bytes array")},
            {"array count missing", IntoOne<std::vector<int>>(), "0F", Outcome::Message, NotEnough("j")},
            {"second array item missing", IntoOne<std::vector<std::string>>(), "0F 02 0A A3 61 62 63",
             Outcome::Message, NotEnough("i")},
            {"a container item cut", IntoOne<int>(), "03 92 01", Outcome::Message, NotEnough("i")},
            // wrong type code
            {"RemoteSideStatus given an int32 code", Into<Tunnel::RemoteSideStatus>(), "03 01", Outcome::Message,
             "Another type expected: expected: 0, actual: 3"},
            {"Data given an int32 code", Into<Tunnel::Data>(), "03 01 0A A0 0C 00", Outcome::Message,
             "Another type expected: expected: 4, actual: 3"},
            {"code read as int32 may be large", IntoOne<int>(), "CD 01 2C 01", Outcome::Message,
             "Another type expected: expected: 3, actual: 300"},
            {"code read as int32 may be negative", IntoOne<int>(), "FF 01", Outcome::Message,
             "Another type expected: expected: 3, actual: -1"},
            {"array code", IntoOne<std::vector<int>>(), "0E 00", Outcome::Message,
             "Another type expected: expected: 15, actual: 14"},
            {"array item code", IntoOne<std::vector<int>>(), "0F 01 04 01", Outcome::Message,
             "Another type expected: expected: 3, actual: 4"},
            // raw size
            {"byte-array raw shorter than announced", IntoOne<Utils::ByteArray>(), "0C 03 A2 01 02",
             Outcome::Message, "Wrong size"},
            {"byte-array raw longer than announced", IntoOne<Utils::ByteArray>(), "0C 01 A2 01 02",
             Outcome::Message, "Wrong size"},
            // leftovers
            {"one byte after the last field", Into<Tunnel::Data>(), "04 01 0A A3 61 62 63 0C 03 A3 01 02 03 00",
             Outcome::Message, c_leftover1},
            {"bytes after an object without fields", Into<Empty>(), "00", Outcome::Message, c_leftover1},
            // item kinds and ranges
            {"code read as uint8 is negative", IntoOne<bool>(), "FF 00", Outcome::TypeError, ""},
            {"code read as uint8 above 255", IntoOne<bool>(), "CD 01 00 00", Outcome::TypeError, ""},
            {"msgpack true for a bool", IntoOne<bool>(), "00 C3", Outcome::TypeError, ""},
            {"nil for an int", IntoOne<int>(), "03 C0", Outcome::TypeError, ""},
            {"int16 32768", IntoOne<short>(), "02 CD 80 00", Outcome::TypeError, ""},
            {"uint8 256", IntoOne<unsigned char>(), "01 CD 01 00", Outcome::TypeError, ""},
            {"uint8 -1", IntoOne<unsigned char>(), "01 FF", Outcome::TypeError, ""},
            {"int64 above its maximum", IntoOne<long>(), "04 CF 80 00 00 00 00 00 00 00", Outcome::TypeError, ""},
            {"uint64 negative", IntoOne<unsigned long>(), "07 D0 80", Outcome::TypeError, ""},
            {"integer for a float", IntoOne<float>(), "08 01", Outcome::TypeError, ""},
            {"integer for a double", IntoOne<double>(), "09 01", Outcome::TypeError, ""},
            {"integer for a string", IntoOne<std::string>(), "0A 01", Outcome::TypeError, ""},
            {"float for an int", IntoOne<int>(), "03 CA 3F 80 00 00", Outcome::TypeError, ""},
            {"array for an int", IntoOne<int>(), "03 92 01 02", Outcome::TypeError, ""},
            {"map for an int", IntoOne<int>(), "03 81 01 02", Outcome::TypeError, ""},
            {"integer for a byte-array raw", IntoOne<Utils::ByteArray>(), "0C 03 03", Outcome::TypeError, ""},
            {"wide-string unit above 65535", IntoOne<std::wstring>(), "0B 01 CE 00 01 00 00", Outcome::TypeError,
             ""},
            {"array count negative", IntoOne<std::vector<int>>(), "0F FF", Outcome::TypeError, ""},
            // bytes that start no item
            {"str8", IntoOne<std::string>(), "0A D9 01 61", Outcome::ParseError, ""},
            {"bin8", IntoOne<Utils::ByteArray>(), "0C 01 C4 01 61", Outcome::ParseError, ""},
            {"fixext1", IntoOne<int>(), "03 D4 01 01", Outcome::ParseError, ""},
            {"ext8", IntoOne<int>(), "03 C7 01 01 01", Outcome::ParseError, ""},
            {"never used", IntoOne<int>(), "03 C1", Outcome::ParseError, ""},
            {"bad byte inside a container", IntoOne<int>(), "03 92 01 C1", Outcome::ParseError, ""},
            {"containers nested 33 deep",
             IntoOne<int>(), "03 " + [] {
                 std::string s;
                 // Each 91 opens an array of one item, so 33 of them nest 33 levels around the
                 // final 01.
                 for (int i = 0; i < 33; ++i)
                 {
                     s += "91 ";
                 }
                 return s + "01";
             }(),
             Outcome::ParseError, ""},
            // enums
            {"smart enum value not in the table", IntoOne<Colour>(), "0E 07", Outcome::Conversion,
             std::string("Enum (") + typeid(Colour).name() + ") value 7 is not valid."},
            {"ClientEventType 3", Into<Mbc::ClientEvent>(), "0A A0 0E 03 0F 00", Outcome::Conversion,
             "Enum (N18MediaBridgeControl15ClientEventTypeE) value 3 is not valid."},
            // damaged lengths and counts
            {"array count beyond the input", IntoOne<std::vector<Inner>>(), "0F CE FF FF FF FF", Outcome::Message,
             "Not enough byte to deserialize array of 4294967295 items"},
            {"byte-array length beyond the input", IntoOne<Utils::ByteArray>(), "0C CE FF FF FF FF",
             Outcome::Message, NotEnough("raw bytes array")},
            {"raw length beyond the input", IntoOne<std::string>(), "0A DB FF FF FF FF", Outcome::Message,
             NotEnough(typeid(std::string).name())},
            {"wide-string count beyond the input", IntoOne<std::wstring>(), "0B CE FF FF FF FF", Outcome::Message,
             NotEnough("t")},
            {"container count beyond the input", IntoOne<int>(), "03 DD FF FF FF FF", Outcome::Message,
             NotEnough("i")},
        };
        for (const ReadCase& c : cases)
        {
            // The input is part of the trace, so a failing row can be reproduced from the message
            // alone.
            SCOPED_TRACE(std::string(c.m_what) + ": " + c.m_hex);
            const Utils::ByteArray input = FromHex(c.m_hex);
            switch (c.m_outcome)
            {
            case Outcome::Message:
                try
                {
                    c.m_read(input);
                    // ADD_FAILURE does not leave the function, so the remaining rows are still
                    // checked.
                    ADD_FAILURE() << "no exception";
                }
                catch (const OxMeta::SmartEnum::ConvertionException& e)
                {
                    // Handlers are tried in order, so a conversion exception ends here as a
                    // failure before the RUV::Exception handler could take it for an expected
                    // message.
                    ADD_FAILURE() << "conversion: " << Utils::WstringToUtf8(e.Message());
                }
                catch (const RUV::Exception& e)
                {
                    EXPECT_EQ(c.m_message, Utils::WstringToUtf8(e.Message()));
                }
                break;
            // Only the exception type is checked, as msgpack's type_error is not expected to carry
            // a text of ours.
            case Outcome::TypeError: EXPECT_THROW(c.m_read(input), msgpack::type_error); break;
            case Outcome::ParseError:
                try
                {
                    c.m_read(input);
                    ADD_FAILURE() << "no exception";
                }
                catch (const msgpack::unpack_error& e)
                {
                    // The text is compared as well, because unpack_error alone would not say that
                    // the input was malformed.
                    EXPECT_STREQ("parse error", e.what());
                }
                break;
            case Outcome::Conversion:
                try
                {
                    c.m_read(input);
                    ADD_FAILURE() << "no exception";
                }
                catch (const OxMeta::SmartEnum::ConvertionException& e)
                {
                    // The message names the enum type and the number from the input, so a bad
                    // value can be traced from the text alone.
                    EXPECT_EQ(c.m_message, Utils::WstringToUtf8(e.Message()));
                }
                break;
            }
        }
    }

    template <class T>
    T ReadOne(const std::string& hex)
    {
        // The hex must hold exactly one code item and one value: a byte too many would make
        // Deserialize throw.
        One<T> obj;
        OxMetaMsgpackSerializer::Deserialize(obj, FromHex(hex));
        return obj.m_v;
    }

    TEST(MsgpackReader, AcceptsEveryIntegerFormWhoseValueFits)
    {
        // A bool is read as a number, and any value other than 0 counts as true; the writer itself
        // produces just 00 and 01.
        EXPECT_TRUE(ReadOne<bool>("00 05"));
        // D0 00 is zero in the signed 8-bit form, longer than needed but still accepted.
        EXPECT_FALSE(ReadOne<bool>("00 D0 00"));
        EXPECT_EQ(0, ReadOne<unsigned char>("01 D0 00"));
        EXPECT_EQ(5, ReadOne<unsigned char>("01 CD 00 05"));
        // The value arrives in 32 bits as FF FF 80 00, which is -32768 and just fits a short. What
        // counts is the value and not the width of the form.
        EXPECT_EQ(-32768, ReadOne<short>("02 D2 FF FF 80 00"));
        EXPECT_EQ(32767, ReadOne<short>("02 CF 00 00 00 00 00 00 7F FF"));
        // The largest long in the unsigned 64-bit form; one more, CF 80 00 and so on, is a
        // type_error in the fault table.
        EXPECT_EQ(std::numeric_limits<long>::max(), ReadOne<long>("04 CF 7F FF FF FF FF FF FF FF"));
        EXPECT_EQ(std::numeric_limits<long>::min(), ReadOne<long>("04 D3 80 00 00 00 00 00 00 00"));
        EXPECT_EQ(18446744073709551615ul, ReadOne<unsigned long>("07 CF FF FF FF FF FF FF FF FF"));
        EXPECT_EQ(3u, ReadOne<unsigned int>("06 D3 00 00 00 00 00 00 00 03"));
        // Here the code 3 itself comes as a signed 64-bit item, and the final 07 is the value.
        EXPECT_EQ(7, ReadOne<int>("D3 00 00 00 00 00 00 00 03 07"));  // the code item too
        // Both float widths are accepted for either target: a double item fills a float here, and
        // a float item fills a double in the next check.
        EXPECT_EQ(1.0f, ReadOne<float>("08 CB 3F F0 00 00 00 00 00 00"));
        EXPECT_EQ(-2.5, ReadOne<double>("09 CA C0 20 00 00"));
        // D9 and C4 cannot start an item, as the parse-error rows show, but inside a raw payload
        // they are plain data.
        EXPECT_EQ(std::string("\xD9\xC4", 2), ReadOne<std::string>("0A A2 D9 C4"));
        // Length 40 would fit the 16-bit header, yet the 32-bit header is accepted as well.
        EXPECT_EQ(std::string(40, 'z'), ReadOne<std::string>("0A DB 00 00 00 28 " + [] {
                      std::string s;
                      for (int i = 0; i < 40; ++i)
                      {
                          s += "7A ";
                      }
                      return s;
                  }()));
        EXPECT_EQ(-3, ReadOne<OxMeta::EnumValue>("0D FD").m_value);
        // The number 6 is looked up as the enum's value; 7 has no entry and is in the fault table.
        EXPECT_EQ(Colour(Colour::Blue), ReadOne<Colour>("0E 06"));
    }

    TEST(MsgpackReader, EmptyValuesReplaceWhatTheTargetHeld)
    {
        One<Utils::ByteArray> bytes(FromHex("01 02"));
        OxMetaMsgpackSerializer::Deserialize(bytes, FromHex("0C 00"));
        // Length 0 must leave the target null, not merely empty with its old block kept.
        EXPECT_TRUE(bytes.m_v.IsNull());

        One<std::wstring> wide(L"old");
        OxMetaMsgpackSerializer::Deserialize(wide, FromHex("0B 00"));
        EXPECT_EQ(L"", wide.m_v);

        // Starts with three items, so the reader has to remove them when the count is 0.
        One<std::vector<Inner>> items(std::vector<Inner>(3));
        OxMetaMsgpackSerializer::Deserialize(items, FromHex("0F 00"));
        EXPECT_TRUE(items.m_v.empty());
    }

    TEST(MsgpackReader, ByteArrayGetsAFreshBlockAndLeavesSharersAlone)
    {
        One<Utils::ByteArray> obj(FromHex("AA BB CC DD"));
        // Holds the same four bytes as the target, to show that reading does not write into a
        // block someone else may be using.
        const Utils::ByteArray sharer = obj.m_v;
        OxMetaMsgpackSerializer::Deserialize(obj, FromHex("0C 02 A2 01 02"));
        EXPECT_EQ("01 02", ToHex(obj.m_v));
        // The old block could hold 4 bytes; a capacity of 2 proves that a new block of the
        // announced length was taken.
        EXPECT_EQ(2u, obj.m_v.Capacity());
        EXPECT_EQ("AA BB CC DD", ToHex(sharer));
    }

    // The array grows as its items are read: after a failure it holds the items read and the one
    // that failed, whatever the count claimed.
    TEST(MsgpackReader, AFailedArrayHoldsTheItemsUpToTheFailingOne)
    {
        One<std::vector<std::string>> obj;
        // Count 3, then the item "a", then code 0A followed by the integer 01 where a raw is
        // needed. The two closing zeros matter: three texts need at least 6 bytes, and without the
        // zeros only 5 would be left, so the count itself would be refused first.
        EXPECT_THROW(OxMetaMsgpackSerializer::Deserialize(obj, FromHex("0F 03 0A A1 61 0A 01 00 00")),
                     msgpack::type_error);
        // The items must be added one at a time: the good one and the one being read when the
        // error came, but not the third.
        ASSERT_EQ(2u, obj.m_v.size());
        EXPECT_EQ("a", obj.m_v[0]);
        EXPECT_EQ("", obj.m_v[1]);
    }

    // A count is refused when the bytes left cannot hold that many items of the smallest form: a code
    // item and the shortest value (a float takes five bytes), an object the sum of its fields.
    TEST(MsgpackReader, ArrayCountsAreBoundByTheSmallestEncodingOfAnItem)
    {
        struct Case
        {
            const char* m_what;
            std::function<void(const Utils::ByteArray&)> m_read;
            std::string m_twoItems;  // two items of the smallest form
        };
        // The double row uses the 5-byte float form, since that is the shortest item a double
        // accepts. A device consists of two wide strings, hence 4 bytes each.
        const Case cases[] = {
            {"int", IntoOne<std::vector<int>>(), "03 00 03 00"},
            {"float", IntoOne<std::vector<float>>(), "08 CA 00 00 00 00 08 CA 00 00 00 00"},
            {"double", IntoOne<std::vector<double>>(), "09 CA 00 00 00 00 09 CA 00 00 00 00"},
            {"text", IntoOne<std::vector<std::string>>(), "0A A0 0A A0"},
            {"wide text", IntoOne<std::vector<std::wstring>>(), "0B 00 0B 00"},
            {"byte array", IntoOne<std::vector<Utils::ByteArray>>(), "0C 00 0C 00"},
            {"object", IntoOne<std::vector<Inner>>(), "0A A0 0A A0"},
            {"device", IntoOne<std::vector<Mbc::AudioDevice>>(), "0B 00 0B 00 0B 00 0B 00"},
            {"object holding an array", IntoOne<std::vector<One<std::vector<int>>>>(), "0F 00 0F 00"},
            {"object of every kind", IntoOne<std::vector<AllKinds>>(), [] {
                 // bool, 7 integers, float, double, text, wide text, byte array, enum value, smart
                 // enum, array, nested object, array of objects
                 const std::string one = "00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 CA 00 00 00 00 "
                                         "09 CA 00 00 00 00 0A A0 0B 00 0C 00 0D 00 0E 00 0F 00 0A A0 0F 00";
                 return one + " " + one;
             }()},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_what);
            const Utils::ByteArray whole = FromHex("0F 02 " + c.m_twoItems);
            // Exactly enough bytes must be accepted, which shows that the minimum is not set too
            // high.
            EXPECT_NO_THROW(c.m_read(whole));
            // One byte short of the minimum: for two ints 3 bytes are left where 2 * 2 are needed.
            const Utils::ByteArray cut(whole.GetConstData(), whole.Size() - 1, 0);
            try
            {
                c.m_read(cut);
                ADD_FAILURE() << "no exception";
            }
            catch (const RUV::Exception& e)
            {
                // The text names the array and its count, so the refusal must come from the count
                // check and not from an item that ran out of bytes.
                EXPECT_EQ("Not enough byte to deserialize array of 2 items", Utils::WstringToUtf8(e.Message()));
            }
        }
    }

    // A damaged count costs no memory beyond the items actually read: none for a count the bytes
    // left cannot hold, a few when the items give out early.
    TEST(MsgpackReader, ClaimedCountsReserveNothingAhead)
    {
        // Each FF is a complete msgpack item, the number -1, so the filler offers plenty of bytes
        // but no usable device.
        const Utils::ByteArray filler(1000000, 0xFF);
        {
            // A device needs at least 4 bytes, so a million of them need 4000000, while just
            // 1000000 bytes follow the header.
            Utils::ByteArray body = FromHex("0F CE 00 0F 42 40");  // code 15, count 1000000
            body.Append(filler, true);
            One<std::vector<Mbc::AudioDevice>> obj;
            std::string error = "no exception";
            try
            {
                // Any standard exception is caught too, so that an allocation failure would show
                // as a wrong text instead of ending the test.
                OxMetaMsgpackSerializer::Deserialize(obj, body);
            }
            catch (const RUV::Exception& e)
            {
                error = Utils::WstringToUtf8(e.Message());
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
            EXPECT_EQ("Not enough byte to deserialize array of 1000000 items", error);
            // Zero capacity proves that the refusal came before any memory was taken for items.
            EXPECT_EQ(0u, obj.m_v.capacity());
        }
        {
            // count 250000: four bytes each fit the 1000000 bytes left; one device, then no more
            Utils::ByteArray body = FromHex("0F CE 00 03 D0 90 0B 01 61 0B 00");
            // The five bytes of the first device are already in the body, so 5 fewer are added and
            // exactly 1000000 bytes follow the header. That is 250000 * 4, so the count just
            // passes.
            body.Append(filler.GetConstData(), filler.Size() - 5, true);
            One<std::vector<Mbc::AudioDevice>> obj;
            // The first device is read whole; the second meets FF where its first code item should
            // be and fails.
            EXPECT_THROW(OxMetaMsgpackSerializer::Deserialize(obj, body), msgpack::type_error);
            ASSERT_EQ(2u, obj.m_v.size());
            EXPECT_EQ(L"a", obj.m_v[0].m_pjName);
            // Normal growth for two items stays far below this limit, whereas reserving for the
            // count would give 250000.
            EXPECT_LE(obj.m_v.capacity(), 16u);
        }
    }

    TEST(MsgpackReader, LeftoverCountsEveryByteAfterTheBody)
    {
        // A body of 100 bytes (one 95-byte text) at the front of 10000 bytes.
        Utils::ByteArray input;
        // One code byte, a three-byte raw header with a 16-bit length, and 96 bytes of text make
        // the 100 bytes checked below.
        OxMetaMsgpackSerializer::Serialize(One<std::string>(std::string(96, 'y')), input);
        ASSERT_EQ(100u, input.Size());
        const Utils::ByteArray padding(9900, 0);
        // With 9900 bytes added, the input has 10000 in all, and the error must report the full
        // remainder.
        input.Append(padding, true);
        One<std::string> obj;
        try
        {
            OxMetaMsgpackSerializer::Deserialize(obj, input);
            // Unlike ADD_FAILURE, FAIL returns from the test at once.
            FAIL() << "no exception";
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ("After deserialization 9900 bytes left unused. Possibly wrong input data.",
                      Utils::WstringToUtf8(e.Message()));
        }
        // The leftover check comes after the fields are read, so the target already holds the
        // value when the exception arrives. A caller that catches it must not take the object for
        // untouched.
        EXPECT_EQ(std::string(96, 'y'), obj.m_v);
    }

    TEST(MsgpackReader, InputIsNeverChanged)
    {
        const Utils::ByteArray input = FromHex("04 01 0A A3 61 62 63 0C 03 A3 01 02 03");
        Tunnel::Data data;
        OxMetaMsgpackSerializer::Deserialize(data, input);
        EXPECT_EQ(1, data.m_id);
        EXPECT_EQ("abc", data.m_strData);
        EXPECT_EQ("01 02 03", ToHex(data.m_binData));
        // Compared after a successful read, during which both a text and a byte array were taken
        // out of the input.
        EXPECT_EQ("04 01 0A A3 61 62 63 0C 03 A3 01 02 03", ToHex(input));
    }

    // ---- round trips

    template <class T>
    T RoundTrip(const T& original)
    {
        // Writes the object, reads it into a new one and writes that again. Equal bytes both times
        // show that no field was lost or altered on the way, also for fields the calling test does
        // not compare.
        Utils::ByteArray body;
        OxMetaMsgpackSerializer::Serialize(original, body);
        T copy;
        OxMetaMsgpackSerializer::Deserialize(copy, body);
        Utils::ByteArray again;
        OxMetaMsgpackSerializer::Serialize(copy, again);
        // EXPECT rather than ASSERT, since the fatal form returns without a value and cannot be
        // used in a function that returns T.
        EXPECT_EQ(ToHex(body), ToHex(again));
        return copy;
    }

    Mbc::AudioDevice Device(const std::wstring& pj, const std::wstring& ui)
    {
        Mbc::AudioDevice d;
        d.m_pjName = pj;
        d.m_uiName = ui;
        return d;
    }

    TEST(MsgpackRoundTrip, EveryMessageTypeComesBackEqual)
    {
        {
            Tunnel::Data m;
            // Beyond the range of 32 bits, so an id cut to int on either side would be noticed.
            m.m_id = -9000000000L;
            m.m_strData = "payload \xE2\x82\xAC";
            // More than 65535 bytes, so the payload travels with a 32-bit length.
            m.m_binData = Bytes(70000, 0x5A);
            const Tunnel::Data c = RoundTrip(m);
            EXPECT_EQ(m.m_id, c.m_id);
            EXPECT_EQ(m.m_strData, c.m_strData);
            EXPECT_EQ(ToHex(m.m_binData), ToHex(c.m_binData));
        }
        {
            Tunnel::RemoteSideStatus m;
            m.m_connected = true;
            EXPECT_TRUE(RoundTrip(m).m_connected);
        }
        {
            Mbc::StreamStartData m;
            m.m_name = "s1";
            // Line breaks and other control characters are ordinary bytes of the text and must
            // arrive unchanged.
            m.m_localSdp = "v=0\r\nlocal";
            m.m_remoteSdp = std::string(300, 'r');
            const Mbc::StreamStartData c = RoundTrip(m);
            EXPECT_EQ(m.m_name, c.m_name);
            EXPECT_EQ(m.m_localSdp, c.m_localSdp);
            EXPECT_EQ(m.m_remoteSdp, c.m_remoteSdp);
        }
        {
            Mbc::StreamStopData m;
            m.m_name = "s2";
            EXPECT_EQ("s2", RoundTrip(m).m_name);
        }
        {
            Mbc::GlobalState m;
            m.m_muted = true;
            EXPECT_TRUE(RoundTrip(m).m_muted);
        }
        {
            Mbc::DtmfData m;
            m.m_streamName = "s";
            m.m_digits = "*0#";
            const Mbc::DtmfData c = RoundTrip(m);
            EXPECT_EQ("s", c.m_streamName);
            EXPECT_EQ("*0#", c.m_digits);
        }
        {
            Mbc::DtmfPlayer m;
            m.m_name = "p";
            m.m_dtmf = "123";
            m.m_withOffset = true;
            const Mbc::DtmfPlayer c = RoundTrip(m);
            EXPECT_EQ("p", c.m_name);
            EXPECT_EQ("123", c.m_dtmf);
            EXPECT_TRUE(c.m_withOffset);
        }
        {
            Mbc::DtmfDetector m;
            m.m_name = "d";
            m.m_start = true;
            const Mbc::DtmfDetector c = RoundTrip(m);
            EXPECT_EQ("d", c.m_name);
            EXPECT_TRUE(c.m_start);
        }
        {
            Mbc::SetAudioDeviceRequest m;
            // The Cyrillic letter lies above 255, so its unit needs the 16-bit form while the
            // Latin ones take one byte each.
            m.m_microphone = Device(L"mic", L"Microphone \u0416");
            m.m_speaker = Device(L"spk", L"Speaker");
            const Mbc::SetAudioDeviceRequest c = RoundTrip(m);
            EXPECT_EQ(L"mic", c.m_microphone.m_pjName);
            EXPECT_EQ(L"Microphone \u0416", c.m_microphone.m_uiName);
            EXPECT_EQ(L"spk", c.m_speaker.m_pjName);
            EXPECT_EQ(L"Speaker", c.m_speaker.m_uiName);
        }
        {
            Mbc::SetSpkDigitalLevel m;
            // Too large for 16 bits; together with the largest int below, this covers both signs
            // of the 32-bit range.
            m.m_level = -70000;
            EXPECT_EQ(-70000, RoundTrip(m).m_level);
        }
        {
            Mbc::SetMicDigitalLevel m;
            m.m_level = 2147483647;
            EXPECT_EQ(2147483647, RoundTrip(m).m_level);
        }
        {
            Mbc::DevVolume m;
            m.m_deviceType = 2;
            m.m_deviceName = L"dev";
            m.m_deviceVolume = 0.3f;
            const Mbc::DevVolume c = RoundTrip(m);
            EXPECT_EQ(2, c.m_deviceType);
            EXPECT_EQ(L"dev", c.m_deviceName);
            // Exact comparison is right here, although 0.3 has no exact binary form: the four
            // bytes of the float travel unchanged.
            EXPECT_EQ(0.3f, c.m_deviceVolume);
        }
        {
            Mbc::Error m;
            m.m_err = L"failed: \u00E9";
            EXPECT_EQ(L"failed: \u00E9", RoundTrip(m).m_err);
        }
        {
            Mbc::ClientInfo m;
            m.m_jsonInfo = L"{\"v\":1}";
            EXPECT_EQ(L"{\"v\":1}", RoundTrip(m).m_jsonInfo);
        }
        {
            Mbc::ClientEvent m;
            m.m_sender = "x";
            m.m_type = Mbc::ClientEventType::DtmfOffsPlayCompleted;
            // An empty, a short and a 40-byte text, so the items of one array use different header
            // sizes.
            m.m_data = {"", "a", std::string(40, 'b')};
            const Mbc::ClientEvent c = RoundTrip(m);
            EXPECT_EQ("x", c.m_sender);
            EXPECT_EQ("DtmfOffsPlayCompleted", c.m_type.ToString());
            EXPECT_EQ(m.m_data, c.m_data);
        }
        {
            Mbc::AudioDeviceListUpdate m;
            // The two lists differ in length, flag and default, so fields swapped between speakers
            // and microphones would be noticed.
            m.m_speakers.m_devices = {Device(L"a", L"A"), Device(L"b", L"B")};
            m.m_speakers.m_default = 1;
            m.m_microphones.m_devices = {Device(L"m", L"M")};
            m.m_microphones.m_input = true;
            m.m_microphones.m_default = -1;
            const Mbc::AudioDeviceListUpdate c = RoundTrip(m);
            // ASSERT, because the indexing below would be invalid if the array came back shorter.
            ASSERT_EQ(2u, c.m_speakers.m_devices.size());
            EXPECT_EQ(L"b", c.m_speakers.m_devices[1].m_pjName);
            EXPECT_EQ(L"B", c.m_speakers.m_devices[1].m_uiName);
            EXPECT_FALSE(c.m_speakers.m_input);
            EXPECT_EQ(1, c.m_speakers.m_default);
            ASSERT_EQ(1u, c.m_microphones.m_devices.size());
            EXPECT_EQ(L"M", c.m_microphones.m_devices[0].m_uiName);
            EXPECT_TRUE(c.m_microphones.m_input);
            EXPECT_EQ(-1, c.m_microphones.m_default);
        }
        {
            TestPacket m;
            m.m_packetNum = 41;
            // 819 is above 255, so both the announced length and the raw header need 16 bits.
            m.m_payload = Bytes(819, 0x11);
            const TestPacket c = RoundTrip(m);
            EXPECT_EQ(41, c.m_packetNum);
            EXPECT_EQ(ToHex(m.m_payload), ToHex(c.m_payload));
        }
    }

    TEST(MsgpackRoundTrip, EveryFieldKindAtItsEdges)
    {
        AllKinds m;
        m.m_b = true;
        m.m_u8 = 255;
        m.m_i16 = -32768;
        // Minimum for the signed kinds and maximum for the unsigned ones, where a wrong width or
        // sign shows first.
        m.m_i32 = std::numeric_limits<int>::min();
        m.m_i64 = std::numeric_limits<long>::min();
        m.m_u16 = 65535;
        m.m_u32 = 4294967295u;
        m.m_u64 = 18446744073709551615ul;
        m.m_f = -1.5e-30f;
        m.m_d = 6.02214076e23;
        // The explicit length 3 keeps the NUL and the b; construction from the bare literal would
        // stop after the a.
        m.m_s = std::string("a\0b", 3);
        // FFFF is the largest character that still goes out as a single UTF-16 unit.
        m.m_w = std::wstring(L"\0x\uFFFF", 3);
        m.m_bytes = FromHex("00 FF");
        m.m_ev = OxMeta::EnumValue(std::numeric_limits<int>::min());
        m.m_colour = Colour::Blue;
        m.m_ints = {0, -1, 2147483647};
        m.m_inner.m_x = "in";
        m.m_inners.resize(2);
        // Only the second item is set, so the order of the items and the empty first one are both
        // checked.
        m.m_inners[1].m_x = "second";
        const AllKinds c = RoundTrip(m);
        EXPECT_TRUE(c.m_b);
        EXPECT_EQ(m.m_u8, c.m_u8);
        EXPECT_EQ(m.m_i16, c.m_i16);
        EXPECT_EQ(m.m_i32, c.m_i32);
        EXPECT_EQ(m.m_i64, c.m_i64);
        EXPECT_EQ(m.m_u16, c.m_u16);
        EXPECT_EQ(m.m_u32, c.m_u32);
        EXPECT_EQ(m.m_u64, c.m_u64);
        // Bit-exact equality is expected, as in the device volume above: no step converts through
        // text or another width.
        EXPECT_EQ(m.m_f, c.m_f);
        EXPECT_EQ(m.m_d, c.m_d);
        EXPECT_EQ(m.m_s, c.m_s);
        EXPECT_EQ(m.m_w, c.m_w);
        EXPECT_EQ("00 FF", ToHex(c.m_bytes));
        EXPECT_EQ(m.m_ev.m_value, c.m_ev.m_value);
        EXPECT_EQ(m.m_colour, c.m_colour);
        EXPECT_EQ(m.m_ints, c.m_ints);
        EXPECT_EQ("in", c.m_inner.m_x);
        ASSERT_EQ(2u, c.m_inners.size());
        EXPECT_EQ("", c.m_inners[0].m_x);
        EXPECT_EQ("second", c.m_inners[1].m_x);
    }

    // The wire carries UTF-16 units; a wide character holds a whole code point, so a surrogate pair
    // read back is one character again.
    TEST(MsgpackRoundTrip, CharactersBeyondTheBasicPlaneComeBackWhole)
    {
        // U+10FFFF is the last code point and becomes the pair DBFF DFFF. The four characters
        // travel as six units and must come back as four.
        One<std::wstring> original(L"a\U0001F600b\U0010FFFF");
        EXPECT_EQ(original.m_v, RoundTrip(original).m_v);
    }

    TEST(MsgpackReader, OnlyAHighSurrogateFollowedByALowOneMakesOneCharacter)
    {
        // A pair is joined by 10000 + (high - D800) * 400 + (low - DC00), all in hex: D83D and
        // DE00 give 1F600. Surrogates without a partner are kept as they are and cause no error.
        // In the last row the first high is followed by another high and stays alone, while the
        // second one finds its low.
        const struct
        {
            const char* name;
            const char* hex;
            std::wstring expected;
        } cases[] = {
            {"pair", "0B 02 CD D8 3D CD DE 00", L"\U0001F600"},
            {"lone high at the end", "0B 02 41 CD D8 3D", std::wstring(L"A") + wchar_t(0xD83D)},
            {"lone low", "0B 02 CD DE 00 41", std::wstring(1, wchar_t(0xDE00)) + L"A"},
            {"low before high", "0B 02 CD DE 00 CD D8 3D", std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D)},
            {"two highs then a low", "0B 03 CD D8 3D CD D8 3D CD DE 00",
             std::wstring(1, wchar_t(0xD83D)) + L"\U0001F600"},
        };
        for (const auto& c : cases)
        {
            // ReadOne also proves that all units were consumed, since a unit left over would raise
            // the leftover error.
            EXPECT_EQ(c.expected, ReadOne<std::wstring>(c.hex)) << c.name;
        }
    }
}  // namespace
