#pragma once

// One WebSocket message, text or binary, as the WebSocket layer hands it to its users and passes it
// between the user's thread and the WebSocket thread.
//
//     OxWebSock::WsData text(std::wstring(L"{\"type\":\"ping\"}"));
//     OxWebSock::WsData bin(Utils::ByteArray(bytes, size));
//     if (msg.IsTextMessage()) Handle(msg.GetTextMessage());
//
// Copies share the text and the bytes; neither is ever written after the message was made, so
// copies may live on different threads.

#include <memory>
#include <string>

#include "Utils/ByteArray.h"

namespace OxWebSock
{
    class WsData
    {
    public:
        // A text message; the text is copied into a new shared string.
        explicit WsData(const std::wstring& text);
        // A binary message; the bytes are shared, not copied.
        explicit WsData(const Utils::ByteArray& bytes);

        bool IsTextMessage() const { return m_isTextMessage; }

        // Only for a text message (hard assertion "m_isTextMessage").
        const std::wstring& GetTextMessage() const;
        // Only for a binary message (hard assertion "!m_isTextMessage").
        const Utils::ByteArray& GetBinaryData() const;

        // Same kind and same content: the texts character by character, or the bytes (a null and
        // an empty array are equal). A text never equals a binary message.
        friend bool operator==(const WsData& a, const WsData& b);
        friend bool operator!=(const WsData& a, const WsData& b) { return !(a == b); }

    private:
        std::shared_ptr<const std::wstring> m_text;  // null for a binary message
        Utils::ByteArray m_bytes;                    // null for a text message
        bool m_isTextMessage;
    };
}  // namespace OxWebSock
