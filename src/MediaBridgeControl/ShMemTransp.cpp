#include "MediaBridgeControl/ShMemTransp.h"

#include <variant>

#include "OxLogV2/LogTag.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"

namespace MediaBridgeControl
{
    class ShMemTransp::Poster : public iCore::MsgObject
    {
    public:
        Poster() : iCore::MsgObject(NotOwnedByThread) {}
    };

    ShMemTransp::ShMemTransp(OxLogV2::Log& parentLog, const std::string& name, IMbcTranspEvents& events, bool server)
        : ShMemTransp(parentLog, name, events, server, Timings())
    {
    }

    ShMemTransp::ShMemTransp(OxLogV2::Log& parentLog, const std::string& name, IMbcTranspEvents& events, bool server,
                             const Timings& timings)
        : m_log(parentLog, "ShMemTransp"),
          m_events(events),
          m_received(
              c_receiveHoldLimits, [this](std::function<void()> fn) { m_poster->PutFunctor(std::move(fn)); },
              [this](const Utils::ByteArray& data) { m_events.OnRecvData(data); }, [this]() { OnReceivedDrained(); }),
          m_poster(std::make_unique<Poster>())
    {
        // What the two roles' profiles share.
        const auto fillCommon = [&](auto& profile) {
            profile.name = Utils::LocaleStringToUnicode(name);
            profile.callback = [this](const QtSharedMemTransp::Event& e) { OnTranspEvent(e); };
            profile.pollIntervalMs = timings.pollIntervalMs;
            profile.timeoutMs = timings.timeoutMs;
            profile.wakeUps = timings.wakeUps;
            profile.sendQueueFactor = c_sendQueueFactor;
            profile.minSendQueueBytes = c_sendQueueBytes;
        };
        if (server)
        {
            QtSharedMemTransp::ServerProfile profile;
            fillCommon(profile);
            profile.serverToClientSize = c_ringBytes;
            profile.clientToServerSize = c_ringBytes;
            profile.attachTimeoutMs = timings.attachTimeoutMs;
            profile.otherNameWhenTaken = true;
            profile.notice = [this](const std::wstring& text) { m_log.Add(OxLogV2::g_info, L"{}", text); };
            m_link = QtSharedMemTransp::CreateServer(profile);
        }
        else
        {
            QtSharedMemTransp::ClientProfile profile;
            fillCommon(profile);
            m_link = QtSharedMemTransp::CreateClient(profile);
        }
    }

    // The held-back sends go first, then the link, which marks the segment disconnected for the peer.
    ShMemTransp::~ShMemTransp()
    {
        DiscardHeldBack(L"the transport is destroyed");
        if (!m_received.Empty())
        {
            m_log.Add(OxLogV2::g_warning,
                      L"{} received bytes held for the owner ({} reads) are lost: the link is destroyed",
                      m_received.Bytes(), m_received.Count());
        }
        const auto most = m_received.TakeMost();
        if (most.first > 0)
        {
            m_log.Add(OxLogV2::g_info, L"at most {} received bytes ({} reads) were held for the owner", most.first,
                      most.second);
        }
    }

    void ShMemTransp::DiscardHeldBack(const std::wstring& why)
    {
        if (m_heldBack.empty())
        {
            return;
        }
        m_log.Add(OxLogV2::g_error, L"{} sends held back until Connected ({} bytes) are discarded: {}", m_heldBack.size(),
                  HeldBackBytes(), why);
        m_heldBack.clear();
    }

