/*
 * Gives callers a fixed answer, false, an empty value or a short message, for operations that have
 * no counterpart on this platform, whatever arguments they pass. Only the last two functions do
 * real work, by handing the call on to Platform and Utils.
 */
#include "CrashReporter/CrOtherPlatforms.h"

#include "Platform/PlatformUtils.h"
#include "Utils/FileSystem.h"

namespace CrashReporter
{
    bool InstallExtMonitor(const HookParams& /*params*/)
    {
        return false;
    }

    bool InstallSegfaultFilter()
    {
        return false;
    }

    bool CreateCrashDump(const boost::filesystem::path& /*dumpPath*/,
                         const Platform::SysExceptionInfoBase* /*exception*/, bool /*fullDump*/)
    {
        return false;
    }

    void DisableOsCrashDialog()
    {
    }

    std::wstring SendCrashReport(const std::wstring& /*reportText*/, const std::vector<std::wstring>& /*fileNames*/)
    {
        return L"Not supported";
    }

    // Returns at once, so a caller must not take the return as a sign that the process has ended.
    std::wstring WaitForProcessEnd(long /*processId*/)
    {
        return L"Not implemented!";
    }

    std::string CurrOsCrashHandlingMode()
    {
        return std::string();
    }

    StackExtractionResult GetStackTraceFromDump(const boost::filesystem::path& /*dumpPath*/,
                                                const StackExtractionParams& /*params*/)
    {
        // m_error stays empty too, so the missing trace shows only in the empty m_stackTrace.
        return StackExtractionResult();
    }

    boost::filesystem::path GetUserDirectory()
    {
        return Platform::GetUserDirectory();
    }

    boost::posix_time::ptime FileCreationTime(const boost::filesystem::path& path)
    {
        return Utils::FileLocalTime(path);
    }
}  // namespace CrashReporter
