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
// With a peer check (TcpPeerCheck) only the connections of the processes it allows reach the user:
// each waits, unread, for its verdict from a check thread of the server's own, and one that does
// not pass is closed before a byte of it is read or written, through the server's PeerGate (its
// records, its bound of connections in check, its handling of a check that cannot run). The network
// thread never reads /proc; it only hands the descriptors over and takes the verdicts back.
//
// Thread-safety: the server belongs to the message thread given at construction; Listen and
// Address block it while the network thread does the work.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>

#include "OxNet/NetThread.h"
#include "OxNet/PeerCheckWorker.h"
#include "OxNet/PeerProcess.h"
#include "OxNet/TcpSocket.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"

namespace OxLogV2
{
    class Log;
}

namespace OxNet
{
    // Whose connections a server hands to its user (PeerProcess.h): the process holding the client's
    // socket must be the root (and, as the policy says, the server's own process or a descendant of
    // the root).
    struct TcpPeerCheck
    {
        PeerRootPtr m_root;  // not null
        PeerPolicy m_policy;
        // The node of its records (PeerGate.h); not null.
        std::shared_ptr<OxLogV2::Log> m_log;
        // How long a connection that comes while no live root is known waits for one.
        int m_waitForRootMs = 3000;
        // Connections that may wait for their verdicts at once; accepting pauses at that many.
        std::size_t m_maxInCheck = 32;
        // How connections are judged (tests); empty: against /proc.
        PeerCheck::PeerCheckWorker::CheckFn m_check;
    };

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

        // peerCheck: none, every connection reaches the user.
        TcpSocketServer(iCore::MsgThread& thread, const Utils::SafeRef<ITcpServerToUser>& user,
                        std::optional<TcpPeerCheck> peerCheck = std::nullopt);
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
