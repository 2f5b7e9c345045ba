#pragma once

// One QWebSocket on the WebSocket thread, with its events queued until a connection half takes
// them. A server wraps each accepted socket at once, so that nothing the peer sends before the user
// takes the connection is lost; the connection half then drains the queue in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <boost/variant.hpp>

#include "OxWebSock/details/WsTypes.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

class QWebSocket;

namespace OxWebSock
{
    namespace details
    {
        // A socket whose unsent bytes pass this is closed with an error: a peer that does not
        // read must not grow our memory without bound.
        constexpr std::int64_t c_maxUnsentBytes = 64 * 1024 * 1024;

        struct SockEvConnected
        {
        };
        struct SockEvDisconnected
        {
        };
        struct SockEvError
        {
            QAbstractSocket::SocketError m_code;
        };
        struct SockEvSslErrors
        {
            QList<QSslError> m_errors;
        };
        struct SockEvTextMsg
        {
            QString m_text;
        };
        struct SockEvBinary
        {
            QByteArray m_bytes;
        };
        using SockEvent =
            boost::variant<SockEvConnected, SockEvDisconnected, SockEvError, SockEvSslErrors, SockEvTextMsg, SockEvBinary>;

        // WebSocket thread only.
        class SockWrapper : public QObject
        {
        public:
            // Takes socket (an accepted connection), or makes a client socket when null. Sets the
            // incoming limits (GetWsIncomingLimits) on it.
            explicit SockWrapper(QWebSocket* socket);
            // Closes the socket with code 1000, drops queued events and deletes the socket.
            ~SockWrapper() override;

            QWebSocket& Socket() { return *m_webSocket; }
            // Called after each queued event; one subscriber.
            void Subscribe(const std::function<void()>& fn) { m_subscriber = fn; }
            void Unsubscribe() { m_subscriber = nullptr; }
            bool GetEvent(SockEvent& ev);

        private:
            void Push(SockEvent ev);

            std::unique_ptr<QWebSocket> m_webSocket;
            std::function<void()> m_subscriber;
            std::deque<SockEvent> m_events;
        };

        // The half of an accepted connection, made from the oldest pending wrapper.
        class IParentApi;
        QObject* CreateAcceptedSockHalf(const WebSockOwnerRef& owner, std::unique_ptr<SockWrapper> wrapper,
                                        IParentApi& parent);
    }  // namespace details
}  // namespace OxWebSock
