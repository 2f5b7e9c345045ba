#include "OxWebSock/WebSocketSrv.h"

#include <algorithm>
#include <deque>

#include <QHostAddress>
#include <QMetaEnum>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "OxWebSock/details/RawConfig.h"
#include "OxWebSock/details/SockWrapper.h"
#include "OxWebSock/details/ThreadApi.h"
#include "RUV/ErrorsSubsystem.h"
#include "UtilsQt/QtCrossThreadRef.h"
#include "iCore/MsgObject.h"

namespace OxWebSock
{
    const char* const c_allowedOriginsKey = "OxWebSockAllowedOrigins";

    namespace
    {
        const OxLogV2::Tag g_srvQuietTag("SrvDebug", OxLogV2::KnownLogLevel::User);

        // Accepted connections the user has not taken yet; more are closed at once, so that peers
        // cannot pile up sockets faster than the user takes them.
        constexpr std::size_t c_maxPending = 30;

        // A client that opens TCP but never finishes TLS is dropped after this.
        constexpr int c_tlsHandshakeTimeoutMs = 10000;

        std::string Lower(std::string text)
        {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            while (!text.empty() && text.back() == '/')
            {
                text.pop_back();
            }
            return text;
        }

        // Accepts TCP itself so that every socket gets TCP_NODELAY (and, for wss, its TLS) before
        // the QWebSocketServer reads the handshake.
        class Listener : public QTcpServer
        {
        public:
            using HandOverFn = std::function<void(QTcpSocket*)>;

            Listener(const QSslConfiguration* ssl, const HandOverFn& handOver, const details::WebSockLog& log)
                : m_ssl(ssl), m_handOver(handOver), m_log(log)
            {
            }

            // Sockets still in their handshake go with the server.
            ~Listener() override
            {
                for (const QPointer<QTcpSocket>& sock : m_handedOver)
                {
                    if (sock && sock->parent() == nullptr)
                    {
                        delete sock.data();
                    }
                }
            }

            // Makes ws the owner of the TCP socket it was upgraded from.
            void Adopt(QWebSocket& ws)
            {
                for (auto it = m_handedOver.begin(); it != m_handedOver.end();)
                {
                    QTcpSocket* sock = it->data();
                    if (sock == nullptr)
                    {
                        it = m_handedOver.erase(it);
                    }
                    else if (sock->peerPort() == ws.peerPort() && sock->peerAddress() == ws.peerAddress() &&
                             sock->localPort() == ws.localPort())
                    {
                        sock->setParent(&ws);
                        m_handedOver.erase(it);
                        return;
                    }
                    else
                    {
                        ++it;
                    }
                }
            }

        protected:
            void incomingConnection(qintptr fd) override
            {
                if (m_ssl == nullptr)
                {
                    auto* sock = new QTcpSocket(this);
                    if (!sock->setSocketDescriptor(fd))
                    {
                        delete sock;
                        return;
                    }
                    sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                    HandOver(sock);
                    return;
                }
                auto* sock = new QSslSocket(this);
                if (!sock->setSocketDescriptor(fd))
                {
                    delete sock;
                    return;
                }
                sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                sock->setSslConfiguration(*m_ssl);
                connect(sock, &QSslSocket::encrypted, this, [this, sock]() {
                    QObject::disconnect(sock, nullptr, this, nullptr);
                    HandOver(sock);
                });
                connect(sock, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                        [this](const QList<QSslError>& errors) {
                            m_log(OxLogV2::g_warning, L"OnSslErrors: {}", details::CombineQSslErrors(errors));
                        });
                connect(sock, &QSslSocket::disconnected, this, [sock]() { sock->deleteLater(); });
                connect(sock, &QSslSocket::errorOccurred, this,
                        [this, sock](QAbstractSocket::SocketError) {
                            m_log(OxLogV2::g_warning, "TLS accept failed: {}", sock->errorString().toStdString());
                            sock->deleteLater();
                        });
                QTimer::singleShot(c_tlsHandshakeTimeoutMs, sock, [sock]() {
                    if (!sock->isEncrypted())
                    {
                        sock->abort();
                        sock->deleteLater();
                    }
                });
                sock->startServerEncryption();
            }

        private:
            void HandOver(QTcpSocket* sock)
            {
                // Not our child from here on: it would die with the server while its connection
                // lives on. Adopt gives it to its QWebSocket, which does not take it by itself.
                sock->setParent(nullptr);
                m_handedOver.emplace_back(sock);
                m_handOver(sock);
            }

            std::vector<QPointer<QTcpSocket>> m_handedOver;  // in the handshake, owned by nobody

            const QSslConfiguration* m_ssl;
            HandOverFn m_handOver;
            const details::WebSockLog& m_log;
        };

        // The Qt side of one server, on the WebSocket thread.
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
                             [this](QTcpSocket* sock) { m_server->handleConnection(sock); }, m_log)
            {
                if (const boost::optional<std::string> origins = details::ProcessRawValue(c_allowedOriginsKey))
                {
                    m_allowedOrigins = details::ParseAllowedOrigins(*origins);
                }
                QWebSocketServer* s = m_server.get();
                const bool connected =
                    connect(s, &QWebSocketServer::acceptError, this,
                            [this](QAbstractSocket::SocketError e) {
                                const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(e);
                                m_log(OxLogV2::g_warning, "OnAcceptError: {}", name != nullptr ? name : "");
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
                    m_log(g_srvQuietTag, "pending connection closed: its new owner is already gone");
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
                const bool allowed = details::IsOriginAllowed(origin, m_allowedOrigins);
                auth.setAllowed(allowed);
                if (!allowed)
                {
                    m_log(OxLogV2::g_warning, "Handshake refused: origin '{}' is not allowed", origin);
                }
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
                if (m_pending.size() >= c_maxPending)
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
            std::vector<std::string> m_allowedOrigins;
            std::unique_ptr<QWebSocketServer> m_server;
            Listener m_listener;
            std::deque<std::unique_ptr<details::SockWrapper>> m_pending;  // oldest first
            Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
        };
    }  // namespace

    // ---- The user side.

    class WebSocketSrv::WebSocketSrvBody : public details::IWebSockSrvOwner, public iCore::MsgObject
    {
    public:
        WebSocketSrvBody(WebSocketSrv& owner, IWebSockSrvEvents& events) : m_log("Serv"), m_owner(owner), m_events(events)
        {
        }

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

    namespace details
    {
        QHostAddress AddressToQHostAddress(const OxNet::HostAddr& addr)
        {
            return QHostAddress(QString::fromStdString(addr.Host()));
        }

        bool IsOriginAllowed(const std::string& origin, const std::vector<std::string>& allowed)
        {
            const std::string o = Lower(origin);
            if (o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0)
            {
                return true;
            }
            return std::any_of(allowed.begin(), allowed.end(), [&o](const std::string& a) { return Lower(a) == o; });
        }

        std::vector<std::string> ParseAllowedOrigins(const std::string& text)
        {
            std::vector<std::string> out;
            for (const QString& item : QString::fromStdString(text).split(','))
            {
                const QString trimmed = item.trimmed();
                if (!trimmed.isEmpty())
                {
                    out.push_back(trimmed.toStdString());
                }
            }
            return out;
        }

        QObject* CreateServerHalf(const WebSockSrvOwnerRef& owner, const WebSockSrvOptions& options,
                                  IParentApi& parent)
        {
            if (!owner.Alive())
            {
                LogNode().Add(g_srvQuietTag, "server not made: its owner is gone");
                return nullptr;
            }
            return new WebSockSrvImpl(owner, options, parent);
        }
    }  // namespace details
}  // namespace OxWebSock
