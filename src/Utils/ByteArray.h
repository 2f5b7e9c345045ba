#pragma once

// The byte buffer that every transport, protocol layer, serialiser and log output passes around.
//
// Copies share one block and are cheap (a reference-count increment); the first write through an
// array whose block is shared gives that array a private copy first (copy on write), so no holder
// ever sees another holder's writes. A block has a fixed capacity. Appending past it either is a
// hard assertion or, with the grow flag, moves the bytes into a new block of exactly the needed
// size: growth is never amortised, so code that builds a buffer from many pieces reserves the final
// capacity up front and appends within it.
//
// Storage is never cleared: a receiver writes into GetData() and then sets the used length with
// Resize(). Every misuse (null array, index or length out of range) is a hard assertion.
//
// Thread safety: arrays that share a block may be copied, read, written and destroyed on different
// threads. One ByteArray object must not be used by two threads at once without the caller's lock.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

// Not needed here any more, but files that include this header use them.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformTypes.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/IntToString.h"

namespace Utils
{
    class ByteArray
    {
    public:
        class DataWrap;

        // One block: the header below, followed in the same allocation by m_capacity bytes of
        // storage that are not initialised. Its holders count themselves in the header.
        class ByteArrayData
        {
        public:
            // Largest capacity a block may have; a larger request fails like any allocation.
            static constexpr std::size_t c_maxCapacity =
                static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2;

            // A block with one holder, the result. Throws std::bad_alloc when it cannot be allocated.
            static DataWrap Create(std::size_t capacity, std::size_t size);

            Platform::byte* Storage() { return reinterpret_cast<Platform::byte*>(this + 1); }
            const Platform::byte* Storage() const { return reinterpret_cast<const Platform::byte*>(this + 1); }

            const std::size_t m_capacity;
            std::size_t m_size;

        private:
            friend class DataWrap;

            ByteArrayData(std::size_t capacity, std::size_t size) : m_capacity(capacity), m_size(size), m_holders(1) {}

            std::atomic<std::size_t> m_holders;
        };

        // The array's counted reference to its block; the only way to reach a block for writing.
        class DataWrap
        {
        public:
            DataWrap() = default;
            DataWrap(const DataWrap& other) noexcept : m_data(other.m_data)
            {
                if (m_data != nullptr)
                {
                    // A new holder is made from an existing one, which keeps the block alive meanwhile.
                    m_data->m_holders.fetch_add(1, std::memory_order_relaxed);
                }
            }
            DataWrap(DataWrap&& other) noexcept : m_data(other.m_data) { other.m_data = nullptr; }
            DataWrap& operator=(const DataWrap& other) noexcept
            {
                DataWrap(other).Swap(*this);
                return *this;
            }
            DataWrap& operator=(DataWrap&& other) noexcept
            {
                DataWrap(std::move(other)).Swap(*this);
                return *this;
            }
            ~DataWrap() { Release(); }

            // Writing access: a block that other arrays share is first replaced by a private copy
            // with the same capacity and used length (only the used bytes are copied).
            ByteArrayData& Get()
            {
                if (m_data == nullptr || IsShared())
                {
                    Unshare();
                }
                return *m_data;
            }

            // Reading access; null when there is no block.
            const ByteArrayData* Peek() const { return m_data; }

            // A count of 1 cannot rise behind our back: only this holder could copy the block. The
            // acquire pairs with the release of holders that let go, so their reads come first.
            bool IsShared() const { return m_data != nullptr && m_data->m_holders.load(std::memory_order_acquire) != 1; }

            // Keeps the current block alive, for example while bytes are copied out of it.
            DataWrap Hold() const { return *this; }

            void Reset(DataWrap data) { *this = std::move(data); }

        private:
            explicit DataWrap(ByteArrayData* adopted) : m_data(adopted) {}

            void Swap(DataWrap& other) noexcept { std::swap(m_data, other.m_data); }

            void Unshare();

            void Release() noexcept
            {
                // The last holder frees the block without a locked decrement: nobody else can reach it.
                if (m_data != nullptr && (m_data->m_holders.load(std::memory_order_acquire) == 1 ||
                                          m_data->m_holders.fetch_sub(1, std::memory_order_acq_rel) == 1))
                {
                    ::operator delete(static_cast<void*>(m_data));
                }
                m_data = nullptr;
            }

