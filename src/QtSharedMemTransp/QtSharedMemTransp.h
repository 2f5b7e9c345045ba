#pragma once

// The shared-memory link: a byte stream in both directions between two processes of one machine,
// through one named segment (the one a QSharedMemory whose key is the link's name finds; the server
// makes and releases it, the client attaches and detaches, with system calls alone,
// ShmOwnedSegment.h; layout in ShmSegment.h).
// The side that creates the segment is the server, the side that attaches is the client. Neither
// side blocks: each polls on its own message thread, moving queued bytes into its outgoing ring,
// draining its incoming ring and watching the peer's tick in the header. A side polls at the end of
// each poll period, and at once when the peer wakes it (bytes in an empty ring, room in a full one,
// the link state): two waiter threads per side sleep on the segment for that (ShmLinkWaiters.h).
// A peer that only polls is served as before, at its period.
//
// Flow control: a user that stops reading (SetReceivePaused) leaves the peer's bytes in the
// incoming ring; once the ring is full the peer's sends wait in the peer's queue, whose UnsentBytes
// its user watches (RequestSendRoom) instead of running into the queue's bound. The link's ticks
// go on both ways meanwhile, however long the pause.
//
//     QtSharedMemTransp::ServerProfile p;
//     p.name = L"RuDodUvAvo12345";
//     p.callback = [this](const QtSharedMemTransp::Event& e) { OnLinkEvent(e); };
//     std::unique_ptr<QtSharedMemTransp::ITransp> link = QtSharedMemTransp::CreateServer(p);
//     ...  // Event::StateChanged once a client attached: link->GetStatus().state == Connected
//     link->Send(bytes);
//
// Creation never fails outward: a link that cannot start shows the status Error with its reason and
// raises Event::StateChanged. Disconnected and Error are final; only destruction follows.
//
// The server owns the segment. As soon as a client has attached (the server sees Connected), and
// in any case when it is destroyed, it gives the name up: the segment is marked for removal, and the
// lock semaphore and both key files are removed. The system removes the segment as soon as the last
// process has detached, a client that hangs attached and is killed later included, and nobody can
// attach by the name from then on: a second client fails to attach (the name is gone). (A client
// that comes after a server that stopped waiting for it without one still finds the segment until
// that server is destroyed, and is refused "segment not free".) A server's destruction leaves
// nothing of the link in the system or the temporary folder, whenever it happens, also while its
// process ends; a connected server's process leaves nothing even when killed (the segment goes with
// its client). The client takes no lock, at its attach or at its end, so neither ever waits on
// another program's semaphore under a colliding key, and it makes nothing in the system or the
// temporary folder. What a killed server leaves in the temporary folder, with the objects keyed by
// it, is reclaimed when a later server is created, as far as the key files prove the objects the
// killed server's (ShmOwnedSegment.h). A server never takes a key file it did not make: a name whose
// files are another's fails, or gives way to another name (ServerProfile::otherNameWhenTaken).
//
// Thread-safety: a link is bound to the message thread that creates it. Its operations are called
// there, and the callback runs there, from a message the link posts to itself: an event reaches the
// callback after the operation that raised it has returned, in the order raised, and never after
// the link was destroyed. The callback must not destroy the link (post the destruction instead).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/function.hpp>

