#pragma once

// Observers of reports that a thread begins or ends. Reports are made only by trackers constructed
// after an observer was added; the one tracker of the process is built during static
// initialisation, before anyone can add an observer, so in this system no report is delivered.

#include <boost/function.hpp>

#include "Utils/Notification.h"

namespace Utils
{
    struct ThreadTrackingInfo
    {
        // True in the report that a thread begins, false in the one that it ends.
        bool m_begin;
    };

    // Any thread. The observer stays registered while the returned handle lives; it is called on
    // the reporting thread.
    NotificationHandle AddThreadTracker(const boost::function<void(const ThreadTrackingInfo&)>& fn);
}  // namespace Utils
