#include "OxWebSock/details/SrvListener.h"

#include <unistd.h>

#include <algorithm>

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include "OxWebSock/details/SslConfig.h"

namespace OxWebSock
{
    namespace details
    {
        SrvListener::SrvListener(const QSslConfiguration* ssl, const HandOverFn& handOver, const WebSockLog& log,
                                 int timeoutMs, std::size_t maxInHandshake)
            : m_ssl(ssl), m_handOver(handOver), m_log(log), m_timeoutMs(timeoutMs), m_maxInHandshake(maxInHandshake)
        {
        }

        SrvListener::~SrvListener()
        {
            for (const QPointer<QTcpSocket>& sock : m_inHandshake)
            {
                if (sock && sock->parent() == nullptr)
                {
                    delete sock.data();
                }
            }
        }

        void SrvListener::Adopt(QWebSocket& ws)
        {
            for (auto it = m_inHandshake.begin(); it != m_inHandshake.end();)
            {
                QTcpSocket* sock = it->data();
                if (sock == nullptr)
                {
                    it = m_inHandshake.erase(it);
                }
                else if (sock->peerPort() == ws.peerPort() && sock->peerAddress() == ws.peerAddress() &&
                         sock->localPort() == ws.localPort())
                {
                    sock->setParent(&ws);
                    m_inHandshake.erase(it);
                    return;
                }
                else
                {
                    ++it;
                }
            }
        }

        std::size_t SrvListener::InHandshake()
        {
            m_inHandshake.erase(std::remove_if(m_inHandshake.begin(), m_inHandshake.end(),
                                               [](const QPointer<QTcpSocket>& s) { return s.isNull(); }),
                                m_inHandshake.end());
            return m_inHandshake.size();
        }

        void SrvListener::incomingConnection(qintptr fd)
        {
            if (InHandshake() >= m_maxInHandshake)
            {
                if (m_refusedAtCap++ == 0)
                {
                    m_log(OxLogV2::g_warning,
                          "{} connections are in their handshake: new connections are closed until one finishes",
                          m_maxInHandshake);
                }
                ::close(static_cast<int>(fd));
                return;
            }
            if (m_refusedAtCap != 0)
            {
                m_log(OxLogV2::g_warning, "Handshake cap left: {} connections were closed at accept", m_refusedAtCap);
                m_refusedAtCap = 0;
            }
            QTcpSocket* sock = m_ssl == nullptr ? new QTcpSocket(this) : new QSslSocket(this);
            if (!sock->setSocketDescriptor(fd))
            {
                m_log(OxLogV2::g_warning, "accepted socket unusable: {}", sock->errorString().toStdString());
                delete sock;
                return;
            }
            sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_inHandshake.emplace_back(sock);
            if (m_ssl == nullptr)
            {
                HandOver(sock);
                return;
            }
            StartTls(sock);
        }

        void SrvListener::StartTls(QTcpSocket* tcp)
        {
            auto* sock = static_cast<QSslSocket*>(tcp);
            sock->setSslConfiguration(*m_ssl);
            connect(sock, &QSslSocket::encrypted, this, [this, sock]() {
                QObject::disconnect(sock, nullptr, this, nullptr);
                HandOver(sock);
            });
            connect(sock, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                    [this](const QList<QSslError>& errors) {
                        m_log(OxLogV2::g_warning, L"OnSslErrors: {}", CombineQSslErrors(errors));
                    });
            connect(sock, &QSslSocket::disconnected, this, [sock]() { sock->deleteLater(); });
            connect(sock, &QSslSocket::errorOccurred, this, [this, sock](QAbstractSocket::SocketError) {
                m_log(OxLogV2::g_warning, "TLS accept failed: {}", sock->errorString().toStdString());
                sock->deleteLater();
            });
            ArmTimeout(sock, "TLS");
            sock->startServerEncryption();
        }

        void SrvListener::HandOver(QTcpSocket* sock)
        {
            // Not our child from here on: it would die with the server while its connection lives
            // on. Adopt gives it to its QWebSocket, which does not take it by itself.
            sock->setParent(nullptr);
            ArmTimeout(sock, "WebSocket");
            m_handOver(sock);
        }

        void SrvListener::ArmTimeout(QTcpSocket* sock, const char* phase)
        {
            // Each phase arms its own timer; the one of a finished phase finds the socket moved on.
            const bool tls = m_ssl != nullptr && std::string(phase) == "TLS";
            QTimer::singleShot(m_timeoutMs, sock, [this, sock, phase, tls]() {
                const bool pending = std::any_of(m_inHandshake.begin(), m_inHandshake.end(),
                                                 [sock](const QPointer<QTcpSocket>& s) { return s == sock; });
                if (!pending || (tls && static_cast<QSslSocket*>(sock)->isEncrypted()))
                {
                    return;
                }
                m_log(OxLogV2::g_warning, "{} handshake of {}:{} not finished within {} ms: closed", phase,
                      sock->peerAddress().toString().toStdString(), sock->peerPort(), m_timeoutMs);
                sock->abort();
                sock->deleteLater();
            });
        }
    }  // namespace details
}  // namespace OxWebSock
