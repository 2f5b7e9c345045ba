/*
 * Carries a TCP connection between the network thread, where it is resolved, connected and read,
 * and the owner's message thread, where its events run. TcpSocketImpl does the socket work for one
 * connection; TcpSocketBase keeps the owner's state, queues the events and drops those of a
 * connection already left. Sends are first written by the owner's thread itself, and what the
 * system does not take goes to the network thread, which writes until nothing is left and then
 * gives the writing back. Received bytes are charged to a read budget until the user lets go of
 * them, so a slow user stops the reading. After an error or a disconnect a fresh implementation
 * takes the place of the old one.
 */
#include "OxNet/TcpSocket.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "OxNet/HostAddrEndPoint.h"
#include "OxNet/TcpSocketImpl.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"

namespace OxNet
{
    namespace
    {
        constexpr std::size_t c_readBufferSize = c_tcpReadBytes;
        // A read at least this large is handed on in the read buffer itself and a fresh buffer takes
        // its place; a smaller one is copied out. So a delivery waiting for the owner holds at most
        // twice its bytes, which keeps the undelivered-bytes limit a bound on memory.
        constexpr std::size_t c_handOverFrom = c_readBufferSize / 2;
        // Buffers gathered into one write at most.
        constexpr std::size_t c_maxGather = 64;

        HostAddr FromEndpoint(const boost::asio::ip::tcp::endpoint& ep)
        {
            return HostAddr(ep.address(), ep.port());
        }
    }  // namespace

    // ---- TcpSocketImpl ----------------------------------------------------------------------

    TcpSocketImpl::TcpSocketImpl(TcpSocketBase& user, SocketId id)
        : m_alive([this](const std::wstring& text) { SendErrMsgToOwner(text, -1); }),
          m_context(Platform::Thread::GetCurrentThreadID()),
          m_io(NetThread::Instance()->GetIoService()),
          m_socket(std::make_shared<boost::asio::ip::tcp::socket>(m_io)),
          m_id(id),
          m_user(user),
          m_resolver(m_io),
          m_readBuffer(c_readBufferSize)
    {
        // The budget can outlive this object, as the leases in the user's records hold it. Its
        // callback therefore has the io service by reference and reaches this object only through
        // the guarded OnResume, and it posts, so that OnResume runs on the network thread whoever
        // released the bytes.
        boost::asio::io_context& io = m_io;
        auto resume = m_alive([this]() { OnResume(); });
        m_budget = std::make_shared<ReadBudget>([&io, resume]() { boost::asio::post(io, resume); });
    }

    // The delegated constructor makes a closed socket, which the accepted one replaces. No
    // Connected is reported for it.
    TcpSocketImpl::TcpSocketImpl(TcpSocketBase& user, SocketId id, const SocketPtr& accepted)
        : TcpSocketImpl(user, id)
    {
        m_socket = accepted;
        // If the peer has gone already, OnLinkUp has reported the error and there is nothing to
        // read.
        if (OnLinkUp())
        {
            StartReceive();
        }
    }

    TcpSocketImpl::~TcpSocketImpl()
    {
        // Voided before the close, which completes the pending operations with an error. Their
        // handlers then reach nothing here, and the socket object itself lives on in their keep
        // captures until they are gone.
        m_alive.ResetCallbacks();
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }

