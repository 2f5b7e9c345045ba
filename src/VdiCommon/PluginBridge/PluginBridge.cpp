#include "VdiCommon/PluginBridge/PluginBridge.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "MbProtocol/MbPacketEnds.h"
#include "OxLogV2/Log.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/DropTally.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/SteadyMs.h"
#include "Utils/VirtDestroyList.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"
#include "iCore/ThreadRunner.h"

namespace VdiCommon
{
    namespace PluginBridge
    {
        void PluginBridgeProf::AssertValid() const
        {
            RUV_ASSERT_MSG(m_createServer && m_launchClient, "m_createServer && m_launchClient");
            RUV_ASSERT_MSG(m_createChannel, "m_createChannel");
            RUV_ASSERT_MSG(m_restarts >= 0 && m_restartWindowMs >= 1, "m_restarts >= 0 && m_restartWindowMs >= 1");
            RUV_ASSERT_MSG(m_connectTimeoutMs >= 1, "m_connectTimeoutMs >= 1");
            RUV_ASSERT_MSG(m_toChannel.low < m_toChannel.high && m_toLocal.low < m_toLocal.high, "low < high");
        }

        RestartBudget::RestartBudget(int restarts, std::int64_t windowMs)
            : m_restarts(restarts), m_windowMs(windowMs), m_left(restarts)
        {
            RUV_ASSERT_MSG(restarts >= 0 && windowMs >= 1, "restarts >= 0 && windowMs >= 1");
        }

        void RestartBudget::Refill(std::int64_t nowMs)
        {
            if (m_left < m_restarts && nowMs - m_windowStartMs >= m_windowMs)
            {
                m_left = m_restarts;
            }
        }

        bool RestartBudget::TrySpend(std::int64_t nowMs)
        {
            Refill(nowMs);
            if (m_left <= 0)
            {
                return false;
            }
            if (m_left == m_restarts)
            {
                m_windowStartMs = nowMs;
            }
            --m_left;
            return true;
        }

        int RestartBudget::Left(std::int64_t nowMs)
        {
            Refill(nowMs);
            return m_left;
        }

        namespace
        {
            // The two sides as the log names them.
            enum class BridgeSide
            {
                TcpServer = 0,  // the local side, toward the media host
                TcpClient = 1,  // the channel side
            };

            const char* SideName(BridgeSide side)
            {
                return side == BridgeSide::TcpServer ? "TcpServer" : "TcpClient";
            }

            // The bridge's face toward both sides.
            class IMbcTranspEventsTagged : public Utils::IVirtualDestroy
            {
            public:
                virtual void OnStateChanged(BridgeSide side) = 0;
                virtual void OnRecvData(BridgeSide side, const Utils::ByteArray& packet) = 0;
                virtual void OnSendRoom(BridgeSide side) = 0;
            };

            // One per side, so that a transport needs not know which side it is.
            class MbcTranspEventsDisp : public MediaBridgeControl::IMbcTranspEvents
            {
            public:
                MbcTranspEventsDisp(BridgeSide side, IMbcTranspEventsTagged& owner) : m_side(side), m_owner(owner) {}

                void OnStateChanged() override { m_owner.OnStateChanged(m_side); }
                void OnRecvData(const Utils::ByteArray& data) override { m_owner.OnRecvData(m_side, data); }
                void OnSendRoom() override { m_owner.OnSendRoom(m_side); }

            private:
                const BridgeSide m_side;
                IMbcTranspEventsTagged& m_owner;
            };

            using Units = MediaBridgeControl::SendUnits;

            // The packets one way that the bridge took and could not pass on (the side refused them,
            // or there was no side to take them): each is counted, and said through a drop tally,
            // the first at once, then at most one record a second with the counts, and the
            // episode's end; a side that refuses a flood costs a few records. Total is what the
            // account of the side says when it goes.
            class LostPackets
            {
            public:
                LostPackets(const OxLogV2::Log& log, const char* toward) : m_log(log), m_toward(toward) {}

