#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    // Owns a list of objects held only to be destroyed; they are destroyed from the last added to
    // the first (so later items, which may use earlier ones, go first). Single-threaded.
    class VirtDestroyList : public IVirtualDestroy, private boost::noncopyable
    {
    public:
        VirtDestroyList() = default;
        ~VirtDestroyList() override;

        // Takes ownership. A null item throws RUV::Exception "Null pointer in 'push_back()'" and
        // leaves the list unchanged.
        void Add(std::unique_ptr<IVirtualDestroy> item);

        // Destroys every item, last added first.
        void Clear();

        std::size_t Size() const { return m_items.size(); }
        bool Empty() const { return m_items.empty(); }

    private:
        std::vector<std::unique_ptr<IVirtualDestroy>> m_items;
    };

    namespace details
    {
        // Owns one T, constructed in place from the given arguments, and destroys it with itself.
        template <class T>
        class VirtDestroyHolder : public IVirtualDestroy, private boost::noncopyable
        {
        public:
            template <class... TArgs>
            explicit VirtDestroyHolder(TArgs&&... args) : m_obj(std::forward<TArgs>(args)...)
            {
            }

            T& Get() { return m_obj; }
            const T& Get() const { return m_obj; }

        private:
            T m_obj;
        };
    }  // namespace details
}  // namespace Utils
