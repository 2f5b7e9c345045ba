#pragma once

// The segment of the shared-memory link and its two byte rings, as one side sees them. All words are
// unsigned 32-bit in the processor's byte order; offsets from the start of the segment; S and C are
// the capacities of ring 1 (server to client) and ring 2 (client to server):
//
//     0   magic 0x5600A307 (server)          24    ring 1 write index (server)
//     4   S (server)                         28    ring 1 read index (client)
//     8   C (server)                         32    ring 1 data, S bytes
//     12  server tick (server)               32+S  ring 2 write index (client)
//     16  client tick (client)               36+S  ring 2 read index (server)
//     20  link state (both): 0 waiting for   40+S  ring 2 data, C bytes
//         a client, 1 attached, 2 disconnected
//
// A ring holds at most capacity - 1 bytes; equal indices mean empty. The writer copies its bytes and
// then stores its index, the reader likewise: words are stored with sequentially consistent
// exchanges and loaded sequentially consistent (at least acquire), so the bytes are visible before
// the index that covers them, and a side that stores its index and then loads the peer's cannot
// miss a peer doing the same (what the wake-ups below rest on).
//
// Wake-ups (optional; a side that only polls works with either kind of peer): a side may sleep on a
// futex over one of the peer's index words while that word keeps the value that means "nothing to
// do" (its incoming ring's write index while the ring is empty, its outgoing ring's read index
// while the ring is full). The peer wakes that word after the store that changes it: a writer whose
// ring was empty before its write, a reader whose ring was full before its read. A side that
// changes the link state wakes the ring words the peer may sleep on; a sleeper that watches the link
// state sleeps on it and a ring word at once, so that a change of the state just before its sleep is
// not missed. The futex is the process-shared kind (no FUTEX_PRIVATE_FLAG): the two sides are two
// processes.
//
// The segment is another process's memory as much as ours and is trusted for nothing. Only the
// layout checked by CheckLayout is used; this side's own index of each ring lives here in private
// memory and is only ever stored into the segment, never read back from it; every index the peer
// writes is range-checked on each load, and a bad one is reported, never used. No access leaves the
// segment whatever the peer writes.
//
// Thread-safety: none; one side uses its views on one thread. The peer is the only concurrent party.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Utils/ByteArray.h"

namespace QtSharedMemTransp
{
    namespace Segment
    {
        constexpr std::uint32_t c_magic = 0x5600A307u;

        constexpr std::size_t c_magicAt = 0;
        constexpr std::size_t c_serverToClientSizeAt = 4;
        constexpr std::size_t c_clientToServerSizeAt = 8;
        constexpr std::size_t c_serverTickAt = 12;
        constexpr std::size_t c_clientTickAt = 16;
        constexpr std::size_t c_linkStateAt = 20;
        constexpr std::size_t c_ring1At = 24;
        // The segment less its ring data: the header words and both rings' index pairs.
        constexpr std::size_t c_fixedSize = 40;

        // Values of the link-state word.
        constexpr std::uint32_t c_waitingForClient = 0;
        constexpr std::uint32_t c_clientAttached = 1;
        constexpr std::uint32_t c_disconnected = 2;

        // The segment size for the capacities, in 64 bits so that it cannot wrap.
        constexpr std::uint64_t TotalSize(std::uint32_t s, std::uint32_t c)
        {
            return c_fixedSize + static_cast<std::uint64_t>(s) + c;
        }

        constexpr std::size_t Ring2At(std::uint32_t s) { return 32 + static_cast<std::size_t>(s); }

        // Null when capacities s and c fit a segment of `size` bytes: both at least 2, s a multiple
        // of 4 (ring 2's index words follow ring 1's data and must stay aligned for atomic access),
        // 40 + s + c at most `size`. Otherwise the fixed reason of the refusal, "bad ring sizes".
        const wchar_t* CheckLayout(std::uint32_t s, std::uint32_t c, std::uint64_t size);

        // Atomic access to the 4-aligned word at p (a hard assertion when misaligned).
        std::uint32_t Load(const std::uint8_t* p);
        void Store(std::uint8_t* p, std::uint32_t value);

