#include "MbProtocol/MbPacketEnds.h"

#include <algorithm>

namespace MbProtocol
{
    std::uint64_t MbPacketEnds::Feed(const std::uint8_t* data, std::size_t size)
    {
        std::uint64_t ends = 0;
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
                    ++ends;
                }
                continue;
            }
            if (m_headerRead >= c_sizeAt && m_headerRead < c_sizeAt + 4)
            {
                m_size = (m_size << 8) | data[at];
            }
            ++at;
            if (++m_headerRead < c_headerBytes)
            {
                continue;
            }
            m_headerRead = 0;
            if (m_size == 0)
            {
                ++ends;
                continue;
            }
            m_payloadLeft = m_size;
            m_size = 0;
            m_inPayload = true;
        }
        return ends;
    }

    std::uint64_t MbPacketEnds::Feed(const Utils::ByteArray& bytes)
    {
        return bytes.IsEmpty() ? 0 : Feed(bytes.GetConstData(), bytes.Size());
    }
}  // namespace MbProtocol
