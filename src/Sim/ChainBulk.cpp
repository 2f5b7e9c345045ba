#include "Sim/ChainBulk.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "PelionVdi/Common/RelayEndRecord.h"
#include "Sim/ChainLogs.h"
#include "Sim/EngineDriver.h"
#include "Sim/Journal.h"
#include "Sim/ProcWatch.h"
#include "Sim/Scenario.h"
#include "Sim/SimClient.h"

namespace Sim
{
    namespace ChainBulkDetail
    {
        using Clock = std::chrono::steady_clock;

        constexpr const char* c_dropText = "Channel data dropped";
        constexpr const char* c_restartText = "Restarting the local side";
        // What a local link writes when bytes it had read were not delivered before its end.
        constexpr const char* c_heldLostText = "received bytes held";

        // The end record of the media host that took the most "send"s (a burst's), once written.
        std::optional<PelionVdi::Common::RelayEndCounts> BurstHostEnd(const ProcWatch& watch);

        // The client's growth under a flood: the plug-in's received messages are bounded at 4 MiB,
        // its held packets and the channel's pending writes at a few more; what is left is the
        // client's own (the hosted side's session queue, 16 MiB at most).
        [[maybe_unused]] constexpr long c_floodMaxGrowthKb = 64 * 1024;

        // Bounds of a burst of 600 x 60 KB (27 MB deflated), measured as the checks read them (the
        // media host's VmHWM sampled through the burst; the client's VmHWM less its VmRSS before
        // it) in the eight burst tests, plain RelWithDebInfo build, 8-core machine: 5 runs each
        // with the relay still queueing without bound in front of the TCP link, 3 runs each with
        // every hop holding the one before it. Largest seen: media host 100 MiB (all 600 from the
        // engine at once: the WebSocket's backlog of engine messages, 32 MiB of text held in more
        // than one form), 55 MiB with 150 in flight, 20..33 MiB toward the engine; client growth
        // 19 MiB (all 600 toward the engine at once, before its sends were paced), 8 MiB since.
        // At least two and a half times the largest: far below what a hop without a bound reaches
        // once bursts grow.
        constexpr long c_burstHostPeakKb = 256 * 1024;
        constexpr long c_burstClientGrowthKb = 64 * 1024;

        // A flood is over once nothing has moved for this long (while it drains, an echo comes
        // every few milliseconds); a session that lost data is then waited for on its own.
        constexpr auto c_floodQuiet = std::chrono::seconds(2);
        // The flood is carried to the plug-in for as long as the session takes more of it or the
        // client hands the plug-in more bytes: a loaded machine (a sanitizer build beside other
        // tests) carries it at a fraction of the usual pace. It has stalled once neither moved for
        // this long.
        constexpr auto c_floodStall = std::chrono::seconds(20);
        // A burst that moves nothing for this long has stalled: no message or acknowledgement
        // arrived at either end, the processes of the chain read and wrote less than
        // c_burstMoveBytes and the channel carried less than that either way (a message is 60 KB;
        // what the chain does meanwhile on its own, its pings and log records, is far less), and
        // they spent less than c_burstMoveCpuMs of processor time. Before its first message
        // arrives, a sanitizer build on a loaded machine may take longer than that to carry the
        // first window through the media host, which then reads and writes all along; a message of
        // megabytes crosses a link of shared memory without a read or a write, after the media
        // host has spent seconds of a loaded machine's processor on it. The limit only bounds a run
        // whose pieces keep busy without carrying the burst.
        constexpr auto c_burstStall = std::chrono::seconds(20);
        constexpr std::uint64_t c_burstMoveBytes = 32 * 1024;
        constexpr std::uint64_t c_burstMoveCpuMs = 1000;
        constexpr auto c_burstLimit = std::chrono::seconds(200);

        void Sleep(int ms)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }

        // Waits up to 30 s until a media host other than those of `others` is running: one the
        // plug-in starts after a session started over or its media host ended, which the client's
        // disconnect expects to find. Returns whether one was seen.
        bool WaitForMediaHost(ProcWatch& watch, const std::set<pid_t>& others)
        {
            auto running = [&watch, &others]() {
                for (const pid_t pid : watch.MediaHosts())
                {
                    const auto it = watch.Procs().find(pid);
                    if (others.count(pid) == 0 && it != watch.Procs().end() && !it->second.m_ended)
                    {
                        return true;
                    }
                }
                return false;
            };
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            watch.Scan();
            while (!running() && Clock::now() < deadline)
            {
                Sleep(20);
                watch.Scan();
            }
            return running();
        }

        double SecondsSince(Clock::time_point from)
        {
            return std::chrono::duration<double>(Clock::now() - from).count();
        }

        std::vector<std::string> PluginRecords()
        {
            return LogRecords(LogFileOf(ChainLogFolder(), ::getpid()));
        }

