#include "Utils/VirtDestroyList.h"

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    VirtDestroyList::~VirtDestroyList() { Clear(); }

    void VirtDestroyList::Add(std::unique_ptr<IVirtualDestroy> item)
    {
        if (!item)
        {
            RUV_THROW(RUV::Exception, L"Null pointer in 'push_back()'");
        }
        m_items.push_back(std::move(item));
    }

    void VirtDestroyList::Clear()
    {
        while (!m_items.empty())
        {
            // Taken out first: an item's destructor then sees a list without itself.
            std::unique_ptr<IVirtualDestroy> last = std::move(m_items.back());
            m_items.pop_back();
            last.reset();
        }
    }
}  // namespace Utils
