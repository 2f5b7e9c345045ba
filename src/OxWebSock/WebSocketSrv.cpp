/*
 * Runs a listening server for an owner on another thread than the Qt work. Starting posts a
 * creation request to the WebSocket thread, and the outcome comes back to the body through
 * IWebSockSrvOwner. A successful creation stores the reference to the server's Qt half and passes
 * on the bound address; while that half is alive, new connections are offered to the owner as
 * handles made from the reference. Creation failures and later errors share one path, which
 * reports only the first.
 */
#include "OxWebSock/WebSocketSrv.h"

// The user's side of a WebSocket server, on the owner's message thread; the Qt side is in
// details/SrvQtHalf.cpp.

#include "OxWebSock/details/ThreadApi.h"
#include "RUV/ErrorsSubsystem.h"
#include "UtilsQt/QtCrossThreadRef.h"
#include "iCore/MsgObject.h"

namespace OxWebSock
{
    // ---- The user side.

    class WebSocketSrv::WebSocketSrvBody : public details::IWebSockSrvOwner, public iCore::MsgObject
    {
    public:
        WebSocketSrvBody(WebSocketSrv& owner, IWebSockSrvEvents& events) : m_log("Serv"), m_owner(owner), m_events(events)
        {
        }

        // The host goes first, while the fields that the callbacks use still exist, because the
        // WebSocket thread was given a ref made from it in Start.
        ~WebSocketSrvBody() override { m_host.DoDestroy(Utils::AnyValueHolder()); }

        void Start(const WebSockSrvOptions& options)
        {
            details::GetThreadApi().AsyncCall(&details::IThreadApi::CreateWebSocketServer,
                                              m_host.MakeRef<details::IWebSockSrvOwner*>(this), options);
        }

        // IWebSockSrvOwner
        void OnCreation(const details::WebSockSrvCreation& creation) override
        {
            if (creation.m_error)
            {
                // Goes through OnError so that a failed creation also sets m_error and counts as
                // the one reported error; m_srv is left as it was.
                OnError(*creation.m_error);
                return;
            }
            RUV_ASSERT_MSG(m_srv.Empty() || m_srv.HostDestroyed(), "!m_srv");
            m_srv = creation.m_srv;
            m_events.WsOnStartListen(m_owner, creation.m_bound);
        }

        void OnNewConnection() override
        {
            if (!m_srv.Alive())
            {
                // The server's half went (the WebSocket thread stopped) after posting this.
                m_log("new connection of a server that is gone: ignored");
                return;
            }
            // A new handle for each call: a WebSocket empties the handle it is built from, while
            // m_srv must stay filled for the next connection.
            details::WebSockHandle handle(m_srv);
            m_events.WsOnNewConnection(m_owner, handle);
        }

        void OnError(const WsError& error) override
        {
            if (m_error)
            {
                m_log(L"Server is already in error state and error received: {} '{}'", error.m_type.ToString(),
                      error.m_text);
                return;
            }
            // Set before the callback, so an error that arrives while the owner handles this one
            // is only logged.
            m_error = true;
            m_events.WsOnServerError(m_owner, error);
        }

    private:
        details::WebSockLog m_log;
        WebSocketSrv& m_owner;
        IWebSockSrvEvents& m_events;
        bool m_error = false;
        details::WebSockSrvRef m_srv;
        Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
    };

    WebSockSrvOptions::WebSockSrvOptions() : m_addr(OxNet::c_defaultListenHost, 0) {}

    WebSockSrvOptions::WebSockSrvOptions(const OxNet::HostAddr& addr, const std::string& name,
                                         details::SockSrvSslConfigPtr ssl)
        : m_addr(addr), m_name(name), m_ssl(std::move(ssl))
    {
    }

    WebSockSrvOptions::WebSockSrvOptions(int port, const std::string& name, details::SockSrvSslConfigPtr ssl)
        : m_name(name), m_ssl(std::move(ssl))
    {
        // A port that gives no address leaves m_addr default-constructed; nothing is reported from
        // here.
        const OxNet::HostAddrOrError addr = OxNet::TryMakeHostAddr(OxNet::c_defaultListenHost, port);
        if (addr.m_addr)
        {
            m_addr = *addr.m_addr;
        }
    }

    WebSocketSrv::WebSocketSrv(IWebSockSrvEvents& events, const WebSockSrvOptions& options)
        : m_options(options), m_body(std::make_unique<WebSocketSrvBody>(*this, events))
    {
        m_body->Start(m_options);
    }

    WebSocketSrv::~WebSocketSrv() = default;
}  // namespace OxWebSock
