#include <QCoreApplication>

#include "Platform/PlatformProcessInfo.h"

namespace Platform
{
    std::int64_t GetOwnPID()
    {
        return QCoreApplication::applicationPid();
    }
}  // namespace Platform
