#pragma once

// Queues that outside input fills, bounded by a count of items and by their total size (bytes, or
// characters: whatever the owner counts).
//
// An item is refused when it would take the queue past either bound; an item larger than the size
// bound is always refused. A refusal is counted (items and size) and the item stays with the
// caller: the owner decides what a full queue means (drop it, end the session, stop reading the
// source) and writes it to its log. Nothing is ever dropped here without the caller knowing.
//
// BoundedQueue<T> keeps its items and is used by one thread at a time (its owner's, or under the
// owner's lock). QueueBudget holds only the count and the size, under a lock, for a queue that
// lives elsewhere (a message thread's, a socket's): a producer takes from the budget before it
// queues, the consumer gives back what it took when it takes an item out.

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    struct QueueLimits
    {
        std::size_t m_maxItems = 0;
        std::size_t m_maxSize = 0;
    };

    // True when an item of the size fits beside what is held.
    inline bool FitsQueueLimits(const QueueLimits& limits, std::size_t items, std::size_t size, std::size_t itemSize)
    {
        return items < limits.m_maxItems && size <= limits.m_maxSize && itemSize <= limits.m_maxSize - size;
    }

    template <class T>
    class BoundedQueue
    {
    public:
        explicit BoundedQueue(const QueueLimits& limits) : m_limits(limits) {}

        // Queues the item at the back; false (the item untouched, the refusal counted) when it does
        // not fit.
        bool TryPush(T&& item, std::size_t itemSize)
        {
            if (!FitsQueueLimits(m_limits, m_items.size(), m_size, itemSize))
            {
                ++m_refused;
                m_refusedSize += itemSize;
                return false;
            }
            m_items.emplace_back(std::move(item), itemSize);
            m_size += itemSize;
            return true;
        }

        // The front item, taken out; the queue must not be empty.
        T Pop()
        {
            RUV_ASSERT(!m_items.empty());
            std::pair<T, std::size_t> front = std::move(m_items.front());
            m_items.pop_front();
            m_size -= front.second;
            return std::move(front.first);
        }

        T& Front()
        {
            RUV_ASSERT(!m_items.empty());
            return m_items.front().first;
        }

        // Removes every item the predicate holds true of, in one pass, keeping the order of the
        // rest; gives the number removed. Removal by the owner is not a refusal.
        template <class Pred>
        std::size_t RemoveIf(Pred pred)
        {
            std::size_t removed = 0;
            std::deque<std::pair<T, std::size_t>> kept;
            for (auto& entry : m_items)
            {
                if (pred(static_cast<const T&>(entry.first)))
                {
                    m_size -= entry.second;
                    ++removed;
                }
                else
                {
                    kept.push_back(std::move(entry));
                }
            }
            m_items.swap(kept);
            return removed;
        }

        // Calls fn with each item, front first.
        template <class Fn>
        void ForEach(Fn fn) const
        {
            for (const auto& entry : m_items)
            {
                fn(entry.first);
            }
        }

        void Clear()
        {
            m_items.clear();
            m_size = 0;
        }

        bool Empty() const { return m_items.empty(); }
        std::size_t Count() const { return m_items.size(); }
        std::size_t Size() const { return m_size; }
        std::size_t Refused() const { return m_refused; }
        std::size_t RefusedSize() const { return m_refusedSize; }
        const QueueLimits& Limits() const { return m_limits; }

    private:
        const QueueLimits m_limits;
        std::deque<std::pair<T, std::size_t>> m_items;
        std::size_t m_size = 0;
        std::size_t m_refused = 0;
        std::size_t m_refusedSize = 0;
    };

    class QueueBudget
    {
    public:
        explicit QueueBudget(const QueueLimits& limits) : m_limits(limits) {}

        // Takes room for one item of the size; false (nothing taken, the refusal counted) when it
        // does not fit. Any thread.
        bool TryTake(std::size_t itemSize)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!FitsQueueLimits(m_limits, m_items, m_size, itemSize))
            {
                ++m_refused;
                m_refusedSize += itemSize;
                return false;
            }
            ++m_items;
            m_size += itemSize;
            return true;
        }

        // Gives back the room of one item taken before; any thread.
        void Give(std::size_t itemSize)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            RUV_ASSERT(m_items > 0 && m_size >= itemSize);
            --m_items;
            m_size -= itemSize;
        }

        std::size_t Count() const { return Read(&QueueBudget::m_items); }
        std::size_t Size() const { return Read(&QueueBudget::m_size); }
        std::size_t Refused() const { return Read(&QueueBudget::m_refused); }
        std::size_t RefusedSize() const { return Read(&QueueBudget::m_refusedSize); }
        const QueueLimits& Limits() const { return m_limits; }

    private:
        std::size_t Read(std::size_t QueueBudget::*field) const
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return this->*field;
        }

        const QueueLimits m_limits;
        mutable std::mutex m_mutex;
        std::size_t m_items = 0;
        std::size_t m_size = 0;
        std::size_t m_refused = 0;
        std::size_t m_refusedSize = 0;
    };
}  // namespace Utils
