#pragma once

// The hosting object of the cross-thread reference self-test: a host built over it runs every
// posted call at once, on the posting thread, inside the host's PutMsg (with the host's lock
// held). An asynchronous call has therefore run when the call that posted it returns, and the
// script checks its effects without a message loop.

#include <boost/function.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/CrossThreadRef.h"

namespace CtRefTest
{
    class CtTestObj
    {
    };

    // The posting function of the test object, found by argument-dependent lookup.
    inline Utils::CtRefImpl::PutMsgFn operator<<(const Utils::CrossThreadSpecStream&, CtTestObj&)
    {
        return [](const boost::function<void()>& fn) {
            RUV_ASSERT(fn);
            fn();
        };
    }
}  // namespace CtRefTest
