#pragma once

// The relay's side toward the plug-in: the local link and the tunnel protocol over it.
//
//     VdiLeg leg(false, m_log, *this, createTransp);   // the factory starts connecting the link
//     leg.Send(data);                                  // false: dropped (no link / not Connected)
//     // IVdiLegEvents::VchOnStateChanged for every state change of the link,
//     // IVdiLegEvents::VchOnData for every tunnel packet received.
//
// The leg's state is its link's state, with one exception: once the link delivers bytes that are
// not a valid tunnel packet stream (header CRC, request/response byte, version, command id, size or
// body), the stream position is lost for good. The leg then logs the error, takes no more packets
// from the link, refuses every send, and reports FatalError ("tunnel stream error: <reason>") from
// then on, so that its owner ends the link in order. What the link still brings is dropped and
// counted (ReadAfterGivingUp): whole packets while their headers hold, bytes otherwise.
//
// Every tunnel packet the link took is remembered until the link no longer holds any of its bytes
// (UnsentBytes), so that Unsent() can tell how many packets an end now would lose. A packet the
// link refused (its bound, or its state) is not: Send returns false for it.
//
// Flow control passes through to the link (MbcTransp.h): UnsentBytes, RequestSendRoom (answered as
// IVdiLegEvents::VchOnSendRoom) and PauseReceiving.
//
// An exception thrown by VchOnData for one packet is logged and dropped there: the packets that
// follow it in the same delivery still reach the owner.
//
// Thread-safety: none. The leg lives on its owner's message thread; the link is created there and
// reports there. The owner must not destroy the leg from inside one of its events.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "MbProtocol/MbPacket.h"
#include "MediaBridgeControl/MbcTransp.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnel.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "VdiCommon/VdiInfo.h"

namespace PelionVdi
{
    namespace Common
    {
        // What a link factory returns: the remote session's description, when it knows one, and
        // the link (empty when none could be made).
        struct TranspResult
        {
            boost::optional<VdiCommon::VdiInfo> m_vdiInfo;
            std::shared_ptr<MediaBridgeControl::IMbcTransp> m_transp;
        };

        // Makes the link; it reports to `events` and starts connecting by itself. Called once, on
        // the leg's thread, from the leg's constructor.
        using CreateVdiTranspFn =
            std::function<TranspResult(OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events)>;

        // The leg's owner (the relay manager); called on the leg's thread.
        class IVdiLegEvents : public Utils::IVirtualDestroy
        {
        public:
            // The link's state changed (two calls in a row may carry the same state).
            virtual void VchOnStateChanged(const MediaBridgeControl::MbcTranspState& state) = 0;
            // One tunnel packet; take the command out with packet.As<VirtChTunnel::Data>() or
            // packet.As<VirtChTunnel::RemoteSideStatus>().
            virtual void VchOnData(const MbProtocol::Packet& packet) = 0;
            // The link's answer to RequestSendRoom.
            virtual void VchOnSendRoom() {}
        };

        class VdiLeg : public MediaBridgeControl::IMbcTranspEvents, public VirtChTunnel::IOwner, boost::noncopyable
        {
        public:
            // server: the tunnel role (false for the media host). Creates the log node "VdiLeg"
            // under parentLog and calls createFn (an empty one is a hard assertion). events must
            // outlive the leg. A state change that the link reports from inside createFn is not
            // passed on: the owner reads GetTranspState() once the leg is built.
            VdiLeg(bool server, const OxLogV2::Log& parentLog, IVdiLegEvents& events, const CreateVdiTranspFn& createFn);
            ~VdiLeg() override;

            // Empty when a command can go out now, else why not: "no transp" (no link), "transp is
            // not connected" (the link is not Connected, or the tunnel stream failed).
            std::string CannotSend() const;

            // The link's state; FatalError "transport is not created" without a link, FatalError
            // "tunnel stream error: <reason>" after a stream error.
            MediaBridgeControl::MbcTranspState GetTranspState() const;

            // Why the last Send returned false.
            enum class Refusal
            {
                None,
                // No link, or the link is not Connected, or its tunnel stream failed.
                NotConnected,
                // Its packet is larger than the hosted side reads (MaxFieldBytes).
                TooLarge,
                // The link itself refused it (its bound, or its state).
                LinkRefused,
            };

