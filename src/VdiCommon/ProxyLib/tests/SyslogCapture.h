#pragma once

// What the code under test sent to the system log. The test program defines the system-log
// functions itself (SyslogCapture.cpp) and exports them, so that the calls of a library it loads
// (the shim) end here instead of in the system's log. Any thread.

#include <string>
#include <vector>

namespace ProxyLibTests
{
    struct SyslogRecord
    {
        int priority;
        std::string text;
    };

    // Every record since the last call, oldest first; the store is emptied.
    std::vector<SyslogRecord> TakeSyslog();
}  // namespace ProxyLibTests
