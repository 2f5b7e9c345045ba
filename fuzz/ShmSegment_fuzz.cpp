// One side of the shared-memory link over a plain memory block, with the fuzzer as its peer: the
// peer's half of the segment (header, ticks, link state, its ring indices, ring contents) comes from
// the input, between this side's polls and sends on a scripted clock. Input format: ShmSegmentOps.h.
//
// Oracles besides the sanitizers (the block is allocated at its exact size, so any access outside
// it is caught): a refused header is left byte for byte as it was; a closed side never touches the
// block again; an ended side raises nothing more and never comes back; the queue stays within its
// bound; while the peer behaves as a sound writer and reader of a ring, this side receives exactly
// the bytes the peer wrote (all of them at each poll that leaves it Connected) and writes exactly
// the bytes it accepted, in order, and every accepted byte is either in the ring or still queued.
// A send is refused (false) exactly when it is not accepted. A side that pauses receiving raises no
// Data until it resumes, and its polls leave the bytes in the ring; a room answer comes only when
// asked, once, with the unsent bytes at most the mark, and no poll that leaves the link running
// leaves a request unanswered that holds.
//
// Each input runs twice: a side that only polls, then one that wakes its peer. With wake-ups, also:
// only this side's own index words are woken, never by a closed or refused side; a call that writes
// into a ring the peer had read empty wakes its write index, a poll that reads a full ring wakes its
// read index (while the peer is sound); a poll that leaves the link running leaves a watch without
// work (a sleeping side would not poll again before the peer acts; also while paused with bytes
// waiting), and an ended side has no watch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FuzzSupport.h"
#include "QtSharedMemTransp/ShmLinkCore.h"
#include "QtSharedMemTransp/ShmSegment.h"
#include "ShmSegmentOps.h"

namespace
{
    using QtSharedMemTransp::Event;
    using QtSharedMemTransp::LinkCore;
    using QtSharedMemTransp::Status;
    namespace Segment = QtSharedMemTransp::Segment;

    class ScriptedClock : public QtSharedMemTransp::IClock
    {
    public:
        std::int64_t NowMs() const override { return now; }
        std::uint32_t TickCount() const override { return tick; }

        std::int64_t now = 5000;
        std::uint32_t tick = 77;
    };

    // The peer's model of one of this side's rings.
    struct RingModel
    {
        bool known = false;
        std::size_t at = 0;  // its write-index word
        std::uint32_t capacity = 0;
        std::uint32_t peerIndex = 0;
        // The model holds while the peer only wrote and read the ring soundly.
        bool inSync = true;
        // Incoming: the bytes the peer wrote; outgoing: the bytes this side accepted.
        std::string stream;
        // Incoming: the bytes this side delivered; outgoing: the bytes the peer took.
        std::size_t done = 0;
    };

    class Harness
    {
    public:
        Harness(const std::uint8_t* data, std::size_t size, bool wakeUps) : m_input(data, size), m_wakeUps(wakeUps) {}

        void Run()
        {
            if (!Start())
            {
                return;
            }
            while (m_input.RestSize() > 0)
            {
                const std::uint8_t op = m_input.TakeByte();
                RunOp(static_cast<ShmFuzz::Op>(op & 7), static_cast<std::uint8_t>(op >> 3));
            }
        }

