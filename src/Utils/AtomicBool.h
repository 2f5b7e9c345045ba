#pragma once

#include <atomic>

namespace Utils
{
    // A flag that any thread may read and set at any time (the destroy flags of a message object).
    // Get is an acquire load and Set a release store, so what the setter wrote before Set is
    // visible to a thread that reads the new value. A plain value type: copies take a snapshot.
    class AtomicBool
    {
    public:
        AtomicBool() : m_value(false) {}
        explicit AtomicBool(bool value) : m_value(value) {}
        AtomicBool(const AtomicBool& other) : m_value(other.Get()) {}

        AtomicBool& operator=(const AtomicBool& other)
        {
            Set(other.Get());
            return *this;
        }

        bool Get() const { return m_value.load(std::memory_order_acquire); }
        void Set(bool value) { m_value.store(value, std::memory_order_release); }

    private:
        std::atomic<bool> m_value;
    };
}  // namespace Utils
