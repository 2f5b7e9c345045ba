#pragma once

// The logic of one side of the shared-memory link over a mapped segment, without threads, timers or
// the segment's owner: the link's message object (QtSharedMemTransp.cpp) runs it on its thread with
// a QSharedMemory and a timer, tests and the fuzz target run it over a plain memory block with a
// scripted clock. Every call may raise events through the notify function, synchronously.
//
//     LinkCore core(settings, SystemClock(), notify);
//     core.StartClient(block, blockSize);    // Connected, or Error with the reason of the refusal
//     core.Send(bytes);
//     core.Poll();                           // every poll period while !core.Ended()
//
// With a wake function (Settings::wake) the core also wakes the peer as ShmSegment.h describes and
// tells through GetWatch what a sleeping side watches until its next poll; a poll then drains the
// incoming ring (up to c_readsPerPoll reads) instead of reading it once. Without one it only polls,
// as older peers do; either kind works with either kind of peer.
//
// Flow control: SetReceivePaused(true) leaves the incoming ring alone (polls still tick, watch the
// peer and send), so a peer that fills the ring keeps the rest in its own queue; RequestSendRoom
// raises Event::SendRoom once the bytes this side has not had read are down to a mark.
//
// Peer faults (a header that does not hold a sound layout, an index out of range) end the link in
// Error with a fixed reason; nothing the peer writes makes the core read or write outside the
// segment. Refused headers are never written to.
//
// What the peer never took: a side stores the link's end word only after its last read of the
// incoming ring (a poll that finds the peer silent reads what came before, then ends the link), so
// the peer's end fixes its read index, and the sends whose last byte lies beyond it were never
// taken (SendsNotTaken). A link that this side ends may still be read by a peer inside its poll:
// then only the sends that never wholly reached the ring count, and those in the ring that this
// side never saw read are the peer's to count (SendsMaybeTaken: an upper bound, apart).
//
// Thread-safety: none; one thread uses a core and its segment view.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "QtSharedMemTransp/ShmSegment.h"
#include "Utils/ByteArray.h"

namespace QtSharedMemTransp
{
    // Where the link reads time.
    class IClock
    {
    public:
        virtual ~IClock() = default;
        // Monotonic milliseconds from any origin: measures the peer's silence and the attach wait.
        virtual std::int64_t NowMs() const = 0;
        // The tick this side publishes in the header each poll (the peer only looks for a change).
        virtual std::uint32_t TickCount() const = 0;
    };

    // The steady clock and Platform::GetSystemTickCount; any thread.
    const IClock& SystemClock();

    class LinkCore
    {
    public:
        using NotifyFn = boost::function<void(const Event&)>;
        // Wakes the sleepers on the segment word at the address (Segment::Wake, or a test's record).
        using WakeFn = boost::function<void(const std::uint8_t*)>;

        // With wake-ups, the most reads of the incoming ring in one poll: a peer that writes as
        // fast as this side reads gets the rest at the next poll, behind what the first raised.
        static constexpr int c_readsPerPoll = 16;

        struct Settings
        {
            bool server = false;
            int timeoutMs = 1000;
            double sendQueueFactor = 8.0;
            std::uint64_t minSendQueueBytes = 0;
            // Server: longest wait in Initial; 0 without limit.
            int attachTimeoutMs = 0;
            // Empty: no wake-ups, one read per poll.
            WakeFn wake;
        };

        // What tells a sleeping side that a poll has work: one of these words no longer holds the
        // value it held when this side last looked (words at their offsets in the segment).
        struct Watch
        {
            // The incoming ring's write index, which holds `incomingEmpty` while the ring is empty.
            std::size_t incomingWriteAt;
            std::uint32_t incomingEmpty;
            // Receiving is paused: bytes in the incoming ring are no work, whatever the index says.
            // A sleeper still sleeps on that word (the peer wakes it when the link state changes),
            // with the value it holds at the time.
            bool incomingPaused;
            // The link-state word as the last poll left it.
            std::uint32_t linkState;
            // Sends wait for room: the outgoing ring's read index holds `outgoingFull` while the
            // ring is full.
            bool waitsForRoom;
            std::size_t outgoingReadAt;
            std::uint32_t outgoingFull;

            // A bounded look at the three words of the segment (any thread, while it is mapped).
            bool HasWork(const std::uint8_t* segment) const;
        };

        // notify may be empty. The clock must outlive the core.
        LinkCore(const Settings& settings, const IClock& clock, const NotifyFn& notify);
        LinkCore(const LinkCore&) = delete;
        LinkCore& operator=(const LinkCore&) = delete;

        // Server, once, over a freshly mapped segment of `size` bytes (4-aligned) made for rings of
        // s and c bytes: zero-fills it, writes magic, s and c and stays Initial. Capacities that
        // break Segment::CheckLayout end the link in Error with its reason, the segment untouched.
        void StartServer(std::uint8_t* segment, std::size_t size, std::uint32_t s, std::uint32_t c);

        // Client, once, over the mapped segment of `size` bytes (4-aligned): checks the header, takes
        // S and C from it, stores linkState 1 and goes Connected. Refusals end in Error: "segment
        // too small" (below 40 bytes), "wrong magic", "segment not free" (linkState not 0: taken by
        // another client, or its server ended or stopped waiting), "bad ring sizes"; the segment
        // untouched.
        void StartClient(std::uint8_t* segment, std::size_t size);

        // One poll: attach detection and time-out (server in Initial); then, while Connected: the
        // link-state word, this side's tick, the send step, the receive step, and the peer's
        // silence, whose end comes after what the peer wrote before it fell silent (Data first).
        void Poll();