        // Whether the plug-in's log says text, waiting up to ms for the record to reach the file.
        bool PluginSaysWithin(const std::string& text, int ms)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
            for (;;)
            {
                if (CountRecords(PluginRecords(), text) > 0)
                {
                    return true;
                }
                if (Clock::now() >= deadline)
                {
                    return false;
                }
                Sleep(100);
            }
        }

        // A burst that the client's disconnect cuts off: the wait is for its first message at the
        // hosted side, then for the time it was given. Returns why it never began, or nothing.
        std::string WaitToDisconnect(const HostedBurst& b, HostedSide& hosted, ProcWatch& watch,
                                     const std::function<void()>& progress)
        {
            Journal& j = Journal::Instance();
            const auto firstDeadline = Clock::now() + c_burstStall;
            while (hosted.Counters().m_burstReceived == 0 && Clock::now() < firstDeadline)
            {
                watch.Scan();
                Sleep(10);
            }
            const bool began = hosted.Counters().m_burstReceived > 0;
            j.Check("the burst began: its first message reached the hosted side", began);
            if (!began)
            {
                return "no message of the burst arrived within " + std::to_string(c_burstStall.count()) + " s";
            }
            const auto at = Clock::now() + std::chrono::milliseconds(b.m_disconnectAfterMs);
            auto lastProgress = Clock::now();
            while (Clock::now() < at)
            {
                watch.Scan();
                if (Clock::now() - lastProgress >= std::chrono::seconds(1))
                {
                    lastProgress = Clock::now();
                    progress();
                }
                Sleep(10);
            }
            progress();
            j.Line("client: disconnects " + std::to_string(b.m_disconnectAfterMs) +
                   " ms into the burst; the hosted side has received " +
                   std::to_string(hosted.Counters().m_burstReceived) + " of its messages");
            return std::string();
        }

        std::string Mib(long kb)
        {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kb) / 1024.0);
            return text;
        }

        long FieldOf(const std::map<std::string, std::string>& fields, const char* name)
        {
            const auto it = fields.find(name);
            return it == fields.end() ? -1 : std::atol(it->second.c_str());
        }
    }  // namespace ChainBulkDetail

    namespace
    {
        // The counts as sums, for the journal.
        std::string DescribeEnd(const PelionVdi::Common::RelayEndCounts& end)
        {
            return "(" + end.m_cause + "): " + std::to_string(end.m_taken) + " taken = " +
                   std::to_string(end.m_delivered) + " delivered + " + std::to_string(end.m_written) + " written + " +
                   std::to_string(end.m_refused) + " refused + " + std::to_string(end.m_queued) + " left queued + " +
                   std::to_string(end.m_filtered) + " filtered; " + std::to_string(end.m_afterEnd) +
                   " not taken after the end; " + std::to_string(end.m_recvTaken) + " Data = " +
                   std::to_string(end.m_recvWritten) + " \"recv\"s written + " + std::to_string(end.m_recvUnwritten) +
                   " left unwritten + " + std::to_string(end.m_recvDropped) + " dropped" +
                   (end.m_recvGraceDropped == 0
                        ? std::string()
                        : " + " + std::to_string(end.m_recvGraceDropped) + " dropped at the reconnection grace's end") +
                   (end.m_givenUp ? "; the link given up, then " + std::to_string(end.m_givenUpPackets) +
                                        " packets (" + std::to_string(end.m_givenUpData) + " Data) and " +
                                        std::to_string(end.m_givenUpBytes) + " bytes dropped"
                                  : std::string()) +
                   (end.m_why.empty() ? std::string() : ": " + end.m_why);
        }

        // The level the record must have for its counts.
        const char* EndLevel(const PelionVdi::Common::RelayEndCounts& end)
        {
            using Level = PelionVdi::Common::RelayEndCounts::Level;
            const Level level = end.Severity();
            return level == Level::Error ? "Error" : level == Level::Warning ? "Warning" : "Info";
        }

        // The end records of the media hosts started so far, by pid; those in other wordings left out.
        std::map<pid_t, PelionVdi::Common::RelayEndCounts> RelayEnds(const ProcWatch& watch)
        {
            std::map<pid_t, PelionVdi::Common::RelayEndCounts> ends;
            const std::map<pid_t, std::string> files = LogFiles(ChainLogFolder());
            for (const pid_t pid : MediaHostsStarted(watch))
            {
                const auto file = files.find(pid);
                if (file == files.end())
                {
                    continue;
                }
                for (const std::string& record : LogRecords(file->second))
                {
                    if (const auto end = PelionVdi::Common::RelayEndCounts::Parse(record))
                    {
                        ends[pid] = *end;
                        break;
                    }
                }
            }
            return ends;
        }
    }  // namespace

    namespace ChainBulkDetail
    {
        std::optional<PelionVdi::Common::RelayEndCounts> BurstHostEnd(const ProcWatch& watch)
        {
            std::optional<PelionVdi::Common::RelayEndCounts> most;
            for (const auto& [pid, end] : RelayEnds(watch))
            {
                if (!most || end.m_taken > most->m_taken)
                {
                    most = end;
                }
            }
            return most;
        }
    }  // namespace ChainBulkDetail

    std::set<pid_t> MediaHostsStarted(const ProcWatch& watch)
    {
        std::set<pid_t> pids = watch.MediaHosts();
        for (const auto& [pid, file] : LogFiles(ChainLogFolder()))
        {
            if (pid != ::getpid())
            {
                pids.insert(pid);
            }
        }
        return pids;
    }

    bool RunFlood(const FloodOptions& o, HostedSide& hosted, EngineDriver* driver, ProcWatch& watch,
                  const std::function<void()>& progress)
    {
        namespace D = ChainBulkDetail;
        Journal& j = Journal::Instance();
        SimClient& client = SimClient::Instance();
        const long rssBefore = ProcWatch::StatusKb(0, "VmRSS");
        const int connectsBefore = hosted.Counters().m_sessionConnects;
        const std::size_t recordsBefore = D::PluginRecords().size();
        const bool slow = o.m_slowMs > 0 && driver != nullptr;
        if (slow)
        {
            driver->Slow(o.m_slowMs);
            const auto deadline = D::Clock::now() + std::chrono::seconds(10);
            while (driver->SlowMs() != o.m_slowMs && D::Clock::now() < deadline)
            {
                D::Sleep(10);
            }
            j.Check("the engine reads slowly for the flood", driver->SlowMs() == o.m_slowMs,
                    std::to_string(driver->SlowMs()) + " ms per message");
        }
        const std::uint64_t bytesBefore = client.Counters().m_bytesOut;
        j.Line("client: flood of " + std::to_string(o.m_count) + " Data x " + std::to_string(o.m_size) +
               " B from the hosted side" + (slow ? ", the engine reading slowly until it reached the plug-in" : "") +
               "; resident " + std::to_string(rssBefore / 1024) + " MiB");
        const auto start = D::Clock::now();
        hosted.SendFlood(o.m_count, o.m_size);

        // Carried: the sender has finished and the client has handed the plug-in its bytes.
        auto lastProgress = D::Clock::now();
        auto delivered = [&client, bytesBefore]() { return client.Counters().m_bytesOut - bytesBefore; };
        HostedCounters h = hosted.Counters();
        auto lastMove = D::Clock::now();
        std::uint64_t lastCarried = 0;
        std::string stalled;
        while (!(h.m_floodFinished && (h.m_floodCut || delivered() >= h.m_floodBytes)))
        {
            const std::uint64_t carried = static_cast<std::uint64_t>(h.m_floodHanded) + delivered();
            if (carried != lastCarried)
            {
                lastCarried = carried;
                lastMove = D::Clock::now();
            }
            else if (D::Clock::now() - lastMove >= D::c_floodStall)
            {
                stalled = "; waited until neither moved for " + std::to_string(D::c_floodStall.count()) + " s";
                break;
            }
            watch.Scan();
            if (D::Clock::now() - lastProgress >= std::chrono::seconds(1))
            {
                lastProgress = D::Clock::now();
                progress();
            }
            D::Sleep(20);
            h = hosted.Counters();
        }
        const double carriedAfter = D::SecondsSince(start);
        if (h.m_floodCut && driver != nullptr)
        {
            driver->StopFloodEchoes();
        }
        if (slow)
        {
            // An engine that replaced the slow one reads at its pace anyway.
            driver->Slow(0);
        }

        // Then every echo, or D::c_floodQuiet in which nothing moved: nothing crossed the channel
        // either way, and the engine echoed nothing.
        // Chunks still on their way to the plug-in count as moving, as long as some go.
        auto quietSince = D::Clock::now();
        auto markSince = D::Clock::now();
        std::uint64_t lastMark = 0;
        while (hosted.Counters().m_floodEchoed < o.m_count)
        {
            watch.Scan();
            const SimClientCounters c = client.Counters();
            const std::uint64_t mark = c.m_messagesOut + c.m_writes +
                                       static_cast<std::uint64_t>(driver != nullptr ? driver->FloodEchoed() : 0);
            if (mark != lastMark)
            {
                markSince = D::Clock::now();
            }
            if (mark != lastMark || client.OutgoingCount() != 0)
            {
                lastMark = mark;
                quietSince = D::Clock::now();
            }
            if (D::Clock::now() - quietSince >= D::c_floodQuiet || D::Clock::now() - markSince >= D::c_floodStall)
            {
                break;
            }
            if (D::Clock::now() - lastProgress >= std::chrono::seconds(1))
            {
                lastProgress = D::Clock::now();
                progress();
            }
            D::Sleep(20);
        }
        const double seconds = D::SecondsSince(start);
        progress();
        h = hosted.Counters();
        const std::uint64_t bytes = delivered();
        j.Line("client: flood: " + std::to_string(h.m_floodHanded) + " of " + std::to_string(o.m_count) +
               " Data handed to the session (" + std::to_string(h.m_floodBytes) + " B), " +
               std::to_string(h.m_floodRefused) + " refused" + (h.m_floodCut ? ", cut short" : "") + "; " +
               std::to_string(bytes) + " B handed to the plug-in after " + std::to_string(carriedAfter) + " s; " +
               std::to_string(h.m_floodEchoed) + " echoes back (" + std::to_string(h.m_floodEchoBad) + " wrong), " +
               (driver != nullptr ? std::to_string(driver->FloodEchoed()) : std::string("?")) +
               " echoed by the engines, after " + std::to_string(seconds) + " s");

        const long peak = ProcWatch::StatusKb(0, "VmHWM");
        const std::string memory =
            "resident " + std::to_string(rssBefore / 1024) + " MiB before, peak " + std::to_string(peak / 1024) + " MiB";
#if defined(OX_ASAN)
        // The address sanitizer keeps freed blocks in its quarantine (256 MiB by default) and pads
        // every block: the growth says nothing about what the plug-in holds. The plain build checks it.
        j.Line("the client's memory under the flood is not checked in a sanitizer build: " + memory);
#else
        j.Check("the client's memory grew by less than 64 MiB under the flood", peak - rssBefore < D::c_floodMaxGrowthKb,
                memory);
#endif
        j.Check("no flood echo came back twice or damaged", h.m_floodEchoBad == 0,
                std::to_string(h.m_floodEchoBad) + " wrong");

        // The plug-in's log may reach its file a little later.
        const bool dropped =
            D::PluginSaysWithin(D::c_dropText, h.m_floodEchoed < o.m_count || slow || h.m_floodCut ? 3000 : 0);
        // A drop at the plug-in's bound breaks the session, whose end then cuts the rest of the flood
        // off: carried up to there. Any other cut, refusal or shortfall is a flood that never got
        // where it was sent.
        const bool whole = h.m_floodHanded == o.m_count && !h.m_floodCut && bytes >= h.m_floodBytes;
        j.Check("the flood was carried to the plug-in, whole or up to the drop at its bound",
                h.m_floodRefused == 0 && (whole || (h.m_floodCut && dropped)),
                std::to_string(h.m_floodHanded) + " of " + std::to_string(o.m_count) + " Data taken by the session" +
                    (h.m_floodCut ? " (cut short by its end)" : "") + ", " + std::to_string(bytes) + " B of at least " +
                    std::to_string(h.m_floodBytes) + " reached the plug-in" + stalled);
        // Every record that tells of trouble counts, whatever it says: a record per dropped
        // packet is a flood of its own, of whichever kind.
        const std::vector<std::string> records = D::PluginRecords();
        const BusiestSecond busiest = TroubleRecordsBusiestSecond(records, std::min(recordsBefore, records.size()));
        std::size_t trouble = 0;
        for (std::size_t i = std::min(recordsBefore, records.size()); i < records.size(); ++i)
        {
            trouble += TellsOfTrouble(records[i]) ? 1 : 0;
        }
        j.Check("the plug-in wrote at most " + std::to_string(c_maxTroubleRecordsPerSecond) +
                    " Warning or Error records in any second of the flood",
                busiest.records <= c_maxTroubleRecordsPerSecond,
                std::to_string(trouble) + " in all, at most " + std::to_string(busiest.records) + " in one second" +
                    (busiest.second.empty() ? std::string() : " (" + busiest.second + ")"));
        if (slow)
        {
            j.Check("the flood reached the plug-in's bound: a counted drop (\"" + std::string(D::c_dropText) + "\")",
                    dropped);
        }
        if (h.m_floodEchoed == o.m_count && !dropped)
        {
            j.Check("every flood message came back from the engine once and intact", true,
                    std::to_string(h.m_floodEchoed) + " echoes");
            return false;
        }
        // Where each of the others went is judged once every media host has ended and counted what
        // it took (CheckFloodAccount): a drop at the plug-in's bound accounts for those it counted,
        // never for a shortfall as such.
        j.Line("client: " + std::to_string(o.m_count - h.m_floodEchoed) + " flood messages did not come back; " +
               (dropped ? "the plug-in counted a drop at its bound" : "the plug-in counted no drop") +
               "; each one's way is judged by the flood's account");
        if (!dropped)
        {
            return false;
        }
        // Its packet numbers broken, the session starts over by itself and the chain comes back.
        const auto again = D::Clock::now() + std::chrono::seconds(30);
        while (hosted.Counters().m_sessionConnects == connectsBefore && D::Clock::now() < again)
        {
            watch.Scan();
            D::Sleep(20);
        }
        const bool startedOver = hosted.Counters().m_sessionConnects > connectsBefore;
        j.Check("the session that lost data started over", startedOver,
                std::to_string(hosted.Counters().m_sessionConnects - connectsBefore) + " new session(s)");
        // The plug-in starts the new session's media host once that session is up; the run goes on
        // (to the client's disconnect, which expects one there) once it is seen, as at the start.
        if (startedOver)
        {
            D::WaitForMediaHost(watch, {});
        }
        return startedOver;
    }

    std::string RunBurst(const HostedBurst& b, HostedSide& hosted, EngineDriver& driver, ProcWatch& watch,
                         int greetTimeoutMs, const std::function<void()>& progress)
    {
        namespace D = ChainBulkDetail;
        Journal& j = Journal::Instance();
        const auto greetDeadline = D::Clock::now() + std::chrono::milliseconds(greetTimeoutMs);
        while (!hosted.Greeted() && D::Clock::now() < greetDeadline)
        {
            watch.Scan();
            D::Sleep(20);
        }
        j.Check("the media host reported its remote side up", hosted.Greeted());
        if (!hosted.Greeted())
        {
            return std::string();
        }
        const std::set<pid_t> hostsAtStart = watch.MediaHosts();
        const char* way = b.m_fromEngine ? "engine -> hosted" : "hosted -> engine";
        const long rssBefore = ProcWatch::StatusKb(0, "VmRSS");
        j.Line(std::string("client: burst ") + way + " of " + std::to_string(b.m_count) + " x " +
               std::to_string(b.m_size) + " B, " + std::to_string(b.m_window) + " unacknowledged at most; resident " +
               std::to_string(rssBefore / 1024) + " MiB");
        const auto start = D::Clock::now();
        if (!b.m_fromEngine)
        {
            hosted.SendBurst();
        }
        if (b.m_disconnectAfterMs > 0)
        {
            return D::WaitToDisconnect(b, hosted, watch, progress);
        }

        std::map<pid_t, long> hostPeakKb;
        auto sampleHosts = [&watch, &hostPeakKb]() {
            for (const pid_t pid : watch.MediaHosts())
            {
                const long kb = ProcWatch::StatusKb(pid, "VmHWM");
                hostPeakKb[pid] = std::max(hostPeakKb[pid], kb);
            }
        };
        auto lastProgress = D::Clock::now();
        auto lastMove = D::Clock::now();
        long lastMark = -1;
        auto channelBytes = []() {
            const SimClientCounters c = SimClient::Instance().Counters();
            return c.m_writeBytes + c.m_bytesOut;
        };
        std::uint64_t lastIo = watch.ChainIoBytes();
        std::uint64_t lastChannel = channelBytes();
        std::uint64_t lastCpu = watch.ChainCpuMs();
        bool hostedDone = false;
        bool engineDone = false;
        std::string stop = "limit of " + std::to_string(D::c_burstLimit.count()) + " s reached";
        // The wait ended at its limit or at a stall (not at the burst's end, nor at a restart).
        bool cutOff = true;
        while (D::Clock::now() - start < D::c_burstLimit)
        {
            watch.Scan();
            sampleHosts();
            const HostedCounters h = hosted.Counters();
            const std::map<std::string, std::string> e = driver.BurstState();
            hostedDone =
                b.m_fromEngine ? h.m_burstReceived >= b.Expected() : h.m_burstAcked + h.m_burstBad >= b.m_count;
            // After "request_exit" the media host ends with acknowledgements still on their way.
            engineDone = D::FieldOf(e, "done") == 1 || b.m_exitAfter > 0;
            if (hostedDone && engineDone)
            {
                stop.clear();
                cutOff = false;
                break;
            }
            const long mark = h.m_burstSent + h.m_burstAcked + h.m_burstReceived + h.m_burstBad + driver.BurstStates();
            const std::uint64_t io = watch.ChainIoBytes();
            const std::uint64_t channel = channelBytes();
            const std::uint64_t cpu = watch.ChainCpuMs();
            if (mark != lastMark || io >= lastIo + D::c_burstMoveBytes || channel >= lastChannel + D::c_burstMoveBytes ||
                cpu >= lastCpu + D::c_burstMoveCpuMs)
            {
                lastMark = mark;
                lastIo = io;
                lastChannel = channel;
                lastCpu = cpu;
                lastMove = D::Clock::now();
            }
            else if (D::Clock::now() - lastMove >= D::c_burstStall)
            {
                stop = "nothing moved for " + std::to_string(D::c_burstStall.count()) +
                       " s: no message or acknowledgement arrived, the chain's processes read and wrote " +
                       std::to_string(io - lastIo) + " B and spent " + std::to_string(cpu - lastCpu) +
                       " ms of processor time, and the channel carried " + std::to_string(channel - lastChannel) +
                       " B";
                break;
            }
            if (b.m_exitAfter == 0 && (h.m_sessionConnects > 1 || watch.MediaHosts().size() > 1))
            {
                // A restart: what the burst had in flight is gone, and the checks below say so.
                stop = "the chain restarted";
                cutOff = false;
                break;
            }
            if (D::Clock::now() - lastProgress >= std::chrono::seconds(1))
            {
                lastProgress = D::Clock::now();
                progress();
            }
            D::Sleep(20);
        }
        const double seconds = D::SecondsSince(start);
        sampleHosts();
        const long clientPeak = ProcWatch::StatusKb(0, "VmHWM");
        if (!engineDone)
        {
            const int states = driver.BurstStates();
            driver.AskBurstState();
            const auto deadline = D::Clock::now() + std::chrono::seconds(3);
            while (driver.BurstStates() == states && D::Clock::now() < deadline)
            {
                D::Sleep(10);
            }
        }
        progress();
        const HostedCounters h = hosted.Counters();
        const std::map<std::string, std::string> e = driver.BurstState();
        char rate[200];
        std::snprintf(rate, sizeof rate, "%.2f s, %.1f MB/s of text", seconds,
                      static_cast<double>(b.m_count) * static_cast<double>(b.m_size) / 1e6 / std::max(seconds, 0.001));
        j.Line(std::string("client: burst ") + way + (stop.empty() ? " complete" : " stopped (" + stop + ")") +
               " after " + rate + "; hosted side: sent " + std::to_string(h.m_burstSent) + ", acknowledged " +
               std::to_string(h.m_burstAcked) + ", received " + std::to_string(h.m_burstReceived) +
               ", most unsent in its session " + std::to_string(h.m_maxUnsent) + " B, waited for room " +
               std::to_string(h.m_roomWaits) + " times; engine: sent " + std::to_string(D::FieldOf(e, "sent")) +
               ", acknowledged " + std::to_string(D::FieldOf(e, "acked")) + ", received " +
               std::to_string(D::FieldOf(e, "received")));

        const long count = b.Expected();
        const std::string arrived = std::to_string(h.m_burstGood) + " of " + std::to_string(count) +
                                    " in order and intact, " + std::to_string(h.m_burstReceived) + " received, " +
                                    std::to_string(h.m_burstBad) + " wrong" +
                                    (h.m_burstFirstBad.empty() ? "" : " (first: " + h.m_burstFirstBad + ")");
        // Why the wait ended, when it ended before the burst did.
        const std::string waited = stop.empty() ? std::string() : "; the wait stopped: " + stop;
        if (b.m_fromEngine && b.m_exitAfter > 0)
        {
            // What the media host knew to be delivered (shared memory: the plug-in read it) must
            // arrive; what it only wrote to its socket (TCP) is lost where its end resets the
            // connection before the system sent it, and its end record calls it unconfirmed.
            std::optional<PelionVdi::Common::RelayEndCounts> end = D::BurstHostEnd(watch);
            for (const auto giveUp = D::Clock::now() + std::chrono::seconds(10); !end && D::Clock::now() < giveUp;)
            {
                D::Sleep(100);
                watch.Scan();
                end = D::BurstHostEnd(watch);
            }
            j.Check("the media host ended on \"request_exit\", with every burst message before it taken",
                    end && end->m_taken == static_cast<std::uint64_t>(count),
                    end ? DescribeEnd(*end) : std::string("no end record"));
            const long confirmed = end ? static_cast<long>(end->m_delivered) : count;
            j.Check("every burst message the media host counted as delivered reached the hosted side once, in order "
                    "and intact",
                    h.m_burstReceived >= confirmed && h.m_burstReceived <= count &&
                        h.m_burstGood == h.m_burstReceived && h.m_burstBad == 0,
                    arrived + "; " + std::to_string(confirmed) + " delivered" + waited);
            // The plug-in starts a media host in place of the one that ended; the client's
            // disconnect expects to find it.
            if (!D::WaitForMediaHost(watch, hostsAtStart))
            {
                j.Line("client: no media host came in place of the one that ended on \"request_exit\" within 30 s");
            }
        }
        else if (b.m_fromEngine)
        {
            j.Check("every burst message reached the hosted side once, in order and intact",
                    h.m_burstReceived == count && h.m_burstGood == count && h.m_burstBad == 0, arrived + waited);
            j.Check("every acknowledgement reached the engine, in order",
                    D::FieldOf(e, "acked") == count && D::FieldOf(e, "bad") == 0,
                    std::to_string(D::FieldOf(e, "acked")) + " of " + std::to_string(count) + ", " +
                        std::to_string(D::FieldOf(e, "bad")) + " wrong (first: " +
                        (e.count("first-bad") != 0 ? e.at("first-bad") : std::string("-")) + ")");
        }
        else
        {
            j.Check("every burst message reached the engine once, in order and intact",
                    D::FieldOf(e, "received") == count && D::FieldOf(e, "good") == count && D::FieldOf(e, "bad") == 0,
                    std::to_string(D::FieldOf(e, "good")) + " of " + std::to_string(count) + " in order and intact, " +
                        std::to_string(D::FieldOf(e, "received")) + " received, " +
                        std::to_string(D::FieldOf(e, "bad")) + " wrong (first: " +
                        (e.count("first-bad") != 0 ? e.at("first-bad") : std::string("-")) + ")" + waited);
            j.Check("every acknowledgement reached the hosted side, in order",
                    h.m_burstAcked == count && h.m_burstBad == 0,
                    std::to_string(h.m_burstAcked) + " of " + std::to_string(count) + ", " +
                        std::to_string(h.m_burstBad) + " wrong" +
                        (h.m_burstFirstBad.empty() ? "" : " (first: " + h.m_burstFirstBad + ")"));
        }
        const std::vector<std::string> pluginRecords = D::PluginRecords();
        j.Check("the plug-in lost none of the bytes it had read from the local link (no \"" +
                    std::string(D::c_heldLostText) + "\")",
                CountRecords(pluginRecords, D::c_heldLostText) == 0,
                std::to_string(CountRecords(pluginRecords, D::c_heldLostText)) + " record(s)");
        if (b.m_exitAfter == 0)
        {
            const std::size_t restarts = CountRecords(pluginRecords, D::c_restartText);
            const std::set<pid_t> hosts = MediaHostsStarted(watch);
            j.Check("no restart was spent: one media host, and no \"" + std::string(D::c_restartText) +
                        "\" in the plug-in's log",
                    restarts == 0 && hosts.size() == 1,
                    std::to_string(hosts.size()) + " media host(s), " + std::to_string(restarts) +
                        " restart record(s)");
            j.Check("the hosted session never started over",
                    h.m_sessionConnects == 1 && h.m_sessionState == "Connected",
                    std::to_string(h.m_sessionConnects) + " session(s), now " + h.m_sessionState);
        }

        long hostPeak = -1;
        for (const auto& [pid, kb] : hostPeakKb)
        {
            hostPeak = std::max(hostPeak, kb);
        }
        const std::string hostMemory = "peak " + D::Mib(hostPeak) + " (bound " + D::Mib(D::c_burstHostPeakKb) + ")";
        const std::string clientMemory = "resident " + D::Mib(rssBefore) + " before, peak " + D::Mib(clientPeak) +
                                         ", grew " + D::Mib(clientPeak - rssBefore) + " (bound " +
                                         D::Mib(D::c_burstClientGrowthKb) + ")";
#if defined(OX_ASAN)
        // As under the flood: the sanitizer's quarantine and padding say nothing of what is held.
        j.Line("memory under the burst is not checked in a sanitizer build: media host " + hostMemory + "; client " +
               clientMemory);
#else
        j.Check("the media host's peak memory under the burst stays within its bound",
                hostPeak > 0 && hostPeak < D::c_burstHostPeakKb, hostMemory);
        j.Check("the client's memory under the burst grows within its bound",
                clientPeak - rssBefore < D::c_burstClientGrowthKb, clientMemory);
#endif
        return cutOff ? stop : std::string();
    }

    namespace
    {
        constexpr const char* c_engineAskedToExit = "the engine asked to exit";
        constexpr std::uint64_t c_inFlightAtOwnEnd = 16;

        // The number after `before` in each record that says `what` too, summed.
        std::uint64_t SumAfter(const std::vector<std::string>& records, const std::string& before,
                               const std::string& what)
        {
            std::uint64_t sum = 0;
            for (const std::string& record : records)
            {
                const std::size_t at = record.find(before);
                if (at != std::string::npos && record.find(what, at) != std::string::npos)
                {
                    sum += std::strtoull(record.c_str() + at + before.size(), nullptr, 10);
                }
            }
            return sum;
        }

        // What the plug-in counted lost of the channel's packets toward its local sides: refused by
        // one, or with no local side, or held for one that never took them, or come after its
        // channel session began to end.
        std::uint64_t PluginLostTowardMediaHosts()
        {
            const std::vector<std::string> records = ChainBulkDetail::PluginRecords();
            std::uint64_t lost = 0;
            for (const std::string& record : records)
            {
                const std::size_t at = record.find("Local side ended: ");
                const std::size_t passed = record.find(" passed on to it, ", at);
                if (at != std::string::npos && passed != std::string::npos)
                {
                    lost += std::strtoull(record.c_str() + passed + std::strlen(" passed on to it, "), nullptr, 10);
                }
            }
            // The channel session's own: Data that came after the plug-in began to end it (its
            // restart after a media host ended), each session's total once.
            return lost + SumAfter(records, "No local side: ", " channel packet(s) lost") +
                   SumAfter(records, "Data that came after the session began to end dropped: ", " bytes in all") +
                   SumAfter(records, "Dropped ", " channel packet(s) that came before the media host connected");
        }

        // What the plug-in named as left in a link that it ended itself, which its media host may
        // have read in part: at most that many of them were lost.
        std::uint64_t PluginLeftInLinks()
        {
            return SumAfter(ChainBulkDetail::PluginRecords(), "; of those passed on, ",
                            " left in the link at its end (the media host may have read some)");
        }
    }  // namespace

    void CheckRelayEnds(const ProcWatch& watch, LocalLink link, bool sessionDropped,
                        std::optional<std::uint64_t> hostedDataTaken, const std::string& burstCutOff)
    {
        Journal& j = Journal::Instance();
        const std::map<pid_t, std::string> files = LogFiles(ChainLogFolder());
        int counted = 0;
        std::string faults;
        std::string levelFaults;
        std::uint64_t recvsNotHandedOn = 0;
        std::uint64_t recvsTaken = 0;
        bool selfEnded = false;
        const std::set<pid_t> hosts = MediaHostsStarted(watch);
        for (const pid_t pid : hosts)
        {
            const auto file = files.find(pid);
            if (file == files.end())
            {
                j.Line("media host " + std::to_string(pid) + " left no log");
                continue;
            }
            bool seen = false;
            for (const std::string& record : LogRecords(file->second))
            {
                if (record.find("Relay ends (") == std::string::npos)
                {
                    continue;
                }
                seen = true;
                const auto end = PelionVdi::Common::RelayEndCounts::Parse(record);
                const std::string line = record.substr(record.find("Relay ends ("));
                if (!end)
                {
                    faults += " media host " + std::to_string(pid) + ": not in the counted wording: " +
                              Preview(line, 200) + ";";
                    continue;
                }
                ++counted;
                j.Line("media host " + std::to_string(pid) + " ended " + DescribeEnd(*end) + " [" +
                       RecordLevel(record) + "]");
                if (!end->AddsUp())
                {
                    faults += " media host " + std::to_string(pid) + " " + DescribeEnd(*end) + ";";
                }
                if (RecordLevel(record) != EndLevel(*end))
                {
                    levelFaults += " media host " + std::to_string(pid) + ": " + RecordLevel(record) + " where " +
                                   EndLevel(*end) + " is due;";
                }
                recvsNotHandedOn += end->m_recvUnwritten + end->m_recvDropped + end->m_recvGraceDropped;
                recvsTaken += end->m_recvTaken;
                selfEnded = selfEnded || end->m_cause == c_engineAskedToExit;
            }
            if (!seen)
            {
                j.Line("media host " + std::to_string(pid) + " wrote no end record (killed, or still ending)");
            }
        }
        if (counted > 0 || !faults.empty())
        {
            j.Check("each media host's end record adds up: taken = delivered + written + refused + left queued + "
                    "filtered, Data = \"recv\"s written + left unwritten + dropped",
                    faults.empty(), faults.empty() ? std::to_string(counted) + " record(s)" : faults);
        }
        if (counted > 0)
        {
            j.Check("each media host's end record has the level of its counts: Error for a loss, Warning for "
                    "\"send\"s only written to a socket or a link given up, else Info",
                    levelFaults.empty(), levelFaults.empty() ? std::to_string(counted) + " record(s)" : levelFaults);
        }
        if (hostedDataTaken && !sessionDropped && counted == static_cast<int>(hosts.size()) && faults.empty())
        {
            const std::uint64_t lost = PluginLostTowardMediaHosts();
            // Of what the plug-in left in a link it ended itself, the media hosts counted what they
            // read: the rest, at most that many, is the only room the sum leaves.
            const std::uint64_t left = PluginLeftInLinks();
            const std::uint64_t unread =
                std::min(left, *hostedDataTaken > recvsTaken + lost ? *hostedDataTaken - recvsTaken - lost : 0);
            const std::uint64_t accounted = recvsTaken + lost + unread;
            const std::string figures =
                std::to_string(*hostedDataTaken) + " taken by the session; " + std::to_string(recvsTaken) +
                " taken by the media hosts, " + std::to_string(lost) + " counted lost by the plug-in" +
                (left == 0 ? std::string()
                           : ", " + std::to_string(unread) + " of the " + std::to_string(left) +
                                 " it left in a link it ended itself not read");
            // A media host that ends by itself closes its link while Data may still be on their way
            // in it: over TCP the system discards what it held then, and neither side can count it.
            // That is a few packets (0 to 2 in the runs of a 3,000-message burst that ends after
            // 1,500); a path that loses Data without counting them loses far more (15 to 364). Over
            // shared memory the plug-in counts what its media host never read, and where it ended
            // the link itself, names what it left in it (above).
            const bool allowance = selfEnded && link == LocalLink::Tcp;
            if (!burstCutOff.empty() && *hostedDataTaken > accounted + (allowance ? c_inFlightAtOwnEnd : 0))
            {
                // What was on its way when the wait gave up went with the chain's end, which counts
                // nothing: the run was cut short, and that is what fails it. (A burst whose media
                // host ends by itself over TCP may stall on what that end discarded: within the
                // allowance, that is no cut.)
                j.Check("the burst ended before its wait was cut off, so that every Data the hosted side's "
                        "session took could be accounted for",
                        false,
                        "cut off (" + burstCutOff + ") with " + std::to_string(*hostedDataTaken - accounted) +
                            " still in flight: " + figures);
            }
            else
            {
                const std::uint64_t inFlight =
                    allowance && *hostedDataTaken > accounted ? *hostedDataTaken - accounted : 0;
                j.Check("every Data the hosted side's session took reached a media host's relay or was counted lost "
                        "by the plug-in" +
                            std::string(left != 0 ? " or left in a link the plug-in ended itself (at most as many as "
                                                    "it named there)"
                                                  : "") +
                            std::string(allowance ? " (but for at most " + std::to_string(c_inFlightAtOwnEnd) +
                                                        " on their way when a media host closed its TCP link by itself)"
                                                  : ""),
                        *hostedDataTaken == accounted + inFlight && inFlight <= c_inFlightAtOwnEnd,
                        figures + (allowance ? ", " + std::to_string(inFlight) + " in the link as its media host ended"
                                             : std::string()) +
                            (*hostedDataTaken > accounted + inFlight
                                 ? ", " + std::to_string(*hostedDataTaken - accounted - inFlight) + " unaccounted for"
                             : *hostedDataTaken < accounted
                                 ? ", " + std::to_string(accounted - *hostedDataTaken) + " more accounted than taken"
                                 : std::string()));
            }
        }
        if (sessionDropped)
        {
            // Not a check: what the media host had written to the engine's socket before the session
            // broke counts as written, and a socket that took the whole backlog leaves nothing to lose.
            j.Line("the media hosts counted " + std::to_string(recvsNotHandedOn) +
                   " \"recv\"(s) that the broken session kept from the engine (left unwritten or dropped)");
        }
    }
}  // namespace Sim

