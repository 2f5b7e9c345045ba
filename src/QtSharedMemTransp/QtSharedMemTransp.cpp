#include "QtSharedMemTransp/QtSharedMemTransp.h"

#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/xchar.h>

#include "QtSharedMemTransp/ShmLinkCore.h"
#include "QtSharedMemTransp/ShmLinkWaiters.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "RUV/ErrorsSubsystem.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace QtSharedMemTransp
{
    const wchar_t* Status::StateName(State state)
    {
        switch (state)
        {
        case Initial:
            return L"Initial";
        case Connected:
            return L"Connected";
        case Disconnected:
            return L"Disconnected";
        case Error:
            return L"Error";
        }
        return L"?";
    }

    std::wstring Status::ToString() const
    {
        std::wstring text = fmt::format(L"state '{}'", StateName(state));
        if (!reason.empty())
        {
            text += L": " + reason;
        }
        return text;
    }

    namespace
    {
        LinkCore::Settings CoreSettings(const ProfileBase& profile, bool server, int attachTimeoutMs)
        {
            LinkCore::Settings settings;
            settings.server = server;
            settings.timeoutMs = profile.timeoutMs;
            settings.sendQueueFactor = profile.sendQueueFactor;
            settings.minSendQueueBytes = profile.minSendQueueBytes;
            settings.attachTimeoutMs = attachTimeoutMs;
            if (profile.wakeUps)
            {
                settings.wake = &Segment::Wake;
            }
            return settings;
        }

        // One side of the link on its message thread: owns its view of the segment (the server the
        // segment itself, made and released with system calls alone; the client the segment as
        // attached, with system calls alone and no lock; see ShmOwnedSegment.h. Neither locks the
        // segment: each word has one writer but the link state, see ShmSegment.h), polls the core
        // when its waiters ask (or with a timer, without wake-ups) and posts the core's events to
        // the callback.
        class Transp : public iCore::MsgObject, public ITransp
        {
        public:
            Transp(const ProfileBase& profile, const ServerProfile* server)
                : iCore::MsgObject(NotOwnedByThread),
                  m_name(profile.name),
                  m_callback(profile.callback),
                  m_pollIntervalMs(profile.pollIntervalMs),
                  m_server(server != nullptr),
                  m_wakeUps(profile.wakeUps),
                  m_core(CoreSettings(profile, m_server, server != nullptr ? server->attachTimeoutMs : 0), SystemClock(),
                         [this](const Event& e) { Notify(e); }),
                  m_timer(getMsgThread())
            {
                RUV_ASSERT(m_pollIntervalMs > 0);
                if (m_server)
                {
                    StartServer(*server);
                }
                else
                {
                    StartClient();
                }
                if (m_core.Ended())
                {
                    return;
                }
                if (m_wakeUps)
                {
                    // This side's tick, which the incoming waiter writes while this thread is kept
                    // from its polls by other work (ShmLinkWaiters.h).
                    std::uint8_t* const block = m_data;
                    const std::size_t tickAt = m_server ? Segment::c_serverTickAt : Segment::c_clientTickAt;
                    const std::optional<LinkWaiters::StandIn> standIn = LinkWaiters::StandInForThisThread(
                        [block, tickAt]() { Segment::Store(block + tickAt, SystemClock().TickCount()); },
                        profile.busyCpuBudgetMs);
                    try
                    {
                        m_waiters = std::make_unique<LinkWaiters>(m_data, m_pollIntervalMs, *m_core.GetWatch(),
                                                                  [this]() { return RequestPoll(); }, standIn);
                    }
                    catch (const std::system_error&)
                    {
                        // No threads to be had: this side polls at the period (and still wakes the peer).
                    }
                }
                if (!m_waiters)
                {
                    m_timer.Start([this]() { OnPoll(); }, m_pollIntervalMs, true);
                }
            }

            ~Transp() override
            {
                CheckContext();
                // Joined before the segment goes, and before this object: no poll is asked after.
                m_waiters.reset();
                m_timer.Stop();
                // The peer sees linkState 2 at its next poll; the StateChanged is not raised (it
                // could never be delivered). Then the segment is released: a server marks it for
                // removal (if its client's attach has not done so already), so that a client that
                // still hangs on to it takes it along when it goes.
                m_core.Close();
                m_segment.reset();
                m_attached.reset();
            }

            // ITransp
            Status GetStatus() const override
            {
                CheckContext();
                return m_core.GetStatus();
            }

            std::wstring Name() const override
            {
                CheckContext();
                return m_name;
            }

            bool Send(const Utils::ByteArray& data) override
            {
                CheckContext();
                const bool taken = m_core.Send(data);
                AfterCoreCall(false);
                return taken;
            }

            std::uint64_t UnsentBytes() const override
            {
                CheckContext();
                return m_core.UnsentBytes();
            }

            std::vector<std::uint64_t> SendsNotTaken() const override
            {
                CheckContext();
                return m_core.SendsNotTaken();
            }

            std::vector<std::uint64_t> SendsMaybeTaken() const override
            {
                CheckContext();
                return m_core.SendsMaybeTaken();
            }

            std::uint64_t ReadNotDelivered() const override
            {
                CheckContext();
                return m_readNotDelivered;
            }

            std::vector<Utils::ByteArray> ReadNotDeliveredData() const override
            {
                CheckContext();
                return std::vector<Utils::ByteArray>(m_readOnTheirWay.begin(), m_readOnTheirWay.end());
            }

            void SetReceivePaused(bool paused) override
            {
                CheckContext();
                if (paused == m_core.ReceivePaused())
                {
                    return;
                }
                m_core.SetReceivePaused(paused);
                // The new watch: while paused, the waiters no longer take waiting bytes for work.
                AfterCoreCall(false);
                if (!paused && !m_core.Ended())
                {
                    // The bytes that waited, and a peer that waits for room, are not to wait for
                    // the period: nothing else would wake this side for them.
                    PutFunctor([this]() { OnPoll(); });
                }
            }

            void RequestSendRoom(std::uint64_t unsentAtMost) override
            {
                CheckContext();
                m_core.RequestSendRoom(unsentAtMost);
            }

        private:
            void StartServer(const ServerProfile& profile)
            {
                const std::uint32_t s = profile.serverToClientSize;
                const std::uint32_t c = profile.clientToServerSize;
                // Checked before anything is created: a segment that the core would refuse is not made.
                const std::uint64_t size = Segment::TotalSize(s, c);
                if (const wchar_t* refusal = Segment::CheckLayout(s, c, size > INT_MAX ? 0 : size))
                {
                    m_core.Disconnect(refusal, true);
                    return;
                }
                std::wstring error;
                OwnedSegment::Settings settings;
                settings.otherNameWhenTaken = profile.otherNameWhenTaken;
                if (profile.notice)
                {
                    settings.notice = profile.notice;
                }
                m_segment = OwnedSegment::Create(m_name, static_cast<std::size_t>(size), error, settings);
                if (!m_segment)
                {
                    InitFailure(L"create", error);
                    return;
                }
                m_name = m_segment->Name();
                m_data = m_segment->Data();
                m_core.StartServer(m_data, m_segment->Size(), s, c);
            }

            void StartClient()
            {
                std::wstring error;
                m_attached = AttachedSegment::Attach(m_name, error);
                if (!m_attached)
                {
                    InitFailure(L"attach to", error);
                    return;
                }
                m_data = m_attached->Data();
                m_core.StartClient(m_data, m_attached->Size());
            }

            void InitFailure(const wchar_t* what, const std::wstring& reason)
            {
                m_core.Disconnect(fmt::format(L"unable to {} memory, name '{}': {}", what, m_name, reason), true);
            }

            void OnPoll()
            {
                m_core.Poll();
                AfterCoreCall(true);
            }

            // A waiter's thread: the poll goes to this object's thread.
            bool RequestPoll()
            {
                try
                {
                    PutFunctor([this]() { OnPoll(); });
                    return true;
                }
                catch (...)
                {
                    // The thread no longer runs: no poll would run again anyway.
                    return false;
                }
            }

            void AfterCoreCall(bool polled)
            {
                // A server gives the name up once its client has attached: nobody needs the name, the
                // lock or the key files any more, and a process of ours that is killed from then on
                // leaves only the segment, which the system removes with its last user. No call
                // takes the link past Connected in the same step that reached it (the poll that sees
                // the attach does nothing else), so the end after Connected finds it released
                // already; the call there costs nothing (no system call once done).
                if (m_core.GetStatus().state == Status::Connected)
                {
                    m_wasConnected = true;
                }
                if (m_wasConnected && m_segment)
                {
                    m_segment->ReleaseName();
                }
                if (m_waiters)
                {
                    m_waiters->Watch(m_core.GetWatch(), polled);
                }
                else if (m_core.Ended())
                {
                    m_timer.Stop();
                }
            }

            // Events go out from a message of this object: after the raising call has returned, in
            // order, and never once the link is destroyed (its queued messages go with it). Room
            // for the owner's sends goes ahead of the thread's queued messages, which may be the
            // owner's backlog of received data: its order with the other events does not matter.
            void Notify(const Event& event)
            {
                if (!m_callback)
                {
                    return;
                }
                if (std::holds_alternative<Event::SendRoom>(event.AsVariant()))
                {
                    PutFunctorUrgent([this, event]() { m_callback(event); });
                    return;
                }
                if (const auto* data = std::get_if<Event::Data>(&event.AsVariant()))
                {
                    const std::uint64_t bytes = data->data.Size();
                    m_readNotDelivered += bytes;
                    // The Data events run in the order posted: each takes the oldest bytes.
                    m_readOnTheirWay.push_back(data->data);
                    PutFunctor([this, event, bytes]() {
                        m_readNotDelivered -= bytes;
                        m_readOnTheirWay.pop_front();
                        m_callback(event);
                    });
                    return;
                }
                PutFunctor([this, event]() { m_callback(event); });
            }

            // The profile's; a server's, once made, its segment's.
            std::wstring m_name;
            const boost::function<void(const Event&)> m_callback;
            const int m_pollIntervalMs;
            const bool m_server;
            const bool m_wakeUps;
            // Server: the segment. Client: the segment as attached.
            std::unique_ptr<OwnedSegment> m_segment;
            std::unique_ptr<AttachedSegment> m_attached;
            std::uint8_t* m_data = nullptr;
            // The link was Connected: a server has given the segment's name up.
            bool m_wasConnected = false;
            // Bytes of the Data events posted and not yet run, and those bytes.
            std::uint64_t m_readNotDelivered = 0;
            std::deque<Utils::ByteArray> m_readOnTheirWay;
            LinkCore m_core;
            // With wake-ups, once the link has started; stopped first in the destructor.
            std::unique_ptr<LinkWaiters> m_waiters;
            // Last: stopped and destroyed first.
            iCore::MsgTimerEx m_timer;
        };
    }  // namespace

    std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile)
    {
        return std::make_unique<Transp>(profile, &profile);
    }

    std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile)
    {
        return std::make_unique<Transp>(profile, nullptr);
    }
}  // namespace QtSharedMemTransp
