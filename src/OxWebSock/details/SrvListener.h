#pragma once

// The TCP listener of a WebSocket server, on the WebSocket thread. It accepts each connection
// itself so that every socket gets TCP_NODELAY (and, for wss, its TLS) before the handshake is
// read, and it bounds what a peer that never finishes its handshake can hold:
// - the TLS phase and the WebSocket handshake each get a time-out, then the socket is aborted;
// - a cap on the connections in either phase at once; further ones are closed at accept, with a
//   warning when the cap is first hit and a count when it is left again.
// A connection leaves the handshake when Adopt gives its socket to the QWebSocket made from it.

#include <cstddef>
#include <functional>
#include <vector>

#include <QPointer>
#include <QTcpServer>

#include "OxWebSock/details/ThreadApi.h"

class QSslConfiguration;
class QTcpSocket;
class QWebSocket;

namespace OxWebSock
{
    namespace details
    {
        class SrvListener : public QTcpServer
        {
        public:
            using HandOverFn = std::function<void(QTcpSocket*)>;

            // ssl: null for ws; otherwise it must outlive the listener. handOver gets each socket
            // ready for its WebSocket handshake.
            SrvListener(const QSslConfiguration* ssl, const HandOverFn& handOver, const WebSockLog& log,
                        int timeoutMs, std::size_t maxInHandshake);
            // Sockets still in their handshake go with the listener.
            ~SrvListener() override;

            // Makes ws the owner of the TCP socket it was upgraded from; the connection has left
            // its handshake.
            void Adopt(QWebSocket& ws);

            // Connections in the TLS phase or the WebSocket handshake.
            std::size_t InHandshake();

        protected:
            void incomingConnection(qintptr fd) override;

        private:
            void StartTls(QTcpSocket* sock);
            void HandOver(QTcpSocket* sock);
            void ArmTimeout(QTcpSocket* sock, const char* phase);

            const QSslConfiguration* m_ssl;
            HandOverFn m_handOver;
            const WebSockLog& m_log;
            const int m_timeoutMs;
            const std::size_t m_maxInHandshake;
            // In the TLS phase (our children) or the WebSocket handshake (owned by nobody).
            std::vector<QPointer<QTcpSocket>> m_inHandshake;
            std::size_t m_refusedAtCap = 0;  // since the cap was last hit
        };
    }  // namespace details
}  // namespace OxWebSock
