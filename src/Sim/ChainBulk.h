#pragma once

// vchsim's bulk runs, each of which must get its messages to the far end without breaking the
// chain, and the count every run with the stand-in engine must add up to.
//
// The flood (--flood N, after the exchange): N Data of 1 KiB from the hosted side, paced only by
// its session, toward an engine that echoes each; with slowMs the engine reads slowly until the
// flood has reached the plug-in, so that what the chain holds backs up to the plug-in's bounds of
// received messages (its driver's 4096 / 4 MiB, and the 16 MiB it holds for a media host that does
// not take them), where a counted drop breaks the session, which then starts over by itself. Checks:
// - the flood was carried to the plug-in: the session took every Data, none was cut short by the
//   session's end, and the client handed the plug-in at least the flood's bytes; or the session
//   was cut short by its end after the plug-in counted a drop at its bound (which breaks it);
// - every flood message came back from the engine once and intact, or the plug-in counted its drop
//   ("Channel data dropped") and the session started over; with slowMs the drop must have come;
// - the plug-in's log records that say "dropped" came at most c_maxDropRecordsPerSecond a second;
// - the client grew by less than 64 MiB (not checked in a sanitizer build).
//
// A burst (--burst engine|hosted:COUNT:SIZE:WINDOW, in place of the exchange; HostedBurst): COUNT
// messages of SIZE characters one way, each acknowledged, at most WINDOW unacknowledged; toward
// the hosted side the stand-in engine sends them (OX_ENGINE_BURST=send:...), toward the engine the
// hosted side does and the engine reads slowly (OX_ENGINE_SLOW_MS). Checks:
// - every message arrived once, in order and intact, and every acknowledgement came back;
// - no restart was spent: the plug-in's log has no "Restarting the local side", one media host was
//   started, and the hosted session never started over;
// - the media host's peak memory (VmHWM) and the client's growth stay under bounds measured with
//   a margin (not checked in a sanitizer build).
//
// Everything goes to the Journal as checks; the main thread runs them.

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include <sys/types.h>

#include "Sim/HostedSide.h"

namespace Sim
{
    class EngineDriver;
    class ProcWatch;

    // Drop records of the plug-in a flood may cause each second: one per cause and second with its
    // counts, and one when the episode ends.
    constexpr double c_maxDropRecordsPerSecond = 5;

    struct FloodOptions
    {
        int m_count = 0;
        std::size_t m_size = 1024;
        // The engine sleeps this long per message until the flood has reached the plug-in (0: it
        // reads at its pace); the plug-in's counted drop is then required.
        int m_slowMs = 0;
    };

    void RunFlood(const FloodOptions& options, HostedSide& hosted, EngineDriver* driver, ProcWatch& watch,
                  const std::function<void()>& progress);

    // greetTimeoutMs: how long the media host may take to report its remote side up.
    void RunBurst(const HostedBurst& burst, HostedSide& hosted, EngineDriver& driver, ProcWatch& watch,
                  int greetTimeoutMs, const std::function<void()>& progress);

    // The media hosts the plug-in started: those the watch saw, and those that left a log in the
    // run's log folder (one too short-lived for the watch's scans included).
    std::set<pid_t> MediaHostsStarted(const ProcWatch& watch);

    // Once every media host has ended: the end record of each (PelionVdi::Common::RelayEndCounts)
    // adds up, taken = delivered + written + refused + left queued + filtered. A media host that
    // was killed writes none.
    void CheckRelayEnds(const ProcWatch& watch);
}  // namespace Sim