    // Opens the descriptor by hand, so that it is close-on-exec from its first moment. Throws when
    // the system gives none.
    void TcpSocketImpl::OpenCloexec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol)
    {
        const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0)
        {
            throw boost::system::system_error(errno, boost::system::system_category(), "socket");
        }
        boost::system::error_code ec;
        socket.assign(protocol, fd, ec);
        // The socket did not take the descriptor, so it would leak if it were not closed here.
        if (ec)
        {
            ::close(fd);
            throw boost::system::system_error(ec, "assign");
        }
    }

    void TcpSocketImpl::ConnectToHost(const HostAddr& addr)
    {
        // m_context is the thread that built this object, the network thread. The owner's calls
        // have to come from another one.
        RUV_ASSERT_MSG(Platform::Thread::GetCurrentThreadID() != m_context, "!m_context.Current()");
        // An implementation serves one connection. The next one needs a fresh implementation,
        // which ResetImpl makes.
        RUV_ASSERT_MSG(m_ready.load() == 0, "!m_ready.Get()");
        boost::asio::post(m_io, m_alive([this, addr]() { OnConnectToHost(addr); }));
    }

    // Takes the bytes into the queue and returns before they are written. False means that none of
    // them was taken: the link is not up, an earlier send was refused, or the queue would exceed
    // its limit.
    bool TcpSocketImpl::SendData(const Utils::ByteArray& data)
    {
        RUV_ASSERT_MSG(Platform::Thread::GetCurrentThreadID() != m_context, "!m_context.Current()");
        if (m_ready.load() == 0 || m_sendsRefused)
        {
            return false;
        }
        const long size = static_cast<long>(data.Size());
        // Added first and compared afterwards, as the network thread lowers the same counter
        // meanwhile. With a limit of 100, say, and 90 queued, a send of 20 makes 110, is refused
        // and brought back to 90, while a send of 10 makes exactly 100 and is taken.
        if (m_queuedBytes.fetch_add(size) + size > c_maxTcpSendQueueBytes)
        {
            m_queuedBytes.fetch_sub(size);
            // The bytes after a refused send would reach the peer with a gap before them.
            m_sendsRefused = true;
            boost::asio::post(m_io, m_alive([this]() {
                SendErrMsgToOwner(L"Send queue overflow", -1);
            }));
            return false;
        }
        bool postToNet = false;
        bool flushHere = false;
        {
            std::lock_guard<std::mutex> lock(m_incomingMutex);
            m_incoming.push_back(data);
            // m_netWrites tells which thread does the writing now. The flag on either side keeps
            // one flush on its way instead of one for each send: ten sends in one message put ten
            // buffers in the queue and ask for a single flush.
            if (m_netWrites)
            {
                postToNet = !m_flushPosted;
                m_flushPosted = true;
            }
            else
            {
                flushHere = !m_ownerFlushPending;
                m_ownerFlushPending = true;
            }
        }
        // Both requests are made after the lock is released, so the other thread is not held up by
        // them.
        if (postToNet)
        {
            PostFlushToNet();
        }
        if (flushHere)
        {
            m_user.FlushSendsLater();
        }
        return true;
    }

    // The caller has set m_flushPosted under the lock before; OnSendData clears it through
    // TakeIncoming.
    void TcpSocketImpl::PostFlushToNet()
    {
        boost::asio::post(m_io, m_alive([this]() { OnSendData(); }));
    }

    // The owner's try to write what has gathered since the last flush. If the system takes it all,
    // the network thread has no part in it. Otherwise m_netWrites hands the writing over, and the
    // owner writes nothing until it is handed back, which keeps the bytes in order.
    void TcpSocketImpl::FlushSends()
    {
        bool handedOver = false;
        bool postToNet = false;
        std::size_t written = 0;
        {
            std::lock_guard<std::mutex> lock(m_incomingMutex);
            m_ownerFlushPending = false;
            // A flush may find nothing to do: the network thread took over, or Disconnect flushed
            // earlier and this is the one that was still queued.
            if (m_netWrites || m_incoming.empty())
            {
                return;
            }
            // Written under the lock, so the network thread cannot take the buffers away during
            // the call. The call does not block, so the lock is not held for long.
            written = WriteNow();
            DropWritten(written);
            if (!m_incoming.empty())
            {
                m_netWrites = true;
                handedOver = true;
                postToNet = !m_flushPosted;
                m_flushPosted = true;
            }
        }
        if (postToNet)
        {
            PostFlushToNet();
        }
        // All written gives AllDataSent, a part gives SomeDataSent. If the system took nothing
        // there is no news yet, and the network thread reports once it has written.
        if (!handedOver)
        {
            m_user.AllDataSent(m_id);
        }
        else if (written > 0)
        {
            m_user.SomeDataSent(m_id);
        }
    }

    // Writes from the front of m_incoming and returns the number of bytes taken; removing them is
    // left to DropWritten. Needs m_incomingMutex held. A hundred buffers go out as 64 and then 36,
    // if the system takes them all.
    std::size_t TcpSocketImpl::WriteNow() const
    {
        std::size_t total = 0;
        std::array<iovec, c_maxGather> iov{};
        std::size_t next = 0;
        while (next < m_incoming.size())
        {
            std::size_t count = 0;
            std::size_t batch = 0;
            for (; count < iov.size() && next + count < m_incoming.size(); ++count)
            {
                const Utils::ByteArray& data = m_incoming[next + count];
                // Only the very first buffer can be partly written. With m_frontWritten at 30 and
                // a first buffer of 100, the 70 bytes from offset 30 are sent.
                const std::size_t skip = next + count == 0 ? m_frontWritten : 0;
                // An iovec has no const form; sendmsg only reads through it.
                iov[count].iov_base = const_cast<Platform::byte*>(data.GetConstData() + skip);
                iov[count].iov_len = data.Size() - skip;
                batch += data.Size() - skip;
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            // MSG_DONTWAIT keeps the owner's thread from blocking whatever mode the descriptor is
            // in. MSG_NOSIGNAL turns the SIGPIPE for a peer that has gone into an error result.
            const ssize_t n = ::sendmsg(m_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
            {
                // Nothing was written and next is unchanged, so the same batch is gathered again.
                continue;
            }
            if (n < 0)
            {
                // Full, or failed: the network thread writes the rest, and meets the error and
                // reports it if there is one.
                break;
            }
            total += static_cast<std::size_t>(n);
            // A short write means that the system's buffer is full. The bytes are in total
            // already, and DropWritten finds the place where they end.
            if (static_cast<std::size_t>(n) < batch)
            {
                break;
            }
            next += count;
        }
        return total;
    }

    // Removes the finished buffers and remembers how far the next one got. Sizes 100, 50 and 80
    // with m_frontWritten at 30 and 130 bytes newly written give 160 from the start of the first:
    // 100 and 50 go, and m_frontWritten becomes 10.
    void TcpSocketImpl::DropWritten(std::size_t written)
    {
        // Only the new bytes are subtracted here; those in m_frontWritten were subtracted when
        // they were written.
        m_queuedBytes.fetch_sub(static_cast<long>(written));
        written += m_frontWritten;
        std::size_t done = 0;
        // With "greater or equal" a buffer written to its last byte goes as well, and so does an
        // empty one, which no later write could finish.
        while (done < m_incoming.size() && written >= m_incoming[done].Size())
        {
            written -= m_incoming[done].Size();
            ++done;
        }
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + static_cast<std::ptrdiff_t>(done));
        m_frontWritten = written;
    }

    // Blocks the owner's thread until the network thread has answered, because the asio socket
    // object is used there. An error gives a default HostAddr and no exception.
    HostAddr TcpSocketImpl::LocalHostInf() const
    {
        RUV_ASSERT_MSG(Platform::Thread::GetCurrentThreadID() != m_context, "!m_context.Current()");
        RunBlocked run;
        return run.Run([this]() {
            boost::system::error_code ec;
            const auto ep = m_socket->local_endpoint(ec);
            return ec ? HostAddr() : FromEndpoint(ep);
        });
    }

    HostAddr TcpSocketImpl::PeerHostInf() const
    {
        RUV_ASSERT_MSG(Platform::Thread::GetCurrentThreadID() != m_context, "!m_context.Current()");
        RunBlocked run;
        return run.Run([this]() {
            boost::system::error_code ec;
            const auto ep = m_socket->remote_endpoint(ec);
            return ec ? HostAddr() : FromEndpoint(ep);
        });
    }

    bool TcpSocketImpl::IsConnected() const
    {
        RUV_THROW(RUV::NoReturnException, L"No return!");
    }

    SocketId TcpSocketImpl::Id() const
    {
        RUV_THROW(RUV::NoReturnException, L"No return!");
    }

    void TcpSocketImpl::Disconnect()
    {
        RUV_ASSERT_MSG(false, "Unimplemented!");
    }

    void TcpSocketImpl::OnConnectToHost(const HostAddr& addr)
    {
        boost::asio::ip::tcp::endpoint ep;
        // A literal address needs no resolver. It becomes a result list of one entry, so that
        // connecting has the same form for both ways.
        if (TryConvertTcpEndPoint(addr, ep))
        {
            m_results = Results::create(ep, addr.Host(), std::to_string(addr.Port()));
            DoConnect(m_results.begin());
            return;
        }
        m_resolver.Resolve(addr, m_alive([this](const boost::system::error_code& ec, const Results& results) {
            OnResolve(ec, results);
        }));
    }

    void TcpSocketImpl::OnResolve(const boost::system::error_code& ec, const Results& results)
    {
        if (ec)
        {
            SendErrMsgToOwner(ec);
            return;
        }
        // DoConnect dereferences the iterator it is given, so an empty list must not reach it.
        if (results.empty())
        {
            SendErrMsgToOwner(L"Cannot resolve DNS name", -1);
            return;
        }
        // Kept as a member because OnConnected compares its iterator with the end of this list.
        m_results = results;
        DoConnect(m_results.begin());
    }

    void TcpSocketImpl::DoConnect(Results::const_iterator it)
    {
        const boost::asio::ip::tcp::endpoint ep = it->endpoint();
        // Closed at the first try, and again after a failed one, where OnConnected closes it. The
        // next address may be of the other family and needs a socket of its own kind.
        if (!m_socket->is_open())
        {
            OpenCloexec(*m_socket, ep.protocol());
        }
        m_socket->async_connect(ep, m_alive([this, it, keep = m_socket](const boost::system::error_code& ec) {
            OnConnected(ec, it);
        }));
    }

    // Tries the addresses in turn: with three of which the first two refuse, the third decides.
    // The errors of the earlier ones are not reported, only that of the last.
    void TcpSocketImpl::OnConnected(const boost::system::error_code& ec, Results::const_iterator it)
    {
        if (ec)
        {
            ++it;
            if (it == m_results.end())
            {
                SendErrMsgToOwner(ec);
                return;
            }
            boost::system::error_code closeEc;
            m_socket->close(closeEc);
            if (closeEc)
            {
                SendErrMsgToOwner(closeEc);
                return;
            }
            DoConnect(it);
            return;
        }
        if (!OnLinkUp())
        {
            return;
        }
        // Queued before the first read is started, so no data can be queued ahead of it.
        m_user.Connected(m_id);
        StartReceive();
    }

    bool TcpSocketImpl::OnLinkUp()
    {
        boost::system::error_code ec;
        // Besides giving the address, this tests whether the connection still stands: asking fails
        // when the peer is gone by now.
        const auto peer = m_socket->remote_endpoint(ec);
        if (ec)
        {
            SendErrMsgToOwner(ec);
            return false;
        }
        m_peer = FromEndpoint(peer);
        // Stored before m_ready becomes 1. The owner's thread sends once it sees m_ready, and
        // WriteNow then uses m_fd without asking the network thread.
        m_fd = m_socket->native_handle();
        m_ready = 1;
        SetNoDelay();
        return true;
    }

    // Turns off Nagle's algorithm, so that a small send does not wait for the acknowledgement of
    // the one before. A failure costs only delay and is ignored.
    void TcpSocketImpl::SetNoDelay()
    {
        boost::system::error_code ignored;
        m_socket->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }

    // Starts one read, or none while the budget is used up or the owner has paused it. Unread
    // bytes then stay with the system, and TCP's window in the end slows the peer down.
    void TcpSocketImpl::StartReceive()
    {
        // A release that comes between this question and the flag is not missed: the budget's
        // callback only posts OnResume to this same thread, so it runs after the flag is set.
        if (m_budget->StopsReading())
        {
            m_readPaused = true;
            return;
        }
        // The buffer is a member: the socket is closed on this thread before it goes, and a closed
        // socket writes into no buffer.
        m_socket->async_read_some(
            boost::asio::buffer(m_readBuffer.GetData(), m_readBuffer.Capacity()),
            m_alive([this, keep = m_socket](const boost::system::error_code& ec, std::size_t count) {
                OnDataRead(ec, count);
            }));
    }

    void TcpSocketImpl::OnResume()
    {
        // A resume may come late or twice. The flag lets the first one start a read and turns the
        // second into nothing, so two reads never share m_readBuffer.
        if (m_readPaused && !m_failed)
        {
            m_readPaused = false;
            StartReceive();
        }
    }

    void TcpSocketImpl::OnDataRead(const boost::system::error_code& ec, std::size_t count)
    {
        // The read was cancelled from our own side, which is no error of the connection.
        if (ec == boost::asio::error::operation_aborted)
        {
            return;
        }
        if (ec)
        {
            // A write failed earlier and EndWrites kept its error. That is the first cause, so it
            // is reported in place of the end or the error that the reading met.
            if (m_writeError)
            {
                SendErrMsgToOwner(m_writeError->first, m_writeError->second);
                return;
            }
            SendErrMsgToOwner(ec);
            return;
        }
        // The peer's close comes as the error eof and not as zero bytes, so an empty read is just
        // started again.
        if (count == 0)
        {
            StartReceive();
            return;
        }
        // Charged before the record is made, because the owner's thread may release the bytes
        // before this method goes on. The charge also has to stand when StartReceive asks the
        // budget below.
        m_budget->Add(static_cast<long>(count));
        m_user.DeliverData(boost::make_shared<SocketData>(m_id, m_peer, TakeReadBytes(count)), m_budget);
        StartReceive();
    }

    // With a read buffer of 64 KB, say, 10 KB received are copied and the buffer is used again,
    // while 40 KB leave in the buffer itself.
    Utils::ByteArray TcpSocketImpl::TakeReadBytes(std::size_t count)
    {
        if (count < c_handOverFrom)
        {
            return Utils::ByteArray(m_readBuffer.GetConstData(), count);
        }
        m_readBuffer.Resize(count);
        Utils::ByteArray out = std::move(m_readBuffer);
        // The old bytes now belong to the record, so the next read must have a buffer of its own.
        m_readBuffer = Utils::ByteArray(c_readBufferSize);
        return out;
    }

    // The network thread's side of the handover, run by PostFlushToNet. Without a link there is
    // nobody to write to, and the sends are thrown away with their bytes taken off the count.
    void TcpSocketImpl::OnSendData()
    {
        TakeIncoming(true);
        if (m_ready.load() == 0)
        {
            for (const Utils::ByteArray& data : m_sendQueue)
            {
                m_queuedBytes.fetch_sub(static_cast<long>(data.Size()));
            }
            // The loop subtracted whole buffers, but the start of the first was already subtracted
            // when the owner's thread wrote it. A first buffer of 100 with 30 written loses 100
            // and gets 30 back, in all the 70 that were still counted.
            m_queuedBytes.fetch_add(static_cast<long>(m_frontWritten));
            m_frontWritten = 0;
            m_sendQueue.clear();
            return;
        }
        // A write under way picks up the queue itself in OnWritten. Two async_write operations at
        // once on one socket could mix their bytes.
        if (!m_writeInFlight)
        {
            WriteQueued();
        }
    }

    // Moves the owner's sends to the network thread's queue in their order. Only a call that stems
    // from the post clears m_flushPosted, as for the call from OnWritten the post may still be on
    // its way.
    void TcpSocketImpl::TakeIncoming(bool byPost)
    {
        // The taking and the new value of m_netWrites belong under one lock. Otherwise a send
        // could come in between and wait for a flush that neither thread makes.
        std::lock_guard<std::mutex> lock(m_incomingMutex);
        if (byPost)
        {
            m_flushPosted = false;
        }
        for (Utils::ByteArray& data : m_incoming)
        {
            m_sendQueue.push_back(std::move(data));
        }
        m_incoming.clear();
        // With nothing left to write here, the owner's thread writes again itself.
        m_netWrites = m_writeInFlight || !m_sendQueue.empty();
    }

    // Gathers up to 64 sends into one write. The caller makes sure that no write is in flight,
    // since m_writing is cleared here while a running write would still use its buffers.
    void TcpSocketImpl::WriteQueued()
    {
        RUV_ASSERT_MSG(m_ready.load() == 1, "m_ready.Get()");
        std::vector<boost::asio::const_buffer> buffers;
        m_writing.clear();
        m_writingBytes = 0;
        while (!m_sendQueue.empty() && m_writing.size() < c_maxGather)
        {
            m_writing.push_back(std::move(m_sendQueue.front()));
            m_sendQueue.pop_front();
            const Utils::ByteArray& data = m_writing.back();
            // The owner's thread wrote the start of the first send before it handed the rest here.
            const std::size_t skip = m_writing.size() == 1 ? m_frontWritten : 0;
            buffers.emplace_back(data.GetConstData() + skip, data.Size() - skip);
            m_writingBytes += data.Size() - skip;
        }
        // The skip belongs to the one buffer just gathered; the next batch begins with an
        // untouched one.
        m_frontWritten = 0;
        m_writeInFlight = true;
        // The buffers are members, kept as the read buffer is.
        boost::asio::async_write(
            *m_socket, buffers,
            m_alive([this, keep = m_socket](const boost::system::error_code& ec, std::size_t count) {
                OnWritten(ec, count);
            }));
    }

    void TcpSocketImpl::OnWritten(const boost::system::error_code& ec, std::size_t count)
    {
        if (ec)
        {
            // m_writingBytes stays in the count of queued bytes, so the batch that failed is part
            // of what UnsentBytes tells, as a whole.
            EndWrites(Utils::LocaleStringToUnicode(ec.message()), ec.value());
            return;
        }
        // The batch without the part the owner's thread wrote, so nothing is subtracted twice.
        const std::size_t bytes = m_writingBytes;
        m_queuedBytes.fetch_sub(static_cast<long>(bytes));
        m_writing.clear();
        if (count != bytes)
        {
            EndWrites(L"Cannot send all data", -1);
            return;
        }
        // What came meanwhile goes out with this turn; the post that brings it finds nothing left.
        m_writeInFlight = false;
        TakeIncoming(false);
        if (!m_sendQueue.empty())
        {
            // The next write is started before the owner hears of the room, so the connection does
            // not idle meanwhile.
            WriteQueued();
            m_user.SomeDataSent(m_id);
            return;
        }
        m_user.AllDataSent(m_id);
    }

    // Unlike SendErrMsgToOwner this neither reports nor voids the callbacks, so the reading goes
    // on. If the budget has paused it, the error waits as well, until enough bytes are released.
    void TcpSocketImpl::EndWrites(const std::wstring& text, int code)
    {
        // The peer has gone, or shut its side, after sending what the system has received for us
        // and the reading has not reached yet: that is read to the end of the peer's stream (a
        // read error or its close), and the error is reported then. No send is taken meanwhile.
        m_ready = 0;
        m_writeInFlight = false;
        m_writing.clear();
        m_writeError = std::make_pair(text, code);
    }

    void TcpSocketImpl::SendErrMsgToOwner(const boost::system::error_code& ec)
    {
        SendErrMsgToOwner(Utils::LocaleStringToUnicode(ec.message()), ec.value());
    }

    // Errors reach the owner through here, at most once per implementation, as m_failed stops a
    // second one. With the callbacks voided at the end, the pending handlers do nothing more. The
    // socket stays open until the owner's thread runs the error and its Disconnect replaces this
    // object.
    void TcpSocketImpl::SendErrMsgToOwner(const std::wstring& text, int code)
    {
        if (m_failed)
        {
            return;
        }
        m_failed = true;
        m_ready = 0;
        m_user.Error(boost::make_shared<SocketError>(m_id, text, code));
        m_alive.ResetCallbacks();
    }

    // ---- TcpSocketBase ----------------------------------------------------------------------

    // Runs the events of one socket on the owner's thread, dropping those of a connection the owner
    // has left since they were queued.
    class TcpSocketBase::MsgQueue : public iCore::MsgObject
    {
    public:
        explicit MsgQueue(iCore::MsgThread& thread) : iCore::MsgObject(thread, NotOwnedByThread) {}

        void Put(std::function<void()> fn) { PutFunctor(OfThisGeneration(std::move(fn))); }

        // Before the thread's ordinary messages (iCore::MsgThread::PutMsgUrgent): for what must
        // not wait behind the data the connection has received.
        void PutUrgent(std::function<void()> fn) { PutFunctorUrgent(OfThisGeneration(std::move(fn))); }

        // Runs whatever generation comes, urgently.
        template <class F>
        void PutAlwaysUrgent(F&& fn)
        {
            PutFunctorUrgent(std::forward<F>(fn));
        }

        // The events queued so far are not taken out of the queue: they still come up, compare
        // their generation and do nothing.
        void NextGeneration() { m_generation.fetch_add(1); }

    private:
        std::function<void()> OfThisGeneration(std::function<void()> fn)
        {
            // The number is read once when the event is queued and again when it runs. An event
            // queued in generation 4 that finds 5 after a Disconnect is dropped.
            return [this, generation = m_generation.load(), fn = std::move(fn)]() {
                if (generation == m_generation.load())
                {
                    fn();
                }
            };
        }

        // Atomic because the network thread reads it when it queues an event, while the owner's
        // calls raise it.
        std::atomic<int> m_generation{0};
    };

    const char* TcpSocketBase::ResolveState(int state)
    {
        switch (state)
        {
        case stDisc:
            return "stDisc";
        case stGoesConn:
            return "stGoesConn";
        case stConn:
            return "stConn";
        default:
            break;
        }
        RUV_THROW(RUV::NoReturnException, L"No return!");
    }

    TcpSocketBase::TcpSocketBase(iCore::MsgThread& thread, ConnectionState state)
        : m_state(state), m_queue(std::make_unique<MsgQueue>(thread))
    {
    }

    TcpSocketBase::~TcpSocketBase() = default;

    void TcpSocketBase::DropQueue()
    {
        m_queue.reset();
    }

    // An accepted socket has no user until SetUser is called, so an event that runs before that
    // ends in this assertion.
    ITcpSocketToUser& TcpSocketBase::User() const
    {
        RUV_ASSERT(m_pObserver != nullptr && "m_pObserver != 0");
        return *m_pObserver;
    }

    void TcpSocketBase::AssertState(ConnectionState expected) const
    {
        if (m_state != expected)
        {
            RUV_ASSERT_MSG(false, std::string("Wrong state. Expected ") + ResolveState(expected) + " Current " +
                                      ResolveState(m_state));
        }
    }

    void TcpSocketBase::ConnectToHost(const HostAddr& addr)
    {
        // A connect still under way is given up, so the owner can simply call again with another
        // address. On a connected socket the assertion below fails instead.
        if (m_state == stGoesConn)
        {
            Disconnect();
        }
        AssertState(stDisc);
        ChangeState(stGoesConn);
        GetImpl().ConnectToHost(addr);
    }

    bool TcpSocketBase::SendData(const Utils::ByteArray& data)
    {
        AssertState(stConn);
        return GetImpl().SendData(data);
    }

    // The wish is also kept here because the budget belongs to one implementation; Disconnect
    // passes it on to the next one.
    void TcpSocketBase::PauseReading(bool paused)
    {
        m_readingPaused = paused;
        GetImpl().Budget()->SetPaused(paused);
    }

    HostAddr TcpSocketBase::LocalHostInf() const
    {
        AssertState(stConn);
        return GetImpl().LocalHostInf();
    }

    HostAddr TcpSocketBase::PeerHostInf() const
    {
        AssertState(stConn);
        return GetImpl().PeerHostInf();
    }

    void TcpSocketBase::Disconnect()
    {
        if (m_state == stDisc)
        {
            return;
        }
        ChangeState(stDisc);
        // Sends of this message still waiting for the end of it get their one try, as every send
        // has before the connection closes.
        GetImpl().FlushSends();
        // Read after the last try to write and before the reset, which replaces the implementation
        // and its count.
        m_unsentAtEnd = GetImpl().QueuedBytes();
        ResetImpl();
        GetImpl().Budget()->SetPaused(m_readingPaused);
        // Raised after the reset, when the old implementation can queue nothing more, so that
        // whatever it queued up to its end is dropped. Raised earlier, a late event of the old
        // connection would count as one of the next.
        m_queue->NextGeneration();
    }

    // Once disconnected, the count of the implementation in place is that of a new one, so the
    // number saved by Disconnect is given.
    long TcpSocketBase::UnsentBytes() const { return m_state == stDisc ? m_unsentAtEnd : GetImpl().QueuedBytes(); }

    // Drops the events queued so far but leaves the connection as it is; later events are
    // delivered.
    void TcpSocketBase::CleanQueue()
    {
        m_queue->NextGeneration();
    }

    void TcpSocketBase::Post(std::function<void()> fn)
    {
        m_queue->Put(std::move(fn));
    }

    void TcpSocketBase::FlushSendsLater()
    {
        // Right after the sending message, however much waits on the thread. The implementation
        // then may be a newer one, with nothing to write.
        m_queue->PutAlwaysUrgent([this]() { GetImpl().FlushSends(); });
    }

    // The state changes on the owner's thread just before the user is told, so the user may send
    // from within its Connected.
    void TcpSocketBase::Connected(SocketId id)
    {
        Post([this, id]() {
            AssertState(stGoesConn);
            ChangeState(stConn);
            User().Connected(id);
        });
    }

    void TcpSocketBase::AllDataSent(SocketId id) { PostWriteReport(&ITcpSocketToUser::AllDataSent, id); }

    void TcpSocketBase::SomeDataSent(SocketId id) { PostWriteReport(&ITcpSocketToUser::SomeDataSent, id); }

    void TcpSocketBase::PostWriteReport(void (ITcpSocketToUser::*report)(SocketId), SocketId id)
    {
        // Asked already on the calling thread, so that writes cost no event while reports are
        // switched off.
        if (!m_reportAllDataSent.load())
        {
            return;
        }
        // An owner waiting for room must hear of it now, not behind the received data queued
        // meanwhile: relaying those may take long, and wait for this very room.
        m_queue->PutUrgent([this, report, id]() {
            if (m_state == stConn)
            {
                (User().*report)(id);
            }
        });
    }

    void TcpSocketBase::ReceiveData(SocketDataPtr data)
    {
        Post([this, data]() {
            AssertState(stConn);
            User().ReceiveData(data);
        });
    }

    void TcpSocketBase::DeliverData(SocketDataPtr data, std::shared_ptr<ReadBudget> budget)
    {
        // The bytes go back to the budget once the event has run or was dropped and the user
        // keeps no lease of them, once: made in place, as a copy would give them back twice.
        class Release
        {
        public:
            Release(std::shared_ptr<ReadBudget> budget, long bytes) : m_budget(std::move(budget)), m_bytes(bytes) {}
            Release(const Release&) = delete;
            Release& operator=(const Release&) = delete;
            ~Release() { m_budget->Release(m_bytes); }

        private:
            const std::shared_ptr<ReadBudget> m_budget;
            const long m_bytes;
        };
        // The lease sits in the record and the functor shares the record, so a functor dropped
        // unrun gives the bytes back just as one that ran. A read of 1000 bytes adds 1000 in
        // OnDataRead and releases the same 1000 here.
        data->m_readLease = std::make_shared<Release>(std::move(budget), static_cast<long>(data->m_data.Size()));
        Post([this, data]() {
            AssertState(stConn);
            User().ReceiveData(data);
        });
    }

    void TcpSocketBase::Error(SocketErrorPtr error)
    {
        Post([this, error]() {
            // An error of a connection already left does not come this far, as Disconnect raised
            // the generation. Being in stDisc here breaks that rule.
            if (m_state == stDisc)
            {
                RUV_ASSERT_MSG(false, std::string("Wrong state. Current ") + ResolveState(stDisc));
            }
            // Done before the user is told, so the user finds the socket in stDisc and can connect
            // again from within Error.
            Disconnect();
            User().Error(error);
        });
    }

    // ---- TcpSocket --------------------------------------------------------------------------

    TcpSocket::TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user)
        : TcpSocketBase(thread, stDisc)
    {
        // The same object is passed twice, as the receiver of the events and as the identity that
        // the records carry.
        m_impl.Reset([this]() { return new TcpSocketImpl(*this, this); });
        if (!user.IsEmpty())
        {
            SetUser(user);
        }
    }

    TcpSocket::TcpSocket(iCore::MsgThread& thread, const std::shared_ptr<boost::asio::ip::tcp::socket>& accepted)
        : TcpSocketBase(thread, stConn)
    {
        // The base starts in stConn because no Connected event will come to change the state; data
        // events assert it.
        m_impl.Reset([this, &accepted]() { return new TcpSocketImpl(*this, this, accepted); });
    }

    TcpSocket::~TcpSocket()
    {
        m_user = Utils::SafeRef<ITcpSocketToUser>();
        try
        {
            if (!m_impl.IsEmpty())
            {
                m_impl->FlushSends();  // as in Disconnect
            }
        }
        catch (...)
        {
            // Out of memory for the rest of a partly written send: it is lost with the connection.
        }
        // The implementation goes before the queue, since its handlers on the network thread put
        // their events there until it is gone.
        m_impl.Clear();
        DropQueue();
    }

    void TcpSocket::SetUser(const Utils::SafeRef<ITcpSocketToUser>& user)
    {
        RUV_ASSERT(!user.IsEmpty());
        // The reference is kept here, while the base gets the plain pointer that User() hands to
        // the events.
        m_user = user;
        TcpSocketBase::SetUser(user.Get());
    }

    // Ends the connection, as the old implementation closes its socket in its destructor. The new
    // one starts with its own budget, counters and flags, so a refused send of the old connection
    // does not block the next.
    void TcpSocket::ResetImpl()
    {
        m_impl.Reset([this]() { return new TcpSocketImpl(*this, this); });
    }
}  // namespace OxNet
