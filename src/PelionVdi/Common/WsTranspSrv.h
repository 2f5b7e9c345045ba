#pragma once

// The WebSocket server that the JS media engine connects to: one client at a time, a reconnect
// grace period that hides a short loss from the relay, and a walk over further ports when the
// listener cannot start.
//
//     PelionVdi::Common::WsTranspSrv srv(log, options, PelionVdi::Common::PortSet());
//     auto sub = srv.Subscribe(onEvent);    // EvStartListening tells the bound port
//
// Grace period: when the client's connection fails after it was reported connected, the server
// keeps counting itself connected for WsTranspSrvSettings::m_reconnIntervalMs and holds what is
// sent meanwhile. A client that connects within that time gets the held texts, oldest first, and
// nobody hears of the loss. Otherwise the grace ends (on time, or at once when the held texts
// exceed their bounds) with EvError "Client error: ..." and EvState false, and the held texts are
// dropped, the one that passed the bound with them: one record says why and counts them by their
// "type" (`20000 "recv", 20000 "transport_state"`), and those sent `counted` are counted apart
// (CountedDroppedAtGraceEnd). The grace ends before the events go out, so Connected() is already
// false then.
//
// A text that an accepted client sends before its connection is reported is held and delivered
// right after the report. A binary message is dropped, counted (TextsDropped().binary) and logged
// with the others so dropped through a tally. Thread: everything on the creating message thread
// (checked).
//
// Flow control: UnsentBytes() is the client socket's count plus the UTF-8 bytes of the texts held
// in a grace period (they go to the next client). RequestSendRoom waits on the client's socket,
// and on the held texts while a grace runs; with no client and no grace nothing waits and the
// answer is posted at once; a grace that ends drops its held texts, and a waiting request is then
// answered after the loss events. PauseReceiving holds the texts of the current client and of
// every later one in their sockets (and texts that came before a client's report stay held with
// it), so that their engines' sends block once the sockets' backlogs are full. A connection that
// ends while texts of its are held fails at once (a grace period starts, sends are held for the
// next client); its held texts still come on resume, before those of a client that takes the
// grace over, unless the grace ends first: no text may follow the loss, so they are then dropped
// with a warning (as they are at once when no grace period starts).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "OxLogV2/Log.h"
#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WebSocketSrv.h"
#include "PelionVdi/Common/CfgParams.h"
#include "PelionVdi/Common/IWsTransp.h"
#include "PelionVdi/Common/PortSet.h"
#include "PelionVdi/Common/TalliedDrops.h"
#include "Utils/Notification.h"
#include "iCore/MsgObject.h"

namespace iCore
{
    class MsgTimerEx;
}

namespace PelionVdi
{
    namespace Common
    {
        struct WsTranspSrvSettings
        {
            // Below 1: no grace, a loss is reported at once. Above the message timer's maximum it is
            // cut to that maximum.
            int m_reconnIntervalMs = 5000;
            // Bounds of the texts held during a grace period (count, and UTF-8 bytes in all).
            std::size_t m_maxHeldMsgs = 100000;
            std::size_t m_maxHeldBytes = 16 * 1024 * 1024;
            // Bounds of the texts a client sends before its connection is reported; more closes it.
            std::size_t m_maxEarlyMsgs = 1000;
            std::size_t m_maxEarlyBytes = 16 * 1024 * 1024;

            // The grace interval of the configuration section; the bounds as above.
            static WsTranspSrvSettings FromConfig(const CfgParams& cfg = CfgParams::Instance());
        };

        // The listen options a configured text asks for. Absent: 127.0.0.1, a port the system
        // chooses, plain. Present: an optional scheme and "://" ("wss" in any letter case selects
        // the built-in server TLS settings, anything else plain), then "host:port" or a bare port
        // on 127.0.0.1. A text that is no listen address gives options the server refuses (an
        // empty address, reported as a server error) and m_error says why.
        struct WsListenOptions
        {
            OxWebSock::WebSockSrvOptions m_options;
            std::string m_error;  // empty when the text was taken
        };
        WsListenOptions MakeWsListenOptions(const boost::optional<std::string>& configuredText);

