#include "MediaBridgeControl/TcpTransp.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "MediaBridgeControl/ReceiveHold.h"
#include "OxLogV2/LogTag.h"
#include "OxNet/TcpServer.h"
#include "OxNet/TcpSocket.h"
#include "Utils/SafeRef.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace MediaBridgeControl
{
    namespace
    {
        using LogPtr = std::shared_ptr<OxLogV2::Log>;

        MbcTranspState MakeState(TranspState state, const std::wstring& description = std::wstring())
        {
            MbcTranspState out;
            out.state = state;
            out.description = description;
            return out;
        }

        // Runs functions later on the creating message thread; those still queued when it goes are
        // dropped.
        //
        // The owner's events go through one poster per end so that they keep their order: RunInOrder
        // runs a function at once while nothing the poster holds is waiting, else behind what waits.
        // Received bytes take that way, so they cost no second post and never overtake the state
        // event of their connection.
        class Poster : public iCore::MsgObject
        {
        public:
            Poster() : iCore::MsgObject(NotOwnedByThread) {}
            iCore::MsgThread& Thread() const { return getMsgThread(); }

            void Post(std::function<void()> fn)
            {
                ++m_waiting;
                PutFunctor([this, fn = std::move(fn)]() {
                    --m_waiting;
                    fn();
                });
            }

            template <class F>
            void RunInOrder(F&& fn)
            {
                if (m_waiting == 0)
                {
                    fn();
                    return;
                }
                Post(std::function<void()>(std::forward<F>(fn)));
            }

            // Not ordered with the events: for the transport's own timers.
            void PostAfter(std::function<void()> fn, int delayMs) { PutFunctor(std::move(fn), delayMs, false); }

        private:
            // Functions of Post not yet run.
            std::size_t m_waiting = 0;
        };

        // A connection holds at most what its socket may have read for the owner (the bytes keep
        // their read lease while held, so the socket reads no further); the count only guards
        // against a peer that trickles bytes one by one.
        constexpr Utils::QueueLimits c_holdLimits{65536, static_cast<std::size_t>(OxNet::c_maxTcpReceivedBytes)};

        // One TCP connection.
        //
        // Its socket's events take the way of the other events (Poster::RunInOrder), so that the
        // end of the connection comes behind every byte read before it. The end waits further while
        // bytes are held for a paused owner: it is reported once the owner has taken them all, and
        // they are counted as lost when the owner restarts or destroys the end first.
        class TranspTcp : public IMbcTransp, public OxNet::ITcpSocketToUser, public Utils::SafeRefServer
        {
        public:
            // peer: the address a client end connects to, and again after RestartConnection; none for
            // a connection a server accepted.
            TranspTcp(const LogPtr& log, const OxNet::TcpSocketPtr& socket, IMbcTranspEvents& events, bool connected,
                      const boost::optional<OxNet::HostAddr>& peer = boost::none)
                : m_poster(std::make_unique<Poster>()),
                  m_log(log),
                  m_socket(socket),
                  m_events(events),
                  m_state(MakeState(TranspState::Disconnected)),
                  m_peer(peer),
                  m_hold(
                      c_holdLimits, [this](std::function<void()> fn) { m_poster->Post(std::move(fn)); },
                      [this](const Utils::ByteArray& data) { m_events.OnRecvData(data); },
                      [this]() { OnHoldDrained(); })
            {
                m_socket->SetUser(Utils::SafeRef<OxNet::ITcpSocketToUser>(this));
                m_socket->ReportAllDataSent(false);
                if (connected)
                {
                    GoConnected();
                }
            }

            ~TranspTcp() override
            {
                m_poster.reset();
                DropHeld(L"the link is destroyed");
                m_socket.reset();
            }

            bool SendData(const Utils::ByteArray& data) override
            {
                // The link says the first refusal of a connection, for its state; the caller counts
                // each one and writes their totals (IMbcTransp::SendData).
                if (m_state.state != TranspState::Connected)
                {
                    if (!m_refusalLogged)
                    {
                        m_refusalLogged = true;
                        m_log->Add(OxLogV2::g_warning, "send data ignored due to state!");
                    }
                    return false;
                }
                if (m_ending)
                {
                    // Its end waits behind the bytes held for the owner; the owner hears of it then.
                    if (!m_refusalLogged)
                    {
                        m_refusalLogged = true;
                        m_log->Add(OxLogV2::g_warning, L"send of {} bytes refused: the connection has ended",
                                   data.Size());
                    }
                    return false;
                }
                if (!m_socket->SendData(data))
                {
                    if (!m_refusalLogged)
                    {
                        // Once per connection: the refusals go on until the end of it is heard.
                        m_refusalLogged = true;
                        m_log->Add(OxLogV2::g_warning, L"send of {} bytes refused, {} bytes wait to be written",
                                   data.Size(), UnsentBytes());
                    }
                    return false;
                }
                return true;
            }

            MbcTranspState GetState() const override { return m_state; }

            void RequestSendRoom(std::uint64_t unsentAtMost) override
            {
                if (m_state.state != TranspState::Connected || m_ending)
                {
                    return;
                }
                m_roomPending = true;
                m_roomMark = unsentAtMost;
                const std::uint64_t serial = ++m_roomSerial;
                m_socket->ReportAllDataSent(true);
                // A write that drained the queue before the report was on is not reported; what it
                // left shows here.
                if (UnsentBytes() <= unsentAtMost)
                {
                    m_poster->Post([this, serial]() { AnswerRoom(serial); });
                }
            }

            void PauseReceiving(bool paused) override
            {
                m_hold.Pause(paused);
                m_socket->PauseReading(paused);
            }

            void RestartConnection() override
            {
                m_socket->Disconnect();
                EndConnection(L"the link is restarted");
                m_state = MakeState(TranspState::Disconnected, L"Disconnected by user");
                if (!m_peer)
                {
                    m_log->Add(OxLogV2::g_info, "restart: connection dropped");
                    return;
                }
                m_restartAttempts = 0;
                ++m_restartSerial;
                ConnectAgainLater();
            }

            std::uint64_t UnsentBytes() const override { return static_cast<std::uint64_t>(m_socket->UnsentBytes()); }

            void Connected(OxNet::SocketId) override
            {
                m_log->Add(OxLogV2::g_info, "connected");
                m_refusalLogged = false;
                GoConnected();
                if (m_restartAttempts > 0)
                {
                    // A connection that lasts is served: failures after that are final again.
                    const std::uint64_t serial = m_restartSerial;
                    m_poster->PostAfter(
                        [this, serial]() {
                            if (serial == m_restartSerial && m_state.state == TranspState::Connected)
                            {
                                m_restartAttempts = 0;
                            }
                        },
                        c_servedAfterMs);
                }
            }

            // Reported only while a room request waits: each write that brings the backlog down,
            // whether or not it leaves some behind, is a chance for the mark to hold.
            void AllDataSent(OxNet::SocketId) override { TryRoom(); }
            void SomeDataSent(OxNet::SocketId) override { TryRoom(); }

            void ReceiveData(OxNet::SocketDataPtr data) override
            {
                m_poster->RunInOrder([this, data, connection = m_connection]() {
                    if (connection != m_connection || m_state.state != TranspState::Connected)
                    {
                        // Read for a connection that the owner has restarted since.
                        m_log->Add(OxLogV2::g_warning, L"{} received bytes dropped: their connection has ended",
                                   data->m_data.Size());
                        return;
                    }
                    // Held with its lease: the socket counts the bytes until the owner has them.
                    if (!m_hold.Pass(data->m_data, data->m_readLease))
                    {
                        HoldOverflow(data->m_data.Size());
                    }
                });
            }

            void Error(OxNet::SocketErrorPtr error) override
            {
                m_poster->RunInOrder([this, error, connection = m_connection]() {
                    if (connection == m_connection)
                    {
                        OnSocketError(error);
                    }
                });
            }

        private:
            // Waits after a restart (and after each failed attempt) before connecting again; the
            // attempts end with the list.
            static constexpr std::array<int, 5> c_restartDelaysMs{{50, 100, 200, 400, 800}};
            // A connection made by a restart that stays up this long counts as served.
            static constexpr int c_servedAfterMs = 1000;

            void OnSocketError(const OxNet::SocketErrorPtr& error)
            {
                m_log->Add(OxLogV2::g_info, L"sock error: {}", error->m_text);
                if (m_state.state == TranspState::Connected && !m_hold.Empty())
                {
                    m_log->Add(OxLogV2::g_info,
                               "the connection's end waits until the owner has taken the {} bytes held", m_hold.Bytes());
                    m_ending = error;
                    m_roomPending = false;
                    m_socket->ReportAllDataSent(false);
                    return;
                }
                ReportEnd(error);
            }

            // The owner has every byte the connection read: an end that waited for that comes now.
            void OnHoldDrained()
            {
                if (m_ending)
                {
                    const OxNet::SocketErrorPtr error = m_ending;
                    ReportEnd(error);
                }
            }

            void ReportEnd(const OxNet::SocketErrorPtr& error)
            {
                EndConnection(L"the connection ended");
                if (m_restartAttempts > 0 && m_restartAttempts < c_restartDelaysMs.size())
                {
                    // The server may still have served the old connection when this one came, and
                    // closed it at once.
                    m_state = MakeState(TranspState::Disconnected, L"reconnecting after sock error: " + error->m_text);
                    m_events.OnStateChanged();
                    ConnectAgainLater();
                    return;
                }
                m_restartAttempts = 0;
                m_state = MakeState(TranspState::FatalError, L"sock error: " + error->m_text);
                m_events.OnStateChanged();
            }

            // Cannot happen while the socket's budget holds (c_holdLimits); were it to, a stream with
            // a hole would follow, so the connection ends instead.
            void HoldOverflow(std::size_t bytes)
            {
                m_log->Add(OxLogV2::g_error,
                           L"received bytes beyond the bound of those held ({} held in {} pieces, {} more): the "
                           L"connection ends",
                           m_hold.Bytes(), m_hold.Count(), bytes);
                m_socket->Disconnect();
                EndConnection(L"the connection ended");
                m_state = MakeState(TranspState::FatalError, L"received bytes beyond the bound");
                m_events.OnStateChanged();
            }

            void ConnectAgainLater()
            {
                const int delay = c_restartDelaysMs[m_restartAttempts++];
                m_log->Add(OxLogV2::g_info, L"restart: connecting again to {} in {} ms",
                           Utils::LocaleStringToUnicode(m_peer->ToString()), delay);
                const std::uint64_t serial = m_restartSerial;
                m_poster->PostAfter(
                    [this, serial]() {
                        if (serial == m_restartSerial && m_state.state == TranspState::Disconnected)
                        {
                            m_socket->ConnectToHost(*m_peer);
                        }
                    },
                    delay);
            }

            void GoConnected()
            {
                m_state = MakeState(TranspState::Connected);
                m_poster->Post([this]() { m_events.OnStateChanged(); });
            }

            // From the socket's write report, a message of its own that comes before the thread's
            // other messages: the answer does not wait behind the events this end has queued
            // (received bytes among them), whose order it needs not keep.
            void TryRoom()
            {
                if (m_roomPending)
                {
                    AnswerRoom(m_roomSerial);
                }
            }

            // Answers the request of this serial if it still waits and its mark holds now; else a
            // later report of a write tries again.
            void AnswerRoom(std::uint64_t serial)
            {
                if (!m_roomPending || serial != m_roomSerial || m_state.state != TranspState::Connected ||
                    UnsentBytes() > m_roomMark)
                {
                    return;
                }
                m_roomPending = false;
                m_socket->ReportAllDataSent(false);
                m_events.OnSendRoom();
            }

            // The connection's requests and held bytes end with it; its events still queued here
            // are void.
            void EndConnection(const wchar_t* why)
            {
                ++m_connection;
                m_ending.reset();
                m_roomPending = false;
                m_socket->ReportAllDataSent(false);
                DropHeld(why);
            }

            // Bytes read from the peer that the owner will not get: counted, as lost. And what the
            // owner's pauses held here at most.
            void DropHeld(const wchar_t* why)
            {
                const std::size_t count = m_hold.Count();
                const std::size_t bytes = m_hold.Drop();
                if (bytes > 0)
                {
                    m_log->Add(OxLogV2::g_warning, L"{} received bytes held for the owner ({} reads) are lost: {}",
                               bytes, count, why);
                }
                const auto most = m_hold.TakeMost();
                if (most.first > 0)
                {
                    m_log->Add(OxLogV2::g_info, L"at most {} received bytes ({} reads) were held for the owner",
                               most.first, most.second);
                }
            }

            std::unique_ptr<Poster> m_poster;
            LogPtr m_log;
            OxNet::TcpSocketPtr m_socket;
            IMbcTranspEvents& m_events;
            MbcTranspState m_state;
            const boost::optional<OxNet::HostAddr> m_peer;
            // Attempts made since the last RestartConnection; 0 once none is running. The serial
            // tells a restart's delayed steps from a later restart's.
            std::size_t m_restartAttempts = 0;
            std::uint64_t m_restartSerial = 0;
            // Counted at each end of a connection, so that the socket events queued here for one
            // that has ended are told from a later one's.
            std::uint64_t m_connection = 0;
            // What the socket read and the owner has not taken yet, while the owner pauses.
            ReceiveHold m_hold;
            // The connection has ended, and its end waits until the owner has taken m_hold.
            OxNet::SocketErrorPtr m_ending;
            // The room request waiting for its answer; the serial tells its posted checks from
            // those of a request it replaced.
            bool m_roomPending = false;
            std::uint64_t m_roomMark = 0;
            std::uint64_t m_roomSerial = 0;
            bool m_refusalLogged = false;
        };

        // The listening end: one served connection at a time. The served connection's events reach
        // the owner as they come (they are messages of this thread already, in order); a
        // connection that has ended, or that the owner restarted, may not be destroyed from inside
        // one of its own events, so it goes from a message of this end's.
        class TranspServer : public IMbcTransp,
                             public OxNet::ITcpServerToUser,
                             public IMbcTranspEvents,
                             public Utils::SafeRefServer
        {
        public:
            TranspServer(OxLogV2::Log& parent, IMbcTranspEvents& events, OxNet::PeerRootPtr peer)
                : m_poster(std::make_unique<Poster>()),
                  m_log(std::make_shared<OxLogV2::Log>(parent, "MbcSrvTcpTransp")),
                  m_events(events),
                  m_state(MakeState(TranspState::Disconnected))
            {
                std::optional<OxNet::TcpPeerCheck> check;
                if (peer)
                {
                    check.emplace();
                    check->m_root = std::move(peer);
                    check->m_policy.m_rootName = "media host";
                    check->m_policy.m_self = false;
                    check->m_policy.m_descendants = false;
                    check->m_log = m_log;
                }
                m_server = std::make_unique<OxNet::TcpSocketServer>(
                    m_poster->Thread(), Utils::SafeRef<OxNet::ITcpServerToUser>(this), std::move(check));
            }

            ~TranspServer() override
            {
                m_poster.reset();
                m_sock.reset();
                m_retired.clear();
                m_server.reset();
            }

            void Listen(int port, OxNet::HostAddr* bound)
            {
                if (port < 0 || port > 65535)
                {
                    SetFatal(L"Can't listen: port " + std::to_wstring(port) + L" is out of range");
                    return;
                }
                try
                {
                    if (!m_server->Listen(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, port)))
                    {
                        SetFatal(L"Can't listen");
                        return;
                    }
                    const OxNet::HostAddr address = m_server->Address();
                    if (bound != nullptr)
                    {
                        *bound = address;
                    }
                }
                catch (const std::exception& e)
                {
                    SetFatal(L"Can't listen: " + Utils::LocaleStringToUnicode(e.what()));
                }
            }

            bool SendData(const Utils::ByteArray& data) override
            {
                if (!m_sock)
                {
                    m_log->Add(OxLogV2::g_warning, "send data is ignored because socket is null");
                    return false;
                }
                return m_sock->SendData(data);
            }

            MbcTranspState GetState() const override { return m_sock ? m_sock->GetState() : m_state; }

            std::uint64_t UnsentBytes() const override { return m_sock ? m_sock->UnsentBytes() : 0; }

            void RequestSendRoom(std::uint64_t unsentAtMost) override
            {
                if (m_sock)
                {
                    m_sock->RequestSendRoom(unsentAtMost);
                }
            }

            void PauseReceiving(bool paused) override
            {
                m_paused = paused;
                if (m_sock)
                {
                    m_sock->PauseReceiving(paused);
                }
            }

            void RestartConnection() override
            {
                if (!m_sock)
                {
                    return;
                }
                m_sock->RestartConnection();
                // Dropped, so that the media host's next connection is served.
                Retire();
                if (m_state.state != TranspState::FatalError)
                {
                    m_state = MakeState(TranspState::Disconnected, L"Disconnected by user");
                }
            }

            void NewConnection(OxNet::TcpSocketPtr socket) override
            {
                if (m_sock)
                {
                    m_log->Add(OxLogV2::g_info, "new connection is ignored, already have connected socket");
                    return;  // released here: the connection closes
                }
                m_log->Add(OxLogV2::g_info, "incoming connected!");
                m_sock = std::make_unique<TranspTcp>(m_log, socket, *this, true);
                if (m_paused)
                {
                    m_sock->PauseReceiving(true);
                }
            }

            void ServerError(OxNet::TcpError error) override { SetFatal(L"server error " + error.m_text); }

            // The served connection's events; only it raises them (a retired one is silent).
            void OnStateChanged() override
            {
                if (m_sock && m_sock->GetState().state != TranspState::Connected)
                {
                    Retire();
                    if (m_state.state != TranspState::FatalError)
                    {
                        m_state = MakeState(TranspState::Disconnected);
                    }
                }
                m_events.OnStateChanged();
            }

            void OnRecvData(const Utils::ByteArray& data) override { m_events.OnRecvData(data); }

            void OnSendRoom() override { m_events.OnSendRoom(); }

        private:
            // The served connection leaves at once and is destroyed from a message of this end's.
            void Retire()
            {
                m_retired.push_back(std::move(m_sock));
                m_poster->Post([this]() { m_retired.clear(); });
            }

            void SetFatal(const std::wstring& text)
            {
                if (m_state.state == TranspState::FatalError)
                {
                    return;
                }
                m_log->Add(OxLogV2::g_info, L"Fatal error: {}", text);
                m_state = MakeState(TranspState::FatalError, text);
                m_poster->Post([this]() { m_events.OnStateChanged(); });
            }

            std::unique_ptr<Poster> m_poster;
            LogPtr m_log;
            IMbcTranspEvents& m_events;
            std::unique_ptr<OxNet::TcpSocketServer> m_server;
            std::unique_ptr<TranspTcp> m_sock;
            // Connections that have left, until the message that destroys them.
            std::vector<std::unique_ptr<TranspTcp>> m_retired;
            MbcTranspState m_state;
            // The owner's pause, applied to every connection served.
            bool m_paused = false;
        };
    }  // namespace

    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(OxLogV2::Log& log, int port, IMbcTranspEvents& events,
                                                      OxNet::HostAddr* bound, OxNet::PeerRootPtr peer)
    {
        auto server = std::make_unique<TranspServer>(log, events, std::move(peer));
        server->Listen(port, bound);
        return server;
    }

    std::unique_ptr<IMbcTransp> CreateTcpClientTransp(OxLogV2::Log& log, const OxNet::HostAddr& addr,
                                                      IMbcTranspEvents& events)
    {
        const LogPtr node = std::make_shared<OxLogV2::Log>(log, "MbcTcpTransp");
        const auto socket = std::make_shared<OxNet::TcpSocket>(iCore::CurrentMsgThread(),
                                                               Utils::SafeRef<OxNet::ITcpSocketToUser>());
        socket->ConnectToHost(addr);
        return std::make_unique<TranspTcp>(node, socket, events, false, addr);
    }
}  // namespace MediaBridgeControl