namespace Sim
{
    namespace
    {
        // The number after `after` in each record that says `head` (searched from head on), summed.
        std::uint64_t SumWithin(const std::vector<std::string>& records, const std::string& head,
                                const std::string& after)
        {
            std::uint64_t sum = 0;
            for (const std::string& record : records)
            {
                const std::size_t at = record.find(head);
                const std::size_t number = at == std::string::npos ? at : record.find(after, at);
                if (number != std::string::npos)
                {
                    sum += std::strtoull(record.c_str() + number + after.size(), nullptr, 10);
                }
            }
            return sum;
        }

        // The number just before `tail` in each record that says it, summed.
        std::uint64_t SumBefore(const std::vector<std::string>& records, const std::string& tail)
        {
            std::uint64_t sum = 0;
            for (const std::string& record : records)
            {
                std::size_t from = record.find(tail);
                if (from == std::string::npos)
                {
                    continue;
                }
                while (from > 0 && record[from - 1] >= '0' && record[from - 1] <= '9')
                {
                    --from;
                }
                sum += std::strtoull(record.c_str() + from, nullptr, 10);
            }
            return sum;
        }

        // The plug-in's account of a channel session that ended.
        constexpr const char* c_channelEndText = "Channel session ended: ";

        // Frames of the channel session's own (keep-alive answers, connect answers) that its tallies
        // of a broken session's frames may count beside the tunnel packets.
        constexpr std::uint64_t c_sessionFramesInTallies = 8;

