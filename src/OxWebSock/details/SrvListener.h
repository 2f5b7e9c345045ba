#pragma once

// The TCP listener of a WebSocket server, on the WebSocket thread. It accepts each connection
// itself, and in this order:
// - the peer check (PeerProcess.h, OxNet::PeerGate), when a root is given: on a thread of its own,
//   before the connection counts against any cap, so that outsiders cannot crowd out the engine. An
//   outsider is closed at once; refusals are written at most once a second, with their count. While
//   c_maxInCheck connections wait for their check, accepting pauses (the kernel's backlog holds
//   the rest in order).
// - a cap on the connections in their TLS phase or WebSocket handshake at once; further ones are
//   closed, with a warning when the cap is first hit and a count when it is left again. Each
//   phase gets a time-out, then the socket is aborted.
// - TCP_NODELAY (and, for wss, TLS) before the handshake is read.
// A failed accept for want of descriptors or memory pauses accepting (100 ms, doubling up to 1 s)
// instead of spinning on the readable socket, with at most one record a second (OxNet::AcceptBackoff):
// when the failures start, while they go on, and once accepting has worked for a second. A peer
// check that cannot run for the same wants (m_notJudged) is handled alike by the gate, with records
// of its own: its connections wait, unjudged, and are checked again at the end of the pause, during
// which accepting pauses too.
// A connection leaves the handshake when Adopt gives its socket to the QWebSocket made from it.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "OxNet/AcceptBackoff.h"
#include "OxNet/HostAddr.h"
#include "OxNet/PeerGate.h"
#include "OxWebSock/PeerProcess.h"
#include "OxWebSock/details/ThreadApi.h"

class QSocketNotifier;
class QSslConfiguration;
class QTcpSocket;
class QWebSocket;

namespace OxWebSock
{
    namespace details
    {
        class SrvListener : public QObject
        {
        public:
            using HandOverFn = std::function<void(QTcpSocket*)>;

            // Connections that may wait for their peer check at once.
            static constexpr std::size_t c_maxInCheck = 128;
            // How long a connection waits for an engine to be named when none is known.
            static constexpr int c_waitForRootMs = 3000;

            // ssl: null for ws; otherwise it must outlive the listener. handOver gets each socket
            // ready for its WebSocket handshake. peerRoot: null for no peer check.
            SrvListener(const QSslConfiguration* ssl, const HandOverFn& handOver, const WebSockLog& log,
                        int timeoutMs, std::size_t maxInHandshake, PeerRootPtr peerRoot);
            // Sockets still in their check or handshake go with the listener.
            ~SrvListener() override;

            // Binds and listens on an IP address in text form and a port (0: the system chooses);
            // false with the reason.
            bool Listen(const OxNet::HostAddr& addr, std::string& error);
            // The address listened on: host text and port.
            std::string BoundHost() const { return m_boundHost; }
            int BoundPort() const { return m_boundPort; }

            // Makes ws the owner of the TCP socket it was upgraded from; the connection has left
            // its handshake.
            void Adopt(QWebSocket& ws);

            // Connections in the TLS phase or the WebSocket handshake.
            std::size_t InHandshake();

        private:
            void OnReadable();
            void OnAccepted(int fd, const sockaddr_storage& peer);
            // The end of the pause after a check that could not run: those waiting are submitted again.
            void Recheck();
            void Admit(int fd);
            // Writes the accept record that is due, and arms the timer for the next.
            void WriteAcceptRecord();
            void LogAcceptRecord(const OxNet::AcceptBackoff::Record& record);
            // Whether accepting waits for the checks: they are full, or paused after one that could not run.
            bool ChecksPause() const;
            // Watches the socket unless accepting pauses: a back-off, or ChecksPause.
            void UpdateWatch();
            void StartTls(QTcpSocket* sock);
            void HandOver(QTcpSocket* sock);
            void ArmTimeout(QTcpSocket* sock, const char* phase);

            const QSslConfiguration* m_ssl;
            HandOverFn m_handOver;
            const WebSockLog& m_log;
            const int m_timeoutMs;
            const std::size_t m_maxInHandshake;
            int m_fd = -1;
            std::string m_boundHost;
            int m_boundPort = 0;
            std::unique_ptr<QSocketNotifier> m_notifier;
            QTimer m_retry;
            OxNet::AcceptBackoff m_backoff;
            QTimer m_recordTimer;
            int m_acceptError = 0;  // the last failed accept's errno
            // The peer check's pause after a check that could not run, and its record timer.
            QTimer m_recheck;
            QTimer m_checkRecordTimer;
            std::unique_ptr<OxNet::PeerGate> m_gate;
            // In the TLS phase (our children) or the WebSocket handshake (owned by nobody).
            std::vector<QPointer<QTcpSocket>> m_inHandshake;
            std::size_t m_refusedAtCap = 0;  // since the cap was last hit
        };
    }  // namespace details
}  // namespace OxWebSock
