#pragma once

// The values and interfaces that the two halves of every WebSocket object exchange across the
// user's message thread and the WebSocket thread. Every call between the halves is an AsyncCall
// on a cross-thread reference: queued, in posting order, dropped when the receiving host is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "OxNet/HostAddr.h"
#include "OxNet/ListenAddr.h"
#include "OxWebSock/PeerProcess.h"
#include "OxWebSock/SockAddrInfo.h"
#include "OxWebSock/WsData.h"
#include "OxWebSock/WsError.h"
#include "OxWebSock/details/SslConfig.h"
#include "Utils/BoundedQueue.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/IBasicInterface.h"

namespace OxWebSock
{
    constexpr int c_handshakeTimeoutMs = 10000;
    constexpr std::size_t c_maxInHandshake = 64;

    // Settings of a client socket.
    struct WebSockOptions
    {
        WebSockOptions() = default;
        explicit WebSockOptions(const OxNet::HostAddr& addr, details::SockSslConfigPtr ssl = {})
            : m_addr(addr), m_ssl(std::move(ssl))
        {
        }

        // A non-empty service text is the URL scheme; a port of 0 or less is left out of the URL.
        OxNet::HostAddr m_addr;
        std::map<std::string, std::string> m_query;    // URL query items, in key order
        std::map<std::string, std::string> m_headers;  // request headers, in name order
        // Null: ws. Present: wss, and what to do with certificate errors.
        details::SockSslConfigPtr m_ssl;
    };

    // Settings of a server.
    struct WebSockSrvOptions
    {
        // Loopback (OxNet::c_defaultListenHost), a port the system chooses, plain ws.
        WebSockSrvOptions();
        // The host must be an IP address in text form; the address is checked by the server
        // (OxNet::ListenAddrError), which refuses a bad one with WsInitialError.
        WebSockSrvOptions(const OxNet::HostAddr& addr, const std::string& name, details::SockSrvSslConfigPtr ssl = {});
        // A bare port on the loopback host; a port outside 0..65535 gives the empty address, which
        // the server refuses.
        WebSockSrvOptions(int port, const std::string& name, details::SockSrvSslConfigPtr ssl = {});

        OxNet::HostAddr m_addr;
        std::string m_name;  // the QWebSocketServer's server name
        details::SockSrvSslConfigPtr m_ssl;
        // Whose connections pass the peer check besides the server's own process: this root and
        // its descendants. Null: the server's own process is the root.
        PeerRootPtr m_peerRoot;
        // A connection still in its TLS phase, or then in its WebSocket handshake, this long is
        // closed; at most m_maxInHandshake connections are in either phase at once, further ones
        // are closed at accept.
        int m_handshakeTimeoutMs = c_handshakeTimeoutMs;
        std::size_t m_maxInHandshake = c_maxInHandshake;
    };

    namespace details
    {
        // The user side of a connection, called from the WebSocket thread (queued to the owner's
        // message thread).
        class IWebSockOwner;
        class IWebSock;
        class IWebSockSrvOwner;
        class IWebSockSrv;

        using WebSockOwnerRef = Utils::CtRef<IWebSockOwner*>;
        using WebSockRef = Utils::CtRef<IWebSock*>;
        using WebSockSrvOwnerRef = Utils::CtRef<IWebSockSrvOwner*>;
        using WebSockSrvRef = Utils::CtRef<IWebSockSrv*>;

        // What a connection received and its owner has not yet handled: the Qt side takes room
        // before it posts a message and holds the message back (and stops reading the socket)
        // while there is none; the owner side gives the room back once the message is handled (or
        // dropped) and then, when the Qt side stopped, asks it to go on (IWebSock::Drain). A message
        // larger than the whole budget goes alone, outside it: only while nothing else is out and
        // no other such message is, so that an owner that holds messages holds at most the budget
        // and one message.
        struct RecvBacklog
        {
            explicit RecvBacklog(const Utils::QueueLimits& limits) : m_budget(limits) {}

            Utils::QueueBudget m_budget;
            std::atomic<bool> m_waiting{false};   // the Qt side holds messages back
            std::atomic<bool> m_aloneOut{false};  // a message that went alone is not yet handled
        };
        using RecvBacklogPtr = std::shared_ptr<RecvBacklog>;

