#pragma once

// Test aid: a stream of media-bridge packets as a link carries them (headers made by
// MbProtocol::MakeHeader), for the tests of what counts packets in it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MbProtocol/MbPacket.h"

namespace MbPacketStreamTest
{
    // Packets with these payload sizes, each payload `fill` bytes, of command 0 but where commands
    // (when given) says otherwise for the packet at the same place; lastBytes (when given) gets where
    // each packet's last byte lies.
    inline std::vector<std::uint8_t> PacketStream(const std::vector<std::uint32_t>& payloads, std::uint8_t fill,
                                                  std::vector<std::size_t>* lastBytes = nullptr,
                                                  const std::vector<std::int32_t>& commands = {})
    {
        std::vector<std::uint8_t> stream;
        MbProtocol::PackHeader header;
        header.reqResp = 1;
        header.ver = 1;
        for (std::size_t i = 0; i < payloads.size(); ++i)
        {
            const std::uint32_t payload = payloads[i];
            header.cmd = MbProtocol::CommandId(i < commands.size() ? commands[i] : 0);
            const QByteArray h = MbProtocol::MakeHeader(header, payload);
            stream.insert(stream.end(), h.begin(), h.end());
            stream.insert(stream.end(), payload, fill);
            if (lastBytes != nullptr)
            {
                lastBytes->push_back(stream.size() - 1);
            }
        }
        return stream;
    }
}  // namespace MbPacketStreamTest
