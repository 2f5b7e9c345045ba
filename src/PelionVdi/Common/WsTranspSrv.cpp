#include "PelionVdi/Common/WsTranspSrv.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "OxLogV2/LogTracer.h"
#include "OxNet/ListenAddr.h"
#include "OxWebSock/WebSockSsl.h"
#include "Utils/BoundedQueue.h"
#include "iCore/MsgTimer.h"

namespace PelionVdi
{
    namespace Common
    {
        // The held client. A socket is destroyed only by a task posted to the owning thread, never
        // inside its own callback; the task names the client by its serial number, since a newer
        // client may have taken its place (and even its address) by then.
        struct WsTranspSrv::Client
        {
            std::uint64_t serial = 0;
            std::unique_ptr<OxWebSock::WebSocket> sock;
            bool connected = false;  // its WsOnConnected was handled
            bool reported = false;   // subscribers were told it is connected (or it took over a grace)
            bool failed = false;     // its failure was handled; it only waits for its release
            Utils::BoundedQueue<Utils::ByteArray> early;  // texts that came before its WsOnConnected
            // Bytes of the texts sent to it, and where each counted one of them ends in that count,
            // until it is known to be written (oldest first).
            std::uint64_t sentBytes = 0;
            std::deque<std::uint64_t> countedEnds;

            explicit Client(const Utils::QueueLimits& earlyLimits) : early(earlyLimits) {}

            // The counted texts of this client written so far (never more than the truth: the
            // socket's count of unsent bytes never falls short of it).
            std::size_t CountedWrittenNow() const
            {
                const std::uint64_t unsent = sock->UnsentBytes();
                const std::uint64_t written = unsent < sentBytes ? sentBytes - unsent : 0;
                return static_cast<std::size_t>(std::upper_bound(countedEnds.begin(), countedEnds.end(), written) -
                                                countedEnds.begin());
            }
        };

        struct WsTranspSrv::Grace
        {
            struct Held
            {
                Utils::ByteArray text;
                bool counted;
            };
            Utils::BoundedQueue<Held> held;
            std::uint64_t heldBytes = 0;  // the held texts' UTF-8 bytes
            std::wstring errorText;       // reported if the grace ends without the client

            Grace(const Utils::QueueLimits& heldLimits, const std::wstring& error) : held(heldLimits), errorText(error) {}
        };

        namespace
        {
            std::uint64_t NextClientSerial()
            {
                static std::atomic<std::uint64_t> s_serial{0};
                return ++s_serial;
            }

            constexpr DropKind c_wsSrvSendDrop{false, "texts for the engine", "no engine is connected"};
            constexpr DropKind c_wsSrvEndedTextDrop{false, "texts from the engine",
                                                    "their connection ended and holds too many"};
            constexpr DropKind c_wsSrvBinaryDrop{false, "messages from the engine",
                                                 IWsTransp::TextDrops::c_binaryReason};

            // The "type" of a text that the JSON message protocol wrote (its envelope comes first,
            // "ver" then "type"), in quotes, for the count of dropped texts by kind; "untyped" for
            // any other text.
            std::string HeldTextType(const Utils::ByteArray& text)
            {
                static const std::string c_key = "\"type\":\"";
                constexpr std::size_t c_lookAt = 64;
                if (text.IsEmpty())
                {
                    return "untyped";
                }
                const char* const begin = reinterpret_cast<const char*>(text.GetConstData());
                const std::string head(begin, std::min<std::size_t>(text.Size(), c_lookAt));
                const std::size_t at = head.find(c_key);
                const std::size_t end = at == std::string::npos ? at : head.find('"', at + c_key.size());
                if (end == std::string::npos)
                {
                    return "untyped";
                }
                return head.substr(at + c_key.size() - 1, end + 1 - (at + c_key.size() - 1));
            }

            std::string AsciiLower(std::string text)
            {
                std::transform(text.begin(), text.end(), text.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                return text;
            }
        }  // namespace

        WsTranspSrvSettings WsTranspSrvSettings::FromConfig(const CfgParams& cfg)
        {
            WsTranspSrvSettings settings;
            settings.m_reconnIntervalMs = cfg.m_pelVdiJsReconnIntervalMs;
            return settings;
        }

