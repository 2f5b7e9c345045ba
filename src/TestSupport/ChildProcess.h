#pragma once

// A helper program run by a test: started with posix_spawn (the test's environment, its standard
// output on a pipe the test reads by lines), signalled by the test, and killed and reaped when the
// object dies, whatever the test did meanwhile.
//     TestSupport::ChildProcess peer({"/path/to/Peer", "client", name});
//     ASSERT_EQ("ready", peer.ReadLine(10000));
//     peer.Signal(SIGSTOP);

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport
{
    class ChildProcess
    {
    public:
        // args[0] is the program's path. Check Started() before use. With stdinFromNull the child
        // reads /dev/null (no terminal, input ends at once) instead of this process's input.
        explicit ChildProcess(const std::vector<std::string>& args, bool stdinFromNull = false)
        {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return;
            m_out = fds[0];
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            if (stdinFromNull)
                ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
                m_pid = -1;
            ::posix_spawn_file_actions_destroy(&actions);
            ::close(fds[1]);
        }

        ~ChildProcess()
        {
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                Reap();
            }
            if (m_out >= 0)
                ::close(m_out);
        }

        ChildProcess(const ChildProcess&) = delete;
        ChildProcess& operator=(const ChildProcess&) = delete;

        bool Started() const { return m_pid > 0; }
        pid_t Pid() const { return m_pid; }

        bool Signal(int signal) const { return m_pid > 0 && ::kill(m_pid, signal) == 0; }

        // The next line of the child's standard output without its line end; nothing when the
        // output ends or no line comes within the limit.
        std::optional<std::string> ReadLine(int limitMs)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
            for (;;)
            {
                const std::size_t end = m_buffer.find('\n');
                if (end != std::string::npos)
                {
                    std::string line = m_buffer.substr(0, end);
                    m_buffer.erase(0, end + 1);
                    return line;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0 || m_out < 0)
                    return std::nullopt;
                pollfd pfd{m_out, POLLIN, 0};
                const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    return std::nullopt;
                char chunk[256];
                const ssize_t n = ::read(m_out, chunk, sizeof chunk);
                if (n <= 0)
                    return std::nullopt;
                m_buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }

        // The next line that begins with the prefix, skipping the lines before it (a test program
        // run as a helper mixes its own report into its output); nothing at the limit.
        std::optional<std::string> ReadLineStartingWith(const std::string& prefix, int limitMs)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                std::optional<std::string> line = ReadLine(left.count() > 0 ? static_cast<int>(left.count()) : 0);
                if (!line || line->compare(0, prefix.size(), prefix) == 0)
                    return line;
            }
        }

        // Waits for the child's end and gives its wait status; nothing when it is still running at
        // the limit.
        std::optional<int> WaitExit(int limitMs)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
            while (m_pid > 0)
            {
                int status = 0;
                const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
                if (r == m_pid)
                {
                    m_pid = -1;
                    return status;
                }
                if (r < 0 && errno != EINTR)
                    break;
                if (std::chrono::steady_clock::now() > deadline)
                    return std::nullopt;
                ::usleep(1000);
            }
            return std::nullopt;
        }

        // What the child is doing, for a failure's message, without collecting it: "pid N, running
        // (state R)", "pid N, stopped (state T)", "pid N, ended with exit code C" or "... ended by
        // signal S", "collected" once WaitExit has had its end.
        std::string Describe() const
        {
            if (m_pid <= 0)
                return "collected";
            const std::string pid = "pid " + std::to_string(m_pid) + ", ";
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid)
                return pid + (info.si_code == CLD_EXITED ? "ended with exit code " : "ended by signal ") +
                       std::to_string(info.si_status);
            std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
            std::string stat;
            std::getline(in, stat);
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size())
                return pid + "state unknown";
            const char state = stat[close + 2];
            return pid + (state == 'T' || state == 't' ? "stopped" : state == 'Z' ? "ended" : "running") + " (state " +
                   state + ")";
        }

    private:
        void Reap()
        {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            m_pid = -1;
        }

        pid_t m_pid = -1;
        int m_out = -1;
        std::string m_buffer;
    };
}  // namespace TestSupport