        // The most Data a local link may still hold when the plug-in drops it: the bridge's mark of
        // unsent bytes toward the local side (128 KiB), and on top of it a TCP link's sockets, at
        // most the kernel's limits of a send and a receive buffer (tcp_wmem, tcp_rmem), in flood
        // Data of 800 bytes at least (their tunnel packets measured 843).
        std::uint64_t LinkHoldsAtMostPackets()
        {
            auto most = [](const char* file) {
                std::ifstream in(file);
                std::uint64_t least = 0;
                std::uint64_t preset = 0;
                std::uint64_t limit = 0;
                in >> least >> preset >> limit;
                return limit;
            };
            const std::uint64_t bytes =
                128 * 1024 + most("/proc/sys/net/ipv4/tcp_wmem") + most("/proc/sys/net/ipv4/tcp_rmem");
            return bytes / 800;
        }

        // The plug-in's counts of a flood toward the media hosts, in packets (one session frame,
        // one tunnel packet: a flood's Data fit a channel message), from its log.
        struct TowardMediaHosts
        {
            // Passed on to a media host's link (the bridge's account of each local side).
            std::uint64_t passed = 0;
            // Counted lost on the way: by the bridge and its channel session (PluginLostTowardMediaHosts),
            // by the driver at its bound of received messages, by the channel adapter (held for a
            // paused bridge, or past that bound, when the session ended) and by the session (frames
            // that came when it had none).
            std::uint64_t bridgeAndLate = 0;
            std::uint64_t driver = 0;
            std::uint64_t adapter = 0;
            std::uint64_t stale = 0;