            friend class ByteArrayData;

            ByteArrayData* m_data = nullptr;
        };

        // A null array: no block.
        ByteArray() = default;

        // An empty, non-null array ready to be written.
        explicit ByteArray(std::size_t capacity) : m_data(ByteArrayData::Create(capacity, 0)) {}

        // A copy of `size` bytes at `p` in a block of `capacity` bytes, or of exactly `size` bytes
        // when `capacity` is 0.
        ByteArray(const void* p, std::size_t size, std::size_t capacity = 0);

        // `size` bytes of `value` in a block of `capacity` bytes, or of exactly `size` bytes when
        // `capacity` is 0.
        ByteArray(std::size_t size, Platform::byte value, std::size_t capacity = 0);

        // The bytes of a non-empty string, in a block of exactly their count.
        explicit ByteArray(const std::string& s);

        bool IsNull() const { return m_data.Peek() == nullptr; }
        bool IsEmpty() const { return IsNull() || m_data.Peek()->m_size == 0; }
        std::size_t Size() const { return IsNull() ? 0 : m_data.Peek()->m_size; }
        std::size_t Capacity() const { return IsNull() ? 0 : m_data.Peek()->m_capacity; }
        bool IsValidIndex(std::size_t index) const { return !IsNull() && index < m_data.Peek()->m_size; }

        void AssertIsNotNull() const { RUV_ASSERT(!IsNull()); }

        // Never copies the block. The pointer is valid until the next change to this array.
        const Platform::byte* GetConstData() const
        {
            AssertIsNotNull();
            return m_data.Peek()->Storage();
        }

        const Platform::byte& operator[](std::size_t index) const
        {
            AssertIsNotNull();
            RUV_ASSERT(IsValidIndex( index ));
            return m_data.Peek()->Storage()[index];
        }

        // Copies a shared block first. The pointer reaches the whole capacity and is valid until the
        // next change to this array; finish writing through it before copying the array, since a copy
        // shares the block the pointer writes to.
        Platform::byte* GetData()
        {
            AssertIsNotNull();
            return m_data.Get().Storage();
        }

        // `p` may point into this array's own storage.
        void Append(const void* p, std::size_t size, bool grow);

        // `ba` may be this array itself.
        void Append(const ByteArray& ba, bool grow)
        {
            RUV_ASSERT(!ba.IsNull());
            Append(ba.GetConstData(), ba.Size(), grow);
        }

        // Sets the used length. Nothing is cleared or moved: growing it exposes whatever the storage
        // holds there.
        void Resize(std::size_t size)
        {
            AssertIsNotNull();
            {
                const ByteArrayData& ba = *m_data.Peek();
                RUV_ASSERT(size <= ba.m_capacity);
            }
            m_data.Get().m_size = size;
        }

        // Sets the first `size` bytes to `value` and the used length to `size`.
        void Fill(std::size_t size, Platform::byte value)
        {
            AssertIsNotNull();
            {
                const ByteArrayData& ba = *m_data.Peek();
                RUV_ASSERT(size <= ba.m_capacity);
            }
            ByteArrayData& block = m_data.Get();
            std::memset(block.Storage(), value, size);
            block.m_size = size;
        }

        // Returns the first `size` bytes (capacity exactly `size`) and keeps the rest, at the start
        // of a block of the old capacity. Other arrays that shared the block keep all of its bytes.
        ByteArray CutFromBegin(std::size_t size);

        // Hex dump of the bytes from `offset` on, at most `maxBytes` of them (0: all) followed by the
        // cut mark when limited; empty for a null or empty array.
        std::string ToString(std::size_t maxBytes, std::size_t offset) const
        {
            if (IsEmpty())
            {
                return std::string();
            }
            RUV_ASSERT(offset <= Size());
            return DumpToHexString(GetConstData() + offset, Size() - offset, maxBytes);
        }

    private:
        DataWrap m_data;
    };

