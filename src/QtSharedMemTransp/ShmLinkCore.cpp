#include "QtSharedMemTransp/ShmLinkCore.h"

#include <algorithm>
#include <cstring>

#include <fmt/xchar.h>

#include "Platform/PlatformClock.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/SteadyMs.h"

namespace QtSharedMemTransp
{
    namespace
    {
        class SteadySystemClock : public IClock
        {
        public:
            std::int64_t NowMs() const override { return Utils::SteadyNowMs(); }

            std::uint32_t TickCount() const override { return Platform::GetSystemTickCount(); }
        };
    }  // namespace

    const IClock& SystemClock()
    {
        // Never destroyed: a link's thread may still poll while the process ends.
        static const SteadySystemClock* const s_clock = new SteadySystemClock;
        return *s_clock;
    }

    LinkCore::LinkCore(const Settings& settings, const IClock& clock, const NotifyFn& notify)
        : m_settings(settings), m_clock(clock), m_notify(notify)
    {
        RUV_ASSERT(settings.timeoutMs >= 0 && settings.attachTimeoutMs >= 0 && settings.sendQueueFactor >= 0);
    }

    void LinkCore::StartServer(std::uint8_t* segment, std::size_t size, std::uint32_t s, std::uint32_t c)
    {
        RUV_ASSERT(m_settings.server && m_segment == nullptr && m_status.state == Status::Initial);
        RUV_ASSERT(segment != nullptr);
        if (const wchar_t* refusal = Segment::CheckLayout(s, c, size))
        {
            Disconnect(refusal, true);
            return;
        }
        m_segment = segment;
        std::memset(segment, 0, size);
        SetWord(Segment::c_magicAt, Segment::c_magic);
        SetWord(Segment::c_serverToClientSizeAt, s);
        SetWord(Segment::c_clientToServerSizeAt, c);
        m_headerAccepted = true;
        SetUpRings(s, c);
        m_startedAtMs = m_clock.NowMs();
    }

    void LinkCore::StartClient(std::uint8_t* segment, std::size_t size)
    {
        RUV_ASSERT(!m_settings.server && m_segment == nullptr && m_status.state == Status::Initial);
        RUV_ASSERT(segment != nullptr);
        // Nothing of the header is read before the mapping is known to hold it.
        if (size < Segment::c_fixedSize)
        {
            Disconnect(L"segment too small", true);
            return;
        }
        m_segment = segment;
        const wchar_t* refusal = nullptr;
        if (Word(Segment::c_magicAt) != Segment::c_magic)
        {
            refusal = L"wrong magic";
        }
        else if (Word(Segment::c_linkStateAt) != Segment::c_waitingForClient)
        {
            // Another client holds it, or its server has given up waiting (attach time-out) or
            // ended: taking it would report Connected to a server that is no longer there.
            refusal = L"segment not free";
        }
        else
        {
            // Read once: from here on only these copies count, whatever the header says later.
            const std::uint32_t s = Word(Segment::c_serverToClientSizeAt);
            const std::uint32_t c = Word(Segment::c_clientToServerSizeAt);
            refusal = Segment::CheckLayout(s, c, size);
            if (refusal == nullptr)
            {
                SetUpRings(s, c);
            }
        }
        if (refusal != nullptr)
        {
            m_segment = nullptr;
            Disconnect(refusal, true);
            return;
        }
        m_headerAccepted = true;
        SetWord(Segment::c_linkStateAt, Segment::c_clientAttached);
        m_linkStateSeen = Segment::c_clientAttached;
        // A server in Initial sleeps on the write index of this side's ring.
        Wake(m_out->OwnWordAt());
        GoConnected();
    }

    void LinkCore::SetUpRings(std::uint32_t s, std::uint32_t c)
    {
        Buff ring1(m_segment, Segment::c_ring1At, s, m_settings.server ? Buff::Role::Writer : Buff::Role::Reader);
        Buff ring2(m_segment, Segment::Ring2At(s), c, m_settings.server ? Buff::Role::Reader : Buff::Role::Writer);
        if (m_settings.server)
        {
            m_out.emplace(ring1);
            m_in.emplace(ring2);
        }
        else
        {
            m_out.emplace(ring2);
            m_in.emplace(ring1);
        }
    }

    void LinkCore::GoConnected()
    {
        m_tickInfo = TickInfo{m_clock.NowMs(), Word(m_settings.server ? Segment::c_clientTickAt : Segment::c_serverTickAt)};
        if (m_status.state != Status::Connected)
        {
            m_status = Status{Status::Connected, std::wstring()};
            Notify(Event::StateChanged());
        }
    }

