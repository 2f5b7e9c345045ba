/*
 * Binds the packet layer to its owner: serialised packets leave through Send, decoded ones arrive
 * at OnPacket.
 */
#include "PelionVdi/Ws2VirtCh/VirtChTunnel.h"

namespace PelionVdi
{
    namespace VirtChTunnel
    {
        // Both callbacks capture this, so the object must stay at one address; it is noncopyable.
        VirtChProto::VirtChProto(bool server, const OxLogV2::Log& log, IOwner& owner)
            : m_owner(owner),
              m_proto(
                  server, log, [this](const Utils::ByteArray& packet) { m_owner.Send(packet); },
                  [this](const MbProtocol::Packet& packet) {
                      m_owner.OnPacket(packet);
                      return true;
                  })
        {
        }
    }  // namespace VirtChTunnel
}  // namespace PelionVdi
