// The msgpack body reader on the message types that come from outside: the tunnel's Data and the
// media-bridge control's AudioDeviceList and ClientEvent. The first byte picks the type, the rest is
// the body.
//
// Oracles besides the sanitizers: only the exceptions the reader documents may leave it; a body that
// reads is written again, and that writing reads back into an object that writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <msgpack.hpp>

#include "FuzzSupport.h"
#include "MediaBridgeControl/DataTypes.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"

namespace
{
    using OxMeta::OxMetaMsgpackSerializer;

    // False when the body is refused with a documented error.
    template <class T>
    bool Read(T& obj, const Utils::ByteArray& body)
    {
        try
        {
            OxMetaMsgpackSerializer::Deserialize(obj, body);
            return true;
        }
        catch (const RUV::Exception&)  // smart enums' ConvertionException included
        {
        }
        catch (const msgpack::type_error&)
        {
        }
        catch (const msgpack::unpack_error&)
        {
        }
        return false;
    }

    template <class T>
    void RoundTrip(const Utils::ByteArray& body)
    {
        T obj;
        if (!Read(obj, body))
        {
            return;
        }
        Utils::ByteArray written;
        OxMetaMsgpackSerializer::Serialize(obj, written);
        T copy;
        if (!Read(copy, written))
        {
            OxFuzz::Fail("the writer's body of a read object does not read");
        }
        Utils::ByteArray rewritten;
        OxMetaMsgpackSerializer::Serialize(copy, rewritten);
        if (rewritten.Size() != written.Size() ||
            (written.Size() > 0 && std::memcmp(rewritten.GetConstData(), written.GetConstData(), written.Size()) != 0))
        {
            OxFuzz::Fail("reading and writing the writer's body changes it");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t type = input.TakeByte();
    const Utils::ByteArray body =
        input.RestSize() > 0 ? Utils::ByteArray(input.Rest(), input.RestSize()) : Utils::ByteArray();
    switch (type % 3)
    {
    case 0:
        RoundTrip<PelionVdi::VirtChTunnel::Data>(body);
        break;
    case 1:
        RoundTrip<MediaBridgeControl::AudioDeviceList>(body);
        break;
    default:
        RoundTrip<MediaBridgeControl::ClientEvent>(body);
        break;
    }
    return 0;
}