        WsListenOptions MakeWsListenOptions(const boost::optional<std::string>& configuredText)
        {
            WsListenOptions out;
            if (!configuredText)
            {
                return out;  // loopback, a port the system chooses, plain
            }
            const OxNet::HostAddrOrError parsed = OxNet::ParseListenAddr(*configuredText);
            if (!parsed.m_addr)
            {
                out.m_options = OxWebSock::WebSockSrvOptions(OxNet::HostAddr(), std::string());
                out.m_error = parsed.m_error;
                return out;
            }
            const bool secure = AsciiLower(parsed.m_addr->Service()) == "wss";
            // The scheme only chose TLS; the listener binds the bare host and port.
            const OxNet::HostAddrOrError bare = OxNet::TryMakeHostAddr(parsed.m_addr->Host(), parsed.m_addr->Port());
            if (!bare.m_addr)
            {
                out.m_options = OxWebSock::WebSockSrvOptions(OxNet::HostAddr(), std::string());
                out.m_error = bare.m_error;
                return out;
            }
            out.m_options = OxWebSock::WebSockSrvOptions(
                *bare.m_addr, std::string(),
                secure ? OxWebSock::GetDefaultSockSrvSslConfig() : OxWebSock::details::SockSrvSslConfigPtr());
            return out;
        }

        WsTranspSrv::WsTranspSrv(const OxLogV2::Log& parentLog, const OxWebSock::WebSockSrvOptions& options,
                                 const PortSet& portSet, const WsTranspSrvSettings& settings)
            : m_log(parentLog, "WsSrv"), m_settings(settings), m_sendDrops(m_log, c_wsSrvSendDrop),
              m_endedTextDrops(m_log, c_wsSrvEndedTextDrop), m_binaryDrops(m_log, c_wsSrvBinaryDrop),
              m_portSet(portSet),
              m_graceTimer(std::make_unique<iCore::MsgTimerEx>(getMsgThread()))
        {
            // Last: the listener reports to a complete object (on a later message, in any case).
            m_srv = std::make_unique<OxWebSock::WebSocketSrv>(*this, options);
        }

        WsTranspSrv::~WsTranspSrv()
        {
            CheckContext();
            m_sendDrops.Finish();
            m_endedTextDrops.Finish();
            m_binaryDrops.Finish();
            m_graceTimer.reset();
            m_grace.reset();
            // The members go in reverse order: registrations, then the client, then the listener.
        }

        // ---- IWsTransp

        void WsTranspSrv::Send(const Utils::ByteArray& text, bool counted)
        {
            CheckContext();
            if (m_grace)
            {
                if (!m_grace->held.TryPush(Grace::Held{text, counted}, text.Size()))
                {
                    GraceOverflow(text, counted);
                    return;
                }
                m_grace->heldBytes += text.Size();
                m_log.Add(OxLogV2::g_info, "send is buffered, bytes {}, total {}", text.Size(), m_grace->held.Count());
                return;
            }
            if (!Connected())
            {
                m_sendDrops.Drop(text.Size(), [&text]() {
                    return "Sending in a wrong state: " + std::to_string(text.Size()) + " bytes";
                });
                return;
            }
            m_sendDrops.Pass();
            SendToClient(text, counted);
        }

        std::uint64_t WsTranspSrv::CountedWritten() const
        {
            CheckContext();
            std::uint64_t written = m_countedWritten;
            if (m_client && !m_client->failed)
            {
                written += m_client->CountedWrittenNow();
            }
            return written;
        }

        Utils::NotificationHandle WsTranspSrv::Subscribe(const EventFn& fn)
        {
            CheckContext();
            return m_notification.CreateHandle(fn);
        }

        bool WsTranspSrv::Connected() const
        {
            if (m_grace)
            {
                return true;
            }
            return m_client && m_client->reported && !m_client->failed &&
                   m_client->sock->GetState() == OxWebSock::WebSocket::sConnected;
        }

