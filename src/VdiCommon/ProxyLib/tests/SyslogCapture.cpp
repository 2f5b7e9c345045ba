// Kept out of the batched compilation (see the CMake file): it must not see <syslog.h>, whose
// checked variants would clash with the definitions below.

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "SyslogCapture.h"

// Visible to the libraries the program loads (the build hides symbols by default).
#define OX_SYSLOG_EXPORT __attribute__((visibility("default")))

namespace
{
    std::mutex g_syslogMutex;
    std::vector<ProxyLibTests::SyslogRecord> g_syslogRecords;

    void Capture(int priority, const char* format, va_list args)
    {
        va_list copy;
        va_copy(copy, args);
        const int size = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        if (size > 0)
            std::vsnprintf(&text[0], text.size() + 1, format, args);
        std::lock_guard<std::mutex> lock(g_syslogMutex);
        g_syslogRecords.push_back({priority & 7, text});
    }
}  // namespace

namespace ProxyLibTests
{
    std::vector<SyslogRecord> TakeSyslog()
    {
        std::lock_guard<std::mutex> lock(g_syslogMutex);
        std::vector<SyslogRecord> records;
        records.swap(g_syslogRecords);
        return records;
    }
}  // namespace ProxyLibTests

extern "C" OX_SYSLOG_EXPORT void vsyslog(int priority, const char* format, va_list args)
{
    Capture(priority, format, args);
}

extern "C" OX_SYSLOG_EXPORT void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}

extern "C" OX_SYSLOG_EXPORT void __vsyslog_chk(int priority, int, const char* format, va_list args)
{
    Capture(priority, format, args);
}

extern "C" OX_SYSLOG_EXPORT void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}
