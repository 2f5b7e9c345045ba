#pragma once

// The crash reporter's operations that only mean something on other operating systems (dump files,
// an external monitor, a structured-exception filter, the OS crash dialog, report upload). Here each
// has a fixed result and does nothing, so that callers need no platform conditions. Any thread.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

namespace Platform
{
    class SysExceptionInfoBase;
}

namespace CrashReporter
{
    struct HookParams;

    // False; installs nothing.
    bool InstallExtMonitor(const HookParams& params);
    // False; installs nothing.
    bool InstallSegfaultFilter();
    // False; writes no file.
    bool CreateCrashDump(const boost::filesystem::path& dumpPath, const Platform::SysExceptionInfoBase* exception,
                         bool fullDump);
    // Nothing.
    void DisableOsCrashDialog();
    // "Not supported"; nothing is sent.
    std::wstring SendCrashReport(const std::wstring& reportText, const std::vector<std::wstring>& fileNames);
    // "Not implemented!".
    std::wstring WaitForProcessEnd(long processId);
    // Empty.
    std::string CurrOsCrashHandlingMode();

    // What a dump reader would be asked for; no reader exists here.
    struct StackExtractionParams
    {
        boost::filesystem::path m_symbolsFolder;
        bool m_allThreads = false;
    };

    // What a dump reader would give.
    struct StackExtractionResult
    {
        std::string m_stackTrace;
        std::wstring m_error;
        std::uint64_t m_threadId = 0;
    };

    // Every field empty or zero.
    StackExtractionResult GetStackTraceFromDump(const boost::filesystem::path& dumpPath,
                                                const StackExtractionParams& params);

    // Platform::GetUserDirectory().
    boost::filesystem::path GetUserDirectory();
    // Utils::FileLocalTime of the file.
    boost::posix_time::ptime FileCreationTime(const boost::filesystem::path& path);
}  // namespace CrashReporter