                // What was lost counts for units: toward the local side one channel packet; toward
                // the channel a read of the local link, which counts for the media host's packets
                // that end in it (none, or several) and its Data among them.
                void Note(std::int64_t nowMs, std::size_t bytes, const char* why, const Units& units = Units{1, 0})
                {
                    m_total += units;
                    m_totalBytes += bytes;
                    if (const auto record = m_tally.Drop(nowMs, bytes, units.all))
                    {
                        Write(*record, why);
                    }
                }

                // Packets lost all at once as their side goes (its link ended with them): counted
                // like the others. They join an open episode, whose end record follows; with none
                // open they are an episode that begins and ends at once, and the side's account, which
                // follows at once, is its one record (it says why), so that the end of a side costs
                // one record, not three.
                void NoteAtEnd(std::int64_t nowMs, const std::vector<std::uint64_t>& sizes, const char* why)
                {
                    for (const std::uint64_t bytes : sizes)
                    {
                        if (m_tally.InEpisode())
                        {
                            Note(nowMs, bytes, why);
                        }
                        else
                        {
                            m_total += Units{1, 0};
                            m_totalBytes += bytes;
                        }
                    }
                }

                // now: read only while an episode is open (a packet that passes is the common case).
                template <class Clock>
                void Passed(const Clock& now)
                {
                    if (m_tally.InEpisode())
                    {
                        if (const auto record = m_tally.Pass(now()))
                        {
                            Write(*record, "");
                        }
                    }
                }

                // The episode ends, and the totals start again: (units, bytes) until now.
                std::pair<Units, std::uint64_t> Finish(std::int64_t nowMs)
                {
                    if (const auto record = m_tally.Finish(nowMs))
                    {
                        Write(*record, "");
                    }
                    const std::pair<Units, std::uint64_t> total{m_total, m_totalBytes};
                    m_total = Units();
                    m_totalBytes = 0;
                    return total;
                }

            private:
                void Write(const Utils::DropTally::Record& record, const char* why) const
                {
                    switch (record.kind)
                    {
                    case Utils::DropTally::Record::First:
                        if (record.items == 1)
                        {
                            m_log.Add(OxLogV2::g_error, "Packets toward the {} lost: one of {} bytes ({})", m_toward,
                                      record.bytes, why);
                        }
                        else
                        {
                            // A read of the local link that ends none of its media host's packets,
                            // or several.
                            m_log.Add(OxLogV2::g_error, "Packets toward the {} lost: {} in {} bytes ({})", m_toward,
                                      record.items, record.bytes, why);
                        }
                        break;
                    case Utils::DropTally::Record::Update:
                        m_log.Add(OxLogV2::g_error,
                                  "Packets toward the {} lost: {} packets, {} bytes in the last second; {} packets, "
                                  "{} bytes in {} ms",
                                  m_toward, record.items, record.bytes, record.episodeItems, record.episodeBytes,
                                  record.episodeMs);
                        break;
                    case Utils::DropTally::Record::End:
                        m_log.Add(OxLogV2::g_error, "Packets toward the {} lost: {} packets, {} bytes in {} ms",
                                  m_toward, record.episodeItems, record.episodeBytes, record.episodeMs);
                        break;
                    }
                }

                const OxLogV2::Log& m_log;
                const char* const m_toward;
                Utils::DropTally m_tally;
                Units m_total;
                std::uint64_t m_totalBytes = 0;
            };

            class Bridge : public iCore::MsgObject, public IMbcTranspEventsTagged
            {
            public:
                Bridge(iCore::MsgThread& thread, const PluginBridgeProf& prof)
                    : iCore::MsgObject(thread, OwnedByThread),
                      m_log(OxLogV2::RootNode(), "Bridge_to_prc", false, OxLogV2::Allow),
                      m_prof(prof),
                      m_budget(prof.m_restarts, prof.m_restartWindowMs),
                      m_packetTag("packet", OxLogV2::KnownLogLevel::User),
                      m_flowTag("flow", OxLogV2::KnownLogLevel::User),
                      m_toChannel(prof.m_toChannel),
                      m_toLocal(prof.m_toLocal),
                      m_lostToChannel(m_log, "channel"),
                      m_lostToLocal(m_log, "local side")
                {
                    if (!m_prof.m_clock)
                    {
                        m_prof.m_clock = &Utils::SteadyNowMs;
                    }
                }

