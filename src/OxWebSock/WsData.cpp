/*
 * Builds and compares messages that keep their content as one byte array plus a text flag. Wide
 * text is encoded to UTF-8 once, on construction, and decoded again only when a caller asks for
 * the wide form; the accessors assert that the kind matches.
 */
#include "OxWebSock/WsData.h"

#include <cstring>

#include <QByteArray>

#include "OxWebSock/WebSocket.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace OxWebSock
{
    WsData WsData::Text(const Utils::ByteArray& utf8)
    {
        return WsData(utf8, true);
    }

    WsData::WsData(const std::wstring& text) : m_isTextMessage(true)
    {
        const QByteArray utf8 = details::WideToQString(text).toUtf8();
        // An empty text leaves m_bytes default-constructed, with no array made for zero bytes.
        if (!utf8.isEmpty())
        {
            m_bytes = Utils::ByteArray(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        }
    }

    WsData::WsData(const Utils::ByteArray& bytes) : m_bytes(bytes), m_isTextMessage(false) {}

    const Utils::ByteArray& WsData::GetText() const
    {
        RUV_ASSERT(m_isTextMessage);
        return m_bytes;
    }

    std::wstring WsData::GetTextMessage() const
    {
        RUV_ASSERT(m_isTextMessage);
        return Utils::Utf8BytesToWstring(m_bytes);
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
        const std::size_t size = a.m_bytes.Size();
        // Size 0 is settled before memcmp, which must not be given a null pointer even for zero
        // bytes.
        return size == b.m_bytes.Size() &&
               (size == 0 || std::memcmp(a.m_bytes.GetConstData(), b.m_bytes.GetConstData(), size) == 0);
    }
}  // namespace OxWebSock
