/*
 * Accepts TCP connections on the network thread and passes each one to the user as a connected
 * TcpSocket on the server's message thread. The calls of TcpSocketServer go down to TcpServerImpl
 * and wait there for the result; connections and errors come back up as functors put into the
 * message thread's queue. One loop takes connections until none is waiting, the gate pauses it or
 * accept fails, and it leaves behind what will start it again, unless the error is final. With a
 * peer check the descriptors make a detour through the PeerGate, which hands the admitted ones
 * back.
 */
#include "OxNet/TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "OxNet/AcceptBackoff.h"
#include "OxNet/HostAddrEndPoint.h"
#include "OxNet/PeerGate.h"
#include "OxNet/TcpSocketImpl.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/SteadyMs.h"
#include "Utils/StringUtils.h"

namespace OxNet
{
    namespace
    {
        // The text is made here, on the network thread, so the user's thread receives a finished
        // string and the bare number.
        TcpError MakeError(const boost::system::error_code& ec)
        {
            return TcpError{Utils::LocaleStringToUnicode(ec.message()), ec.value()};
        }
    }  // namespace

    // The fields carry no lock, because the listener's handlers, the timers and the posted
    // verdicts all run on the io service. Two guards separate two lifetimes: m_alive is voided by
    // each Listen and by Fail, m_gateAlive only by the destructor.
    class TcpSocketServer::TcpServerImpl
    {
    public:
        TcpServerImpl(ITcpServerImplNotify& notify, NetThread& thread, const std::optional<TcpPeerCheck>& peerCheck)
            : m_thread(thread),
              m_acceptor(thread.GetIoService()),
              m_retry(thread.GetIoService()),
              m_recordTimer(thread.GetIoService()),
              m_recheck(thread.GetIoService()),
              m_checkRecordTimer(thread.GetIoService()),
              m_notify(notify)
        {
            // Without a check m_gate stays null, and that null is what makes the accept loop hand
            // descriptors straight to the user.
            if (peerCheck)
            {
                MakeGate(*peerCheck);
            }
        }

        ~TcpServerImpl()
        {
            // The listener's callbacks are voided first, so that none of them meets an object that
            // is being taken apart.
            m_alive.ResetCallbacks();
            if (m_gate)
            {
                // No verdict is posted after this, and none posted before it is taken: what waits for
                // one is closed unread.
                m_gate->Close();
                // From here a posted verdict or a timer of the gate finds its callback void, so
                // m_gate can be destroyed below although those handlers use it unchecked.
                m_gateAlive.ResetCallbacks();
            }
            // If the back-off still has a record to give, it is written now, as no timer will run
            // to do it later.
            if (const auto record = m_backoff.Finish(Utils::SteadyNowMs()))
            {
                LogAcceptRecord(*record);
            }
            m_gate.reset();  // the check's records end
        }

        // May be called again: the former listener is taken down first, with its wait, its retry
        // and its record timer. False means that the bind failed; the other failures throw. The
        // gate and the connections in it are left as they are.
        bool Listen(const boost::asio::ip::tcp::endpoint& ep)
        {
            // Must come before the close below: closing completes the pending wait with an error,
            // which OnReadable would pass to Fail, and Fail would then close the new listener.
            m_alive.ResetCallbacks();
            m_retry.cancel();
            m_recordTimer.cancel();
            m_gatePaused = false;
            boost::system::error_code ignored;
            m_acceptor.close(ignored);

            // The descriptor is opened by hand to have SOCK_CLOEXEC from the start, which asio's
            // own open does not set.
            const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd < 0)
            {
                throw boost::system::system_error(errno, boost::system::system_category(), "open");
            }
            boost::system::error_code ec;
            m_acceptor.assign(ep.protocol(), fd, ec);
            // The acceptor owns the descriptor only once assign has succeeded; until then it is
            // ours to close.
            if (ec)
            {
                ::close(fd);
                throw boost::system::system_error(ec, "open");
            }
            // Without address reuse, a port still held by old connections in TIME_WAIT can make
            // the bind fail too, not just a port with another listener.
            m_acceptor.set_option(boost::asio::socket_base::reuse_address(false), ec);
            if (ec)
            {
                throw boost::system::system_error(ec, "set_option");
            }
            m_acceptor.bind(ep, ec);
            // After a failed bind the object has no listener at all, even if an earlier Listen had
            // given it one: that was closed above.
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
            // The accept loop ends when accept4 reports EAGAIN. On a blocking descriptor that last
            // call would hold up the network thread instead.
            m_acceptor.non_blocking(true, ec);
            if (ec)
            {
                throw boost::system::system_error(ec, "non_blocking");
            }
            WaitAccept();
            return true;
        }

