#include "OxLogV2/LazyLog.h"

#include "Platform/PlatformThread.h"

namespace OxLogV2
{
    OxLazyLog::OxLazyLog(const Log& parent, const std::string& name, bool generator, short level)
        : m_parent(parent), m_name(name), m_generator(generator), m_level(level), m_pChild(nullptr)
    {
        // Nobody else sees the object yet: no lock, so that the node's checks raise right here.
        if (m_parent.Active(m_level))
        {
            CreateLog();
        }
    }

    OxLazyLog::~OxLazyLog() = default;

    void OxLazyLog::CreateLog() const
    {
        std::unique_ptr<Log> child(new Log(m_parent, m_name, m_generator, Forbid));
        m_pChild.store(child.get(), std::memory_order_release);
        m_child = std::move(child);
    }

    const Log* OxLazyLog::ChildFor(LogLevel level) const
    {
        if (const Log* pChild = Child())
        {
            return pChild;
        }
        // Checked before the log mutex is taken (see LogLock).
        if (!m_parent.Active(level))
        {
            return nullptr;
        }
        LogLock lock(m_parent.LogMutex());
        if (Child() == nullptr)
        {
            CreateLog();
        }
        return Child();
    }
}  // namespace OxLogV2
