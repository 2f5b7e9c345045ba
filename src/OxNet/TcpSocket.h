#pragma once

// A TCP connection held by a message object: its calls and its events stay on the owner's
// message thread, its I/O runs on the network thread (NetThread.h).
//
//     m_sock = std::make_unique<OxNet::TcpSocket>(iCore::CurrentMsgThread(), this);  // this: ITcpSocketToUser
//     m_sock->ConnectToHost(OxNet::HostAddr("127.0.0.1", port));
//     // later, on this thread: Connected, ReceiveData..., AllDataSent, or Error
//
// After Error the socket is already idle again (IsConnected false) and may connect anew from inside
// the callback. Disconnect drops every event of the connection it ends, even those queued before.
//
// Sends: the sends of one message of the owner's thread leave together once that message is done
// (a Disconnect or destruction inside it still lets them leave first), written by the owner's
// thread itself when the socket takes them at once, else by the network thread in order.
//
// Memory: at most c_maxTcpSendQueueBytes may wait to be written. A send beyond that is refused
// (SendData returns false) and is an error "Send queue overflow", code -1: every later send of that
// connection is refused too, so that the peer never reads past a gap. Reading pauses while
// c_maxTcpUndeliveredBytes received bytes wait for the owner: queued for its thread, or kept by it
// with their lease (SocketData::m_readLease); it goes on once the owner has let go of enough. So
// what a connection has read and its owner has not consumed stays below c_maxTcpReceivedBytes.
//
// Back-pressure: PauseReading(true) stops reading for the owner (UnsentBytes and AllDataSent are
// the sender's side of it; the write reports come before the owner thread's other messages, so an
// owner waiting for its backlog to come down hears of it however much it has queued). Delivery
// events already queued still arrive, and so does the one read under way when the pause came (at
// most 64 KiB); nothing more until PauseReading(false). The peer's bytes meanwhile wait in the
// system's buffers, then in the peer's own send queue. A peer's close comes behind its bytes, so a
// paused socket meets it only after the resume. So does the error of a failed write (the peer went
// away): sends are refused from then on, but what the peer had sent before is read to its end
// first, and the error is reported then:
//
//     m_sock->PauseReading(true);    // the next hop is full
//     ...
//     m_sock->PauseReading(false);   // reading goes on, in order, once the queued events leave room
//
// Thread-safety: a socket belongs to the message thread given at construction; every call and
// the destruction happen there (the destructor and a few queries block it until the network
// thread has done its part).

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>

#include "OxNet/NetThread.h"
#include "OxNet/SocketRecords.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"

namespace iCore
{
    class MsgThread;
}

namespace OxNet
{
    constexpr long c_maxTcpSendQueueBytes = 64L * 1024 * 1024;
    constexpr long c_maxTcpUndeliveredBytes = 4L * 1024 * 1024;
    // One read takes at most this much: a 64 KiB packet of the link in one delivery.
    constexpr long c_tcpReadBytes = 64L * 1024;
    // The budget and the one read under way when it was reached.
    constexpr long c_maxTcpReceivedBytes = c_maxTcpUndeliveredBytes + c_tcpReadBytes;

    class ITcpSocket : public Utils::IBasicInterface
    {
    public:
        virtual void ConnectToHost(const HostAddr& addr) = 0;
        // False when the bytes were refused: none of them will be written (see Memory above).
        virtual bool SendData(const Utils::ByteArray& data) = 0;
        virtual HostAddr LocalHostInf() const = 0;
        virtual HostAddr PeerHostInf() const = 0;
        virtual bool IsConnected() const = 0;
        virtual SocketId Id() const = 0;
        virtual void Disconnect() = 0;
    };

    class ITcpSocketToUser : public Utils::IBasicInterface
    {
    public:
        virtual void Connected(SocketId id) = 0;
        virtual void AllDataSent(SocketId id) = 0;
        // A write ended with bytes still waiting behind it: UnsentBytes has come down a step.
        // Reported where AllDataSent is, so that an owner waiting for the backlog to come down to
        // a mark sees it there even while the peer holds the rest back.
        virtual void SomeDataSent(SocketId id) { (void)id; }
        virtual void ReceiveData(SocketDataPtr data) = 0;
        virtual void Error(SocketErrorPtr error) = 0;
    };

    class TcpSocketImpl;
    class ReadBudget;

    // The connection state and the move of events to the owner's thread.
    class TcpSocketBase : public ITcpSocket, public SocketIdBase, public ITcpSocketToUser, private boost::noncopyable
    {
    public:
        enum ConnectionState
        {
            stDisc = 0,
            stGoesConn = 1,
            stConn = 2,
        };

