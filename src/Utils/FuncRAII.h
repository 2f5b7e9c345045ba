#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    // Runs its function exactly once, when it is destroyed, however the scope is left.
    // An empty function is a hard assertion; an exception out of the function ends the process.
    class FuncRAII : public IVirtualDestroy, private boost::noncopyable
    {
    public:
        explicit FuncRAII(const boost::function<void()>& fn);
        ~FuncRAII() override;

    private:
        boost::function<void()> m_fn;
    };
}  // namespace Utils
