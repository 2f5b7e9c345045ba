/*
 * Logs an outgoing packet, letting the node's active levels decide whether its payload bytes are
 * shown.
 */
#include "MbProtocol/MbProto.h"

namespace MbProtocol
{
    namespace detail
    {
        void LogSending(const OxLogV2::Log& log, const PackHeader& header, const Utils::ByteArray& packet,
                        const std::string& typeName)
        {
            // Tested first, since the info branch would otherwise hide the payload whenever both
            // levels are active.
            if (log.Active(g_tagPacket.Level()))
            {
                log.Add(OxLogV2::g_info, "Sending {}", Packet::ToString(header, packet, typeName, true, true));
            }
            else if (log.Active(OxLogV2::g_info.Level()))
            {
                log.Add(OxLogV2::g_info, "Sending {}", Packet::ToString(header, packet, typeName, false, true));
            }
        }
    }  // namespace detail
}  // namespace MbProtocol
