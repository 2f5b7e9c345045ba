#include "OxNet/TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "OxNet/AcceptBackoff.h"
#include "OxNet/HostAddrEndPoint.h"
#include "OxNet/TcpSocketImpl.h"
#include "Utils/SteadyMs.h"
#include "Utils/StringUtils.h"

namespace OxNet
{
    namespace
    {
        TcpError MakeError(const boost::system::error_code& ec)
        {
            return TcpError{Utils::LocaleStringToUnicode(ec.message()), ec.value()};
        }
    }  // namespace

    class TcpSocketServer::TcpServerImpl
    {
    public:
        TcpServerImpl(ITcpServerImplNotify& notify, NetThread& thread)
            : m_thread(thread),
              m_acceptor(thread.GetIoService()),
              m_retry(thread.GetIoService()),
              m_recordTimer(thread.GetIoService()),
              m_notify(notify)
        {
        }

        ~TcpServerImpl()
        {
            m_alive.ResetCallbacks();
            if (const auto record = m_backoff.Finish(Utils::SteadyNowMs()))
            {
                LogAcceptRecord(*record);
            }
        }

        bool Listen(const boost::asio::ip::tcp::endpoint& ep)
        {
            m_alive.ResetCallbacks();
            m_retry.cancel();
            m_recordTimer.cancel();
            boost::system::error_code ignored;
            m_acceptor.close(ignored);

            const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd < 0)
            {
                throw boost::system::system_error(errno, boost::system::system_category(), "open");
            }
            boost::system::error_code ec;
            m_acceptor.assign(ep.protocol(), fd, ec);
            if (ec)
            {
                ::close(fd);
                throw boost::system::system_error(ec, "open");
            }
            m_acceptor.set_option(boost::asio::socket_base::reuse_address(false), ec);
            if (ec)
            {
                throw boost::system::system_error(ec, "set_option");
            }
            m_acceptor.bind(ep, ec);
            if (ec)
            {
                m_acceptor.close(ignored);
                return false;
            }
            m_acceptor.listen(128, ec);
            if (ec)
            {
                throw boost::system::system_error(ec, "listen");
            }
            m_acceptor.non_blocking(true, ec);
            if (ec)
            {
                throw boost::system::system_error(ec, "non_blocking");
            }
            WaitAccept();
            return true;
        }

        HostAddr Address() const
        {
            const auto ep = m_acceptor.local_endpoint();
            return HostAddr(ep.address(), ep.port());
        }