            std::uint64_t Counted() const { return bridgeAndLate + driver + adapter + stale; }
        };

        TowardMediaHosts PluginTowardMediaHosts()
        {
            const std::vector<std::string> records = ChainBulkDetail::PluginRecords();
            TowardMediaHosts t;
            t.passed = SumWithin(records, "Local side ended: ", "Local side ended: ");
            t.bridgeAndLate = PluginLostTowardMediaHosts();
            // The drop episode's end record of the driver (its first and its updates count again).
            t.driver = SumAfter(records, "Channel data dropped: ", "while the queue was full");
            t.adapter = SumBefore(records, " received messages held while paused go with the session") +
                        SumWithin(records, " received messages held while paused go with the session", ", and ");
            t.stale = SumWithin(records, "Unexpected packet without curr session. Packet ignored: ",
                                "Unexpected packet without curr session. Packet ignored: ");
            return t;
        }

        // The sums of the media hosts' end records.
        struct EndsSum
        {
            std::uint64_t delivered = 0;
            std::uint64_t written = 0;
            std::uint64_t recvTaken = 0;
        };

        // Once every media host of the run (`of`) has ended: the sums of their end records, or
        // nothing (a failed check, for `what`) when one of them wrote none.
        std::optional<EndsSum> SumOfEnds(const ProcWatch& watch, const std::string& of, const std::string& what)
        {
            const std::set<pid_t> hosts = MediaHostsStarted(watch);
            const std::map<pid_t, PelionVdi::Common::RelayEndCounts> ends = RelayEnds(watch);
            if (ends.size() != hosts.size())
            {
                Journal::Instance().Check("every media host of " + of + " wrote its end record, for " + what, false,
                                          std::to_string(ends.size()) + " of " + std::to_string(hosts.size()));
                return std::nullopt;
            }
            EndsSum sum;
            for (const auto& [pid, end] : ends)
            {
                sum.delivered += end.m_delivered;
                sum.written += end.m_written;
                sum.recvTaken += end.m_recvTaken;
            }
            return sum;
        }

