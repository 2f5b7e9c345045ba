#pragma once

// How the processes of a whole-chain run ended, judged against what the run's scenario expects.
//
// The media hosts are children of the client (the plug-in runs in it and collects them), and the
// engines whose media host ended before them come back to the client, which collects them itself:
// both collect through waitpid, which the client defines over the system call so as to note every
// end it hands out (CollectedEnd). An engine its media host collected is known by its wait status
// when the client saw it as a zombie, else by the media host's log ("Process <pid> exit code:
// <code>"), else, for the stand-in engine, by its control connection: closed by the client once its
// WebSocket was gone, which ends it with exit code 0.
//
// Every run checks, once every process of the chain has ended:
// - the restarts the plug-in spent ("Restarting the local side" in its log) and whether it said
//   its budget was used up, against the scenario's figures;
// - each media host and each engine: ended by itself with exit code 0, or killed by the scenario
//   (SIGKILL of a process it named), or, for an engine whose media host had ended first, by
//   SIGTERM (what the Chromium engine's launcher sends once its host is gone); any other end (a
//   signal, another code, an end nobody saw) fails the run with the process, its role and how it
//   ended.
// The results go to the Journal as checks.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

namespace Sim
{
    class ProcWatch;

    // The wait status of a child of this process that waitpid collected here (the latest one, should
    // its pid have been used twice); nothing when none was collected.
    std::optional<int> CollectedEnd(pid_t pid);

    // A wait status in words: "exit code 0", "killed by signal 11 (SIGSEGV)".
    std::string DescribeWaitStatus(int status);

    struct ChainEndExpectations
    {
        // "Restarting the local side" records the plug-in writes in the run.
        int m_restarts = 0;
        // Whether the plug-in says that its restart budget is used up.
        bool m_budgetSpent = false;
        // Processes the scenario killed on purpose (SIGKILL): that end is theirs to have.
        std::set<pid_t> m_killed;
        // Whether a media host is still there when the client begins to disconnect (checked by the
        // client).
        bool m_hostAtDisconnect = true;
    };

    // enginesReleased: the stand-ins whose control connection the client closed (EngineDriver).
    void CheckChainEnds(const ProcWatch& watch, const ChainEndExpectations& expected,
                        const std::set<int>& enginesReleased);
}  // namespace Sim
