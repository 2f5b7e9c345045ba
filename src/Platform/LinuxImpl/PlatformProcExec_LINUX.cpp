#include "Platform/PlatformProcExec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <fmt/format.h>

#include <QStringList>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    namespace ProcExecImpl
    {
        // Exit code of a child whose program could not be executed (the shell's "not found").
        constexpr int ExecFailedExitCode = 127;
        // Period of the reaper's passes over the children handed to it.
        constexpr auto ReaperPeriod = std::chrono::milliseconds(150);
        // Cap of the close loop (used only where close_range is missing): the kernel's default
        // ceiling of descriptor numbers (fs.nr_open), whatever RLIMIT_NOFILE says.
        constexpr int MaxDescriptorLimit = 1 << 20;

        std::atomic<bool> g_closeLoopOnly{false};

        std::wstring SystemErrorText(int error)
        {
            return Utils::Utf8ToWstring(std::generic_category().message(error));
        }

        std::wstring CannotKillText(pid_t pid, int error)
        {
            return Utils::Utf8ToWstring(fmt::format("Cannot kill '{}': ", pid)) + SystemErrorText(error);
        }

        int ExitCodeOfStatus(int status)
        {
            if (WIFSIGNALED(status))
            {
                return 128 + WTERMSIG(status);
            }
            return WEXITSTATUS(status);
        }

        // One started child's end, as far as this process can learn it. Shared by the handle and
        // the reaper; whoever polls first collects the status.
        class ChildState
        {
        public:
            explicit ChildState(pid_t pid) : m_pid(pid) {}
            ChildState(const ChildState&) = delete;
            ChildState& operator=(const ChildState&) = delete;

            // Never blocks. True once the child has ended.
            bool Poll()
            {
                std::lock_guard<std::mutex> lock(m_lock);
                return PollLocked();
            }

            std::optional<int> ExitCode()
            {
                std::lock_guard<std::mutex> lock(m_lock);
                PollLocked();
                return m_exitCode;
            }

            // SIGTERM, unless the child's end was collected: from then on its identifier may name
            // another process. Holding the lock keeps the reaper from collecting in between.
            std::wstring Terminate()
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (PollLocked())
                {
                    return CannotKillText(m_pid, ESRCH);
                }
                if (::kill(m_pid, SIGTERM) != 0)
                {
                    return CannotKillText(m_pid, errno);
                }
                return std::wstring();
            }

            // True the first time only: the child goes to the reaper once.
            bool TakeReaperHandOver()
            {
                std::lock_guard<std::mutex> lock(m_lock);
                return !std::exchange(m_withReaper, true);
            }

        private:
            bool PollLocked()
            {
                if (m_ended)
                {
                    return true;
                }
                int status = 0;
                pid_t r;
                do
                {
                    r = ::waitpid(m_pid, &status, WNOHANG);
                } while (r < 0 && errno == EINTR);
                if (r == m_pid)
                {
                    m_ended = true;
                    m_exitCode = ExitCodeOfStatus(status);
                }
                else if (r < 0 && errno == ECHILD)
                {
                    // It was our child and is no longer: it ended and someone else took its
                    // status (the kernel when the host ignores SIGCHLD, or a host's own wait).
                    // Asking kill(pid, 0) here could find a new process under the same number.
                    m_ended = true;
                }
                return m_ended;
            }

            const pid_t m_pid;
            std::mutex m_lock;
            bool m_ended = false;
            bool m_withReaper = false;
            std::optional<int> m_exitCode;
        };

        // Collects the children whose handles are gone or killed. One thread at most, started when
        // a child is handed over and ending when none is left. Created on first use and never
        // destroyed, so a handle released during static destruction still finds it; its thread is
        // stopped by ReaperStopper below, before the code it runs can go away (process exit, or
        // unloading of the library that carries it).
        class Reaper
        {
        public:
            static Reaper& Instance()
            {
                static Reaper* const instance = Create();
                return *instance;
            }

            static Reaper* Existing() { return g_instance.load(); }

            void Add(std::shared_ptr<ChildState> child)
            {
                std::unique_lock<std::mutex> lock(m_lock);
                if (m_shutDown)
                {
                    // Too late for a thread: the child ends with this process or becomes the
                    // child of another one.
                    return;
                }
                m_children.push_back(std::move(child));
                if (!m_running)
                {
                    StartThreadLocked();
                }
            }

            void Shutdown()
            {
                std::thread thread;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_shutDown = true;
                    thread = std::move(m_thread);
                }
                m_wake.notify_all();
                if (thread.joinable())
                {
                    thread.join();
                }
                std::lock_guard<std::mutex> lock(m_lock);
                PassLocked();
                m_children.clear();
            }

        private:
            Reaper() = default;

            static Reaper* Create()
            {
                Reaper* reaper = new Reaper;
                g_instance.store(reaper);
                return reaper;
            }

            void StartThreadLocked()
            {
                if (m_thread.joinable())
                {
                    // A thread that found nothing left has ended, or is about to: it takes the
                    // lock no more.
                    m_thread.join();
                }
                // The host decides which of its threads take its signals: this one takes none.
                sigset_t all;
                sigset_t saved;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, &saved);
                try
                {
                    m_thread = std::thread([this] { Run(); });
                    m_running = true;
                }
                catch (const std::system_error&)
                {
                    // No thread now: the next hand-over tries again.
                }
                pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            }

            void Run()
            {
                std::unique_lock<std::mutex> lock(m_lock);
                for (;;)
                {
                    PassLocked();
                    if (m_children.empty() || m_shutDown)
                    {
                        m_running = false;
                        return;
                    }
                    m_wake.wait_for(lock, ReaperPeriod, [this] { return m_shutDown; });
                }
            }

            // Lock order: the reaper's lock, then a child's. Nothing takes them the other way.
            void PassLocked()
            {
                m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                                [](const std::shared_ptr<ChildState>& c) { return c->Poll(); }),
                                 m_children.end());
            }

            static std::atomic<Reaper*> g_instance;

            std::mutex m_lock;
            std::condition_variable m_wake;
            std::vector<std::shared_ptr<ChildState>> m_children;
            std::thread m_thread;
            bool m_running = false;
            bool m_shutDown = false;
        };

        std::atomic<Reaper*> Reaper::g_instance{nullptr};

        struct ReaperStopper
        {
            ~ReaperStopper()
            {
                if (Reaper* reaper = Reaper::Existing())
                {
                    reaper->Shutdown();
                }
            }
        };
        // Registered at load time, before any handle can exist, so it is destroyed after every
        // static that may hold a handle.
        ReaperStopper g_reaperStopper;

        class ProcExec : public IProcExec
        {
        public:
            explicit ProcExec(pid_t pid) : m_child(std::make_shared<ChildState>(pid)) {}

            ~ProcExec() override
            {
                Break();
                if (!m_child->Poll())
                {
                    HandOver();
                }
            }

            ProcExec(const ProcExec&) = delete;
            ProcExec& operator=(const ProcExec&) = delete;

            bool Wait(const Interval& interval) override
            {
                const dword limit = interval.m_ms;
                const auto period = std::chrono::milliseconds(limit > 3000 ? 300 : limit < 51 ? 10 : limit / 3);
                const auto start = std::chrono::steady_clock::now();
                std::unique_lock<std::mutex> lock(m_breakLock);
                while (!m_broken)
                {
                    lock.unlock();
                    if (m_child->Poll())
                    {
                        return true;
                    }
                    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
                    // A zero limit is a poll: callers use it on their message thread.
                    if (!interval.IsInfinite() && elapsed.count() >= static_cast<std::int64_t>(limit))
                    {
                        return false;
                    }
                    const auto left = interval.IsInfinite()
                                          ? period
                                          : std::min<std::chrono::milliseconds>(
                                                period, std::chrono::milliseconds(static_cast<std::int64_t>(limit)) - elapsed);
                    lock.lock();
                    m_breakWake.wait_for(lock, left, [this] { return m_broken; });
                }
                return false;
            }

            std::wstring Kill() override
            {
                Break();
                std::wstring error = m_child->Terminate();
                if (error.empty())
                {
                    // Nobody waits through this handle any more.
                    HandOver();
                }
                return error;
            }

            std::optional<int> ExitCode() override { return m_child->ExitCode(); }

            bool Ended() override { return m_child->Poll(); }

        private:
            void Break()
            {
                {
                    std::lock_guard<std::mutex> lock(m_breakLock);
                    m_broken = true;
                }
                m_breakWake.notify_all();
            }

            void HandOver()
            {
                if (m_child->TakeReaperHandOver())
                {
                    Reaper::Instance().Add(m_child);
                }
            }

            const std::shared_ptr<ChildState> m_child;
            std::mutex m_breakLock;
            std::condition_variable m_breakWake;
            bool m_broken = false;  // under m_breakLock; never cleared
        };

        // Everything execve needs, built before the fork: the child may only make async-signal-safe
        // calls (another thread of the parent may hold the allocator's lock at the fork).
        struct ExecImage
        {
            std::string m_path;
            std::vector<std::string> m_args;  // without the program
            std::vector<std::string> m_env;   // "NAME=value"
            std::vector<char*> m_argv;
            std::vector<char*> m_envp;
            int m_descriptorLimit = MaxDescriptorLimit;
            bool m_closeLoopOnly = false;
            bool m_stdinFromDevNull = false;

            void BuildVectors()
            {
                m_argv.push_back(const_cast<char*>(m_path.c_str()));
                for (const std::string& arg : m_args)
                {
                    m_argv.push_back(const_cast<char*>(arg.c_str()));
                }
                m_argv.push_back(nullptr);
                for (const std::string& entry : m_env)
                {
                    m_envp.push_back(const_cast<char*>(entry.c_str()));
                }
                m_envp.push_back(nullptr);
            }
        };

        bool HasZero(const std::string& s)
        {
            return s.find('\0') != std::string::npos;
        }

        int DescriptorLimit()
        {
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
                limit.rlim_max > static_cast<rlim_t>(MaxDescriptorLimit))
            {
                return MaxDescriptorLimit;
            }
            // The hard limit: descriptors opened before the soft limit was lowered lie below it.
            return static_cast<int>(limit.rlim_max);
        }

        // In the forked child: async-signal-safe calls only.
        void CloseInheritedDescriptors(const ExecImage& image)
        {
#ifdef SYS_close_range
            if (!image.m_closeLoopOnly && ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
            {
                return;
            }
#endif
            for (int fd = 3; fd < image.m_descriptorLimit; ++fd)
            {
                ::close(fd);
            }
        }

        // In the forked child: async-signal-safe calls only. A descriptor above 2 that open() gave
        // is closed with the other inherited ones; one of 1 or 2 means that descriptor was closed in
        // the parent, and is closed again.
        bool StdinFromDevNull()
        {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0)
            {
                return false;
            }
            if (fd != 0)
            {
                if (::dup2(fd, 0) < 0)
                {
                    return false;
                }
                if (fd <= 2)
                {
                    ::close(fd);
                }
            }
            return true;
        }

        // In the forked child: async-signal-safe calls only. Dispositions go back to the default
        // before the mask is emptied, so no handler of the host runs in the child.
        [[noreturn]] void ExecChild(const ExecImage& image)
        {
            struct sigaction byDefault
            {
            };
            byDefault.sa_handler = SIG_DFL;
            sigemptyset(&byDefault.sa_mask);
            for (int sig = 1; sig < NSIG; ++sig)
            {
                ::sigaction(sig, &byDefault, nullptr);  // refused for SIGKILL, SIGSTOP and libc's own
            }
            if (image.m_stdinFromDevNull && !StdinFromDevNull())
            {
                ::_exit(ExecFailedExitCode);
            }
            CloseInheritedDescriptors(image);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(image.m_path.c_str(), image.m_argv.data(), image.m_envp.data());
            ::_exit(ExecFailedExitCode);
        }
    }  // namespace ProcExecImpl

    ProcExecResult ExecuteProcess(const std::wstring& name, const std::list<std::wstring>& args,
                                  QProcessEnvironment env)
    {
        return ExecuteProcess(name, args, std::move(env), ProcExecOptions());
    }

    ProcExecResult ExecuteProcess(const std::wstring& name, const std::list<std::wstring>& args,
                                  QProcessEnvironment env, const ProcExecOptions& options)
    {
        using namespace ProcExecImpl;
        RUV_ASSERT(!name.empty());

        ExecImage image;
        image.m_path = Utils::UnicodeToLocaleString(name);
        if (image.m_path.empty() || HasZero(image.m_path))
        {
            return {L"Bad program path: '" + name + L"'", nullptr, 0};
        }
        for (const std::wstring& arg : args)
        {
            image.m_args.push_back(Utils::UnicodeToLocaleString(arg));
            if (HasZero(image.m_args.back()))
            {
                return {L"Bad argument: '" + arg + L"'", nullptr, 0};
            }
        }
        for (const QString& entry : env.toStringList())
        {
            std::string utf8 = entry.toUtf8().toStdString();
            if (!HasZero(utf8))
            {
                image.m_env.push_back(std::move(utf8));
            }
        }
        image.BuildVectors();
        image.m_descriptorLimit = DescriptorLimit();
        image.m_closeLoopOnly = g_closeLoopOnly.load();
        image.m_stdinFromDevNull = options.m_stdinFromDevNull;

        // Every signal stays blocked across the fork, so none reaches a host handler in the child
        // before the child has reset the dispositions.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ExecChild(image);
        }
        const int forkError = errno;
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (pid < 0)
        {
            return {L"Fork failed: " + SystemErrorText(forkError), nullptr, 0};
        }
        return {std::wstring(), boost::make_shared<ProcExec>(pid), pid};
    }

    namespace detail
    {
        void SetProcExecCloseLoopOnly(bool closeLoopOnly)
        {
            ProcExecImpl::g_closeLoopOnly.store(closeLoopOnly);
        }
    }  // namespace detail
}  // namespace Platform
