/*
 * Runs the client and the server role of a session as a table-driven state machine on one message
 * thread. Received pieces go into the reader, DrainReader takes frames out of it, VerifyPacket
 * holds each against the current session, and Packet2Event turns it into an event whose action
 * answers, calls the owner or ends the session. Time-outs and facade calls feed the same machine,
 * while events raised inside a transition are posted as messages. An outgoing frame takes its id
 * and number from the current session, so whatever must still be sent goes out before
 * CloseSessionImpl destroys that session.
 */
#include "SessTranspLayer/StlConnectionImpl.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/SteadyMs.h"

namespace SessTranspLayer
{
    namespace
    {
        using Utils::FsmSpecState::_AnyState_;
        using Utils::FsmSpecState::_DynamicState_;
        using Utils::FsmSpecState::_SameState_;

        // Timers take int intervals of 1 .. c_maxTimerIntervalMs; the parameters are checked against
        // that range once, at construction, so that no timer start can throw later inside a
        // transition or a timer callback.
        constexpr std::uint64_t c_stlMaxTimerMs = iCore::detail::c_maxTimerIntervalMs;

        bool StlTimerMsValid(std::uint64_t ms)
        {
            return ms >= 1 && ms <= c_stlMaxTimerMs;
        }

        // Returns its argument so that the checks can run in the constructor's initialiser list,
        // while the parameters are being copied.
        const StlConnectionParam& StlCheckedParam(const StlConnectionParam& p)
        {
            RUV_ASSERT(p.role == StlConnectionParam::c_roleClient || p.role == StlConnectionParam::c_roleServer);
            // With a size of 0 the cutting loop in SegSend2Transport would never advance.
            RUV_ASSERT(p.maxPacketSize >= 1);
            RUV_ASSERT(StlTimerMsValid(p.respTimeoutMs));
            RUV_ASSERT(StlTimerMsValid(p.pingIntervalMs));
            // Two values can each be in range while their sum is not. The server's ping watch runs
            // for the sum, so it is checked too, widened to 64 bits before the addition.
            RUV_ASSERT(StlTimerMsValid(std::uint64_t{p.respTimeoutMs} + p.pingIntervalMs));
            RUV_ASSERT(!p.fragmentationTimeoutMs || StlTimerMsValid(*p.fragmentationTimeoutMs));
            return p;
        }

        // A length as a statistics sample (the samples are int).
        int StlStatSample(std::size_t size)
        {
            // Clamped before the cast: a length above the int maximum could otherwise turn into a
            // negative sample.
            return static_cast<int>(std::min<std::size_t>(size, static_cast<std::size_t>(std::numeric_limits<int>::max())));
        }
    }  // namespace

    std::wstring EvErr::ToLogString() const
    {
        const std::string name = DiscCause(m_cause).ToString();
        // Widening char by char is enough here because the cause names are plain ASCII
        // identifiers.
        return fmt::format(L"EvErr cause: {}", std::wstring(name.begin(), name.end()));
    }

    // ------------------------------------------------------------------------ session environment

    StlConnectionImpl::SessionEnv::SessionEnv(iCore::MsgThread& thread, std::uint32_t respTimeoutMs)
        : m_respTimeoutMs(respTimeoutMs), m_keepAlive(thread)
    {
        // Each request with the response that must follow it. A command that is not on the left
        // side here is sent without waiting for an answer.
        const std::pair<StlCmd::Value, StlCmd::Value> pairs[] = {
            {StlCmd::cmdConnect, StlCmd::cmdConnected},
            {StlCmd::cmdPing, StlCmd::cmdPong},
            {StlCmd::cmdDisc, StlCmd::cmdDisconnected},
        };
        for (const auto& pair : pairs)
        {
            m_reqToRsp[pair.first] = pair.second;
            // Timers are keyed by the response, not the request, so that a received command can be
            // looked up directly in ResetRspTimer.
            m_rspTimers[pair.second] = std::make_unique<iCore::MsgTimerEx>(thread);
        }
    }

    // Called for every command sent. cmdData and the responses themselves have no entry in the
    // table and start nothing.
    void StlConnectionImpl::SessionEnv::SetRspTimer(StlCmd::Value cmd, const boost::function<void()>& onTimeout)
    {
        const auto request = m_reqToRsp.find(cmd);
        if (request == m_reqToRsp.end())
        {
            return;
        }
        // The lookup cannot fail: the constructor fills both maps from the same pairs.
        m_rspTimers.at(request->second)->Start(onTimeout, static_cast<int>(m_respTimeoutMs), false);
    }