                ~Bridge() override
                {
                    // Transports go before the dispatchers that receive their events.
                    m_connectTimer.reset();
                    DropLocalSide();
                    EndChannelAccount();
                    m_channel.reset();
                    m_channelDisp.reset();
                }

                void StartClient()
                {
                    m_log.Add(OxLogV2::g_info, "StartClient");
                    m_channelDisp = std::make_unique<MbcTranspEventsDisp>(BridgeSide::TcpClient, *this);
                    m_channel = m_prof.m_createChannel(getMsgThread(), m_log, *m_channelDisp);
                    RUV_ASSERT_MSG(m_channel, "m_channel");
                }

                // IMbcTranspEventsTagged
                void OnStateChanged(BridgeSide side) override
                {
                    CheckContext();
                    if (side == BridgeSide::TcpClient)
                    {
                        OnChannelState();
                    }
                    else
                    {
                        OnLocalState();
                    }
                }

                void OnRecvData(BridgeSide side, const Utils::ByteArray& packet) override
                {
                    CheckContext();
                    if (m_log.Active(m_packetTag.Level()))
                    {
                        m_log.Add(m_packetTag, "OnRecvData {} [{}] {}", SideName(side), packet.Size(),
                                  packet.ToString(0, 0));
                    }
                    if (side == BridgeSide::TcpServer)
                    {
                        // The media host's packets cross in pieces cut anywhere: each piece counts for
                        // those that end in it.
                        const Units units = UnitsOf(packet);
                        m_takenForChannel += units;
                        if (!m_channel)
                        {
                            m_lostToChannel.Note(m_prof.m_clock(), packet.Size(), "there is no channel side", units);
                            return;
                        }
                        SendToChannel(packet, units);
                        return;
                    }
                    if (!m_local)
                    {
                        m_lostToLocal.Note(m_prof.m_clock(), packet.Size(), "there is no local side");
                        return;
                    }
                    if (!m_localConnected || !m_held.empty())
                    {
                        // Behind the held ones: the order is the channel's.
                        Hold(packet);
                        return;
                    }
                    SendToLocal(packet);
                }

                void OnSendRoom(BridgeSide side) override
                {
                    CheckContext();
                    if (side == BridgeSide::TcpClient)
                    {
                        if (!m_channel || !m_toChannel.Closed())
                        {
                            return;
                        }
                        if (!m_toChannel.OpenIfRoom(m_channel->UnsentBytes()))
                        {
                            // An answer to an earlier request; the backlog grew again meanwhile.
                            m_channel->RequestSendRoom(m_toChannel.Marks().low);
                            return;
                        }
                        LogFlow("the channel side has room again: taking from the local side");
                        if (m_local)
                        {
                            m_local->PauseReceiving(false);
                        }
                        return;
                    }
                    if (!m_local || !m_toLocal.Closed())
                    {
                        return;
                    }
                    if (!m_toLocal.OpenIfRoom(m_local->UnsentBytes()))
                    {
                        m_local->RequestSendRoom(m_toLocal.Marks().low);
                        return;
                    }
                    PassHeld();
                    if (!m_toLocal.Closed() && m_channel)
                    {
                        LogFlow("the local side has room again: taking from the channel");
                        m_channel->PauseReceiving(false);
                    }
                }

            private:
                void OnChannelState()
                {
                    const MediaBridgeControl::MbcTranspState state = m_channel->GetState();
                    m_log.Add(OxLogV2::g_info, L"OnStateChanged, TcpClient: {}", state.ToString());
                    if (state.state == MediaBridgeControl::TranspState::Connected)
                    {
                        StartRemoteModule();
                    }
                    else
                    {
                        m_log.Add(OxLogV2::g_info, "ShutdownRemoteModule");
                        DropLocalSide();
                        EndChannelAccount();
                        // The session's queue went with it.
                        m_toChannel.Reset();
                    }
                }

