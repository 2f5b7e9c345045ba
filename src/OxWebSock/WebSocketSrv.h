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
// talk to the server: a handshake whose Origin is an http or https page is refused unless
// config.ini lists that origin under c_allowedOriginsKey. A receiver must not destroy the server
// inside one of its callbacks. Connections already taken over outlive the server.

#include <memory>
#include <string>
#include <vector>

#include "OxWebSock/details/WsTypes.h"

class QHostAddress;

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

    // The raw key of config.ini listing further origins a server accepts, comma-separated, each
    // as the browser sends it (for example "http://localhost:8080"): "OxWebSockAllowedOrigins".
    extern const char* const c_allowedOriginsKey;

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

    namespace details
    {
        QHostAddress AddressToQHostAddress(const OxNet::HostAddr& addr);

        // Whether a handshake with this Origin header is accepted: no origin, "null" and origins
        // that are not http or https pages (a file:// page, a native client) are; an http or
        // https origin only when `allowed` lists it (compared without case and trailing '/').
        bool IsOriginAllowed(const std::string& origin, const std::vector<std::string>& allowed);

        // The comma-separated list of c_allowedOriginsKey, trimmed, empty items dropped.
        std::vector<std::string> ParseAllowedOrigins(const std::string& text);
    }  // namespace details
}  // namespace OxWebSock
