#pragma once

// The relay between the JS media engine and the hosted side. It owns both legs: the channel leg
// (the local link to the plug-in and the tunnel over it) and the WebSocket leg (the engine's JSON
// messages). It turns each "send" into a tunnel Data and each Data into a "recv", keeps the engine
// informed with "transport_state", tells the hosted side whether the engine is connected
// (RemoteSideStatus), answers "request_info", honours "request_exit", and reports a lost or failed
// local link to its owner.
//
//     MngParams params(false, log, wsTransp, createLinkFn);
//     params.m_eventFn = [this](const VdiEvent& ev) { ... VdiDisc / VdiFatalErr: end in order ... };
//     Manager manager(params);                      // settings from the configuration section
//
// "transport_state" to the engine:
//   engine connects while the link is Connected   connected true, remote_connected as last heard
//   engine connects while the link is not         nothing
//   RemoteSideStatus from the hosted side         connected = link Connected, remote_connected = it
//   link becomes Connected (no hold-back)         connected true, remote_connected as last heard
//   link lost, hold-back delay >= 1 ms            connected true, remote_connected as before, resuming
//                                                 (only to an engine connected then)
//   link back within the delay                    connected true, remote_connected as before
//   the delay runs out without the link           connected false, remote_connected false
//   link lost with a delay < 1 ms, or lost again  connected false, remote_connected false
//   while a hold-back runs
// Every loss also reaches the owner (VdiDisc or VdiFatalErr) before the hold-back starts. A link that
// is already up, or has already failed, when the factory returns counts as reporting that state
// right after the constructor; an engine connected before the relay existed counts as connecting.
//
// Bytes from the hosted side never stop the relay: a Data whose payload does not inflate (corrupt,
// cut short, above the inflate limit) is dropped and the packets after it still go out; a broken
// tunnel stream makes the channel leg report FatalError, which reaches the owner as VdiFatalErr.
//
// Every drop is counted by its kind, in the end record, and logged through a tally of its kind
// (TalliedDrops): a flood of them costs a few records, at most one a second per kind, with no
// stack trace. The kinds: "send"s refused by the link (it is not connected; too large for it;
// its queue refused it; the payload could not be packed), dropped by the filter, not taken after
// "request_exit"; Data dropped (no engine is connected; not a compressed stream; inflates past the
// limit; could not be handed on); tunnel packets of a command the relay does not handle. A "send"
// too large for the link is refused before it is deflated in full (PackPayload): from its size
// alone when it is not to be deflated, else as soon as its stream passes the link's bound; the
// engine hears "error" bad_state_for_send with the sizes. The engine's texts refused before they
// were taken are counted apart: by the transport (IWsTransp::TextsDropped: above the WebSocket's
// limit, of a connection that ended first, or binary instead of text) and by the WebSocket leg, which also tallies them
// (WsLeg::NotTaken: not a message, no room in its receive queue).
//
// Flow control (MbcTransp.h, IWsTransp.h): while the link holds m_toLink.high bytes or more, the
// relay stops taking the engine's messages (its WebSocket stops reading, and the engine's sends
// wait) until the link is down to m_toLink.low; while the engine's connection holds
// m_toEngine.high unsent bytes or more, the relay stops taking from the link (which then holds the
// plug-in back) until it is down to m_toEngine.low. The link's own bound (above m_toLink.high plus
// the largest packet) and the WebSocket's 64 MiB unsent cap stay as the last resort. A gate whose
// far side goes away opens again.
//
// Ending with messages in flight (EndInOrder; "request_exit" is one): the relay stops taking the
// engine's "send"s (after "request_exit"; an engine that is gone may still have texts on their
// way, and those are relayed), waits while the link carries what it holds, and ends when the link
// holds nothing more, when the link is down, or when nothing has moved for m_endDrainMs (five times
// that in all at most). Then it writes one record that counts every "send" it took exactly once:
// delivered (the link's peer read it: shared memory), written to the socket (TCP: handed to the
// system, which may still lose it if the link ended), refused by the link, left queued in the link
// (lost now), or dropped by the filter; and, apart, those not taken after "request_exit". It counts
// the way back as well: every Data taken from the link, whose "recv" the engine's socket took
// (written to it), never took (left unwritten: held for the engine, or in a connection that ended,
// lost with this process), that the transport held for an engine that did not come back and dropped
// when its reconnection grace ended (IWsTransp::CountedDroppedAtGraceEnd), or that was dropped
// before it became one (no engine, a payload that does not unpack). An Error record when something was certainly lost (refused, left queued, not taken,
// left unwritten, dropped), a Warning when "send"s were only written to the link's socket, which
// confirms nothing (RelayEndRecord.h), else Info.
//
// Thread: built, used and destroyed on one message thread (the legs report there too); the
// WebSocket transport and the log node outlive the manager. "request_exit" breaks that thread's
// message loop once the end above is done: the owner must let the thread destroy the manager
// (OwnedByThread, or from its runner) rather than expect it to go on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/variant.hpp>

