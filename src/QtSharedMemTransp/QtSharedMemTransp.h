#pragma once

// The shared-memory link: a byte stream in both directions between two processes of one machine,
// through one named segment (a QSharedMemory whose key is the link's name; layout in ShmSegment.h).
// The side that creates the segment is the server, the side that attaches is the client. Neither
// side blocks: each polls on its own message thread, moving queued bytes into its outgoing ring,
// draining its incoming ring and watching the peer's tick in the header. A side polls at the end of
// each poll period, and at once when the peer wakes it (bytes in an empty ring, room in a full one,
// the link state): two waiter threads per side sleep on the segment for that (ShmLinkWaiters.h).
// A peer that only polls is served as before, at its period.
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
// Thread-safety: a link is bound to the message thread that creates it. Its operations are called
// there, and the callback runs there, from a message the link posts to itself: an event reaches the
// callback after the operation that raised it has returned, in the order raised, and never after
// the link was destroyed. The callback must not destroy the link (post the destruction instead).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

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
        using EventVariant = std::variant<EventNone, EventStateChanged, EventSendBuffEmpty, EventData>;
    }  // namespace detail

    // What the link tells its user. None is never sent; StateChanged: read GetStatus; SendBuffEmpty:
    // every queued send has been written into the outgoing ring; Data: bytes drained from the
    // incoming ring, in the order the peer wrote them.
    class Event : public detail::EventVariant
    {
    public:
        using None = detail::EventNone;
        using StateChanged = detail::EventStateChanged;
        using SendBuffEmpty = detail::EventSendBuffEmpty;
        using Data = detail::EventData;

        using detail::EventVariant::EventVariant;

        const detail::EventVariant& AsVariant() const { return *this; }
    };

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
        // Queues the bytes (shared, not copied) and writes what fits into the outgoing ring at once;
        // the rest goes at later polls. Outside Connected: in Initial the link ends in Error
        // "Sending data in a wrong state 'Initial'"; once ended the bytes are dropped and the status
        // stays as it is. Beyond the queue bound the link ends in Error "send queue limit".
        virtual void Send(const Utils::ByteArray& data) = 0;
        // Bytes sent and not yet read by the peer: still queued, or written into the outgoing ring
        // and not read from it. A peer that sees the link end reads no more, so these are lost
        // when the link is destroyed now. After the link ended: those it left behind.
        virtual std::uint64_t UnsentBytes() const = 0;
    };

    // On a message thread: creates the segment of 40 + S + C bytes, zero-filled, with its header.
    // The status stays Initial until a client attaches (Connected at the next poll).
    std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile);

    // On a message thread: attaches to the named segment, checks its header and is Connected on
    // return when it is sound.
    std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile);
}  // namespace QtSharedMemTransp
