#include "PelionVdi/Common/VdiLeg.h"

#include <algorithm>
#include <exception>

#include "Platform/PlatformTypeName.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            const char* const c_vdiLegNoTransp = "no transp";
            const char* const c_vdiLegNotConnected = "transp is not connected";
            // Packets remembered before the ones the link no longer holds are trimmed.
            constexpr std::size_t c_vdiLegTrimEvery = 256;
            // The largest packet the hosted side's tunnel reads, header included.
            constexpr std::size_t c_vdiLegLargestPacket = MbProtocol::PackReceiver::c_defaultMaxPacketSize;

            // The reason of an exception that left the packet layer or a handler.
            std::wstring VdiLegErrorText(const std::exception& e)
            {
                if (const auto* ruv = dynamic_cast<const RUV::BaseException*>(&e))
                {
                    return ruv->Message();
                }
                return Utils::LocaleStringToUnicode(e.what());
            }
        }  // namespace

        VdiLeg::VdiLeg(bool server, const OxLogV2::Log& parentLog, IVdiLegEvents& events,
                       const CreateVdiTranspFn& createFn)
            : m_log(parentLog, "VdiLeg"), m_events(events)
        {
            RUV_ASSERT(createFn);
            TranspResult result = createFn(m_log, *this);
            m_vdiInfo = result.m_vdiInfo;
            m_transp = std::move(result.m_transp);
            if (m_vdiInfo)
            {
                m_log.Add(OxLogV2::g_info, L"VDI info: {}", m_vdiInfo->ToString());
            }
            else
            {
                m_log.Add(OxLogV2::g_warning, "VDI is not detected, transp {}", static_cast<const void*>(m_transp.get()));
            }
            if (m_transp)
            {
                m_proto = std::make_unique<VirtChTunnel::VirtChProto>(server, m_log, *this);
            }
        }

        VdiLeg::~VdiLeg()
        {
            m_proto.reset();
            m_transp.reset();
        }

        std::string VdiLeg::CannotSend() const
        {
            if (!m_transp)
            {
                return c_vdiLegNoTransp;
            }
            if (m_streamError || m_transp->GetState().state != MediaBridgeControl::TranspState::Connected)
            {
                return c_vdiLegNotConnected;
            }
            return std::string();
        }

        MediaBridgeControl::MbcTranspState VdiLeg::GetTranspState() const
        {
            if (!m_transp)
            {
                return MediaBridgeControl::MbcTranspState{MediaBridgeControl::TranspState::FatalError,
                                                          L"transport is not created", std::wstring()};
            }
            if (m_streamError)
            {
                return MediaBridgeControl::MbcTranspState{MediaBridgeControl::TranspState::FatalError,
                                                          L"tunnel stream error: " + *m_streamError, std::wstring()};
            }
            return m_transp->GetState();
        }

        void VdiLeg::LogCannotSend(const char* typeidName, const std::string& reason) const
        {
            m_log.Add(OxLogV2::g_warning, "Can't send '{}': {}", Platform::FormatTypeidName(typeidName), reason);
        }

        void VdiLeg::Refuse(Refusal refusal, const std::string& text)
        {
            m_refusal = refusal;
            m_refusalText = text;
        }

        std::size_t VdiLeg::MaxFieldBytes() { return c_vdiLegLargestPacket - MbProtocol::HeaderSize(); }

        void VdiLeg::OnStateChanged()
        {
            if (!m_transp)
            {
                // Reported from inside the factory, before the link was handed over: the owner
                // reads the state once the leg is built.
                m_log.Add(OxLogV2::g_warning, "State change before the link was created; not passed on");
                return;
            }
            m_events.VchOnStateChanged(GetTranspState());
        }

        void VdiLeg::OnSendRoom() { m_events.VchOnSendRoom(); }

        void VdiLeg::RequestSendRoom(std::uint64_t unsentAtMost)
        {
            if (m_transp)
            {
                m_transp->RequestSendRoom(unsentAtMost);
            }
        }

        void VdiLeg::PauseReceiving(bool paused)
        {
            if (m_transp)
            {
                m_transp->PauseReceiving(paused);
            }
        }

        void VdiLeg::EndReceiving()
        {
            if (m_transp)
            {
                m_transp->EndReceiving();
            }
        }

        void VdiLeg::OnRecvData(const Utils::ByteArray& data)
        {
            if (!m_proto)
            {
                m_log.Add(OxLogV2::g_warning, "Data before the link was created: {} bytes dropped", data.Size());
                return;
            }
            if (m_streamError)
            {
                // No packet is taken any more: what comes is counted as dropped.
                m_afterGiveUp->Put(data);
                return;
            }
            try
            {
                // A packet that breaks the format is the hosted side's fault: the packet layer raises
                // it as the peer's (no stack trace, nothing for the exception hook), and this one
                // record says it with the packet's header. OnPacket catches the handlers' own.
                m_proto->PutData(data);
            }
            catch (const std::exception& e)
            {
                m_streamError = VdiLegErrorText(e);
                m_log.Add(OxLogV2::g_error, L"Tunnel stream error, the link is given up: {}", *m_streamError);
                // What came behind the broken packet in the same bytes is the first of what is
                // dropped after it.
                using VirtChTunnel::VirtChProto;
                const VirtChProto::Proto::Unread rest = m_proto->TakeUnread();
                m_afterGiveUp.emplace(rest.atPacketStart, MbProtocol::CommandId(VirtChProto::c_dataCommand));
                for (const Utils::ByteArray& bytes : rest.bytes)
                {
                    m_afterGiveUp->Put(bytes);
                }
                m_events.VchOnStateChanged(GetTranspState());
            }
        }

        VdiLeg::AfterGiveUp VdiLeg::ReadAfterGivingUp() const
        {
            AfterGiveUp after;
            if (m_afterGiveUp)
            {
                after.givenUp = true;
                after.packets = m_afterGiveUp->Packets();
                after.dataPackets = m_afterGiveUp->PacketsApart();
                after.bytes = m_afterGiveUp->Bytes();
            }
            return after;
        }

        void VdiLeg::OnPacket(const MbProtocol::Packet& packet)
        {
            // One packet's failure must not cost the packets behind it in the same delivery, nor
            // be taken for a broken stream.
            try
            {
                m_events.VchOnData(packet);
            }
            catch (const std::exception& e)
            {
                m_log.Add(OxLogV2::g_error, L"Packet handling failed, packet dropped: {}", VdiLegErrorText(e));
            }
        }

        void VdiLeg::Send(const Utils::ByteArray& data)
        {
            const std::string reason = CannotSend();
            if (!reason.empty())
            {
                m_log.Add(OxLogV2::g_warning, "Can't send: {}", reason);
                Refuse(Refusal::NotConnected, reason);
                return;
            }
            if (data.Size() > c_vdiLegLargestPacket)
            {
                // The hosted side's packet reader would give its stream up on it, and the shared-
                // memory link its queue: refused here, the link and the session go on.
                const std::string text = "a packet of " + std::to_string(data.Size()) +
                                         " bytes: the hosted side takes " + std::to_string(c_vdiLegLargestPacket) +
                                         " at most";
                if (!m_sendingData)
                {
                    m_log.Add(OxLogV2::g_warning, "Can't send {}", text);
                }
                Refuse(Refusal::TooLarge, text);
                return;
            }
            if (!m_transp->SendData(data))
            {
                Refuse(Refusal::LinkRefused, "refused by the link");
                return;
            }
            m_handedBytes += data.Size();
            m_packetEnds.push_back(PacketEnd{m_handedBytes, m_sendingData});
            m_dataPacketsHeld += m_sendingData ? 1 : 0;
            if (m_packetEnds.size() % c_vdiLegTrimEvery == 0)
            {
                (void)Unsent();
            }
        }

        VdiLeg::Backlog VdiLeg::Unsent()
        {
            Backlog left;
            if (!m_transp)
            {
                return left;
            }
            left.bytes = std::min(m_transp->UnsentBytes(), m_handedBytes);
            const std::uint64_t firstUnsent = m_handedBytes - left.bytes;
            while (!m_packetEnds.empty() && m_packetEnds.front().end <= firstUnsent)
            {
                m_dataPacketsHeld -= m_packetEnds.front().data ? 1 : 0;
                m_packetEnds.pop_front();
            }
            left.packets = m_packetEnds.size();
            left.dataPackets = m_dataPacketsHeld;
            return left;
        }
    }  // namespace Common
}  // namespace PelionVdi
