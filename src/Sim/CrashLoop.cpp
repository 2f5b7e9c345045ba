#include "Sim/CrashLoop.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "Sim/Journal.h"
#include "Sim/ProcWatch.h"

namespace Sim
{
    namespace
    {
        constexpr const char* c_budgetSpentText = "Restart budget used up";

        using Clock = std::chrono::steady_clock;

        void ScanFor(ProcWatch& watch, int ms)
        {
            const auto until = Clock::now() + std::chrono::milliseconds(ms);
            do
            {
                watch.Scan();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } while (Clock::now() < until);
        }

        std::string ExeOf(pid_t pid)
        {
            char target[4096];
            const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
            return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
        }

        // A live process of the target's role that has not been seen by an earlier round. A child
        // of the media host is taken for the engine only once it runs a program of its own (until
        // its exec it is a copy of the media host).
        pid_t FindTarget(const ProcWatch& watch, const std::string& target, const std::set<pid_t>& seen)
        {
            for (const WatchedProc& p : watch.Alive())
            {
                if (seen.count(p.m_pid) != 0 || p.m_role != target)
                {
                    continue;
                }
                const std::string exe = target == "engine" ? ExeOf(p.m_pid) : std::string();
                if (target == "mediahost" ? p.m_parent == ::getpid() : !exe.empty() && exe != ExeOf(p.m_parent))
                {
                    return p.m_pid;
                }
            }
            return 0;
        }

        // The media hosts the plug-in started: children of this process. A media host's own child
        // bears its name until it runs the engine, and under a slow build that can take a while.
        std::set<pid_t> MediaHosts(const ProcWatch& watch)
        {
            std::set<pid_t> pids;
            for (const auto& [pid, p] : watch.Procs())
            {
                if (p.m_role == "mediahost" && p.m_parent == ::getpid())
                {
                    pids.insert(pid);
                }
            }
            return pids;
        }
    }  // namespace

    std::set<pid_t> RunCrashLoop(const CrashLoopOptions& o, ProcWatch& watch)
    {
        Journal& j = Journal::Instance();
        std::mt19937 random(o.m_seed);
        std::set<pid_t> seen;
        std::set<pid_t> killed;
        const int kills = o.m_restarts + 1;
        for (int round = 1; round <= kills; ++round)
        {
            const long long waitFrom = j.Ms();
            pid_t pid = 0;
            const auto deadline = Clock::now() + std::chrono::milliseconds(o.m_comeUpTimeoutMs);
            while ((pid = FindTarget(watch, o.m_target, seen)) == 0 && Clock::now() < deadline)
            {
                ScanFor(watch, 20);
            }
            const std::string what = round == 1 ? "the first " + o.m_target : "restart " + std::to_string(round - 1) +
                                                                                     ": a new " + o.m_target;
            j.Check(what + " came up", pid != 0, "after " + std::to_string(j.Ms() - waitFrom) + " ms");
            if (pid == 0)
            {
                return killed;
            }
            seen.insert(pid);
            // A random point of its life: its start, the link's handshake, the engine's connection
            // or the relay at work.
            const int delay = static_cast<int>(random() % static_cast<std::uint32_t>(o.m_maxDelayMs + 1));
            ScanFor(watch, delay);
            j.Line("crash loop: SIGKILL to " + o.m_target + " " + std::to_string(pid) + " " + std::to_string(delay) +
                   " ms after it was seen (kill " + std::to_string(round) + " of " + std::to_string(kills) + ")");
            ::kill(pid, SIGKILL);
            killed.insert(pid);
        }

        // The budget is spent: the plug-in stays down and says so.
        const std::set<pid_t> hostsBefore = MediaHosts(watch);
        ScanFor(watch, o.m_stayDownMs);
        const std::set<pid_t> hostsAfter = MediaHosts(watch);
        j.Check("with its restart budget spent the plug-in starts no media host for " +
                    std::to_string(o.m_stayDownMs) + " ms",
                hostsAfter == hostsBefore, std::to_string(hostsAfter.size() - hostsBefore.size()) + " new");
        // Also for a media host killed before it connected: its launcher reports its end, well
        // before the plug-in's connect time-out (30 s).
        bool said = false;
        const auto logDeadline = Clock::now() + std::chrono::seconds(10);
        while (!(said = PluginLogSays(o.m_logRoot, c_budgetSpentText)) && Clock::now() < logDeadline)
        {
            ScanFor(watch, 100);
        }
        j.Check("the plug-in's log says that its restart budget is used up", said,
                "\"" + std::string(c_budgetSpentText) + "\" under " + o.m_logRoot);
        j.Check("no media host came after the budget was spent", MediaHosts(watch) == hostsBefore);

        // Every killed process, and what ended with it, is collected while the client still runs.
        const auto zombieDeadline = Clock::now() + std::chrono::seconds(10);
        while (!watch.ZombieChildren().empty() && Clock::now() < zombieDeadline)
        {
            ScanFor(watch, 20);
        }
        j.Check("no zombie among the client's children after the kills", watch.ZombieChildren().empty(),
                std::to_string(watch.ZombieChildren().size()) + " left");
        return killed;
    }

    bool PluginLogSays(const std::string& root, const std::string& text)
    {
        const std::string logEnd = ".log";
        const std::string copyEnd = "_dc.log";
        for (const std::string& file : ProcWatch::FilesUnder(root))
        {
            if (file.size() <= copyEnd.size() || file.compare(file.size() - logEnd.size(), logEnd.size(), logEnd) != 0 ||
                file.compare(file.size() - copyEnd.size(), copyEnd.size(), copyEnd) == 0)
            {
                continue;
            }
            std::string path = file;
            char magic[4] = {};
            if (std::ifstream(file, std::ios::binary).read(magic, 4) && std::string(magic, 4) == "LOGZ")
            {
                path = file.substr(0, file.size() - logEnd.size()) + copyEnd;
                if (!OxLogV2::DecryptLogFile(file, path).empty())
                {
                    continue;
                }
            }
            std::ifstream in(path, std::ios::binary);
            std::string line;
            while (std::getline(in, line))
            {
                if (line.find(text) != std::string::npos)
                {
                    return true;
                }
            }
        }
        return false;
    }
}  // namespace Sim
