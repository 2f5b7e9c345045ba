#pragma once

// One WebSocket connection as its user sees it: a client of a ws or wss URL, or a connection
// accepted by a WebSocketSrv.
//
//     class Peer : public OxWebSock::IWebSockEvents { ... };
//     OxWebSock::WebSocket sock(peer, OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", port)));
//     // later, in peer.WsOnConnected: sock.Send(OxWebSock::WsData(std::wstring(L"hello")));
//
// The object lives on the message thread that constructs it, and every event arrives there. The
// Qt work happens on the WebSocket thread (WsThread.h). A receiver must not destroy the WebSocket
// inside one of its callbacks: post the destruction to the own thread first. After destruction no
// callback arrives; the connection is closed (code 1000) on the WebSocket thread.
//
// Flow control, both ways, for an owner that passes messages on to something slower:
//
//     void WsOnData(WebSocket& sock, const WsData& data) override
//     {
//         if (!m_link.Take(data)) sock.PauseReceiving(true);  // resumed once the link drains
//     }
//     void Relay(const Utils::ByteArray& utf8)
//     {
//         m_sock.Send(WsData::Text(utf8));
//         if (m_sock.UnsentBytes() > c_high) { StopTakingFromTheLink(); m_sock.RequestSendRoom(c_low); }
//     }
//     void WsOnSendRoom(WebSocket&) override { GoOnTakingFromTheLink(); }
//
// A paused owner holds the received messages, which keep their room in the connection's backlog
// (4096 messages, 32 MiB, details::c_recvBacklogLimits); once it is full the connection stops
// reading and the peer's sends meet TCP's flow control. Nothing is lost or reordered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include <QString>
#include <QUrl>

#include "OxWebSock/details/WsTypes.h"

namespace OxWebSock
{
    class WebSocket;

    // Called on the owner's message thread. Each call is the last step of its event.
    class IWebSockEvents : public Utils::IBasicInterface
    {
    public:
        virtual void WsOnConnected(WebSocket& sock) = 0;
        virtual void WsOnData(WebSocket& sock, const WsData& data) = 0;
        // Once per socket: the first error or close; later ones are only logged.
        virtual void WsOnError(WebSocket& sock, const WsError& error) = 0;
        // The answer to RequestSendRoom: UnsentBytes() is at most the mark asked for, now.
        virtual void WsOnSendRoom(WebSocket& sock) {}
    };

    class WebSocket
    {
    public:
        enum State
        {
            sConnecting = 0,
            sConnected = 1,
            sDisconnected = 2,
        };

        // A client; on an iCore message thread. Returns at once.
        WebSocket(IWebSockEvents& events, const WebSockOptions& options);
        // Takes the oldest pending connection of the server that gave out handle in
        // WsOnNewConnection; the handle is emptied (hard assertion "m_srv" for an empty one).
        WebSocket(IWebSockEvents& events, details::WebSockHandle& handle);
        ~WebSocket();
        WebSocket(const WebSocket&) = delete;
        WebSocket& operator=(const WebSocket&) = delete;

        // In sConnected queues the message to the WebSocket thread; otherwise a warning and
        // nothing is sent.
        void Send(const WsData& data);
        int GetState() const;

        // Paused, received messages are held in order instead of going to WsOnData; resumed, the
        // held ones go first, each from a message of its own posted to this thread (never from
        // inside this call), and a handler that pauses again stops the rest. Holding is bounded
        // by the connection's backlog (plus one message larger than the whole backlog), once
        // full the connection stops reading and the peer's sends block. Connected events and
        // errors are never held: an owner hears of the end at once (and GetState() says so),
        // while the messages the peer sent before it stay held and still come after it, once
        // resumed: an owner that wants them keeps the socket until HoldsMessages() is false.
        // Owner's thread; may be called from inside any callback, and before the connection is
        // made (messages are then held from the first).
        void PauseReceiving(bool paused);
        bool ReceivingPaused() const;
        // Received messages wait to be handed on (paused, or just resumed). Owner's thread.
        bool HoldsMessages() const;
        // How many received messages wait so (a lower bound of what the connection still holds for
        // the owner: messages on their way from the WebSocket thread are not among them). Owner's
        // thread.
        std::size_t HeldMessages() const;

        // The bytes of the messages sent through this object that the connection has not yet
        // handed to the system: those still on their way to the WebSocket thread (a text as its
        // UTF-8 form, a binary message as its bytes) and what the QWebSocket holds (frames, over
        // TLS also the encrypted bytes). Never below the truth; it may stay above it for a while,
        // as the socket's count is taken after each send and while a RequestSendRoom waits.
        // Owner's thread; 0 before the connection is made.
        std::uint64_t UnsentBytes() const;

        // Asks for one WsOnSendRoom once UnsentBytes() <= atMost, from a message posted to this
        // thread (also when that holds at once); at that call it holds. A later request replaces
        // an unanswered one. A socket that failed or closed (or fails before the answer) does not
        // answer: its owner hears WsOnError. Owner's thread; may be called from inside any
        // callback.
        void RequestSendRoom(std::uint64_t atMost);
        // Set when connected, or at creation for an accepted connection.
        boost::optional<SockAddrInfo> GetAddrInfo() const;

        class WebSocketBody;

    private:
        std::shared_ptr<WebSocketBody> m_body;
    };

    namespace details
    {
        // The text as QString::fromStdWString makes it, unit for unit, without its codec:
        // characters beyond U+FFFF as surrogate pairs.
        QString WideToQString(const std::wstring& text);
        // A received text as UTF-8 bytes: the UTF-8 form of its characters, a lone surrogate as
        // U+FFFD (what the wide text Qt makes of it encodes to); null for an empty text.
        Utils::ByteArray QStringToUtf8(const QString& text);

        // Whether the error is the end of a connection that we closed with 1009 for a message or
        // frame of the peer above the incoming limits (WsIncomingLimits.h): that message was
        // refused whole.
        bool IsOverLimitClose(const WsError& error);

        // The client URL: scheme from the service text, else "wss" when secure, else "ws"; the
        // port when above 0; the query items in key order.
        QUrl AddressToQUrl(const OxNet::HostAddr& addr, bool secure, const std::map<std::string, std::string>& query);
    }  // namespace details
}  // namespace OxWebSock