                void OnLocalState()
                {
                    if (!m_local)
                    {
                        return;
                    }
                    const MediaBridgeControl::MbcTranspState state = m_local->GetState();
                    m_log.Add(OxLogV2::g_info, L"OnStateChanged, TcpServer: {}", state.ToString());
                    if (m_restartPending)
                    {
                        return;  // this local side is on its way out
                    }
                    if (state.state == MediaBridgeControl::TranspState::Connected)
                    {
                        m_localConnected = true;
                        if (m_connectTimer)
                        {
                            m_connectTimer->Stop();
                        }
                        EndHoldPeriod(0);
                        PassHeld();
                        return;
                    }
                    OnLocalLost(L"local side " + state.ToString());
                }

                // A new local side and a media host against it; any previous pair goes first.
                void StartRemoteModule()
                {
                    m_log.Add(OxLogV2::g_info, "StartRemoteModule");
                    DropLocalSide();
                    ++m_localGeneration;
                    m_localDisp = std::make_unique<MbcTranspEventsDisp>(BridgeSide::TcpServer, *this);
                    PluginBridgeProf::ServerTransp server;
                    try
                    {
                        server = m_prof.m_createServer(m_log, *m_localDisp);
                    }
                    catch (const std::exception& e)
                    {
                        m_log.Add(OxLogV2::g_error, L"Cannot make the local side: {}", Utils::ExceptionInfo(e).ToString());
                        OnLocalLost(L"no local side");
                        return;
                    }
                    RUV_ASSERT_MSG(server.m_transp, "m_transpServer");
                    m_local = std::move(server.m_transp);
                    if (m_toChannel.Closed())
                    {
                        // The channel side still works off a backlog of the previous local side.
                        m_local->PauseReceiving(true);
                    }

                    const MediaBridgeControl::MbcTranspState state = m_local->GetState();
                    if (state.state == MediaBridgeControl::TranspState::FatalError)
                    {
                        OnLocalLost(L"local side cannot serve: " + state.ToString());
                        return;
                    }
                    const int launched = m_localGeneration;
                    // The report comes from the launcher's own timer: the reaction, which may drop
                    // the media host's object, is posted.
                    const PluginBridgeProf::HostEndedFn onEnded = [this, launched](std::optional<int> exitCode) {
                        PutFunctor([this, launched, exitCode]() { OnHostEnded(launched, exitCode); });
                    };
                    try
                    {
                        m_host = m_prof.m_launchClient(m_log, server.m_address, onEnded);
                    }
                    catch (const std::exception& e)
                    {
                        m_log.Add(OxLogV2::g_error, L"Launch failed: {}", Utils::ExceptionInfo(e).ToString());
                    }
                    if (!m_host)
                    {
                        m_log.Add(OxLogV2::g_error, "Media host for '{}' could not be started", server.m_address);
                        OnLocalLost(L"no media host");
                        return;
                    }
                    if (!m_connectTimer)
                    {
                        m_connectTimer = std::make_unique<iCore::MsgTimerEx>(getMsgThread());
                    }
                    const int generation = m_localGeneration;
                    m_connectTimer->Start(
                        [this, generation]() {
                            if (generation == m_localGeneration && m_local && !m_localConnected)
                            {
                                m_log.Add(OxLogV2::g_warning, "Media host did not connect within {} ms",
                                          m_prof.m_connectTimeoutMs);
                                OnLocalLost(L"media host connect time-out");
                            }
                        },
                        m_prof.m_connectTimeoutMs, false);
                }

                // A media host that ends before it connects would otherwise be noticed only at the
                // connect time-out. Once connected, the loss of its link reports the end.
                void OnHostEnded(int generation, std::optional<int> exitCode)
                {
                    if (generation != m_localGeneration || !m_local || m_localConnected || m_restartPending)
                    {
                        return;
                    }
                    const std::wstring code = exitCode ? std::to_wstring(*exitCode) : std::wstring(L"unknown");
                    m_log.Add(OxLogV2::g_warning, L"Media host ended before it connected (exit code {})", code);
                    OnLocalLost(L"media host ended, exit code " + code);
                }