#include "MbProtocol/MbPacket.h"
#include "MediaBridgeControl/MbcTransp.h"
#include "MediaBridgeControl/SendGate.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Common/CfgParams.h"
#include "PelionVdi/Common/IWsLegEvents.h"
#include "PelionVdi/Common/IWsTransp.h"
#include "PelionVdi/Common/TalliedDrops.h"
#include "PelionVdi/Common/VdiLeg.h"
#include "PelionVdi/Common/WsLeg.h"
#include "iCore/MsgObject.h"

class QRegularExpression;

namespace iCore
{
    class MsgTimerEx;
}

namespace PelionVdi
{
    namespace Ws2VirtCh
    {
        class MsgSend;
    }

    namespace Common
    {
        // The local link disconnected.
        struct VdiDisc
        {
        };
        // The local link failed (it cannot be used again).
        struct VdiFatalErr
        {
        };
        using VdiEvent = boost::variant<VdiDisc, VdiFatalErr>;

        // Why the relay ends; it decides what the end waits for (see EndInOrder).
        enum class EndCause
        {
            // "request_exit": no more "send"s are taken.
            EngineRequest,
            // The engine's process ended: its texts still on their way are relayed, and the end
            // lasts at least 300 ms for them.
            EngineGone,
            // The link is down or failed: what it held is lost, and counted.
            LinkGone,
        };

        // The relay's kinds of drops (Manager's comment above), each with its tally.
        enum class MngDrop
        {
            SendLinkDown,
            SendTooLarge,
            SendLinkRefused,
            SendNotPacked,
            SendFiltered,
            SendAfterEnd,
            DataNoEngine,
            DataNotAStream,
            DataTooLarge,
            DataNotHanded,
            UnknownPacket,
        };

        struct MngParams
        {
            MngParams(bool isServer, const OxLogV2::Log& log, IWsTransp& wsTransp, CreateVdiTranspFn createVdiTranspFn)
                : m_isServer(isServer), m_log(log), m_wsTransp(wsTransp), m_createVdiTranspFn(std::move(createVdiTranspFn))
            {
            }

            // The relay's role: false (client) in the media host; true sends "status" and runs the
            // tunnel's server role.
            bool m_isServer;
            // Parent of both legs' nodes; the manager's own records go here.
            const OxLogV2::Log& m_log;
            // The engine's side; outlives the manager.
            IWsTransp& m_wsTransp;
            // Makes the local link (required); called once, from the constructor.
            CreateVdiTranspFn m_createVdiTranspFn;
            // Status lines for a console; may be empty.
            std::function<void(const std::string&)> m_printFn;
            // Link losses for the owner; may be empty. Called from inside the manager's handlers:
            // the owner must not destroy the manager there (post it, or break the thread).
            std::function<void(const VdiEvent&)> m_eventFn;
        };

        struct MngSettings
        {
            // Payloads of at least this many UTF-8 bytes are deflated; 0: all but an empty one;
            // below 0: none.
            std::int32_t m_zipThreshold = 1024;
            // A "send" whose data this regular expression matches anywhere (case-sensitive) is
            // dropped; empty: no filter. One that does not compile is logged as an error and no
            // filter is used.
            std::wstring m_txFilter;
            // How long a loss of the link is shown to the engine as "resuming"; below 1: reported at
            // once. Above the message timer's limit it is cut to that limit.
            int m_discDelayMs = 1200;
            // Those of the WebSocket leg.
            WsLegSettings m_wsLeg;
            // Debug mode: the platform information is logged at start.
            bool m_debugMode = false;
            // How long an end waits for the link without any progress (EndInOrder); at least 1.
            int m_endDrainMs = 2000;
            // Flow control (above). Toward the link: within the shared-memory link's ordinary
            // bound, so that one largest packet beyond it still fits. Toward the engine: half the
            // WebSocket's unsent cap, so that a burst from the hosted side is held by the engine's
            // connection before the link and the plug-in must hold it.
            MediaBridgeControl::SendMarks m_toLink{128 * 1024, 32 * 1024};
            MediaBridgeControl::SendMarks m_toEngine{32 * 1024 * 1024, 16 * 1024 * 1024};

            // From the configuration section (the filter decoded with config.ini's code page), and
            // the process's debug mode.
            static MngSettings FromConfig(const CfgParams& cfg = CfgParams::Instance());
        };

        // The channel leg's events reach the manager through a small member sink: the message
        // object already derives the root that IVdiLegEvents derives, and one object should not
        // carry that root twice.
        class Manager : public iCore::MsgObject, public IWsLegEvents
        {
        public:
            // On the message thread the manager lives on. Creates the channel leg (the link starts
            // connecting), then the WebSocket leg; the engine's state is looked at after the
            // current message.
            explicit Manager(const MngParams& params, const MngSettings& settings = MngSettings::FromConfig());
            ~Manager() override;

            // "VDI leg: <detail text of the link state>", or "VDI leg: N/A" without a channel leg.
            std::string GetInfo() const;

            // Ends the relay in order (above) and then calls `then`, from a message of the
            // manager's own, never from inside this call. A call while an end runs adds its
            // function to those called at its close; the first cause stays.
            void EndInOrder(EndCause cause, std::function<void()> then);
            bool Ending() const { return m_end != nullptr; }

