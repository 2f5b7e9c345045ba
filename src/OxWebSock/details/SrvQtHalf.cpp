// The Qt side of one WebSocket server, on the WebSocket thread: listens through SrvListener, runs
// the handshake in a QWebSocketServer, checks the Origin (the peer's process was checked at
// accept), and keeps accepted connections until the user takes them.

#include <unistd.h>

#include <deque>

#include <QHostAddress>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "OxWebSock/PeerProcess.h"
#include "OxWebSock/WebSocketSrv.h"
#include "OxWebSock/WsOrigin.h"
#include "OxWebSock/details/RawConfig.h"
#include "OxWebSock/details/SockWrapper.h"
#include "OxWebSock/details/SrvListener.h"
#include "OxWebSock/details/ThreadApi.h"
#include "RUV/ErrorsSubsystem.h"
#include "UtilsQt/QtCrossThreadRef.h"

namespace OxWebSock
{
    namespace
    {
        // Used where an owner has gone before its object could be handed over: a pending
        // connection dropped, or a server not made.
        const OxLogV2::Tag g_srvHalfQuietTag("SrvDebug", OxLogV2::KnownLogLevel::User);

        // Accepted connections the user has not taken yet; more are closed at once, so that peers
        // cannot pile up sockets faster than the user takes them.
        constexpr std::size_t c_maxPendingTaken = 30;

        // A connection passes from m_listener through the hand-over lambda into m_server, which
        // asks CheckOrigin during the handshake and then signals OnNewConnection. That puts it in
        // m_pending and notifies the owner, whose GetPendingConnection takes it out again. The
        // owner is only reached through AsyncCall, so it hears of results later and not as return
        // values.
        class WebSockSrvImpl : public QObject, public details::IWebSockSrv
        {
        public:
            // Members are initialised in the order of their declaration, and this list depends on
            // it: m_secure reads m_options, and m_server reads both.
            WebSockSrvImpl(const details::WebSockSrvOwnerRef& owner, const WebSockSrvOptions& options,
                           details::IParentApi& parent)
                : m_log("QServ"), m_owner(owner), m_parent(parent), m_options(options),
                  m_secure(details::IsSecureSrvSslConfig(m_options.m_ssl)),
                  m_server(std::make_unique<QWebSocketServer>(
                      QString::fromStdString(m_options.m_name),
                      m_secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, nullptr))
            {
                // Without this setting m_allowedOrigins stays empty, and IsOriginAllowed gets the
                // empty list.
                if (const boost::optional<std::string> origins = details::ProcessRawValue(c_allowedOriginsKey))
                {
                    m_allowedOrigins = details::ParseAllowedOrigins(*origins);
                }
                // A missing setting leaves the check on. So m_peerCheck can be false only when
                // check holds a value, which lets the warning below dereference it.
                const boost::optional<std::string> check = details::ProcessRawValue(c_peerCheckKey);
                m_peerCheck = !check || details::PeerCheckOn(*check);
                if (!m_peerCheck)
                {
                    m_log(OxLogV2::g_warning, "Peer check is off (config.ini {}={}): any local process may connect",
                          c_peerCheckKey, *check);
                }
                // The root is filled in even with the check off; whether the listener gets it is
                // decided below.
                if (!m_options.m_peerRoot)
                {
                    // Nobody was named: this process and its own descendants.
                    m_options.m_peerRoot = std::make_shared<PeerRoot>();
                    // Set before the listener exists, so the root is already known when the first
                    // connection arrives.
                    m_options.m_peerRoot->Set(static_cast<std::int64_t>(::getpid()));
                }
                // The listener keeps a pointer into this object's own copy of the options, not the
                // caller's, so m_options must outlive it. The lambda uses m_server, which
                // therefore has to exist before any socket is accepted. A null root is how the
                // listener is told to skip the peer check.
                m_listener = std::make_unique<details::SrvListener>(
                    m_secure ? &m_options.m_ssl->m_sslConfiguration : nullptr,
                    [this](QTcpSocket* sock) { m_server->handleConnection(sock); }, m_log,
                    m_options.m_handshakeTimeoutMs, m_options.m_maxInHandshake,
                    m_peerCheck ? m_options.m_peerRoot : PeerRootPtr());
                QWebSocketServer* s = m_server.get();
                // The chain stops at the first connect that fails, so a single flag covers them
                // all. Everything is connected before Listen, so that no handshake can run without
                // its origin check.
                const bool connected =
                    connect(s, &QWebSocketServer::peerVerifyError, this,
                            [this](const QSslError& e) {
                                m_log(OxLogV2::g_warning, L"OnPeerVerifyError: {}", e.errorString().toStdWString());
                            }) &&
                    connect(s, &QWebSocketServer::serverError, this,
                            [this](QWebSocketProtocol::CloseCode code) {
                                // One peer's failed handshake (a refused origin among them): the
                                // server listens on, so the user hears nothing of it.
                                m_log(OxLogV2::g_warning, "closeCode: {} ({})", static_cast<int>(code),
                                      m_server->errorString().toStdString());
                            }) &&
                    connect(s, &QWebSocketServer::sslErrors, this,
                            [this](const QList<QSslError>& errors) {
                                m_log(OxLogV2::g_warning, L"OnSslErrors: {}", details::CombineQSslErrors(errors));
                            }) &&
                    connect(s, &QWebSocketServer::newConnection, this, [this]() { OnNewConnection(); }) &&
                    connect(s, &QWebSocketServer::originAuthenticationRequired, this,
                            [this](QWebSocketCorsAuthenticator* auth) { CheckOrigin(*auth); }) &&
                    connect(s, &QWebSocketServer::closed, this, [this]() {
                        m_log("Connection closed");
                        m_owner.AsyncCall(&details::IWebSockSrvOwner::OnError,
                                          WsError(WsErrorType::WsDisconnectedServerError, L"Connection closed"));
                    });
                RUV_ASSERT_MSG(connected, "ConnectSignals()");
                // Comes last because it needs the finished listener and the connected signals.
                Listen();
            }

