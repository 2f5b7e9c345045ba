#pragma once

// The entry "SharedMemTranspTest": two media host processes on one machine meet on a shared-memory
// segment named on the command line ("true <name>" serves it, "false <name>" attaches to it) and
// exchange numbered test packets of the media-bridge protocol in random bursts until a key is
// pressed, SIGTERM or SIGINT comes (the run then ends as after a key, and the server removes its
// segment), the link leaves the connected state or a packet arrives out of sequence; with no
// terminal to press a key on, at the latest after DiagEntries::UnattendedLimitMs. Exit code 0
// when the link was connected, every packet arrived in sequence, no send failed and the link ended
// by the peer's going (or a key); otherwise 1, 2 for unusable arguments and 3 when config.ini
// does not load. The statistics line
// "recv ...; send ...; failed sends ..." comes every OX_DIAG_SHM_STATS_MS (15000 ms; from the
// environment) and once more, after "end: passed" or "end: failed", when the run ends.
//
// The pieces below are shared with the tests: the message, its command lists (the test packet
// alone, command 0 both ways), the random plan of the traffic and the statistics text.

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "MbProtocol/MbPacket.h"
#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"
#include "Utils/ArgStringList.h"
#include "Utils/ByteArray.h"
#include "Utils/Random.h"
#include "Utils/StatisticElement.h"

namespace DiagEntries
{
    namespace ShmTest
    {
        // One test packet: the sender's running number from 0 and a payload of one repeated byte.
        class TestPacket : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
        {
        public:
            TestPacket() { Clear(); }

            boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
            {
                const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
                info->Add("m_packetNum", &m_packetNum);
                info->Add("m_payload", &m_payload);
                return info;
            }

            std::int32_t m_packetNum = 0;
            Utils::ByteArray m_payload;
        };

        class RequestList : public MbProtocol::CommandList
        {
        public:
            RequestList() : MbProtocol::CommandList(true) { Add<TestPacket>(); }
        };

        class RespList : public MbProtocol::CommandList
        {
        public:
            RespList() : MbProtocol::CommandList(false) { Add<TestPacket>(); }
        };

        using Stats = Utils::StatisticElement<int, long, unsigned int>;

        // The generator's seed of each side: the first bursts are the same in every run.
        std::uint32_t Seed(bool server);
        // Delay before a burst: 30 to 120 ms.
        int DrawBurstDelayMs(Utils::Random& random);
        // Packets in a burst: 1 to 6.
        int DrawBurstCount(Utils::Random& random);
        // Payload of the next packet: 819 to 6144 bytes, each the same value 0 to 255, drawn in
        // that order.
        Utils::ByteArray DrawPayload(Utils::Random& random);

        // "(empty)", or "packets <count>, size <sum>" with the sum scaled by 1024 ("2.0K").
        std::string StatsText(const Stats& stats);

        // The entry, with its arguments (after "/entry SharedMemTranspTest").
        int Entry(const Utils::ArgStringList& args);
    }  // namespace ShmTest
}  // namespace DiagEntries
