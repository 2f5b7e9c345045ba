/*
 * Runs a piece of test code under a hook that turns hard assertions into a catchable exception,
 * and reports whether one was raised.
 */
#include "Utils/TutUtils.h"

namespace Utils
{
    bool CheckAssertion(const boost::function<void()>& f, bool mustFail)
    {
        // Stands before the hook, so an empty f is raised as a hard assertion instead of becoming
        // HookRethrow.
        RUV_ASSERT(f);
        RUV::ScopedHook<RUV::ExceptionHookRethrow<RUV::HookRethrow>> rethrow;
        try
        {
            f();
        }
        catch (const RUV::HookRethrow&)
        {
            return true;
        }
        if (mustFail)
        {
            RUV_THROW(RUV::TutException, L"ok");
        }
        return false;
    }
}  // namespace Utils