        std::uint64_t WsTranspSrv::UnsentBytes() const
        {
            std::uint64_t unsent = m_grace ? m_grace->heldBytes : 0;
            if (m_client && !m_client->failed)
            {
                unsent += m_client->sock->UnsentBytes();
            }
            return unsent;
        }

        void WsTranspSrv::RequestSendRoom(std::uint64_t atMost)
        {
            CheckContext();
            m_roomWanted = atMost;
            ++m_roomSerial;
            WatchRoom();
        }

        void WsTranspSrv::PauseReceiving(bool paused)
        {
            CheckContext();
            if (paused == m_receivingPaused)
            {
                return;
            }
            m_receivingPaused = paused;
            if (!paused)
            {
                // Not from inside this call: it may come from inside an event.
                PutFunctor([this]() { ResumeReceiving(); });
                return;
            }
            for (const std::unique_ptr<Client>& draining : m_draining)
            {
                draining->sock->PauseReceiving(true);
            }
            if (m_client && !m_client->failed)
            {
                m_client->sock->PauseReceiving(true);
            }
        }

        // ---- IWebSockSrvEvents

        void WsTranspSrv::WsOnStartListen(OxWebSock::WebSocketSrv&, const OxNet::HostAddr& bound)
        {
            CheckContext();
            RUV_ASSERT_MSG(!m_listening, "!m_listening");
            m_listening = true;
            m_log.Add(OxLogV2::g_info, "Start listening on {}", bound.ToString());
            Notify(EvStartListening{bound});
        }

        void WsTranspSrv::WsOnNewConnection(OxWebSock::WebSocketSrv&, OxWebSock::details::WebSockHandle& handle)
        {
            CheckContext();
            if (m_client && !m_client->failed)
            {
                m_log.Add(OxLogV2::g_warning, "Overlapping connection!");
                // Nobody may count the engine connected once told it is not: the grace ends and
                // the old client goes (closed normally) before the report.
                if (m_grace)
                {
                    EndGrace("A connection came while another one was taking the reconnection grace over: the "
                             "grace ends");
                }
                SettleCounted(*m_client, true);
                DropUnraised(*m_client);
                m_client.reset();
                DropDraining();
                Notify(EvState{false});
            }
            else if (m_client)
            {
                // A failed client still waiting for its release; a grace it started goes on.
                m_log.Add(OxLogV2::g_info, "new connection takes the place of the failed one");
                DropUnraised(*m_client);
                m_client.reset();
            }
            auto client = std::make_unique<Client>(Utils::QueueLimits{m_settings.m_maxEarlyMsgs, m_settings.m_maxEarlyBytes});
            client->serial = NextClientSerial();
            client->sock = std::make_unique<OxWebSock::WebSocket>(*this, handle);
            if (m_receivingPaused || !m_draining.empty())
            {
                client->sock->PauseReceiving(true);  // before any of its texts can arrive
            }
            m_client = std::move(client);
            WatchRoom();  // the client it replaced no longer counts
        }

        void WsTranspSrv::WsOnServerError(OxWebSock::WebSocketSrv&, const OxWebSock::WsError& error)
        {
            CheckContext();
            const std::wstring text = L"Server error: " + error.m_text;
            m_log.Add(OxLogV2::g_warning, text.c_str());
            if (m_listening || m_portSet.Empty())
            {
                Notify(EvError{text});
                return;
            }
            PutFunctor([this, text]() { RestartOnNextPort(text); });
        }

        void WsTranspSrv::RestartOnNextPort(const std::wstring& errorText)
        {
            if (m_portSet.Empty())
            {
                // A second error reached us before this restart ran and used the set up.
                Notify(EvError{errorText});
                return;
            }
            OxWebSock::WebSockSrvOptions options = m_srv->Options();
            const int port = m_portSet.First();
            m_portSet = m_portSet.WithoutFirst();
            const std::string& service = options.m_addr.Service();
            const std::string& host = options.m_addr.Host();
            const OxNet::HostAddrOrError addr = OxNet::TryMakeHostAddr(service.empty() ? host : service + "://" + host, port);
            if (!addr.m_addr)
            {
                const std::wstring text = L"Server error: " + QString::fromStdString(addr.m_error).toStdWString();
                m_log.Add(OxLogV2::g_warning, text.c_str());
                Notify(EvError{text});
                return;
            }
            options.m_addr = *addr.m_addr;
            m_log.Add(OxLogV2::g_info, "Trying the next port: {}", port);
            std::unique_ptr<OxWebSock::WebSocketSrv> next = std::make_unique<OxWebSock::WebSocketSrv>(*this, options);
            m_srv = std::move(next);
        }