                // The current local side failed; at most one restart per local side.
                void OnLocalLost(const std::wstring& reason)
                {
                    if (m_restartPending)
                    {
                        return;
                    }
                    if (m_connectTimer)
                    {
                        m_connectTimer->Stop();
                    }
                    if (!m_budget.TrySpend(m_prof.m_clock()))
                    {
                        m_log.Add(OxLogV2::g_warning, L"Restart budget used up ({}), the local side stays as it is",
                                  reason);
                        // The media host is let go all the same, so that one that ended is collected
                        // now and not when the channel goes; a later loss of this local side may
                        // still restart once the budget is back.
                        m_host.reset();
                        return;
                    }
                    m_restartPending = true;
                    m_log.Add(OxLogV2::g_info, L"Restarting the local side ({}), {} restart(s) left", reason,
                              m_budget.Left(m_prof.m_clock()));
                    const int generation = m_localGeneration;
                    // Not from inside the local side's own event: the transport may not be destroyed
                    // there.
                    PutFunctor([this, generation]() {
                        if (generation != m_localGeneration || !m_restartPending)
                        {
                            return;
                        }
                        m_log.Add(OxLogV2::g_info, "ShutdownRemoteModule");
                        DropLocalSide();
                        if (m_channel)
                        {
                            m_channel->RestartConnection();
                        }
                    });
                }

                void DropLocalSide()
                {
                    if (m_connectTimer)
                    {
                        m_connectTimer->Stop();
                    }
                    m_host.reset();
                    const bool hadLocal = m_local != nullptr;
                    // Asked before the link goes: what its media host never took goes with it, and
                    // what it may have taken is left in it.
                    const std::vector<std::uint64_t> notTaken =
                        hadLocal ? m_local->SendsNotTaken() : std::vector<std::uint64_t>();
                    const std::size_t maybeTaken = hadLocal ? m_local->SendsMaybeTaken().size() : 0;
                    if (hadLocal)
                    {
                        NoteReadNotTaken(m_local->ReceivedNotDeliveredData());
                    }
                    m_fromLocal.Reset();
                    m_local.reset();
                    m_localDisp.reset();
                    EndLocalAccount(hadLocal, notTaken, maybeTaken);
                    m_localConnected = false;
                    m_restartPending = false;
                    ++m_localGeneration;
                    EndHoldPeriod(m_held.size());
                    m_held.clear();
                    m_heldBytes = 0;
                    if (m_toLocal.Closed())
                    {
                        // Its backlog went with it.
                        m_toLocal.Reset();
                        if (m_channel)
                        {
                            m_channel->PauseReceiving(false);
                        }
                    }
                }

                // The account of a local side that goes: what the bridge passed on to it and what it
                // lost on its way there, refused by the side or taken by its link and never by its
                // media host (notTaken, the link's SendsNotTaken), each packet once (the held packets
                // are accounted for by EndHoldPeriod). Of those passed on, maybeTaken (the link's
                // SendsMaybeTaken) were left in the link at an end of this side's own, read or not:
                // an upper bound of a loss that the media host's own record settles, named apart
                // in a Warning.
                void EndLocalAccount(bool hadLocal, const std::vector<std::uint64_t>& notTaken, std::size_t maybeTaken)
                {
                    const std::int64_t now = m_prof.m_clock();
                    constexpr const char* c_leftInLink = "left in its link unread by its media host";
                    m_lostToLocal.NoteAtEnd(now, notTaken, c_leftInLink);
                    // Each of them was counted as passed on when the link took it.
                    m_passedToLocal -= std::min<std::uint64_t>(notTaken.size(), m_passedToLocal);
                    const auto [lostUnits, lostBytes] = m_lostToLocal.Finish(now);
                    const std::uint64_t lost = lostUnits.all;
                    if (hadLocal)
                    {
                        m_log.Add(lost != 0 ? OxLogV2::g_error : maybeTaken != 0 ? OxLogV2::g_warning : OxLogV2::g_info,
                                  "Local side ended: {} channel packet(s) passed on to it, {} lost on the way ({} "
                                  "bytes){}{}",
                                  m_passedToLocal, lost, lostBytes,
                                  notTaken.empty() ? std::string()
                                                   : fmt::format("; {} of them {}", notTaken.size(), c_leftInLink),
                                  maybeTaken == 0 ? std::string()
                                                  : fmt::format("; of those passed on, {} left in the link at its end "
                                                                "(the media host may have read some)",
                                                                maybeTaken));
                    }
                    else if (lost != 0)
                    {
                        m_log.Add(OxLogV2::g_error, "No local side: {} channel packet(s) lost ({} bytes)", lost,
                                  lostBytes);
                    }
                    m_passedToLocal = 0;
                }

