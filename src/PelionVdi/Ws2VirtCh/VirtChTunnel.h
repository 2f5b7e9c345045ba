#pragma once

// The tunnel between the media host and the hosted side: a media-bridge packet protocol with two
// commands, Data (id 0) and RemoteSideStatus (id 1), version 1, both contexts 0.
//
//     VirtChProto proto(false, m_log, *this);   // client role: the media host
//     proto.Send(data);                         // packet bytes reach IOwner::Send
//     proto.PutData(bytesFromLink);             // each complete packet reaches IOwner::OnPacket
//
// Roles: the client role (the media host) writes request/response byte 1 on every packet and
// accepts only packets with byte 0; the server role (the peer on the hosted side) the other way
// round. Every received packet reaches the owner whatever its contextToDispatch.
//
// PutData throws the packet layer's errors for a malformed stream (header CRC, request/response
// byte, version, command id, oversize packet, body that does not decode); after one the stream
// position is lost and every later PutData throws the same error again (see MbProtocol/MbProto.h).
// Those errors are raised as the peer's fault (RUV::PeerInputScope: no stack trace) and name the
// packet's header fields. Exceptions of OnPacket pass through PutData unchanged.
//
// Thread-safety: none; the protocol and its owner live on one message thread.

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "MbProtocol/MbProto.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace PelionVdi
{
    namespace VirtChTunnel
    {
        // The owner of a VirtChProto; called on its thread, from inside the protocol's calls.
        class IOwner : public Utils::IBasicInterface
        {
        public:
            // One decoded packet; the message is taken out with packet.As<Data>() or
            // packet.As<RemoteSideStatus>().
            virtual void OnPacket(const MbProtocol::Packet& packet) = 0;
            // One serialised packet to write to the link.
            virtual void Send(const Utils::ByteArray& data) = 0;
        };

        namespace details
        {
            // Both lists hold Data then RemoteSideStatus: the position is the command id.
            class RequestList : public MbProtocol::CommandList
            {
            public:
                RequestList() : MbProtocol::CommandList(true)
                {
                    Add<Data>();
                    Add<RemoteSideStatus>();
                }
            };

            class RespList : public MbProtocol::CommandList
            {
            public:
                RespList() : MbProtocol::CommandList(false)
                {
                    Add<Data>();
                    Add<RemoteSideStatus>();
                }
            };
        }  // namespace details

        class VirtChProto : boost::noncopyable
        {
        public:
            static constexpr int c_version = 1;
            using Proto = MbProtocol::MbProto<c_version, details::RequestList, details::RespList>;

            // server: false for the media host. The packet layer's records go to a child "proto"
            // of log. owner must outlive the protocol.
            VirtChProto(bool server, const OxLogV2::Log& log, IOwner& owner);

            // Sends Data or RemoteSideStatus with both contexts 0.
            template <class T>
            void Send(const T& message)
            {
                static_assert(std::is_same<T, Data>::value || std::is_same<T, RemoteSideStatus>::value,
                              "a tunnel command");
                m_proto.Send(0, 0, message);
            }

            // Bytes read from the link, in any split. Throws as the header comment says.
            void PutData(const Utils::ByteArray& data) { m_proto.PutData(data); }

            // After PutData has thrown: what it had not cut into packets (MbProtocol::MbProto).
            Proto::Unread TakeUnread() { return m_proto.TakeUnread(); }

            // The command id of Data in both lists.
            static constexpr std::int32_t c_dataCommand = 0;

        private:
            IOwner& m_owner;
            Proto m_proto;
        };
    }  // namespace VirtChTunnel
}  // namespace PelionVdi