    // Called with every verified command received. One that answers no request, such as cmdData or
    // cmdPing, finds no timer and changes nothing.
    void StlConnectionImpl::SessionEnv::ResetRspTimer(StlCmd::Value cmd)
    {
        const auto timer = m_rspTimers.find(cmd);
        if (timer != m_rspTimers.end())
        {
            timer->second->Stop();
        }
    }

    // Stops the timers but keeps the objects, since this environment serves all sessions of the
    // connection, one after another.
    void StlConnectionImpl::SessionEnv::StopTimers()
    {
        m_keepAlive.Stop();
        for (auto& timer : m_rspTimers)
        {
            timer.second->Stop();
        }
    }

    // ------------------------------------------------------------------------ construction

    StlConnectionImpl::StlConnectionImpl(const StlConnectionParam& param, OxLogV2::Log& parentLog, IStl2Owner& owner,
                                         IStlTransport& transport)
        : m_param(StlCheckedParam(param)),
          m_srcId(IdGen::GenSrcId()),
          m_owner(owner),
          m_transport(transport),
          m_stats(StlStatSample(param.maxPacketSize)),
          m_log(parentLog, param.role == StlConnectionParam::c_roleClient ? "StlClient" : "StlServer"),
          m_tagPacket("packet", OxLogV2::KnownLogLevel::User),
          m_tagState("state", OxLogV2::KnownLogLevel::User),
          m_tagFsmEv("FsmEv", OxLogV2::KnownLogLevel::User),
          m_tagFsmWarning("FsmWarning", OxLogV2::KnownLogLevel::User),
          m_tagFsmErr("FsmErr", OxLogV2::KnownLogLevel::User)
    {
        m_fsm = std::make_unique<Fsm>(
            IsClientMode() ? St::stInitialCli : St::stInitialSrv, false, [this](const EvBase& ev) { FsmNoEvent(ev); },
            [this](St::Value from, St::Value to) { FsmChangeState(from, to); });
        m_env = std::make_unique<SessionEnv>(getMsgThread(), m_param.respTimeoutMs);
        m_fragTimer = std::make_unique<iCore::MsgTimerEx>(getMsgThread());
        // The reader and the timers must exist by now, because the transport may report to this
        // object from this call on.
        m_transport.SetUser(*this);
        InitFsm();
        m_log.Add(OxLogV2::g_info, "SrcId = {}", m_srcId);
        if (IsClientMode())
        {
            // The first event is posted, not fed, so the constructor returns before any cmdConnect
            // is sent. Without a transport the client parks in stWaitTranspCli until OnConnected
            // posts the connect command.
            if (m_transport.IsConnected())
            {
                AsyncFsmEvent(std::make_shared<EvConnectCmd>());
            }
            else
            {
                AsyncFsmEvent(std::make_shared<EvWaitTranspCmd>());
            }
        }
    }

    StlConnectionImpl::~StlConnectionImpl()
    {
        CheckContext();
        // Timers first (declaration order does the same): none may fire into a half-destroyed
        // connection. Events and notifications still queued are discarded with this message object.
        m_fragTimer.reset();
        m_env.reset();
        // Episodes of dropped frames still running get their closing count into the log here. Both
        // calls use only the tallies and the log, so they can follow the release of the
        // environment.
        EndStaleDrops();
        EndLateData();
    }

