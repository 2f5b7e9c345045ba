/*
 * Moves bytes between two processes through rings in shared memory, and puts a side to sleep or
 * wakes it with futexes on the index words. A transfer goes through Buff: the caller asks how much
 * may be moved, Write or Read copies that much in at most two pieces, publishes the new own index,
 * then loads the peer's index to tell the caller whether a wake-up is due. Buff itself neither
 * sleeps nor wakes; the caller does that with the Segment functions. The only process-wide state
 * is a flag remembering whether the kernel can sleep on two words.
 */
#include "QtSharedMemTransp/ShmSegment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/PlatformClock.h"
#include "RUV/ErrorsSubsystem.h"

namespace QtSharedMemTransp
{
    namespace Segment
    {
        const wchar_t* CheckLayout(std::uint32_t s, std::uint32_t c, std::uint64_t size)
        {
            // With s = 16 and c = 16, ring 2's indices lie at 48 and 52 and its data at 56 to 71,
            // so 72 bytes are needed. An s of 6 would put its write index at 38, which is
            // misaligned.
            if (s < 2 || c < 2 || s % 4 != 0 || TotalSize(s, c) > size)
            {
                return L"bad ring sizes";
            }
            return nullptr;
        }

        std::uint32_t Load(const std::uint8_t* p)
        {
            RUV_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4 == 0);
            return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(p), __ATOMIC_SEQ_CST);
        }

        void Store(std::uint8_t* p, std::uint32_t value)
        {
            RUV_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4 == 0);
            __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(p), value, __ATOMIC_SEQ_CST);
        }

        void Wake(const std::uint8_t* p)
        {
            RUV_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4 == 0);
            ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(p), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        }

        void WaitWhile(const std::uint8_t* p, std::uint32_t value, std::int64_t timeoutMs)
        {
            RUV_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4 == 0 && timeoutMs >= 0);
            timespec timeout{};
            timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
            // The remainder keeps the nanoseconds below one second, as the kernel requires: 1500
            // ms becomes 1 s and 500000000 ns. FUTEX_WAIT takes this as a duration, not a point in
            // time.
            timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
            // The kernel only reads the word (an EAGAIN when it differs); EINTR and the time-out
            // come back the same way: the caller looks again.
            ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(p), FUTEX_WAIT, value, &timeout, nullptr, 0);
        }

        namespace
        {
            // Unknown until the first sleep on two words, then whether the kernel has futex_waitv.
            std::atomic<int> s_twoWords{-1};

            // false: the kernel has no futex_waitv (nothing was done).
            bool WaitOnTwo(const std::uint8_t* p, std::uint32_t value, const std::uint8_t* q, std::uint32_t qValue,
                           std::int64_t timeoutMs)
            {
                // Zeroed as a whole because the kernel refuses an entry whose reserved field is
                // not zero.
                futex_waitv waiters[2] = {};
                waiters[0].val = value;
                waiters[0].uaddr = reinterpret_cast<std::uintptr_t>(p);
                waiters[0].flags = FUTEX_32;
                waiters[1].val = qValue;
                waiters[1].uaddr = reinterpret_cast<std::uintptr_t>(q);
                waiters[1].flags = FUTEX_32;
                // The time-out of futex_waitv is a point in time.
                timespec until = Platform::MonotonicAfterMs(static_cast<std::uint64_t>(timeoutMs));
                // EAGAIN (a word differs), EINTR and the time-out come back the same way: the caller
                // looks again.
                return !(::syscall(SYS_futex_waitv, waiters, 2, 0, &until, CLOCK_MONOTONIC) == -1 && errno == ENOSYS);
            }
        }  // namespace

        void WaitWhileBoth(const std::uint8_t* p, std::uint32_t value, const std::uint8_t* q, std::uint32_t qValue,
                           std::int64_t timeoutMs)
        {
            RUV_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4 == 0 && reinterpret_cast<std::uintptr_t>(q) % 4 == 0 &&
                       timeoutMs >= 0);
            if (s_twoWords.load(std::memory_order_relaxed) != 0)
            {
                const bool slept = WaitOnTwo(p, value, q, qValue, timeoutMs);
                // Only ENOSYS gives 0, and from then on the call is not tried again. Relaxed order
                // is enough, since the flag guards no other data and a repeated probe gets the
                // same answer.
                s_twoWords.store(slept ? 1 : 0, std::memory_order_relaxed);
                if (slept)
                {
                    return;
                }
            }
            WaitWhile(p, value, timeoutMs);
        }

        bool SleepsOnTwoWords()
        {
            if (s_twoWords.load(std::memory_order_relaxed) < 0)
            {
                // Two words that differ from the values given: the kernel answers at once.
                const std::uint32_t words[2] = {1, 1};
                const auto* at = reinterpret_cast<const std::uint8_t*>(words);
                s_twoWords.store(WaitOnTwo(at, 0, at + 4, 0, 0) ? 1 : 0, std::memory_order_relaxed);
            }
            return s_twoWords.load(std::memory_order_relaxed) == 1;
        }
    }  // namespace Segment

    // For ring 1, at = 24 gives the read index at 28 and the data at 32.
    Buff::Buff(std::uint8_t* segment, std::size_t at, std::uint32_t capacity, Role role)
        : m_segment(segment),
          m_role(role),
          m_writeIndexAt(at),
          m_readIndexAt(at + 4),
          m_dataAt(at + 8),
          m_capacity(capacity)
    {
        RUV_ASSERT(segment != nullptr && capacity >= 2);
    }

    std::optional<std::uint32_t> Buff::PeerIndexAt(std::size_t wordAt) const
    {
        // Loaded once into a local, so that the value checked is the value returned even if the
        // peer changes the word in between.
        const std::uint32_t index = Segment::Load(m_segment + wordAt);
        if (index >= m_capacity)
        {
            return std::nullopt;
        }
        return index;
    }

    // Adding the capacity before subtracting handles a write index that has wrapped: with capacity
    // 8, own index 2 and read index 6, (2 + 8 - 6) % 8 = 4 bytes wait.
    std::optional<std::uint32_t> Buff::BytesNotRead() const
    {
        RUV_ASSERT(m_role == Role::Writer);
        const std::optional<std::uint32_t> read = PeerIndexAt(m_readIndexAt);
        if (!read)
        {
            return std::nullopt;
        }
        // Both indices are below the capacity, so the sum cannot wrap 32 bits for a capacity that
        // fits a mapping, and the waiting count is below the capacity.
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_ownIndex) + m_capacity - *read) % m_capacity);
    }

    std::optional<std::uint32_t> Buff::BytesForWrite() const
    {
        const std::optional<std::uint32_t> waiting = BytesNotRead();
        if (!waiting)
        {
            return std::nullopt;
        }
        // One byte stays unused, since a completely filled ring would have equal indices and look
        // empty. With capacity 8 and 4 bytes waiting, 3 more fit.
        return m_capacity - 1 - *waiting;
    }

    bool Buff::Write(const std::uint8_t* p, std::uint32_t count)
    {
        RUV_ASSERT(m_role == Role::Writer);
        RUV_ASSERT(count < m_capacity);
        if (count == 0)
        {
            return false;
        }
        const std::uint32_t before = m_ownIndex;
        std::uint8_t* data = m_segment + m_dataAt;
        // The part up to the end of the data area; the rest goes to its start. With capacity 8,
        // index 6 and count 3, two bytes land at 6 and 7, one at 0, and the index becomes 1.
        // Without a wrap the second copy has length zero.
        const std::uint32_t first = std::min(count, m_capacity - m_ownIndex);
        std::memcpy(data + m_ownIndex, p, first);
        std::memcpy(data, p + first, count - first);
        m_ownIndex = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_ownIndex) + count) % m_capacity);
        // Must follow both copies: once the peer sees this index it may read the bytes.
        Segment::Store(m_segment + m_writeIndexAt, m_ownIndex);
        // An out-of-range peer index compares unequal, so it yields false here; the next
        // BytesNotRead or BytesForWrite reports it if it persists.
        return PeerIndex() == before;
    }

    std::optional<std::uint32_t> Buff::BytesForRead() const
    {
        RUV_ASSERT(m_role == Role::Reader);
        const std::optional<std::uint32_t> write = PeerIndexAt(m_writeIndexAt);
        if (!write)
        {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(*write) + m_capacity - m_ownIndex) % m_capacity);
    }

    Utils::ByteArray Buff::Read(std::uint32_t count, bool* wakeWriter)
    {
        // Cleared before the early return for a count of 0, so the caller never sees a stale
        // value.
        if (wakeWriter != nullptr)
        {
            *wakeWriter = false;
        }
        RUV_ASSERT(m_role == Role::Reader);
        RUV_ASSERT(count < m_capacity);
        if (count == 0)
        {
            return Utils::ByteArray();
        }
        Utils::ByteArray out(count);
        const std::uint8_t* data = m_segment + m_dataAt;
        const std::uint32_t first = std::min(count, m_capacity - m_ownIndex);
        std::memcpy(out.GetData(), data + m_ownIndex, first);
        std::memcpy(out.GetData() + first, data, count - first);
        out.Resize(count);
        const std::uint32_t before = m_ownIndex;
        m_ownIndex = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_ownIndex) + count) % m_capacity);
        // Gives the room back to the writer, which may overwrite these bytes at once, so they must
        // have been copied out before.
        Segment::Store(m_segment + m_readIndexAt, m_ownIndex);
        if (wakeWriter != nullptr)
        {
            // With capacity 8 and an old read index of 0, a write index of 7 means the ring was
            // full: (7 + 1) % 8 = 0. An out-of-range write index leaves the flag false.
            const std::optional<std::uint32_t> written = PeerIndex();
            *wakeWriter = written && (static_cast<std::uint64_t>(*written) + 1) % m_capacity == before;
        }
        return out;
    }
}  // namespace QtSharedMemTransp
