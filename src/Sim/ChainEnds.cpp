/*
 * Judges, at the end of a run, how the processes of the chain ended and whether the scenario
 * allows it. The waitpid at the bottom stands in for the C library's within this process and notes
 * each end it hands out in one mutex-guarded map, which CollectedEnd reads. CheckChainEnds first
 * holds the restart records in the plug-in's log against the expected numbers, then finds an end
 * for each media host and engine, from that map, the watch or the media hosts' logs, and passes it
 * through a judge to one Journal check per role. It does not wait for anything, so it must run
 * after the processes have ended and their logs are written.
 */
#include "Sim/ChainEnds.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "Sim/ChainBulk.h"
#include "Sim/ChainLogs.h"
#include "Sim/Journal.h"
#include "Sim/ProcWatch.h"

namespace Sim
{
    namespace ChainEndsDetail
    {
        constexpr const char* c_restartText = "Restarting the local side";
        constexpr const char* c_budgetSpentText = "Restart budget used up";
        // The media host's record of its engine's end (its launcher's).
        constexpr const char* c_engineEndText = " exit code: ";

        // Every end collected in this process, by pid. Never destroyed: the plug-in's reaper
        // collects during the process's exit.
        struct Collected
        {
            // Guards m_status, since the plug-in's threads and the client's own code can collect
            // children at the same time.
            std::mutex m_lock;
            // Raw wait statuses, to be taken apart with the WIFEXITED family, not exit codes.
            std::map<pid_t, int> m_status;
        };

        Collected& Ends()
        {
            // Only the pointer is static, so no destructor runs at exit; a static object would
            // leave a late waitpid locking a destroyed mutex. The language makes the first call's
            // initialisation safe between threads.
            static Collected* const ends = new Collected;
            return *ends;
        }

        void Note(pid_t pid, int status)
        {
            Collected& ends = Ends();
            std::lock_guard<std::mutex> lock(ends.m_lock);
            // Assignment, not insert: if the system hands out a pid again, the later end replaces
            // the earlier one.
            ends.m_status[pid] = status;
        }

        // The engine ends that the media host of pid wrote in its log: "Process <pid> exit code:
        // <code>", the code being 128 + the signal's number for an engine a signal ended.
        std::map<pid_t, std::string> EngineEndsLogged(const std::string& file)
        {
            std::map<pid_t, std::string> codes;
            for (const std::string& record : LogRecords(file))
            {
                const std::size_t at = record.find(c_engineEndText);
                // With no end text, at is npos and rfind searches the whole record; the test below
                // then rejects it, so neither result is used before both are known to be valid.
                const std::size_t head = record.rfind("Process ", at);
                if (at == std::string::npos || head == std::string::npos)
                {
                    continue;
                }
                // 8 is the length of "Process ". In a record such as "Process exit code: 3" the
                // two texts share a space, the length wraps round to the rest of the string, and
                // the digit test below drops the result.
                const std::string pid = record.substr(head + 8, at - head - 8);
                std::string code = record.substr(at + std::strlen(c_engineEndText));
                code = code.substr(0, code.find_first_of("\r\n"));
                // At most nine digits, so the number always fits a pid_t.
                if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && pid.size() < 10)
                {
                    codes[static_cast<pid_t>(std::atol(pid.c_str()))] = code;
                }
            }
            return codes;
        }

        std::string SignalName(int signal)
        {
            // Null for a number without an abbreviation, such as a real-time signal, which is then
            // named by its number alone.
            const char* name = ::sigabbrev_np(signal);
            return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
        }

        // How one process ended, and whether the scenario allows it.
        struct End
        {
            std::string m_how;
            bool m_ok = false;
        };

        // hostGone: an engine whose media host had ended before it, which its launcher may end by
        // SIGTERM (the Chromium engine's does).
        End JudgeStatus(pid_t pid, int status, const ChainEndExpectations& expected, bool hostGone = false)
        {
            End end{DescribeWaitStatus(status)};
            // Both halves are needed: a SIGKILL of a process the scenario did not list is a fault,
            // and a listed process that ended in another way gets no allowance for being listed.
            const bool killedOnPurpose =
                WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && expected.m_killed.count(pid) != 0;
            const bool endedAfterItsHost = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && hostGone;
            end.m_ok = (WIFEXITED(status) && WEXITSTATUS(status) == 0) || killedOnPurpose || endedAfterItsHost;
            if (killedOnPurpose)
            {
                end.m_how += ", as the scenario killed it";
            }
            else if (endedAfterItsHost)
            {
                end.m_how += ", its media host having ended before it";
            }
            return end;
        }