            ~WebSockSrvImpl() override
            {
                // The listener goes first: its hand-over lambda uses m_server, so no socket may
                // arrive once the server is being taken down.
                m_listener.reset();
                // Disconnected before close(), which emits closed; otherwise an ordinary shutdown
                // would reach the owner as a WsDisconnectedServerError.
                QObject::disconnect(m_server.get(), nullptr, this, nullptr);
                m_server->close();
                m_host.DoDestroy(Utils::AnyValueHolder());
                // Connections nobody took are closed here by their wrappers, while the server
                // still exists.
                m_pending.clear();
                m_server.reset();
            }

            // IWebSockSrv
            void GetPendingConnection(const details::WebSockOwnerRef& owner) override
            {
                // A request with nothing waiting is answered, not ignored: the new owner gets an
                // OnCreation with an empty reference and an error.
                if (m_pending.empty())
                {
                    m_log(OxLogV2::g_warning, "Failed to create connection");
                    owner.AsyncCall(&details::IWebSockOwner::OnCreation,
                                    details::WebSockCreation{details::WebSockRef(), boost::none,
                                                             WsError(WsErrorType::WsInitialError,
                                                                     L"Failed to create connection")});
                    return;
                }
                // The connection leaves the queue before its owner is looked at, so a dead owner
                // uses one up. With three waiting, such a call closes the oldest and leaves two.
                std::unique_ptr<details::SockWrapper> wrapper = std::move(m_pending.front());
                m_pending.pop_front();
                if (!owner.Alive())
                {
                    m_log(g_srvHalfQuietTag, "pending connection closed: its new owner is already gone");
                    return;  // the wrapper closes the connection
                }
                // The lambda borrows owner, wrapper and parent by reference and moves the wrapper
                // out, so it has to run before SyncCreateChild returns.
                details::IParentApi& parent = m_parent;
                m_parent.SyncCreateChild([&]() {
                    return details::CreateAcceptedSockHalf(owner, std::move(wrapper), parent);
                });
            }

