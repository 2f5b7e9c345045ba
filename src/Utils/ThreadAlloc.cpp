/*
 * Keeps one allocator in a thread-local entry, which scopes replace and restore; nested scopes
 * must therefore end in reverse order.
 */
#include "Utils/ThreadAlloc.h"

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace
    {
        // Released when its thread ends.
        thread_local boost::shared_ptr<IRawAlloc> g_threadScopedAllocator;
    }  // namespace

    void SetThreadAlloc(boost::shared_ptr<IRawAlloc> alloc) { g_threadScopedAllocator = std::move(alloc); }

    boost::shared_ptr<IRawAlloc> GetThreadAlloc() { return g_threadScopedAllocator; }

    ThreadScopeAlloc::ThreadScopeAlloc(boost::shared_ptr<IRawAlloc> alloc)
        : m_prev(GetThreadAlloc()), m_cur(std::move(alloc))
    {
        // If the entry was the previous allocator's last owner, it dies here.
        SetThreadAlloc(m_cur);
    }

    ThreadScopeAlloc::~ThreadScopeAlloc()
    {
        RUV_ASSERT(GetThreadAlloc() == m_cur);
        SetThreadAlloc(m_prev.lock());
    }
}  // namespace Utils