                // What the local link read from its media host and the bridge never took, as the link
                // goes: over shared memory its media host counts it delivered. It ends the local
                // side's stream (the media host's packets that end in it count).
                void NoteReadNotTaken(const std::vector<Utils::ByteArray>& read)
                {
                    for (const Utils::ByteArray& bytes : read)
                    {
                        const Units units = UnitsOf(bytes);
                        m_takenForChannel += units;
                        m_readNotTaken.units += units;
                        m_readNotTaken.bytes += bytes.Size();
                    }
                }

                // What a piece of the local side's stream counts for toward the channel.
                Units UnitsOf(const Utils::ByteArray& piece)
                {
                    const MbProtocol::MbPacketEnds::Ends ends = m_fromLocal.Feed(piece);
                    return Units{ends.packets, ends.ofCommand};
                }

                // The account of a channel session that goes, in the media host's packets and the
                // tunnel's Data among them: every one taken from the local side (its link's reads)
                // since the last account, handed to the client or not, and why not: refused by the
                // channel side, left with the local link, or what the channel side says it did not
                // hand on (MbcAdapter.h). One record, when anything was taken: an Error when anything
                // was not handed on.
                void EndChannelAccount()
                {
                    const auto [refused, refusedBytes] = m_lostToChannel.Finish(m_prof.m_clock());
                    std::vector<MediaBridgeControl::IMbcTransp::NotHandedOn> parts;
                    parts.push_back({"refused by the channel side", refused, refusedBytes});
                    parts.push_back({"read by the local link and not taken from it", m_readNotTaken.units,
                                     m_readNotTaken.bytes});
                    if (m_channel)
                    {
                        const auto channelParts = m_channel->CloseSendAccount();
                        parts.insert(parts.end(), channelParts.begin(), channelParts.end());
                    }
                    Units lost;
                    std::uint64_t lostBytes = 0;
                    std::string why;
                    for (const auto& part : parts)
                    {
                        lost += part.units;
                        lostBytes += part.bytes;
                        if (part.units.all + part.bytes > 0)
                        {
                            why += fmt::format("{}{} {} ({} Data, {} bytes)", why.empty() ? ": " : ", ",
                                               part.units.all, part.why, part.units.marked, part.bytes);
                        }
                    }
                    const Units taken = m_takenForChannel;
                    if (taken.all != 0 || lostBytes != 0)
                    {
                        m_log.Add(lost.all == 0 && lostBytes == 0 ? OxLogV2::g_info : OxLogV2::g_error,
                                  "Channel session ended: {} local packet(s) taken ({} Data), {} handed to the client "
                                  "({} Data), {} not ({} Data, {} bytes){}",
                                  taken.all, taken.marked, taken.all - std::min(lost.all, taken.all),
                                  taken.marked - std::min(lost.marked, taken.marked), lost.all, lost.marked, lostBytes,
                                  why);
                    }
                    m_takenForChannel = Units();
                    m_readNotTaken = UnitsAndBytes();
                }

                void SendToChannel(const Utils::ByteArray& packet, const Units& units)
                {
                    if (m_channel->SendCounted(packet, units))
                    {
                        m_lostToChannel.Passed(m_prof.m_clock);
                    }
                    else
                    {
                        m_lostToChannel.Note(m_prof.m_clock(), packet.Size(), "the channel side refused it", units);
                    }
                    if (m_toChannel.CloseIfFull(m_channel->UnsentBytes()))
                    {
                        LogFlow("the channel side is full: the local side waits");
                        if (m_local)
                        {
                            m_local->PauseReceiving(true);
                        }
                        m_channel->RequestSendRoom(m_toChannel.Marks().low);
                    }
                }