    // Fills the transition table of this endpoint's role; an event without a row for the current
    // state ends in FsmNoEvent. An ordinary client session runs stInitialCli, stWaitConnected,
    // stConnected, stWaitDisc and back to stInitialCli. Actions run before the machine takes the
    // new state, so State() inside an action still gives the old one.
    void StlConnectionImpl::InitFsm()
    {
        if (IsClientMode())
        {
            m_fsm->Add<EvConnectCmd>(St::stInitialCli, St::stWaitConnected, [this] { StartCliSession(); });
            m_fsm->Add<EvWaitTranspCmd>(St::stInitialCli, St::stWaitTranspCli, [] {});
            m_fsm->Add<EvConnectCmd>(St::stWaitTranspCli, St::stWaitConnected, [this] { StartCliSession(); });
            m_fsm->Add<EvConnected>(St::stWaitConnected, St::stConnected, [this] { CliConnected(); });
            // Nothing is left to do for a pong, since ProcessPacket has already stopped its timer.
            // The row keeps each pong from being logged as an event without a transition.
            m_fsm->Add<EvPong>(St::stConnected, _SameState_, [] {});
            m_fsm->Add<EvDiscUserCmd>(St::stConnected, St::stWaitDisc, [this] { BeginDiscFlow(); });
            m_fsm->Add<EvDiscPackCmd>(St::stConnected, St::stInitialCli, [this] { DiscByRemote(); });
            m_fsm->Add<EvRxData>(St::stConnected, _SameState_, [this](const EvRxData& ev) { ProcessRxData(ev); });
            // The peer may go on sending data until it reads our cmdDisc. Such frames are counted
            // and dropped, not handed to the owner.
            m_fsm->Add<EvRxData>(St::stWaitDisc, _SameState_, [this](const EvRxData& ev) { DropLateData(ev); });
            m_fsm->Add<EvDisconected>(St::stWaitDisc, St::stInitialCli, [this] { CorrectCloseSession(); });
            // The action chooses the target itself: it sets stInitialCli after closing the
            // session, or leaves the state alone when it only repeats cmdConnect.
            m_fsm->Add<EvErr>(_AnyState_, _DynamicState_, [this](const EvErr& ev) { CliRestartOrRetrySession(ev); });
        }
        else
        {
            m_fsm->Add<EvConnectPackCmd>(St::stInitialSrv, St::stConnected, [this] { SrvConnected(); });
            m_fsm->Add<EvDiscPackCmd>(St::stConnected, St::stInitialSrv, [this] { DiscByRemote(); });
            m_fsm->Add<EvDiscUserCmd>(St::stConnected, St::stWaitDisc, [this] { BeginDiscFlow(); });
            m_fsm->Add<EvPing>(St::stConnected, _SameState_, [this] { SrvSendPong_UpdateTimeout(); });
            m_fsm->Add<EvRxData>(St::stConnected, _SameState_, [this](const EvRxData& ev) { ProcessRxData(ev); });
            m_fsm->Add<EvRxData>(St::stWaitDisc, _SameState_, [this](const EvRxData& ev) { DropLateData(ev); });
            m_fsm->Add<EvDisconected>(St::stWaitDisc, St::stInitialSrv, [this] { CorrectCloseSession(); });
            // Also matches in stInitialSrv, so the owner can hear Disconnected for an error that
            // arrives while no session is up.
            m_fsm->Add<EvErr>(_AnyState_, St::stInitialSrv, [this](const EvErr& ev) { CloseSession(ev); });
        }
    }

    // ------------------------------------------------------------------------ facade calls

    bool StlConnectionImpl::IsConnected() const
    {
        CheckContext();
        return IsSessionUp();
    }

    bool StlConnectionImpl::IsSessionUp() const
    {
        // While a session closes, its owner hears Disconnected before the machine leaves
        // stConnected: the session is already gone then.
        return State() == St::stConnected && m_currSession;
    }

    void StlConnectionImpl::Connect()
    {
        CheckContext();
        LogAndFeed(EvConnectCmd());
    }

    void StlConnectionImpl::Disconnect()
    {
        CheckContext();
        LogAndFeed(EvDiscUserCmd());
    }

    void StlConnectionImpl::Send(const Utils::ByteArray& data)
    {
        CheckContext();
        if (!IsSessionUp())
        {
            m_log.Add(OxLogV2::g_warning, "User try Send data in state {}. Ignore.", StateName(State()));
            return;
        }
        m_log.Add(m_tagFsmEv, "User SendData size {}", data.Size());
        SendCmd(StlCmd::cmdData, data);
    }

    Utils::ByteArray StlConnectionImpl::GetRawPacketToSend(const Utils::ByteArray& data, StlCmd::Value cmd, bool log)
    {
        CheckContext();
        RUV_ASSERT(m_currSession);
        // The number is used up by building the frame, whether or not the bytes are sent. The peer
        // compares every number with its own count, so a frame that is built and then discarded
        // leaves a gap that ends the session.
        const StlPacket packet(m_srcId, m_currSession->m_sessionId, m_currSession->m_txNum++, cmd, data);
        if (log && m_log.Active(m_tagPacket.Level()))
        {
            m_log.Add(m_tagPacket, "Tx: {}", packet.ToLogString());
        }
        return StlPacketSerializer::Serialize(packet);
    }

    StlStats StlConnectionImpl::GetStats() const
    {
        CheckContext();
        return m_stats;
    }

    // ------------------------------------------------------------------------ transport calls

    void StlConnectionImpl::OnConnected()
    {
        CheckContext();
        m_log.Add(m_tagFsmEv, "Transport connected.");
        // Opens a session from stWaitTranspCli and also from stInitialCli, where a client rests
        // after a closed session. In other client states, and in a server, the event has no row
        // and is only logged.
        AsyncFsmEvent(std::make_shared<EvConnectCmd>());
    }

    void StlConnectionImpl::OnError(const std::wstring& text)
    {
        CheckContext();
        m_log.Add(m_tagFsmEv, L"Transport OnError with cause {}", text);
        AsyncFsmEvent(std::make_shared<EvErr>(DiscCause::dcTranspErr));
    }

