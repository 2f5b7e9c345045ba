#include "Platform/PlatformNotifications.h"

namespace Platform
{
    IStackTraceHook* g_pStackTraceHook = nullptr;

    ExitNotification& ExitObservers()
    {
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
}  // namespace Platform
