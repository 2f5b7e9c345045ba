#include "OxWebSock/details/SrvListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include "OxNet/HostAddrEndPoint.h"
#include "OxWebSock/details/PeerCheckWorker.h"
#include "OxWebSock/details/SslConfig.h"
#include "Utils/SteadyMs.h"

namespace OxWebSock
{
    namespace details
    {
        namespace
        {
            // The address bytes (network order; IPv4 as 4 bytes) and port of a socket address.
            bool AddressOf(const sockaddr_storage& addr, std::vector<std::uint8_t>& bytes, std::uint16_t& port)
            {
                if (addr.ss_family == AF_INET)
                {
                    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
                    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
                    bytes.assign(b, b + 4);
                    port = ntohs(in.sin_port);
                    return true;
                }
                if (addr.ss_family == AF_INET6)
                {
                    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
                    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
                    bytes.assign(b, b + 16);
                    port = ntohs(in6.sin6_port);
                    return true;
                }
                return false;
            }

            // Writes the record of `backoff` that is due through `log`, and arms `timer` for the next.
            template <class Log>
            void WriteDueRecord(OxNet::AcceptBackoff& backoff, QTimer& timer, const Log& log)
            {
                const std::int64_t now = Utils::SteadyNowMs();
                if (const auto record = backoff.Take(now))
                {
                    log(*record);
                }
                if (const auto due = backoff.NextDueMs())
                {
                    timer.start(static_cast<int>(std::max<std::int64_t>(0, *due - now)));
                }
                else
                {
                    timer.stop();
                }
            }