    void StlConnectionImpl::OnDataReceived(const Utils::ByteArray& data)
    {
        CheckContext();
        if (data.IsEmpty())
        {
            m_log.Add(m_tagFsmWarning, "Empty piece from the transport. Ignored.");
            return;
        }
        m_stats.m_recv.Add(StlStatSample(data.Size()));
        m_env->Reader().AddData(data);
        DrainReader();
        // Comes after the draining, because only then are the bytes left in the reader those of an
        // unfinished frame.
        UpdateFragmentationTimer();
    }

    // ------------------------------------------------------------------------ machine plumbing

    std::string StlConnectionImpl::StateName(St::Value state)
    {
        return St(state).ToString();
    }

    // Not necessarily a sign of trouble: CliRestartOrRetrySession, for one, relies on a posted
    // connect command ending here when it repeats cmdConnect.
    void StlConnectionImpl::FsmNoEvent(const EvBase& ev)
    {
        m_log.Add(m_tagFsmWarning, L"No transition for {} in state {}", ev.ToLogString(), StateName(State()));
    }

    void StlConnectionImpl::FsmChangeState(St::Value from, St::Value to)
    {
        // A change of state restarts the measure of an unfinished frame: its bytes stay guarded
        // (a disconnect while connected, a silent drop elsewhere) instead of waiting unwatched.
        UpdateFragmentationTimer();
        m_log.Add(m_tagState, "Change state: {}->{}", StateName(from), StateName(to));
    }

    void StlConnectionImpl::LogEvent(const EvBase& ev)
    {
        m_log.Add(m_tagFsmEv, L"{} in state {}", ev.ToLogString(), StateName(State()));
    }

    // Logs first, so that the record shows the state in which the event arrived. The event is
    // handled before this returns, so the caller must expect another state, and a session that is
    // gone or replaced, afterwards.
    void StlConnectionImpl::LogAndFeed(const EvBase& ev)
    {
        LogEvent(ev);
        m_fsm->DoEvent(ev, Utils::FsmTable(0));
    }

    // Defers an event to a later message. An action must use this instead of LogAndFeed, because
    // the machine refuses an event fed from inside a transition.
    void StlConnectionImpl::AsyncFsmEvent(const std::shared_ptr<EvBase>& ev)
    {
        // A message of this object: discarded unrun if the connection is destroyed first.
        PutFunctor([this, ev]() { LogAndFeed(*ev); });
    }

    void StlConnectionImpl::AsyncNotifyConnected()
    {
        RUV_ASSERT(m_currSession);
        // Taken by value now, since m_currSession may point to another session when the message
        // runs. The serial is counted locally, so it tells two sessions apart whatever ids they
        // carry on the wire.
        const std::uint64_t serial = m_currSession->m_serial;
        PutFunctor([this, serial]() {
            // The session may have ended, or another begun, before this runs: the owner must not
            // hear Connected for a session that it was already told is gone.
            if (!m_currSession || m_currSession->m_serial != serial || State() != St::stConnected)
            {
                m_log.Add(m_tagFsmEv, "Connected notification of an ended session dropped");
                return;
            }
            m_log.Add(OxLogV2::g_info, "Session Connected");
            m_owner.Connected(m_srcId);
        });
    }

    // ------------------------------------------------------------------------ sending and sessions

    void StlConnectionImpl::SendCmd(StlCmd::Value cmd, const Utils::ByteArray& data)
    {
        SegSend2Transport(GetRawPacketToSend(data, cmd, true));
        m_env->SetRspTimer(cmd, [this]() { LogAndFeed(EvErr(DiscCause::dcRspTimeout)); });
    }

    void StlConnectionImpl::SegSend2Transport(const Utils::ByteArray& frame)
    {
        m_stats.m_send.Add(StlStatSample(frame.Size()));
        const std::size_t max = m_param.maxPacketSize;
        if (frame.Size() <= max)
        {
            m_transport.Send(frame);
            return;
        }
        // With a maximum of 1600, a frame of 4000 bytes goes as 1600, 1600 and 800. One of 3200
        // goes as two full pieces, with no empty piece after them.
        for (std::size_t offset = 0; offset < frame.Size(); offset += max)
        {
            const std::size_t size = std::min(max, frame.Size() - offset);
            m_transport.Send(Utils::ByteArray(frame.GetConstData() + offset, size));
        }
    }