        // Wakes every thread of any process sleeping in WaitWhile on the word at p.
        void Wake(const std::uint8_t* p);
        // Sleeps while the word at p holds `value`, at most timeoutMs (>= 0): returns at once when
        // it differs, on a Wake of the word (or a spurious wake-up) and at the time-out. The caller
        // looks at the word again; nothing is reported.
        void WaitWhile(const std::uint8_t* p, std::uint32_t value, std::int64_t timeoutMs);
        // The same while the word at p holds `value` and the word at q holds `qValue`: a Wake of
        // either word ends the sleep, and so does a change of either one before the sleep begins. A
        // kernel that cannot sleep on two words (before Linux 5.16) sleeps on p alone: a change of q
        // is then seen at the time-out at the latest.
        void WaitWhileBoth(const std::uint8_t* p, std::uint32_t value, const std::uint8_t* q, std::uint32_t qValue,
                           std::int64_t timeoutMs);
        // Whether WaitWhileBoth sleeps on both words on this kernel.
        bool SleepsOnTwoWords();
    }  // namespace Segment

    // One ring as one side sees it: where its words and data lie, its capacity (copied once, at set-up)
    // and this side's own index: the write index for the writing side, the read index for the other.
    // Using the other role's operations is a hard assertion.
    class Buff
    {
    public:
        enum class Role
        {
            Writer,
            Reader,
        };

        // The ring whose write-index word lies at `at` in a segment checked by CheckLayout. Both
        // indices start at 0, the state of a fresh segment.
        Buff(std::uint8_t* segment, std::size_t at, std::uint32_t capacity, Role role);

        std::uint32_t Capacity() const { return m_capacity; }
        // This side's index (see the class comment) and where it is published; where the peer's is.
        std::uint32_t OwnIndex() const { return m_ownIndex; }
        std::size_t OwnWordAt() const { return m_role == Role::Writer ? m_writeIndexAt : m_readIndexAt; }
        std::size_t PeerWordAt() const { return m_role == Role::Writer ? m_readIndexAt : m_writeIndexAt; }
        // The peer's index as it is now; nothing when it is out of range.
        std::optional<std::uint32_t> PeerIndex() const { return PeerIndexAt(PeerWordAt()); }

        // Writer side: room for bytes, capacity - 1 less the bytes waiting; nothing when the peer's
        // read index is out of range.
        std::optional<std::uint32_t> BytesForWrite() const;
        // Writer side: bytes written and not yet read by the peer; nothing when the peer's read
        // index is out of range.
        std::optional<std::uint32_t> BytesNotRead() const;
        // Copies count bytes (at most the room last reported, which the peer can only enlarge)
        // behind the write index, wrapping at the end of the data area, then stores the new index.
        // True when the peer had read everything before (its read index, loaded after the store,
        // is the old write index): a reader that may sleep, to be woken.
        bool Write(const std::uint8_t* p, std::uint32_t count);

        // Reader side: bytes waiting; nothing when the peer's write index is out of range.
        std::optional<std::uint32_t> BytesForRead() const;
        // Copies count bytes (at most the count last reported, which the peer can only enlarge) out
        // of the ring into a new array, then stores the new read index. count 0 gives a null array.
        // *wakeWriter (when given): the ring was full before (the peer's write index, loaded after
        // the store, is one behind the old read index): a writer that may sleep, to be woken.
        Utils::ByteArray Read(std::uint32_t count, bool* wakeWriter = nullptr);

    private:
        // The peer's index word of this ring, when it is in range.
        std::optional<std::uint32_t> PeerIndexAt(std::size_t wordAt) const;

        std::uint8_t* const m_segment;
        const Role m_role;
        const std::size_t m_writeIndexAt;
        const std::size_t m_readIndexAt;
        const std::size_t m_dataAt;
        const std::uint32_t m_capacity;
        std::uint32_t m_ownIndex = 0;
    };
}  // namespace QtSharedMemTransp