        // See ITransp::Send: false when the bytes were refused (none queued, none written).
        bool Send(const Utils::ByteArray& data);

        // While paused, polls do not read the incoming ring (no Data events) and the watch does not
        // take its bytes for work; everything else goes on. The bytes wait in the ring, and the
        // peer's further sends in its queue, until a poll after the resume. Any state; kept across
        // the end.
        void SetReceivePaused(bool paused) { m_receivePaused = paused; }
        bool ReceivePaused() const { return m_receivePaused; }

        // Raises one Event::SendRoom once UnsentBytes() <= unsentAtMost: within this call when it
        // holds already, else at the first poll that finds it so (this side's polls only: the peer's
        // reads of the ring are seen at the next poll). A later request replaces an unanswered one;
        // the end of the link drops it, and an ended link takes none.
        void RequestSendRoom(std::uint64_t unsentAtMost);

        // Stores linkState 2 (when the header was accepted) and moves to Error (error) or
        // Disconnected with the reason, raising StateChanged, unless the state is that already (the
        // first reason stays).
        void Disconnect(const std::wstring& reason, bool error);

        // Disconnects with the reason "dtor" without raising the event, and forgets the segment,
        // which may be released afterwards. Nothing touches it again.
        void Close();

        const Status& GetStatus() const { return m_status; }
        // Disconnected or Error: no more polls are needed.
        bool Ended() const { return m_status.state == Status::Disconnected || m_status.state == Status::Error; }

        // Bytes queued and not yet in the outgoing ring.
        std::uint64_t QueuedBytes() const { return m_queuedBytes; }
        // The queued bytes and those in the outgoing ring that the peer has not read (see
        // ITransp::UnsentBytes); after Close, 0.
        std::uint64_t UnsentBytes() const;
        // The most bytes the queue may hold; 0 before the rings are known.
        std::uint64_t SendQueueBound() const;
        // See ITransp::SendsNotTaken: the sizes of the accepted sends the peer provably did not take,
        // oldest first. Once the peer has ended the link with a sound read index (in range, and
        // showing no more unread than this side wrote and had not yet seen read), those whose last
        // byte lies beyond it; otherwise (the link runs, this side ended it, or the peer's index
        // proves nothing) those not yet wholly written into the ring. After Close, none.
        std::vector<std::uint64_t> SendsNotTaken() const;
        // See ITransp::SendsMaybeTaken: unless the peer's end fixed its reads, the sizes of the sends
        // wholly written into the ring and not seen read, oldest first; otherwise none. After
        // Close, none.
        std::vector<std::uint64_t> SendsMaybeTaken() const;

        // What to watch until the next poll; nothing once the link has ended (no more polls).
        std::optional<Watch> GetWatch() const;

    private:
        struct Pending
        {
            Utils::ByteArray data;
            std::size_t written;
        };

        // An accepted send whose last byte the peer has not been seen to read: where that byte
        // ends in the stream of accepted bytes, and the send's size.
        struct Unread
        {
            std::uint64_t end;
            std::uint64_t size;
        };

        struct TickInfo
        {
            std::int64_t seenAtMs;
            std::uint32_t tick;
        };

        void SetUpRings(std::uint32_t s, std::uint32_t c);
        void GoConnected();
        // True when the peer's tick has stayed unchanged past the time-out.
        bool PeerSilent();
        // Takes the peer's read index of the outgoing ring into m_readBytes when it is sound (true),
        // and forgets the sends read.
        bool NoteReads();
        void TrySend();
        void Receive();
        // Answers the room request when it holds.
        void CheckRoom();
        // A peer fault found while polling: Error with the reason, unless the link ended already.
        void Fault(const wchar_t* reason);
        void Notify(const Event& event);
        void Wake(std::size_t wordAt);

        std::uint32_t Word(std::size_t at) const { return Segment::Load(m_segment + at); }
        void SetWord(std::size_t at, std::uint32_t value) { Segment::Store(m_segment + at, value); }

        const Settings m_settings;
        const IClock& m_clock;
        NotifyFn m_notify;
        Status m_status;
        std::uint8_t* m_segment = nullptr;
        // The header is sound and ours to write (the server's own, or a client's after its checks).
        bool m_headerAccepted = false;
        std::optional<Buff> m_out;
        std::optional<Buff> m_in;
        std::deque<Pending> m_queue;
        std::uint64_t m_queuedBytes = 0;
        // Positions in the stream of accepted bytes: how far it has been written into the outgoing
        // ring, and how far the peer's read index has soundly shown it read (never back, never
        // beyond what was written).
        std::uint64_t m_writtenBytes = 0;
        std::uint64_t m_readBytes = 0;
        std::deque<Unread> m_unread;
        // The peer ended the link with a sound read index: m_readBytes is its last read, for good.
        bool m_readsFinal = false;
        // Set by every accepted send, cleared when SendBuffEmpty is raised.
        bool m_sendBuffEmptyDue = false;
        bool m_receivePaused = false;
        // The mark of the unanswered room request.
        std::optional<std::uint64_t> m_roomAtMost;
        std::optional<TickInfo> m_tickInfo;
        std::int64_t m_startedAtMs = 0;
        // The link-state word at the last poll, and (server in Initial, which reads nothing yet) the
        // incoming write index: a watch for a change, so that an unexpected value wakes one poll,
        // not every poll.
        std::uint32_t m_linkStateSeen = Segment::c_waitingForClient;
        std::uint32_t m_incomingWriteSeen = 0;
    };
}  // namespace QtSharedMemTransp