    StlConnectionImpl::Session& StlConnectionImpl::OpenSession(std::uint32_t sessionId)
    {
        m_currSession = std::make_unique<Session>();
        // DrainReader reads serial 0 as no session, so no session may ever carry 0.
        m_currSession->m_serial = ++m_lastSessionSerial;
        m_currSession->m_sessionId = sessionId;
        return *m_currSession;
    }

    // Common end of every session, in a fixed order. The timers stop first, so none fires for a
    // session that is gone, and the reader is emptied because its bytes belong to the old stream.
    // The session is destroyed before the owner is called, so IsConnected is already false inside
    // Disconnected and a Send from there is dropped. With no session up, the owner is called all
    // the same.
    void StlConnectionImpl::CloseSessionImpl(DiscCause::Value cause)
    {
        m_log.Add(OxLogV2::g_info, L"Close session: {}", DiscCause(cause).ToString());
        EndLateData();
        m_env->StopTimers();
        m_env->Reader().Reset();
        m_currSession.reset();
        m_owner.Disconnected(DiscCause(cause), m_srcId);
    }

    // ------------------------------------------------------------------------ actions

    void StlConnectionImpl::StartCliSession()
    {
        // Holds because both states that lead here, stInitialCli and stWaitTranspCli, are entered
        // only after the previous session was closed, or before the first one.
        RUV_ASSERT(!m_currSession);
        ++m_stats.m_sessions;
        // The client draws the id and the server adopts it from cmdConnect, so both sides use the
        // same one.
        const Session& session = OpenSession(IdGen::GenSessionId());
        m_log.Add(OxLogV2::g_info, "Start new session with id={}", session.m_sessionId);
        SendCmd(StlCmd::cmdConnect, Utils::ByteArray());
    }

    void StlConnectionImpl::CliConnected()
    {
        // The ended session's frames that came until this one opened, before its connect was sent
        // and while it waited for the answer: one episode, which ends here with its count.
        EndStaleDrops();
        CliStartPing();
        AsyncNotifyConnected();
    }

    // The first ping goes out one full period after the session opens. Every ping also starts the
    // wait for its cmdPong through SendCmd.
    void StlConnectionImpl::CliStartPing()
    {
        m_log.Add(m_tagFsmEv, "Start ping {}ms", m_param.pingIntervalMs);
        m_env->KeepAlive().Start(
            [this]() {
                // The ping timer stops with the session, not with the state, so pings continue in
                // stWaitDisc while the answer to cmdDisc is awaited.
                if (m_currSession)
                {
                    SendCmd(StlCmd::cmdPing, Utils::ByteArray());
                }
            },
            static_cast<int>(m_param.pingIntervalMs), true);
    }

    void StlConnectionImpl::SrvConnected()
    {
        // Must be the first frame of the server's session, because the client accepts nothing but
        // cmdConnected with packet number 0 as an opening. The owner is told by a posted call,
        // when the machine has reached stConnected and its Send is accepted.
        SendCmd(StlCmd::cmdConnected, Utils::ByteArray());
        SrvStartWatchPingRx();
        AsyncNotifyConnected();
    }

    void StlConnectionImpl::SrvSendPong_UpdateTimeout()
    {
        SendCmd(StlCmd::cmdPong, Utils::ByteArray());
        SrvStartWatchPingRx();
    }

    // Starts the wait for the next ping anew, at the opening of the session and after each ping.
    // With a response time of 8000 ms and a ping period of 12000 ms, the session ends 20000 ms
    // after the last ping. StlCheckedParam has checked the sum, so neither the addition nor the
    // cast can overflow.
    void StlConnectionImpl::SrvStartWatchPingRx()
    {
        m_env->KeepAlive().Start(
            [this]() {
                m_log.Add(m_tagFsmWarning, "RxPing timeout");
                LogAndFeed(EvErr(DiscCause::dcRspTimeout));
            },
            static_cast<int>(m_param.respTimeoutMs + m_param.pingIntervalMs), false);
    }

    // Serves two purposes. As the action of the owner's Disconnect it starts the wait for
    // cmdDisconnected. Called just before a fatal error is fed, it only tells the peer, and
    // closing the session then stops that wait.
    void StlConnectionImpl::BeginDiscFlow()
    {
        m_log.Add(m_tagFsmEv, "Begin Disc flow");
        SendCmd(StlCmd::cmdDisc, Utils::ByteArray());
    }

    void StlConnectionImpl::DiscByRemote()
    {
        // The answer goes out before the session is closed, since no frame can be built without
        // one. No connect command is posted here, so a client stays in stInitialCli until it is
        // told to connect.
        SendCmd(StlCmd::cmdDisconnected, Utils::ByteArray());
        CloseSessionImpl(DiscCause::dcDiscRemote);
    }

