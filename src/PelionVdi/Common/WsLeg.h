#pragma once

// The relay's side toward the JS media engine: it listens to the WebSocket transport, keeps one
// JSON protocol object per engine connection, turns each received text into a message for its
// owner and sends the protocol's outgoing texts through the transport.
//
//     WsLeg leg(log, manager, transp);
//     if (Ws2VirtCh::Protocol* proto = leg.Proto()) proto->Send(msg);   // ends in the transport
//
// Two settings slow the engine's traffic down for diagnosis: each outgoing text waits
// m_txDelayMs (in one queue, order kept), and incoming messages reach the owner at least
// m_rxDelayMs apart. Both queues are bounded (WsLegSettings); a "send" the receive queue has no
// room for is answered with "error" bad_state_for_send.
//
// Texts refused before the owner takes them (not a message; no room in the receive queue) are
// counted by reason (NotTaken) and logged through a tally each (TalliedDrops): a flood of them
// costs a few records, with no stack trace (a text that is no message is the engine's fault, not
// an error of ours, and no trace is taken for it).
//
// Thread: built, used and destroyed on one message thread, the transport's (checked); the owner
// and the transport outlive the leg, which is not destroyed from inside one of the transport's
// events. Destruction drops both queues without sending anything.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/IWsLegEvents.h"
#include "PelionVdi/Common/CfgParams.h"
#include "PelionVdi/Common/IWsTransp.h"
#include "PelionVdi/Common/TalliedDrops.h"
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"
#include "Utils/BoundedQueue.h"
#include "Utils/Notification.h"
#include "iCore/MsgObject.h"

namespace iCore
{
    class MsgTimerEx;
}

namespace PelionVdi
{
    namespace Ws2VirtCh
    {
        class Protocol;
    }

    namespace Common
    {
        struct WsLegSettings
        {
            // Below 1: no delay.
            int m_txDelayMs = 0;
            int m_rxDelayMs = 0;
            // Outgoing texts waiting for their delay; at the bound the oldest goes out early, so
            // nothing is lost and the order stays.
            std::size_t m_maxTxQueued = 10000;
            // Incoming messages waiting for their spacing (count, and UTF-8 bytes of "send" data).
            std::size_t m_maxRxQueued = 1000;
            std::size_t m_maxRxQueuedBytes = 16 * 1024 * 1024;

            // Both delays from the configuration section; the bounds as above.
            static WsLegSettings FromConfig(const CfgParams& cfg = CfgParams::Instance());
        };

        class WsLeg : public iCore::MsgObject
        {
        public:
            WsLeg(const OxLogV2::Log& parentLog, IWsLegEvents& events, IWsTransp& transp,
                  const WsLegSettings& settings = WsLegSettings::FromConfig());
            ~WsLeg() override;

            // The protocol object of the current (or last) engine connection; null before the first.
            Ws2VirtCh::Protocol* Proto() const { return m_proto.get(); }
            bool TranspConnected() const;
            // The node "WsLeg".
            const OxLogV2::Log& GetLog() const { return m_log; }

            // The texts refused before the owner took them, by reason (each reason once, in a fixed
            // order, with its count so far); open episodes of their records are ended first.
            struct NotTakenCount
            {
                const char* reason;
                std::uint64_t count;
            };
            std::vector<NotTakenCount> NotTaken();

        private:
            struct TxItem
            {
                Utils::ByteArray text;
                bool counted;
                std::chrono::steady_clock::time_point due;
            };

            void OnTranspEv(const IWsTransp::Event& ev);
            void TranspPoll();
            void OnConnected();
            void NotifyStateChanged(IWsLegEvents::State state, const std::wstring& info);
            void ParseData(const Utils::ByteArray& text);
            void RecvMsg(const Ws2VirtCh::Message& msg);
            void ProcessRxQueue();
            // Hands one message to the owner; what the owner throws is logged, never passed on.
            void Deliver(const Ws2VirtCh::Message& msg);
            void RefuseRx(const Ws2VirtCh::Message& msg);
            void TranspSend(const Utils::ByteArray& text, bool counted);
            void ProcessTxQueue();
            // Starts m_txTimer for the oldest waiting text unless it runs already; the queue must
            // not be empty.
            void ArmTxTimer(std::chrono::steady_clock::time_point now);
            void ClearTxQueue(const char* why);

            OxLogV2::Log m_log;
            IWsLegEvents& m_events;
            IWsTransp& m_transp;
            const WsLegSettings m_settings;
            std::unique_ptr<Ws2VirtCh::Protocol> m_proto;
            TalliedDrops m_notAMessage;
            TalliedDrops m_rxQueueFull;
            Utils::NotificationHandle m_subscription;
            bool m_errorSent = false;
            std::chrono::steady_clock::time_point m_lastRx;
            // Sized by the bytes of "send" data (QueuedBytes); other messages count 0.
            Utils::BoundedQueue<Ws2VirtCh::Message> m_rxQueue;
            std::deque<TxItem> m_txQueue;
            std::unique_ptr<iCore::MsgTimerEx> m_rxTimer;
            std::unique_ptr<iCore::MsgTimerEx> m_txTimer;
            bool m_rxArmed = false;  // a run of ProcessRxQueue is due on m_rxTimer
            bool m_txArmed = false;  // a run of ProcessTxQueue is due on m_txTimer
        };
    }  // namespace Common
}  // namespace PelionVdi
