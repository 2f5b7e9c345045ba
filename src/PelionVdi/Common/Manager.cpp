#include "PelionVdi/Common/Manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <QRegularExpression>
#include <QString>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppConfigOptions.h"
#include "PelionVdi/Common/RelayEndRecord.h"
#include "PelionVdi/Common/TunnelPayload.h"
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"
#include "PelionVdi/Ws2VirtCh/VdiOsInfo.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            // The message timer's longest interval.
            constexpr int c_mngMaxTimerMs = 1296000000;

            bool MngIsConnected(const MediaBridgeControl::MbcTranspState& state)
            {
                return state.state == MediaBridgeControl::TranspState::Connected;
            }

            const char* MngBoolText(bool value) { return value ? "true" : "false"; }

            // How often an end looks at what the link still holds.
            constexpr int c_mngEndCheckMs = 20;
            // An end lasts at most this many times its wait without progress.
            constexpr int c_mngEndMaxFactor = 5;
            // An engine that is gone may have texts that the WebSocket thread still hands over (its
            // end is seen by a process watch, not by its connection, which a reconnect grace hides):
            // the end lasts at least this long.
            constexpr long long c_mngEngineGoneSettleMs = 300;

            const char* MngEndCauseText(EndCause cause)
            {
                switch (cause)
                {
                case EndCause::EngineRequest:
                    return "the engine asked to exit";
                case EndCause::EngineGone:
                    return "the engine is gone";
                case EndCause::LinkGone:
                    return "the link is gone";
                }
                return "?";
            }
        }  // namespace

        namespace
        {
            // Where a kind of drop counts in the end record.
            enum class MngEndCount
            {
                Refused,
                Filtered,
                AfterEnd,
                RecvDropped,
                None,  // no "send" nor Data
            };

            struct MngDropRow
            {
                MngDrop drop;
                DropKind kind;
                MngEndCount counts;
                bool sends;  // a drop of the engine's "send"s (else of what comes from the link)
            };

            // Every kind, in MngDrop's order; the reasons are the end record's words too.
            constexpr MngDropRow c_mngDrops[] = {
                {MngDrop::SendLinkDown, {false, "\"send\"s", "the link is not connected"},
                 MngEndCount::Refused, true},
                {MngDrop::SendTooLarge, {true, "\"send\"s", "too large for the link"},
                 MngEndCount::Refused, true},
                {MngDrop::SendLinkRefused, {false, "\"send\"s", "the link's queue refused them"},
                 MngEndCount::Refused, true},
                {MngDrop::SendNotPacked, {true, "\"send\"s", "could not be packed"}, MngEndCount::Refused,
                 true},
                {MngDrop::SendFiltered, {false, "\"send\"s", "the TX filter matched"},
                 MngEndCount::Filtered, true},
                {MngDrop::SendAfterEnd, {false, "\"send\"s", "sent after the end request"},
                 MngEndCount::AfterEnd, true},
                {MngDrop::DataNoEngine, {false, "Data", "no engine is connected"},
                 MngEndCount::RecvDropped, false},
                {MngDrop::DataNotAStream, {true, "Data", "not a compressed stream"},
                 MngEndCount::RecvDropped, false},
                {MngDrop::DataTooLarge, {true, "Data", "inflates past the limit"},
                 MngEndCount::RecvDropped, false},
                {MngDrop::DataNotHanded, {true, "Data", "could not be handed on"},
                 MngEndCount::RecvDropped, false},
                {MngDrop::UnknownPacket, {false, "tunnel packets", "a command the relay does not handle"},
                 MngEndCount::None, false},
            };

            // The rows' order is MngDrop's.
            constexpr bool MngDropTableInOrder()
            {
                std::size_t i = 0;
                for (const MngDropRow& row : c_mngDrops)
                {
                    if (static_cast<std::size_t>(row.drop) != i++)
                    {
                        return false;
                    }
                }
                return i == static_cast<std::size_t>(MngDrop::UnknownPacket) + 1;
            }
            static_assert(MngDropTableInOrder(), "c_mngDrops lists every MngDrop in its order");

            // The kind of drop for a fault of a Data's stream.
            MngDrop MngDropOf(ZlipFault fault)
            {
                return fault == ZlipFault::TooLarge ? MngDrop::DataTooLarge : MngDrop::DataNotAStream;
            }

            MngDrop MngDropOf(VdiLeg::Refusal refusal)
            {
                switch (refusal)
                {
                case VdiLeg::Refusal::TooLarge:
                    return MngDrop::SendTooLarge;
                case VdiLeg::Refusal::LinkRefused:
                    return MngDrop::SendLinkRefused;
                case VdiLeg::Refusal::None:
                case VdiLeg::Refusal::NotConnected:
                    break;
                }
                return MngDrop::SendLinkDown;
            }
        }  // namespace

        struct Manager::EndState
        {
            using TimePoint = std::chrono::steady_clock::time_point;

            EndCause cause;
            std::vector<std::function<void()>> thens;
            TimePoint startedAt;
            // The last time the link took or carried on a byte, or a "send" was handed to it.
            TimePoint progressAt;
            std::uint64_t lastUnsent;
            std::uint64_t lastHanded;
            std::unique_ptr<iCore::MsgTimerEx> timer;
            // The link reads no more; the record waits for what it read (CloseEnd).
            bool closing = false;
            bool closed = false;
        };

        MngSettings MngSettings::FromConfig(const CfgParams& cfg)
        {
            MngSettings settings;
            settings.m_zipThreshold = cfg.m_pelVdiVChZipSizeThreshold;
            settings.m_txFilter = AppUtils::AppCfgConv::FromString<std::wstring>(cfg.m_pelVdiTxDataFilter);
            settings.m_discDelayMs = cfg.m_pelVdiDiscDelayMs;
            settings.m_wsLeg = WsLegSettings::FromConfig(cfg);
            settings.m_debugMode = AppUtils::AppDebugMode();
            return settings;
        }

        Manager::Manager(const MngParams& params, const MngSettings& settings)
            : m_params(params), m_settings(settings), m_isServer(params.m_isServer), m_log(params.m_log),
              m_holdBackTimer(std::make_unique<iCore::MsgTimerEx>(getMsgThread())), m_toLink(settings.m_toLink),
              m_toEngine(settings.m_toEngine)
        {
            m_recvs.writtenBefore = m_params.m_wsTransp.CountedWritten();
            m_recvs.graceDroppedBefore = m_params.m_wsTransp.CountedDroppedAtGraceEnd();
            m_textDropsBefore = m_params.m_wsTransp.TextsDropped();
            for (const MngDropRow& row : c_mngDrops)
            {
                m_drops.push_back(std::make_unique<TalliedDrops>(m_log, row.kind));
            }
            if (!m_settings.m_txFilter.empty())
            {
                auto filter = std::make_unique<QRegularExpression>(QString::fromStdWString(m_settings.m_txFilter));
                if (filter->isValid())
                {
                    m_txFilter = std::move(filter);
                    m_log.Add(OxLogV2::g_warning, L"TX filter '{}'", m_settings.m_txFilter);
                }
                else
                {
                    // A setting, not our own misuse: the relay runs on, unfiltered.
                    m_log.Add(OxLogV2::g_error, L"TX filter '{}' is not a valid regular expression ({} at {}); no filter",
                              m_settings.m_txFilter, filter->errorString().toStdWString(),
                              filter->patternErrorOffset());
                }
            }

            m_vdiLeg = std::make_unique<VdiLeg>(m_isServer, m_log, m_vdiSink, m_params.m_createVdiTranspFn);
            // The leg does not pass on what the link reported from inside the factory. A link that
            // is up (or failed) by now is taken as its first event, after this constructor (the
            // owner hears of a failure once it holds the manager), and before the WebSocket leg's
            // look at the engine. A link that is still connecting says nothing yet.
            PutFunctor([this]() {
                if (!m_linkEventSeen && m_vdiLeg)
                {
                    const MediaBridgeControl::MbcTranspState state = m_vdiLeg->GetTranspState();
                    if (state.state != MediaBridgeControl::TranspState::Disconnected)
                    {
                        VchOnStateChanged(state);
                    }
                }
            });
            // Its own posted look at the transport reports an engine that connected before the relay
            // existed as a connection, which brings the "transport_state" of a connection.
            m_wsLeg = std::make_unique<WsLeg>(m_log, *this, m_params.m_wsTransp, m_settings.m_wsLeg);

            if (m_settings.m_debugMode)
            {
                const VdiOs::PlatformInfo info = VdiOs::GetPlatformInfo();
                m_log.Add(OxLogV2::g_info,
                          L"Platform info: VendorDeviceModel '{}', PlatformOsName '{}', PlatformArch '{}', PlatformOsFull '{}'",
                          info.VendorDeviceModel, info.PlatformOsName, info.PlatformArch, info.PlatformOsFull);
            }
        }

        Manager::~Manager()
        {
            CheckContext();
            m_log.Add(OxLogV2::g_info, GetInfo().c_str());
            for (const std::unique_ptr<TalliedDrops>& drops : m_drops)
            {
                drops->Finish();
            }
            m_end.reset();
            m_holdBackTimer.reset();
            m_txFilter.reset();
            // The channel leg first: it closes the link, whose last events still find the WebSocket
            // leg.
            m_vdiLeg.reset();
            m_wsLeg.reset();
        }

        std::string Manager::GetInfo() const
        {
            if (!m_vdiLeg)
            {
                return "VDI leg: N/A";
            }
            return "VDI leg: " + QString::fromStdWString(m_vdiLeg->GetTranspState().details).toStdString();
        }

        bool Manager::VdiIsConnected() const { return m_vdiLeg && MngIsConnected(m_vdiLeg->GetTranspState()); }

        bool Manager::WsIsConnected() const { return m_params.m_wsTransp.Connected(); }

        template <class T>
        bool Manager::SendToWs(const T& msg, bool counted)
        {
            Ws2VirtCh::Protocol* const proto = m_wsLeg ? m_wsLeg->Proto() : nullptr;
            if (proto == nullptr)
            {
                (m_wsLeg ? m_wsLeg->GetLog() : m_log).Add(OxLogV2::g_warning, "Send is ignored, protocol is null");
                return false;
            }
            proto->Send(msg, counted);
            return true;
        }

        // ---- The engine's side ----

        void Manager::ReactOnWsConnection()
        {
            if (!WsIsConnected())
            {
                return;
            }
            if (m_isServer)
            {
                SendVdiStatus();
            }
            SendVdiTransportState(true);
        }

        void Manager::WsOnStateChanged(const StateInfo& info)
        {
            CheckContext();
            if (info.m_state == State::ProtoErr)
            {
                // A text of the engine that is no message: the WebSocket leg has counted it and
                // logged it with the others of its kind.
                return;
            }
            m_log.Add(OxLogV2::g_info, L"WsState: {}", info.ToString());
            if (m_params.m_printFn)
            {
                m_params.m_printFn("WebSocket state: " + info.m_state.ToString());
            }
            if (info.m_state == State::Connected)
            {
                ReactOnWsConnection();
                SendRemoteWsStatus();
            }
            else if (info.m_state == State::Disconnected)
            {
                // Nothing waits for that connection any more.
                OpenEngineGate();
                SendRemoteWsStatus();
            }
        }

        void Manager::WsOnData(const Ws2VirtCh::Message& msg)
        {
            CheckContext();
            RUV_ASSERT(m_wsLeg);
            const std::shared_ptr<const Ws2VirtCh::MsgSend> send = msg.As<Ws2VirtCh::MsgSend>();
            if (!send)
            {
                LogWsData(msg, std::string());
            }
            if (msg.As<Ws2VirtCh::MsgRequestExit>())
            {
                EndInOrder(EndCause::EngineRequest, [this]() {
                    m_log.Add(OxLogV2::g_info, "request MsgThread exit");
                    getMsgThread().Break();
                });
            }
            else if (send)
            {
                if (m_end && m_end->cause == EndCause::EngineRequest)
                {
                    LogWsData(msg, std::string());
                    // Counted, and reported in the end's record.
                    NoteDrop(MngDrop::SendAfterEnd, send->m_data.Size(),
                             "\"send\" " + std::to_string(send->m_id) + " came after \"request_exit\"");
                    return;
                }
                WsMsgSend(msg, *send);
            }
            else if (msg.As<Ws2VirtCh::MsgRequestInfo>())
            {
                Ws2VirtCh::MsgResponseInfo info;
                if (m_vdiLeg && m_vdiLeg->VdiInfo())
                {
                    info.m_vdiInfo = m_vdiLeg->VdiInfo()->m_name;
                }
                info.m_platformInfo = VdiOs::GetPlatformInfo();
                SendToWs(info);
            }
            else
            {
                m_log.Add(OxLogV2::g_warning, "unknown WS message: {}", msg.Info());
            }
        }

        void Manager::LogWsData(const Ws2VirtCh::Message& msg, const std::string& note) const
        {
            if (!m_log.Active(OxLogV2::g_info.Level()))
            {
                return;
            }
            if (note.empty())
            {
                m_log.Add(OxLogV2::g_info, "WsData: {}, id {}", msg.Info(), msg.Base().m_id);
                return;
            }
            m_log.Add(OxLogV2::g_info, "WsData: {}, id {}; {}", msg.Info(), msg.Base().m_id, note);
        }

        void Manager::WsMsgSend(const Ws2VirtCh::Message& msg, const Ws2VirtCh::MsgSend& send)
        {
            ++m_sends.taken;
            if (m_txFilter)
            {
                const QString data =
                    send.m_data.IsEmpty()
                        ? QString()
                        : QString::fromUtf8(reinterpret_cast<const char*>(send.m_data.GetConstData()),
                                            static_cast<int>(send.m_data.Size()));
                if (m_txFilter->match(data).hasMatch())
                {
                    LogWsData(msg, std::string());
                    NoteDrop(MngDrop::SendFiltered, send.m_data.Size(),
                             "\"send\" " + std::to_string(send.m_id) + ", " + std::to_string(data.size()) +
                                 " characters");
                    return;
                }
            }
            SendDataToVCh(msg, send);
        }

        void Manager::SendDataToVCh(const Ws2VirtCh::Message& msg, const Ws2VirtCh::MsgSend& send)
        {
            // One record for the message and its compression, before the link's record of the packet.
            std::string compression;
            const std::size_t maxField = VdiLeg::MaxFieldBytes();
            PackedPayload packed;
            try
            {
                packed = PackPayload(send.m_data, send.m_id, m_settings.m_zipThreshold, maxField, m_log,
                                     m_log.Active(OxLogV2::g_info.Level()) ? &compression : nullptr);
            }
            catch (const std::exception& e)
            {
                // zlib's own failure (no state, no memory): our error, logged as such where raised.
                LogWsData(msg, std::string());
                RefuseSend(MngDrop::SendNotPacked, send,
                           "\"send\" " + std::to_string(send.m_id) + ": " + RUV::MessageOf(e),
                           L"could not be packed for the link");
                return;
            }
            LogWsData(msg, compression);
            if (!packed.data)
            {
                const std::size_t size = send.m_data.Size();
                const std::string sizes =
                    std::to_string(size) +
                    (packed.deflated ? " bytes; deflated past the link's " + std::to_string(maxField) + " after " +
                                           std::to_string(packed.deflateRead) + " of them, where it stopped"
                                     : " bytes, not to be deflated; the link takes " + std::to_string(maxField));
                RefuseSend(MngDrop::SendTooLarge, send, "\"send\" " + std::to_string(send.m_id) + " of " + sizes,
                           L"too large for the link: " + Utils::Utf8ToWstring(sizes));
                return;
            }
            if (!m_vdiLeg->Send(*packed.data))
            {
                const VdiLeg::Refusal refusal = m_vdiLeg->LastRefusal();
                RefuseSend(MngDropOf(refusal), send,
                           "\"send\" " + std::to_string(send.m_id) + " of " + std::to_string(send.m_data.Size()) +
                               " bytes: " + m_vdiLeg->LastRefusalText(),
                           refusal == VdiLeg::Refusal::TooLarge
                               ? L"too large for the link: " + Utils::Utf8ToWstring(m_vdiLeg->LastRefusalText())
                               : std::wstring(L"bad state for send"));
                return;
            }
            ++m_sends.handed;
            NotePassed(true);
            CheckLinkBacklog();
        }

        void Manager::RefuseSend(MngDrop kind, const Ws2VirtCh::MsgSend& send, const std::string& detail,
                                 const std::wstring& engineInfo)
        {
            NoteDrop(kind, send.m_data.Size(),
                     detail + "; the engine is told bad_state_for_send '" + Utils::WstringToUtf8(engineInfo) + "'");
            SendToWs(Ws2VirtCh::MsgError(Ws2VirtCh::ErrKind::bad_state_for_send, engineInfo, send.m_id));
        }

        void Manager::NoteDrop(MngDrop kind, std::uint64_t bytes, const std::string& detail)
        {
            Drops(kind).Drop(bytes, [&detail]() { return detail; });
        }

        void Manager::NotePassed(bool sends)
        {
            for (const MngDropRow& row : c_mngDrops)
            {
                if (row.sends == sends)
                {
                    Drops(row.drop).Pass();
                }
            }
        }

        // ---- Flow control ----

        void Manager::CheckLinkBacklog()
        {
            if (m_toLink.CloseIfFull(m_vdiLeg->UnsentBytes()))
            {
                m_params.m_wsTransp.PauseReceiving(true);
                m_vdiLeg->RequestSendRoom(m_toLink.Marks().low);
            }
        }

        void Manager::VchOnSendRoom()
        {
            CheckContext();
            if (!m_toLink.Closed() || !m_vdiLeg)
            {
                return;
            }
            if (m_toLink.OpenIfRoom(m_vdiLeg->UnsentBytes()))
            {
                m_params.m_wsTransp.PauseReceiving(false);
                return;
            }
            // An answer to an earlier request: the backlog grew again meanwhile.
            m_vdiLeg->RequestSendRoom(m_toLink.Marks().low);
        }

        void Manager::OpenLinkGate()
        {
            if (m_toLink.Closed())
            {
                m_toLink.Reset();
                m_params.m_wsTransp.PauseReceiving(false);
            }
        }

        void Manager::CheckEngineBacklog()
        {
            if (m_vdiLeg && m_toEngine.CloseIfFull(m_params.m_wsTransp.UnsentBytes()))
            {
                m_vdiLeg->PauseReceiving(true);
                m_params.m_wsTransp.RequestSendRoom(m_toEngine.Marks().low);
            }
        }

        void Manager::WsOnSendRoom()
        {
            CheckContext();
            if (!m_toEngine.Closed())
            {
                return;
            }
            if (m_toEngine.OpenIfRoom(m_params.m_wsTransp.UnsentBytes()))
            {
                if (m_vdiLeg)
                {
                    m_vdiLeg->PauseReceiving(false);
                }
                return;
            }
            m_params.m_wsTransp.RequestSendRoom(m_toEngine.Marks().low);
        }

        void Manager::OpenEngineGate()
        {
            if (m_toEngine.Closed())
            {
                m_toEngine.Reset();
                if (m_vdiLeg)
                {
                    m_vdiLeg->PauseReceiving(false);
                }
            }
        }

        // ---- Ending in order ----

        void Manager::EndInOrder(EndCause cause, std::function<void()> then)
        {
            CheckContext();
            if (m_end)
            {
                if (m_end->closed)
                {
                    PutFunctor(std::move(then));
                }
                else
                {
                    m_end->thens.push_back(std::move(then));
                }
                return;
            }
            m_end = std::make_unique<EndState>();
            m_end->cause = cause;
            m_end->thens.push_back(std::move(then));
            m_end->startedAt = m_end->progressAt = std::chrono::steady_clock::now();
            m_end->lastUnsent = m_vdiLeg ? m_vdiLeg->Unsent().bytes : 0;
            m_end->lastHanded = m_sends.handed;
            m_log.Add(OxLogV2::g_info, "Relay ending: {}; {} B wait in the link", MngEndCauseText(cause),
                      m_end->lastUnsent);
            m_end->timer = std::make_unique<iCore::MsgTimerEx>(getMsgThread());
            m_end->timer->Start([this]() { CheckEnd(); }, c_mngEndCheckMs, true);
        }

        void Manager::CheckEnd()
        {
            if (!m_end || m_end->closing)
            {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            const std::uint64_t unsent = m_vdiLeg ? m_vdiLeg->Unsent().bytes : 0;
            if (unsent < m_end->lastUnsent || m_sends.handed != m_end->lastHanded)
            {
                m_end->progressAt = now;
            }
            m_end->lastUnsent = unsent;
            m_end->lastHanded = m_sends.handed;
            const int waitMs = std::max(1, m_settings.m_endDrainMs);
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_end->progressAt).count();
            const auto all = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_end->startedAt).count();
            if (!VdiIsConnected())
            {
                const std::wstring state = m_vdiLeg ? m_vdiLeg->GetTranspState().ToString() : std::wstring(L"no link");
                CloseEnd("the link is down (" + QString::fromStdWString(state).toStdString() + ")");
            }
            else if (unsent == 0 && (m_end->cause != EndCause::EngineGone || all >= c_mngEngineGoneSettleMs))
            {
                CloseEnd(std::string());
            }
            else if (idle >= waitMs)
            {
                CloseEnd("nothing moved for " + std::to_string(idle) + " ms");
            }
            else if (all >= static_cast<long long>(waitMs) * c_mngEndMaxFactor)
            {
                CloseEnd("the end took " + std::to_string(all) + " ms");
            }
        }

        void Manager::CloseEnd(const std::string& why)
        {
            if (!m_end->closing)
            {
                m_end->closing = true;
                m_end->timer->Stop();
                // Over shared memory the plug-in counts as delivered what this side's link has
                // read: the link reads no more, and the record waits until what it read has come
                // through as packets (each counted, as any other). The link's events are messages
                // of this thread, queued ahead of the next look.
                if (m_vdiLeg)
                {
                    m_vdiLeg->EndReceiving();
                }
            }
            if (m_vdiLeg && m_vdiLeg->ReceivedNotDelivered() > 0)
            {
                PutFunctor([this, why]() { CloseEnd(why); });
                return;
            }
            m_end->closed = true;
            const VdiLeg::Backlog left = m_vdiLeg ? m_vdiLeg->Unsent() : VdiLeg::Backlog();
            // Every "send" the link took and no longer holds went on: to the plug-in itself, or to
            // the system's socket.
            RelayEndCounts counts;
            counts.m_cause = MngEndCauseText(m_end->cause);
            counts.m_taken = m_sends.taken;
            counts.m_queued = std::min<std::uint64_t>(left.dataPackets, m_sends.handed);
            const std::uint64_t onward = m_sends.handed - counts.m_queued;
            (m_vdiLeg && m_vdiLeg->ConfirmsDelivery() ? counts.m_delivered : counts.m_written) = onward;
            // The way back: what the engine's socket took of the "recv"s handed to it, what the
            // transport held for an engine that did not come back and dropped when the wait ended,
            // what the socket never took (it goes with this process, or went with a connection that
            // ended), and the Data that never became a "recv".
            counts.m_recvTaken = m_recvs.taken;
            counts.m_recvWritten =
                std::min<std::uint64_t>(m_params.m_wsTransp.CountedWritten() - m_recvs.writtenBefore, m_recvs.handed);
            counts.m_recvGraceDropped =
                std::min<std::uint64_t>(m_params.m_wsTransp.CountedDroppedAtGraceEnd() - m_recvs.graceDroppedBefore,
                                        m_recvs.handed - counts.m_recvWritten);
            counts.m_recvUnwritten = m_recvs.handed - counts.m_recvWritten - counts.m_recvGraceDropped;
            // The drops, each count by its reasons; every episode's last record comes before.
            for (const MngDropRow& row : c_mngDrops)
            {
                TalliedDrops& drops = Drops(row.drop);
                drops.Finish();
                const std::uint64_t n = drops.Count();
                switch (row.counts)
                {
                case MngEndCount::Refused:
                    counts.m_refused += n;
                    if (n > 0)
                    {
                        counts.m_refusedWhy.emplace_back(row.kind.reason, n);
                    }
                    break;
                case MngEndCount::Filtered:
                    counts.m_filtered += n;
                    break;
                case MngEndCount::AfterEnd:
                    counts.m_afterEnd += n;
                    break;
                case MngEndCount::RecvDropped:
                    counts.m_recvDropped += n;
                    if (n > 0)
                    {
                        counts.m_recvDroppedWhy.emplace_back(row.kind.reason, n);
                    }
                    break;
                case MngEndCount::None:
                    break;
                }
            }
            // A link given up: what it brought after, read and dropped (its Data are Data taken and
            // dropped too).
            const VdiLeg::AfterGiveUp after = m_vdiLeg ? m_vdiLeg->ReadAfterGivingUp() : VdiLeg::AfterGiveUp();
            counts.m_givenUp = after.givenUp;
            counts.m_givenUpPackets = after.packets;
            counts.m_givenUpData = after.dataPackets;
            counts.m_givenUpBytes = after.bytes;
            counts.m_recvTaken += after.dataPackets;
            counts.m_recvDropped += after.dataPackets;
            if (after.dataPackets > 0)
            {
                counts.m_recvDroppedWhy.emplace_back(RelayEndCounts::c_givenUpReason, after.dataPackets);
            }
            // The engine's texts refused before they were taken: by the transport, and by the leg.
            const IWsTransp::TextDrops textDrops = m_params.m_wsTransp.TextsDropped();
            std::vector<WsLeg::NotTakenCount> notTaken = {
                {"above the WebSocket's limit", textDrops.overLimit - m_textDropsBefore.overLimit},
                {"their connection ended", textDrops.connectionEnded - m_textDropsBefore.connectionEnded},
                {IWsTransp::TextDrops::c_binaryReason, textDrops.binary - m_textDropsBefore.binary}};
            if (m_wsLeg)
            {
                const std::vector<WsLeg::NotTakenCount> leg = m_wsLeg->NotTaken();
                notTaken.insert(notTaken.end(), leg.begin(), leg.end());
            }
            for (const WsLeg::NotTakenCount& refused : notTaken)
            {
                counts.m_notTaken += refused.count;
                if (refused.count > 0)
                {
                    counts.m_notTakenWhy.emplace_back(refused.reason, refused.count);
                }
            }
            counts.m_why = why;
            // Written to a socket is no proof that the peer read it, whether the link is up or not,
            // and a link given up may have brought more than its framing showed: such an end is a
            // Warning at least.
            const RelayEndCounts::Level level = counts.Severity();
            m_log.Add(level == RelayEndCounts::Level::Error     ? OxLogV2::g_error
                      : level == RelayEndCounts::Level::Warning ? OxLogV2::g_warning
                                                                : OxLogV2::g_info,
                      "{}", counts.Text());
            std::vector<std::function<void()>> thens;
            thens.swap(m_end->thens);
            for (const std::function<void()>& then : thens)
            {
                then();
            }
        }

        void Manager::SendRemoteWsStatus()
        {
            if (!VdiIsConnected())
            {
                return;
            }
            VirtChTunnel::RemoteSideStatus status;
            status.m_connected = WsIsConnected();
            m_vdiLeg->Send(status);
        }

        // ---- The hosted side ----

        void Manager::VchOnStateChanged(const MediaBridgeControl::MbcTranspState& state)
        {
            CheckContext();
            m_linkEventSeen = true;
            m_log.Add(OxLogV2::g_info, L"VchState: {}", state.ToString());
            const bool prev = m_remoteConnected;
            if (m_params.m_eventFn)
            {
                if (state.state == MediaBridgeControl::TranspState::FatalError)
                {
                    m_params.m_eventFn(VdiEvent(VdiFatalErr()));
                }
                else if (state.state == MediaBridgeControl::TranspState::Disconnected)
                {
                    m_params.m_eventFn(VdiEvent(VdiDisc()));
                }
            }
            const bool linked = VdiIsConnected();
            if (m_params.m_printFn)
            {
                m_params.m_printFn(std::string("VDI connected: ") + MngBoolText(linked));
            }
            if (linked)
            {
                if (WsIsConnected())
                {
                    SendRemoteWsStatus();
                }
            }
            else
            {
                m_remoteConnected = false;
                // Sends are refused now: the engine's messages are taken again, and answered.
                OpenLinkGate();
            }
            UpdateVdiTranspState(prev);
        }

        void Manager::VchOnData(const MbProtocol::Packet& packet)
        {
            CheckContext();
            // No record of its own: the tunnel's packet layer has written the same line at the same
            // level ("Dispatch to ...; PACKET ...") just before.
            if (const boost::shared_ptr<VirtChTunnel::Data> data = packet.As<VirtChTunnel::Data>())
            {
                OnTunnelData(*data);
            }
            else if (const boost::shared_ptr<VirtChTunnel::RemoteSideStatus> status =
                         packet.As<VirtChTunnel::RemoteSideStatus>())
            {
                m_remoteConnected = status->m_connected;
                SendVdiTransportState(false);
            }
            else
            {
                NoteDrop(MngDrop::UnknownPacket, packet.Payload().Size(),
                         MbProtocol::Packet::ToString(packet.Header(), packet.Payload(), packet.CommandType(), false,
                                                      false));
            }
        }

        void Manager::OnTunnelData(const VirtChTunnel::Data& data)
        {
            ++m_recvs.taken;
            Ws2VirtCh::Protocol* const proto = m_wsLeg ? m_wsLeg->Proto() : nullptr;
            if (!WsIsConnected() || proto == nullptr)
            {
                DropData(MngDrop::DataNoEngine, data, "the WebSocket is not connected");
                return;
            }
            Ws2VirtCh::MsgRecv recv;
            try
            {
                // The hosted side's bytes: a payload that does not unpack is its fault, a value.
                const ReceivedPayload payload = TryDataToPayload(data, m_log);
                if (payload.fault != ZlipFault::None)
                {
                    DropData(MngDropOf(payload.fault), data,
                             Utils::WstringToUtf8(ZlipFaultText(payload.fault)) + " (" +
                                 std::to_string(data.m_binData.Size()) + " bytes)");
                    return;
                }
                recv.m_data = payload.bytes;
                recv.m_idOrig = data.m_id;
                // Counted by the transport once written, so that the end can tell what was not.
                proto->Send(recv, true);
            }
            catch (const std::exception& e)
            {
                // Our own failure (zlib's state, memory, the text): this Data is lost, the relay and
                // later packets are not.
                DropData(MngDrop::DataNotHanded, data, RUV::MessageOf(e));
                return;
            }
            ++m_recvs.handed;
            NotePassed(false);
            CheckEngineBacklog();
        }

        void Manager::DropData(MngDrop kind, const VirtChTunnel::Data& data, const std::string& detail)
        {
            NoteDrop(kind, data.m_strData.empty() ? data.m_binData.Size() : data.m_strData.size(),
                     "Data " + std::to_string(data.m_id) + ": " + detail);
        }

        // ---- transport_state ----

        void Manager::SendVdiStatus()
        {
            RUV_ASSERT(m_isServer);
            Ws2VirtCh::MsgStatus status;
            const boost::optional<VdiCommon::VdiInfo>& info = m_vdiLeg->VdiInfo();
            if (info && info->m_mode == TamselAppSetup::VdiMode::VMware)
            {
                status.m_vdiDetected = true;
                status.m_vdiInfo = info->m_version;
                status.m_isRdp = info->m_isRdp;
            }
            SendToWs(status);
        }

        void Manager::SendVdiTransportState(bool onlyIfLinked)
        {
            m_resuming = false;
            const bool linked = VdiIsConnected();
            if (!linked && onlyIfLinked)
            {
                return;
            }
            Ws2VirtCh::MsgTranspState state;
            state.m_connected = linked;
            state.m_remoteConnected = m_remoteConnected;
            SendToWs(state);
        }

        void Manager::UpdateVdiTranspState(bool prevRemote)
        {
            const bool linked = VdiIsConnected();
            if (m_settings.m_discDelayMs < 1 || linked)
            {
                if (m_resuming)
                {
                    m_holdBackTimer->Stop();
                    if (linked)
                    {
                        m_remoteConnected = m_savedRemote;
                    }
                }
                SendVdiTransportState(false);
                return;
            }
            if (m_resuming)
            {
                // A second loss while the first is held back is not held back.
                m_holdBackTimer->Stop();
                SendVdiTransportState(false);
                return;
            }
            m_resuming = true;
            m_savedRemote = prevRemote;
            if (WsIsConnected())
            {
                Ws2VirtCh::MsgTranspState state;
                state.m_connected = true;
                state.m_remoteConnected = prevRemote;
                state.m_resuming = true;
                SendToWs(state);
            }
            // One timer: a loss after the link came back restarts it, so an earlier loss's deadline
            // never cuts a later hold-back short.
            m_holdBackTimer->Start([this]() { HoldBackExpired(); }, std::min(m_settings.m_discDelayMs, c_mngMaxTimerMs),
                                   false);
        }

        void Manager::HoldBackExpired()
        {
            if (m_resuming)
            {
                SendVdiTransportState(false);
            }
        }
    }  // namespace Common
}  // namespace PelionVdi
