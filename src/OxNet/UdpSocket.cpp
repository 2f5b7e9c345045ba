/*
 * Carries datagrams between a message thread and an IPv4 Boost.Asio socket that lives on the
 * network thread. UdpSocket is the owner's half: it runs Bind and LocalHostInf through m_impl.Run
 * and waits for their results, while SendData only posts. UdpSocketImpl is the network half: it
 * keeps one receive pending once bound, finds the endpoint for each send, and hands datagrams and
 * errors to its user interface, which UdpSocket implements by queueing them for the real user.
 * Bind must have succeeded before SendData or LocalHostInf, which both assert it.
 */
#include "OxNet/UdpSocket.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "OxNet/HostAddrEndPoint.h"
#include "Utils/StringUtils.h"

namespace OxNet
{
    class UdpSocket::UdpSocketImpl
    {
    public:
        using udp = boost::asio::ip::udp;

        UdpSocketImpl(NetThread& thread, IUdpSocketToUser& user, SocketId id)
            : m_thread(thread),
              m_socket(thread.GetIoService()),
              m_user(user),
              m_id(id),
              m_resolver(thread.GetIoService())
        {
            // SOCK_CLOEXEC sets the flag in the same call, which leaves no moment in which a
            // process started by another thread could inherit the descriptor.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
            boost::system::error_code ec;
            if (fd < 0)
            {
                ec.assign(errno, boost::system::system_category());
            }
            else
            {
                m_socket.assign(udp::v4(), fd, ec);
                // m_socket owns the descriptor only after a successful assign, so on failure it
                // has to be closed here.
                if (ec)
                {
                    ::close(fd);
                }
            }
            if (ec)
            {
                // Unusable: reported once, every later bind fails.
                m_openError = ec;
                Report(ec);
            }
        }

        ~UdpSocketImpl()
        {
            // Comes before the close: closing completes the pending operations with
            // operation_aborted, and their handlers capture this, which is gone by the time they
            // would run.
            m_alive.ResetCallbacks();
            boost::system::error_code ignored;
            m_socket.close(ignored);
        }

        // A refused bind is told by the result alone, without a Report. Success also starts the
        // receive loop, which then keeps itself going.
        bool Bind(const udp::endpoint& ep)
        {
            if (m_openError)
            {
                return false;
            }
            boost::system::error_code ec;
            m_socket.bind(ep, ec);
            if (ec)
            {
                return false;
            }
            StartReceive();
            return true;
        }

        // Data and address are captured by value, since the caller's references may have ended
        // when the network thread gets to the post.
        void Send(const Utils::ByteArray& data, const HostAddr& to)
        {
            boost::asio::post(m_thread.GetIoService(), m_alive([this, data, to]() { OnSend(data, to); }));
        }

        // After a bind to port 0 this is how the port picked by the system becomes known.
        HostAddr LocalHostInf() const
        {
            boost::system::error_code ec;
            const udp::endpoint ep = m_socket.local_endpoint(ec);
            return ec ? HostAddr() : HostAddr(ep.address(), ep.port());
        }

    private:
        // Each receive gets a fresh buffer, kept alive by its handler. SocketData shares the bytes
        // it is given, so a reused buffer would be overwritten while a record still waits for the
        // user's thread.
        void StartReceive()
        {
            auto buffer = std::make_shared<Utils::ByteArray>(c_udpReceiveBufferSize);
            auto sender = std::make_shared<udp::endpoint>();
            m_socket.async_receive_from(
                boost::asio::buffer(buffer->GetData(), buffer->Capacity()), *sender,
                m_alive([this, buffer, sender](const boost::system::error_code& ec, std::size_t count) {
                    if (ec)
                    {
                        if (ec != boost::asio::error::operation_aborted)
                        {
                            Report(ec);
                        }
                        return;
                    }
                    // The record carries the whole array, so it is cut to the bytes that arrived:
                    // 20 of 6144, for example.
                    buffer->Resize(count);
                    const HostAddr from = sender->port() != 0 ? HostAddr(sender->address(), sender->port()) : HostAddr();
                    m_user.ReceiveData(boost::make_shared<SocketData>(m_id, from, *buffer));
                    StartReceive();
                }));
        }

