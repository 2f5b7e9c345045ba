#pragma once

// What the two-process tests and their peer program share: the packets they exchange and the
// peer's command line.
//
//     ShmLinkPeer <client|server> <segment name> <poll ms> <time-out ms> [poll-only]
//
// The peer runs one end of a shared-memory local link on a message thread (with "poll-only", an end
// that neither sleeps for wake-ups nor wakes this side, as older peers). It writes "ready" on its
// standard output once the link exists (a server's segment is made, a client has attached), then
// "STATE <state text>" at every state change. It answers each request packet it receives with a
// response packet that carries the same message, and ends (exit code 0) once its link has ended.

#include <cstdint>
#include <string>

#include "MbProtocol/MbPacket.h"
#include "MediaBridgeControl/DataTypes.h"

namespace ShmTest
{
    constexpr int c_protoVersion = 1;

    class Requests : public MbProtocol::CommandList
    {
    public:
        Requests() : MbProtocol::CommandList(true) { Add<MediaBridgeControl::StreamStartData>(); }
    };

    class Responses : public MbProtocol::CommandList
    {
    public:
        Responses() : MbProtocol::CommandList(false) { Add<MediaBridgeControl::StreamStartData>(); }
    };

    inline MbProtocol::PackHeader Header(bool request, std::int32_t context)
    {
        MbProtocol::PackHeader header;
        header.reqResp = request ? 1 : 0;
        header.cmd = MbProtocol::CommandId(0);
        header.contextToDispatch = context;
        header.contextToReply = context;
        header.ver = c_protoVersion;
        return header;
    }

    // A request whose texts make the packet about `size` bytes long.
    inline MediaBridgeControl::StreamStartData Message(int n, std::size_t size)
    {
        MediaBridgeControl::StreamStartData m;
        m.m_name = "packet-" + std::to_string(n);
        m.m_localSdp = std::string(size > 64 ? size - 64 : 1, static_cast<char>('a' + n % 26));
        m.m_remoteSdp = std::to_string(n * 7919);
        return m;
    }
}  // namespace ShmTest
