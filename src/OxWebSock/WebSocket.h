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

#include <cstddef>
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
        // The bytes of text's UTF-8 form, as QWebSocket sends it (a lone surrogate as '?'),
        // counted without making that form.
        std::size_t Utf8Size(const QString& text);

        // The client URL: scheme from the service text, else "wss" when secure, else "ws"; the
        // port when above 0; the query items in key order.
        QUrl AddressToQUrl(const OxNet::HostAddr& addr, bool secure, const std::map<std::string, std::string>& query);
    }  // namespace details
}  // namespace OxWebSock