    private:
        // accept4 by hand: asio's accept would leave the new descriptor inheritable by children.
        void WaitAccept()
        {
            m_acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                  m_alive([this](const boost::system::error_code& ec) { OnReadable(ec); }));
        }

        void OnReadable(const boost::system::error_code& ec)
        {
            if (ec)
            {
                Fail(ec);
                return;
            }
            for (;;)
            {
                const int fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                {
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.Accepted(Utils::SteadyNowMs());
                        WriteAcceptRecord();
                    }
                    if (!Hand(fd))
                    {
                        return;
                    }
                    continue;
                }
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED)
                {
                    continue;
                }
                if (err == EAGAIN || err == EWOULDBLOCK)
                {
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.NothingWaiting();
                        WriteAcceptRecord();
                    }
                    WaitAccept();
                    return;
                }
                const boost::system::error_code sysEc(err, boost::system::system_category());
                if (AcceptBackoff::IsShortage(err))
                {
                    m_acceptError = Utils::LocaleStringToUnicode(sysEc.message());
                    m_retry.expires_after(std::chrono::milliseconds(m_backoff.Failed(Utils::SteadyNowMs())));
                    m_retry.async_wait(m_alive([this](const boost::system::error_code& timerEc) {
                        if (!timerEc)
                        {
                            // A try at once: with nothing waiting, the socket would never say that
                            // accepting works again.
                            OnReadable(boost::system::error_code());
                        }
                    }));
                    WriteAcceptRecord();
                    return;
                }
                Fail(sysEc);
                return;
            }
        }

        // Writes the accept record that is due, and arms the timer for the next.
        void WriteAcceptRecord()
        {
            const std::int64_t now = Utils::SteadyNowMs();
            if (const auto record = m_backoff.Take(now))
            {
                LogAcceptRecord(*record);
            }
            const auto due = m_backoff.NextDueMs();
            if (!due)
            {
                m_recordTimer.cancel();
                return;
            }
            m_recordTimer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, *due - now)));
            m_recordTimer.async_wait(m_alive([this](const boost::system::error_code& timerEc) {
                if (!timerEc)
                {
                    WriteAcceptRecord();
                }
            }));
        }

        void LogAcceptRecord(const AcceptBackoff::Record& record)
        {
            switch (record.kind)
            {
                case AcceptBackoff::Record::First:
                    NetThread::LogWarning(L"accept: " + m_acceptError + L"; trying again after pauses from " +
                                          std::to_wstring(AcceptBackoff::c_firstMs) + L" ms up to " +
                                          std::to_wstring(AcceptBackoff::c_lastMs) +
                                          L" ms; further failures are counted, one record a second");
                    break;
                case AcceptBackoff::Record::Update:
                    NetThread::LogWarning(L"accept still failing: " + std::to_wstring(record.failures) +
                                          L" failed tries and " + std::to_wstring(record.accepts) +
                                          L" connections accepted since the last record (" +
                                          std::to_wstring(record.episodeFailures) + L" failed tries in " +
                                          std::to_wstring(record.episodeMs) + L" ms in all); the last: " + m_acceptError);
                    break;
                case AcceptBackoff::Record::End:
                    NetThread::LogWarning(L"accepting again after " + std::to_wstring(record.episodeFailures) +
                                          L" failed tries in " + std::to_wstring(record.episodeMs) + L" ms (" +
                                          std::to_wstring(record.episodeAccepts) +
                                          L" connections accepted between them)");
                    break;
            }
        }

        // False when the server stopped meanwhile.
        bool Hand(int fd)
        {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_thread.GetIoService());
            boost::system::error_code ec;
            socket->assign(m_acceptor.local_endpoint(ec).protocol(), fd, ec);
            if (ec)
            {
                ::close(fd);
                return true;
            }
            m_notify.NewConnection(socket);
            return m_acceptor.is_open();
        }

        void Fail(const boost::system::error_code& ec)
        {
            m_notify.ServerError(MakeError(ec));
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
            m_alive.ResetCallbacks();
        }

        NetThread& m_thread;
        AliveCallbackExt m_alive;
        boost::asio::ip::tcp::acceptor m_acceptor;
        boost::asio::steady_timer m_retry;
        boost::asio::steady_timer m_recordTimer;
        AcceptBackoff m_backoff;
        std::wstring m_acceptError;  // the last failed accept's
        ITcpServerImplNotify& m_notify;
    };

    TcpSocketPtr CreateAcceptedSocket(iCore::MsgThread& thread,
                                      const std::shared_ptr<boost::asio::ip::tcp::socket>& accepted)
    {
        return std::make_shared<TcpSocket>(thread, accepted);
    }

    TcpSocketServer::TcpSocketServer(iCore::MsgThread& thread, const Utils::SafeRef<ITcpServerToUser>& user)
        : iCore::MsgObject(thread, NotOwnedByThread), m_user(user)
    {
        NetThread& net = m_impl.Thread();
        m_impl.Reset([this, &net]() { return new TcpServerImpl(*this, net); });
    }

    TcpSocketServer::~TcpSocketServer()
    {
        m_impl.Clear();
        m_user = Utils::SafeRef<ITcpServerToUser>();
    }

    bool TcpSocketServer::Listen(const HostAddr& addr)
    {
        RUV_ASSERT(!addr.IsEmpty() && "!addr.IsEmpty()");
        boost::asio::ip::tcp::endpoint ep;
        RUV_ASSERT_MSG(TryConvertTcpEndPoint(addr, ep), "Wrong local address");
        return m_impl.Run([this, &ep]() { return m_impl->Listen(ep); });
    }

    HostAddr TcpSocketServer::Address() const
    {
        return m_impl.Run([this]() { return m_impl->Address(); });
    }

    void TcpSocketServer::NewConnection(std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    {
        PutFunctor([this, socket]() { OnNewConnection(socket); });
    }

    void TcpSocketServer::ServerError(TcpError error)
    {
        PutFunctor([this, error]() { OnServerError(error); });
    }

    void TcpSocketServer::OnNewConnection(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket)
    {
        m_user->NewConnection(CreateAcceptedSocket(getMsgThread(), socket));
    }

    void TcpSocketServer::OnServerError(const TcpError& error)
    {
        m_user->ServerError(error);
    }
}  // namespace OxNet