        // ---- IWebSockEvents

        void WsTranspSrv::WsOnConnected(OxWebSock::WebSocket& sock)
        {
            CheckContext();
            if (!m_client)
            {
                m_log.Add(OxLogV2::g_warning, "null socket in connected event");
                return;
            }
            RUV_ASSERT_MSG(&sock == m_client->sock.get(), "&sock == m_client->sock.get()");
            if (m_client->failed)
            {
                return;
            }
            RUV_ASSERT_MSG(sock.GetState() == OxWebSock::WebSocket::sConnected, "sock.GetState() == sConnected");
            m_client->connected = true;
            if (m_grace)
            {
                // Subscribers still count the engine connected: its texts go to them at once, and
                // the held texts go out from the posted step, behind this event.
                const std::uint64_t serial = m_client->serial;
                PutFunctor([this, serial]() { Reconnected(serial); });
                DeliverEarlyTexts();
                return;
            }
            ReportClientConnected();
        }

        void WsTranspSrv::WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data)
        {
            CheckContext();
            if (!data.IsTextMessage())
            {
                // The engine speaks text only: whatever connection it came on, a binary message is
                // its fault, counted and written with the others so dropped.
                ++m_textDrops.binary;
                const std::size_t size = data.GetBinaryData().Size();
                m_binaryDrops.Drop(size, [size]() { return "a binary message of " + std::to_string(size) + " bytes"; });
                return;
            }
            m_binaryDrops.Pass();
            if (Client* draining = FindDraining(sock))
            {
                // A grace period runs, or a new client took it over: the engine counts connected.
                if (draining == m_draining.front().get() && draining->early.Empty())
                {
                    Notify(EvData{data.GetText()});
                }
                else
                {
                    // Behind the texts of it, or of older connections, that still wait.
                    if (!draining->early.TryPush(Utils::ByteArray(data.GetText()), data.GetText().Size()))
                    {
                        ++m_textDrops.connectionEnded;
                        m_endedTextDrops.Drop(data.GetText().Size(), [draining]() {
                            return "a text of an ended connection: " + std::to_string(draining->early.Count()) +
                                   " held already";
                        });
                    }
                    else
                    {
                        m_endedTextDrops.Pass();
                    }
                    if (!m_receivingPaused)
                    {
                        PutFunctor([this]() { ResumeReceiving(); });
                    }
                }
                if (draining->early.Empty() && !sock.HoldsMessages())
                {
                    const std::uint64_t serial = draining->serial;
                    PutFunctor([this, serial]() { Drained(serial); });
                }
                return;
            }
            if (!m_client || &sock != m_client->sock.get() || m_client->failed)
            {
                // A client whose failure was handled: nothing more of it is raised.
                ++m_textDrops.connectionEnded;
                return;
            }
            const Utils::ByteArray& text = data.GetText();
            if (m_client->connected && m_client->early.Empty())
            {
                Notify(EvData{text});
                return;
            }
            if (!m_client->early.TryPush(Utils::ByteArray(text), text.Size()))
            {
                ClientFailed(L"too many texts before the connection was reported (" +
                             std::to_wstring(m_client->early.Count()) + L" held); connection closed");
                return;
            }
            if (m_client->connected)
            {
                DeliverEarlyTexts();  // behind the early texts that still wait
            }
        }