    void StlConnectionImpl::CorrectCloseSession()
    {
        if (State() == St::stWaitDisc)
        {
            CloseSessionImpl(DiscCause::dcDiscByUser);
        }
    }

    void StlConnectionImpl::ProcessRxData(const EvRxData& ev)
    {
        m_owner.ReceiveData(ev.m_data, m_srcId);
    }

    void StlConnectionImpl::CloseSession(const EvErr& ev)
    {
        CloseSessionImpl(ev.m_cause);
    }

    // Handles an error in any client state. An unanswered cmdConnect is repeated within the same
    // session; everything else closes the session and returns to stInitialCli. There the command
    // posted beforehand takes over: waiting for the transport after a transport error, connecting
    // at once after any other cause.
    void StlConnectionImpl::CliRestartOrRetrySession(const EvErr& ev)
    {
        RUV_ASSERT(IsClientMode());
        if (ev.m_cause == DiscCause::dcTranspErr)
        {
            // Posted, because this runs inside a transition. The command is handled after the
            // machine has been set to stInitialCli, where it has a row.
            AsyncFsmEvent(std::make_shared<EvWaitTranspCmd>());
        }
        else
        {
            AsyncFsmEvent(std::make_shared<EvConnectCmd>());
        }
        if (ev.m_cause == DiscCause::dcRspTimeout && State() == St::stWaitConnected)
        {
            // The server has not answered cmdConnect: ask again in the same session. The connect
            // command posted above finds no row in stWaitConnected and is dropped.
            m_log.Add(m_tagFsmEv, "Connection timeout. Try connect again.");
            // The repeat carries the session's next packet number. The server accepts that,
            // because SrvPrcInitialPacket starts its count from whatever number the cmdConnect
            // has.
            SendCmd(StlCmd::cmdConnect, Utils::ByteArray());
            return;
        }
        m_log.Add(m_tagFsmEv, "Restart new session. Try connect again.");
        CloseSessionImpl(ev.m_cause);
        m_fsm->SetState(St::stInitialCli);
    }

    // ------------------------------------------------------------------------ receive path

    void StlConnectionImpl::DrainReader()
    {
        // The reference stays valid even if a frame below ends the session: closing empties the
        // reader but does not replace it.
        StlPacketSerializer& reader = m_env->Reader();
        for (;;)
        {
            ParseResult result = reader.NextFrame();
            // Only a connected session ends over damaged bytes. In other states they are skipped
            // and the frame found behind them is still processed.
            if (result.m_discarded > 0 && State() == St::stConnected)
            {
                // Damage inside a session: the frame behind it (if any) and everything buffered
                // after it belong to a stream that can no longer be trusted.
                BeginDiscFlow();
                LogAndFeed(EvErr(DiscCause::dcBadPacket));
                reader.Reset();
                return;
            }
            if (!result.m_packet)
            {
                return;
            }
            const std::uint64_t serialBefore = m_currSession ? m_currSession->m_serial : 0;
            ProcessPacket(*result.m_packet);
            const std::uint64_t serialAfter = m_currSession ? m_currSession->m_serial : 0;
            // A server's cmdConnect goes from 0 to a new serial, so the loop continues and frames
            // that arrived in the same piece behind it are handled. Going from a serial to 0 means
            // the session ended, and the loop stops.
            if (serialBefore != 0 && serialAfter != serialBefore)
            {
                // The frame ended its session; what followed it belonged to that session.
                return;
            }
        }
    }

    void StlConnectionImpl::UpdateFragmentationTimer()
    {
        if (!m_param.fragmentationTimeoutMs)
        {
            return;
        }
        // Each new piece of an unfinished frame starts the full interval again, so the limit
        // applies to the silence between pieces and not to the whole frame.
        if (m_env->Reader().HasBufferedBytes())
        {
            m_fragTimer->Start([this]() { FragmentationTimeout(); }, static_cast<int>(*m_param.fragmentationTimeoutMs),
                               false);
        }
        else
        {
            m_fragTimer->Stop();
        }
    }

    void StlConnectionImpl::FragmentationTimeout()
    {
        StlPacketSerializer& reader = m_env->Reader();
        if (!reader.HasBufferedBytes())
        {
            return;
        }
        if (State() == St::stConnected)
        {
            // cmdDisc goes first because the error fed next destroys the session, and with it the
            // means to build a frame.
            BeginDiscFlow();
            LogAndFeed(EvErr(DiscCause::dcPacketRecvTimeout));
            return;
        }
        // Outside a session's connected state the bytes are stale or garbage: drop them, so that
        // they cannot swallow the next session's first frame.
        reader.Reset();
    }