        // "stDisc", "stGoesConn", "stConn"; another value throws RUV::NoReturnException.
        static const char* ResolveState(int state);

        TcpSocketBase(iCore::MsgThread& thread, ConnectionState state);
        ~TcpSocketBase() override;

        // ITcpSocket
        void ConnectToHost(const HostAddr& addr) override;
        // Only while connected (stConn; else a hard assertion). False when refused: beyond the
        // send queue's bound, after such a refusal, or once the network thread has met the end of
        // the connection that the owner has not heard of yet.
        bool SendData(const Utils::ByteArray& data) override;
        HostAddr LocalHostInf() const override;
        HostAddr PeerHostInf() const override;
        bool IsConnected() const override { return m_state == stConn; }
        SocketId Id() const override { return this; }
        void Disconnect() override;

        void SetUser(ITcpSocketToUser* user) { m_pObserver = user; }
        ITcpSocketToUser& User() const;

        // Whether AllDataSent and SomeDataSent reach the user (by default they do). An owner that ignores it turns
        // it off and spares its thread a wake-up after every write. Any thread. A write that ended
        // just before the report was turned on is not reported: read UnsentBytes after turning it on.
        void ReportAllDataSent(bool report) { m_reportAllDataSent.store(report); }

        // Stops (true) or resumes (false) reading from the connection, for this and every later
        // connection of the socket until resumed; see Back-pressure above. Owner's thread.
        void PauseReading(bool paused);
        bool ReadingPaused() const { return m_readingPaused; }

        // Drops every event queued so far; the state stays.
        void CleanQueue();

        ConnectionState State() const { return m_state; }

        // Bytes taken by SendData and not yet written to the connection (the system's own buffer
        // then carries them to the peer). After the connection ended: those it left unwritten.
        long UnsentBytes() const;

    protected:
        virtual void ResetImpl() = 0;
        virtual TcpSocketImpl& GetImpl() = 0;
        virtual const TcpSocketImpl& GetImpl() const = 0;

        // ITcpSocketToUser: called on the network thread, posts to the owner's thread.
        void Connected(SocketId id) override;
        void AllDataSent(SocketId id) override;
        void SomeDataSent(SocketId id) override;
        void ReceiveData(SocketDataPtr data) override;
        void Error(SocketErrorPtr error) override;

        // Destroys the event queue; a derived class calls it after its implementation is gone.
        void DropQueue();

    private:
        friend class TcpSocketImpl;
        class MsgQueue;

        // Network thread: ReceiveData that gives the bytes back to the budget once handled.
        void DeliverData(SocketDataPtr data, std::shared_ptr<ReadBudget> budget);
        // Owner's thread: the implementation's FlushSends runs after the current message, whatever
        // Disconnect or CleanQueue drop meanwhile.
        void FlushSendsLater();
        // Network or owner's thread: a write report, posted while reports are on.
        void PostWriteReport(void (ITcpSocketToUser::*report)(SocketId), SocketId id);

        void AssertState(ConnectionState expected) const;
        void ChangeState(ConnectionState state) { m_state = state; }
        void Post(std::function<void()> fn);

        ConnectionState m_state;
        // What the last connection left unwritten when it ended.
        long m_unsentAtEnd = 0;
        // The owner's pause, applied to each connection's read budget.
        bool m_readingPaused = false;
        ITcpSocketToUser* m_pObserver = nullptr;
        std::atomic<bool> m_reportAllDataSent{true};
        std::unique_ptr<MsgQueue> m_queue;
    };

    class TcpSocket : public TcpSocketBase
    {
    public:
        // A client socket, idle ("stDisc"); user may be empty and set later.
        TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user);
        // An accepted connection ("stConn", reading at once); its user must be set before the
        // owner's thread runs its next message.
        TcpSocket(iCore::MsgThread& thread, const std::shared_ptr<boost::asio::ip::tcp::socket>& accepted);
        ~TcpSocket() override;

        void SetUser(const Utils::SafeRef<ITcpSocketToUser>& user);

    protected:
        void ResetImpl() override;
        TcpSocketImpl& GetImpl() override { return *m_impl; }
        const TcpSocketImpl& GetImpl() const override { return *m_impl; }

    private:
        BlockedCreate<TcpSocketImpl> m_impl;
        Utils::SafeRef<ITcpSocketToUser> m_user;
    };

    using TcpSocketPtr = std::shared_ptr<TcpSocket>;
}  // namespace OxNet
