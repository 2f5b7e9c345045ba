#pragma once

// The crash loop the simulated client can run instead of the exchange: it kills the media host or
// the engine with SIGKILL at seeded random points, one more time than the plug-in's restart budget
// allows, and checks that
// - every kill within the budget brings a new media host (and, when the engine was the target, a
//   new engine) within the restart time-out;
// - the kill that spends the budget leaves the plug-in down: no new media host comes, and the
//   plug-in's log says that its budget is used up;
// - every killed process is collected (no zombie among the client's children).
// The results go to the Journal as checks; what comes after (the disconnect, the end of every
// process, no shared memory or file left) is the client's usual end.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace Sim
{
    class ProcWatch;

    struct CrashLoopOptions
    {
        // "mediahost" or "engine".
        std::string m_target = "mediahost";
        std::uint32_t m_seed = 1;
        // The plug-in's restarts per window (its default).
        int m_restarts = 3;
        // A kill comes 0..m_maxDelayMs after the target was first seen.
        int m_maxDelayMs = 1500;
        // Longest wait for the next target process (safety limit).
        int m_comeUpTimeoutMs = 60000;
        // How long the plug-in must stay down once its budget is spent.
        int m_stayDownMs = 5000;
        // Where the plug-in writes its log (searched recursively).
        std::string m_logRoot;
    };

    // Gives the processes it killed.
    std::set<pid_t> RunCrashLoop(const CrashLoopOptions& options, ProcWatch& watch);

    // Whether a record of the plug-in's log files under root (any depth; scrambled or plain)
    // contains text. A scrambled file is read through its unscrambled copy, left beside it.
    bool PluginLogSays(const std::string& root, const std::string& text);
}  // namespace Sim
