#pragma once

#include <cstddef>
#include <vector>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    // Ordered list of T*. An owning list deletes every item that leaves it (Set, DoDelete,
    // DeleteRange, Resize, destruction); callers keep only borrowed pointers. Every index is checked
    // and every broken rule is a hard assertion. Null slots exist only in a list built to allow them.
    //
    // Not thread-safe: used by one thread at a time under its holder's lock. Not copyable.
    template <class T>
    class ManagedList
    {
    public:
        explicit ManagedList(bool ownsItems = true, bool allowNullItems = false)
            : m_ownsItems(ownsItems), m_allowNullItems(allowNullItems)
        {
        }

        ManagedList(const ManagedList&) = delete;
        ManagedList& operator=(const ManagedList&) = delete;

        ~ManagedList() { Resize(0); }

        std::size_t Size() const { return m_list.size(); }
        bool IsEmpty() const { return m_list.empty(); }

        T* operator[](std::size_t index) const
        {
            RUV_ASSERT(index < m_list.size());
            return m_list[index];
        }

        void Add(T* item)
        {
            if (!m_allowNullItems)
            {
                RUV_ASSERT(item != 0);
            }
            m_list.push_back(item);
        }

        void AddEmptyItems(std::size_t count)
        {
            RUV_ASSERT(m_allowNullItems);
            m_list.reserve(m_list.size() + count);
            m_list.insert(m_list.end(), count, nullptr);
        }

        void Set(std::size_t indx, T* pNewItem)
        {
            RUV_ASSERT(IndexInRange(indx));
            if (!m_allowNullItems)
            {
                RUV_ASSERT(pNewItem != 0);
            }
            // Setting a slot to the item it already holds must not delete that item: the slot would
            // keep a dangling pointer and delete it a second time later.
            if (m_ownsItems && m_list[indx] != pNewItem)
            {
                delete m_list[indx];
            }
            m_list[indx] = pNewItem;
        }

        void Resize(std::size_t newSize)
        {
            if (newSize == m_list.size())
            {
                return;
            }
            if (newSize > m_list.size())
            {
                RUV_ASSERT(m_allowNullItems);
                m_list.reserve(newSize);
                m_list.resize(newSize, nullptr);
            }
            else
            {
                DeleteRange(newSize, m_list.size());
            }
            RUV_ASSERT(m_list.size() == newSize);
        }

        // Deletes (when owning) and removes the slots [from, to); later slots move down in order.
        // An empty range is allowed only below the end: from must name an existing slot.
        void DeleteRange(std::size_t from, std::size_t to)
        {
            RUV_ASSERT(from < m_list.size());
            RUV_ASSERT(to <= m_list.size());
            RUV_ASSERT(from <= to);
            for (std::size_t i = from; i < to; ++i)
            {
                DoDelete(i, false);
            }
            m_list.erase(m_list.begin() + from, m_list.begin() + to);
        }

        // Deletes the item at index (when owning); with eraseSlot the slot goes too, otherwise it
        // stays as an empty slot rather than keep a pointer to the deleted item.
        void DoDelete(std::size_t index, bool eraseSlot)
        {
            RUV_ASSERT(IndexInRange(index));
            if (m_ownsItems)
            {
                delete m_list[index];
                m_list[index] = nullptr;
            }
            if (eraseSlot)
            {
                m_list.erase(m_list.begin() + index);
            }
        }

    private:
        bool IndexInRange(std::size_t index) const { return index < m_list.size(); }

        bool m_ownsItems;
        bool m_allowNullItems;
        std::vector<T*> m_list;
    };
}  // namespace Utils
