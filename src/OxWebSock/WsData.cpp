#include "OxWebSock/WsData.h"

#include <cstring>

#include "RUV/ErrorsSubsystem.h"

namespace OxWebSock
{
    WsData::WsData(const std::wstring& text) : m_text(std::make_shared<const std::wstring>(text)), m_isTextMessage(true)
    {
    }

    WsData::WsData(const Utils::ByteArray& bytes) : m_bytes(bytes), m_isTextMessage(false) {}

    const std::wstring& WsData::GetTextMessage() const
    {
        RUV_ASSERT(m_isTextMessage);
        return *m_text;
    }

    const Utils::ByteArray& WsData::GetBinaryData() const
    {
        RUV_ASSERT(!m_isTextMessage);
        return m_bytes;
    }

    bool operator==(const WsData& a, const WsData& b)
    {
        if (a.m_isTextMessage != b.m_isTextMessage)
        {
            return false;
        }
        if (a.m_isTextMessage)
        {
            return *a.m_text == *b.m_text;
        }
        const std::size_t size = a.m_bytes.Size();
        return size == b.m_bytes.Size() &&
               (size == 0 || std::memcmp(a.m_bytes.GetConstData(), b.m_bytes.GetConstData(), size) == 0);
    }
}  // namespace OxWebSock