#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace QtSharedMemTransp
{
    struct Status
    {
        enum State
        {
            Initial = 0,
            Connected = 1,
            Disconnected = 2,
            Error = 3,
        };

        // "Initial", "Connected", "Disconnected" or "Error"; "?" outside the enumeration.
        static const wchar_t* StateName(State state);

        // "state '<name>'", followed by ": <reason>" when the reason is not empty.
        std::wstring ToString() const;

        State state = Initial;
        std::wstring reason;
    };

    namespace detail
    {
        struct EventNone
        {
        };
        struct EventStateChanged
        {
        };
        struct EventSendBuffEmpty
        {
        };
        struct EventData
        {
            Utils::ByteArray data;
        };
        struct EventSendRoom
        {
        };
        using EventVariant = std::variant<EventNone, EventStateChanged, EventSendBuffEmpty, EventData, EventSendRoom>;
    }  // namespace detail

    // What the link tells its user. None is never sent; StateChanged: read GetStatus; SendBuffEmpty:
    // every queued send has been written into the outgoing ring; Data: bytes drained from the
    // incoming ring, in the order the peer wrote them; SendRoom: the answer to RequestSendRoom (only
    // a user that asks ever sees one).
    class Event : public detail::EventVariant
    {
    public:
        using None = detail::EventNone;
        using StateChanged = detail::EventStateChanged;
        using SendBuffEmpty = detail::EventSendBuffEmpty;
        using Data = detail::EventData;
        using SendRoom = detail::EventSendRoom;

        using detail::EventVariant::EventVariant;

        const detail::EventVariant& AsVariant() const { return *this; }
    };

    // The CPU time a busy message thread may spend between two polls and keep its link: several times
    // what the largest message the media host accepts costs it (about a second), five times that in
    // a sanitizer build, which runs the same work several times slower.
#if defined(OX_ASAN)
    constexpr int c_defaultBusyCpuBudgetMs = 50000;
#else
    constexpr int c_defaultBusyCpuBudgetMs = 10000;
#endif

    struct ProfileBase
    {
        // The segment name (the QSharedMemory key).
        std::wstring name;
        // Receives every event; may be empty.
        boost::function<void(const Event&)> callback;
        // Period of the poll; at least 1 (a hard assertion otherwise).
        int pollIntervalMs = 50;
        // Sleep between polls where the peer can wake this side, and wake the peer. Off: poll at
        // the period only, as older peers do (a test's stand-in for one).
        bool wakeUps = true;
        // Longest time the peer's tick may stay unchanged; at least 0.
        int timeoutMs = 1000;
        // With wake-ups: while this side's message thread is kept from its poll by other work (one
        // long message of its owner's), its waiter ticks for it as long as that thread's CPU time
        // goes on, up to this much CPU time since its last poll, and while it waits inside a call of
        // the host program (Utils::OutsideCall), until that call has lasted this long; a thread that
        // is blocked otherwise, or that spins past it, lets the peer's time-out come. 0: the tick
        // comes from polls alone.
        int busyCpuBudgetMs = c_defaultBusyCpuBudgetMs;
        // Bound of the bytes queued for sending, as a multiple of the outgoing ring's capacity...
        double sendQueueFactor = 8.0;
        // ...but never below this many bytes, so that a user can size it for its largest message.
        std::uint64_t minSendQueueBytes = 0;
    };

    struct ServerProfile : ProfileBase
    {
        std::uint32_t serverToClientSize = 16384;
        std::uint32_t clientToServerSize = 16384;
        // Longest wait for a client, then the link ends Disconnected "attach timeout"; 0 waits
        // without limit.
        int attachTimeoutMs = 30000;
        // A name whose key files are another's (a program's, or another user's who made the files
        // of the names to come in a shared temporary folder): false, the link ends in Error; true,
        // it takes another name of the same form (OwnedSegment::Settings), which ITransp::Name
        // tells.
        bool otherNameWhenTaken = false;
        // Told during CreateServer, on its thread, what its owner's log should say although the
        // link starts (a name passed over; key files the reclaim left, once per process). May be
        // empty.
        boost::function<void(const std::wstring&)> notice;
    };

    // The client takes both capacities from the segment's header.
    struct ClientProfile : ProfileBase
    {
    };

    class ITransp : public Utils::IBasicInterface
    {
    public:
        // The link's thread only (both).
        virtual Status GetStatus() const = 0;
        // The segment's name: a server's is the one it made its segment under (another than the
        // profile's only with ServerProfile::otherNameWhenTaken), else the profile's.
        virtual std::wstring Name() const = 0;
        // Queues the bytes (shared, not copied) and writes what fits into the outgoing ring at once;
        // the rest goes at later polls; true. Refused (false: nothing of them is queued or counted
        // by UnsentBytes): in Initial, and the link ends in Error "Sending data in a wrong state
        // 'Initial'"; once ended, and the status stays as it is; beyond the queue bound, and the
        // link ends in Error "send queue limit".
        virtual bool Send(const Utils::ByteArray& data) = 0;
        // Bytes sent and not yet read by the peer: still queued, or written into the outgoing ring
        // and not read from it. A peer that sees the link end reads no more, so these are lost
        // when the link is destroyed now. After the link ended: those it left behind.
        virtual std::uint64_t UnsentBytes() const = 0;
        // The sizes of the sends taken (oldest first) that the peer provably never took, so that
        // the user can count them lost: once the peer has ended the link, those it had not read
        // wholly by then, as its read index shows; otherwise (the link runs, or this side ended
        // it, when the peer may still read what is in the ring) those not yet wholly written into
        // the ring. A peer's index that cannot be right proves nothing.
        virtual std::vector<std::uint64_t> SendsNotTaken() const = 0;
        // The sizes of the sends (oldest first) that are wholly in the ring and not seen read while
        // the peer's reads are not final (the link runs, or this side ended it): the peer may have
        // read any of them before it saw the end, or none, and counts what it took itself. An upper
        // bound of what it never took, apart from SendsNotTaken; none once the peer's end has shown
        // its last read.
        virtual std::vector<std::uint64_t> SendsMaybeTaken() const = 0;
        // Bytes read from the incoming ring whose Data events have not run yet. The peer counts
        // them as taken once read, and they go with the link if it is destroyed first: an owner
        // that ends the link on its own pauses receiving, then lets its thread run until this is 0.
        virtual std::uint64_t ReadNotDelivered() const = 0;
        // Those bytes, oldest first: what a user that drops the link counts as read and never
        // taken.
        virtual std::vector<Utils::ByteArray> ReadNotDeliveredData() const = 0;
        // Paused: no Data events; the peer's bytes stay in the incoming ring, and what the peer
        // sends beyond it waits in the peer's queue. Resumed: a poll posted to the link's thread
        // (never inside this call) reads the ring and wakes a peer that waits for room. Polls,
        // ticks, the peer's time-out, sends and state changes go on while paused; a paused side
        // sleeps between them as an idle one does, whatever waits in its ring. Any state.
        virtual void SetReceivePaused(bool paused) = 0;
        // One Event::SendRoom, posted ahead of the thread's queued messages (and of this link's
        // other events: iCore's urgent messages), once UnsentBytes() <= unsentAtMost: at once
        // when it holds already, else from the poll that finds it so. This side polls when the
        // peer's reads free a full ring while sends wait for it, and at least every poll period
        // otherwise. A later request replaces an unanswered one; an ended link answers none (its
        // StateChanged tells the end instead). Example: stop feeding the link above 128 KiB and
        // ask RequestSendRoom(32 KiB).
        virtual void RequestSendRoom(std::uint64_t unsentAtMost) = 0;
    };

    // On a message thread: creates the segment of 40 + S + C bytes, zero-filled, with its header.
    // The status stays Initial until a client attaches (Connected at the next poll).
    std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile);

    // On a message thread: attaches to the named segment, checks its header and is Connected on
    // return when it is sound.
    std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile);
}  // namespace QtSharedMemTransp
