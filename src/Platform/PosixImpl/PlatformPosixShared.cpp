#include "Platform/PosixImpl/PlatformPosixShared.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "Platform/PlatformClock.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformUtils.h"
#include "Platform/PlatformWaitable.h"
#include "RUV/ErrorsSubsystem.h"

extern char** environ;

namespace Platform
{
    timespec MonotonicAfterMs(std::uint64_t milliseconds)
    {
        timespec at{};
        ::clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_sec += static_cast<time_t>(milliseconds / 1000);
        at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (at.tv_nsec >= 1000000000L)
        {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000L;
        }
        return at;
    }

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

        // The console of KeyWasPressed: switched out of line mode by the first call that finds
        // standard input to be our foreground terminal, and switched back once, at the normal end
        // of the process or at the first exit notice, whichever comes first.
        enum ConsoleModeState : int
        {
            c_consoleUntouched,
            c_consoleSwitching,
            c_consoleSwitched,  // line mode is off because of us: to be restored
            c_consoleSettled,   // nothing (more) to restore
        };

        std::atomic<int> g_consoleModeState{c_consoleUntouched};
        dev_t g_consoleModeDevice = 0;  // the terminal that was switched; written before c_consoleSwitched

        bool StdinIsOurForegroundTerminal()
        {
            return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
        }

        void SwitchConsoleOutOfLineMode()
        {
            int expected = c_consoleUntouched;
            if (!g_consoleModeState.compare_exchange_strong(expected, c_consoleSwitching))
            {
                return;
            }
            termios settings;
            struct stat info;
            if (::tcgetattr(STDIN_FILENO, &settings) != 0 || ::fstat(STDIN_FILENO, &info) != 0 ||
                (settings.c_lflag & ICANON) == 0)
            {
                g_consoleModeState = c_consoleSettled;
                return;
            }
            g_consoleModeDevice = info.st_rdev;
            // Only line mode goes: echo and the other modes stay as the user set them.
            settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
            const bool switched = ::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
            g_consoleModeState = switched ? c_consoleSwitched : c_consoleSettled;
        }

        // Safe on the fatal exit path: no lock, no allocation.
        void RestoreConsoleLineMode()
        {
            int expected = c_consoleSwitched;
            if (!g_consoleModeState.compare_exchange_strong(expected, c_consoleSettled))
            {
                return;
            }
            struct stat info;
            termios settings;
            if (::fstat(STDIN_FILENO, &info) != 0 || info.st_rdev != g_consoleModeDevice ||
                ::tcgetattr(STDIN_FILENO, &settings) != 0)
            {
                return;  // standard input is another file now: not ours to change
            }
            settings.c_lflag |= ICANON;
            // A process that was moved to the background would be stopped by SIGTTOU here; with
            // the signal blocked on this thread the terminal accepts the change.
            sigset_t ttou;
            sigset_t saved;
            ::sigemptyset(&ttou);
            ::sigaddset(&ttou, SIGTTOU);
            const bool masked = ::pthread_sigmask(SIG_BLOCK, &ttou, &saved) == 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
            if (masked)
            {
                ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            }
        }

        // Registered by static initialisation, while the process is still single-threaded (the
        // exit observers' list has no lock), and kept until the normal end of the process.
        struct ConsoleLineModeAtExit
        {
            ~ConsoleLineModeAtExit() { RestoreConsoleLineMode(); }

            const boost::shared_ptr<Utils::IVirtualDestroy> m_exitHandle =
                SetExitHandle([](const ExitInformation&) { RestoreConsoleLineMode(); });
        };

        const ConsoleLineModeAtExit g_consoleLineModeAtExit;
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

    int KeyWasPressed()
    {
        // Any other standard input (a file, a pipe, a terminal that another process group reads)
        // is left exactly as it is.
        if (!StdinIsOurForegroundTerminal())
        {
            return -1;
        }
        SwitchConsoleOutOfLineMode();
        int waiting = 0;
        if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting <= 0)
        {
            return -1;
        }
        unsigned char key = 0;
        if (::read(STDIN_FILENO, &key, 1) != 1)
        {
            return -1;
        }
        return key;
    }

    int WaitThread(void* thread, int milliseconds)
    {
        if (thread == nullptr)
        {
            return 1;
        }
        const pthread_t target = *static_cast<const pthread_t*>(thread);
        if (::pthread_equal(target, ::pthread_self()))
        {
            return 1;
        }
        timespec deadline;
        if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        {
            return 1;
        }
        const long long ms = milliseconds > 0 ? milliseconds : 0;
        deadline.tv_sec += static_cast<time_t>(ms / 1000);
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int result = ::pthread_clockjoin_np(target, nullptr, CLOCK_MONOTONIC, &deadline);
        if (result == 0)
        {
            return 0;
        }
        return result == ETIMEDOUT ? 2 : 1;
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