    void StlConnectionImpl::ProcessPacket(const StlPacket& packet)
    {
        if (m_log.Active(m_tagPacket.Level()))
        {
            m_log.Add(m_tagPacket, "Rx: {}", packet.ToLogString());
        }
        if (!VerifyPacket(packet))
        {
            return;
        }
        // A verified frame guarantees a current session. Counting it and stopping its response
        // timer come before the event, because the event may end the session and leave the pointer
        // null.
        ++m_currSession->m_rxNum;
        m_env->ResetRspTimer(packet.m_cmd);
        Packet2Event(packet);
    }

    // True only if the frame opens a session or is the next one expected in it. On a mismatch this
    // may itself feed an error that closes the session, so after false the caller must not touch
    // m_currSession.
    bool StlConnectionImpl::VerifyPacket(const StlPacket& packet)
    {
        switch (State())
        {
        case St::stWaitConnected:
            if (packet.m_cmd != StlCmd::cmdConnected)
            {
                if (m_currSession && packet.m_sessionId != m_currSession->m_sessionId)
                {
                    // A frame of the session before this one, which its peer sent before it heard of
                    // the end (a flood's rest): dropped and counted as one without a current session.
                    DropStalePacket(packet);
                    return false;
                }
                m_log.Add(m_tagFsmWarning, "Wrong type of initial packet {}", StlCmdName(packet.m_cmd));
                return false;
            }
            return CliPrcInitialPacket(packet);
        case St::stInitialSrv:
            if (packet.m_cmd != StlCmd::cmdConnect)
            {
                return false;
            }
            ++m_stats.m_sessions;
            EndStaleDrops();
            // The id 0 stands only until SrvPrcInitialPacket copies the client's. If that refuses
            // the frame, the error it feeds closes this session again.
            OpenSession(0);
            return SrvPrcInitialPacket(packet);
        default:
            break;
        }

        // A client comes here in stInitialCli or stWaitTranspCli, for example with frames its peer
        // sent before it learned of the end.
        if (!m_currSession)
        {
            DropStalePacket(packet);
            return false;
        }
        const Session& session = *m_currSession;
        // The session id is compared first, since a leftover of another session must not be judged
        // by this session's source id and numbering. With the right id, a wrong source or number
        // is an error of this session and ends it.
        if (packet.m_sessionId != session.m_sessionId)
        {
            m_log.Add(m_tagFsmErr, "Unexpected session id {}", packet.m_sessionId);
            // A server that meets a new client's cmdConnect ends the current session, so that the
            // client's next cmdConnect opens a new one; anything else foreign is only dropped.
            if (packet.m_cmd == StlCmd::cmdConnect && !IsClientMode())
            {
                LogAndFeed(EvErr(DiscCause::dcWrongHeader));
            }
            return false;
        }
        if (packet.m_srcId != session.m_dstSrcId)
        {
            m_log.Add(m_tagFsmErr, "Unexpected source id {}", packet.m_srcId);
            LogAndFeed(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        // Both a gap and a repeat end the session: when 5 is expected, neither 4 nor 6 is
        // accepted. There is no reordering and no request to resend.
        if (packet.m_packetNum != session.m_rxNum)
        {
            m_log.Add(m_tagFsmErr, "Wrong packet num {}", packet.m_packetNum);
            LogAndFeed(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        return true;
    }

    // Every record of an episode starts with its head, so that one search finds the whole episode.
    namespace
    {
        constexpr const char* c_staleHead = "Unexpected packet without curr session. Packet ignored";
        constexpr const char* c_lateHead = "Data that came after the session began to end dropped";
    }  // namespace

    // Writes the running and closing counts of an episode. The first record is left to the
    // callers, which still have the dropped frame at hand and describe it in their own words.
    void StlConnectionImpl::LogDropCounts(const char* head, const Utils::DropTally::Record& record)
    {
        switch (record.kind)
        {
        case Utils::DropTally::Record::First:
            break;
        case Utils::DropTally::Record::Update:
            m_log.Add(OxLogV2::g_warning, "{}: {} packets, {} bytes since the last record; {} packets, {} bytes in {} ms",
                      head, record.items, record.bytes, record.episodeItems, record.episodeBytes, record.episodeMs);
            break;
        case Utils::DropTally::Record::End:
            m_log.Add(OxLogV2::g_warning, "{}: {} packets, {} bytes in all ({} ms)", head, record.episodeItems,
                      record.episodeBytes, record.episodeMs);
            break;
        }
    }

    void StlConnectionImpl::DropStalePacket(const StlPacket& packet)
    {
        // The tally decides whether this drop deserves a record; without one it is merely counted.
        // The size includes the frame header, while DropLateData counts the payload alone.
        const std::optional<Utils::DropTally::Record> record =
            m_staleDrops.Drop(Utils::SteadyNowMs(), StlPacket::c_headerSize + packet.m_data.Size());
        if (record && record->kind == Utils::DropTally::Record::First)
        {
            // The frame is turned into text for the first record only, which keeps a flood of
            // stale frames cheap.
            m_log.Add(OxLogV2::g_warning, "{}. Rx: {} State: {}", c_staleHead, packet.ToLogString(),
                      StateName(State()));
        }
        else if (record)
        {
            LogDropCounts(c_staleHead, *record);
        }
    }

    void StlConnectionImpl::EndStaleDrops()
    {
        if (const std::optional<Utils::DropTally::Record> record = m_staleDrops.Finish(Utils::SteadyNowMs()))
        {
            LogDropCounts(c_staleHead, *record);
        }
    }

    // These frames have passed VerifyPacket and taken their numbers, so the cmdDisconnected behind
    // them still matches the expected count. CloseSessionImpl ends the episode and logs its total.
    void StlConnectionImpl::DropLateData(const EvRxData& ev)
    {
        const std::optional<Utils::DropTally::Record> record = m_lateData.Drop(Utils::SteadyNowMs(), ev.m_data.Size());
        if (record && record->kind == Utils::DropTally::Record::First)
        {
            m_log.Add(OxLogV2::g_warning, "{}: one of {} bytes", c_lateHead, record->bytes);
        }
        else if (record)
        {
            LogDropCounts(c_lateHead, *record);
        }
    }

    void StlConnectionImpl::EndLateData()
    {
        if (const std::optional<Utils::DropTally::Record> record = m_lateData.Finish(Utils::SteadyNowMs()))
        {
            LogDropCounts(c_lateHead, *record);
        }
    }

    bool StlConnectionImpl::CliPrcInitialPacket(const StlPacket& packet)
    {
        // An id of 0 means unset, and IdGen never draws it. The number must be 0 because
        // cmdConnected is the first frame of the server's session.
        if (packet.m_packetNum != 0 || packet.m_sessionId == 0 || packet.m_srcId == 0)
        {
            // This cause does not lead to a repeated cmdConnect: the client closes the session and
            // begins a new one with a fresh id.
            LogAndFeed(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        RUV_ASSERT(m_currSession);
        m_log.Add(m_tagFsmEv, "Setup session: {} with dst {}", packet.m_sessionId, packet.m_srcId);
        m_currSession->m_sessionId = packet.m_sessionId;
        m_currSession->m_dstSrcId = packet.m_srcId;
        // The expected number stays 0: counted for this frame, the server's next one must be 1.
        return true;
    }

    // Binds the freshly opened session to the client that asked for it. If the cmdConnect is a
    // repeat with number 1, the expected number is set to 1 here, ProcessPacket raises it to 2,
    // and the client's next frame must carry 2.
    bool StlConnectionImpl::SrvPrcInitialPacket(const StlPacket& packet)
    {
        if (packet.m_srcId == 0)
        {
            LogAndFeed(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        RUV_ASSERT(m_currSession);
        m_log.Add(m_tagFsmEv, "Setup session: {} with dst {}", packet.m_sessionId, packet.m_srcId);
        m_currSession->m_sessionId = packet.m_sessionId;
        m_currSession->m_dstSrcId = packet.m_srcId;
        // The client numbers on from its cmdConnect, which is counted next.
        m_currSession->m_rxNum = packet.m_packetNum;
        return true;
    }

    // Feeds the event at once, so the session may be over when this returns. A known command that
    // makes no sense for the role or state, such as cmdPing at a client, finds no row and is only
    // logged.
    void StlConnectionImpl::Packet2Event(const StlPacket& packet)
    {
        switch (packet.m_cmd)
        {
        case StlCmd::cmdConnect:
            LogAndFeed(EvConnectPackCmd());
            break;
        case StlCmd::cmdConnected:
            LogAndFeed(EvConnected());
            break;
        case StlCmd::cmdDisc:
            LogAndFeed(EvDiscPackCmd());
            break;
        case StlCmd::cmdDisconnected:
            LogAndFeed(EvDisconected());
            break;
        case StlCmd::cmdPing:
            LogAndFeed(EvPing());
            break;
        case StlCmd::cmdPong:
            LogAndFeed(EvPong());
            break;
        case StlCmd::cmdData:
            LogAndFeed(EvRxData(packet.m_data));
            break;
        default:
            // A value outside the command table (nonInitialize included): it took its number and
            // means nothing more.
            break;
        }
    }
}  // namespace SessTranspLayer