        // The plug-in's accounts of its channel sessions, summed: the media hosts' packets it took
        // toward the channel, and those it did not hand to the client (what its channel adapter
        // dropped or still held among them), each also in the tunnel's Data, which is what a media
        // host's "send" becomes; and the records not in that wording.
        struct ChannelAccounts
        {
            std::uint64_t taken = 0;
            std::uint64_t takenData = 0;
            std::uint64_t notHanded = 0;
            std::uint64_t notHandedData = 0;
            std::uint64_t unread = 0;

            std::string Text() const
            {
                return std::to_string(notHandedData) + " Data counted by the plug-in at the end of its channel "
                       "sessions as not handed to the client (of " + std::to_string(takenData) + " Data, " +
                       std::to_string(taken) + " packets taken; " + std::to_string(notHanded) + " packets not handed)" +
                       (unread == 0 ? std::string()
                                    : "; " + std::to_string(unread) + " account(s) not in the counted wording");
            }
        };

        ChannelAccounts PluginChannelAccounts()
        {
            ChannelAccounts sum;
            for (const std::string& record : ChainBulkDetail::PluginRecords())
            {
                const std::size_t at = record.find(c_channelEndText);
                if (at == std::string::npos)
                {
                    continue;
                }
                std::uint64_t taken = 0;
                std::uint64_t takenData = 0;
                std::uint64_t handed = 0;
                std::uint64_t handedData = 0;
                std::uint64_t notHanded = 0;
                std::uint64_t notHandedData = 0;
                if (std::sscanf(record.c_str() + at,
                                "Channel session ended: %" SCNu64 " local packet(s) taken (%" SCNu64
                                " Data), %" SCNu64 " handed to the client (%" SCNu64 " Data), %" SCNu64
                                " not (%" SCNu64 " Data,",
                                &taken, &takenData, &handed, &handedData, &notHanded, &notHandedData) != 6 ||
                    handed + notHanded != taken || handedData + notHandedData != takenData)
                {
                    ++sum.unread;
                    continue;
                }
                sum.taken += taken;
                sum.takenData += takenData;
                sum.notHanded += notHanded;
                sum.notHandedData += notHandedData;
            }
            return sum;
        }
    }  // namespace