    void LinkCore::Poll()
    {
        if (m_segment == nullptr)
        {
            return;
        }
        m_linkStateSeen = Word(Segment::c_linkStateAt);
        if (m_status.state == Status::Initial)
        {
            if (!m_settings.server)
            {
                return;
            }
            m_incomingWriteSeen = Word(m_in->PeerWordAt());
            if (m_linkStateSeen == Segment::c_clientAttached)
            {
                GoConnected();
            }
            else if (m_settings.attachTimeoutMs > 0 && m_clock.NowMs() - m_startedAtMs > m_settings.attachTimeoutMs)
            {
                Disconnect(L"attach timeout", false);
            }
            return;
        }
        if (m_status.state != Status::Connected)
        {
            return;
        }
        if (m_linkStateSeen != Segment::c_clientAttached)
        {
            // Stored after the peer's last read: its read index, loaded after that word, is final
            // (and shows what it never took, when it is sound).
            m_readsFinal = m_linkStateSeen == Segment::c_disconnected && NoteReads();
            Disconnect(L"Disc by header value", false);
            return;
        }
        SetWord(m_settings.server ? Segment::c_serverTickAt : Segment::c_clientTickAt, m_clock.TickCount());
        const bool silent = PeerSilent();
        // Also when the peer has fallen silent: what it wrote before still goes, read before this
        // side stores its end (the peer counts on reading no more after that word).
        TrySend();
        if (!m_receivePaused && !Ended())
        {
            Receive();
        }
        if (silent)
        {
            Disconnect(L"Disc timeout", false);
        }
        CheckRoom();
    }

    bool LinkCore::PeerSilent()
    {
        const std::uint32_t tick = Word(m_settings.server ? Segment::c_clientTickAt : Segment::c_serverTickAt);
        const std::int64_t now = m_clock.NowMs();
        if (tick != m_tickInfo->tick)
        {
            m_tickInfo = TickInfo{now, tick};
            return false;
        }
        return now - m_tickInfo->seenAtMs > m_settings.timeoutMs;
    }

    bool LinkCore::NoteReads()
    {
        if (!m_out || m_segment == nullptr || m_readsFinal)
        {
            return false;
        }
        // The peer has read at most what was written and not yet seen read; an index that says
        // otherwise (out of range, or more unread than that) is the peer's fault and proves nothing.
        const std::optional<std::uint32_t> notRead = m_out->BytesNotRead();
        const bool sound = notRead && *notRead <= m_writtenBytes - m_readBytes;
        if (sound)
        {
            m_readBytes = m_writtenBytes - *notRead;
        }
        while (!m_unread.empty() && m_unread.front().end <= m_readBytes)
        {
            m_unread.pop_front();
        }
        return sound;
    }

    std::vector<std::uint64_t> LinkCore::SendsNotTaken() const
    {
        // Unless the peer's end fixed its reads, it may still take everything written into the ring.
        const std::uint64_t takenAtMost = m_readsFinal ? m_readBytes : m_writtenBytes;
        std::vector<std::uint64_t> sizes;
        for (const Unread& send : m_unread)
        {
            if (send.end > takenAtMost)
            {
                sizes.push_back(send.size);
            }
        }
        return sizes;
    }

    std::vector<std::uint64_t> LinkCore::SendsMaybeTaken() const
    {
        std::vector<std::uint64_t> sizes;
        if (m_readsFinal)
        {
            return sizes;
        }
        for (const Unread& send : m_unread)
        {
            if (send.end > m_readBytes && send.end <= m_writtenBytes)
            {
                sizes.push_back(send.size);
            }
        }
        return sizes;
    }