        // The endpoint is asked for in the throwing form, so after a failed bind, or after Fail
        // has closed the listener, this throws and gives no empty address.
        HostAddr Address() const
        {
            const auto ep = m_acceptor.local_endpoint();
            return HostAddr(ep.address(), ep.port());
        }

    private:
        // accept4 by hand: asio's accept would leave the new descriptor inheritable by children.
        void WaitAccept()
        {
            // One wait gives one wake-up. It is armed again when accept4 has said that nothing is
            // left.
            m_acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                  m_alive([this](const boost::system::error_code& ec) { OnReadable(ec); }));
        }

        // The accept loop, entered from the wait, from the retry timer and from ResumeAccepting,
        // the last two with a clear error code. With three connections waiting, three calls of
        // accept4 succeed and the fourth gives EAGAIN, which arms the wait. While the listener
        // lives, a return leaves one way back in: the wait, the retry timer or m_gatePaused.
        void OnReadable(const boost::system::error_code& ec)
        {
            if (ec)
            {
                Fail(ec);
                return;
            }
            for (;;)
            {
                // Asked before each accept and not once per wake-up, since the descriptor just
                // handed to the gate may have filled it. Connections not taken stay in the
                // listener's backlog.
                if (m_gate && m_gate->Pauses())
                {
                    // Until a verdict or the end of the check's pause makes room (ResumeAccepting).
                    m_gatePaused = true;
                    return;
                }
                // The peer's address is for the gate; Hand works from the descriptor alone.
                sockaddr_storage peer = {};
                socklen_t peerSize = sizeof peer;
                const int fd = ::accept4(m_acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                                         SOCK_CLOEXEC);
                if (fd >= 0)
                {
                    // A success between failures matters to the back-off, which counts it and may
                    // have a record due for it.
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.Accepted(Utils::SteadyNowMs());
                        WriteAcceptRecord();
                    }
                    if (m_gate)
                    {
                        // The loop does not wait for the verdict. An admitted descriptor comes
                        // back later through the admit hook, which calls Hand.
                        m_gate->Accepted(fd, peer);
                        continue;
                    }
                    if (!Hand(fd))
                    {
                        return;
                    }
                    continue;
                }
                // Copied at once, since the calls that follow may change errno.
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED)
                {
                    // Neither value says anything against the listener: a signal came in between,
                    // or a client left early. The next try needs no pause.
                    continue;
                }
                if (err == EAGAIN || err == EWOULDBLOCK)
                {
                    // With nothing waiting there may be no success for a long time, so the
                    // back-off is told here that accept got past the shortage.
                    if (m_backoff.InEpisode())
                    {
                        m_backoff.NothingWaiting();
                        WriteAcceptRecord();
                    }
                    WaitAccept();
                    return;
                }
                const boost::system::error_code sysEc(err, boost::system::system_category());
                // A shortage passes when something is freed, so the listener is kept and only the
                // loop pauses. Waiting for readability would not do: the connection that could not
                // be taken keeps the listener readable, and the loop would spin.
                if (AcceptBackoff::IsShortage(err))
                {
                    // Kept in a member because a record written later, from the record timer,
                    // still quotes it.
                    m_acceptError = Utils::LocaleStringToUnicode(sysEc.message());
                    // Failed counts this try and gives the pause before the next one in
                    // milliseconds.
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
            // One reading of the clock serves both the record and the delay computed from it.
            const std::int64_t now = Utils::SteadyNowMs();
            if (const auto record = m_backoff.Take(now))
            {
                LogAcceptRecord(*record);
            }
            const auto due = m_backoff.NextDueMs();
            // With no further record due, a timer armed earlier would only wake up for nothing.
            if (!due)
            {
                m_recordTimer.cancel();
                return;
            }
            // A due time already past must not give a negative delay: due at 5000 with now at 5200
            // would be -200 and becomes 0. Setting the expiry also cancels a wait still pending,
            // whose handler then gets an error and does nothing, so the timer does not multiply.
            m_recordTimer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, *due - now)));
            m_recordTimer.async_wait(m_alive([this](const boost::system::error_code& timerEc) {
                if (!timerEc)
                {
                    WriteAcceptRecord();
                }
            }));
        }

        // An update tells both the counts since the last record and those of the whole episode;
        // the end tells only the totals and no error text, as the error is over by then.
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
            // Shared because an asio socket cannot be copied, while NewConnection captures it by
            // value in a functor for the message thread.
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_thread.GetIoService());
            boost::system::error_code ec;
            // asio has to know the family of a descriptor it takes over, and an accepted
            // connection has that of its listener.
            socket->assign(m_acceptor.local_endpoint(ec).protocol(), fd, ec);
            // One connection that cannot be taken over is dropped alone; the true result keeps the
            // loop accepting the others.
            if (ec)
            {
                ::close(fd);
                return true;
            }
            m_notify.NewConnection(socket);
            return m_acceptor.is_open();
        }

        // Reports first, then ends the listener. With its callbacks void and the pause flag
        // cleared, neither a retry nor ResumeAccepting can start the loop on a closed acceptor.
        // m_gateAlive stays valid, so a connection still in check can yet be admitted. Only a new
        // Listen accepts again.
        void Fail(const boost::system::error_code& ec)
        {
            m_notify.ServerError(MakeError(ec));
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
            m_alive.ResetCallbacks();
            m_gatePaused = false;
        }

        // Gives the gate its ways out: posting verdicts, admitting a descriptor, logging and two
        // timers. The handlers under m_gateAlive use m_gate without a check, which holds because
        // the destructor voids that guard before it resets the gate.
        void MakeGate(const TcpPeerCheck& check)
        {
            RUV_ASSERT_MSG(check.m_root && check.m_log, "a peer check has a root and a log");
            // The two log hooks share the log itself and so do not depend on this object.
            const std::shared_ptr<OxLogV2::Log> log = check.m_log;
            PeerGate::Hooks hooks;
            hooks.post = [this](const std::vector<PeerGate::Done>& verdicts) {
                // From the check's thread; dropped once the gate is gone.
                m_thread.GetIoService().post(m_gateAlive([this, verdicts]() {
                    // The verdicts go first, since they are what can make room for ResumeAccepting
                    // to find.
                    m_gate->OnVerdicts(verdicts);
                    ResumeAccepting();
                }));
            };
            // The result of Hand is of no use here, as there is no loop to stop.
            hooks.admit = [this](int fd) { Hand(fd); };
            // The text is an argument and not the format, so braces in it are written as they
            // stand.
            hooks.info = [log](const std::string& text) { log->Add(OxLogV2::g_info, "{}", text); };
            hooks.warn = [log](const std::string& text) { log->Add(OxLogV2::g_warning, "{}", text); };
            hooks.recheckIn = [this](int ms) {
                // A new expiry cancels a recheck already set, so of two requests the later one
                // counts.
                m_recheck.expires_after(std::chrono::milliseconds(ms));
                m_recheck.async_wait(m_gateAlive([this](const boost::system::error_code& timerEc) {
                    if (!timerEc)
                    {
                        m_gate->Recheck();
                        ResumeAccepting();
                    }
                }));
            };
            hooks.recordIn = [this](std::optional<std::int64_t> ms) {
                if (!ms)
                {
                    m_checkRecordTimer.cancel();
                    return;
                }
                m_checkRecordTimer.expires_after(std::chrono::milliseconds(*ms));
                m_checkRecordTimer.async_wait(m_gateAlive([this](const boost::system::error_code& timerEc) {
                    if (!timerEc)
                    {
                        m_gate->WriteCheckRecord();
                    }
                }));
            };
            m_gate = std::make_unique<PeerGate>(check.m_root, check.m_policy, std::move(hooks), check.m_waitForRootMs,
                                                check.m_maxInCheck, check.m_check);
        }

        // Accepting goes on where the gate stopped it, once it has room; a pause of the accept
        // back-off, or a listener that failed, keeps its own course.
        void ResumeAccepting()
        {
            if (m_gatePaused && !m_gate->Pauses())
            {
                // Cleared before the loop runs, because the loop sets it again when the gate fills
                // up: with room for one and two waiting, one is taken and accepting pauses anew.
                m_gatePaused = false;
                OnReadable(boost::system::error_code());
            }
        }

        NetThread& m_thread;
        AliveCallbackExt m_alive;
        // The gate's own: a new Listen does not void its verdicts and timers.
        AliveCallbackExt m_gateAlive;
        boost::asio::ip::tcp::acceptor m_acceptor;
        // Runs after a shortage only; meanwhile no wait is armed on the listener.
        boost::asio::steady_timer m_retry;
        boost::asio::steady_timer m_recordTimer;
        boost::asio::steady_timer m_recheck;
        boost::asio::steady_timer m_checkRecordTimer;
        AcceptBackoff m_backoff;
        std::wstring m_acceptError;  // the last failed accept's
        ITcpServerImplNotify& m_notify;
        std::unique_ptr<PeerGate> m_gate;
        // Accepting stopped because the gate paused it: nothing waits on the listener meanwhile.
        bool m_gatePaused = false;
    };

    // The new socket starts reading at once, but what it delivers is queued on this message
    // thread. So a user set within NewConnection is in place before the first event runs.
    TcpSocketPtr CreateAcceptedSocket(iCore::MsgThread& thread,
                                      const std::shared_ptr<boost::asio::ip::tcp::socket>& accepted)
    {
        return std::make_shared<TcpSocket>(thread, accepted);
    }

    TcpSocketServer::TcpSocketServer(iCore::MsgThread& thread, const Utils::SafeRef<ITcpServerToUser>& user,
                                     std::optional<TcpPeerCheck> peerCheck)
        : iCore::MsgObject(thread, NotOwnedByThread), m_user(user)
    {
        NetThread& net = m_impl.Thread();
        // The lambda borrows net and the parameter peerCheck, so it has to run before this
        // constructor returns.
        m_impl.Reset([this, &net, &peerCheck]() { return new TcpServerImpl(*this, net, peerCheck); });
    }

    TcpSocketServer::~TcpSocketServer()
    {
        // The implementation goes first, since it calls back into this object; m_user is released
        // when nothing can accept any more.
        m_impl.Clear();
        m_user = Utils::SafeRef<ITcpServerToUser>();
    }

    bool TcpSocketServer::Listen(const HostAddr& addr)
    {
        RUV_ASSERT(!addr.IsEmpty() && "!addr.IsEmpty()");
        boost::asio::ip::tcp::endpoint ep;
        RUV_ASSERT_MSG(TryConvertTcpEndPoint(addr, ep), "Wrong local address");
        // The address was converted on the caller's thread, so a wrong one is met before the
        // network thread is troubled.
        return m_impl.Run([this, &ep]() { return m_impl->Listen(ep); });
    }

    HostAddr TcpSocketServer::Address() const
    {
        return m_impl.Run([this]() { return m_impl->Address(); });
    }

    void TcpSocketServer::NewConnection(std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    {
        // Only queued, so the accept loop does not wait for the user. The functor holds the
        // socket, and if it is never run the connection closes with it.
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
