#pragma once

// The relay's local link in memory, the hosted side at its far end, and a WebSocket transport the
// caller drives, for the relay's tests, benchmark and fuzz target (no test framework in here).
//
//     MemLink* link = nullptr;
//     HostedPeer peer(log, [](const MbProtocol::Packet& p) { ... what the relay sent ... });
//     params.m_createVdiTranspFn = MemLinkFactory(&link, [&peer](const Utils::ByteArray& b) { peer.Read(b); });
//     link->SetState(TranspState::Connected);          // the relay hears OnStateChanged
//     link->Deliver(peer.Packet(data));                // the relay hears OnRecvData
//
// Everything runs on the relay's message thread: the link calls its events synchronously from
// SetState, Deliver, Release and Pass, and hands what the relay sends to the sink synchronously from
// SendData (the sink must not call back into the relay from there; post instead).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "PelionVdi/Common/IWsTransp.h"
#include "PelionVdi/Common/VdiLeg.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnel.h"
#include "Utils/ByteArray.h"
#include "Utils/Notification.h"
#include "Utils/StringUtils.h"

namespace PelionVdiTest
{
    class MemLink : public MediaBridgeControl::IMbcTransp
    {
    public:
        using SinkFn = std::function<void(const Utils::ByteArray&)>;

        MemLink(MediaBridgeControl::IMbcTranspEvents& events, SinkFn sink) : m_events(events), m_sink(std::move(sink)) {}

        // MediaBridgeControl::IMbcTransp
        bool SendData(const Utils::ByteArray& data) override
        {
            if (m_state.state != MediaBridgeControl::TranspState::Connected)
            {
                return false;
            }
            if (m_bound && m_heldBytes + data.Size() > *m_bound)
            {
                // As the shared-memory link does at its bound.
                ++m_refused;
                return false;
            }
            if (m_holding)
            {
                m_held.push_back(data);
                m_heldBytes += data.Size();
            }
            else if (m_sink)
            {
                m_sink(data);
            }
            return true;
        }
        MediaBridgeControl::MbcTranspState GetState() const override { return m_state; }
        void RestartConnection() override {}
        std::uint64_t UnsentBytes() const override { return m_heldBytes; }
        bool ConfirmsDelivery() const override { return m_confirmsDelivery; }
        // Answered by Pass.
        void RequestSendRoom(std::uint64_t unsentAtMost) override { m_roomMark = unsentAtMost; }
        // While paused, Deliver keeps the bytes; Release hands them on.
        void PauseReceiving(bool paused) override
        {
            if (!m_receivingEnded)
            {
                m_paused = paused;
            }
        }
        // What was kept stays until Release, which the caller calls as the link's message would;
        // onEndReceiving hears of the call.
        void EndReceiving() override
        {
            m_receivingEnded = true;
            m_paused = false;
            if (onEndReceiving)
            {
                onEndReceiving();
            }
        }
        std::uint64_t ReceivedNotDelivered() const override
        {
            std::uint64_t bytes = 0;
            for (const Utils::ByteArray& data : m_kept)
            {
                bytes += data.Size();
            }
            return bytes;
        }

        std::function<void()> onEndReceiving;

        // While holding, sends wait in the link (UnsentBytes) until Pass hands the oldest on.
        void Hold(bool holding) { m_holding = holding; }
        // Hands up to `count` held sends to the sink, oldest first, then answers a room request
        // that this met.
        void Pass(std::size_t count)
        {
            while (count-- > 0 && !m_held.empty())
            {
                const Utils::ByteArray data = m_held.front();
                m_held.pop_front();
                m_heldBytes -= data.Size();
                if (m_sink)
                {
                    m_sink(data);
                }
            }
            if (m_roomMark && m_heldBytes <= *m_roomMark)
            {
                m_roomMark = boost::none;
                m_events.OnSendRoom();
            }
        }
        // Sends beyond this many held bytes are refused (none: no bound).
        void Bound(boost::optional<std::uint64_t> bytes) { m_bound = bytes; }
        void ConfirmDelivery(bool confirms) { m_confirmsDelivery = confirms; }
        std::uint64_t Refused() const { return m_refused; }
        bool Paused() const { return m_paused; }
        bool RoomRequested() const { return static_cast<bool>(m_roomMark); }

        void SetState(MediaBridgeControl::TranspState state, const std::wstring& description = std::wstring(),
                      const std::wstring& details = std::wstring())
        {
            m_state = MediaBridgeControl::MbcTranspState{state, description, details};
            m_events.OnStateChanged();
        }

        // Bytes from the hosted side, in one piece (kept while paused).
        void Deliver(const Utils::ByteArray& data)
        {
            if (m_paused || !m_kept.empty())
            {
                m_kept.push_back(data);
                return;
            }
            m_events.OnRecvData(data);
        }
        // What Deliver kept while paused, unless paused (again).
        void Release()
        {
            while (!m_paused && !m_kept.empty())
            {
                const Utils::ByteArray data = m_kept.front();
                m_kept.pop_front();
                m_events.OnRecvData(data);
            }
        }
        std::size_t Kept() const { return m_kept.size(); }