        void WsTranspSrv::WsOnError(OxWebSock::WebSocket& sock, const OxWebSock::WsError& error)
        {
            CheckContext();
            if (OxWebSock::details::IsOverLimitClose(error))
            {
                ++m_textDrops.overLimit;  // the message that passed the limit, refused whole
            }
            if (!m_client || &sock != m_client->sock.get() || m_client->failed)
            {
                m_log.Add(OxLogV2::g_info, L"error of a client already given up: {}", error.m_text);
                return;
            }
            // Texts it sent before its end wait while receiving is paused: in its socket, and
            // those that came before its report.
            const bool holds = sock.HoldsMessages() || !m_client->early.Empty();
            ClientFailed(error.m_text, holds);
            if (!holds || !m_client)
            {
                return;
            }
            if (m_grace)
            {
                // Its texts still come, ahead of those of a client that takes the grace over.
                m_draining.push_back(std::move(m_client));
                if (!m_receivingPaused)
                {
                    PutFunctor([this]() { ResumeReceiving(); });
                }
                return;
            }
            m_log.Add(OxLogV2::g_warning, "the engine's loss is reported: texts of its ended connection not yet "
                                          "taken are dropped");
            // Those its socket holds are counted as it goes (ReleaseLater).
            m_textDrops.connectionEnded += m_client->early.Count();
            m_client->early.Clear();
        }

        void WsTranspSrv::WsOnSendRoom(OxWebSock::WebSocket& sock)
        {
            CheckContext();
            if (!m_client || &sock != m_client->sock.get() || m_client->failed || !m_roomWanted)
            {
                return;
            }
            if (UnsentBytes() > *m_roomWanted)
            {
                WatchRoom();  // more was sent or held meanwhile
                return;
            }
            m_roomWanted.reset();
            Notify(EvSendRoom{});
        }

        // ---- Internals

        void WsTranspSrv::Notify(const Event& ev) { m_notification.NotifyAll(ev); }

        void WsTranspSrv::ClientFailed(const std::wstring& reason, bool keepEarly)
        {
            const std::wstring text = L"Client error: " + reason;
            m_log.Add(OxLogV2::g_warning, text.c_str());
            const bool wasReported = m_client->reported;
            SettleCounted(*m_client, true);
            m_client->failed = true;
            if (!keepEarly)
            {
                m_textDrops.connectionEnded += m_client->early.Count();
                m_client->early.Clear();
            }
            ReleaseLater(m_client->serial);
            if (m_grace)
            {
                // The client that came back within the grace failed too: the running grace keeps
                // its held texts and its deadline.
                OxLogV2::Tracer::Trace(RUV_LOCATION, true, m_log, OxLogV2::g_logTraceOnce,
                                       "client failed during a grace period");
                WatchRoom();
                return;
            }
            const int interval = m_settings.m_reconnIntervalMs;
            if (!wasReported || interval < 1)
            {
                // Nothing to bridge: the client was never reported connected, or no grace is set.
                Notify(EvError{text});
                Notify(EvState{false});
                WatchRoom();
                return;
            }
            const int timerMs = static_cast<int>(
                std::min<std::int64_t>(interval, static_cast<std::int64_t>(iCore::detail::c_maxTimerIntervalMs)));
            m_grace = std::make_unique<Grace>(Utils::QueueLimits{m_settings.m_maxHeldMsgs, m_settings.m_maxHeldBytes}, text);
            m_graceTimer->Start([this]() { GraceExpired(); }, timerMs, false);
            WatchRoom();  // what the failed socket held is lost; the grace holds nothing yet
        }

        void WsTranspSrv::ReleaseLater(std::uint64_t serial)
        {
            PutFunctor([this, serial]() {
                if (m_client && m_client->serial == serial)
                {
                    DropUnraised(*m_client);
                    m_client.reset();
                }
            });
        }

        void WsTranspSrv::GraceExpired()
        {
            if (!m_grace)
            {
                OxLogV2::Tracer::Trace(RUV_LOCATION, true, m_log, OxLogV2::g_logTraceOnce, "grace expired without grace");
                return;
            }
            const std::wstring text = m_grace->errorText;
            EndGrace("Reconnection timeout: the engine did not come back within " +
                     std::to_string(m_settings.m_reconnIntervalMs) + " ms");
            ReportLoss(text);
        }

