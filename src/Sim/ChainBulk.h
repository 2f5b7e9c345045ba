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
// - no flood message came back twice or damaged; with slowMs the plug-in's drop at its bound
//   ("Channel data dropped") must have come, and after a drop the session started over; where
//   each message that did not come back went is judged by the flood's account once every media
//   host has ended (CheckFloodAccount), never by the drop as such;
// - the plug-in's Warning and Error records, of whatever kind, came at most
//   c_maxTroubleRecordsPerSecond within any one second;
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
//   a margin (not checked in a sanitizer build);
// - the plug-in wrote no record of bytes it had read from the local link and then lost.
// With echo the hosted side acknowledges each message with its own text. With exitAfter the
// engine sends "request_exit" after that many and the media host ends (its restart is expected):
// its end record must count every one of them as taken, and every one it counted as delivered
// (shared memory) must have arrived; over TCP those it only wrote to its socket may be lost with
// its end, which resets the connection. With disconnectAfterMs the client disconnects mid-burst:
// the wait ends then and none of these checks is made; the channel's account is judged instead
// (CheckChannelAccount).
//
// Everything goes to the Journal as checks; the main thread runs them.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

#include "Sim/HostedSide.h"

namespace Sim
{
    class EngineDriver;
    class ProcWatch;
    struct SimClientCounters;

    // Warning and Error records of the plug-in a flood may cause within one second: a drop writes one
    // per cause and second with its counts and one when its episode ends; the session that the drop
    // breaks writes one about what it held, the bridge one account of the local side that the break
    // ends (an Error when its link still held packets for the media host, lost with it), and the
    // frames that still come for the broken session one more episode.
    constexpr std::size_t c_maxTroubleRecordsPerSecond = 6;

    struct FloodOptions
    {
        int m_count = 0;
        std::size_t m_size = 1024;
        // The engine sleeps this long per message until the flood has reached the plug-in (0: it
        // reads at its pace); the plug-in's counted drop is then required.
        int m_slowMs = 0;
    };

    // True when the plug-in counted a drop at its bound and the session it broke started over.
    bool RunFlood(const FloodOptions& options, HostedSide& hosted, EngineDriver* driver, ProcWatch& watch,
                  const std::function<void()>& progress);

    // greetTimeoutMs: how long the media host may take to report its remote side up. Returns why the
    // wait for the burst was cut off before the burst ended (its limit, or a stall, with what moved
    // meanwhile); empty when the burst ended, or when the chain restarted (a loss, which the checks
    // judge as one).
    std::string RunBurst(const HostedBurst& burst, HostedSide& hosted, EngineDriver& driver, ProcWatch& watch,
                         int greetTimeoutMs, const std::function<void()>& progress);

    // The run's local link between the plug-in and its media hosts (its config.ini's).
    enum class LocalLink
    {
        SharedMemory,
        Tcp,
    };

    // The media hosts the plug-in started: those the watch saw, and those that left a log in the
    // run's log folder (one too short-lived for the watch's scans included).
    std::set<pid_t> MediaHostsStarted(const ProcWatch& watch);

    // Once every media host has ended: the end record of each (PelionVdi::Common::RelayEndCounts)
    // adds up, taken = delivered + written + refused + left queued + filtered and Data taken =
    // "recv"s written + left unwritten + dropped (+ dropped at a reconnection grace's end), and has
    // the level of what it counts: Error when something was lost, else Warning when "send"s were
    // only written to a socket, else Info. After a session that a drop broke (sessionDropped), the
    // "recv"s the media hosts counted as never reaching the engine's socket are said (there may be
    // none: the socket can take the whole backlog first). A media host that was killed writes none.
    // hostedDataTaken: the Data the hosted side's session took (HostedCounters::m_dataTaken); each
    // must have reached a media host's relay or be counted lost by the plug-in, which is checked
    // when every media host wrote its end record and the session never dropped: exactly over shared
    // memory, whose writer knows what its reader never took (where the plug-in ended a link itself,
    // within what it named as left in it, which its media host may have read in part: an upper
    // bound of the loss, the media host's record saying what it took); over TCP but for a few on their way
    // when a media host ended by itself, which the system discards uncounted. burstCutOff (RunBurst's
    // result): the run's burst was cut off; Data that were still on their way then went with the
    // chain's end, and the check says so instead of calling them lost (it fails all the same).
    void CheckRelayEnds(const ProcWatch& watch, LocalLink link, bool sessionDropped = false,
                        std::optional<std::uint64_t> hostedDataTaken = std::nullopt,
                        const std::string& burstCutOff = std::string());

    // After a flood, once every media host has ended (each must have written its end record): the
    // flood's account, taken = delivered + counted on each leg, in the units each end counts.
    // - Every tunnel packet the hosted side's session took (HostedCounters::m_packetsTaken) was
    //   passed on by the plug-in's bridge to a media host's link, or counted lost by the plug-in
    //   (its driver at its bound of received messages, its channel adapter, its session as a broken
    //   session's frames, its bridge), up to a few of the session's own frames that its tallies
    //   count beside them.
    // - Every Data passed on to a media host's link was taken by that media host's relay (its end
    //   record), but for what the link held as the plug-in dropped it, bounded by what a link holds.
    // - Every "send" the media hosts delivered or wrote came back to the hosted side as Data
    //   (HostedCounters::m_dataReceived), or was counted by the plug-in as a Data not handed to the
    //   client ("Channel session ended: ...", which counts the writes the client refused or
    //   cancelled among them), exactly, but for a few only written to a TCP socket that the
    //   plug-in's end reset.
    void CheckFloodAccount(const ProcWatch& watch, const HostedCounters& hosted, const SimClientCounters& client);

    // After a burst from the engine that the client's disconnect cut off (HostedBurst::
    // m_disconnectAfterMs), once every media host has ended: every "send" a media host counted as
    // delivered (shared memory: the plug-in's link read it) reached the hosted side as Data or was
    // counted by the plug-in as a Data not handed to the client at the end of its channel session
    // ("Channel session ended: ...", which names the tunnel's Data apart from the media host's
    // statuses), the sum exact: delivered = received + counted. Over TCP a media host knows only what it wrote to
    // its socket, which the plug-in may never have read: received + counted <= written, and the
    // rest is said as in the sockets at the end.
    void CheckChannelAccount(const ProcWatch& watch, LocalLink link, const HostedCounters& hosted);
}  // namespace Sim