        // Tries the cheapest way first: a numeric address converts directly, the last resolved
        // name comes from the cache, and only the rest goes to the resolver. While a name is being
        // resolved, later datagrams to numeric addresses can overtake it.
        void OnSend(const Utils::ByteArray& data, const HostAddr& to)
        {
            udp::endpoint ep;
            if (TryConvertUdpEndPoint(to, ep))
            {
                SendTo(data, ep);
                return;
            }
            // The port is part of the key because m_cached contains it. There is one entry only:
            // sends to names A, B and A again resolve three times.
            if (m_cachedFor && m_cachedFor->Host() == to.Host() && m_cachedFor->Service() == to.Service() &&
                m_cachedFor->Port() == to.Port())
            {
                SendTo(data, m_cached);
                return;
            }
            m_resolver.Resolve(to, m_alive([this, data, to](const boost::system::error_code& ec,
                                                            const udp::resolver::results_type& results) {
                if (ec)
                {
                    Report(ec);
                    return;
                }
                if (results.empty())
                {
                    Report(L"Cannot resolve DNS name", -1);
                    return;
                }
                m_cachedFor = to;
                m_cached = results.begin()->endpoint();
                SendTo(data, m_cached);
            }));
        }

        void SendTo(const Utils::ByteArray& data, const udp::endpoint& ep)
        {
            // An asio buffer does not own its bytes; the handler's capture of data keeps them
            // alive until the send completes.
            m_socket.async_send_to(boost::asio::buffer(data.GetConstData(), data.Size()), ep,
                                   m_alive([this, data](const boost::system::error_code& ec, std::size_t count) {
                                       if (ec)
                                       {
                                           Report(ec);
                                       }
                                       else if (count != data.Size())
                                       {
                                           Report(L"Not all data was transferred", -1);
                                       }
                                   }));
        }

        void Report(const boost::system::error_code& ec) { Report(Utils::LocaleStringToUnicode(ec.message()), ec.value()); }

        void Report(const std::wstring& text, int code)
        {
            m_user.SocketErrorOccur(boost::make_shared<SocketError>(m_id, text, code));
        }

        NetThread& m_thread;
        AliveCallbackExt m_alive{[this](const std::wstring& text) { Report(text, -1); }};
        udp::socket m_socket;
        IUdpSocketToUser& m_user;
        SocketId m_id;
        InternalDnsResolver<udp> m_resolver;
        boost::system::error_code m_openError;
        // Key and endpoint of the cache, set together. Only handlers on the network thread touch
        // them, so they need no lock.
        boost::optional<HostAddr> m_cachedFor;
        udp::endpoint m_cached;
    };

    UdpSocket::UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user)
        : iCore::MsgObject(thread, NotOwnedByThread), m_user(user)
    {
        NetThread& net = m_impl.Thread();
        // The object is passed twice, as the receiver of events and as the id that its records
        // carry.
        m_impl.Reset([this, &net]() { return new UdpSocketImpl(net, *this, this); });
    }

    UdpSocket::UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user, const HostAddr& local)
        : UdpSocket(thread, user)
    {
        // The delegated constructor has finished by now, so a throw from here still runs the
        // destructor and m_impl is cleared.
        if (!Bind(local))
        {
            RUV::DoExceptionPayload<BindError>(RUV_LOCATION, L"Can`t bind to port " + std::to_wstring(local.Port()),
                                               boost::any());
        }
    }

    UdpSocket::~UdpSocket()
    {
        // The network half goes first, so that it cannot call back into this object while m_user
        // is being dropped.
        m_impl.Clear();
        m_user = Utils::SafeRef<IUdpSocketToUser>();
    }

    bool UdpSocket::Bind(const HostAddr& local)
    {
        boost::asio::ip::udp::endpoint ep;
        // The condition itself fills ep, so it has to be evaluated in every build.
        RUV_ASSERT_MSG(TryConvertUdpEndPoint(local, ep), "TryConvertUdpEndPoint(host, localEp)");
        // Run waits for the network thread, which would wait for itself if it called this. The
        // wait is also what allows ep to be captured by reference.
        RUV_ASSERT_MSG(!m_impl.Thread().IsCurrent(), "!m_context.Current()");
        m_binded = m_impl.Run([this, &ep]() { return m_impl->Bind(ep); });
        return m_binded;
    }

    void UdpSocket::SendData(const Utils::ByteArray& data, const HostAddr& to)
    {
        RUV_ASSERT_MSG(m_binded, "m_binded");
        RUV_ASSERT_MSG(!data.IsEmpty(), "!data.IsEmpty()");
        m_impl->Send(data, to);
    }

    HostAddr UdpSocket::LocalHostInf() const
    {
        RUV_ASSERT_MSG(m_binded, "m_binded");
        return m_impl.Run([this]() { return m_impl->LocalHostInf(); });
    }

    // Called on the network thread; m_user is used only inside the functor, which runs on the
    // owner's thread.
    void UdpSocket::ReceiveData(SocketDataPtr data)
    {
        PutFunctor([this, data]() { m_user->ReceiveData(data); });
    }

    void UdpSocket::SocketErrorOccur(SocketErrorPtr error)
    {
        PutFunctor([this, error]() { m_user->SocketErrorOccur(error); });
    }
}  // namespace OxNet
