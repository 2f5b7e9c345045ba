#pragma once

// The engine behind StlConnection; private to this module (owners use StlConnection).
//
// One table-driven state machine per role, one record for the session in progress, one session
// environment (keep-alive timer, response timers, frame reader) for all sessions of the
// connection, and the fragmentation timer. Everything runs on the connection's message thread and
// nothing is locked.
//
// Events raised inside a transition are posted (AsyncFsmEvent), never fed at once: the machine
// refuses re-entry. Events raised outside a transition (a received frame, a timer) are fed at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "OxMeta/OxMetaEnum.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/ByteArray.h"
#include "Utils/DropTally.h"
#include "Utils/Fsm.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace SessTranspLayer
{
    // The states; the names appear in logs.
    OX_SMART_ENUM(St, stInitialCli, stInitialSrv, stWaitConnected, stConnected, stWaitDisc, stWaitTranspCli);

    // The machine's events. Their log text is the class name ("EvPing"), except EvErr's.
    class EvBase : public Utils::FsmBaseEvent
    {
    };
    // Local connect command (Connect(), the transport is up, or a client restarting).
    class EvConnectCmd : public EvBase
    {
    };
    // A client waits for its transport.
    class EvWaitTranspCmd : public EvBase
    {
    };
    class EvConnectPackCmd : public EvBase
    {
    };
    class EvConnected : public EvBase
    {
    };
    // Local disconnect command.
    class EvDiscUserCmd : public EvBase
    {
    };
    class EvDiscPackCmd : public EvBase
    {
    };
    // cmdDisconnected received; the name is part of the log format.
    class EvDisconected : public EvBase
    {
    };
    class EvPing : public EvBase
    {
    };
    class EvPong : public EvBase
    {
    };
    class EvRxData : public EvBase
    {
    public:
        explicit EvRxData(const Utils::ByteArray& data) : m_data(data) {}
        Utils::ByteArray m_data;
    };
    class EvErr : public EvBase
    {
    public:
        explicit EvErr(DiscCause::Value cause) : m_cause(cause) {}
        // "EvErr cause: <cause name>".
        std::wstring ToLogString() const override;
        DiscCause::Value m_cause;
    };

    class StlConnectionImpl : public IStlTransport2Owner, public iCore::MsgObject
    {
    public:
        // On the message thread that will own the connection. Registers with the transport; a
        // client posts its first step (connect, or wait for the transport).
        StlConnectionImpl(const StlConnectionParam& param, OxLogV2::Log& parentLog, IStl2Owner& owner,
                          IStlTransport& transport);
        ~StlConnectionImpl() override;

        bool IsConnected() const;
        void Connect();
        void Disconnect();
        void Send(const Utils::ByteArray& data);
        // The next frame of the current session ("m_currSession"), consuming its packet number;
        // with log set, "Tx: ..." on the packet tag.
        Utils::ByteArray GetRawPacketToSend(const Utils::ByteArray& data, StlCmd::Value cmd, bool log);
        // Fixed at construction: no thread check.
        SrcId GetSrcId() const { return m_srcId; }
        StlStats GetStats() const;

        // IStlTransport2Owner
        void OnConnected() override;
        void OnDataReceived(const Utils::ByteArray& data) override;
        void OnError(const std::wstring& text) override;

    private:
        using Fsm = Utils::Fsm<EvBase, St::Value>;

        struct Session
        {
            // Tells sessions apart within this connection (session ids may repeat); from 1 on.
            std::uint64_t m_serial = 0;
            std::uint32_t m_sessionId = 0;
            std::uint16_t m_txNum = 0;
            std::uint16_t m_rxNum = 0;
            SrcId m_dstSrcId = 0;
        };

        // What all sessions of the connection share: the timers and the frame reader.
        class SessionEnv
        {
        public:
            SessionEnv(iCore::MsgThread& thread, std::uint32_t respTimeoutMs);

            // For a request command, (re)starts the one-shot timer of its response; otherwise nothing.
            void SetRspTimer(StlCmd::Value cmd, const boost::function<void()>& onTimeout);
            // Stops the response timer keyed by cmd, if any.
            void ResetRspTimer(StlCmd::Value cmd);
            // The keep-alive timer and every response timer.
            void StopTimers();

            iCore::MsgTimerEx& KeepAlive() { return m_keepAlive; }
            StlPacketSerializer& Reader() { return m_reader; }

        private:
            std::uint32_t m_respTimeoutMs;
            iCore::MsgTimerEx m_keepAlive;
            std::map<StlCmd::Value, StlCmd::Value> m_reqToRsp;
            std::map<StlCmd::Value, std::unique_ptr<iCore::MsgTimerEx>> m_rspTimers;
            StlPacketSerializer m_reader;
        };

        bool IsClientMode() const { return m_param.role == StlConnectionParam::c_roleClient; }
        // stConnected with its session still current.
        bool IsSessionUp() const;
        St::Value State() const { return m_fsm->GetState(); }
        static std::string StateName(St::Value state);

        void InitFsm();
        void FsmNoEvent(const EvBase& ev);
        void FsmChangeState(St::Value from, St::Value to);
        void LogEvent(const EvBase& ev);
        void LogAndFeed(const EvBase& ev);
        void AsyncFsmEvent(const std::shared_ptr<EvBase>& ev);
        void AsyncNotifyConnected();

        void SendCmd(StlCmd::Value cmd, const Utils::ByteArray& data);
        void SegSend2Transport(const Utils::ByteArray& frame);
        void CloseSessionImpl(DiscCause::Value cause);
        Session& OpenSession(std::uint32_t sessionId);

        // Actions of the tables.
        void StartCliSession();
        void CliConnected();
        void CliStartPing();
        void SrvConnected();
        void SrvSendPong_UpdateTimeout();
        void SrvStartWatchPingRx();
        void BeginDiscFlow();
        void DiscByRemote();
        void CorrectCloseSession();
        void ProcessRxData(const EvRxData& ev);
        void CloseSession(const EvErr& ev);
        void CliRestartOrRetrySession(const EvErr& ev);

        // Receive path.
        void DrainReader();
        void UpdateFragmentationTimer();
        void FragmentationTimeout();
        void ProcessPacket(const StlPacket& packet);
        bool VerifyPacket(const StlPacket& packet);
        // A packet that came while no session is current (the frames of an ended session still on
        // their way): dropped, and written as a drop record (Utils::DropTally), not one per packet.
        void DropStalePacket(const StlPacket& packet);
        // Once a session is current again, or the connection goes: the record of the episode's end.
        void EndStaleDrops();
        // Data of the current session that came after its end began (the peer sent it before it
        // heard of the end): dropped, counted and written through a drop tally; the session's
        // total is written when it closes (EndLateData).
        void DropLateData(const EvRxData& ev);
        void EndLateData();
        // The counts' records of either tally (an episode's first drop has a text of its own).
        void LogDropCounts(const char* head, const Utils::DropTally::Record& record);
        bool CliPrcInitialPacket(const StlPacket& packet);
        bool SrvPrcInitialPacket(const StlPacket& packet);
        void Packet2Event(const StlPacket& packet);

        const StlConnectionParam m_param;
        const SrcId m_srcId;
        IStl2Owner& m_owner;
        IStlTransport& m_transport;
        StlStats m_stats;

        OxLogV2::Log m_log;
        const OxLogV2::Tag m_tagPacket;
        const OxLogV2::Tag m_tagState;
        const OxLogV2::Tag m_tagFsmEv;
        const OxLogV2::Tag m_tagFsmWarning;
        const OxLogV2::Tag m_tagFsmErr;

        std::unique_ptr<Fsm> m_fsm;
        std::unique_ptr<Session> m_currSession;
        std::uint64_t m_lastSessionSerial = 0;
        // Packets dropped for want of a current session.
        Utils::DropTally m_staleDrops;
        // Data dropped because the session's end had begun.
        Utils::DropTally m_lateData;
        // Declared last: the timers go first on destruction, while everything their functions use
        // still exists.
        std::unique_ptr<SessionEnv> m_env;
        std::unique_ptr<iCore::MsgTimerEx> m_fragTimer;
    };
}  // namespace SessTranspLayer