        // An engine its media host collected: the code its media host reported.
        End JudgeReported(pid_t pid, const std::string& code, const ChainEndExpectations& expected)
        {
            End end{"exit code " + code + " (as its media host reported it)"};
            char* rest = nullptr;
            const long value = std::strtol(code.c_str(), &rest, 10);
            // Text that is empty or has anything after the number stays a fault, with the code
            // quoted as it was logged.
            if (rest == code.c_str() || *rest != '\0')
            {
                return end;
            }
            // Signals 1 to 64 in the 128 + n form: 139 gives 139 - 128 = 11, SIGSEGV. A plain exit
            // code in that range would be described the same way.
            if (value > 128 && value < 128 + 65)
            {
                end.m_how += ": " + SignalName(static_cast<int>(value - 128));
            }
            // 128 + 9 = 137 is the reported form of the SIGKILL that JudgeStatus reads from a wait
            // status. There is no counterpart to its hostGone case, so 143 (SIGTERM) is a fault
            // here.
            const bool killedOnPurpose = value == 128 + SIGKILL && expected.m_killed.count(pid) != 0;
            end.m_ok = value == 0 || killedOnPurpose;
            if (killedOnPurpose)
            {
                end.m_how += ", as the scenario killed it";
            }
            return end;
        }

        // One check for the processes of a role: each ended as the scenario allows.
        void CheckRole(const std::string& role, const std::map<pid_t, End>& ends)
        {
            std::string faults;
            std::string all;
            for (const auto& [pid, end] : ends)
            {
                const std::string line = role + " " + std::to_string(pid) + ": " + end.m_how;
                all += (all.empty() ? "" : "; ") + line;
                if (!end.m_ok)
                {
                    faults += (faults.empty() ? "" : "; ") + line;
                }
            }
            Journal::Instance().Line(role + " ends: " + (all.empty() ? std::string("none seen") : all));
            // Faults alone decide the check, so a role with no process seen passes with "0 seen";
            // the line written before it shows every end, allowed or not.
            Journal::Instance().Check("every " + role +
                                          " ended by itself with exit code 0, or by a kill of the scenario",
                                      faults.empty(), faults.empty() ? std::to_string(ends.size()) + " seen" : faults);
        }
    }  // namespace ChainEndsDetail

    // Empty when this process never collected pid. The status is copied out under the lock, so the
    // caller holds no reference into the map.
    std::optional<int> CollectedEnd(pid_t pid)
    {
        ChainEndsDetail::Collected& ends = ChainEndsDetail::Ends();
        std::lock_guard<std::mutex> lock(ends.m_lock);
        const auto it = ends.m_status.find(pid);
        return it == ends.m_status.end() ? std::nullopt : std::optional<int>(it->second);
    }

    // Takes the raw status: 256 reads as "exit code 1", and 139 as signal 11 with the core flag
    // (128) set. A stopped or continued status fits neither form and is printed as its number.
    std::string DescribeWaitStatus(int status)
    {
        if (WIFEXITED(status))
        {
            return "exit code " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status))
        {
            return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                   ChainEndsDetail::SignalName(WTERMSIG(status)) + ")" + (WCOREDUMP(status) ? ", core dumped" : "");
        }
        return "wait status " + std::to_string(status);
    }

    void CheckChainEnds(const ProcWatch& watch, const ChainEndExpectations& expected,
                        const std::set<int>& enginesReleased)
    {
        namespace D = ChainEndsDetail;
        Journal& j = Journal::Instance();
        // The plug-in runs inside the client, so its log is the one filed under this process's own
        // pid.
        const std::vector<std::string> plugin = LogRecords(LogFileOf(ChainLogFolder(), ::getpid()));
        const std::size_t restarts = CountRecords(plugin, D::c_restartText);
        const bool budgetSpent = CountRecords(plugin, D::c_budgetSpentText) > 0;
        // Why each restart came: the record's cause, "(local side Disconnected Disc timeout)".
        std::string causes;
        for (const std::string& record : plugin)
        {
            const std::size_t at = record.find(D::c_restartText);
            // A missing text carries npos into the next search, which then finds nothing either,
            // so one test of all three positions is enough. A restart record without brackets
            // still counts in restarts but adds no cause.
            const std::size_t open = record.find('(', at);
            const std::size_t close = record.find(')', open);
            if (at != std::string::npos && open != std::string::npos && close != std::string::npos)
            {
                causes += (causes.empty() ? " (" : "; ") + record.substr(open + 1, close - open - 1);
            }
        }
        // The first cause opened the bracket, so it is closed only if there was one: two causes
        // give " (a; b)", none gives an empty string.
        causes += causes.empty() ? "" : ")";
        // Equality both ways: a restart that was expected but never came fails as surely as one
        // too many, and so does an unexpected budget record.
        j.Check("the plug-in spent " + std::to_string(expected.m_restarts) + " restart(s)" +
                    (expected.m_budgetSpent ? " and said its budget was used up" : "") + ", as the scenario expects",
                restarts == static_cast<std::size_t>(expected.m_restarts) && budgetSpent == expected.m_budgetSpent,
                std::to_string(restarts) + " \"" + D::c_restartText + "\" record(s)" + causes + "; \"" +
                    D::c_budgetSpentText + "\" " + (budgetSpent ? "said" : "not said"));

        // The wait status the client collected, else the one it saw on the zombie.
        auto statusOf = [&watch](pid_t pid) {
            std::optional<int> status = CollectedEnd(pid);
            const auto proc = watch.Procs().find(pid);
            if (!status && proc != watch.Procs().end())
            {
                status = proc->second.m_waitStatus;
            }
            return status;
        };
        // m_ok is false, so a process whose end nobody recorded fails its role's check instead of
        // passing unnoticed.
        const D::End unknown{"how it ended is not known", false};
        std::map<pid_t, D::End> hosts;
        // Wider than the watch's list, since it includes media hosts known only by their log; for
        // those, only a status collected by this process can tell the end.
        for (const pid_t pid : MediaHostsStarted(watch))
        {
            const std::optional<int> status = statusOf(pid);
            hosts[pid] = status ? D::JudgeStatus(pid, *status, expected) : unknown;
        }
        D::CheckRole("media host", hosts);

        std::map<pid_t, std::string> reported;
        for (const auto& [pid, file] : LogFiles(ChainLogFolder()))
        {
            // Skips the plug-in's own log, so that only the other processes' records count as
            // reports of engine ends.
            if (pid != ::getpid())
            {
                const std::map<pid_t, std::string> ends = D::EngineEndsLogged(file);
                // insert keeps the entry already there, so for a pid named in two logs the first
                // file read wins, whereas within one log the last record does.
                reported.insert(ends.begin(), ends.end());
            }
        }
        std::map<pid_t, D::End> engines;
        for (const auto& [pid, proc] : watch.Procs())
        {
            if (proc.m_role != "engine")
            {
                continue;
            }
            const std::optional<int> status = statusOf(pid);
            const auto logged = reported.find(pid);
            const auto host = watch.Procs().find(proc.m_parent);
            // The host must be known to the watch and have ended no later than the engine. With
            // the host's end at 500 ms, an engine ending at 500 ms qualifies for the SIGTERM
            // allowance and one ending at 480 ms does not.
            const bool hostGone = host != watch.Procs().end() && host->second.m_ended &&
                                  host->second.m_endedAtMs <= proc.m_endedAtMs;
            // Sources go from strongest to weakest: a wait status, then the media host's report,
            // then the mere fact of the release. The order matters, because a released engine
            // known to have crashed must still be judged by that crash.
            if (status)
            {
                engines[pid] = D::JudgeStatus(pid, *status, expected, hostGone);
            }
            else if (logged != reported.end())
            {
                engines[pid] = D::JudgeReported(pid, logged->second, expected);
            }
            else if (enginesReleased.count(pid) != 0)
            {
                // Passes without an observed code: it rests on the caller having put in
                // enginesReleased only engines whose control connection the client closed.
                engines[pid] = D::End{"ended once the client closed its control connection (which ends it with 0)", true};
            }
            else
            {
                engines[pid] = unknown;
            }
        }
        D::CheckRole("engine", engines);
    }
}  // namespace Sim

// The client's waitpid: the system call, and a note of each end it hands out. The plug-in's
// launcher and reaper, and the client's own collection of orphans, all come here.
extern "C" __attribute__((visibility("default"))) pid_t waitpid(pid_t pid, int* status, int options)
{
    // Callers may pass a null status; the local one lets their collected ends be noted too.
    int own = 0;
    int* const out = status != nullptr ? status : &own;
    // Calling waitpid by name here would recurse into this function. syscall keeps the usual
    // contract: -1 with errno set on failure, 0 when WNOHANG finds no child ready.
    const long r = ::syscall(SYS_wait4, pid, out, options, nullptr);
    // Leaves out failures, empty WNOHANG polls and the stop or continue reports that some options
    // ask for: after those the process still lives, and noting them would give it a false end.
    if (r > 0 && (WIFEXITED(*out) || WIFSIGNALED(*out)))
    {
        Sim::ChainEndsDetail::Note(static_cast<pid_t>(r), *out);
    }
    return static_cast<pid_t>(r);
}