    private:
        bool Start()
        {
            const std::uint8_t mode = m_input.TakeByte();
            m_client = (mode & 1) != 0;
            const ShmFuzz::Rings rings = ShmFuzz::c_rings[(mode >> 1) & 7];
            LinkCore::Settings settings;
            settings.server = !m_client;
            settings.sendQueueFactor = ShmFuzz::c_factors[(mode >> 5) & 3];
            settings.minSendQueueBytes = (mode & 0x80) != 0 ? 4096 : 0;
            settings.attachTimeoutMs = 30000;
            if (m_wakeUps)
            {
                settings.wake = [this](const std::uint8_t* word) { OnWake(word); };
            }
            m_core = std::make_unique<LinkCore>(settings, m_clock, [this](const Event& e) { OnEvent(e); });

            const bool raw = m_client && (mode & 0x10) != 0;
            m_size = raw ? (m_input.TakeByte() | (m_input.TakeByte() << 8))
                         : static_cast<std::size_t>(Segment::TotalSize(rings.s, rings.c));
            m_block.reset(new std::uint8_t[std::max<std::size_t>(m_size, 1)]());
            if (!m_client)
            {
                m_core->StartServer(m_block.get(), m_size, rings.s, rings.c);
                LearnRings(rings.s, rings.c);
                return Check(m_core->GetStatus().state == Status::Initial, "a sound server did not start");
            }
            const std::uint32_t header[3] = {raw ? TakeWord() : Segment::c_magic, raw ? TakeWord() : rings.s,
                                             raw ? TakeWord() : rings.c};
            for (std::size_t i = 0; i < 3; ++i)
            {
                PutWord(i * 4, header[i]);
            }
            const std::vector<std::uint8_t> before(m_block.get(), m_block.get() + m_size);
            m_core->StartClient(m_block.get(), m_size);
            if (m_core->GetStatus().state != Status::Connected)
            {
                Check(m_earlyWakes.empty(), "a refused client woke its peer");
                Check(m_core->GetStatus().state == Status::Error, "a refused header did not end in Error");
                Check(std::equal(before.begin(), before.end(), m_block.get()), "a refused header was written to");
                Check(raw, "a sound header was refused");
                m_ended = true;
                // The peer may go on; this side must stay out of the block.
                m_handsOff = true;
                return true;
            }
            LearnRings(header[1], header[2]);
            // The attach wakes the server before the rings are known here.
            for (const std::uint8_t* word : m_earlyWakes)
            {
                OnWake(word);
            }
            return true;
        }

        void LearnRings(std::uint32_t s, std::uint32_t c)
        {
            RingModel& ring1 = m_client ? m_in : m_out;
            RingModel& ring2 = m_client ? m_out : m_in;
            ring1.known = ring2.known = true;
            ring1.at = Segment::c_ring1At;
            ring1.capacity = s;
            ring2.at = Segment::Ring2At(s);
            ring2.capacity = c;
        }

        void RunOp(ShmFuzz::Op op, std::uint8_t p)
        {
            switch (op)
            {
            case ShmFuzz::Poll:
                if ((p & 1) == 0)
                {
                    PutWord(m_client ? Segment::c_serverTickAt : Segment::c_clientTickAt, ++m_peerTick);
                }
                m_clock.now += (p >> 1) * 80;
                m_clock.tick += static_cast<std::uint32_t>((p >> 1) * 80);
                OurCall([this]() { m_core->Poll(); }, true);
                return;
            case ShmFuzz::Send:
                DoSend(static_cast<std::size_t>(m_input.TakeByte()) * (p + 1u));
                return;
            case ShmFuzz::PeerWord:
                DoPeerWord(static_cast<ShmFuzz::PeerWordTarget>(p % 9), TakeValue());
                return;
            case ShmFuzz::PeerWrite:
                DoPeerWrite(static_cast<std::size_t>(m_input.TakeByte()) * (p + 1u));
                return;
            case ShmFuzz::PeerRead:
                DoPeerRead(static_cast<std::size_t>(m_input.TakeByte()) * (p + 1u));
                return;
            case ShmFuzz::Scribble:
                DoScribble(p + 1u);
                return;
            case ShmFuzz::Close:
                OurCall([this]() { m_core->Close(); }, false);
                m_closed = true;
                m_handsOff = true;
                m_ended = true;
                return;
            case ShmFuzz::Disconnect:
                DoControl(p);
                return;
            }
        }

        void DoControl(std::uint8_t p)
        {
            switch ((p >> 1) % 4)
            {
            case 0:
                OurCall([this, p]() { m_core->Disconnect(L"fuzz", (p & 1) != 0); }, false);
                return;
            case 1:
            case 2:
                m_paused = (p >> 1) % 4 == 1;
                OurCall([this]() { m_core->SetReceivePaused(m_paused); }, false);
                return;
            default:
            {
                const std::uint32_t mark = TakeValue();
                const bool takes = !m_core->Ended();
                if (takes)
                {
                    m_roomMark = mark;
                }
                OurCall([this, mark]() { m_core->RequestSendRoom(mark); }, false);
                Check(takes || m_eventsInCall == 0, "an ended side answered a room request");
                CheckRoomAnswered();
                return;
            }
            }
        }

        // A request that holds on a running side has been answered.
        void CheckRoomAnswered()
        {
            if (m_roomMark && m_core->GetStatus().state == Status::Connected)
            {
                Check(m_core->UnsentBytes() > *m_roomMark, "a room request that holds was left unanswered");
            }
        }

