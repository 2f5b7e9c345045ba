#include "VdiCommon/MbcAdapter.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "AppUtils/AppConfigInstance.h"
#include "MediaBridgeControl/ReceiveHold.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "RUV/ErrorsSubsystem.h"
#include "SessTranspLayer/StlConnection.h"
#include "Utils/FuncRAII.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/ChannelSendPath.h"
#include "VdiCommon/MbcAdapterSettings.h"
#include "VdiCommon/PacketLossEmulator.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace VdiCommon
{
    namespace
    {
        using MediaBridgeControl::MbcTranspState;
        using MediaBridgeControl::TranspState;
        using SessTranspLayer::DiscCause;
        using SessTranspLayer::SrcId;

        const char* const c_keyMaxPacketSize = "MbcAdapterMaxPacketSize";
        const char* const c_keyLoss = "MbcAdapterLoss";

        // How much of a refused config.ini value an Error record shows.
        constexpr std::size_t c_valueExcerpt = 64;

        std::string ValueExcerpt(const std::string& value)
        {
            return value.size() <= c_valueExcerpt ? value : value.substr(0, c_valueExcerpt) + "...";
        }

        boost::optional<std::string> ProcessRawValue(const std::string& key)
        {
            if (!AppUtils::AppConfigInstanceInitialized())
            {
                return boost::none;
            }
            return AppUtils::AppConfigInstance().GetRawValue(key);
        }

        std::string HexId(SrcId id)
        {
            return fmt::format("{0:#x}", id);
        }

        bool TimerMsValid(std::uint64_t ms)
        {
            return ms >= 1 && ms <= iCore::detail::c_maxTimerIntervalMs;
        }

        void AssertEnv(const MbcAdapterEnv& env)
        {
            RUV_ASSERT_MSG(env.m_createFn, "env.m_createFn");
            const MbcAdapterTimings& t = env.m_timings;
            RUV_ASSERT(!t.m_reconnectDelaysMs.empty());
            for (const int delay : t.m_reconnectDelaysMs)
            {
                RUV_ASSERT(delay >= 1 && TimerMsValid(static_cast<std::uint64_t>(delay)));
            }
            RUV_ASSERT(TimerMsValid(t.m_respTimeoutMs));
            RUV_ASSERT(TimerMsValid(t.m_pingIntervalMs));
            RUV_ASSERT(TimerMsValid(std::uint64_t{t.m_respTimeoutMs} + t.m_pingIntervalMs));
            RUV_ASSERT(TimerMsValid(t.m_fragmentationTimeoutMs));
            RUV_ASSERT(env.m_limits.m_maxPacketsInFlight >= 1);
            RUV_ASSERT(env.m_limits.m_maxQueuedBytes >= 1);
        }

        // Bound to its thread through a message object of its own (a member rather than a base: the
        // message object's interface root would be ambiguous with the link interface's).
        class MbcAdapter : public MediaBridgeControl::IMbcTransp,
                           public SessTranspLayer::IStl2Owner,
                           public SessTranspLayer::IStlTransport,
                           public ILowLevelTransportEvents
        {
        public:
            explicit MbcAdapter(const MbcAdapterEnv& env);
            ~MbcAdapter() override;

            // The rest of CreateTransport: makes and starts the channel transport.
            void Start(const CreateLowLevelTransportFn& createFn, OxLogV2::Log& parentLog);

            // MediaBridgeControl::IMbcTransp
            bool SendData(const Utils::ByteArray& data) override;
            bool SendCounted(const Utils::ByteArray& data, const MediaBridgeControl::SendUnits& units) override;
            std::vector<NotHandedOn> CloseSendAccount() override;
            MbcTranspState GetState() const override;
            void RestartConnection() override;
            std::uint64_t UnsentBytes() const override;
            void RequestSendRoom(std::uint64_t unsentAtMost) override;
            void PauseReceiving(bool paused) override;

            // SessTranspLayer::IStl2Owner
            void Connected(SrcId srcId) override;
            void ReceiveData(const Utils::ByteArray& data, SrcId srcId) override;
            void Disconnected(DiscCause cause, SrcId srcId) override;

            // SessTranspLayer::IStlTransport
            void SetUser(SessTranspLayer::IStlTransport2Owner& user) override;
            void Send(const Utils::ByteArray& data) override;
            bool IsConnected() const override;

            // ILowLevelTransportEvents
            void OnConnected(bool connected, std::size_t maxPacketSize) override;
            void OnDataRecv(const Utils::ByteArray& data) override;

        private:
            bool IsStlTransport2OwnerSet() const { return m_pIStlTransp2Owner != nullptr; }
            SessTranspLayer::IStlTransport2Owner& GetStlTransport2Owner() const;
            void ReadTestAids(const MbcAdapterEnv& env);
            void SetState(TranspState state, bool posted);
            void SetupStlConnection(std::size_t maxPackSize);
            void DoRestart();
            void ScheduleReconnect();
            void Reconnect();

            // Answers a room request that the send path's progress now meets, from a message.
            void CheckSendRoom();
            // Received data beyond the bound of what is held for a paused owner: the session ends.
            void ReceiveOverflow();

            // A packet the channel refused.
            void OnSendFailure(const SendDataRes& res, bool current);
            void ReportTransportError(const std::wstring& text);

            void LogPacket(const char* format, const Utils::ByteArray& packet, std::size_t maxBytes) const;
            void CheckContext() const { m_msgObject.CheckContext(); }
            template <class F>
            void PutFunctor(F&& f)
            {
                m_msgObject.PutFunctor(std::forward<F>(f));
            }
            template <class F>
            void PutFunctor(F&& f, int delayMs, bool repeat)
            {
                m_msgObject.PutFunctor(std::forward<F>(f), delayMs, repeat);
            }

            // Destroyed last: the messages and delayed runs posted through it go with it.
            iCore::MsgObject m_msgObject;
            OxLogV2::Log m_log;
            OxLogV2::Log m_dropperLog;
            MediaBridgeControl::IMbcTranspEvents& m_events;
            const bool m_isServer;
            const boost::optional<std::size_t> m_packetSizeLimit;
            const bool m_autoReconnect;
            const MbcAdapterTimings m_timings;
            const MbcAdapterLimits m_limits;
            boost::optional<std::size_t> m_cfgMaxPacketSize;
            PacketLossEmulator m_emulator;
            std::size_t m_delayIndex = 0;
            TranspState m_state;
            std::wstring m_stateText;

            // Channel and session bookkeeping.
            std::size_t m_maxPacketSize = 0;
            SessTranspLayer::IStlTransport2Owner* m_pIStlTransp2Owner = nullptr;
            bool m_llConnected = false;
            // The channel failed or went away once; never cleared.
            bool m_broken = false;
            // RestartConnection asked for a reconnection that has not been scheduled yet.
            bool m_restart = false;
            // A refused packet (or received data beyond its bound) ended the session while the
            // channel stayed up: a client connects again once the session has reported the loss.
            bool m_reconnectAfterTransportError = false;
            // A client session closed by the peer or by its owner, waiting for Connect().
            bool m_sessionDown = false;
            // Counts the sessions made, so that a posted error cannot reach a later one.
            std::uint64_t m_stlSerial = 0;
            // Inside ReceiveData or Disconnected: the session is in a transition and refuses calls
            // that would feed it another event.
            int m_sessionCallDepth = 0;
            bool m_inSend = false;
            // A send error was reported and the session has not yet reported its end: what it
            // still sends belongs to a stream with a hole and is dropped.
            bool m_sendBlocked = false;
            // The owner's room request not yet answered.
            boost::optional<std::uint64_t> m_roomMark;
            // The session's messages held while the owner has paused receiving, and whether they
            // passed their bound in this session (which then ends).
            MediaBridgeControl::ReceiveHold m_heldData;
            bool m_receiveOverflow = false;
            // The session's messages that found the hold full, and those that came after them
            // until the session ended: dropped, and counted with the held ones at its end.
            std::size_t m_droppedPastBound = 0;

            // Flow to the channel. The result functions of packets in flight refer to it: it is
            // declared before the channel transport, so it outlives it.
            ChannelSendPath m_sendPath;

            // Destroyed in this order: the tag, the session, then the channel transport below it.
            std::unique_ptr<ILowLevelTransport> m_ll;
            std::unique_ptr<SessTranspLayer::StlConnection> m_stl;
            const OxLogV2::Tag m_tagPacket;
        };

        MbcAdapter::MbcAdapter(const MbcAdapterEnv& env)
            : m_msgObject(env.m_thread, iCore::MsgObject::NotOwnedByThread),
              m_log(env.m_log, "MbcAdapter"),
              m_dropperLog(m_log, "Dropper"),
              m_events(env.m_events),
              m_isServer(env.m_isServer),
              m_packetSizeLimit(env.m_packetSizeLimit),
              m_autoReconnect(env.m_autoReconnect),
              m_timings(env.m_timings),
              m_limits(env.m_limits),
              m_emulator(m_dropperLog, PacketLossEmulator::Clock::now()),
              m_heldData(env.m_limits.m_maxHeldReceived,
                         [this](std::function<void()> fn) { m_msgObject.PutFunctor(std::move(fn)); },
                         [this](const Utils::ByteArray& data) { m_events.OnRecvData(data); }),
              m_sendPath(
                  env.m_limits, m_log,
                  [this](const Utils::ByteArray& packet, const SendResFn& result) {
                      // A channel that has gone would only refuse it: what comes now is counted,
                      // not written.
                      if (m_ll->ChannelGone())
                      {
                          return false;
                      }
                      if (m_log.Active(m_tagPacket.Level()))
                      {
                          m_ll->SendPacket(packet, [this, packet, result](const SendDataRes& res) {
                              m_log.Add(m_tagPacket, "OnSendPacketRes '{}' packet [{}] {{ {} }}", res.ToString(),
                                        packet.Size(), packet.ToString(16, 0));
                              result(res);
                          });
                          return true;
                      }
                      m_ll->SendPacket(packet, result);
                      return true;
                  },
                  [this](const SendDataRes& res, bool current) { OnSendFailure(res, current); },
                  [this]() { CheckSendRoom(); }),
              m_tagPacket("packet", OxLogV2::KnownLogLevel::User)
        {
            ReadTestAids(env);
        }

        MbcAdapter::~MbcAdapter()
        {
            CheckContext();
        }

        void MbcAdapter::ReadTestAids(const MbcAdapterEnv& env)
        {
            const MbcAdapterEnv::RawValueFn read = env.m_rawValueFn ? env.m_rawValueFn : &ProcessRawValue;
            if (const boost::optional<std::string> text = read(c_keyMaxPacketSize))
            {
                const ParsedSetting<std::size_t> size = ParseMaxPacketSize(*text);
                m_cfgMaxPacketSize = size.m_value;
                if (!size.m_value)
                {
                    m_log.Add(OxLogV2::g_error, "Ignored {} '{}': {}", c_keyMaxPacketSize, ValueExcerpt(*text),
                              size.m_error);
                }
            }
            if (const boost::optional<std::string> text = read(c_keyLoss))
            {
                const ParsedSetting<PacketLossSettings> loss = ParseLossSettings(*text);
                if (loss.m_value)
                {
                    m_emulator.Enable(*loss.m_value);
                }
                else
                {
                    m_dropperLog.Add(OxLogV2::g_error, "Ignored {} '{}': {}; no packet is dropped", c_keyLoss,
                                     ValueExcerpt(*text), loss.m_error);
                }
            }
        }

        void MbcAdapter::Start(const CreateLowLevelTransportFn& createFn, OxLogV2::Log& parentLog)
        {
            m_ll = createFn(LlEnvToCreate{m_msgObject.getMsgThread(), parentLog, *this});
            if (m_ll)
            {
                m_log.Add(OxLogV2::g_info, "Starting low level transport; is server {}, auto-reconnect {}", m_isServer,
                          m_autoReconnect);
                m_ll->Start();
                return;
            }
            m_log.Add(OxLogV2::g_info, "Cannot create low level transport");
            SetState(TranspState::FatalError, true);
        }

        // ------------------------------------------------------------------ IMbcTransp

        bool MbcAdapter::SendData(const Utils::ByteArray& data)
        {
            return SendCounted(data, MediaBridgeControl::SendUnits());
        }

        bool MbcAdapter::SendCounted(const Utils::ByteArray& data, const MediaBridgeControl::SendUnits& units)
        {
            CheckContext();
            if (!m_stl)
            {
                m_log.Add(OxLogV2::g_warning, "Try to SendData to a IMbcTransp that is not created");
                return false;
            }
            if (!m_stl->IsConnected())
            {
                m_log.Add(OxLogV2::g_warning, "Try to SendData to a IMbcTransp that in not connected state");
                return false;
            }
            // Its frame's packets are pushed from inside the session's Send (Send below).
            m_sendPath.BeginOwnerSend(units, data.Size());
            m_stl->Send(data);
            m_sendPath.EndOwnerSend();
            return true;
        }

        std::vector<MediaBridgeControl::IMbcTransp::NotHandedOn> MbcAdapter::CloseSendAccount()
        {
            CheckContext();
            const std::vector<ChannelSendPath::LostSends> lost =
                m_sendPath.CloseAccount([this](const Utils::ByteArray& packet) {
                    return m_ll ? m_ll->FateOf(packet) : WriteFate::Unknown;
                });
            std::vector<NotHandedOn> account;
            for (const ChannelSendPath::LostSends& sends : lost)
            {
                account.push_back(NotHandedOn{ChannelSendPath::LossText(sends.why), sends.units, sends.bytes});
            }
            return account;
        }

        std::uint64_t MbcAdapter::UnsentBytes() const
        {
            CheckContext();
            return m_sendPath.Unsent();
        }

        void MbcAdapter::RequestSendRoom(std::uint64_t unsentAtMost)
        {
            CheckContext();
            m_roomMark = unsentAtMost;
            // Never from inside the request.
            PutFunctor([this]() { CheckSendRoom(); });
        }

        void MbcAdapter::CheckSendRoom()
        {
            if (!m_roomMark || m_sendPath.Unsent() > *m_roomMark)
            {
                return;
            }
            m_roomMark.reset();
            // The send path reports from inside the session's sends too: the answer is a message.
            PutFunctor([this]() { m_events.OnSendRoom(); });
        }

        void MbcAdapter::PauseReceiving(bool paused)
        {
            CheckContext();
            m_heldData.Pause(paused);
        }

        void MbcAdapter::ReceiveOverflow()
        {
            // The channel cannot be made to wait, and what the session has taken cannot be given back:
            // the stream has a hole from here, so the session ends and starts over, as after a drop
            // at the driver's bound.
            m_receiveOverflow = true;
            m_log.Add(OxLogV2::g_error,
                      "Channel data dropped: the owner takes nothing and {} messages / {} bytes wait for it (bound {} / "
                      "{}); the session starts over",
                      m_heldData.Count(), m_heldData.Bytes(), m_limits.m_maxHeldReceived.m_maxItems,
                      m_limits.m_maxHeldReceived.m_maxSize);
            ReportTransportError(L"Received data beyond the bound while the owner takes nothing.");
        }

        MbcTranspState MbcAdapter::GetState() const
        {
            CheckContext();
            MbcTranspState state;
            state.state = m_state;
            state.description = m_stateText;
            if (m_stl)
            {
                state.details = Utils::LocaleStringToUnicode(m_stl->GetStats().ToString());
            }
            return state;
        }

        void MbcAdapter::RestartConnection()
        {
            CheckContext();
            if (!m_stl)
            {
                m_log.Add(OxLogV2::g_warning, "Try to Disconnect when there is no stlConnection");
                return;
            }
            m_log.Add(OxLogV2::g_info, "Disconnect by command");
            m_restart = true;
            if (m_sessionCallDepth > 0)
            {
                // Called from the owner's handler of an event that runs inside a session transition.
                PutFunctor([this]() { DoRestart(); });
                return;
            }
            DoRestart();
        }

        void MbcAdapter::DoRestart()
        {
            if (!m_stl || !m_restart)
            {
                return;
            }
            if (m_sessionDown && !m_stl->IsConnected())
            {
                // Closed by the peer (or by an earlier restart) the client session waits for a
                // Connect and would ignore the disconnect: no Disconnected would come to go on from.
                ScheduleReconnect();
                return;
            }
            // A session that is not connected ignores this; the restart flag then waits for the next
            // Disconnected it reports.
            m_stl->Disconnect();
        }

        // ------------------------------------------------------------------ IStl2Owner

        void MbcAdapter::Connected(SrcId srcId)
        {
            CheckContext();
            m_log.Add(OxLogV2::g_info, "Connected: {}", HexId(srcId));
            m_delayIndex = 0;
            m_sessionDown = false;
            SetState(TranspState::Connected, false);
        }

        void MbcAdapter::ReceiveData(const Utils::ByteArray& data, SrcId srcId)
        {
            CheckContext();
            ++m_sessionCallDepth;
            const Utils::FuncRAII leave([this]() { --m_sessionCallDepth; });
            m_log.Add(OxLogV2::g_info, "ReceiveData, size: {}, id: {}", data.Size(), HexId(srcId));
            if (m_receiveOverflow)
            {
                ++m_droppedPastBound;
                return;
            }
            // While the owner has paused, the session goes on reading the channel: its own frames (the
            // keep-alive, a frame's later pieces) must not wait for the owner.
            if (!m_heldData.Pass(data))
            {
                ++m_droppedPastBound;
                ReceiveOverflow();
            }
        }

        void MbcAdapter::Disconnected(DiscCause cause, SrcId srcId)
        {
            CheckContext();
            ++m_sessionCallDepth;
            const Utils::FuncRAII leave([this]() { --m_sessionCallDepth; });
            m_log.Add(OxLogV2::g_info, "Disconnected: {}, cause: {}", HexId(srcId), cause.ToString());
            const bool transportError = m_reconnectAfterTransportError;
            m_reconnectAfterTransportError = false;
            m_sendBlocked = false;
            m_sessionDown =
                !m_isServer && (cause == DiscCause::dcDiscRemote || cause == DiscCause::dcDiscByUser);
            if (m_heldData.Count() > 0 || m_droppedPastBound > 0)
            {
                // Held while the owner paused, or past the hold's bound: they belong to the session
                // that ended.
                m_log.Add(OxLogV2::g_warning,
                          "{} received messages held while paused go with the session, and {} that came past the "
                          "bound",
                          m_heldData.Count(), m_droppedPastBound);
                m_heldData.Drop();
            }
            m_receiveOverflow = false;
            m_droppedPastBound = 0;
            SetState(TranspState::Disconnected, false);

            const bool afterTransportError =
                transportError && !m_isServer && cause == DiscCause::dcTranspErr && m_llConnected;
            if (m_restart || m_autoReconnect || afterTransportError)
            {
                ScheduleReconnect();
            }
        }

        void MbcAdapter::ScheduleReconnect()
        {
            const std::vector<int>& delays = m_timings.m_reconnectDelaysMs;
            const int delay = delays[m_delayIndex];
            if (m_delayIndex + 1 < delays.size())
            {
                ++m_delayIndex;
            }
            m_restart = false;
            m_sessionDown = false;
            m_log.Add(OxLogV2::g_info, "Trying to reconnect in {} ms", delay);
            PutFunctor([this]() { Reconnect(); }, delay, false);
        }

        void MbcAdapter::Reconnect()
        {
            if (!m_stl)
            {
                return;
            }
            if (!m_llConnected)
            {
                // The session starts over by itself when the channel reports it is usable again.
                m_log.Add(OxLogV2::g_info, "Reconnect waits for the low level transport");
                return;
            }
            m_stl->Connect();
        }

        // ------------------------------------------------------------------ IStlTransport

        void MbcAdapter::SetUser(SessTranspLayer::IStlTransport2Owner& user)
        {
            CheckContext();
            RUV_ASSERT(!IsStlTransport2OwnerSet());
            m_pIStlTransp2Owner = &user;
        }

        bool MbcAdapter::IsConnected() const
        {
            CheckContext();
            return m_llConnected && !m_broken;
        }

        void MbcAdapter::Send(const Utils::ByteArray& data)
        {
            CheckContext();
            RUV_ASSERT(!data.IsNull());
            RUV_ASSERT(!data.IsEmpty());
            RUV_ASSERT(data.Size() <= m_maxPacketSize);
            RUV_ASSERT(m_ll);
            LogPacket("Packet to send [{}] {{ {} }}", data, 16);
            if (m_sendBlocked)
            {
                if (m_log.Active(m_tagPacket.Level()))
                {
                    m_log.Add(m_tagPacket, "Packet dropped: the session ends after a transport error");
                }
                m_sendPath.NotPushed(ChannelSendPath::Loss::AfterError);
                return;
            }

            m_inSend = true;
            if (!m_sendPath.Push(data))
            {
                ReportTransportError(L"Send queue overflow.");
            }
            m_inSend = false;
        }

        // ------------------------------------------------------------------ send path

        void MbcAdapter::OnSendFailure(const SendDataRes& res, bool current)
        {
            CheckContext();
            switch (static_cast<SendDataRes::Value>(res.CastToInt()))
            {
            case SendDataRes::Failed:
                m_broken = true;
                if (current)
                {
                    ReportTransportError(L"Unrecoverable ll-transport error.");
                }
                break;
            case SendDataRes::RemoteNotReady:
                m_log.Add(OxLogV2::g_warning, "Remote side couldn't retrieve the packet");
                if (current)
                {
                    ReportTransportError(L"Remote side couldn't retrieve the packet.");
                }
                break;
            case SendDataRes::TryLater:
                // Packets behind this one may have gone out already: sending it again would break
                // the order, so it is lost like a refused one.
                m_log.Add(OxLogV2::g_warning, "Low level transport didn't take the packet");
                if (current)
                {
                    ReportTransportError(L"Low level transport didn't take the packet.");
                }
                break;
            case SendDataRes::Ok:
                break;
            }
        }

        void MbcAdapter::ReportTransportError(const std::wstring& text)
        {
            m_sendPath.NewErrorBurst("the session ends with a transport error");
            if (IsStlTransport2OwnerSet())
            {
                m_sendBlocked = true;
            }
            if (!m_isServer && m_llConnected)
            {
                m_reconnectAfterTransportError = true;
            }
            if (!IsStlTransport2OwnerSet())
            {
                return;
            }
            if (!m_inSend && m_sessionCallDepth == 0)
            {
                m_pIStlTransp2Owner->OnError(text);
                return;
            }
            // Not from inside the session's own Send, nor from inside its delivery.
            const std::uint64_t serial = m_stlSerial;
            PutFunctor([this, serial, text]() {
                if (serial == m_stlSerial && IsStlTransport2OwnerSet())
                {
                    m_pIStlTransp2Owner->OnError(text);
                }
            });
        }

        // ------------------------------------------------------------------ ILowLevelTransportEvents

        void MbcAdapter::OnConnected(bool connected, std::size_t maxPacketSize)
        {
            CheckContext();
            std::size_t size = maxPacketSize;
            if (m_packetSizeLimit && *m_packetSizeLimit < size)
            {
                size = *m_packetSizeLimit;
            }
            if (m_cfgMaxPacketSize && *m_cfgMaxPacketSize < size)
            {
                size = *m_cfgMaxPacketSize;
            }
            m_log.Add(OxLogV2::g_info, "LL transport event {}, maxPackSz: {}{}", connected ? "EvTrConn" : "EvTrDisc",
                      size, size != maxPacketSize ? " (tweaked)" : "");
            if (connected == m_llConnected)
            {
                m_log.Add(OxLogV2::g_warning, "Double LL transport event!");
                return;
            }
            m_llConnected = connected;
            // Writes pending in the channel that went away (or in the one before a new channel)
            // are the old channel's.
            m_sendPath.NewChannel("the low level transport changed");
            if (connected)
            {
                SetupStlConnection(size);
            }
            if (!IsStlTransport2OwnerSet())
            {
                m_log.Add(OxLogV2::g_error, "IStlTransportOwner not set. Low level transport event is lost");
                return;
            }
            if (connected)
            {
                m_sessionDown = false;
                GetStlTransport2Owner().OnConnected();
            }
            else
            {
                m_reconnectAfterTransportError = false;
                GetStlTransport2Owner().OnError(L"MbcLowLevelTransportEvents disc");
                m_broken = true;
            }
        }

        void MbcAdapter::SetupStlConnection(std::size_t maxPackSize)
        {
            RUV_ASSERT(maxPackSize > 0);
            if (maxPackSize == m_maxPacketSize)
            {
                m_log.Add(OxLogV2::g_info, "SetupStlConnection ignored because packet size is not changed");
                return;
            }
            m_log.Add(OxLogV2::g_info, "Init StlConnection on {}, maxPacketSize: {}, respTimeout: {}",
                      m_isServer ? "Server" : "Client", maxPackSize, m_timings.m_respTimeoutMs);
            m_pIStlTransp2Owner = nullptr;
            SessTranspLayer::StlConnectionParam param;
            param.role = m_isServer ? SessTranspLayer::StlConnectionParam::c_roleServer
                                    : SessTranspLayer::StlConnectionParam::c_roleClient;
            param.maxPacketSize = maxPackSize;
            param.respTimeoutMs = m_timings.m_respTimeoutMs;
            param.pingIntervalMs = m_timings.m_pingIntervalMs;
            param.fragmentationTimeoutMs = m_timings.m_fragmentationTimeoutMs;
            // The packet size first: a new client session whose transport is up posts its first
            // step, but the send assertions must hold for it already.
            m_maxPacketSize = maxPackSize;
            m_sendBlocked = false;
            ++m_stlSerial;
            std::unique_ptr<SessTranspLayer::StlConnection> next =
                std::make_unique<SessTranspLayer::StlConnection>(param, m_log, *this, *this);
            m_stl = std::move(next);
            m_sessionDown = false;
            if (m_state == TranspState::Connected)
            {
                // The previous session went with its report of the loss still queued: the owner
                // must not go on believing in it.
                m_log.Add(OxLogV2::g_info, "Connected session replaced");
                SetState(TranspState::Disconnected, false);
            }
        }

        void MbcAdapter::OnDataRecv(const Utils::ByteArray& data)
        {
            CheckContext();
            if (data.IsEmpty())
            {
                m_log.Add(OxLogV2::g_warning, "OnDataRecv ignored, data is empty");
                return;
            }
            LogPacket("Packet received [{}] {{ {} }}", data, 0);
            if (!IsStlTransport2OwnerSet())
            {
                m_log.Add(OxLogV2::g_warning, "OnDataRecv ignored, m_pIStlTransp2Owner = 0");
                return;
            }
            if (m_emulator.Active() && m_emulator.DropPacketImpl(data.Size(), PacketLossEmulator::Clock::now()))
            {
                return;
            }
            GetStlTransport2Owner().OnDataReceived(data);
        }

        // ------------------------------------------------------------------ helpers

        SessTranspLayer::IStlTransport2Owner& MbcAdapter::GetStlTransport2Owner() const
        {
            RUV_ASSERT(m_pIStlTransp2Owner);
            return *m_pIStlTransp2Owner;
        }

        void MbcAdapter::SetState(TranspState state, bool posted)
        {
            if (state == m_state)
            {
                return;
            }
            m_log.Add(OxLogV2::g_info, "State changed from: {}, to: {}", m_state.ToString(), state.ToString());
            m_state = state;
            m_stateText = Utils::LocaleStringToUnicode(state.ToString());
            if (posted)
            {
                PutFunctor([this]() { m_events.OnStateChanged(); });
                return;
            }
            m_events.OnStateChanged();
        }

        void MbcAdapter::LogPacket(const char* format, const Utils::ByteArray& packet, std::size_t maxBytes) const
        {
            if (m_log.Active(m_tagPacket.Level()))
            {
                m_log.Add(m_tagPacket, format, packet.Size(), packet.ToString(maxBytes, 0));
            }
        }
    }  // namespace

    std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(const MbcAdapterEnv& env)
    {
        env.m_thread.AssertContext();
        AssertEnv(env);
        auto adapter = std::make_unique<MbcAdapter>(env);
        adapter->Start(env.m_createFn, env.m_log);
        return adapter;
    }
}  // namespace VdiCommon
