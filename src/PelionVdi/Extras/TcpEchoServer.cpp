/*
 * Runs a loopback-by-default echo endpoint on one message thread. Both constructors end in the
 * same listen step, which keeps a listener only once it is bound; a refusal is logged and leaves
 * an idle object. Accepted sockets go into one list, which incoming data is matched against by
 * socket id to find where to send it back. An error event only queues the removal, and a later
 * task on the message queue takes the socket out of that list.
 */
#include "PelionVdi/Extras/TcpEchoServer.h"

#include <algorithm>
#include <exception>
#include <string>

#include "OxLogV2/Log.h"
#include "OxNet/ListenAddr.h"
#include "Utils/SafeRef.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Extras
    {
        namespace
        {
            // A port that gives no valid address is logged here and becomes an empty address,
            // which Listen takes as the sign to stop without a second record.
            OxNet::HostAddr EchoListenAddr(const OxLogV2::Log& log, int port)
            {
                const OxNet::HostAddrOrError addr = OxNet::TryMakeHostAddr(OxNet::c_defaultListenHost, port);
                if (!addr.m_addr)
                {
                    log.Add(OxLogV2::g_error, "Unable to listen on port {}: {}", port, addr.m_error);
                    return OxNet::HostAddr();
                }
                return *addr.m_addr;
            }
        }  // namespace

        TcpEchoServer::TcpEchoServer(const OxLogV2::Log& log, int port) : m_log(log)
        {
            Listen(EchoListenAddr(log, port));
        }

        TcpEchoServer::TcpEchoServer(const OxLogV2::Log& log, const OxNet::HostAddr& listenAddr) : m_log(log)
        {
            Listen(listenAddr);
        }

        TcpEchoServer::~TcpEchoServer()
        {
            CheckContext();
            // A vector does not promise the order in which it destroys its elements, so popping
            // from the back fixes it.
            while (!m_sockets.empty())
            {
                m_sockets.pop_back();
            }
            m_srv.reset();
        }

        void TcpEchoServer::Listen(const OxNet::HostAddr& listenAddr)
        {
            if (listenAddr.IsEmpty())
            {
                return;  // refused and logged already
            }
            const std::string refused = OxNet::ListenAddrError(listenAddr);
            if (!refused.empty())
            {
                m_log.Add(OxLogV2::g_error, "Unable to listen on {}: {}", listenAddr.ToString(), refused);
                return;
            }
            // Held locally until it listens: each early return below destroys it and leaves m_srv
            // null.
            auto srv = std::make_unique<OxNet::TcpSocketServer>(getMsgThread(),
                                                                Utils::SafeRef<OxNet::ITcpServerToUser>(this));
            try
            {
                if (!srv->Listen(listenAddr))
                {
                    m_log.Add(OxLogV2::g_error, "Unable to listen on {}: address in use or not local",
                              listenAddr.ToString());
                    return;
                }
                // Read after Listen succeeds, so a request for port 0 yields the port really
                // taken.
                m_bound = srv->Address();
            }
            catch (const std::exception& e)
            {
                m_log.Add(OxLogV2::g_error, "Unable to listen on {}: {}", listenAddr.ToString(), std::string(e.what()));
                return;
            }
            m_srv = std::move(srv);
            m_log.Add(OxLogV2::g_info, "Listening on {}", m_bound.ToString());
        }

        void TcpEchoServer::NewConnection(OxNet::TcpSocketPtr socket)
        {
            CheckContext();
            socket->SetUser(Utils::SafeRef<OxNet::ITcpSocketToUser>(this));
            m_sockets.push_back(socket);
        }

        void TcpEchoServer::ServerError(OxNet::TcpError error)
        {
            CheckContext();
            m_log.Add(OxLogV2::g_error, L"Server error: {}", error.m_text);
        }

        void TcpEchoServer::Connected(OxNet::SocketId)
        {
        }

        void TcpEchoServer::AllDataSent(OxNet::SocketId)
        {
        }

        void TcpEchoServer::ReceiveData(OxNet::SocketDataPtr data)
        {
            CheckContext();
            // Data whose id matches no entry, such as that of a connection already removed, is
            // dropped silently.
            for (const OxNet::TcpSocketPtr& socket : m_sockets)
            {
                if (socket->Id() == data->m_id)
                {
                    socket->SendData(data->m_data);
                    return;
                }
            }
        }

        void TcpEchoServer::Error(OxNet::SocketErrorPtr error)
        {
            CheckContext();
            m_log.Add(OxLogV2::g_info, L"Socket error: {}", error->m_text);
            DropLater(error->m_id);
        }

        void TcpEchoServer::DropLater(OxNet::SocketId id)
        {
            // The entry stays until the task runs, so no new connection can take its identity
            // meanwhile; the task finds it by the object it held when the error came.
            const auto found = std::find_if(m_sockets.begin(), m_sockets.end(),
                                            [id](const OxNet::TcpSocketPtr& socket) { return socket->Id() == id; });
            if (found == m_sockets.end())
            {
                return;
            }
            // Weak, so the queued task does not keep the socket alive. If two errors queue two
            // tasks, the first erases the entry and the second finds nothing to remove.
            const std::weak_ptr<OxNet::TcpSocket> failed = *found;
            PutFunctor([this, failed]() {
                const OxNet::TcpSocketPtr socket = failed.lock();
                // Compares objects, not ids, and keeps the order of the rest: with A, B, C held
                // and B failed, A, C remain. The local pointer keeps the socket alive until the
                // erase is done.
                m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), socket), m_sockets.end());
            });
        }

        // Returns an object even when listening failed; the refusal shows in the log, not in the
        // result.
        std::unique_ptr<Utils::IVirtualDestroy> CreateTcpEchoServer(const OxLogV2::Log& log, int port)
        {
            return std::make_unique<TcpEchoServer>(log, port);
        }
    }  // namespace Extras
}  // namespace PelionVdi
