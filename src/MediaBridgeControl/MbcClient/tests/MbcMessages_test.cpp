// The control messages through a pair of protocol endpoints: every request and response travels
// with its command id and request flag and comes back field for field; bodies from a peer that do
// not fit their type are refused with an exception.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include "MbProtocol/MbProto.h"
#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/MbcCommandLists.h"
#include "OxLogV2/Log.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "Utils/ByteArray.h"

namespace MbcMessagesTests
{
    using namespace MediaBridgeControl;
    using Endpoint = MbProtocol::MbProto<1, RequestList, RespList>;

    // Gives the serialized body alone, without a packet header, as a vector that can be compared,
    // searched and edited.
    std::vector<std::uint8_t> BodyOf(const MbProtocol::MessageBase& message)
    {
        Utils::ByteArray body;
        OxMeta::OxMetaMsgpackSerializer::Serialize(message, body);
        return std::vector<std::uint8_t>(body.GetConstData(), body.GetConstData() + body.Size());
    }

    Utils::ByteArray ToArray(const std::vector<std::uint8_t>& bytes)
    {
        return Utils::ByteArray(bytes.data(), bytes.size());
    }

    // The controlling peer (sends requests) and the endpoint side (sends responses), wired to each
    // other through the bytes each one sends.
    class MbcMessagesTest : public testing::Test
    {
    protected:
        // Each send callback assigns and does not append, so the buffer holds the bytes of the
        // latest call. Both receivers go through m_onPacket at the moment a packet arrives, so a
        // test can replace the handler after the endpoints are built.
        MbcMessagesTest()
            : m_log(OxLogV2::RootNode(), "MbcMessagesTest", true, OxLogV2::Allow),
              m_peer(false, m_log, [this](const Utils::ByteArray& b) { m_toEndpoint = b; },
                     [this](const MbProtocol::Packet& p) { return m_onPacket(p); }),
              m_endpoint(true, m_log, [this](const Utils::ByteArray& b) { m_toPeer = b; },
                         [this](const MbProtocol::Packet& p) { return m_onPacket(p); })
        {
        }

        // Sends message from `from`, delivers its bytes to the other side and checks the packet's
        // flag, id and the message that came out.
        template <class T>
        void RoundTrip(bool asRequest, const T& message, std::int32_t expectedId)
        {
            // The helper is shared by all the message types, so a failure needs the type's name to
            // show which call it came from.
            SCOPED_TRACE(typeid(T).name());
            boost::shared_ptr<T> received;
            // -1 is neither flag value (1 for a request, 0 for a response), so a handler that was
            // not called cannot pass as a match. The same goes for cmd, where ids start at 0.
            std::int8_t reqResp = -1;
            std::int32_t cmd = -1;
            // The handler refers to locals of this call and is good only until RoundTrip returns.
            // Each call installs its own before anything is sent.
            m_onPacket = [&](const MbProtocol::Packet& p) {
                received = p.As<T>();
                reqResp = p.Header().reqResp;
                cmd = p.Header().cmd.Value();
                return true;
            };
            if (asRequest)
            {
                m_peer.Send(0, 0, message);
                m_endpoint.PutData(m_toEndpoint);
            }
            else
            {
                m_endpoint.Send(0, 0, message);
                m_peer.PutData(m_toPeer);
            }
            // Stays null when no packet came out. ASSERT leaves only this helper, before the
            // pointer is used below; the calling test goes on with its next message.
            ASSERT_TRUE(received);
            EXPECT_EQ(asRequest ? 1 : 0, reqResp);
            EXPECT_EQ(expectedId, cmd);
            EXPECT_EQ(message.ToString(), received->ToString());
            // Comparing the serialized bytes covers the serialized fields whether or not ToString
            // prints them; the text comparison above gives the more readable failure.
            EXPECT_EQ(BodyOf(message), BodyOf(*received));
        }

        OxLogV2::Log m_log;
        Utils::ByteArray m_toEndpoint;
        Utils::ByteArray m_toPeer;
        // Accepts packets by default, since calling an empty std::function would throw.
        std::function<bool(const MbProtocol::Packet&)> m_onPacket = [](const MbProtocol::Packet&) { return true; };
        Endpoint m_peer;
        Endpoint m_endpoint;
    };

    AudioDevice Device(const std::wstring& pj, const std::wstring& ui)
    {
        AudioDevice d;
        d.m_pjName = pj;
        d.m_uiName = ui;
        return d;
    }