        // Per connection: messages, and bytes (a text counts its UTF-8 bytes).
        constexpr Utils::QueueLimits c_recvBacklogLimits{4096, 32 * 1024 * 1024};

        // The room a message takes in the backlog.
        std::size_t RecvBacklogSize(const WsData& data);

        // What a posted message took: m_size of the budget, or nothing when it went alone.
        struct RecvRoom
        {
            std::size_t m_size = 0;
            bool m_alone = false;
        };

        // What the owner sent and the connection has not yet handed to the system, in bytes (a
        // text as its UTF-8 form, a binary message as its bytes, the socket's own count of frame
        // bytes): shared by the two sides. The owner adds to m_posted before it posts a send; the
        // Qt side first sets m_inSocket after giving the message to the QWebSocket, then takes it
        // off m_posted. Read m_posted first, then m_inSocket: the sum never falls short of the
        // truth. m_inSocket is looked at after each send and while the owner waits for room
        // (IWebSock::WatchSendRoom), so at other times it may stand above what is left.
        struct SendBacklog
        {
            std::atomic<std::uint64_t> m_posted{0};
            std::atomic<std::uint64_t> m_inSocket{0};

            std::uint64_t Unsent() const
            {
                const std::uint64_t posted = m_posted.load();
                return posted + m_inSocket.load();
            }
        };
        using SendBacklogPtr = std::shared_ptr<SendBacklog>;

        struct WebSockCreation
        {
            WebSockRef m_sock;                        // empty when creation failed
            boost::optional<SockAddrInfo> m_addrs;    // set for an accepted connection
            boost::optional<WsError> m_error;         // set when creation failed
            RecvBacklogPtr m_backlog;                 // set when made
            SendBacklogPtr m_sendBacklog;             // set when made
        };

        struct WebSockSrvCreation
        {
            boost::optional<WsError> m_error;  // set when the server could not listen
            WebSockSrvRef m_srv;               // empty on error
            OxNet::HostAddr m_bound;           // empty on error
        };

        // Implemented by a connection's user side; called on the owner's message thread.
        class IWebSockOwner : public Utils::IBasicInterface
        {
        public:
            virtual void OnCreation(const WebSockCreation& creation) = 0;
            virtual void OnConnected(const boost::optional<SockAddrInfo>& addrs) = 0;
            // room: what the message took of the backlog, to give back once handled.
            virtual void OnData(const WsData& data, const RecvRoom& room) = 0;
            virtual void OnError(const WsError& error) = 0;
            // The answer to WatchSendRoom(serial, ...).
            virtual void OnSendRoom(std::uint64_t serial) = 0;
        };

        // Implemented by a connection's Qt side; called on the WebSocket thread.
        class IWebSock : public Utils::IBasicInterface
        {
        public:
            // counted: what the owner added to SendBacklog::m_posted for the message.
            virtual void Send(const WsData& data, std::uint64_t counted) = 0;
            // Posts what was held back while the backlog has room, and reads on once all went.
            virtual void Drain() = 0;
            // Answers OnSendRoom(serial) once SendBacklog::Unsent() <= atMost, looking again as
            // the socket writes; replaces an unanswered watch. A closed socket drops the watch.
            virtual void WatchSendRoom(std::uint64_t serial, std::uint64_t atMost) = 0;
        };

        // Implemented by a server's user side; called on the owner's message thread.
        class IWebSockSrvOwner : public Utils::IBasicInterface
        {
        public:
            virtual void OnCreation(const WebSockSrvCreation& creation) = 0;
            virtual void OnNewConnection() = 0;
            virtual void OnError(const WsError& error) = 0;
        };

        // Implemented by a server's Qt side; called on the WebSocket thread.
        class IWebSockSrv : public Utils::IBasicInterface
        {
        public:
            // Hands the oldest pending connection to a new connection half that answers owner.
            virtual void GetPendingConnection(const WebSockOwnerRef& owner) = 0;
        };

        // One accepted connection offered to the user in WsOnNewConnection.
        class WebSockHandle
        {
        public:
            // srv must be bound to a live host (hard assertion "m_srv").
            explicit WebSockHandle(const WebSockSrvRef& srv);
            // Moves the reference out (same assertion) and leaves the handle empty.
            WebSockSrvRef Detach();

        private:
            WebSockSrvRef m_srv;
        };
    }  // namespace details
}  // namespace OxWebSock