            // Hands a Data or RemoteSideStatus to the tunnel (both contexts 0) and returns true when
            // the link took it, or false, LastRefusal() and LastRefusalText() saying why (the link
            // refuses it, or cannot take it now, or its packet is larger than the hosted side reads:
            // MbProtocol::PackReceiver's default bound, 4 MiB). A refused RemoteSideStatus is logged
            // as the Warning "Can't send '<class>': <reason>"; a refused Data is not: its owner
            // counts it and logs it with the other drops of its kind.
            template <class T>
            bool Send(const T& command)
            {
                static_assert(std::is_same<T, VirtChTunnel::Data>::value ||
                                  std::is_same<T, VirtChTunnel::RemoteSideStatus>::value,
                              "a tunnel command");
                constexpr bool c_data = std::is_same<T, VirtChTunnel::Data>::value;
                m_refusal = Refusal::None;
                const std::string reason = CannotSend();
                if (!reason.empty())
                {
                    Refuse(Refusal::NotConnected, reason);
                    if (!c_data)
                    {
                        LogCannotSend(typeid(T).name(), reason);
                    }
                    return false;
                }
                RUV_ASSERT(m_proto);
                m_sendingData = c_data;
                m_proto->Send(command);
                m_sendingData = false;
                if (m_refusal != Refusal::None)
                {
                    if (!c_data)
                    {
                        LogCannotSend(typeid(T).name(), m_refusalText);
                    }
                    return false;
                }
                return true;
            }

            Refusal LastRefusal() const { return m_refusal; }
            const std::string& LastRefusalText() const { return m_refusalText; }

            // The most bytes a Data's payload field may have: any packet with more is larger than
            // the hosted side reads (the packet's header alone takes the rest).
            static std::size_t MaxFieldBytes();

            // The tunnel packets the link took whose bytes it still holds, wholly or in part
            // (MbcTransp.h, UnsentBytes): lost if the link went now. dataPackets: those of them
            // that carry Data.
            struct Backlog
            {
                std::uint64_t packets = 0;
                std::uint64_t dataPackets = 0;
                std::uint64_t bytes = 0;
            };
            Backlog Unsent();

            // The link's own flow control (none without a link).
            std::uint64_t UnsentBytes() const { return m_transp ? m_transp->UnsentBytes() : 0; }
            void RequestSendRoom(std::uint64_t unsentAtMost);
            void PauseReceiving(bool paused);
            // See MediaBridgeControl::IMbcTransp::EndReceiving (none without a link).
            void EndReceiving();
            std::uint64_t ReceivedNotDelivered() const { return m_transp ? m_transp->ReceivedNotDelivered() : 0; }
            // Whether what left the link's backlog is known to have reached the plug-in (shared
            // memory), or only the system's socket (TCP).
            bool ConfirmsDelivery() const { return m_transp && m_transp->ConfirmsDelivery(); }

            // What the leg read from the link after its tunnel stream failed (the link given up), all
            // of it dropped: whole packets while their headers still hold (MbProtocol::PacketSkipper:
            // after a packet that was whole but did not decode; the Data among them apart), and
            // bytes otherwise (from a header that did not hold on, and a packet not yet whole). The
            // packet that broke the stream is none of them. Nothing before a stream error.
            struct AfterGiveUp
            {
                bool givenUp = false;
                std::uint64_t packets = 0;
                std::uint64_t dataPackets = 0;
                std::uint64_t bytes = 0;
            };
            AfterGiveUp ReadAfterGivingUp() const;

            // The remote session's description from the factory (the media host's never gives one).
            const boost::optional<VdiCommon::VdiInfo>& VdiInfo() const { return m_vdiInfo; }

            // MediaBridgeControl::IMbcTranspEvents
            void OnStateChanged() override;
            void OnRecvData(const Utils::ByteArray& data) override;
            void OnSendRoom() override;

            // VirtChTunnel::IOwner
            void OnPacket(const MbProtocol::Packet& packet) override;
            void Send(const Utils::ByteArray& data) override;

        private:
            void LogCannotSend(const char* typeidName, const std::string& reason) const;
            void Refuse(Refusal refusal, const std::string& text);

            OxLogV2::Log m_log;
            IVdiLegEvents& m_events;
            boost::optional<VdiCommon::VdiInfo> m_vdiInfo;
            std::shared_ptr<MediaBridgeControl::IMbcTransp> m_transp;
            // Declared after the link: destroyed before it.
            std::unique_ptr<VirtChTunnel::VirtChProto> m_proto;
            // Set by the first stream error; the link's bytes are only counted then.
            boost::optional<std::wstring> m_streamError;
            std::optional<MbProtocol::PacketSkipper> m_afterGiveUp;
            // Bytes handed to the link so far, and where each packet the link may still hold ends
            // in that count, with whether it carries Data (oldest first; trimmed by Unsent()).
            struct PacketEnd
            {
                std::uint64_t end;
                bool data;
            };
            std::uint64_t m_handedBytes = 0;
            std::deque<PacketEnd> m_packetEnds;
            std::uint64_t m_dataPacketsHeld = 0;
            // The packet being sent carries Data; why the last one was refused.
            bool m_sendingData = false;
            Refusal m_refusal = Refusal::None;
            std::string m_refusalText;
        };
    }  // namespace Common
}  // namespace PelionVdi