    std::uint64_t LinkCore::SendQueueBound() const
    {
        if (!m_out)
        {
            return 0;
        }
        const double bound = std::max(static_cast<double>(m_out->Capacity()) * m_settings.sendQueueFactor,
                                      static_cast<double>(m_settings.minSendQueueBytes));
        return bound >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bound);
    }

    std::uint64_t LinkCore::UnsentBytes() const
    {
        std::uint64_t inRing = 0;
        if (m_out && m_segment != nullptr)
        {
            // A peer index out of range: the peer is at fault, and nothing in the ring counts as read.
            inRing = m_out->BytesNotRead().value_or(m_out->Capacity() - 1);
        }
        return m_queuedBytes + inRing;
    }

    bool LinkCore::Send(const Utils::ByteArray& data)
    {
        if (m_status.state == Status::Initial)
        {
            Disconnect(fmt::format(L"Sending data in a wrong state '{}'", Status::StateName(m_status.state)), true);
            return false;
        }
        if (m_status.state != Status::Connected)
        {
            // One failure, one state change: a link that has ended already keeps its status.
            return false;
        }
        // The bound rounded down compares with a whole count of bytes as the exact product would.
        if (m_queuedBytes + data.Size() > SendQueueBound())
        {
            Disconnect(L"send queue limit", true);
            return false;
        }
        m_sendBuffEmptyDue = true;
        if (!data.IsEmpty())
        {
            m_queue.push_back(Pending{data, 0});
            m_queuedBytes += data.Size();
            m_unread.push_back(Unread{m_writtenBytes + m_queuedBytes, data.Size()});
        }
        // Taken, even when the ring's indices turn out bad here: the link then ends with the bytes.
        TrySend();
        return true;
    }

    void LinkCore::RequestSendRoom(std::uint64_t unsentAtMost)
    {
        if (Ended())
        {
            return;
        }
        m_roomAtMost = unsentAtMost;
        CheckRoom();
    }

    void LinkCore::CheckRoom()
    {
        if (m_roomAtMost && !Ended() && UnsentBytes() <= *m_roomAtMost)
        {
            m_roomAtMost.reset();
            Notify(Event::SendRoom());
        }
    }

    void LinkCore::TrySend()
    {
        NoteReads();
        for (;;)
        {
            const std::optional<std::uint32_t> room = m_out->BytesForWrite();
            if (!room)
            {
                Fault(L"bad peer index");
                return;
            }
            if (*room == 0)
            {
                return;
            }
            if (m_queue.empty())
            {
                if (m_sendBuffEmptyDue)
                {
                    m_sendBuffEmptyDue = false;
                    Notify(Event::SendBuffEmpty());
                }
                return;
            }
            Pending& first = m_queue.front();
            const std::size_t remaining = first.data.Size() - first.written;
            const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, *room));
            if (m_out->Write(first.data.GetConstData() + first.written, count))
            {
                Wake(m_out->OwnWordAt());
            }
            m_queuedBytes -= count;
            m_writtenBytes += count;
            if (count == remaining)
            {
                m_queue.pop_front();
            }
            else
            {
                first.written += count;
            }
        }
    }

    void LinkCore::Receive()
    {
        const int reads = m_settings.wake ? c_readsPerPoll : 1;
        for (int i = 0; i < reads && m_in; ++i)
        {
            const std::optional<std::uint32_t> waiting = m_in->BytesForRead();
            if (!waiting)
            {
                Fault(L"bad peer index");
                return;
            }
            if (*waiting == 0)
            {
                return;
            }
            bool wakeWriter = false;
            Utils::ByteArray data = m_in->Read(*waiting, &wakeWriter);
            if (wakeWriter)
            {
                Wake(m_in->OwnWordAt());
            }
            Notify(Event::Data{std::move(data)});
        }
    }

    std::optional<LinkCore::Watch> LinkCore::GetWatch() const
    {
        if (m_segment == nullptr || Ended() || !m_in || !m_out)
        {
            return std::nullopt;
        }
        Watch watch;
        watch.incomingWriteAt = m_in->PeerWordAt();
        watch.incomingEmpty = m_status.state == Status::Initial ? m_incomingWriteSeen : m_in->OwnIndex();
        watch.incomingPaused = m_receivePaused;
        watch.linkState = m_linkStateSeen;
        watch.waitsForRoom = !m_queue.empty();
        watch.outgoingReadAt = m_out->PeerWordAt();
        watch.outgoingFull = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_out->OwnIndex()) + 1) % m_out->Capacity());
        return watch;
    }

    bool LinkCore::Watch::HasWork(const std::uint8_t* segment) const
    {
        return (!incomingPaused && Segment::Load(segment + incomingWriteAt) != incomingEmpty) ||
               Segment::Load(segment + Segment::c_linkStateAt) != linkState ||
               (waitsForRoom && Segment::Load(segment + outgoingReadAt) != outgoingFull);
    }

    void LinkCore::Fault(const wchar_t* reason)
    {
        if (!Ended())
        {
            Disconnect(reason, true);
        }
    }

    void LinkCore::Disconnect(const std::wstring& reason, bool error)
    {
        // An ended link answers no room request.
        m_roomAtMost.reset();
        if (m_headerAccepted && m_segment != nullptr)
        {
            SetWord(Segment::c_linkStateAt, Segment::c_disconnected);
            // The peer sees it at its next poll; a sleeping peer sleeps on one of these words.
            if (m_out && m_in)
            {
                Wake(m_out->OwnWordAt());
                Wake(m_in->OwnWordAt());
            }
        }
        const Status::State next = error ? Status::Error : Status::Disconnected;
        if (next == m_status.state)
        {
            return;
        }
        m_status = Status{next, reason};
        Notify(Event::StateChanged());
    }

    void LinkCore::Close()
    {
        m_notify.clear();
        Disconnect(L"dtor", false);
        m_segment = nullptr;
        m_headerAccepted = false;
        m_out.reset();
        m_in.reset();
        m_queue.clear();
        m_queuedBytes = 0;
        m_unread.clear();
    }

    void LinkCore::Wake(std::size_t wordAt)
    {
        if (m_settings.wake)
        {
            m_settings.wake(m_segment + wordAt);
        }
    }

    void LinkCore::Notify(const Event& event)
    {
        if (m_notify)
        {
            m_notify(event);
        }
    }
}  // namespace QtSharedMemTransp
