#pragma once

// The media-bridge protocol endpoint: typed messages out as packets through a send function,
// received bytes in, cut into packets and handed to the dispatch context each one names.
//
//     using Proto = MbProtocol::MbProto<1, RequestList, RespList>;
//     Proto proto(false, m_log, [this](const Utils::ByteArray& b) { m_link->Send(b); },
//                 [this](const MbProtocol::Packet& p) { OnPacket(p); return true; });
//     proto.Send(0, 0, message);   // reqResp 1, cmd = position of the type in RequestList
//     proto.PutData(received);     // any split; dispatches every packet the bytes complete
//
// The role decides the lists: the requesting side (responder false) sends with the request list
// and reqResp 1 and accepts only responses (reqResp 0) of the response list; the responding side
// the other way round. The command id of a type is its position in the list.
//
// A received packet that fails its checks or does not decode ends PutData with the receiver's
// exception (RUV::Exception for a header CRC mismatch or an oversize packet, BadIncomingPacket for
// the rest); packets completed before it in the same call have been dispatched already. It is the
// peer's fault, not ours: it is raised inside RUV::PeerInputScope (no stack trace, and the exception
// hook leaves it to the owner, who says it); the handlers run outside that scope. The stream
// position is lost then, so the endpoint takes no more bytes: every later PutData throws the same
// exception again, without looking at its bytes. The owner is expected to end the link, and may
// take what the endpoint had received and not cut into packets (TakeUnread) to count what it
// drops from then on (PacketSkipper). Sending is not affected. Exceptions of the handlers pass
// through PutData unchanged and leave the endpoint usable: packets that the same call completed
// after the throwing one are dispatched by the next PutData (an empty one will do).
//
// Thread-safety: none; the endpoint, its contexts, the send function and the handlers are used on
// the owner's thread, inside Send and PutData. A handler must not destroy the endpoint.

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "MbProtocol/MbContext.h"
#include "MbProtocol/MbPacket.h"
#include "OxLogV2/Log.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"

namespace MbProtocol
{
    namespace detail
    {
        // The "Sending " record of a packet: with its payload bytes when the node admits
        // g_tagPacket, else without; with the info tag either way.
        void LogSending(const OxLogV2::Log& log, const PackHeader& header, const Utils::ByteArray& packet,
                        const std::string& typeName);
    }  // namespace detail

    // TReqList and TRespList: CommandList classes whose default constructors fix their request
    // flag (set for TReqList, clear for TRespList) and add their types. A list with the other flag
    // is a hard assertion.
    template <int c_protoVersion, class TReqList, class TRespList>
    class MbProto : public ContextHandler
    {
    public:
        using DataSendFn = boost::function<void(const Utils::ByteArray&)>;

        // responder: false for the side that sends requests and receives responses, true for the
        // side that receives requests and sends responses. The records go to a child "proto-<n>"
        // of parentLog. sendFn receives every packet to send; empty is a hard assertion
        // ("m_sendFn"). defaultFn gets every packet that no registered context takes, and must
        // accept each of them.
        MbProto(bool responder, const OxLogV2::Log& parentLog, const DataSendFn& sendFn,
                const Context::OnPacketFn& defaultFn)
            : ContextHandler(defaultFn),
              m_responder(responder),
              m_log(parentLog, "proto", true, OxLogV2::Forbid),
              m_sendFn(sendFn),
              m_sendList(responder ? static_cast<const CommandList&>(m_respList) : m_reqList),
              m_recvList(responder ? static_cast<const CommandList&>(m_reqList) : m_respList),
              m_receiver(c_protoVersion, m_recvList)
        {
            RUV_ASSERT(m_sendFn);
            RUV_ASSERT(m_reqList.IsRequest());
            RUV_ASSERT(!m_respList.IsRequest());
        }

        MbProto(const MbProto&) = delete;
        MbProto& operator=(const MbProto&) = delete;

        // Sends message as a packet of the position of T in the send list; a T that the list does
        // not hold is a hard assertion ("Sending bad packet with type <run-time type name>").
        template <class T>
        void Send(ContextId contextToDispatch, ContextId contextToReply, const T& message)
        {
            const std::string typeName = typeid(T).name();
            const CommandId cmd = m_sendList.TypeToCommand(typeName);
            if (cmd.IsBad())
            {
                RUV::DoAssert(RUV::ToWide("Sending bad packet with type " + typeName), RUV_LOCATION, true);
                return;
            }
            PackHeader header;
            header.reqResp = m_responder ? 0 : 1;
            header.cmd = cmd;
            header.contextToDispatch = contextToDispatch;
            header.contextToReply = contextToReply;
            header.ver = c_protoVersion;
            const Utils::ByteArray packet = MakePacket(header, message);
            detail::LogSending(m_log, header, packet, typeName);
            m_sendFn(packet);
        }

        // Takes received bytes in any amount and split and dispatches every packet they complete,
        // in stream order, before returning. Throws as the header comment says.
        void PutData(const Utils::ByteArray& data)
        {
            if (m_failure)
            {
                std::rethrow_exception(m_failure);
            }
            m_receiver.Put(data);
            for (;;)
            {
                boost::shared_ptr<Packet> packet;
                try
                {
                    const RUV::PeerInputScope peerInput;
                    packet = m_receiver.PeekPacket();
                }
                catch (const BadIncomingPacket&)
                {
                    m_failure = std::current_exception();
                    m_failedAfterWholePacket = true;
                    throw;
                }
                catch (...)
                {
                    m_failure = std::current_exception();
                    throw;
                }
                if (!packet)
                {
                    return;
                }
                DispatchPacket(*packet);
            }
        }

        // What PutData had received and not cut into packets when it threw the packet layer's
        // error, handed over (the endpoint keeps none), and whether it begins where a packet begins
        // (the failing packet was whole: BadIncomingPacket) rather than inside the failing one (its
        // header did not hold). Nothing before that error.
        struct Unread
        {
            std::vector<Utils::ByteArray> bytes;
            bool atPacketStart = false;
        };
        Unread TakeUnread() { return m_failure ? Unread{m_receiver.TakeQueued(), m_failedAfterWholePacket} : Unread(); }

        // ContextHandler
        OxLogV2::Log& GetLog() override { return m_log; }

    private:
        const bool m_responder;
        OxLogV2::Log m_log;
        const DataSendFn m_sendFn;
        // The lists come before the receiver, which keeps a reference to one of them.
        const TReqList m_reqList;
        const TRespList m_respList;
        const CommandList& m_sendList;
        const CommandList& m_recvList;
        PackReceiver m_receiver;
        // What the receiver threw; set once, for good. Whether it threw for a whole packet.
        std::exception_ptr m_failure;
        bool m_failedAfterWholePacket = false;
    };
}  // namespace MbProtocol
