#pragma once

#include "Platform/PlatformExit.h"
#include "Utils/Notification.h"

namespace Platform
{
    using ExitNotification = Utils::Notification<ExitInformation, Utils::details::NotificationStrategyThreadUnsafe>;

    // The process-wide list of exit observers: made on first use, never destroyed.
    ExitNotification& ExitObservers();
}  // namespace Platform
