#pragma once

// One raw allocator per thread. A thread that never set one has an empty allocator; the entry is
// released when the thread ends.

#include <cstddef>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Platform/PlatformTypes.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class IRawAlloc : public IBasicInterface
    {
    public:
        virtual Platform::byte* Alloc(std::size_t size) = 0;
        virtual void Free(Platform::byte* p) = 0;
    };

    // Both act on the calling thread's entry only.
    void SetThreadAlloc(boost::shared_ptr<IRawAlloc> alloc);
    boost::shared_ptr<IRawAlloc> GetThreadAlloc();

    // Installs an allocator for its scope and puts the previous one back (an empty one when the
    // previous allocator no longer exists). Changing the thread's allocator while it lives is the
    // hard assertion "GetThreadAlloc() == m_cur" at its destruction.
    class ThreadScopeAlloc
    {
    public:
        explicit ThreadScopeAlloc(boost::shared_ptr<IRawAlloc> alloc);
        ThreadScopeAlloc(const ThreadScopeAlloc&) = delete;
        ThreadScopeAlloc& operator=(const ThreadScopeAlloc&) = delete;
        ~ThreadScopeAlloc();

    private:
        boost::weak_ptr<IRawAlloc> m_prev;
        boost::shared_ptr<IRawAlloc> m_cur;
    };
}  // namespace Utils