        private:
            // The checks run in order and stop at the first error, so the socket is opened only
            // when the TLS configuration and the address have both passed. Either way the owner
            // gets exactly one OnCreation, with an error or with a reference to this server.
            void Listen()
            {
                std::wstring error;
                if (const boost::optional<WsError> sslError = details::SrvSslConfigError(m_options.m_ssl))
                {
                    error = sslError->m_text;
                }
                else if (const std::string addrError = OxNet::ListenAddrError(m_options.m_addr); !addrError.empty())
                {
                    error = L"Failed to listen the address: " + QString::fromStdString(addrError).toStdWString();
                }
                else if (std::string why; !m_listener->Listen(m_options.m_addr, why))
                {
                    error = L"Failed to listen the address: " +
                            QString::fromStdString(m_options.m_addr.ToString() + " (" + why + ")").toStdWString();
                }
                if (!error.empty())
                {
                    m_log(OxLogV2::g_warning, error.c_str());
                    m_owner.AsyncCall(&details::IWebSockSrvOwner::OnCreation,
                                      details::WebSockSrvCreation{WsError(WsErrorType::WsInitialError, error),
                                                                  details::WebSockSrvRef(), OxNet::HostAddr()});
                    // The owner's message is queued before the parent is asked to remove this
                    // object; no member is touched after that.
                    m_parent.RemoveFn(this);
                    return;
                }
                // Reached only once listening has worked, so failed servers are not counted.
                ++m_parent.GetStats().m_srv;
                // Read back from the listener, since the port asked for may be 0: the owner then
                // learns the one the system chose, say 49152.
                const std::string host = m_listener->BoundHost();
                const int port = m_listener->BoundPort();
                m_log("Listening the address {}:{} {}", host, port, m_secure ? "wss" : "ws");
                // If the bound address cannot be turned into a HostAddr, the server still runs and
                // the owner gets a default one.
                const OxNet::HostAddrOrError bound = OxNet::TryMakeHostAddr(host, port);
                // Copied into locals so that the release callback captures only two pointers and
                // need not read this object's members when it runs.
                details::IParentApi* parent = &m_parent;
                QObject* self = this;
                m_owner.AsyncCall(&details::IWebSockSrvOwner::OnCreation,
                                  details::WebSockSrvCreation{
                                      boost::none,
                                      m_host.MakeRef<details::IWebSockSrv*>(
                                          this, [parent, self]() { parent->RemoveFn(self); }),
                                      bound.m_addr ? *bound.m_addr : OxNet::HostAddr()});
            }

            // The verdict goes back through auth, which the server reads as soon as the signal
            // returns. The slot must therefore run directly, on the server's thread.
            // IsOriginAllowed is also told whether the peer check is on, so the same origin may be
            // judged differently without it.
            void CheckOrigin(QWebSocketCorsAuthenticator& auth)
            {
                const std::string origin = auth.origin().toStdString();
                const bool allowed = details::IsOriginAllowed(origin, m_allowedOrigins, m_peerCheck);
                auth.setAllowed(allowed);
                if (!allowed)
                {
                    m_log(OxLogV2::g_warning, "Handshake refused: origin '{}' is not allowed", origin);
                }
            }

            // Takes one connection per signal. Adopt runs before the limit is tested, so a
            // connection that is then turned away has still left the listener's handshake count.
            void OnNewConnection()
            {
                m_log("OnNewConnection");
                QWebSocket* ws = m_server->nextPendingConnection();
                if (ws == nullptr)
                {
                    m_log(OxLogV2::g_warning, "Failed to get pending socket");
                    return;
                }
                // Its peer was checked at accept (SrvListener).
                m_listener->Adopt(*ws);
                auto wrapper = std::make_unique<details::SockWrapper>(ws);
                // With 30 waiting, the 31st is closed and the owner is not notified of it.
                if (m_pending.size() >= c_maxPendingTaken)
                {
                    m_log(OxLogV2::g_warning, "{} connections wait to be taken; new one closed", m_pending.size());
                    return;  // the wrapper closes it
                }
                // Queued before the owner is told, so that its GetPendingConnection finds the
                // entry. Each notice stands for one queued connection.
                m_pending.push_back(std::move(wrapper));
                m_owner.AsyncCall(&details::IWebSockSrvOwner::OnNewConnection);
            }

            details::WebSockLog m_log;
            details::WebSockSrvOwnerRef m_owner;
            details::IParentApi& m_parent;
            // Our own copy: the constructor may fill in m_peerRoot, and the listener points at the
            // TLS configuration reached through it.
            WebSockSrvOptions m_options;
            const bool m_secure;
            bool m_peerCheck = true;
            std::vector<std::string> m_allowedOrigins;
            std::unique_ptr<QWebSocketServer> m_server;
            std::unique_ptr<details::SrvListener> m_listener;
            std::deque<std::unique_ptr<details::SockWrapper>> m_pending;  // oldest first
            Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
        };
    }  // namespace

    namespace details
    {
        // Returns null when the owner is already gone. Otherwise the caller gets a raw pointer to
        // an object that has already tried to listen. A failed attempt does not show in the
        // result: it is reported by OnCreation and by the parent's RemoveFn.
        QObject* CreateServerHalf(const WebSockSrvOwnerRef& owner, const WebSockSrvOptions& options,
                                  IParentApi& parent)
        {
            if (!owner.Alive())
            {
                LogNode().Add(g_srvHalfQuietTag, "server not made: its owner is gone");
                return nullptr;
            }
            return new WebSockSrvImpl(owner, options, parent);
        }
    }  // namespace details
}  // namespace OxWebSock
