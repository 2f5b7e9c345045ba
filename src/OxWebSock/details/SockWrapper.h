#pragma once

// One QWebSocket on the WebSocket thread, with its events queued until a connection half takes
// them. A server wraps each accepted socket at once, so that nothing the peer sends before the user
// takes the connection is lost; the connection half then drains the queue in order. Once the
// queued messages pass c_maxQueuedEvents the socket stops being read (the peer meets TCP's flow
// control) until the half lets it read again. The half may also watch the socket's writes
// (WatchWrites), to learn when what it sent has gone on toward the peer.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <boost/variant.hpp>

#include "OxWebSock/details/WsTypes.h"
#include "Utils/BoundedQueue.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QString>

class QTimer;
class QWebSocket;

namespace OxWebSock
{
    namespace details
    {
        // A socket whose unsent bytes pass this is closed with an error: a peer that does not
        // read must not grow our memory without bound.
        constexpr std::int64_t c_maxUnsentBytes = 64 * 1024 * 1024;

        // While reading is stopped the socket's signals are held back, its write signals too: a
        // watch of the writes then looks this often instead.
        constexpr int c_stoppedWriteLookMs = 20;

        // The received messages a wrapper queues before it stops reading: messages, and bytes (a
        // text counts 2 bytes a character). A server holds up to 30 connections not yet taken.
        constexpr Utils::QueueLimits c_maxQueuedEvents{256, 2 * 1024 * 1024};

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

            // Stops reading the socket, or goes on; true when that changed anything. Stopped, the
            // socket's signals are held back (so that the QWebSocket does not read on) and its
            // buffer is bounded (so that Qt does not read on either). What the socket said
            // meanwhile is made up for when reading goes on. Stopped by the queue's bound or by
            // the half; only the half lets it read again.
            bool SetReading(bool on);

            // The bytes the socket still holds to send: the QWebSocket's count, and over TLS the
            // encrypted bytes below it.
            std::int64_t QueuedToWrite();

            // While on, fn (SubscribeWrites) runs each time the socket has handed bytes on toward
            // the system (plain or encrypted), or every c_stoppedWriteLookMs while reading is
            // stopped. fn may switch the watch off.
            void SubscribeWrites(const std::function<void()>& fn) { m_writesSubscriber = fn; }
            void WatchWrites(bool on);

        private:
            void Push(SockEvent ev);
            // Connects the TLS socket's writes once it exists.
            void ConnectTlsWrites();
            void OnWritten();
            void UpdateWriteLook();

            std::unique_ptr<QWebSocket> m_webSocket;
            std::function<void()> m_subscriber;
            std::function<void()> m_writesSubscriber;
            bool m_watchingWrites = false;
            QPointer<QSslSocket> m_tls;     // the TLS socket below, once found
            QTimer* m_writeLook = nullptr;  // a child
            std::deque<SockEvent> m_events;
            std::size_t m_queuedMessages = 0;
            std::size_t m_queuedBytes = 0;
            bool m_readingStopped = false;
        };

        // The half of an accepted connection, made from the oldest pending wrapper.
        class IParentApi;
        QObject* CreateAcceptedSockHalf(const WebSockOwnerRef& owner, std::unique_ptr<SockWrapper> wrapper,
                                        IParentApi& parent);
    }  // namespace details
}  // namespace OxWebSock
