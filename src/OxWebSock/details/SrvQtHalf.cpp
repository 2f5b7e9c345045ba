// The Qt side of one WebSocket server, on the WebSocket thread: listens through SrvListener, runs
// the handshake in a QWebSocketServer, checks the Origin and then the peer's process, and keeps
// accepted connections until the user takes them.

#include <unistd.h>

#include <chrono>
#include <deque>

#include <QHostAddress>
#include <QMetaEnum>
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
        const OxLogV2::Tag g_srvHalfQuietTag("SrvDebug", OxLogV2::KnownLogLevel::User);

        // Accepted connections the user has not taken yet; more are closed at once, so that peers
        // cannot pile up sockets faster than the user takes them.
        constexpr std::size_t c_maxPendingTaken = 30;

        constexpr int c_acceptRetryMs = 200;

        std::vector<std::uint8_t> AddressBytes(const QHostAddress& addr)
        {
            bool isV4 = false;
            const quint32 v4 = addr.toIPv4Address(&isV4);
            if (isV4)
            {
                return {static_cast<std::uint8_t>(v4 >> 24), static_cast<std::uint8_t>(v4 >> 16),
                        static_cast<std::uint8_t>(v4 >> 8), static_cast<std::uint8_t>(v4)};
            }
            if (addr.protocol() != QAbstractSocket::IPv6Protocol)
            {
                return {};
            }
            const Q_IPV6ADDR v6 = addr.toIPv6Address();
            return std::vector<std::uint8_t>(v6.c, v6.c + 16);
        }

        class WebSockSrvImpl : public QObject, public details::IWebSockSrv
        {
        public:
            WebSockSrvImpl(const details::WebSockSrvOwnerRef& owner, const WebSockSrvOptions& options,
                           details::IParentApi& parent)
                : m_log("QServ"), m_owner(owner), m_parent(parent), m_options(options),
                  m_secure(details::IsSecureSrvSslConfig(m_options.m_ssl)),
                  m_server(std::make_unique<QWebSocketServer>(
                      QString::fromStdString(m_options.m_name),
                      m_secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, nullptr)),
                  m_listener(m_secure ? &m_options.m_ssl->m_sslConfiguration : nullptr,
                             [this](QTcpSocket* sock) { m_server->handleConnection(sock); }, m_log,
                             m_options.m_handshakeTimeoutMs, m_options.m_maxInHandshake)
            {
                if (const boost::optional<std::string> origins = details::ProcessRawValue(c_allowedOriginsKey))
                {
                    m_allowedOrigins = details::ParseAllowedOrigins(*origins);
                }
                const boost::optional<std::string> check = details::ProcessRawValue(c_peerCheckKey);
                m_peerCheck = !check || details::PeerCheckOn(*check);
                if (!m_peerCheck)
                {
                    m_log(OxLogV2::g_warning, "Peer check is off (config.ini {}={}): any local process may connect",
                          c_peerCheckKey, *check);
                }
                if (!m_options.m_peerRoot)
                {
                    // Nobody was named: this process and its own descendants.
                    m_options.m_peerRoot = std::make_shared<PeerRoot>();
                    m_options.m_peerRoot->Set(static_cast<std::int64_t>(::getpid()));
                }
                QWebSocketServer* s = m_server.get();
                const bool connected =
                    connect(&m_listener, &QTcpServer::acceptError, this,
                            [this](QAbstractSocket::SocketError e) {
                                const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(e);
                                m_log(OxLogV2::g_warning, "Accept failed: {} ({}); retrying in {} ms",
                                      name != nullptr ? name : "", m_listener.errorString().toStdString(),
                                      c_acceptRetryMs);
                                // Qt stops accepting after such an error (say, no descriptor left).
                                QTimer::singleShot(c_acceptRetryMs, &m_listener, [this]() { m_listener.resumeAccepting(); });
                            }) &&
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
                Listen();
            }

            ~WebSockSrvImpl() override
            {
                m_listener.close();
                QObject::disconnect(m_server.get(), nullptr, this, nullptr);
                m_server->close();
                m_host.DoDestroy(Utils::AnyValueHolder());
                m_pending.clear();
                m_server.reset();
            }

            // IWebSockSrv
            void GetPendingConnection(const details::WebSockOwnerRef& owner) override
            {
                if (m_pending.empty())
                {
                    m_log(OxLogV2::g_warning, "Failed to create connection");
                    owner.AsyncCall(&details::IWebSockOwner::OnCreation,
                                    details::WebSockCreation{details::WebSockRef(), boost::none,
                                                             WsError(WsErrorType::WsInitialError,
                                                                     L"Failed to create connection")});
                    return;
                }
                std::unique_ptr<details::SockWrapper> wrapper = std::move(m_pending.front());
                m_pending.pop_front();
                if (!owner.Alive())
                {
                    m_log(g_srvHalfQuietTag, "pending connection closed: its new owner is already gone");
                    return;  // the wrapper closes the connection
                }
                details::IParentApi& parent = m_parent;
                m_parent.SyncCreateChild([&]() {
                    return details::CreateAcceptedSockHalf(owner, std::move(wrapper), parent);
                });
            }

        private:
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
                else if (!m_listener.listen(details::AddressToQHostAddress(m_options.m_addr),
                                            static_cast<quint16>(m_options.m_addr.Port())))
                {
                    error = L"Failed to listen the address: " +
                            QString::fromStdString(m_options.m_addr.ToString()).toStdWString();
                }
                if (!error.empty())
                {
                    m_log(OxLogV2::g_warning, error.c_str());
                    m_owner.AsyncCall(&details::IWebSockSrvOwner::OnCreation,
                                      details::WebSockSrvCreation{WsError(WsErrorType::WsInitialError, error),
                                                                  details::WebSockSrvRef(), OxNet::HostAddr()});
                    m_parent.RemoveFn(this);
                    return;
                }
                ++m_parent.GetStats().m_srv;
                const std::string host = m_listener.serverAddress().toString().toStdString();
                const int port = m_listener.serverPort();
                m_log("Listening the address {}:{} {}", host, port, m_secure ? "wss" : "ws");
                const OxNet::HostAddrOrError bound = OxNet::TryMakeHostAddr(host, port);
                details::IParentApi* parent = &m_parent;
                QObject* self = this;
                m_owner.AsyncCall(&details::IWebSockSrvOwner::OnCreation,
                                  details::WebSockSrvCreation{
                                      boost::none,
                                      m_host.MakeRef<details::IWebSockSrv*>(
                                          this, [parent, self]() { parent->RemoveFn(self); }),
                                      bound.m_addr ? *bound.m_addr : OxNet::HostAddr()});
            }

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

            // Whether the process at the other end may talk to us (PeerProcess.h).
            bool PeerPasses(QWebSocket& ws)
            {
                const auto started = std::chrono::steady_clock::now();
                const std::string peer = ws.peerAddress().toString().toStdString() + ":" + std::to_string(ws.peerPort());
                const std::uint64_t inode = details::FindTcpSocketInode(
                    "/proc", details::ProcTcpEndKeys(AddressBytes(ws.peerAddress()), ws.peerPort()),
                    details::ProcTcpEndKeys(AddressBytes(ws.localAddress()), ws.localPort()));
                details::PeerVerdict verdict;
                if (inode == 0)
                {
                    verdict.m_why = "its socket is not among this system's TCP sockets";
                }
                else
                {
                    verdict = details::CheckSocketHolder("/proc", inode, m_options.m_peerRoot->Get(),
                                                         static_cast<std::int64_t>(::getpid()));
                }
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
                if (verdict.m_pass)
                {
                    m_log("Peer {} passed: held by process {} ({} us)", peer, verdict.m_holder, us);
                    return true;
                }
                m_log(OxLogV2::g_warning, "Connection from {} refused: {} ({} us)", peer, verdict.m_why, us);
                return false;
            }

            void OnNewConnection()
            {
                m_log("OnNewConnection");
                QWebSocket* ws = m_server->nextPendingConnection();
                if (ws == nullptr)
                {
                    m_log(OxLogV2::g_warning, "Failed to get pending socket");
                    return;
                }
                m_listener.Adopt(*ws);
                auto wrapper = std::make_unique<details::SockWrapper>(ws);
                if (m_peerCheck && !PeerPasses(*ws))
                {
                    // Never offered to the user: what it sent is dropped with it.
                    ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not the engine"));
                    return;
                }
                if (m_pending.size() >= c_maxPendingTaken)
                {
                    m_log(OxLogV2::g_warning, "{} connections wait to be taken; new one closed", m_pending.size());
                    return;  // the wrapper closes it
                }
                m_pending.push_back(std::move(wrapper));
                m_owner.AsyncCall(&details::IWebSockSrvOwner::OnNewConnection);
            }

            details::WebSockLog m_log;
            details::WebSockSrvOwnerRef m_owner;
            details::IParentApi& m_parent;
            WebSockSrvOptions m_options;
            const bool m_secure;
            bool m_peerCheck = true;
            std::vector<std::string> m_allowedOrigins;
            std::unique_ptr<QWebSocketServer> m_server;
            details::SrvListener m_listener;
            std::deque<std::unique_ptr<details::SockWrapper>> m_pending;  // oldest first
            Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
        };
    }  // namespace

    namespace details
    {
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
