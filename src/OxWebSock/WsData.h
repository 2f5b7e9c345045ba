#pragma once

// One WebSocket message, text or binary, as the WebSocket layer hands it to its users and passes it
// between the user's thread and the WebSocket thread.
//
//     OxWebSock::WsData text = OxWebSock::WsData::Text(utf8);   // bytes shared, not copied
//     OxWebSock::WsData wide(std::wstring(L"{\"type\":\"ping\"}"));
//     OxWebSock::WsData bin(Utils::ByteArray(bytes, size));
//     if (msg.IsTextMessage()) Handle(msg.GetText());
//
// A text is held as its UTF-8 bytes: the frames carry UTF-8, and a text that goes on as bytes (the
// relay's) is never widened. Copies share the bytes; they are never written after the message was
// made, so copies may live on different threads.

#include <string>

#include "Utils/ByteArray.h"

namespace OxWebSock
{
    class WsData
    {
    public:
        // A text message of these UTF-8 bytes (shared, not copied; null for an empty text). Bytes
        // that are not UTF-8 go out as Qt's decoder reads them (U+FFFD for a malformed sequence).
        static WsData Text(const Utils::ByteArray& utf8);
        // A text message of wide text, encoded as the WebSocket sends such a text (each character
        // beyond U+FFFF as a surrogate pair, a lone surrogate as '?').
        explicit WsData(const std::wstring& text);
        // A binary message; the bytes are shared, not copied.
        explicit WsData(const Utils::ByteArray& bytes);

        bool IsTextMessage() const { return m_isTextMessage; }

        // Only for a text message (hard assertion "m_isTextMessage"): its UTF-8 bytes, and the
        // same decoded.
        const Utils::ByteArray& GetText() const;
        std::wstring GetTextMessage() const;
        // Only for a binary message (hard assertion "!m_isTextMessage").
        const Utils::ByteArray& GetBinaryData() const;

        // Same kind and same content: the bytes of the texts or of the binary messages (a null and
        // an empty array are equal). A text never equals a binary message.
        friend bool operator==(const WsData& a, const WsData& b);
        friend bool operator!=(const WsData& a, const WsData& b) { return !(a == b); }

    private:
        WsData(const Utils::ByteArray& bytes, bool text) : m_bytes(bytes), m_isTextMessage(text) {}

        Utils::ByteArray m_bytes;
        bool m_isTextMessage;
    };
}  // namespace OxWebSock
