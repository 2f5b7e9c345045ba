#include <QCoreApplication>

#include <unistd.h>

#include "Platform/PlatformProcessInfo.h"
#include "Platform/PlatformWaitable.h"

namespace Platform
{
    namespace
    {
        // Taken by static initialisation, before main: the parent that started this process, which
        // later calls compare with to learn whether it has gone (the orphan gets a new parent).
        const std::int64_t g_platformStartParentPid = ::getppid();
    }  // namespace

    std::int64_t GetOwnPID()
    {
        return QCoreApplication::applicationPid();
    }

    std::pair<std::int64_t, bool> GetParentPID()
    {
        return {::getppid(), true};
    }

    std::int64_t GetStartParentPID()
    {
        // Zero only when asked by another static initialiser that ran before ours.
        return g_platformStartParentPid != 0 ? g_platformStartParentPid : ::getppid();
    }
}  // namespace Platform
