#pragma once

// A datagram socket for a message object: bound once, sends to any address (IP or host name),
// delivers received datagrams and errors to its user on the owner's message thread.
//
//     m_sock = std::make_unique<OxNet::UdpSocket>(thread, this);   // this: IUdpSocketToUser
//     if (m_sock->Bind(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0)))
//         m_sock->SendData(bytes, OxNet::HostAddr("127.0.0.1", 5555));
//
// Sending never waits; a failure arrives later as SocketErrorOccur. A host name is resolved once
// and the result kept for later datagrams to the same address. A socket whose descriptor could not
// be opened reports that as an error and never binds. Datagrams longer than 6144 bytes arrive cut.
//
// Thread-safety: the socket belongs to the message thread given at construction; construction,
// Bind, LocalHostInf and destruction block it while the network thread does the work.

#include <memory>

#include <boost/core/noncopyable.hpp>

#include "OxNet/NetThread.h"
#include "OxNet/SocketRecords.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"

namespace OxNet
{
    constexpr std::size_t c_udpReceiveBufferSize = 6144;

    class IUdpSocketToUser : public Utils::IBasicInterface
    {
    public:
        virtual void ReceiveData(SocketDataPtr data) = 0;
        virtual void SocketErrorOccur(SocketErrorPtr error) = 0;
    };

    class UdpSocket : public iCore::MsgObject, public IUdpSocketToUser, public SocketIdBase, private boost::noncopyable
    {
    public:
        class UdpSocketImpl;

        class BindError : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user);
        // Binds at once; throws BindError "Can`t bind to port <port>" on failure.
        UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user, const HostAddr& local);
        ~UdpSocket() override;

        // The local address must be an IPv4 address in text form without service (misuse
        // otherwise). True when bound; receiving starts then.
        bool Bind(const HostAddr& local);
        bool IsBound() const { return m_binded; }
        void SendData(const Utils::ByteArray& data, const HostAddr& to);
        // Bound address and port; empty when the system cannot tell.
        HostAddr LocalHostInf() const;

    private:
        // IUdpSocketToUser: network thread, posted on to the user.
        void ReceiveData(SocketDataPtr data) override;
        void SocketErrorOccur(SocketErrorPtr error) override;

        Utils::SafeRef<IUdpSocketToUser> m_user;
        BlockedCreate<UdpSocketImpl> m_impl;
        bool m_binded = false;
    };
}  // namespace OxNet
