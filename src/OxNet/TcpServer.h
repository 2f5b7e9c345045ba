#pragma once

// A TCP listener for a message object: every accepted connection reaches the user on the server's
// message thread as a connected TcpSocket, whose user the receiver sets inside NewConnection.
//
//     m_server = std::make_unique<OxNet::TcpSocketServer>(iCore::CurrentMsgThread(), this);
//     if (!m_server->Listen(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0)))   // port in use
//         ...;
//     const int port = m_server->Address().Port();
//
// The server accepts for its whole life. Running short of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) is logged and accepting goes on after a pause; a connection aborted before it was
// taken is skipped. Any other accept error reaches the user once as ServerError and the server
// stops accepting. Accepted descriptors are close-on-exec.
//
// Thread-safety: the server belongs to the message thread given at construction; Listen and
// Address block it while the network thread does the work.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>

#include "OxNet/NetThread.h"
#include "OxNet/TcpSocket.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"

namespace OxNet
{
    struct TcpError
    {
        std::wstring m_text;
        int m_code = 0;
    };

    class ITcpServerToUser : public Utils::IBasicInterface
    {
    public:
        virtual void NewConnection(TcpSocketPtr socket) = 0;
        virtual void ServerError(TcpError error) = 0;
    };

    class ITcpServerImplNotify : public Utils::IBasicInterface
    {
    public:
        virtual void NewConnection(std::shared_ptr<boost::asio::ip::tcp::socket> socket) = 0;
        virtual void ServerError(TcpError error) = 0;
    };

    // A connected socket of the thread over an accepted connection, without user yet.
    TcpSocketPtr CreateAcceptedSocket(iCore::MsgThread& thread,
                                      const std::shared_ptr<boost::asio::ip::tcp::socket>& accepted);

    class TcpSocketServer : public iCore::MsgObject, public ITcpServerImplNotify, private boost::noncopyable
    {
    public:
        class TcpServerImpl;

        TcpSocketServer(iCore::MsgThread& thread, const Utils::SafeRef<ITcpServerToUser>& user);
        ~TcpSocketServer() override;

        // False when the address cannot be bound (in use, not local). An empty address or one that
        // is not an IP address without service is our misuse. Failing to open or to listen throws
        // boost::system::system_error.
        bool Listen(const HostAddr& addr);
        // The bound address with the real port; throws boost::system::system_error when unbound.
        HostAddr Address() const;

    private:
        // ITcpServerImplNotify, network thread.
        void NewConnection(std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;
        void ServerError(TcpError error) override;

        void OnNewConnection(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
        void OnServerError(const TcpError& error);

        BlockedCreate<TcpServerImpl> m_impl;
        Utils::SafeRef<ITcpServerToUser> m_user;
    };
}  // namespace OxNet