        class WsTranspSrv : public iCore::MsgObject,
                            public IWsTransp,
                            public OxWebSock::IWebSockSrvEvents,
                            public OxWebSock::IWebSockEvents
        {
        public:
            // On the owning message thread. Starts listening at once; the outcome comes later as
            // EvStartListening or EvError, so subscribing right after construction misses nothing.
            // portSet: the ports to try, in order, after the options' own port failed to listen.
            WsTranspSrv(const OxLogV2::Log& parentLog, const OxWebSock::WebSockSrvOptions& options,
                        const PortSet& portSet,
                        const WsTranspSrvSettings& settings = WsTranspSrvSettings::FromConfig());
            // No event is raised; held texts are lost; the client is closed normally.
            ~WsTranspSrv() override;

            // IWebSockSrvEvents
            void WsOnStartListen(OxWebSock::WebSocketSrv& srv, const OxNet::HostAddr& bound) override;
            void WsOnNewConnection(OxWebSock::WebSocketSrv& srv, OxWebSock::details::WebSockHandle& handle) override;
            void WsOnServerError(OxWebSock::WebSocketSrv& srv, const OxWebSock::WsError& error) override;

            // IWebSockEvents
            void WsOnConnected(OxWebSock::WebSocket& sock) override;
            void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override;
            void WsOnError(OxWebSock::WebSocket& sock, const OxWebSock::WsError& error) override;
            void WsOnSendRoom(OxWebSock::WebSocket& sock) override;

            // IWsTransp
            // During a grace period the text is held; otherwise, when not connected, it is dropped,
            // and logged with the others so dropped (TalliedDrops: "texts for the engine dropped
            // (no engine is connected)").
            void Send(const Utils::ByteArray& text, bool counted = false) override;
            Utils::NotificationHandle Subscribe(const EventFn& fn) override;
            // True during a grace period, and while a reported client's connection is up.
            bool Connected() const override;
            std::uint64_t UnsentBytes() const override;
            // Counted texts are counted as written once the client's socket has handed their bytes
            // to the system; those of a client that fails or is replaced before that never are.
            std::uint64_t CountedWritten() const override;
            TextDrops TextsDropped() const override { return m_textDrops; }
            std::uint64_t CountedDroppedAtGraceEnd() const override { return m_countedDroppedAtGraceEnd; }
            void RequestSendRoom(std::uint64_t atMost) override;
            void PauseReceiving(bool paused) override;

            // Whether a grace period runs (for status lines and tests).
            bool InGrace() const { return static_cast<bool>(m_grace); }

        private:
            struct Client;
            struct Grace;

            void Notify(const Event& ev);
            // A failure of the held client; the socket is released later, on this thread. With
            // keepEarly its early texts stay (for draining).
            void ClientFailed(const std::wstring& reason, bool keepEarly = false);
            void ReleaseLater(std::uint64_t serial);
            // Ends the grace (its held texts dropped) and reports the loss; a client that connected
            // meanwhile is then reported as a new connection.
            void GraceExpired();
            // refused: the text that passed the bounds.
            void GraceOverflow(const Utils::ByteArray& refused, bool counted);
            // Ends the running grace: its held texts (and the refused one, when given) are dropped,
            // counted, and said in one record that begins with why.
            void EndGrace(const std::string& why, const Utils::ByteArray* refused = nullptr,
                          bool refusedCounted = false);
            void ReportLoss(const std::wstring& errorText);
            void Reconnected(std::uint64_t serial);
            // EvState true for the held, connected client, then its early texts.
            void ReportClientConnected();
            void DeliverEarlyTexts();
            void RestartOnNextPort(const std::wstring& errorText);
            void SendToClient(const Utils::ByteArray& text, bool counted);
            // Counts the client's counted texts written by now; with gone, drops the rest.
            void SettleCounted(Client& client, bool gone);
            // The client's texts not raised yet are dropped now (its early ones, and those its
            // socket holds): counted, and its early queue emptied.
            void DropUnraised(Client& client);
            // A waiting room request: answered (posted) when nothing more waits, otherwise put to
            // the client's socket with the held texts taken off its mark.
            void WatchRoom();
            void AnswerRoom(std::uint64_t serial);
            // Early texts first, then the socket's held texts; a draining connection's before all.
            void ResumeReceiving();
            // After a loss is reported no text of an ended connection may come: false when there
            // was none.
            bool DropDraining();
            Client* FindDraining(const OxWebSock::WebSocket& sock);
            // The ended connection's held texts have all come: it goes, the next one goes on.
            void Drained(std::uint64_t serial);

            OxLogV2::Log m_log;
            const WsTranspSrvSettings m_settings;
            // Texts dropped one by one: sent with no engine, from an ended connection that holds
            // too many already, or binary messages of the engine.
            TalliedDrops m_sendDrops;
            TalliedDrops m_endedTextDrops;
            TalliedDrops m_binaryDrops;
            TextDrops m_textDrops;
            std::uint64_t m_countedDroppedAtGraceEnd = 0;
            std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;
            std::unique_ptr<Client> m_client;
            // Connections that ended while texts of theirs were held for the relay, oldest first,
            // during a grace period: their texts come before those of later connections.
            std::deque<std::unique_ptr<Client>> m_draining;
            PortSet m_portSet;
            bool m_listening = false;
            Utils::Notification<Event, Utils::details::NotificationStrategyThreadUnsafe> m_notification;
            // Present only while a grace period runs; the one timer serves every grace period.
            std::unique_ptr<Grace> m_grace;
            std::unique_ptr<iCore::MsgTimerEx> m_graceTimer;
            bool m_receivingPaused = false;
            boost::optional<std::uint64_t> m_roomWanted;  // the unanswered RequestSendRoom's mark
            std::uint64_t m_countedWritten = 0;           // of clients settled (Send's counted)
            std::uint64_t m_roomSerial = 0;               // of the latest request
        };
    }  // namespace Common
}  // namespace PelionVdi
