#include "Utils/FuncRAII.h"

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    FuncRAII::FuncRAII(const boost::function<void()>& fn) : m_fn(fn)
    {
        RUV_ASSERT(m_fn);
    }

    FuncRAII::~FuncRAII()
    {
        // Destructors are noexcept: an exception from the function terminates the process.
        m_fn();
        m_fn.clear();
    }
}  // namespace Utils
