#pragma once

#include <atomic>
#include <cstdint>

namespace Utils
{
    // Shared 32-bit counter or flag. Load and store are plain aligned accesses (on x86-64 a move,
    // already ordered for loads and for stores); the exchange-add is a locked, sequentially
    // consistent read-modify-write. A load followed by a store is not atomic as a whole: counters
    // change through AtomicExchangeAdd, flag pairs under their owner's lock.
    //
    // A plain value type: copies take a snapshot of the value. Any thread may call anything.
    class AtomicInt
    {
    public:
        AtomicInt() : m_value(0) {}
        explicit AtomicInt(int value) : m_value(value) {}
        AtomicInt(const AtomicInt& other) : m_value(other.AtomicLoad()) {}

        AtomicInt& operator=(const AtomicInt& other)
        {
            AtomicStore(other.AtomicLoad());
            return *this;
        }

        int AtomicLoad() const { return m_value.load(std::memory_order_acquire); }
        void AtomicStore(int value) { m_value.store(value, std::memory_order_release); }

        // Adds delta and returns the value held before the add.
        int AtomicExchangeAdd(int delta) { return m_value.fetch_add(delta, std::memory_order_seq_cst); }

        // Add 1 / add -1; both return the value held before the change.
        int AtomicIncrement() { return AtomicExchangeAdd(1); }
        int AtomicDecrement() { return AtomicExchangeAdd(-1); }

    private:
        std::atomic<std::int32_t> m_value;
    };
}  // namespace Utils