    TEST_F(MbcMessagesTest, EveryRequestRoundTripsWithItsId)
    {
        StreamStartData start;
        start.m_name = "call-1";
        // The line breaks are part of the value and must come back unchanged.
        start.m_localSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
        start.m_remoteSdp = "v=0\r\ns=remote\r\n";
        RoundTrip(true, start, 0);

        StreamStopData stop;
        stop.m_name = "call-1";
        RoundTrip(true, stop, 1);

        GlobalState global;
        global.m_muted = true;
        RoundTrip(true, global, 2);

        DtmfData dtmf;
        dtmf.m_streamName = "call-1";
        dtmf.m_digits = "12#*";
        RoundTrip(true, dtmf, 3);

        DtmfPlayer player;
        player.m_name = "p";
        player.m_dtmf = "5";
        player.m_withOffset = true;
        RoundTrip(true, player, 4);

        DtmfDetector detector;
        detector.m_name = "d";
        detector.m_start = true;
        RoundTrip(true, detector, 5);

        SetAudioDeviceRequest devices;
        // Text outside ASCII shows that wide strings survive the conversion both ways.
        devices.m_microphone = Device(L"mic-0", L"Микрофон");
        devices.m_speaker = Device(L"spk-1", L"Speakers");
        RoundTrip(true, devices, 6);

        SetSpkDigitalLevel spk;
        spk.m_level = -12;
        RoundTrip(true, spk, 7);

        SetMicDigitalLevel mic;
        // The largest 32-bit signed value, next to a negative level in the request before it,
        // tests both the sign and the width of the number.
        mic.m_level = 2147483647;
        RoundTrip(true, mic, 8);

        DevVolume volume;
        volume.m_deviceType = 2;
        volume.m_deviceName = L"Headset";
        // 0.75 is exact in binary, so no rounding can blur the comparison.
        volume.m_deviceVolume = 0.75f;
        RoundTrip(true, volume, 9);
    }

    TEST_F(MbcMessagesTest, EveryResponseRoundTripsWithItsId)
    {
        Error error;
        error.m_err = L"device busy";
        RoundTrip(false, error, 0);

        ClientInfo info;
        info.m_jsonInfo = L"{\"ver\":\"1.1\"}";
        RoundTrip(false, info, 1);

        ClientEvent event;
        event.m_sender = "dtmf";
        event.m_type = ClientEventType::DtmfDetected;
        // The empty string in the middle must keep its place, so that three items come back and
        // not two.
        event.m_data = {"1", "", "#"};
        RoundTrip(false, event, 2);

        AudioDeviceListUpdate update;
        // The two lists differ in length, default index and input flag, so swapping speakers and
        // microphones on the way would be noticed.
        update.m_speakers.m_devices = {Device(L"a", L"A"), Device(L"b", L"B")};
        update.m_speakers.m_default = 1;
        update.m_microphones.m_devices = {Device(L"m", L"M")};
        update.m_microphones.m_input = true;
        RoundTrip(false, update, 3);

        // The same type as request 9, with the response list's id.
        DevVolume volume;
        volume.m_deviceType = 1;
        volume.m_deviceName = L"Mic";
        volume.m_deviceVolume = 0.5f;
        RoundTrip(false, volume, 4);
    }

    TEST(MbcMessages, ListsHoldTheTypesInWireOrder)
    {
        const RequestList requests;
        const RespList responses;
        EXPECT_TRUE(requests.IsRequest());
        EXPECT_FALSE(responses.IsRequest());
        EXPECT_EQ(10u, requests.Count());
        EXPECT_EQ(5u, responses.Count());
        // Ids count from 0, so 9 is the last of ten requests and 4, on the next line, the last of
        // five responses. DevVolume is in both lists, and its id depends on the list that is
        // asked.
        EXPECT_EQ(9, requests.TypeToCommand(typeid(DevVolume).name()).Value());
        EXPECT_EQ(4, responses.TypeToCommand(typeid(DevVolume).name()).Value());
        EXPECT_EQ(6, requests.TypeToCommand(typeid(SetAudioDeviceRequest).name()).Value());
        // A type that is not in the list gives a bad id and not an exception. ClientEvent is a
        // response only, and StreamStartData, below, a request only.
        EXPECT_TRUE(requests.TypeToCommand(typeid(ClientEvent).name()).IsBad());
        EXPECT_TRUE(responses.TypeToCommand(typeid(StreamStartData).name()).IsBad());
    }

    TEST(MbcMessages, NewMessagesAreCleared)
    {
        const ClientEvent event;
        EXPECT_TRUE(event.m_sender.empty());
        // The first entry of the enum's table, stored as 0 in the bytes checked below.
        EXPECT_EQ("DtmfPlayCompleted", event.m_type.ToString());
        EXPECT_TRUE(event.m_data.empty());
        // Code 10 and an empty raw text, code 14 and 0, code 15 and a count of 0.
        EXPECT_EQ((std::vector<std::uint8_t>{10, 0xa0, 14, 0, 15, 0}), BodyOf(event));

        const AudioDeviceListUpdate update;
        for (const AudioDeviceList* list : {&update.m_speakers, &update.m_microphones})
        {
            EXPECT_TRUE(list->m_devices.empty());
            EXPECT_FALSE(list->m_input);
            EXPECT_EQ(0, list->m_default);
        }
        const DevVolume volume;
        EXPECT_EQ(0, volume.m_deviceType);
        EXPECT_EQ(0.0f, volume.m_deviceVolume);
    }