        // One call of this side, with the checks every call must pass (a send checks its outgoing
        // bytes itself, once it knows whether they were accepted).
        template <class F>
        void OurCall(F call, bool poll, bool send = false)
        {
            const Status::State before = m_core->GetStatus().state;
            const bool endedBefore = m_ended;
            std::vector<std::uint8_t> image;
            if (m_handsOff)
            {
                image.assign(m_block.get(), m_block.get() + m_size);
            }
            m_eventsInCall = 0;
            // A sleeping peer: its incoming ring read empty, or its outgoing ring full.
            const bool outEmptyBefore = m_out.known && m_out.inSync && GetWord(m_out.at) == m_out.peerIndex;
            const bool inFullBefore =
                m_in.known && m_in.inSync && (m_in.peerIndex + 1) % m_in.capacity == GetWord(m_in.at + 4);
            const std::uint32_t outWriteBefore = m_out.known ? GetWord(m_out.at) : 0;
            const std::uint32_t inReadBefore = m_in.known ? GetWord(m_in.at + 4) : 0;
            m_wokeOutgoingWrite = false;
            m_wokeIncomingRead = false;
            call();
            const Status::State after = m_core->GetStatus().state;
            if (m_wakeUps && before == Status::Connected && !m_handsOff)
            {
                Check(!outEmptyBefore || GetWord(m_out.at) == outWriteBefore || m_wokeOutgoingWrite,
                      "bytes went into a ring the peer had emptied, and the peer was not woken");
                Check(!inFullBefore || GetWord(m_in.at + 4) == inReadBefore || m_wokeIncomingRead,
                      "a full ring was read, and its writer was not woken");
            }
            if (m_wakeUps)
            {
                CheckWatch(poll && before == after);
            }
            if (endedBefore)
            {
                Check(m_eventsInCall == 0 || !m_closed, "a closed side raised an event");
                Check(after == Status::Disconnected || after == Status::Error, "an ended side came back");
            }
            // Nothing the peer does reaches an ended side (an explicit Disconnect may still move it
            // between Disconnected and Error).
            if ((poll || send) && (before == Status::Disconnected || before == Status::Error))
            {
                Check(m_eventsInCall == 0 && after == before, "an ended side raised an event");
            }
            if (after == Status::Disconnected || after == Status::Error)
            {
                m_ended = true;
                m_roomMark.reset();
            }
            if (m_handsOff)
            {
                Check(std::equal(image.begin(), image.end(), m_block.get()), "a closed or refused side wrote into the block");
            }
            Check(m_core->QueuedBytes() <= m_core->SendQueueBound(), "the queue is beyond its bound");
            if (after != Status::Connected)
            {
                return;
            }
            // A poll that finds the link Connected drains the ring (one that connects does not),
            // unless receiving is paused.
            if (poll && before == Status::Connected && !m_paused && m_in.inSync && m_in.done != m_in.stream.size())
            {
                OxFuzz::Fail("a poll that stayed Connected left bytes in the incoming ring");
            }
            if (poll && before == Status::Connected)
            {
                CheckRoomAnswered();
            }
            if (!send)
            {
                CheckOutgoingAccounted();
            }
        }

        // The watch of a running side lies on the peer's words; after a poll it has no work.
        void CheckWatch(bool afterPoll)
        {
            const std::optional<LinkCore::Watch> watch = m_core->GetWatch();
            const Status::State state = m_core->GetStatus().state;
            if (state == Status::Disconnected || state == Status::Error)
            {
                Check(!watch.has_value(), "an ended side has a watch");
                return;
            }
            if (!Check(watch.has_value(), "a running side has no watch"))
            {
                return;
            }
            Check(watch->incomingWriteAt == m_in.at && watch->outgoingReadAt == m_out.at + 4,
                  "the watch is not on the peer's index words");
            const bool work = watch->HasWork(m_block.get());
            Check(!afterPoll || !work, "a poll left a watch with work: a sleeping side would poll again at once");
        }

        void OnWake(const std::uint8_t* word)
        {
            Check(!m_handsOff, "a closed or refused side woke its peer");
            if (!m_out.known)
            {
                m_earlyWakes.push_back(word);
                return;
            }
            const std::size_t at = static_cast<std::size_t>(word - m_block.get());
            if (m_out.known && at == m_out.at)
            {
                m_wokeOutgoingWrite = true;
            }
            else if (m_in.known && at == m_in.at + 4)
            {
                m_wokeIncomingRead = true;
            }
            else
            {
                OxFuzz::Fail("a word other than this side's own index was woken");
            }
        }

