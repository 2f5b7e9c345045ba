#pragma once

// The network-thread half of a TCP connection (used by TcpSocket and the TCP server only).
//
// Built and destroyed on the network thread (BlockedCreate). Reads into one reused 64 KiB buffer and
// hands each read on as one delivery; writes in the order given, gathering what waits into one
// write, and reports each event once to its user half; after the first error it is silent until
// destroyed. Every descriptor it opens is close-on-exec and every connection has TCP_NODELAY (the
// link's packets are small and latency-bound).
//
// Sends: while the network thread has nothing left to write, the owner's thread writes to the
// socket itself, without blocking, once the message that sent is done (FlushSends: the sends of one
// message go out in one gathered write). What the socket does not take at once, and everything
// sent after it until the network thread has written it all, goes to that thread through a queue
// under a lock; the owner's thread posts there only when no earlier post is still waiting. Errors
// of a write are always met and reported by the network thread.

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "OxNet/NetThread.h"
#include "OxNet/TcpSocket.h"

namespace OxNet
{
    // Bytes received and not yet taken by the owner's thread, and the owner's pause: reading stops
    // at the limit or while paused, and the resume function (which posts to the network thread)
    // runs when the budget falls below the limit or the pause ends with the budget below it. A
    // resume that finds reading still stopped for the other reason stops it again.
    class ReadBudget
    {
    public:
        explicit ReadBudget(std::function<void()> resume) : m_resume(std::move(resume)) {}

        // Network thread, for each read handed on.
        void Add(long bytes) { m_undelivered.fetch_add(bytes); }
        // Network thread, before each read.
        bool StopsReading() const { return m_paused.load() || m_undelivered.load() >= c_maxTcpUndeliveredBytes; }
        // Owner's thread, once the bytes were handed over or dropped.
        void Release(long bytes)
        {
            const long before = m_undelivered.fetch_sub(bytes);
            if (before >= c_maxTcpUndeliveredBytes && before - bytes < c_maxTcpUndeliveredBytes)
            {
                m_resume();
            }
        }
        // Owner's thread.
        void SetPaused(bool paused)
        {
            if (m_paused.exchange(paused) && !paused && m_undelivered.load() < c_maxTcpUndeliveredBytes)
            {
                m_resume();
            }
        }

    private:
        std::atomic<long> m_undelivered{0};
        std::atomic<bool> m_paused{false};
        std::function<void()> m_resume;
    };

    class TcpSocketImpl : public ITcpSocket
    {
    public:
        using SocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;

        TcpSocketImpl(TcpSocketBase& user, SocketId id);
        TcpSocketImpl(TcpSocketBase& user, SocketId id, const SocketPtr& accepted);
        ~TcpSocketImpl() override;

        // ITcpSocket, on the owner's thread.
        void ConnectToHost(const HostAddr& addr) override;
        bool SendData(const Utils::ByteArray& data) override;
        HostAddr LocalHostInf() const override;
        HostAddr PeerHostInf() const override;
        bool IsConnected() const override;
        SocketId Id() const override;
        void Disconnect() override;

        const std::shared_ptr<ReadBudget>& Budget() const { return m_budget; }
        // Bytes taken by SendData and not yet written to the connection; any thread.
        long QueuedBytes() const { return m_queuedBytes.load(); }
        // Owner's thread, after the message that sent: writes what waits, unless the network
        // thread has bytes to write.
        void FlushSends();

        // Opens a close-on-exec TCP socket for the protocol.
        static void OpenCloexec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);

    private:
        using Results = boost::asio::ip::tcp::resolver::results_type;

        void OnConnectToHost(const HostAddr& addr);
        void OnResolve(const boost::system::error_code& ec, const Results& results);
        void DoConnect(Results::const_iterator it);
        void OnConnected(const boost::system::error_code& ec, Results::const_iterator it);
        // False after an error was reported.
        bool OnLinkUp();
        void StartReceive();
        void OnDataRead(const boost::system::error_code& ec, std::size_t count);
        // The bytes of the last read, for the owner's thread.
        Utils::ByteArray TakeReadBytes(std::size_t count);
        void PostFlushToNet();
        // Owner's thread, under the mutex: writes of the sends what the socket takes at once, and
        // returns that count; DropWritten takes it off them.
        std::size_t WriteNow() const;
        void DropWritten(std::size_t written);
        void OnSendData();
        // Moves the owner's sends to the queue here; byPost when the post of SendData runs.
        void TakeIncoming(bool byPost);
        void WriteQueued();
        void OnWritten(const boost::system::error_code& ec, std::size_t count);
        void OnResume();
        void SetNoDelay();

        // A failed write: sends end now, the error is reported once the reading has ended.
        void EndWrites(const std::wstring& text, int code);
        void SendErrMsgToOwner(const boost::system::error_code& ec);
        void SendErrMsgToOwner(const std::wstring& text, int code);

        AliveCallbackExt m_alive;
        Platform::Thread::ThreadID m_context;
        boost::asio::io_context& m_io;
        SocketPtr m_socket;
        SocketId m_id;
        TcpSocketBase& m_user;
        std::atomic<int> m_ready{0};
        InternalDnsResolver<boost::asio::ip::tcp> m_resolver;
        Results m_results;
        // The peer's address, taken once when the connection was made.
        HostAddr m_peer;
        // Written by every read; replaced when a read's bytes are handed on without a copy.
        Utils::ByteArray m_readBuffer;

        // The connection's descriptor once it is up, for the owner's direct writes; the network
        // thread closes it only when this object goes.
        int m_fd = -1;
        // Owner's thread to network thread, under the mutex: sends not yet taken, whether a post
        // will take them, and whether this thread still has bytes to write (the owner's thread
        // then queues behind them instead of writing itself).
        std::mutex m_incomingMutex;
        std::vector<Utils::ByteArray> m_incoming;
        bool m_flushPosted = false;
        bool m_netWrites = false;
        bool m_ownerFlushPending = false;
        // Owner's thread: set by a send beyond the queue's bound; every later send is refused.
        bool m_sendsRefused = false;
        // Bytes of the first send waiting (in the sends not yet taken, then in the queue) that the
        // owner's thread has written already.
        std::size_t m_frontWritten = 0;
        // Network thread: sends taken, and those of the write in flight.
        std::deque<Utils::ByteArray> m_sendQueue;
        std::vector<Utils::ByteArray> m_writing;
        std::size_t m_writingBytes = 0;
        bool m_writeInFlight = false;
        bool m_readPaused = false;
        bool m_failed = false;
        // The error of a failed write, reported when the reading ends.
        std::optional<std::pair<std::wstring, int>> m_writeError;
        std::atomic<long> m_queuedBytes{0};
        std::shared_ptr<ReadBudget> m_budget;
    };
}  // namespace OxNet