    // A ClientEvent body whose enum item is the given value.
    std::vector<std::uint8_t> EventBodyWithType(std::uint8_t value)
    {
        ClientEvent event;
        event.m_sender = "s";
        event.m_type = ClientEventType::DtmfDetected;
        // For sender "s" the body is 10, 0xa1, 0x73, 14, 2, 15, 0. The search finds 14, 2 at index
        // 3, and the byte at index 4 is the one replaced.
        std::vector<std::uint8_t> body = BodyOf(event);
        const std::vector<std::uint8_t> item = {14, 2};
        const auto at = std::search(body.begin(), body.end(), item.begin(), item.end());
        EXPECT_NE(body.end(), at);
        *(at + 1) = value;
        return body;
    }

    TEST(MbcMessages, AnEnumValueOutsideItsTableIsAConversionError)
    {
        ClientEvent event;
        // The value 2 is what the body held already. Reading it back first shows that the helper
        // yields a valid body, so the failure with 3 comes from the value alone.
        const Utils::ByteArray good = ToArray(EventBodyWithType(2));
        OxMeta::OxMetaMsgpackSerializer::Deserialize(event, good);
        EXPECT_EQ("DtmfDetected", event.m_type.ToString());

        ClientEvent bad;
        try
        {
            OxMeta::OxMetaMsgpackSerializer::Deserialize(bad, ToArray(EventBodyWithType(3)));
            // Reached only if the value was accepted, because Deserialize is expected to throw.
            ADD_FAILURE() << "value 3 was taken";
        }
        catch (const OxMeta::SmartEnum::ConvertionException& e)
        {
            EXPECT_NE(std::wstring::npos, e.Message().find(L"value 3 is not valid")) << e.Message();
        }
        // The enum was never set to an index outside its table.
        EXPECT_EQ("DtmfPlayCompleted", bad.m_type.ToString());
    }

    TEST_F(MbcMessagesTest, UndecodableResponsesAreBadPacketsAtTheReceiver)
    {
        // A packet with a ClientEvent whose enum is 3, as a peer could send it.
        ClientEvent event;
        event.m_sender = "s";
        event.m_type = ClientEventType::DtmfDetected;
        m_endpoint.Send(0, 0, event);
        // Copied to a vector so that one byte can be changed. The packet keeps its length, so the
        // header still fits the body.
        std::vector<std::uint8_t> packet(m_toPeer.GetConstData(), m_toPeer.GetConstData() + m_toPeer.Size());
        const std::vector<std::uint8_t> item = {14, 2};
        // Starts after the 25 header bytes, so a chance 14, 2 in the header cannot be taken for
        // the enum item.
        const auto at = std::search(packet.begin() + 25, packet.end(), item.begin(), item.end());
        ASSERT_NE(packet.end(), at);
        *(at + 1) = 3;
        try
        {
            m_peer.PutData(ToArray(packet));
            ADD_FAILURE() << "the packet was taken";
        }
        catch (const MbProtocol::BadIncomingPacket& e)
        {
            // Read through an endpoint, the conversion error arrives as BadIncomingPacket, and its
            // text must still carry the original reason.
            EXPECT_NE(std::wstring::npos, e.Message().find(L"is not valid")) << e.Message();
        }
    }

    TEST(MbcMessages, AnArrayCountBeyondTheBytesLeftIsRefusedBeforeAllocating)
    {
        // The speakers' device count (code 15, then 0) claims 2^32 - 1 devices.
        std::vector<std::uint8_t> body = BodyOf(AudioDeviceListUpdate());
        const std::vector<std::uint8_t> item = {15, 0};
        const auto at = std::search(body.begin(), body.end(), item.begin(), item.end());
        ASSERT_NE(body.end(), at);
        // Kept as an index because the erase below invalidates iterators. The +1 steps over the
        // code 15 to the count itself.
        const std::size_t countAt = static_cast<std::size_t>(at - body.begin()) + 1;
        body.erase(body.begin() + static_cast<std::ptrdiff_t>(countAt));
        // In msgpack 0xce announces a 32-bit unsigned number, high byte first, so these five bytes
        // say 4294967295. They take the place of the single byte 0.
        const std::vector<std::uint8_t> huge = {0xce, 0xff, 0xff, 0xff, 0xff};
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(countAt), huge.begin(), huge.end());
        AudioDeviceListUpdate update;
        try
        {
            OxMeta::OxMetaMsgpackSerializer::Deserialize(update, ToArray(body));
            ADD_FAILURE() << "the count was taken";
        }
        catch (const RUV::Exception& e)
        {
            // The number in the text shows that the count was read in full and then refused for
            // lack of bytes, not by a failed allocation.
            EXPECT_NE(std::wstring::npos, e.Message().find(L"Not enough byte to deserialize array of 4294967295 items"))
                << e.Message();
        }
    }
}  // namespace MbcMessagesTests
