/*
 * Accepts TCP connections, takes them through an optional peer check and an optional TLS
 * handshake, and hands them on for the WebSocket handshake. Listen opens the socket; OnReadable
 * then accepts in batches and passes descriptors, through the gate when there is one, to Admit,
 * which makes the Qt socket. After HandOver, Adopt has to be called with the resulting QWebSocket
 * to end the handshake; a timer closes a socket that stays in m_inHandshake too long. A failed
 * accept or a full gate pauses accepting, and UpdateWatch combines both reasons into the
 * notifier's state.
 */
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
#include "OxWebSock/details/SslConfig.h"
#include "Utils/SteadyMs.h"

namespace OxWebSock
{
    namespace details
    {
        namespace
        {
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
                    // The timer wants a delay, not a point in time: due at 1500 with now at 1200
                    // gives 300 ms. A record already overdue gives 0 and is written on the next
                    // turn of the event loop.
                    timer.start(static_cast<int>(std::max<std::int64_t>(0, *due - now)));
                }
                else
                {
                    timer.stop();
                }
            }
        }  // namespace

        // A null ssl means plain TCP. A null peerRoot leaves m_gate unset, and accepted
        // connections then go straight to Admit.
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
            connect(&m_checkRecordTimer, &QTimer::timeout, this, [this]() { m_gate->WriteCheckRecord(); });
            if (peerRoot)
            {
                OxNet::PeerGate::Hooks hooks;
                // The verdicts are captured by value, as the reference ends with this call while
                // the inner lambda runs later from the event loop. UpdateWatch follows there
                // because verdicts can end the gate's pause.
                hooks.post = [this](const std::vector<OxNet::PeerGate::Done>& verdicts) {
                    // Queued to this object: dropped with it, after the gate has stopped its check.
                    QMetaObject::invokeMethod(
                        this,
                        [this, verdicts]() {
                            m_gate->OnVerdicts(verdicts);
                            UpdateWatch();
                        },
                        Qt::QueuedConnection);
                };
                // A descriptor given to the gate by OnAccepted comes back through this hook once
                // it may go on; from then on Admit is responsible for it.
                hooks.admit = [this](int fd) { Admit(fd); };
                hooks.info = [this](const std::string& text) { m_log("{}", text); };
                hooks.warn = [this](const std::string& text) { m_log(OxLogV2::g_warning, "{}", text); };
                hooks.recheckIn = [this](int ms) { m_recheck.start(ms); };
                hooks.recordIn = [this](std::optional<std::int64_t> ms) {
                    // No value means no record is due, so a timer still running from before must
                    // be stopped.
                    if (ms)
                    {
                        m_checkRecordTimer.start(static_cast<int>(*ms));
                    }
                    else
                    {
                        m_checkRecordTimer.stop();
                    }
                };
                m_gate = std::make_unique<OxNet::PeerGate>(std::move(peerRoot), OxNet::PeerPolicy(), std::move(hooks),
                                                           c_waitForRootMs, c_maxInCheck);
            }
        }

        SrvListener::~SrvListener()
        {
            // The notifier goes first: no connection comes in during the rest, and it must not
            // watch a descriptor that is closed further down.
            m_notifier.reset();
            if (m_gate)
            {
                m_gate->Close();  // no verdict comes after this; what waits is closed unread
            }
            // m_recordTimer will not fire again, so what the backoff still has to report is
            // written now.
            if (const auto record = m_backoff.Finish(Utils::SteadyNowMs()))
            {
                LogAcceptRecord(*record);
            }
            m_gate.reset();  // the check's records end
            for (const QPointer<QTcpSocket>& sock : m_inHandshake)
            {
                // No parent means handed over but not adopted yet, so no parent would delete it.
                // Sockets still in their TLS handshake are children of this object and go with it;
                // adopted ones have left the list.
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
            // Non-blocking, so that accept4 ends a batch with EAGAIN instead of holding the
            // thread. Close-on-exec keeps the descriptor out of programs this process starts.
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
            // getsockname needs the room available and returns the size used, which resize then
            // sets. Asking the system is what gives the real port when port 0 was requested.
            socklen_t boundSize = static_cast<socklen_t>(bound.capacity());
            if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
                ::getsockname(fd, bound.data(), &boundSize) != 0)
            {
                // Read before close, which may change errno.
                error = std::strerror(errno);
                ::close(fd);
                return false;
            }
            bound.resize(boundSize);
            // Set only once every step has worked: a failed Listen closes its own descriptor and
            // leaves the members as they were.
            m_fd = fd;
            m_boundHost = bound.address().to_string();
            m_boundPort = bound.port();
            m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
            connect(m_notifier.get(), &QSocketNotifier::activated, this, [this]() { OnReadable(); });
            return true;
        }

        bool SrvListener::ChecksPause() const
        {
            return m_gate && m_gate->Pauses();
        }

        void SrvListener::UpdateWatch()
        {
            if (m_notifier)
            {
                // Both pauses must be over. A connection left in the backlog keeps the socket
                // readable, so an enabled notifier would fire again and again during a pause.
                m_notifier->setEnabled(!m_retry.isActive() && !ChecksPause());
            }
        }

        void SrvListener::OnReadable()
        {
            // A bounded batch per wake: the thread carries the engine's traffic too.
            for (int i = 0; i < 64; ++i)
            {
                // Asked before each accept and not once per batch, since the connection just taken
                // can be the one that fills the gate.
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
                    // One success does not end the episode by itself; it is counted, and the
                    // backoff decides which record follows.
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.Accepted(Utils::SteadyNowMs());
                        WriteAcceptRecord();
                    }
                    OnAccepted(fd, peer);
                    continue;
                }
                // Saved at once, as the calls below may overwrite errno.
                const int err = errno;
                // These concern a single interrupted call or a connection that is already gone, so
                // the next one is tried. Each still uses up one of the 64 turns, which keeps the
                // loop bounded.
                if (err == EINTR || err == ECONNABORTED || err == EPROTO)
                {
                    continue;
                }
                if (err == EAGAIN || err == EWOULDBLOCK)
                {
                    if (m_backoff.InEpisode())
                    {
                        // An empty backlog is good news during an episode: accept itself works
                        // again, even though no connection came.
                        m_backoff.NothingWaiting();
                        WriteAcceptRecord();
                    }
                    break;
                }
                // A shortage of descriptors or memory leaves the connection in the backlog and the
                // socket readable: pause rather than spin. Anything else is a fault of ours that
                // trying again at once would not mend either.
                m_acceptError = err;
                // Failed returns the length of the pause. The timer must be running before
                // UpdateWatch below, which reads it to switch the notifier off.
                m_retry.start(m_backoff.Failed(Utils::SteadyNowMs()));
                WriteAcceptRecord();
                break;
            }
            // After a full batch the rest stays in the backlog and keeps the socket readable, so
            // the notifier fires again once other events have had their turn.
            UpdateWatch();
        }

        // Runs after each change OnReadable makes to m_backoff as well as from the timer, so that
        // the timer follows the new due time.
        void SrvListener::WriteAcceptRecord()
        {
            WriteDueRecord(m_backoff, m_recordTimer,
                           [this](const OxNet::AcceptBackoff::Record& record) { LogAcceptRecord(record); });
        }

        void SrvListener::LogAcceptRecord(const OxNet::AcceptBackoff::Record& record)
        {
            using Record = OxNet::AcceptBackoff::Record;
            // Taken from the stored code, because errno has long changed when the timer writes a
            // record.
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

        void SrvListener::OnAccepted(int fd, const sockaddr_storage& peer)
        {
            if (!m_gate)
            {
                Admit(fd);
                return;
            }
            m_gate->Accepted(fd, peer);
        }

        void SrvListener::Recheck()
        {
            m_gate->Recheck();
            // A try at the pause's end unless accepting has a pause of its own (as m_retry's end).
            if (!m_retry.isActive())
            {
                // OnReadable ends in UpdateWatch itself, so only the other path has to call it.
                OnReadable();
                return;
            }
            UpdateWatch();
        }

        void SrvListener::Adopt(QWebSocket& ws)
        {
            // The QWebSocket does not give out the socket it runs on, so the socket is found by
            // the peer's address and port and the local port. Leaving the list is what ends the
            // handshake: it frees a place under the cap, and a timeout still to come finds nothing
            // to close. Without a match, only entries of deleted sockets are removed.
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
            // A socket deleted after an error or a timeout leaves a null QPointer behind. Counted,
            // such entries would fill the cap for good.
            m_inHandshake.erase(std::remove_if(m_inHandshake.begin(), m_inHandshake.end(),
                                               [](const QPointer<QTcpSocket>& s) { return s.isNull(); }),
                                m_inHandshake.end());
            return m_inHandshake.size();
        }

        void SrvListener::Admit(int fd)
        {
            if (InHandshake() >= m_maxInHandshake)
            {
                // Only the first refusal is logged, so a flood of connections does not flood the
                // log. With a cap of 2 and both places taken, a third and a fourth connection are
                // closed with one warning; the next one admitted logs that 2 were closed and
                // starts the count anew.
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
            // A child of the listener for now, so it is deleted with it if the handshake never
            // finishes.
            QTcpSocket* sock = m_ssl == nullptr ? new QTcpSocket(this) : new QSslSocket(this);
            if (!sock->setSocketDescriptor(fd))
            {
                m_log(OxLogV2::g_warning, "accepted socket unusable: {}", sock->errorString().toStdString());
                delete sock;
                return;
            }
            sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // Listed before HandOver or StartTls: Adopt looks for the socket here, and the timeout
            // takes an unlisted socket for a finished one.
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
                // Drops the handlers connected below. They delete the socket on an error or a
                // disconnect, which must not happen once it has been handed over.
                QObject::disconnect(sock, nullptr, this, nullptr);
                HandOver(sock);
            });
            connect(sock, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                    [this](const QList<QSslError>& errors) {
                        // Only logged: nothing here tells Qt to ignore the errors, so its own
                        // rules decide whether the handshake goes on.
                        m_log(OxLogV2::g_warning, L"OnSslErrors: {}", CombineQSslErrors(errors));
                    });
            // An error and a disconnect can both come for one socket; a second deleteLater does no
            // harm. Once deleted, it no longer counts in InHandshake.
            connect(sock, &QSslSocket::disconnected, this, [sock]() { sock->deleteLater(); });
            connect(sock, &QSslSocket::errorOccurred, this, [this, sock](QAbstractSocket::SocketError) {
                m_log(OxLogV2::g_warning, "TLS accept failed: {}", sock->errorString().toStdString());
                sock->deleteLater();
            });
            ArmTimeout(sock, "TLS");
            // Started last, with the handlers and the timeout already in place for whatever the
            // handshake reports.
            sock->startServerEncryption();
        }

        void SrvListener::HandOver(QTcpSocket* sock)
        {
            // Not our child from here on: it would die with the server while its connection lives
            // on. Adopt gives it to its QWebSocket, which does not take it by itself.
            sock->setParent(nullptr);
            ArmTimeout(sock, "WebSocket");
            // The last step, as the receiver may adopt or delete the socket during the call;
            // nothing here touches it afterwards.
            m_handOver(sock);
        }

        void SrvListener::ArmTimeout(QTcpSocket* sock, const char* phase)
        {
            // Each phase arms its own timer; the one of a finished phase finds the socket moved on.
            const bool tls = m_ssl != nullptr && std::string(phase) == "TLS";
            // phase is captured as a bare pointer and read when the timer fires, so callers must
            // pass a string literal.
            QTimer::singleShot(m_timeoutMs, sock, [this, sock, phase, tls]() {
                const bool pending = std::any_of(m_inHandshake.begin(), m_inHandshake.end(),
                                                 [sock](const QPointer<QTcpSocket>& s) { return s == sock; });
                // An encrypted socket has passed the TLS phase and is now under the WebSocket
                // timer. With a timeout of 10000 ms and TLS done after 4000, the first timer finds
                // it encrypted at 10000 and leaves it; the second closes it at 14000 unless Adopt
                // has removed it from the list.
                if (!pending || (tls && static_cast<QSslSocket*>(sock)->isEncrypted()))
                {
                    return;
                }
                m_log(OxLogV2::g_warning, "{} handshake of {}:{} not finished within {} ms: closed", phase,
                      sock->peerAddress().toString().toStdString(), sock->peerPort(), m_timeoutMs);
                // abort closes at once and discards unsent data, where a normal close could go on
                // waiting for a peer that does not read.
                sock->abort();
                sock->deleteLater();
            });
        }
    }  // namespace details
}  // namespace OxWebSock