            // IWsLegEvents
            void WsOnStateChanged(const StateInfo& info) override;
            void WsOnData(const Ws2VirtCh::Message& msg) override;
            void WsOnSendRoom() override;

            // The channel leg's events (IVdiLegEvents).
            void VchOnStateChanged(const MediaBridgeControl::MbcTranspState& state);
            void VchOnData(const MbProtocol::Packet& packet);
            void VchOnSendRoom();

        private:
            class VdiLegSink : public IVdiLegEvents
            {
            public:
                explicit VdiLegSink(Manager& owner) : m_owner(owner) {}
                void VchOnStateChanged(const MediaBridgeControl::MbcTranspState& state) override
                {
                    m_owner.VchOnStateChanged(state);
                }
                void VchOnData(const MbProtocol::Packet& packet) override { m_owner.VchOnData(packet); }
                void VchOnSendRoom() override { m_owner.VchOnSendRoom(); }

            private:
                Manager& m_owner;
            };

            void ReactOnWsConnection();
            // The one Info record of a received message, "WsData: <class>, id <id>", with a note
            // (the compression of a "send") behind "; ".
            void LogWsData(const Ws2VirtCh::Message& msg, const std::string& note) const;
            void WsMsgSend(const Ws2VirtCh::Message& msg, const Ws2VirtCh::MsgSend& send);
            void SendDataToVCh(const Ws2VirtCh::Message& msg, const Ws2VirtCh::MsgSend& send);
            // A "send" taken and refused: counted, tallied, and answered with "error"
            // bad_state_for_send whose info is engineInfo.
            void RefuseSend(MngDrop kind, const Ws2VirtCh::MsgSend& send, const std::string& detail,
                            const std::wstring& engineInfo);
            void OnTunnelData(const VirtChTunnel::Data& data);
            void DropData(MngDrop kind, const VirtChTunnel::Data& data, const std::string& detail);
            // One drop of kind, tallied; detail names it in an episode's first record.
            void NoteDrop(MngDrop kind, std::uint64_t bytes, const std::string& detail);
            // An item of a direction went through: ends the episodes of its kinds a second old.
            void NotePassed(bool sends);
            TalliedDrops& Drops(MngDrop kind) { return *m_drops[static_cast<std::size_t>(kind)]; }
            void SendVdiStatus();
            void SendVdiTransportState(bool onlyIfLinked);
            void UpdateVdiTranspState(bool prevRemote);
            void HoldBackExpired();
            void SendRemoteWsStatus();
            void CheckEnd();
            void CloseEnd(const std::string& why);
            // The gates: close after a send that filled the far side, open at its room or its end.
            void CheckLinkBacklog();
            void CheckEngineBacklog();
            void OpenLinkGate();
            void OpenEngineGate();
            bool VdiIsConnected() const;
            bool WsIsConnected() const;
            // Hands msg to the WebSocket leg's current protocol object, when it has one (false
            // when there is none), with the transport's `counted`.
            template <class T>
            bool SendToWs(const T& msg, bool counted = false);

            const MngParams m_params;
            const MngSettings m_settings;
            const bool m_isServer;
            const OxLogV2::Log& m_log;
            VdiLegSink m_vdiSink{*this};
            std::unique_ptr<WsLeg> m_wsLeg;
            std::unique_ptr<VdiLeg> m_vdiLeg;
            bool m_remoteConnected = false;
            // The link has reported a state since the channel leg was built.
            bool m_linkEventSeen = false;
            std::unique_ptr<QRegularExpression> m_txFilter;
            bool m_resuming = false;
            bool m_savedRemote = false;
            // One timer for the hold-back, restarted by each loss that starts one.
            std::unique_ptr<iCore::MsgTimerEx> m_holdBackTimer;
            // The engine's "send"s taken and handed to the link; those refused, filtered or not taken
            // are the tallies' counts.
            struct SendCounts
            {
                std::uint64_t taken = 0;
                std::uint64_t handed = 0;
            };
            SendCounts m_sends;
            // The hosted side's Data: taken from the link, handed to the engine's transport as a
            // "recv" (counted there); and what the transport had counted as written, and as dropped
            // at a reconnection grace's end, before this relay. Those dropped are the tallies' counts.
            struct RecvCounts
            {
                std::uint64_t taken = 0;
                std::uint64_t handed = 0;
                std::uint64_t writtenBefore = 0;
                std::uint64_t graceDroppedBefore = 0;
            };
            RecvCounts m_recvs;
            // What the transport had dropped of the engine's texts before this relay.
            IWsTransp::TextDrops m_textDropsBefore;
            // One tally per MngDrop, in its order.
            std::vector<std::unique_ptr<TalliedDrops>> m_drops;
            // Toward the link (holds the engine back) and toward the engine (holds the link back).
            MediaBridgeControl::SendGate m_toLink;
            MediaBridgeControl::SendGate m_toEngine;
            struct EndState;
            std::unique_ptr<EndState> m_end;
        };
    }  // namespace Common
}  // namespace PelionVdi
