/*
 * Holds the process-wide exit observers and marks exit-handler registrations for the thread making
 * them.
 */
#include "Platform/PlatformNotifications.h"

#include <cstdlib>

namespace Platform
{
    IStackTraceHook* g_pStackTraceHook = nullptr;

    ExitNotification& ExitObservers()
    {
        // Allocated and never deleted, so a fatal exit during static destruction still finds a
        // live list.
        static ExitNotification* const s_list = new ExitNotification();
        return *s_list;
    }

    boost::shared_ptr<Utils::IVirtualDestroy> SetExitHandle(
        const boost::function<void(const ExitInformation&)>& fn)
    {
        return ExitObservers().CreateHandle(ExitNotification::Fn(fn));
    }

    void NotifyExitHandles(const ExitInformation& info)
    {
        ExitObservers().NotifyAll(info);
    }

    namespace
    {
        thread_local bool t_registeringExitHandler = false;
    }  // namespace

    bool RegisterExitHandler(void (*fn)())
    {
        // Raised only around std::atexit, so code that runs inside the registration can query it;
        // being thread-local, it leaves other threads' registrations unmarked.
        t_registeringExitHandler = true;
        const bool registered = std::atexit(fn) == 0;
        t_registeringExitHandler = false;
        return registered;
    }

    bool RegisteringExitHandler() { return t_registeringExitHandler; }
}  // namespace Platform