    bool ShMemTransp::SendData(const Utils::ByteArray& data)
    {
        using QtSharedMemTransp::Status;
        const Status::State state = m_link->GetStatus().state;
        if (state == Status::Connected && m_connectedReported)
        {
            return m_link->Send(data);
        }
        if ((state == Status::Connected || state == Status::Initial) && m_heldBack.size() < c_maxHeldBack)
        {
            m_heldBack.push_back(data);
            return true;
        }
        if (state == Status::Connected)
        {
            // Too many before the report: all go now, oldest first, so that none overtakes another.
            PassHeldBack();
            return m_link->Send(data);
        }
        if (state == Status::Initial)
        {
            // The link refuses it and ends in Error; its report follows.
            m_link->Send(data);
            return false;
        }
        // Said for the first refusal only: the caller counts each one and writes their totals
        // (IMbcTransp::SendData).
        if (!m_refusalLogged)
        {
            m_refusalLogged = true;
            m_log.Add(OxLogV2::g_warning, L"send data ignored in state {}", Status::StateName(state));
        }
        return false;
    }

    std::string ShMemTransp::Name() const { return Utils::UnicodeToLocaleString(m_link->Name()); }

    MbcTranspState ShMemTransp::GetState() const
    {
        if (m_receiveOverflow)
        {
            MbcTranspState out;
            out.state = TranspState::FatalError;
            out.description = L"received bytes beyond the bound";
            return out;
        }
        return ConvertState(m_link->GetStatus());
    }

    std::uint64_t ShMemTransp::UnsentBytes() const { return HeldBackBytes() + m_link->UnsentBytes(); }

    std::vector<std::uint64_t> ShMemTransp::SendsNotTaken() const
    {
        // The link's go first: the held-back sends come behind them.
        std::vector<std::uint64_t> sizes = m_link->SendsNotTaken();
        for (const Utils::ByteArray& data : m_heldBack)
        {
            sizes.push_back(data.Size());
        }
        return sizes;
    }

    std::uint64_t ShMemTransp::HeldBackBytes() const
    {
        std::uint64_t bytes = 0;
        for (const Utils::ByteArray& data : m_heldBack)
        {
            bytes += data.Size();
        }
        return bytes;
    }

    void ShMemTransp::RequestSendRoom(std::uint64_t unsentAtMost)
    {
        using QtSharedMemTransp::Status;
        const Status::State state = m_link->GetStatus().state;
        if (state == Status::Disconnected || state == Status::Error)
        {
            m_roomAtMost.reset();
            return;
        }
        m_roomAtMost = unsentAtMost;
        // Held-back sends count here but not in the link: unless the mark holds already (then the
        // link, which holds less, answers at once), the link is asked once they have reached it.
        if (m_heldBack.empty() || UnsentBytes() <= unsentAtMost)
        {
            m_link->RequestSendRoom(unsentAtMost);
        }
    }

    void ShMemTransp::OnLinkSendRoom()
    {
        if (!m_roomAtMost)
        {
            return;
        }
        using QtSharedMemTransp::Status;
        const Status::State state = m_link->GetStatus().state;
        if (state == Status::Disconnected || state == Status::Error)
        {
            m_roomAtMost.reset();
            return;
        }
        if (UnsentBytes() <= *m_roomAtMost)
        {
            m_roomAtMost.reset();
            m_events.OnSendRoom();
            return;
        }
        // An answer to an earlier request, or given before more sends were held back: the link
        // holds this request already, or is asked once the held-back sends reach it.
        if (m_heldBack.empty())
        {
            m_link->RequestSendRoom(*m_roomAtMost);
        }
    }

    void ShMemTransp::PauseReceiving(bool paused)
    {
        if (m_receivingEnded || paused == m_received.Paused())
        {
            return;
        }
        if (paused)
        {
            m_link->SetReceivePaused(true);
        }
        m_received.Pause(paused);
        // Bytes still held go first: the link reads again once they have (OnReceivedDrained), so
        // that what it holds is only ever what was on its way when the owner paused.
        if (!paused && m_received.Empty())
        {
            m_link->SetReceivePaused(false);
        }
    }

    void ShMemTransp::EndReceiving()
    {
        m_receivingEnded = true;
        m_link->SetReceivePaused(true);
        // What is held follows from a message, as after a resume.
        m_received.Pause(false);
    }

    std::uint64_t ShMemTransp::ReceivedNotDelivered() const { return m_link->ReadNotDelivered() + m_received.Bytes(); }