    inline ByteArray::DataWrap ByteArray::ByteArrayData::Create(std::size_t capacity, std::size_t size)
    {
        static_assert(sizeof(ByteArrayData) % alignof(ByteArrayData) == 0, "the storage must follow the header directly");
        static_assert(std::is_trivially_destructible<ByteArrayData>::value,
                      "the block is freed as raw memory, without running its destructor");

        RUV_ASSERT(size <= capacity);
        if (capacity > c_maxCapacity)
        {
            throw std::bad_alloc();
        }
        void* const raw = ::operator new(sizeof(ByteArrayData) + capacity);
        return DataWrap(::new (raw) ByteArrayData(capacity, size));
    }

    inline void ByteArray::DataWrap::Unshare()
    {
        RUV_ASSERT(m_data != NULL);
        const ByteArrayData& shared = *m_data;
        DataWrap copy = ByteArrayData::Create(shared.m_capacity, shared.m_size);
        std::memcpy(copy.m_data->Storage(), shared.Storage(), shared.m_size);
        *this = std::move(copy);
    }

    inline ByteArray::ByteArray(const void* p, std::size_t size, std::size_t capacity)
    {
        if (capacity == 0)
        {
            capacity = size;
        }
        RUV_ASSERT(capacity >= size);
        m_data.Reset(ByteArrayData::Create(capacity, 0));
        Append(p, size, false);
    }

    inline ByteArray::ByteArray(std::size_t size, Platform::byte value, std::size_t capacity)
    {
        if (capacity == 0)
        {
            capacity = size;
        }
        RUV_ASSERT(capacity >= size);
        m_data.Reset(ByteArrayData::Create(capacity, 0));
        Fill(size, value);
    }

    inline ByteArray::ByteArray(const std::string& s)
    {
        RUV_ASSERT(!s.empty());
        m_data.Reset(ByteArrayData::Create(s.size(), 0));
        Append(s.data(), s.size(), false);
    }

    inline void ByteArray::Append(const void* p, std::size_t size, bool grow)
    {
        RUV_ASSERT(p != NULL);
        if (IsNull())
        {
            m_data.Reset(ByteArrayData::Create(size, 0));
        }

        const ByteArrayData& ba = *m_data.Peek();
        const std::size_t room = ba.m_capacity - ba.m_size;
        const bool mustGrow = grow && size > room;
        RUV_ASSERT_MSG(mustGrow || size <= room, "( ba.m_size + size ) <= ba.m_capacity");

        if (!mustGrow && !m_data.IsShared())
        {
            ByteArrayData& block = m_data.Get();
            std::memmove(block.Storage() + block.m_size, p, size);
            block.m_size += size;
            return;
        }

        // A new block: a grown one, or the private copy of a shared one. `p` may point into the old
        // block, which is held until its bytes have been copied.
        if (size > ByteArrayData::c_maxCapacity - ba.m_size)
        {
            throw std::bad_alloc();
        }
        const DataWrap held = m_data.Hold();
        const ByteArrayData& old = *held.Peek();
        DataWrap block = ByteArrayData::Create(mustGrow ? old.m_size + size : old.m_capacity, old.m_size + size);
        Platform::byte* const storage = block.Get().Storage();
        std::memcpy(storage, old.Storage(), old.m_size);
        std::memcpy(storage + old.m_size, p, size);
        m_data.Reset(std::move(block));
    }

    inline ByteArray ByteArray::CutFromBegin(std::size_t size)
    {
        AssertIsNotNull();
        RUV_ASSERT_MSG(size <= Size(), "size <= m_data.Get().m_size");

        const ByteArrayData& current = *m_data.Peek();
        ByteArray head(current.Storage(), size, 0);
        const std::size_t rest = current.m_size - size;
        if (!m_data.IsShared())
        {
            // Nobody else sees this block: the rest moves to its start in place.
            ByteArrayData& block = m_data.Get();
            std::memmove(block.Storage(), block.Storage() + size, rest);
            block.m_size = rest;
        }
        else
        {
            const DataWrap held = m_data.Hold();
            const ByteArrayData& old = *held.Peek();
            DataWrap block = ByteArrayData::Create(old.m_capacity, rest);
            std::memcpy(block.Get().Storage(), old.Storage() + size, rest);
            m_data.Reset(std::move(block));
        }
        return head;
    }
}  // namespace Utils
