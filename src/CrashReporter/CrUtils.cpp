/*
 * Supplies report file names and the crash reporter's own last-resort way to fail.
 * AllocateReportName finds a free name by trying to create it; a folder failure goes through
 * Assert to Halt, while other creation failures leave as an exception. Halt needs no report file,
 * so it still works when making that file is what failed.
 */
#include "CrashReporter/CrUtils.h"

#include <cerrno>
#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "AppUtils/AppBuildInfo.h"
#include "Platform/OwnRegularFile.h"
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
            // Widens byte by byte without decoding: ASCII comes through unchanged, a multi-byte
            // character becomes several wide ones.
            std::wstring WidenBytes(const std::string& text)
            {
                return std::wstring(text.begin(), text.end());
            }
        }  // namespace

        boost::filesystem::path GetVersionedPath(const boost::filesystem::path& folder)
        {
            return folder / AppUtils::AppBuildInfo().DevVersion();
        }

        ClaimedReport AllocateReportName(const boost::filesystem::path& folder)
        {
            Assert(Utils::CheckAndCreatePath(folder), std::string());
            // The time is read once, before the loop, so every attempt shares one base.
            const std::string base =
                "crash-" + Utils::PosixDtFormat<std::string>("%y%m%d-%H%M%S",
                                                             boost::posix_time::second_clock::local_time());
            for (int number = 0;; ++number)
            {
                // With base B the tries are B.crash, B-1.crash, B-2.crash and so on.
                const std::string suffix = number == 0 ? std::string() : "-" + Utils::IntToString(number, 1);
                ClaimedReport report;
                report.m_path = folder / (base + suffix + ".crash");
                // Only a name that no entry has (a dangling link included), so that two processes
                // writing reports into one folder never take the same name.
                report.m_file = Platform::OpenOwnRegularFile(report.m_path.c_str(), Platform::OwnFileOpen::New);
                if (report.m_file)
                    return report;
                // Only a taken name is worth another number; a lasting error, such as a folder
                // that is really a file, would keep the loop running forever.
                if (errno != EEXIST)
                {
                    // Copied first, because building the message calls functions that may change
                    // errno.
                    const int error = errno;
                    RUV_THROW(RUV::Exception, L"Can't create file " + Utils::PathToWstring(report.m_path) + L": " +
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
