// The media-bridge packet receiver with the tunnel's command lists (Data 0, RemoteSideStatus 1).
// Byte 0: bit 0 picks the request list (else the response list, as the media host's endpoint uses),
// bit 1 a cap of 256 bytes (else the default); byte 1: the piece-size seed (0: the stream in one
// piece); the rest is the stream. After an exception the rest of the stream goes to a fresh
// receiver, as a new endpoint would get it.
//
// Oracles besides the sanitizers: only the documented exceptions (RUV::Exception for the header,
// BadIncomingPacket for the packet) leave the receiver; each packet's header writes back into the
// bytes it came from, and its message is the type of its command; up to the first exception, the
// pieces read as the whole stream does. After the first exception, what the receiver still held
// and the rest of the stream go to a skipper (MbProtocol::PacketSkipper), as a relay that gave its
// link up counts them: it counts the same however the stream is cut, and no more than the bytes
// it was given (each packet at least a header).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MbProtocol/MbPacket.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"

namespace
{
    using MbProtocol::Packet;
    using MbProtocol::PackReceiver;
    using PelionVdi::VirtChTunnel::Data;
    using PelionVdi::VirtChTunnel::RemoteSideStatus;

    class FuzzTunnelList : public MbProtocol::CommandList
    {
    public:
        explicit FuzzTunnelList(bool request) : CommandList(request)
        {
            Add<Data>();
            Add<RemoteSideStatus>();
        }
    };

    // Everything the receivers gave, up to the first exception when firstOnly.
    std::vector<std::string> ReadPackets(const std::uint8_t* stream, const std::vector<std::size_t>& pieces,
                                         const MbProtocol::CommandList& list, std::size_t cap, bool firstOnly)
    {
        std::vector<std::string> events;
        std::unique_ptr<PackReceiver> receiver = std::make_unique<PackReceiver>(1, list, cap);
        std::size_t fed = 0;
        std::size_t packetStart = 0;  // where the next packet begins, while the receiver is the same
        for (std::size_t n : pieces)
        {
            receiver->Put(Utils::ByteArray(stream + fed, n));
            fed += n;
            try
            {
                while (const boost::shared_ptr<Packet> p = receiver->PeekPacket())
                {
                    const std::size_t size = p->Payload().Size();
                    const QByteArray header = MbProtocol::MakeHeader(p->Header(), static_cast<std::uint32_t>(size));
                    if (std::memcmp(header.constData(), stream + packetStart, MbProtocol::HeaderSize()) != 0)
                    {
                        OxFuzz::Fail("a packet's header does not write back into its bytes");
                    }
                    const bool isData = static_cast<bool>(p->As<Data>());
                    if (isData != (p->Header().cmd.Value() == 0) || isData == static_cast<bool>(p->As<RemoteSideStatus>()))
                    {
                        OxFuzz::Fail("a packet's message is not the type of its command");
                    }
                    packetStart += MbProtocol::HeaderSize() + size;
                    events.push_back(Packet::ToString(p->Header(), p->Payload(), p->CommandType(), true, false));
                }
            }
            catch (const RUV::Exception& e)  // BadIncomingPacket included
            {
                events.push_back("throw " + Utils::WstringToUtf8(e.Message()));
                if (firstOnly)
                {
                    return events;
                }
                // The stream position is lost; a new receiver takes what follows.
                receiver = std::make_unique<PackReceiver>(1, list, cap);
                packetStart = fed;
            }
        }
        return events;
    }

    struct Skipped
    {
        std::uint64_t packets = 0;
        std::uint64_t apart = 0;
        std::uint64_t bytes = 0;
        std::uint64_t given = 0;  // bytes the skipper was given

        bool operator==(const Skipped& o) const
        {
            return packets == o.packets && apart == o.apart && bytes == o.bytes && given == o.given;
        }
    };

    // What a skipper counts of the stream from the receiver's first exception on (nothing without one).
    Skipped SkipAfterFirstThrow(const std::uint8_t* stream, const std::vector<std::size_t>& pieces,
                                const MbProtocol::CommandList& list, std::size_t cap)
    {
        PackReceiver receiver(1, list, cap);
        std::unique_ptr<MbProtocol::PacketSkipper> skipper;
        Skipped counts;
        std::size_t fed = 0;
        for (std::size_t n : pieces)
        {
            if (skipper)
            {
                skipper->Put(stream + fed, n);
                counts.given += n;
                fed += n;
                continue;
            }
            receiver.Put(Utils::ByteArray(stream + fed, n));
            fed += n;
            bool whole = false;
            try
            {
                while (receiver.PeekPacket())
                {
                }
                continue;
            }
            catch (const MbProtocol::BadIncomingPacket&)
            {
                whole = true;
            }
            catch (const RUV::Exception&)
            {
            }
            skipper = std::make_unique<MbProtocol::PacketSkipper>(whole, MbProtocol::CommandId(0), cap);
            for (const Utils::ByteArray& bytes : receiver.TakeQueued())
            {
                skipper->Put(bytes);
                counts.given += bytes.Size();
            }
        }
        if (skipper)
        {
            counts.packets = skipper->Packets();
            counts.apart = skipper->PacketsApart();
            counts.bytes = skipper->Bytes();
        }
        return counts;
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const FuzzTunnelList s_requests(true);
    static const FuzzTunnelList s_responses(false);

    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    const std::uint8_t seed = input.TakeByte();
    if (input.RestSize() == 0)
    {
        return 0;
    }
    const MbProtocol::CommandList& list = (mode & 1) != 0 ? s_requests : s_responses;
    const std::size_t cap = (mode & 2) != 0 ? 256 : PackReceiver::c_defaultMaxPacketSize;
    try
    {
        const std::vector<std::size_t> pieces = OxFuzz::PieceLengths(input.RestSize(), seed);
        ReadPackets(input.Rest(), pieces, list, cap, false);
        const std::vector<std::string> whole = ReadPackets(input.Rest(), {input.RestSize()}, list, cap, true);
        const std::vector<std::string> splitFirst = ReadPackets(input.Rest(), pieces, list, cap, true);
        if (splitFirst != whole)
        {
            OxFuzz::Fail("the pieces read differently from the whole stream");
        }
        const Skipped skippedWhole = SkipAfterFirstThrow(input.Rest(), {input.RestSize()}, list, cap);
        if (!(SkipAfterFirstThrow(input.Rest(), pieces, list, cap) == skippedWhole))
        {
            OxFuzz::Fail("the skipper counted the pieces differently from the whole stream");
        }
        if (skippedWhole.apart > skippedWhole.packets ||
            skippedWhole.packets * MbProtocol::HeaderSize() + skippedWhole.bytes > skippedWhole.given)
        {
            OxFuzz::Fail("the skipper counted more than it was given");
        }
    }
    catch (const std::exception& e)
    {
        OxFuzz::Fail(std::string("an undocumented exception left the receiver: ") + e.what());
    }
    return 0;
}