                // The held packets count as the local side's backlog.
                void SendToLocal(const Utils::ByteArray& packet)
                {
                    if (m_local->SendData(packet))
                    {
                        ++m_passedToLocal;
                        m_lostToLocal.Passed(m_prof.m_clock);
                    }
                    else
                    {
                        // A link that has ended (its media host went) refuses until its end is heard.
                        m_lostToLocal.Note(m_prof.m_clock(), packet.Size(), "the local side refused it");
                    }
                    if (m_toLocal.CloseIfFull(m_local->UnsentBytes() + m_heldBytes))
                    {
                        LogFlow("the local side is full: the channel waits");
                        if (m_channel)
                        {
                            m_channel->PauseReceiving(true);
                        }
                        m_local->RequestSendRoom(m_toLocal.Marks().low);
                    }
                }

                void LogFlow(const char* what) const
                {
                    if (m_log.Active(m_flowTag.Level()))
                    {
                        m_log.Add(m_flowTag, "Flow: {}", what);
                    }
                }

                void Hold(const Utils::ByteArray& packet)
                {
                    if (m_held.size() >= m_prof.m_maxHeldPackets ||
                        packet.Size() > m_prof.m_maxHeldBytes - m_heldBytes)
                    {
                        ++m_droppedPackets;
                        return;
                    }
                    m_held.push_back(packet);
                    m_heldBytes += packet.Size();
                }

                // Passes the held packets on, oldest first, while the local side has room; the rest
                // go at its next room.
                void PassHeld()
                {
                    while (!m_held.empty() && m_local && m_localConnected && !m_toLocal.Closed())
                    {
                        const Utils::ByteArray packet = std::move(m_held.front());
                        m_held.pop_front();
                        m_heldBytes -= packet.Size();
                        SendToLocal(packet);
                    }
                }

                // Writes the one record of a hold period that lost packets, and starts a new period.
                void EndHoldPeriod(std::size_t discarded)
                {
                    const std::size_t lost = m_droppedPackets + discarded;
                    if (lost > 0)
                    {
                        m_log.Add(OxLogV2::g_warning,
                                  "Dropped {} channel packet(s) that came before the media host connected "
                                  "({} over the bound of {} packets / {} bytes, {} with the local side)",
                                  lost, m_droppedPackets, m_prof.m_maxHeldPackets, m_prof.m_maxHeldBytes,
                                  discarded);
                    }
                    m_droppedPackets = 0;
                }

                OxLogV2::Log m_log;
                PluginBridgeProf m_prof;
                RestartBudget m_budget;
                const OxLogV2::Tag m_packetTag;
                const OxLogV2::Tag m_flowTag;
                // Flow control: toward the channel side, and toward the local side.
                MediaBridgeControl::SendGate m_toChannel;
                MediaBridgeControl::SendGate m_toLocal;

                std::unique_ptr<MbcTranspEventsDisp> m_channelDisp;
                std::unique_ptr<MediaBridgeControl::IMbcTransp> m_channel;

                std::unique_ptr<MbcTranspEventsDisp> m_localDisp;
                std::unique_ptr<MediaBridgeControl::IMbcTransp> m_local;
                std::unique_ptr<Utils::IVirtualDestroy> m_host;
                // Raised with every local side made or dropped: posted steps of an older one are void.
                int m_localGeneration = 0;
                bool m_localConnected = false;
                bool m_restartPending = false;
                std::unique_ptr<iCore::MsgTimerEx> m_connectTimer;

                std::deque<Utils::ByteArray> m_held;
                std::size_t m_heldBytes = 0;
                std::size_t m_droppedPackets = 0;

