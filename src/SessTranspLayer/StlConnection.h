#pragma once

// The session transport layer's public face: one endpoint of a session over a lower packet
// transport, in the client or the server role.
//
// The client opens a session with cmdConnect and keeps it alive with pings; the server accepts it,
// answers and watches the pings; both carry the owner's bytes in cmdData frames and close a session
// with a disconnect exchange. Transport errors, damaged or foreign frames and time-outs end the
// session with a DiscCause; a client then starts over by itself, except after a close by the peer
// (dcDiscRemote) or by its owner (dcDiscByUser), where it waits for Connect().
//
//     StlConnectionParam param;
//     param.role = StlConnectionParam::c_roleClient;
//     param.maxPacketSize = 1600;
//     param.respTimeoutMs = 8000;
//     param.pingIntervalMs = 12000;
//     param.fragmentationTimeoutMs = 1200;
//     StlConnection conn(param, m_log, *this, *this);   // the client starts connecting at once
//     ...
//     conn.Send(bytes);                                  // dropped with a log line unless connected
//
// Threads: a connection is bound to the message thread that creates it. Every call into it, every
// call of its owner and every call of its transport's user face happens on that thread; calling
// from another thread is a hard assertion.
//
// Re-entry: ReceiveData and Disconnected run inside a transition of the connection's state
// machine. From inside them the owner may call Send, but not Connect or Disconnect (post those to
// the thread instead): the machine refuses re-entry with the hard assertion "FSM recursive!". For the
// same reason a transport never calls its user from inside its own Send.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OxMeta/OxMetaEnum.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/StatisticElement.h"

namespace OxLogV2
{
    class Log;
}

namespace Utils
{
    class Random;
}

namespace SessTranspLayer
{
    class StlConnectionImpl;

    // Why a session ended; the names appear in logs.
    //   dcTranspErr          the lower transport reported an error
    //   dcWrongHeader        a received frame did not fit the session (source id, packet number)
    //   dcBadPacket          damaged bytes arrived while connected
    //   dcPacketRecvTimeout  an unfinished frame waited too long while connected
    //   dcRspTimeout         an awaited response, or the client's pings, stayed away
    //   dcDiscRemote         the peer closed the session
    //   dcDiscByUser         the owner's Disconnect() completed
    OX_SMART_ENUM(DiscCause, dcTranspErr, dcWrongHeader, dcBadPacket, dcPacketRecvTimeout, dcRspTimeout, dcDiscRemote,
                  dcDiscByUser);

    // The parameters of a connection, copied at construction. Every field must be set; the
    // constructor refuses values no timer can run with (hard assertions).
    struct StlConnectionParam
    {
        static constexpr int c_roleServer = 0;
        static constexpr int c_roleClient = 1;

        // c_roleClient or c_roleServer.
        int role = c_roleClient;
        // Largest piece handed to the transport's Send; a longer frame goes as consecutive pieces
        // of this size, the last one shorter. At least 1.
        std::size_t maxPacketSize = 0;
        // Time allowed for cmdConnected, cmdPong and cmdDisconnected.
        std::uint32_t respTimeoutMs = 0;
        // The client's ping period. The server expects a ping within respTimeoutMs + pingIntervalMs.
        std::uint32_t pingIntervalMs = 0;
        // When set: the longest silence after a piece of an unfinished frame. While connected it
        // ends the session (dcPacketRecvTimeout); in any other state the unfinished bytes are
        // dropped without a word, so that stale bytes never block the next session's first frame.
        std::optional<std::uint32_t> fragmentationTimeoutMs;
    };

    // The owner's face of a connection. Called on the connection's thread only; in every call
    // srcId is the connection's own id (GetSrcId), never the peer's.
    class IStl2Owner : public Utils::IBasicInterface
    {
    public:
        // A session is up. Posted: it runs after the transition that opened the session, and only
        // while that session is still the current one and connected.
        virtual void Connected(SrcId srcId) = 0;
        // The payload of one cmdData frame (possibly empty), in the order the peer sent them. Runs
        // inside a transition (see the re-entry rule above).
        virtual void ReceiveData(const Utils::ByteArray& data, SrcId srcId) = 0;
        // The session ended, or an error arrived while none was up. Runs inside a transition.
        virtual void Disconnected(DiscCause cause, SrcId srcId) = 0;
    };