    void CheckChannelAccount(const ProcWatch& watch, LocalLink link, const HostedCounters& h)
    {
        Journal& j = Journal::Instance();
        const std::optional<EndsSum> ends = SumOfEnds(watch, "the burst", "the channel's account");
        if (!ends)
        {
            return;
        }
        const std::uint64_t delivered = ends->delivered;
        const std::uint64_t written = ends->written;
        const ChannelAccounts accounts = PluginChannelAccounts();
        const std::uint64_t counted = accounts.notHandedData;
        const std::uint64_t arrived = h.m_dataReceived;
        const std::string figures = std::to_string(delivered) + " delivered + " + std::to_string(written) +
                                    " written by the media hosts; " + std::to_string(arrived) +
                                    " reached the hosted side as Data, " + accounts.Text();
        if (link == LocalLink::SharedMemory)
        {
            const std::uint64_t sum = arrived + counted;
            j.Check("every \"send\" a media host counted as delivered reached the hosted side as Data or was counted "
                    "by the plug-in at the end of its channel session, exactly",
                    written == 0 && sum == delivered && accounts.unread == 0,
                    figures + (sum < delivered   ? ", " + std::to_string(delivered - sum) + " unaccounted for"
                               : sum > delivered ? ", " + std::to_string(sum - delivered) + " counted twice"
                                                 : std::string()));
            return;
        }
        const std::uint64_t sent = delivered + written;
        j.Check("every \"send\" a media host wrote to its socket reached the hosted side as Data, was counted by the "
                "plug-in at the end of its channel session, or was still in the link (never more than written)",
                arrived + counted <= sent && accounts.unread == 0,
                figures + (arrived + counted <= sent
                               ? ", " + std::to_string(sent - arrived - counted) + " in the link's sockets at the end"
                               : ", " + std::to_string(arrived + counted - sent) + " more than written"));
    }