                // Each way: what went on since the side came, and what was lost on the way.
                std::uint64_t m_passedToLocal = 0;
                LostPackets m_lostToChannel;
                LostPackets m_lostToLocal;
                // Toward the channel, in the media host's packets (where they end in the local
                // side's stream) and the tunnel's Data among them: those taken since the channel
                // session's last account, and those the local link had read and the bridge never
                // took.
                MbProtocol::MbPacketEnds m_fromLocal{c_tunnelDataCommand};
                Units m_takenForChannel;
                struct UnitsAndBytes
                {
                    Units units;
                    std::uint64_t bytes = 0;
                };
                UnitsAndBytes m_readNotTaken;
            };
        }  // namespace

        namespace
        {
            // A write of the client's that has lasted this long at the bridge's end is taken for one
            // that may never return: the client's own end (a disconnect, its exit) must not wait
            // for it. Far above what a write that only hands bytes over takes on a loaded machine.
            constexpr int c_leaveBehindInWriteMs = 250;
            // The bridge's end in our own code (its local side and media host let go) is short; a
            // bound all the same, so that no end waits for good.
            constexpr int c_joinBoundMs = 10000;

            // The "Bridge" thread's runner. Released on a thread of the client's (the client reports
            // the disconnect where it likes): the release waits for the thread's end, which is
            // short (the loop breaks after the message it runs, the bridge goes on its thread, and
            // every queue of the thread is bounded), so nothing the thread uses is destroyed while
            // it runs. Unless the client keeps the thread inside its write: once the write has
            // lasted c_leaveBehindInWriteMs (or the end c_joinBoundMs), the thread is left behind
            // with its runner, logged once, and the release returns; the driver then keeps what
            // the thread may still use (DriverCore.cpp). A thread never joins itself: the driver
            // hands a disconnect reported on this thread to a thread of its own.
            class BridgeRunner : public Utils::IVirtualDestroy
            {
            public:
                using ThreadId = std::atomic<Platform::Thread::ThreadID>;

                BridgeRunner(const iCore::ThreadRunnerFuncProfile& profile, const std::shared_ptr<ThreadId>& threadId,
                             const iCore::ThreadRunnerFunc::RunFn& fn)
                    : m_threadId(threadId), m_runner(std::make_unique<iCore::ThreadRunnerFunc>(profile, fn))
                {
                }
                ~BridgeRunner() override
                {
                    RUV_ASSERT_MSG(m_threadId->load() != Platform::Thread::GetCurrentThreadID(),
                                   "the Bridge thread is not released from itself");
                    std::string why;
                    if (!iCore::ThreadRunnerFunc::StopOrLeaveBehind(std::move(m_runner), &why))
                    {
                        OxLogV2::RootNode().Add(OxLogV2::g_warning,
                                                "The Bridge thread did not end: it is {}. It is left behind, with "
                                                "what it uses, and ends by itself once the client lets it go",
                                                why);
                    }
                }

            private:
                const std::shared_ptr<ThreadId> m_threadId;
                std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
            };
        }  // namespace

        std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof)
        {
            prof.AssertValid();
            iCore::ThreadRunnerFuncProfile runner;
            runner.m_waitThreadEnd = 0;
            runner.m_name = "Bridge";
            runner.m_priority = Platform::Thread::LowPriority;
            runner.m_joinTimeoutMs = c_joinBoundMs;
            runner.m_leaveBehindOutsideMs = c_leaveBehindInWriteMs;
            // Started on the client's entry thread, released on whichever thread reports the
            // disconnect.
            runner.m_noWaitThreadCheck = true;
            const PluginBridgeProf copy = prof;
            const auto threadId = std::make_shared<BridgeRunner::ThreadId>(nullptr);
            return std::make_unique<BridgeRunner>(runner, threadId, [copy, threadId](iCore::MsgThread& thread) {
                threadId->store(Platform::Thread::GetCurrentThreadID());
                // Owned by the thread: destroyed there when the loop ends.
                Bridge* bridge = new Bridge(thread, copy);
                try
                {
                    bridge->StartClient();
                }
                catch (const std::exception& e)
                {
                    OxLogV2::RootNode().Add(OxLogV2::g_error, L"Bridge cannot start its channel side: {}",
                                            Utils::ExceptionInfo(e).ToString());
                }
            });
        }
    }  // namespace PluginBridge
}  // namespace VdiCommon
