#include "CrashReporter/CrUtils.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "AppUtils/AppBuildInfo.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformShared.h"
#include "Platform/PlatformStackTrace.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DebugLogFile.h"
#include "Utils/FileSystem.h"
#include "Utils/IntToString.h"
#include "Utils/PosixDateTime.h"

namespace CrashReporter
{
    namespace CrUtils
    {
        namespace
        {
            // Creates the file only when no entry of that name exists (a dangling link included),
            // so that two processes writing reports into one folder never take the same name.
            // 1 when created, 0 when the name is taken, -1 (errno set) on any other failure.
            int ClaimReportFile(const boost::filesystem::path& path)
            {
                for (;;)
                {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                    if (fd >= 0)
                    {
                        ::close(fd);
                        return 1;
                    }
                    if (errno == EEXIST)
                        return 0;
                    if (errno != EINTR)
                        return -1;
                }
            }

            std::wstring WidenBytes(const std::string& text)
            {
                return std::wstring(text.begin(), text.end());
            }
        }  // namespace

        boost::filesystem::path GetVersionedPath(const boost::filesystem::path& folder)
        {
            return folder / AppUtils::AppBuildInfo().DevVersion();
        }

        boost::filesystem::path AllocateReportName(const boost::filesystem::path& folder)
        {
            Assert(Utils::CheckAndCreatePath(folder), std::string());
            const std::string base =
                "crash-" + Utils::PosixDtFormat<std::string>("%y%m%d-%H%M%S",
                                                             boost::posix_time::second_clock::local_time());
            for (int number = 0;; ++number)
            {
                const std::string suffix = number == 0 ? std::string() : "-" + Utils::IntToString(number, 1);
                const boost::filesystem::path path = folder / (base + suffix + ".crash");
                const int claimed = ClaimReportFile(path);
                if (claimed == 1)
                    return path;
                if (claimed < 0)
                {
                    const int error = errno;
                    RUV_THROW(RUV::Exception, L"Can't create file " + Utils::PathToWstring(path) + L": " +
                                                  WidenBytes(std::strerror(error)));
                }
            }
        }

        void Assert(bool condition, const std::string& text)
        {
            if (!condition)
                Halt(text.empty() ? std::string("Assertion") : "Assertion: " + text);
        }

        void Halt(const std::string& message)
        {
            std::string text = "CrashReporter halt\n" + message;
            std::string trace;
            Platform::GetStackTrace(trace);
            if (!trace.empty())
                text += "\n" + trace;
            Platform::PlatformShared::WriteStdErr(text + "\n");
            Utils::DebugLogFile::Write(text, true);
            Platform::AppAbort(WidenBytes(message));
        }
    }  // namespace CrUtils
}  // namespace CrashReporter
