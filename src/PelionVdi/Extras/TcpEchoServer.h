#pragma once

// A TCP server for tests of the endpoint's TCP path: every block of bytes received on a connection
// goes straight back on that connection, unchanged, as one send, in the order received.
//
//     auto echo = PelionVdi::Extras::CreateTcpEchoServer(m_log, 7000);   // 127.0.0.1:7000
//
// It listens on the loopback interface (a port alone never opens the server to the network), from
// construction to destruction; port 0 lets the system choose, and the record "Listening on <addr>"
// tells the port taken. A port that cannot be listened on (in use, out of range) gives the Error
// record "Unable to listen on ..." and a server without listener; the process goes on.
//
// A connection that fails or is closed by its peer is logged ("Socket error: <text>") and dropped
// at once, so the server holds only live connections. A peer that sends without reading is bounded
// by the socket's send queue: once that overflows the connection fails and is dropped.
//
// Thread: a message object of the creating message thread; the sockets' events arrive there and
// it is destroyed there.

#include <cstddef>
#include <memory>
#include <vector>

#include "OxNet/HostAddr.h"
#include "OxNet/TcpServer.h"
#include "OxNet/TcpSocket.h"
#include "Utils/IBasicInterface.h"
#include "iCore/MsgObject.h"

namespace OxLogV2
{
    class Log;
}

namespace PelionVdi
{
    namespace Extras
    {
        class TcpEchoServer : public iCore::MsgObject, public OxNet::ITcpServerToUser, public OxNet::ITcpSocketToUser
        {
        public:
            // Listens on 127.0.0.1 at port. log receives the server's records and must outlive it.
            TcpEchoServer(const OxLogV2::Log& log, int port);
            // Listens at listenAddr, an IP address with a port (refused otherwise, as above).
            TcpEchoServer(const OxLogV2::Log& log, const OxNet::HostAddr& listenAddr);
            // Releases the connections, the last accepted first, then the listener.
            ~TcpEchoServer() override;

            TcpEchoServer(const TcpEchoServer&) = delete;
            TcpEchoServer& operator=(const TcpEchoServer&) = delete;

            // The address actually bound (with the port the system chose); empty without listener.
            const OxNet::HostAddr& Address() const { return m_bound; }
            // The live connections.
            std::size_t ConnectionCount() const { return m_sockets.size(); }

            // ITcpServerToUser
            void NewConnection(OxNet::TcpSocketPtr socket) override;
            // Logged ("Server error: <text>"); the listener is kept.
            void ServerError(OxNet::TcpError error) override;

            // ITcpSocketToUser
            void Connected(OxNet::SocketId id) override;
            void AllDataSent(OxNet::SocketId id) override;
            void ReceiveData(OxNet::SocketDataPtr data) override;
            void Error(OxNet::SocketErrorPtr error) override;

        private:
            void Listen(const OxNet::HostAddr& listenAddr);
            // The connection is released later, on this thread, never inside its own event.
            void DropLater(OxNet::SocketId id);

            const OxLogV2::Log& m_log;
            std::unique_ptr<OxNet::TcpSocketServer> m_srv;
            OxNet::HostAddr m_bound;
            // In order of acceptance.
            std::vector<OxNet::TcpSocketPtr> m_sockets;
        };

        // A TcpEchoServer on 127.0.0.1 at port, owned through its destroyable face.
        std::unique_ptr<Utils::IVirtualDestroy> CreateTcpEchoServer(const OxLogV2::Log& log, int port);
    }  // namespace Extras
}  // namespace PelionVdi