    void CheckFloodAccount(const ProcWatch& watch, const HostedCounters& h, const SimClientCounters& c)
    {
        Journal& j = Journal::Instance();
        const std::optional<EndsSum> ends = SumOfEnds(watch, "the flood", "the flood's account");
        if (!ends)
        {
            return;
        }
        const std::uint64_t recvTaken = ends->recvTaken;
        const std::uint64_t sendsDelivered = ends->delivered;
        const std::uint64_t sendsWritten = ends->written;

        // Toward the media hosts. Every tunnel packet the hosted side's session took reached the
        // plug-in's bridge, which passed it on to a media host's link, or was counted lost by the
        // plug-in: by the driver at its bound, the channel adapter, the session (a broken session's
        // frames), or the bridge. A flood breaks its session at one of those bounds and it starts
        // over: what was on its way then is counted, not carried. The session's tallies count every
        // frame of an ended session, its keep-alive answers and its connect answer among them, which
        // the hosted side's count of tunnel packets does not hold: the count may exceed the packets
        // taken by those few, never fall short of them.
        //
        // The packets that were no Data are the hosted side's RemoteSideStatus, one a session, its
        // answer to the media host's greeting: the last session's may still be on its way when the
        // client disconnects at the scenario's end (a media host restarted after the flood greets
        // just before it), and a channel the client closes is counted by nobody. So one packet may
        // be missing when the session took a status at all; the sum cannot tell that status from a
        // Data, and allows no more than the one.
        const std::uint64_t statuses = h.m_packetsTaken - h.m_dataTaken;
        const std::uint64_t lastStatus = std::min<std::uint64_t>(statuses, 1);
        const TowardMediaHosts t = PluginTowardMediaHosts();
        const std::uint64_t accounted = t.passed + t.Counted();
        j.Check("every packet of the flood's run that the hosted side's session took was passed on to a media host's "
                "link or counted lost by the plug-in (at most " +
                    std::to_string(c_sessionFramesInTallies) +
                    " of the session's own frames counted among them; the last session's status may be cut off by "
                    "the client's disconnect)",
                accounted + lastStatus >= h.m_packetsTaken && accounted <= h.m_packetsTaken + c_sessionFramesInTallies,
                std::to_string(h.m_packetsTaken) + " taken by the session (" + std::to_string(h.m_dataTaken) +
                    " Data); " + std::to_string(t.passed) + " passed on, counted lost: " +
                    std::to_string(t.driver) + " by the driver, " + std::to_string(t.adapter) + " by the adapter, " +
                    std::to_string(t.stale) + " by the session as an ended session's, " +
                    std::to_string(t.bridgeAndLate) + " by the bridge or as late data");

        // Every Data passed on to a media host's link was taken by its relay, but for what the link
        // still held when the plug-in dropped it, its session broken: neither end counts that (the
        // plug-in hands the link up to its mark of 128 KiB unsent; a TCP link's sockets hold what
        // the kernel lets them on top, and the system discards it as the plug-in closes its end).
        // The packets passed on that were no Data are the hosted side's statuses (above), but for
        // one cut off by the disconnect.
        const std::uint64_t statusesPassed = statuses - (accounted < h.m_packetsTaken ? lastStatus : 0);
        const std::uint64_t passedData = t.passed >= statusesPassed ? t.passed - statusesPassed : 0;
        const std::uint64_t inLink = passedData >= recvTaken ? passedData - recvTaken : 0;
        const std::uint64_t inLinkBound = LinkHoldsAtMostPackets();
        j.Check("every Data passed on to a media host's link was taken by its relay, but for what the link held as the "
                "plug-in dropped it (at most " +
                    std::to_string(inLinkBound) + ")",
                passedData >= recvTaken && inLink <= inLinkBound,
                std::to_string(passedData) + " Data passed on, " + std::to_string(recvTaken) +
                    " taken by the media hosts, " + std::to_string(inLink) + " in the links as they were dropped");

        // Toward the hosted side: every "send" a media host delivered (its link took it; over shared
        // memory the plug-in read it) or wrote to its socket came back to the hosted side as a Data,
        // or was counted by the plug-in as a Data not handed to the client (its channel sessions'
        // accounts, which hold the writes the client refused or cancelled at its disconnect), the
        // sum exact. Over TCP what a media host only wrote to its socket is lost where the plug-in's
        // end resets the connection before it read it: at most c_inFlightAtOwnEnd of them.
        const std::uint64_t sent = sendsDelivered + sendsWritten;
        const ChannelAccounts accounts = PluginChannelAccounts();
        const std::uint64_t arrivedOrCounted = h.m_dataReceived + accounts.notHandedData;
        const std::uint64_t unaccounted = sent > arrivedOrCounted ? sent - arrivedOrCounted : 0;
        const std::uint64_t socketBound = std::min(sendsWritten, c_inFlightAtOwnEnd);
        j.Check("every \"send\" a media host delivered or wrote came back to the hosted side as Data, or was counted "
                "by the plug-in as a Data not handed to the client, exactly (but for at most " +
                    std::to_string(socketBound) + " only written to a TCP socket that the plug-in's end reset)",
                arrivedOrCounted <= sent && unaccounted <= socketBound && accounts.unread == 0,
                std::to_string(sendsDelivered) + " delivered + " + std::to_string(sendsWritten) +
                    " written by the media hosts; " + std::to_string(h.m_dataReceived) + " Data came back, " +
                    accounts.Text() + "; " + std::to_string(c.m_cancelled) + " write(s) cancelled by the client" +
                    (arrivedOrCounted > sent ? ", " + std::to_string(arrivedOrCounted - sent) + " counted twice"
                     : unaccounted > 0       ? ", " + std::to_string(unaccounted) + " unaccounted for"
                                             : std::string()));
    }
}  // namespace Sim
