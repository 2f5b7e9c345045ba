#pragma once

// A WebSocket listener as its user sees it.
//
//     class Listener : public OxWebSock::IWebSockSrvEvents { ... };
//     OxWebSock::WebSocketSrv srv(listener, OxWebSock::WebSockSrvOptions(0, "engine"));
//     // WsOnStartListen(srv, bound): bound.Port() is the port the system chose.
//     // WsOnNewConnection(srv, handle): m_sock = std::make_unique<OxWebSock::WebSocket>(peer, handle);
//
// The object lives on the message thread that constructs it, and every event arrives there; the
// QWebSocketServer lives on the WebSocket thread (WsThread.h). Only the local engine is meant to
// talk to the server: the handshake's Origin must pass (WsOrigin.h), then the process holding the
// client's socket must be this process or the options' peer root or its descendant
// (PeerProcess.h). A connection refused by either is never offered to the user. A receiver must
// not destroy the server inside one of its callbacks. Connections already taken over outlive the
// server.

#include <memory>
#include <string>
#include <vector>

#include "OxWebSock/WsOrigin.h"
#include "OxWebSock/details/WsTypes.h"

namespace OxWebSock
{
    class WebSocketSrv;

    // Called on the owner's message thread. Each call is the last step of its event.
    class IWebSockSrvEvents : public Utils::IBasicInterface
    {
    public:
        virtual void WsOnStartListen(WebSocketSrv& srv, const OxNet::HostAddr& bound) = 0;
        // To take the connection, construct a WebSocket from handle inside this call; an unused
        // handle leaves the connection pending for a later handle.
        virtual void WsOnNewConnection(WebSocketSrv& srv, details::WebSockHandle& handle) = 0;
        // Once per server: the first error; later ones are only logged.
        virtual void WsOnServerError(WebSocketSrv& srv, const WsError& error) = 0;
    };

    class WebSocketSrv
    {
    public:
        // On an iCore message thread; returns at once. Listening is reported by WsOnStartListen
        // or WsOnServerError (WsInitialError for an address or TLS settings that cannot be used).
        WebSocketSrv(IWebSockSrvEvents& events, const WebSockSrvOptions& options);
        ~WebSocketSrv();
        WebSocketSrv(const WebSocketSrv&) = delete;
        WebSocketSrv& operator=(const WebSocketSrv&) = delete;

        const WebSockSrvOptions& Options() const { return m_options; }

        class WebSocketSrvBody;

    private:
        const WebSockSrvOptions m_options;
        std::unique_ptr<WebSocketSrvBody> m_body;
    };
}  // namespace OxWebSock