        void DoSend(std::size_t count)
        {
            std::string bytes(count, '\0');
            for (char& b : bytes)
            {
                b = static_cast<char>(m_sendPattern++ * 7 + 3);
            }
            const Status::State before = m_core->GetStatus().state;
            bool taken = false;
            OurCall([&]() { taken = m_core->Send(bytes.empty() ? Utils::ByteArray() : Utils::ByteArray(bytes)); },
                    false, true);
            const Status& after = m_core->GetStatus();
            const bool refused = after.state == Status::Error && after.reason == L"send queue limit";
            const bool accepted = before == Status::Connected && !refused;
            Check(taken == accepted, "a send's result differs from whether it was taken");
            if (accepted)
            {
                m_out.stream += bytes;
            }
            CheckOutgoingAccounted();
        }

        // Every accepted byte the peer has not taken is in the ring or still queued.
        void CheckOutgoingAccounted()
        {
            if (!m_out.known || !m_out.inSync || m_handsOff)
            {
                return;
            }
            const std::uint32_t written = GetWord(m_out.at);
            if (written >= m_out.capacity)
            {
                OxFuzz::Fail("this side published a write index out of range");
            }
            const std::uint64_t inRing = (written + m_out.capacity - m_out.peerIndex) % m_out.capacity;
            if (inRing + m_core->QueuedBytes() != m_out.stream.size() - m_out.done)
            {
                OxFuzz::Fail("accepted bytes were lost or written twice");
            }
        }

        void DoPeerWord(ShmFuzz::PeerWordTarget target, std::uint32_t value)
        {
            switch (target)
            {
            case ShmFuzz::PeerTick:
                PutWord(m_client ? Segment::c_serverTickAt : Segment::c_clientTickAt, value);
                return;
            case ShmFuzz::LinkState:
                PutWord(Segment::c_linkStateAt, value);
                return;
            case ShmFuzz::Magic:
                PutWord(Segment::c_magicAt, value);
                return;
            case ShmFuzz::SizeS:
                PutWord(Segment::c_serverToClientSizeAt, value);
                return;
            case ShmFuzz::SizeC:
                PutWord(Segment::c_clientToServerSizeAt, value);
                return;
            case ShmFuzz::PeerIndexOfIncoming:
                RingWord(m_in, 0, value);
                return;
            case ShmFuzz::PeerIndexOfOutgoing:
                RingWord(m_out, 4, value);
                return;
            case ShmFuzz::OwnIndexOfIncoming:
                RingWord(m_in, 4, value);
                return;
            case ShmFuzz::OwnIndexOfOutgoing:
                RingWord(m_out, 0, value);
                return;
            }
        }

        // A word of a ring written out of turn: the model of that ring no longer holds.
        void RingWord(RingModel& ring, std::size_t offset, std::uint32_t value)
        {
            if (!ring.known)
            {
                return;
            }
            PutWord(ring.at + offset, value);
            ring.inSync = false;
            if (value < ring.capacity && ((&ring == &m_in) == (offset == 0)))
            {
                ring.peerIndex = value;
            }
        }

        void DoPeerWrite(std::size_t count)
        {
            if (!m_in.known)
            {
                return;
            }
            const std::uint32_t read = GetWord(m_in.at + 4);
            if (read >= m_in.capacity)
            {
                return;  // a sound writer stops at a bad index
            }
            const std::uint32_t waiting = (m_in.peerIndex + m_in.capacity - read) % m_in.capacity;
            count = std::min<std::size_t>(count, m_in.capacity - 1 - waiting);
            std::string bytes;
            for (std::size_t i = 0; i < count; ++i)
            {
                const char b = static_cast<char>(m_peerPattern++ * 13 + 5);
                bytes.push_back(b);
                m_block[m_in.at + 8 + (m_in.peerIndex + i) % m_in.capacity] = static_cast<std::uint8_t>(b);
            }
            m_in.peerIndex = static_cast<std::uint32_t>((m_in.peerIndex + count) % m_in.capacity);
            PutWord(m_in.at, m_in.peerIndex);
            m_in.stream += bytes;
        }