    std::vector<Utils::ByteArray> ShMemTransp::ReceivedNotDeliveredData() const
    {
        // The held bytes came first: the link's events, once they run, are held behind them.
        std::vector<Utils::ByteArray> data = m_received.HeldData();
        const std::vector<Utils::ByteArray> onTheirWay = m_link->ReadNotDeliveredData();
        data.insert(data.end(), onTheirWay.begin(), onTheirWay.end());
        return data;
    }

    void ShMemTransp::OnReceivedDrained()
    {
        if (!m_received.Paused() && !m_receivingEnded)
        {
            m_link->SetReceivePaused(false);
        }
        if (m_endHeld)
        {
            m_endHeld = false;
            m_events.OnStateChanged();
        }
    }

    void ShMemTransp::RestartConnection() { m_log.Add(OxLogV2::g_warning, "RestartConnection doesn't supported"); }

    MbcTranspState ShMemTransp::ConvertState(const QtSharedMemTransp::Status& status)
    {
        using QtSharedMemTransp::Status;
        MbcTranspState out;
        out.description = status.reason;
        switch (status.state)
        {
        case Status::Connected:
            out.state = TranspState::Connected;
            break;
        case Status::Initial:
            out.state = TranspState::Disconnected;
            out.description = L"waiting for client";
            break;
        case Status::Disconnected:
            out.state = TranspState::Disconnected;
            break;
        case Status::Error:
            out.state = TranspState::FatalError;
            break;
        }
        return out;
    }

    void ShMemTransp::PassHeldBack()
    {
        while (!m_heldBack.empty())
        {
            const Utils::ByteArray data = m_heldBack.front();
            m_heldBack.pop_front();
            m_link->Send(data);
        }
        if (m_roomAtMost)
        {
            m_link->RequestSendRoom(*m_roomAtMost);
        }
    }

    void ShMemTransp::OnTranspEvent(const QtSharedMemTransp::Event& event)
    {
        if (std::holds_alternative<QtSharedMemTransp::Event::StateChanged>(event.AsVariant()))
        {
            const QtSharedMemTransp::Status status = m_link->GetStatus();
            m_log.Add(OxLogV2::g_info, L"STATE {} >> {}", status.ToString(), ConvertState(status).ToString());
            if (status.state == QtSharedMemTransp::Status::Connected && !m_connectedReported)
            {
                PassHeldBack();
                m_connectedReported = true;
            }
            else if (status.state == QtSharedMemTransp::Status::Disconnected ||
                     status.state == QtSharedMemTransp::Status::Error)
            {
                DiscardHeldBack(L"the link ended before it was connected (" + status.ToString() + L")");
                m_roomAtMost.reset();
                if (!m_received.Empty())
                {
                    // What the link read before its end reaches the owner before the end does.
                    m_log.Add(OxLogV2::g_info, L"the end waits until the owner has taken the {} bytes held",
                              m_received.Bytes());
                    m_endHeld = true;
                    return;
                }
            }
            m_events.OnStateChanged();
        }
        else if (const auto* data = std::get_if<QtSharedMemTransp::Event::Data>(&event.AsVariant()))
        {
            // Posted before a pause, or behind bytes that wait for their delivery after one: held.
            if (!m_receiveOverflow && !m_received.Pass(data->data))
            {
                // Cannot happen while the link reads only when nothing is held (c_receiveHoldLimits);
                // were it to, the stream would go on with a hole, so the owner hears of an end.
                m_log.Add(OxLogV2::g_error,
                          L"received bytes beyond the bound of those held ({} held in {} reads, {} more): the link "
                          L"is given up",
                          m_received.Bytes(), m_received.Count(), data->data.Size());
                m_receiveOverflow = true;
                m_received.Drop();
                m_link->SetReceivePaused(true);
                m_events.OnStateChanged();
            }
        }
        else if (std::holds_alternative<QtSharedMemTransp::Event::SendRoom>(event.AsVariant()))
        {
            OnLinkSendRoom();
        }
    }
}  // namespace MediaBridgeControl