    private:
        MediaBridgeControl::IMbcTranspEvents& m_events;
        const SinkFn m_sink;
        bool m_confirmsDelivery = true;
        boost::optional<std::uint64_t> m_bound;
        std::uint64_t m_refused = 0;
        boost::optional<std::uint64_t> m_roomMark;
        bool m_paused = false;
        bool m_receivingEnded = false;
        std::deque<Utils::ByteArray> m_kept;
        bool m_holding = false;
        std::deque<Utils::ByteArray> m_held;
        std::uint64_t m_heldBytes = 0;
        MediaBridgeControl::MbcTranspState m_state{MediaBridgeControl::TranspState::Disconnected, std::wstring(),
                                                   std::wstring()};
    };

    // A link factory that makes one MemLink (Disconnected at first) and tells where it is.
    inline PelionVdi::Common::CreateVdiTranspFn MemLinkFactory(MemLink** out, MemLink::SinkFn sink,
                                                                const boost::optional<VdiCommon::VdiInfo>& info = boost::none)
    {
        return [out, sink, info](OxLogV2::Log&, MediaBridgeControl::IMbcTranspEvents& events) {
            auto link = std::make_shared<MemLink>(events, sink);
            *out = link.get();
            return PelionVdi::Common::TranspResult{info, link};
        };
    }

    // The WebSocket transport as the relay sees it: the caller raises its events (an EvState also
    // sets Connected) and sees every text sent through the given function.
    class DrivenWsTransp : public PelionVdi::Common::IWsTransp
    {
    public:
        using SendFn = std::function<void(const std::wstring&)>;

        explicit DrivenWsTransp(SendFn send) : m_send(std::move(send)) {}

        // PelionVdi::Common::IWsTransp. What the relay sends reaches the function as wide text;
        // a counted text counts as written at once unless the caller holds that back.
        void Send(const Utils::ByteArray& text, bool counted) override
        {
            m_counted += counted ? 1 : 0;
            m_send(Utils::Utf8BytesToWstring(text));
        }
        std::uint64_t CountedWritten() const override
        {
            return m_counted > m_countedUnwritten ? m_counted - m_countedUnwritten : 0;
        }
        Utils::NotificationHandle Subscribe(const EventFn& fn) override { return m_notification.CreateHandle(fn); }
        bool Connected() const override { return m_connected; }
        std::uint64_t UnsentBytes() const override { return m_unsent; }
        // The caller answers with Raise(EvSendRoom{}).
        void RequestSendRoom(std::uint64_t unsentAtMost) override { m_roomMark = unsentAtMost; }
        void PauseReceiving(bool paused) override
        {
            m_paused = paused;
            ++m_pauseCalls;
        }

        void Raise(const Event& ev)
        {
            if (const EvState* state = boost::get<EvState>(&ev))
            {
                m_connected = state->connected;
            }
            m_notification.NotifyAll(ev);
        }

        bool m_connected = false;
        // Counted texts sent, and how many of them the caller says were never written.
        std::uint64_t m_counted = 0;
        std::uint64_t m_countedUnwritten = 0;
        // What the caller says the engine's connection holds, and what the relay asked of it.
        std::uint64_t m_unsent = 0;
        boost::optional<std::uint64_t> m_roomMark;
        bool m_paused = false;
        int m_pauseCalls = 0;

    private:
        const SendFn m_send;
        Utils::Notification<Event, Utils::details::NotificationStrategyThreadUnsafe> m_notification;
    };

    // The hosted side: the tunnel's server role.
    class HostedPeer : public PelionVdi::VirtChTunnel::IOwner
    {
    public:
        using PacketFn = std::function<void(const MbProtocol::Packet&)>;

        HostedPeer(const OxLogV2::Log& log, PacketFn onPacket) : m_onPacket(std::move(onPacket)), m_proto(true, log, *this) {}

        // The packet bytes of a Data or RemoteSideStatus from this side.
        template <class T>
        Utils::ByteArray Packet(const T& message)
        {
            m_proto.Send(message);
            return m_written;
        }

        // Bytes the relay sent; throws the packet layer's errors.
        void Read(const Utils::ByteArray& bytes) { m_proto.PutData(bytes); }

        // PelionVdi::VirtChTunnel::IOwner
        void OnPacket(const MbProtocol::Packet& packet) override
        {
            if (m_onPacket)
            {
                m_onPacket(packet);
            }
        }
        void Send(const Utils::ByteArray& data) override { m_written = data; }

    private:
        const PacketFn m_onPacket;
        Utils::ByteArray m_written;
        PelionVdi::VirtChTunnel::VirtChProto m_proto;
    };
}  // namespace PelionVdiTest
