/*
 * Walks the stream in two alternating phases: header bytes are read one at a time, payload bytes
 * are skipped in bulk. The position within a packet is kept in members, so a packet may be split
 * over several Feed calls, which must come in stream order.
 */
#include "MbProtocol/MbPacketEnds.h"

#include <algorithm>

namespace MbProtocol
{
    MbPacketEnds::Ends MbPacketEnds::Feed(const std::uint8_t* data, std::size_t size)
    {
        Ends ends;
        const auto end = [&ends, this]() {
            ++ends.packets;
            ends.ofCommand += m_ofCommand ? 1 : 0;
        };
        std::size_t at = 0;
        while (at < size)
        {
            if (m_inPayload)
            {
                const std::uint64_t take = std::min<std::uint64_t>(m_payloadLeft, size - at);
                at += static_cast<std::size_t>(take);
                m_payloadLeft -= take;
                if (m_payloadLeft == 0)
                {
                    m_inPayload = false;
                    end();
                }
                continue;
            }
            if (m_headerRead >= c_commandAt && m_headerRead < c_commandAt + 4)
            {
                // Big-endian: bytes 00 00 01 02 build 258, provided the field started at 0.
                m_commandRead = (m_commandRead << 8) | data[at];
            }
            else if (m_headerRead >= c_sizeAt && m_headerRead < c_sizeAt + 4)
            {
                m_size = (m_size << 8) | data[at];
            }
            ++at;
            if (++m_headerRead < c_headerBytes)
            {
                continue;
            }
            m_headerRead = 0;
            // Without the sign test, -1 cast to unsigned would match a command field of
            // 0xFFFFFFFF.
            m_ofCommand = m_command >= 0 && m_commandRead == static_cast<std::uint32_t>(m_command);
            m_commandRead = 0;
            // The payload branch needs another byte to run, so an empty payload ends its packet
            // here.
            if (m_size == 0)
            {
                end();
                continue;
            }
            m_payloadLeft = m_size;
            m_size = 0;
            m_inPayload = true;
        }
        return ends;
    }

    MbPacketEnds::Ends MbPacketEnds::Feed(const Utils::ByteArray& bytes)
    {
        return bytes.IsEmpty() ? Ends() : Feed(bytes.GetConstData(), bytes.Size());
    }
}  // namespace MbProtocol
