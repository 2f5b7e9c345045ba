#include "Platform/PosixImpl/PlatformPosixShared.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/PlatformClock.h"
#include "Platform/PlatformUtils.h"
#include "RUV/ErrorsSubsystem.h"

extern char** environ;

namespace Platform
{
    namespace
    {
        timeval WallClock()
        {
            timeval tv;
            ::gettimeofday(&tv, nullptr);
            return tv;
        }

        std::uint64_t WallClockMicroseconds()
        {
            const timeval tv = WallClock();
            return static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec);
        }

        // select() with no descriptors: the sleep that a signal may cut short.
        void SelectSleep(std::int64_t microseconds)
        {
            if (microseconds < 0)
            {
                microseconds = 0;
            }
            timeval timeout;
            timeout.tv_sec = static_cast<time_t>(microseconds / 1000000);
            timeout.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
            ::select(0, nullptr, nullptr, nullptr, &timeout);
        }
    }  // namespace

    namespace detail
    {
        dword TickCountAt(std::uint64_t seconds, std::uint64_t microseconds)
        {
            return static_cast<dword>((seconds * 1000000u + microseconds) / 1000u);
        }
    }  // namespace detail

    dword GetSystemTickCount()
    {
        const timeval tv = WallClock();
        return detail::TickCountAt(static_cast<std::uint64_t>(tv.tv_sec), static_cast<std::uint64_t>(tv.tv_usec));
    }

    std::uint64_t GetSystemMicrosecTickCount()
    {
        return WallClockMicroseconds();
    }

    std::uint64_t GetCurrentThreadTimesMcs()
    {
        return WallClockMicroseconds();
    }

    void ThreadSleep(unsigned int milliseconds)
    {
        SelectSleep(static_cast<std::int64_t>(milliseconds) * 1000);
    }

    void ThreadWaitUS(int microseconds)
    {
        SelectSleep(microseconds);
    }

    void ThreadMinimalSleep()
    {
        SelectSleep(1000);
    }

    std::time_t TmToUtc(std::tm* timeptr)
    {
        RUV_ASSERT(timeptr);
        return ::timegm(timeptr);
    }

    boost::filesystem::path GetUserDirectory()
    {
        if (const char* home = std::getenv("HOME"))
        {
            return boost::filesystem::path(home);
        }

        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384u);
        passwd entry;
        passwd* result = nullptr;
        while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
               buffer.size() < 1024u * 1024u)
        {
            buffer.resize(buffer.size() * 2);
        }
        if (result != nullptr && result->pw_dir != nullptr)
        {
            return boost::filesystem::path(result->pw_dir);
        }
        return boost::filesystem::path();
    }

    char PathSeparator()
    {
        return '/';
    }

    namespace Posix
    {
        int RunProgram(const std::vector<std::string>& args)
        {
            if (args.empty() || args.front().empty())
            {
                return -1;
            }

            std::vector<char*> argv;
            for (const std::string& arg : args)
            {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);

            pid_t pid = 0;
            if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            {
                return -1;
            }

            int status = 0;
            pid_t waited;
            do
            {
                waited = ::waitpid(pid, &status, 0);
            } while (waited == -1 && errno == EINTR);

            if (waited != pid || !WIFEXITED(status))
            {
                return -1;
            }
            return WEXITSTATUS(status);
        }
    }  // namespace Posix
}  // namespace Platform
