#include "QtSharedMemTransp/QtSharedMemTransp.h"

#include <climits>
#include <memory>
#include <system_error>

#include <fmt/xchar.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <QFile>
#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/ShmLinkCore.h"
#include "QtSharedMemTransp/ShmLinkWaiters.h"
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

        // The System V id of the segment that this process has just made under the key file, or -1
        // when it cannot be told for sure. QSharedMemory keys its segment by ftok(<key file>, 'Q')
        // and keeps the id to itself; right after an exclusive creation the key is ours alone.
        int OwnSegmentId(const QString& keyFile, std::size_t size)
        {
            const key_t key = ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
            if (key == -1)
            {
                return -1;
            }
            const int id = ::shmget(key, 0, 0);
            shmid_ds info = {};
            if (id == -1 || ::shmctl(id, IPC_STAT, &info) != 0 || info.shm_cpid != ::getpid() ||
                info.shm_segsz != size)
            {
                return -1;
            }
            return id;
        }

        // One side of the link on its message thread: owns the segment (QSharedMemory, whose own
        // locking is not used: each word has one writer but the link state, see ShmSegment.h), polls
        // the core when its waiters ask (or with a timer, without wake-ups) and posts the core's
        // events to the callback.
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
                m_mem.setKey(QString::fromStdWString(m_name));
                if (m_server)
                {
                    StartServer(server->serverToClientSize, server->clientToServerSize);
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
                    try
                    {
                        m_waiters = std::make_unique<LinkWaiters>(
                            static_cast<const std::uint8_t*>(m_mem.constData()), m_pollIntervalMs, *m_core.GetWatch(),
                            [this]() { return RequestPoll(); });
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
                // could never be delivered). Then the segment is released. QSharedMemory removes it
                // only when nobody else is attached: a server marks it first, so that a client that
                // still hangs on to it takes it along when it goes.
                m_core.Close();
                ReleaseSegmentName();
                m_mem.detach();
            }

            // ITransp
            Status GetStatus() const override
            {
                CheckContext();
                return m_core.GetStatus();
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
            void StartServer(std::uint32_t s, std::uint32_t c)
            {
                // Checked before anything is created: a segment that the core would refuse is not made.
                const std::uint64_t size = Segment::TotalSize(s, c);
                if (const wchar_t* refusal = Segment::CheckLayout(s, c, size > INT_MAX ? 0 : size))
                {
                    m_core.Disconnect(refusal, true);
                    return;
                }
                if (!m_mem.create(static_cast<int>(size), QSharedMemory::ReadWrite))
                {
                    InitFailure(L"create");
                    return;
                }
                m_segmentId = OwnSegmentId(m_mem.nativeKey(), static_cast<std::size_t>(size));
                m_core.StartServer(static_cast<std::uint8_t*>(m_mem.data()), MappedSize(), s, c);
            }

            void StartClient()
            {
                if (!m_mem.attach(QSharedMemory::ReadWrite))
                {
                    InitFailure(L"attach to");
                    return;
                }
                m_core.StartClient(static_cast<std::uint8_t*>(m_mem.data()), MappedSize());
            }

            std::size_t MappedSize() const { return m_mem.size() > 0 ? static_cast<std::size_t>(m_mem.size()) : 0; }

            void InitFailure(const wchar_t* what)
            {
                m_core.Disconnect(fmt::format(L"unable to {} memory, name '{}': {}", what, m_mem.key().toStdWString(),
                                              m_mem.errorString().toStdWString()),
                                  true);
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
                // No call takes the link past Connected in the same step that reached it (the poll
                // that sees the attach does nothing else): a connected link is seen so here first.
                if (m_core.GetStatus().state == Status::Connected)
                {
                    m_wasConnected = true;
                }
                else if (m_wasConnected && m_core.Ended())
                {
                    ReleaseSegmentName();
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

            // Server: marks the segment for removal and removes its key file. The system removes the
            // segment once the last process has detached, a client that hangs (or dies slowly)
            // included, and nobody can attach to it by its name any more. QSharedMemory's own
            // detach looks the segment up by its key to remove it with its key file; a marked one
            // is no longer found, so the key file goes here. Idempotent; nothing without the id.
            void ReleaseSegmentName()
            {
                if (m_segmentId == -1)
                {
                    return;
                }
                ::shmctl(m_segmentId, IPC_RMID, nullptr);
                m_segmentId = -1;
                QFile::remove(m_mem.nativeKey());
            }

            // Events go out from a message of this object: after the raising call has returned, in
            // order, and never once the link is destroyed (its queued messages go with it).
            void Notify(const Event& event)
            {
                if (!m_callback)
                {
                    return;
                }
                PutFunctor([this, event]() { m_callback(event); });
            }

            const std::wstring m_name;
            const boost::function<void(const Event&)> m_callback;
            const int m_pollIntervalMs;
            const bool m_server;
            const bool m_wakeUps;
            QSharedMemory m_mem;
            // Server: the segment's System V id until it is marked for removal; -1 otherwise.
            int m_segmentId = -1;
            // The link was Connected: for a server, its end gives the segment's name up.
            bool m_wasConnected = false;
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
