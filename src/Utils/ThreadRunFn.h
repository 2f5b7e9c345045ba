#pragma once

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    // Runs fn on a new named thread ("ThreadRunFn" when name is empty) and returns once the thread
    // runs. onComplete, when set, runs on that thread after fn, also when fn throws. Destroying the
    // handle waits without limit until the thread has ended. An empty fn is the hard assertion "fn".
    // An exception escaping fn halts the process (the platform thread's catch-all).
    std::unique_ptr<IVirtualDestroy> CreateThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                                       const boost::function<void()>& onComplete);
}  // namespace Utils