            std::string PeerText(const sockaddr_storage& addr)
            {
                char host[INET6_ADDRSTRLEN] = "?";
                std::vector<std::uint8_t> bytes;
                std::uint16_t port = 0;
                if (AddressOf(addr, bytes, port))
                {
                    ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), host, sizeof host);
                }
                return std::string(host) + ":" + std::to_string(port);
            }
        }  // namespace

        SrvListener::SrvListener(const QSslConfiguration* ssl, const HandOverFn& handOver, const WebSockLog& log,
                                 int timeoutMs, std::size_t maxInHandshake, PeerRootPtr peerRoot)
            : m_ssl(ssl), m_handOver(handOver), m_log(log), m_timeoutMs(timeoutMs), m_maxInHandshake(maxInHandshake)
        {
            m_retry.setSingleShot(true);
            // A try at the pause's end: with nothing waiting the socket would never say accepting works.
            connect(&m_retry, &QTimer::timeout, this, [this]() { OnReadable(); });
            m_recordTimer.setSingleShot(true);
            connect(&m_recordTimer, &QTimer::timeout, this, [this]() { WriteAcceptRecord(); });
            m_recheck.setSingleShot(true);
            connect(&m_recheck, &QTimer::timeout, this, [this]() { Recheck(); });
            m_checkRecordTimer.setSingleShot(true);
            connect(&m_checkRecordTimer, &QTimer::timeout, this, [this]() { WriteCheckRecord(); });
            if (peerRoot)
            {
                m_checker = std::make_unique<PeerCheckWorker>(
                    std::move(peerRoot),
                    [this](const std::vector<PeerCheckWorker::Done>& verdicts) {
                        // Queued to this object: dropped with it, after the worker has stopped.
                        QMetaObject::invokeMethod(
                            this,
                            [this, verdicts]() {
                                bool ran = true;
                                for (const PeerCheckWorker::Done& done : verdicts)
                                {
                                    ran = OnVerdict(done.m_id, done.m_verdict) && ran;
                                }
                                if (!ran)
                                {
                                    m_recheck.start(m_checkBackoff.Failed(Utils::SteadyNowMs()));
                                }
                                if (m_checkBackoff.InEpisode())
                                {
                                    WriteCheckRecord();
                                }
                                UpdateWatch();
                            },
                            Qt::QueuedConnection);
                    },
                    c_waitForRootMs);
            }
        }

        SrvListener::~SrvListener()
        {
            m_notifier.reset();
            m_checker.reset();  // no verdict comes after this
            for (const auto& entry : m_inCheck)
            {
                ::close(entry.second.m_fd);
            }
            if (const auto record = m_backoff.Finish(Utils::SteadyNowMs()))
            {
                LogAcceptRecord(*record);
            }
            if (const auto record = m_checkBackoff.Finish(Utils::SteadyNowMs()))
            {
                LogCheckRecord(*record);
            }
            if (const auto record = m_refusals.Finish(Utils::SteadyNowMs()))
            {
                m_log(OxLogV2::g_warning, "Peer check: {} connections refused in {} ms in all", record->episodeItems,
                      record->episodeMs);
            }
            for (const QPointer<QTcpSocket>& sock : m_inHandshake)
            {
                if (sock && sock->parent() == nullptr)
                {
                    delete sock.data();
                }
            }
            if (m_fd >= 0)
            {
                ::close(m_fd);
            }
        }

        bool SrvListener::Listen(const OxNet::HostAddr& addr, std::string& error)
        {
            boost::asio::ip::tcp::endpoint ep;
            if (!OxNet::TryConvertTcpEndPoint(addr, ep))
            {
                error = "not an IP address: " + addr.Host();
                return false;
            }
            const int family = ep.protocol().family();
            const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
            if (fd < 0)
            {
                error = std::string("socket: ") + std::strerror(errno);
                return false;
            }
            const int on = 1;
            // A restarted server takes its port back while old connections linger; and an IPv6
            // address means IPv6 only, as it says.
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (family == AF_INET6)
            {
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            }
            boost::asio::ip::tcp::endpoint bound;
            socklen_t boundSize = static_cast<socklen_t>(bound.capacity());
            if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
                ::getsockname(fd, bound.data(), &boundSize) != 0)
            {
                error = std::strerror(errno);
                ::close(fd);
                return false;
            }
            bound.resize(boundSize);
            m_fd = fd;
            m_boundHost = bound.address().to_string();
            m_boundPort = bound.port();
            m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
            connect(m_notifier.get(), &QSocketNotifier::activated, this, [this]() { OnReadable(); });
            return true;
        }

        bool SrvListener::ChecksPause() const
        {
            return m_checker && (m_inCheck.size() >= c_maxInCheck || m_recheck.isActive());
        }

        void SrvListener::UpdateWatch()
        {
            if (m_notifier)
            {
                m_notifier->setEnabled(!m_retry.isActive() && !ChecksPause());
            }
        }

        void SrvListener::OnReadable()
        {
            // A bounded batch per wake: the thread carries the engine's traffic too.
            for (int i = 0; i < 64; ++i)
            {
                if (ChecksPause())
                {
                    break;
                }
                sockaddr_storage peer = {};
                socklen_t peerSize = sizeof peer;
                const int fd =
                    ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                {
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.Accepted(Utils::SteadyNowMs());
                        WriteAcceptRecord();
                    }
                    OnAccepted(fd, peer);
                    continue;
                }
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED || err == EPROTO)
                {
                    continue;
                }
                if (err == EAGAIN || err == EWOULDBLOCK)
                {
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.NothingWaiting();
                        WriteAcceptRecord();
                    }
                    break;
                }
                // A shortage of descriptors or memory leaves the connection in the backlog and the
                // socket readable: pause rather than spin. Anything else is a fault of ours that
                // trying again at once would not mend either.
                m_acceptError = err;
                m_retry.start(m_backoff.Failed(Utils::SteadyNowMs()));
                WriteAcceptRecord();
                break;
            }
            UpdateWatch();
        }

        void SrvListener::WriteAcceptRecord()
        {
            WriteDueRecord(m_backoff, m_recordTimer,
                           [this](const OxNet::AcceptBackoff::Record& record) { LogAcceptRecord(record); });
        }

        void SrvListener::LogAcceptRecord(const OxNet::AcceptBackoff::Record& record)
        {
            using Record = OxNet::AcceptBackoff::Record;
            const char* const error = std::strerror(m_acceptError);
            switch (record.kind)
            {
                case Record::First:
                    m_log(OxLogV2::g_warning,
                          "Accept failed: {} ({}): accepting pauses for {} ms, then for up to {} ms at a time until it "
                          "works; further failures are counted, one record a second",
                          error, OxNet::AcceptBackoff::IsShortage(m_acceptError) ? "a shortage" : "unexpected",
                          OxNet::AcceptBackoff::c_firstMs, OxNet::AcceptBackoff::c_lastMs);
                    break;
                case Record::Update:
                    m_log(OxLogV2::g_warning,
                          "Accept still failing: {} failed tries and {} connections accepted since the last record ({} "
                          "failed tries in {} ms in all); the last failure: {}",
                          record.failures, record.accepts, record.episodeFailures, record.episodeMs, error);
                    break;
                case Record::End:
                    m_log(OxLogV2::g_warning,
                          "Accepting again after {} failed tries in {} ms ({} connections accepted between them)",
                          record.episodeFailures, record.episodeMs, record.episodeAccepts);
                    break;
            }
        }

        void SrvListener::WriteCheckRecord()
        {
            WriteDueRecord(m_checkBackoff, m_checkRecordTimer,
                           [this](const OxNet::AcceptBackoff::Record& record) { LogCheckRecord(record); });
        }

        void SrvListener::LogCheckRecord(const OxNet::AcceptBackoff::Record& record)
        {
            using Record = OxNet::AcceptBackoff::Record;
            switch (record.kind)
            {
                case Record::First:
                    m_log(OxLogV2::g_warning,
                          "Peer check could not run: {}. A want of this server's own, no verdict on the peer: its "
                          "connections wait and are checked again in {} ms, then at most {} ms apart until it runs, "
                          "and accepting pauses meanwhile; further failures are counted, one record a second",
                          m_checkFailure, OxNet::AcceptBackoff::c_firstMs, OxNet::AcceptBackoff::c_lastMs);
                    break;
                case Record::Update:
                    m_log(OxLogV2::g_warning,
                          "Peer check still cannot run: {} failed checks and {} connections judged since the last "
                          "record ({} failed checks in {} ms in all); the last failure: {}",
                          record.failures, record.accepts, record.episodeFailures, record.episodeMs, m_checkFailure);
                    break;
                case Record::End:
                    m_log(OxLogV2::g_warning,
                          "Peer check runs again after {} failed checks in {} ms ({} connections judged between them)",
                          record.episodeFailures, record.episodeMs, record.episodeAccepts);
                    break;
            }
        }

        void SrvListener::OnAccepted(int fd, const sockaddr_storage& peer)
        {
            if (!m_checker)
            {
                Admit(fd);
                return;
            }
            TcpEnds ends;
            sockaddr_storage local = {};
            socklen_t localSize = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
                !AddressOf(peer, ends.m_clientAddr, ends.m_clientPort) ||
                !AddressOf(local, ends.m_serverAddr, ends.m_serverPort))
            {
                m_log(OxLogV2::g_warning, "Connection from {} closed: its addresses cannot be read", PeerText(peer));
                ::close(fd);
                return;
            }
            const std::uint64_t id = m_nextCheckId++;
            const auto since = std::chrono::steady_clock::now();
            m_inCheck[id] = InCheck{fd, PeerText(peer), ends, since};
            m_checker->Submit(id, ends, since);
        }

        void SrvListener::Recheck()
        {
            // Oldest first, as they came.
            std::vector<std::uint64_t> waiting;
            for (const auto& entry : m_inCheck)
            {
                if (entry.second.m_waits)
                {
                    waiting.push_back(entry.first);
                }
            }
            std::sort(waiting.begin(), waiting.end());
            for (const std::uint64_t id : waiting)
            {
                InCheck& check = m_inCheck[id];
                check.m_waits = false;
                m_checker->Submit(id, check.m_ends, check.m_since);
            }
            // A try at the pause's end unless accepting has a pause of its own (as m_retry's end).
            if (!m_retry.isActive())
            {
                OnReadable();
                return;
            }
            UpdateWatch();
        }

        bool SrvListener::OnVerdict(std::uint64_t id, const PeerVerdict& verdict)
        {
            const auto it = m_inCheck.find(id);
            if (it == m_inCheck.end())
            {
                return true;
            }
            const std::int64_t now = Utils::SteadyNowMs();
            if (verdict.m_notJudged)
            {
                it->second.m_waits = true;
                m_checkFailure = verdict.m_why;
                return false;
            }
            if (m_checkBackoff.InEpisode())
            {
                m_checkBackoff.Accepted(now);
            }
            const InCheck checked = it->second;
            m_inCheck.erase(it);
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - checked.m_since)
                    .count();
            if (verdict.m_pass)
            {
                if (const auto record = m_refusals.Pass(now))
                {
                    m_log(OxLogV2::g_warning, "Peer check: refusals ended, {} connections refused in {} ms",
                          record->episodeItems, record->episodeMs);
                }
                m_log("Peer {} passed: held by process {} ({} us)", checked.m_peer, verdict.m_holder, us);
                Admit(checked.m_fd);
                return true;
            }
            // Closed before anything of it is read: no handshake, no close frame.
            ::close(checked.m_fd);
            if (const auto record = m_refusals.Drop(now, 0))
            {
                if (record->kind == Utils::DropTally::Record::First)
                {
                    m_log(OxLogV2::g_warning,
                          "Connection from {} refused: {} ({} us); further refusals are counted, one record a second",
                          checked.m_peer, verdict.m_why, us);
                }
                else
                {
                    m_log(OxLogV2::g_warning,
                          "Peer check: {} more connections refused ({} in {} ms); the last from {}: {}", record->items,
                          record->episodeItems, record->episodeMs, checked.m_peer, verdict.m_why);
                }
            }
            return true;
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

        void SrvListener::Admit(int fd)
        {
            if (InHandshake() >= m_maxInHandshake)
            {
                if (m_refusedAtCap++ == 0)
                {
                    m_log(OxLogV2::g_warning,
                          "{} connections are in their handshake: new connections are closed until one finishes",
                          m_maxInHandshake);
                }
                ::close(fd);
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
