#include "MediaBridgeControl/TcpTransp.h"

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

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

        // The bytes held for the owner (ReceiveHold) of a connection that has ended go with it.
        void DropHeld(ReceiveHold& hold, OxLogV2::Log& log)
        {
            const std::size_t dropped = hold.Drop();
            if (dropped > 0)
            {
                log.Add(OxLogV2::g_warning, L"{} received bytes held while paused dropped: the connection ended",
                        dropped);
            }
        }

        // One TCP connection.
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
                  m_hold(ReceiveHold::c_unbounded, [this](std::function<void()> fn) { m_poster->Post(std::move(fn)); },
                         [this](const Utils::ByteArray& data) { m_events.OnRecvData(data); })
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
                m_socket.reset();
            }

            bool SendData(const Utils::ByteArray& data) override
            {
                if (m_state.state != TranspState::Connected)
                {
                    m_log->Add(OxLogV2::g_warning, "send data ignored due to state!");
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
                if (m_state.state != TranspState::Connected)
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
                EndConnection();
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
                m_poster->RunInOrder([this, data]() {
                    if (m_state.state == TranspState::Connected)
                    {
                        m_hold.Pass(data->m_data);
                    }
                    else
                    {
                        m_log->Add(OxLogV2::g_warning, "ReceiveData after disconnect");
                    }
                });
            }

            void Error(OxNet::SocketErrorPtr error) override
            {
                m_log->Add(OxLogV2::g_info, L"sock error: {}", error->m_text);
                EndConnection();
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

        private:
            // Waits after a restart (and after each failed attempt) before connecting again; the
            // attempts end with the list.
            static constexpr std::array<int, 5> c_restartDelaysMs{{50, 100, 200, 400, 800}};
            // A connection made by a restart that stays up this long counts as served.
            static constexpr int c_servedAfterMs = 1000;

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

            void TryRoom()
            {
                if (m_roomPending)
                {
                    m_poster->RunInOrder([this, serial = m_roomSerial]() { AnswerRoom(serial); });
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

            // The connection's requests and held bytes end with it.
            void EndConnection()
            {
                m_roomPending = false;
                m_socket->ReportAllDataSent(false);
                DropHeld(m_hold, *m_log);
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
            // The socket's reading is paused too: this holds only what it had read (at most its
            // budget and one read).
            ReceiveHold m_hold;
            // The room request waiting for its answer; the serial tells its posted checks from
            // those of a request it replaced.
            bool m_roomPending = false;
            std::uint64_t m_roomMark = 0;
            std::uint64_t m_roomSerial = 0;
            bool m_refusalLogged = false;
        };

        // The listening end: one served connection at a time.
        class TranspServer : public IMbcTransp,
                             public OxNet::ITcpServerToUser,
                             public IMbcTranspEvents,
                             public Utils::SafeRefServer
        {
        public:
            TranspServer(OxLogV2::Log& parent, IMbcTranspEvents& events)
                : m_poster(std::make_unique<Poster>()),
                  m_log(std::make_shared<OxLogV2::Log>(parent, "MbcSrvTcpTransp")),
                  m_events(events),
                  m_state(MakeState(TranspState::Disconnected)),
                  m_hold(ReceiveHold::c_unbounded, [this](std::function<void()> fn) { m_poster->Post(std::move(fn)); },
                         [this](const Utils::ByteArray& data) { m_events.OnRecvData(data); })
            {
                m_server = std::make_unique<OxNet::TcpSocketServer>(m_poster->Thread(),
                                                                    Utils::SafeRef<OxNet::ITcpServerToUser>(this));
            }

            ~TranspServer() override
            {
                m_poster.reset();
                m_sock.reset();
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
                ++m_roomSerial;
                if (m_sock)
                {
                    m_sock->RequestSendRoom(unsentAtMost);
                }
            }

            void PauseReceiving(bool paused) override
            {
                m_hold.Pause(paused);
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
                m_sock.reset();
                EndServed();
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
                ++m_servedSerial;
                m_sock = std::make_unique<TranspTcp>(m_log, socket, *this, true);
                if (m_hold.Paused())
                {
                    m_sock->PauseReceiving(true);
                }
            }

            void ServerError(OxNet::TcpError error) override { SetFatal(L"server error " + error.m_text); }

            void OnStateChanged() override
            {
                TranspTcp* current = m_sock.get();
                const TranspState state = current->GetState().state;
                m_poster->Post([this, current, state]() {
                    if (state != TranspState::Connected && m_sock.get() == current)
                    {
                        m_sock.reset();
                        EndServed();
                        if (m_state.state != TranspState::FatalError)
                        {
                            m_state = MakeState(TranspState::Disconnected);
                        }
                    }
                    m_events.OnStateChanged();
                });
            }

            void OnRecvData(const Utils::ByteArray& data) override
            {
                m_poster->RunInOrder([this, data, served = m_servedSerial]() {
                    if (served == m_servedSerial)
                    {
                        m_hold.Pass(data);
                    }
                });
            }

            void OnSendRoom() override
            {
                m_poster->RunInOrder([this, request = m_roomSerial, served = m_servedSerial]() {
                    if (request == m_roomSerial && served == m_servedSerial)
                    {
                        m_events.OnSendRoom();
                    }
                });
            }

        private:
            // The served connection has gone: what it left on its way to the owner goes with it,
            // and so does a room request made to it.
            void EndServed()
            {
                ++m_servedSerial;
                ++m_roomSerial;
                DropHeld(m_hold, *m_log);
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
            MbcTranspState m_state;
            // What the served connection handed on while this end was paused (the connection holds
            // the rest itself).
            ReceiveHold m_hold;
            // Counted at each connection served and at its end, so that its events still queued
            // here are told from a later connection's; and at each room request and connection end,
            // so that an answer queued here is told from a later request's.
            std::uint64_t m_servedSerial = 0;
            std::uint64_t m_roomSerial = 0;
        };
    }  // namespace

    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(OxLogV2::Log& log, int port, IMbcTranspEvents& events,
                                                      OxNet::HostAddr* bound)
    {
        auto server = std::make_unique<TranspServer>(log, events);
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