    // The user face of a lower transport, implemented by the connection. The transport calls it on
    // the connection's thread, never from inside its own Send.
    class IStlTransport2Owner : public Utils::IBasicInterface
    {
    public:
        // The transport can carry packets (again).
        virtual void OnConnected() = 0;
        // One received piece of the byte stream, in order. An empty piece is ignored.
        virtual void OnDataReceived(const Utils::ByteArray& data) = 0;
        // The transport failed; the text is only logged.
        virtual void OnError(const std::wstring& text) = 0;
    };

    // A lower packet transport, implemented by whoever carries the bytes. Called on the
    // connection's thread only. It must outlive the connection and must not call its user after
    // the connection is gone.
    class IStlTransport : public Utils::IBasicInterface
    {
    public:
        // Whether packets can be carried now; asked once, when a client connection is built.
        virtual bool IsConnected() const = 0;
        // Called once by the connection's constructor: from then on the transport reports to user.
        virtual void SetUser(IStlTransport2Owner& user) = 0;
        // Carries one piece of at most the maximum packet size, in order with the pieces before it.
        // No result is examined and nothing is retried.
        virtual void Send(const Utils::ByteArray& piece) = 0;
    };

    // Statistics of a connection; never reset. A plain value.
    struct StlStats
    {
        using Element = Utils::StatisticElement<int, long, unsigned int>;

        explicit StlStats(int maxPacketSize);

        // "max packet <n> bytes; sessions <n>; send <ToStr>; recv <ToStr>".
        std::string ToString() const;
        // "N/A" for an empty element, else "count <n>, total <sum>bytes, avg <avg>bytes", sum and
        // average scaled by 1024 with one decimal and a unit letter ("1.5K"; "512" below 1024).
        static std::string ToStr(const Element& element);

        int m_maxPacketSize;
        // Sessions the client opened and cmdConnects the server accepted as a session start.
        int m_sessions = 0;
        // One sample per frame sent: its whole serialised length.
        Element m_send;
        // One sample per piece the transport delivered: its length.
        Element m_recv;
    };

    // Source ids and session ids, drawn from one process-wide generator seeded with the tick count
    // at first use. Neither is ever 0, which the checks of a session's first frame rely on. Any
    // thread; the draws are serialised by a lock.
    class IdGen
    {
    public:
        // (a + 1) * (b + 1) of two draws below 2^32 - 1: 1 .. (2^32 - 1)^2.
        static SrcId GenSrcId();
        // One draw below 2^32 - 1, plus 1: 1 .. 2^32 - 1.
        static std::uint32_t GenSessionId();

        // The same formulas over a given generator (no lock).
        static SrcId DrawSrcId(Utils::Random& rnd);
        static std::uint32_t DrawSessionId(Utils::Random& rnd);
    };

    // One endpoint. Create, use and destroy it on one message thread; its owner, its transport and
    // the parent log must outlive it. A client starts connecting at construction (at once when the
    // transport is up, else when it reports OnConnected); a server waits for a cmdConnect.
    class StlConnection
    {
    public:
        StlConnection(const StlConnectionParam& param, OxLogV2::Log& parentLog, IStl2Owner& owner,
                      IStlTransport& transport);
        // Sends nothing and calls nobody.
        ~StlConnection();
        StlConnection(const StlConnection&) = delete;
        StlConnection& operator=(const StlConnection&) = delete;

        // A client that is not connecting opens a new session; anywhere else it is only logged.
        void Connect();
        // A connected session starts the disconnect exchange; anywhere else it is only logged.
        void Disconnect();
        // While connected: one cmdData frame (cut into pieces when longer than the maximum packet
        // size). Otherwise dropped with a warning, also from inside the Disconnected that ends the
        // session. No queue, no result.
        void Send(const Utils::ByteArray& data);

        // True while a session is up; false already inside the Disconnected that ends it.
        bool IsConnected() const;
        StlStats GetStats() const;
        SrcId GetSrcId() const;

        // The bytes of the cmdData frame that Send would transmit now, neither sent nor logged. It
        // takes the session's next packet number: the caller must deliver the bytes in order with
        // the connection's own frames, or the peer ends the session (dcWrongHeader). Without a
        // current session it is the hard assertion "m_currSession".
        Utils::ByteArray GetRawPacketToSend(const Utils::ByteArray& data);

    private:
        std::unique_ptr<StlConnectionImpl> m_impl;
    };
}  // namespace SessTranspLayer