        void WsTranspSrv::GraceOverflow(const Utils::ByteArray& refused, bool counted)
        {
            const std::wstring text = m_grace->errorText;
            EndGrace("Texts held for the engine exceed " + std::to_string(m_settings.m_maxHeldMsgs) + " messages or " +
                         std::to_string(m_settings.m_maxHeldBytes) + " bytes: the reconnection grace ends",
                     &refused, counted);
            // Send may be called from inside an event, when no new notification may start.
            PutFunctor([this, text]() { ReportLoss(text); });
        }

        void WsTranspSrv::EndGrace(const std::string& why, const Utils::ByteArray* refused, bool refusedCounted)
        {
            // By "type", in the order first seen (a handful of kinds).
            std::vector<std::pair<std::string, std::uint64_t>> kinds;
            std::uint64_t texts = 0;
            std::uint64_t bytes = 0;
            const auto drop = [&](const Utils::ByteArray& held, bool counted) {
                ++texts;
                bytes += held.Size();
                m_countedDroppedAtGraceEnd += counted ? 1 : 0;
                const std::string type = HeldTextType(held);
                const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                               [&type](const std::pair<std::string, std::uint64_t>& k) {
                                                   return k.first == type;
                                               });
                if (kind == kinds.end())
                {
                    kinds.emplace_back(type, 1);
                }
                else
                {
                    ++kind->second;
                }
            };
            while (!m_grace->held.Empty())
            {
                const Grace::Held held = m_grace->held.Pop();
                drop(held.text, held.counted);
            }
            if (refused != nullptr)
            {
                drop(*refused, refusedCounted);
            }
            m_grace.reset();
            m_graceTimer->Stop();
            if (texts == 0)
            {
                m_log.Add(OxLogV2::g_info, "{}; nothing was held for the engine", why);
                return;
            }
            std::string list;
            for (const std::pair<std::string, std::uint64_t>& kind : kinds)
            {
                list += (list.empty() ? "" : ", ") + std::to_string(kind.second) + " " + kind.first;
            }
            m_log.Add(OxLogV2::g_warning, "{}; texts held for the engine dropped: {} ({} bytes): {}", why, texts, bytes,
                      list);
        }

        void WsTranspSrv::ReportLoss(const std::wstring& errorText)
        {
            // No text may follow the loss.
            if (DropDraining() && !m_receivingPaused)
            {
                PutFunctor([this]() { ResumeReceiving(); });
            }
            Notify(EvError{errorText});
            Notify(EvState{false});
            if (m_client && m_client->connected && !m_client->failed && !m_client->reported)
            {
                // It connected within the grace but too late to take it over: a new connection.
                ReportClientConnected();
            }
            WatchRoom();  // the held texts were dropped
        }

        void WsTranspSrv::Reconnected(std::uint64_t serial)
        {
            if (!m_grace)
            {
                OxLogV2::Tracer::Trace(RUV_LOCATION, true, m_log, OxLogV2::g_logTraceOnce, "reconnected without grace");
                return;
            }
            if (!m_client || m_client->serial != serial || m_client->failed || !m_client->connected)
            {
                m_log.Add(OxLogV2::g_info, "reconnection of a client no longer held: the grace goes on");
                return;
            }
            m_log.Add(OxLogV2::g_info, "reconnected");
            const std::unique_ptr<Grace> grace = std::move(m_grace);
            m_graceTimer->Stop();
            m_client->reported = true;
            while (!grace->held.Empty())
            {
                const Grace::Held held = grace->held.Pop();
                SendToClient(held.text, held.counted);
            }
            WatchRoom();  // the held texts are the socket's now
        }

        void WsTranspSrv::ReportClientConnected()
        {
            m_client->reported = true;
            Notify(EvState{true});
            DeliverEarlyTexts();
        }

        void WsTranspSrv::DeliverEarlyTexts()
        {
            // A subscriber may pause from inside an event: the rest wait for the resume.
            while (m_client && !m_client->failed && !m_client->early.Empty() && !m_receivingPaused)
            {
                Notify(EvData{m_client->early.Pop()});
            }
        }

        void WsTranspSrv::SendToClient(const Utils::ByteArray& text, bool counted)
        {
            Client& client = *m_client;
            client.sock->Send(OxWebSock::WsData::Text(text));
            client.sentBytes += text.Size();
            if (counted)
            {
                client.countedEnds.push_back(client.sentBytes);
            }
            SettleCounted(client, false);
        }