        void DoPeerRead(std::size_t count)
        {
            if (!m_out.known)
            {
                return;
            }
            const std::uint32_t written = GetWord(m_out.at);
            if (written >= m_out.capacity)
            {
                return;
            }
            const std::uint32_t waiting = (written + m_out.capacity - m_out.peerIndex) % m_out.capacity;
            count = std::min<std::size_t>(count, waiting);
            for (std::size_t i = 0; i < count; ++i)
            {
                const char b = static_cast<char>(m_block[m_out.at + 8 + (m_out.peerIndex + i) % m_out.capacity]);
                if (m_out.inSync && (m_out.done >= m_out.stream.size() || m_out.stream[m_out.done] != b))
                {
                    OxFuzz::Fail("the outgoing ring holds bytes that were not sent, or not in order");
                }
                ++m_out.done;
            }
            m_out.peerIndex = static_cast<std::uint32_t>((m_out.peerIndex + count) % m_out.capacity);
            PutWord(m_out.at + 4, m_out.peerIndex);
        }

        void DoScribble(std::size_t count)
        {
            if (m_size == 0)
            {
                return;
            }
            const std::size_t offset = (m_input.TakeByte() | (m_input.TakeByte() << 8)) % m_size;
            count = std::min(count, m_size - offset);
            for (std::size_t i = 0; i < count; ++i)
            {
                m_block[offset + i] = m_input.TakeByte();
            }
            if (offset + count > Segment::c_ring1At)
            {
                m_in.inSync = false;
                m_out.inSync = false;
            }
        }

        void OnEvent(const Event& e)
        {
            ++m_eventsInCall;
            if (std::holds_alternative<Event::SendRoom>(e.AsVariant()))
            {
                if (Check(m_roomMark.has_value(), "a room answer nobody asked for (or a second one)"))
                {
                    Check(m_core->UnsentBytes() <= *m_roomMark, "a room answer above the mark");
                }
                m_roomMark.reset();
                return;
            }
            const auto* data = std::get_if<Event::Data>(&e.AsVariant());
            if (data == nullptr)
            {
                return;
            }
            Check(!m_paused, "a paused side delivered bytes");
            if (data->data.IsEmpty())
            {
                OxFuzz::Fail("an empty Data event");
            }
            if (!m_in.known || data->data.Size() >= m_in.capacity)
            {
                OxFuzz::Fail("more bytes delivered at once than the incoming ring holds");
            }
            if (!m_in.inSync)
            {
                return;
            }
            const std::size_t n = data->data.Size();
            if (m_in.done + n > m_in.stream.size() ||
                std::memcmp(m_in.stream.data() + m_in.done, data->data.GetConstData(), n) != 0)
            {
                OxFuzz::Fail("delivered bytes differ from what the peer wrote");
            }
            m_in.done += n;
        }

        std::uint32_t TakeValue()
        {
            const std::uint8_t first = m_input.TakeByte();
            return first < 0x80 ? first : TakeWord();
        }

        std::uint32_t TakeWord()
        {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
            {
                value |= static_cast<std::uint32_t>(m_input.TakeByte()) << (8 * i);
            }
            return value;
        }

        // The peer's (and the checks') access to the block, bounded by it.
        void PutWord(std::size_t at, std::uint32_t value)
        {
            if (at + 4 <= m_size)
            {
                std::memcpy(m_block.get() + at, &value, 4);
            }
        }

        std::uint32_t GetWord(std::size_t at) const
        {
            std::uint32_t value = 0;
            if (at + 4 <= m_size)
            {
                std::memcpy(&value, m_block.get() + at, 4);
            }
            return value;
        }

        static bool Check(bool ok, const char* what)
        {
            if (!ok)
            {
                OxFuzz::Fail(what);
            }
            return ok;
        }

        OxFuzz::InputReader m_input;
        const bool m_wakeUps;
        bool m_wokeOutgoingWrite = false;
        bool m_wokeIncomingRead = false;
        std::vector<const std::uint8_t*> m_earlyWakes;
        ScriptedClock m_clock;
        bool m_client = false;
        std::size_t m_size = 0;
        std::unique_ptr<std::uint8_t[]> m_block;
        std::unique_ptr<LinkCore> m_core;
        RingModel m_in;
        RingModel m_out;
        std::uint32_t m_peerTick = 0;
        std::uint32_t m_sendPattern = 0;
        std::uint32_t m_peerPattern = 0;
        int m_eventsInCall = 0;
        bool m_ended = false;
        bool m_paused = false;
        // The mark of the unanswered room request.
        std::optional<std::uint32_t> m_roomMark;
        // Closed: this side raises nothing any more.
        bool m_closed = false;
        // Closed, or refused its header: this side must never touch the block again.
        bool m_handsOff = false;
    };
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Harness(data, size, false).Run();
    Harness(data, size, true).Run();
    return 0;
}
