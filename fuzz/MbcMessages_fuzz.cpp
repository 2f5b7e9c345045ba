// The media-bridge control messages as a peer sends them: a stream of packets into a protocol
// endpoint with the control lists, or one message body into its type's factory.
// Byte 0: bit 0 the role (0: the control client's side, which reads requests; 1: the controlling
// peer's side, which reads responses); bit 1 body mode. Byte 1: in stream mode the piece-size seed
// (0: the stream in one piece), in body mode the command id (modulo the list's length). The rest is
// the stream or the body. In stream mode a fresh endpoint takes the rest of the stream after each
// exception, as the client makes a new one when its link comes back.
//
// Oracles besides the sanitizers: only the documented exceptions leave (RUV::Exception from the
// endpoint, which includes BadIncomingPacket; in body mode also msgpack's type and unpack errors);
// each packet carries the type of its command id; a decoded message writes a body that reads back
// into an object that writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <msgpack.hpp>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "MbProtocol/MbProto.h"
#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/MbcCommandLists.h"
#include "OxLogV2/Log.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/DelayInit.h"

namespace
{
    namespace Mbc = MediaBridgeControl;
    using Endpoint = MbProtocol::MbProto<1, Mbc::RequestList, Mbc::RespList>;
    using OxMeta::OxMetaMsgpackSerializer;

    // The decoded message as T, when the packet holds one; then its body must survive a round trip.
    template <class T>
    bool CheckType(const MbProtocol::MessageBase& message)
    {
        const T* typed = dynamic_cast<const T*>(&message);
        if (!typed)
        {
            return false;
        }
        Utils::ByteArray written;
        OxMetaMsgpackSerializer::Serialize(*typed, written);
        T copy;
        try
        {
            OxMetaMsgpackSerializer::Deserialize(copy, written);
        }
        catch (const std::exception&)
        {
            OxFuzz::Fail("the writer's body of a decoded message does not read");
        }
        Utils::ByteArray rewritten;
        OxMetaMsgpackSerializer::Serialize(copy, rewritten);
        if (rewritten.Size() != written.Size() ||
            (written.Size() > 0 && std::memcmp(rewritten.GetConstData(), written.GetConstData(), written.Size()) != 0))
        {
            OxFuzz::Fail("reading and writing the writer's body changes it");
        }
        return true;
    }

    // The type at id in the list the side reads; false when the message is of another type.
    bool CheckMessage(bool readsRequests, std::int32_t id, const MbProtocol::MessageBase& message)
    {
        if (readsRequests)
        {
            switch (id)
            {
            case 0: return CheckType<Mbc::StreamStartData>(message);
            case 1: return CheckType<Mbc::StreamStopData>(message);
            case 2: return CheckType<Mbc::GlobalState>(message);
            case 3: return CheckType<Mbc::DtmfData>(message);
            case 4: return CheckType<Mbc::DtmfPlayer>(message);
            case 5: return CheckType<Mbc::DtmfDetector>(message);
            case 6: return CheckType<Mbc::SetAudioDeviceRequest>(message);
            case 7: return CheckType<Mbc::SetSpkDigitalLevel>(message);
            case 8: return CheckType<Mbc::SetMicDigitalLevel>(message);
            case 9: return CheckType<Mbc::DevVolume>(message);
            default: return false;
            }
        }
        switch (id)
        {
        case 0: return CheckType<Mbc::Error>(message);
        case 1: return CheckType<Mbc::ClientInfo>(message);
        case 2: return CheckType<Mbc::ClientEvent>(message);
        case 3: return CheckType<Mbc::AudioDeviceListUpdate>(message);
        case 4: return CheckType<Mbc::DevVolume>(message);
        default: return false;
        }
    }

    // The message of a packet: its list's factory again on the packet's payload (the packet keeps
    // its own object private).
    boost::shared_ptr<MbProtocol::MessageBase> Decode(const MbProtocol::CommandList& list, const MbProtocol::Packet& p)
    {
        return list.Create(p.Header().cmd, p.Payload());
    }

    void RunStream(bool readsRequests, const std::uint8_t* stream, std::size_t size, std::uint8_t seed)
    {
        static const OxLogV2::Log s_log(OxLogV2::RootNode(), "FuzzMbc");
        const OxLogV2::Log& log = s_log;
        const Mbc::RequestList requests;
        const Mbc::RespList responses;
        const MbProtocol::CommandList& list = readsRequests ? static_cast<const MbProtocol::CommandList&>(requests)
                                                            : responses;
        const auto onPacket = [&](const MbProtocol::Packet& p) {
            const boost::shared_ptr<MbProtocol::MessageBase> message = Decode(list, p);
            if (!message || !CheckMessage(readsRequests, p.Header().cmd.Value(), *message))
            {
                OxFuzz::Fail("a packet's message is not the type of its command");
            }
            return true;
        };
        const auto send = [](const Utils::ByteArray&) {};
        auto endpoint = std::make_unique<Endpoint>(readsRequests, log, send, onPacket);
        std::size_t fed = 0;
        for (std::size_t n : OxFuzz::PieceLengths(size, seed))
        {
            try
            {
                endpoint->PutData(Utils::ByteArray(stream + fed, n));
            }
            catch (const RUV::Exception&)  // BadIncomingPacket included
            {
                endpoint = std::make_unique<Endpoint>(readsRequests, log, send, onPacket);
            }
            fed += n;
        }
    }

    void RunBody(bool readsRequests, std::uint8_t idByte, const Utils::ByteArray& body)
    {
        const Mbc::RequestList requests;
        const Mbc::RespList responses;
        const MbProtocol::CommandList& list = readsRequests ? static_cast<const MbProtocol::CommandList&>(requests)
                                                            : responses;
        const std::int32_t id = static_cast<std::int32_t>(idByte % list.Count());
        boost::shared_ptr<MbProtocol::MessageBase> message;
        try
        {
            message = list.Create(MbProtocol::CommandId(id), body);
        }
        catch (const RUV::Exception&)  // smart enums' ConvertionException included
        {
            return;
        }
        catch (const msgpack::type_error&)
        {
            return;
        }
        catch (const msgpack::unpack_error&)
        {
            return;
        }
        if (!message || !CheckMessage(readsRequests, id, *message))
        {
            OxFuzz::Fail("the factory of a command made another type");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    Utils::DelayInitHost::Inst().DoInit();
    OxFuzz::DropLogRecords();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    const std::uint8_t second = input.TakeByte();
    const bool readsRequests = (mode & 1) == 0;
    if ((mode & 2) != 0)
    {
        RunBody(readsRequests, second,
                input.RestSize() > 0 ? Utils::ByteArray(input.Rest(), input.RestSize()) : Utils::ByteArray());
    }
    else
    {
        RunStream(readsRequests, input.Rest(), input.RestSize(), second);
    }
    return 0;
}