        void WsTranspSrv::SettleCounted(Client& client, bool gone)
        {
            const std::size_t written = client.CountedWrittenNow();
            m_countedWritten += written;
            client.countedEnds.erase(client.countedEnds.begin(),
                                     client.countedEnds.begin() + static_cast<std::ptrdiff_t>(written));
            if (gone)
            {
                // Not written before the connection ended: never will be.
                client.countedEnds.clear();
            }
        }

        void WsTranspSrv::DropUnraised(Client& client)
        {
            m_textDrops.connectionEnded += client.early.Count() + client.sock->HeldMessages();
            client.early.Clear();
        }

        void WsTranspSrv::WatchRoom()
        {
            if (!m_roomWanted)
            {
                return;
            }
            const std::uint64_t atMost = *m_roomWanted;
            if (UnsentBytes() <= atMost)
            {
                const std::uint64_t serial = m_roomSerial;
                PutFunctor([this, serial]() { AnswerRoom(serial); });
                return;
            }
            const std::uint64_t held = m_grace ? m_grace->heldBytes : 0;
            if (m_client && !m_client->failed && held <= atMost)
            {
                m_client->sock->RequestSendRoom(atMost - held);
            }
            // Otherwise the held texts alone pass the mark: the client's return or the grace's end
            // decides.
        }

        void WsTranspSrv::AnswerRoom(std::uint64_t serial)
        {
            if (!m_roomWanted || serial != m_roomSerial)
            {
                return;  // answered meanwhile, or replaced by a later request
            }
            if (UnsentBytes() > *m_roomWanted)
            {
                WatchRoom();
                return;
            }
            m_roomWanted.reset();
            Notify(EvSendRoom{});
        }

        bool WsTranspSrv::DropDraining()
        {
            if (m_draining.empty())
            {
                return false;
            }
            m_log.Add(OxLogV2::g_warning, "the engine's loss is reported: texts of {} ended connection(s) not yet "
                                          "taken are dropped", m_draining.size());
            for (const std::unique_ptr<Client>& draining : m_draining)
            {
                DropUnraised(*draining);
            }
            m_draining.clear();
            return true;
        }

        WsTranspSrv::Client* WsTranspSrv::FindDraining(const OxWebSock::WebSocket& sock)
        {
            for (const std::unique_ptr<Client>& draining : m_draining)
            {
                if (draining->sock.get() == &sock)
                {
                    return draining.get();
                }
            }
            return nullptr;
        }

        void WsTranspSrv::Drained(std::uint64_t serial)
        {
            const auto it = std::find_if(m_draining.begin(), m_draining.end(),
                                         [serial](const std::unique_ptr<Client>& c) { return c->serial == serial; });
            if (it == m_draining.end())
            {
                return;
            }
            m_draining.erase(it);
            ResumeReceiving();  // the next connection's texts come next
        }

        void WsTranspSrv::ResumeReceiving()
        {
            if (m_receivingPaused)
            {
                return;
            }
            if (!m_draining.empty())
            {
                // Later connections wait until the oldest ended one's texts have come: those that
                // came before its report, then its socket's.
                while (!m_draining.empty() && !m_draining.front()->early.Empty() && !m_receivingPaused)
                {
                    Notify(EvData{m_draining.front()->early.Pop()});
                }
                if (m_receivingPaused || m_draining.empty())
                {
                    return;
                }
                Client& oldest = *m_draining.front();
                if (oldest.sock->HoldsMessages())
                {
                    oldest.sock->PauseReceiving(false);
                    return;
                }
                const std::uint64_t serial = oldest.serial;
                PutFunctor([this, serial]() { Drained(serial); });
                return;
            }
            if (!m_client || m_client->failed)
            {
                return;
            }
            if (m_client->connected)
            {
                DeliverEarlyTexts();
            }
            if (!m_receivingPaused && m_client && !m_client->failed)
            {
                m_client->sock->PauseReceiving(false);
            }
        }
    }  // namespace Common
}  // namespace PelionVdi
