// The test packets of the media host's shared-memory diagnostic entry as a peer sends them: a
// stream of media-bridge packets into a protocol endpoint with the entry's lists, as the entry
// feeds it from the link. Byte 0: bit 0 the role (0: the serving side, which reads requests; 1: the
// attached side, which reads responses). Byte 1: the piece-size seed (0: the stream in one piece).
// The rest is the stream. After an exception a fresh endpoint takes the rest of the stream.
//
// Oracles besides the sanitizers: only RUV::Exception (BadIncomingPacket included) leaves the
// endpoint; every packet holds a test packet; a decoded test packet writes a body that reads back
// into one that writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "MbProtocol/MbProto.h"
#include "OxLogV2/Log.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "RUV/ErrorsSubsystem.h"
#include "Tests/QtSharedMemTransp/SharedMemTranspTestEntry.h"
#include "Utils/ByteArray.h"
#include "Utils/DelayInit.h"

namespace
{
    namespace Shm = DiagEntries::ShmTest;
    using Endpoint = MbProtocol::MbProto<1, Shm::RequestList, Shm::RespList>;
    using OxMeta::OxMetaMsgpackSerializer;

    bool SameBytes(const Utils::ByteArray& a, const Utils::ByteArray& b)
    {
        return a.Size() == b.Size() &&
               (a.Size() == 0 || std::memcmp(a.GetConstData(), b.GetConstData(), a.Size()) == 0);
    }

    bool OnPacket(const MbProtocol::Packet& packet)
    {
        const boost::shared_ptr<Shm::TestPacket> test = packet.As<Shm::TestPacket>();
        if (!test)
        {
            OxFuzz::Fail("a packet of the test lists holds no test packet");
        }
        Utils::ByteArray written;
        OxMetaMsgpackSerializer::Serialize(*test, written);
        Shm::TestPacket copy;
        try
        {
            OxMetaMsgpackSerializer::Deserialize(copy, written);
        }
        catch (const std::exception&)
        {
            OxFuzz::Fail("the writer's body of a decoded test packet does not read");
        }
        Utils::ByteArray rewritten;
        OxMetaMsgpackSerializer::Serialize(copy, rewritten);
        if (!SameBytes(written, rewritten) || copy.m_packetNum != test->m_packetNum ||
            !SameBytes(copy.m_payload, test->m_payload))
        {
            OxFuzz::Fail("reading and writing a test packet changes it");
        }
        return true;
    }

    // Feeds the pieces from `first` on into a fresh endpoint until one raises; the index after the
    // last piece fed.
    std::size_t FeedUntilFailure(bool readsRequests, const std::uint8_t*& stream,
                                 const std::vector<std::size_t>& pieces, std::size_t first)
    {
        static const OxLogV2::Log s_log(OxLogV2::RootNode(), "FuzzShmTest");
        // The serving side answers with responses and so reads requests.
        Endpoint endpoint(readsRequests, s_log, [](const Utils::ByteArray&) {}, &OnPacket);
        for (std::size_t i = first; i < pieces.size(); ++i)
        {
            const std::uint8_t* const piece = stream;
            stream += pieces[i];
            try
            {
                endpoint.PutData(Utils::ByteArray(piece, pieces[i]));
            }
            catch (const RUV::Exception&)
            {
                return i + 1;
            }
        }
        return pieces.size();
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
    const bool readsRequests = (input.TakeByte() & 1) == 0;
    const std::uint8_t seed = input.TakeByte();
    const std::vector<std::size_t> pieces = OxFuzz::PieceLengths(input.RestSize(), seed);
    const std::uint8_t* stream = input.Rest();
    std::size_t piece = 0;
    while (piece < pieces.size())
    {
        piece = FeedUntilFailure(readsRequests, stream, pieces, piece);
    }
    return 0;
}
