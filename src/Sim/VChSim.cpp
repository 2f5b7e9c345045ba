// vchsim: a simulated virtualisation client. It loads the loader shim libvchbridge.ld.so as its
// virtual-channel plug-in, drives the plug-in's entries with its own channel functions, plays the
// hosted side of the channel (a server-role session with the tunnel on top), parents the media
// host the plug-in starts, and checks that one exchange crosses the whole chain both ways and that
// the client's disconnect leaves nothing behind. Every line it prints is an event of the run (the
// journal's, with its time prefix); the last is the result line, "RESULT: PASS" or "RESULT: FAIL
// (...)", after every check, that of exit() included. The exit code is 0 when every check passed.
//
//     vchsim --shim DIR/libvchbridge.ld.so [--entry plain|ex] [--connect after-entry|during-entry]
//            [--disconnect-thread entry|other] [--engine-ctl --link shm|tcp] [--reconnect-step] [--seed N]
//            [--timeout-ms N] [--end-timeout-ms N] [--bench [--bench-ms N]]
//            [--crash-loop mediahost|engine] [--flood N]
//            [--burst engine|hosted:COUNT:SIZE:WINDOW, from the engine [:echo][:exit-after=N][:write-stall=MS][:disconnect-after=MS]]
//            [--engine-slow-ms N] [--complete-when-sent] [--fail-check PREFIX] [--fault NAME]
//     vchsim --check-config FILE [KEY...]   (reads FILE as the plug-in reads config.ini: ConfigCheck.h)
//
// --connect during-entry delivers the initialised and connected events from another thread while
// the entry call is still running (the run folder's config.ini then sets PluginDelayMs), so the
// channel opens before the plug-in's bridge has made its channel transport.
// --engine-ctl plays the engine's part through the native stand-in engine's control connection;
// --link names the local link the run's config.ini sets for the plug-in (needed with it: the count
// of the Data each media host took is exact over shared memory, ChainBulk.h).
// --bench (with --engine-ctl and the stand-in in echo mode, OX_ENGINE_ECHO=1) replaces the exchange
// by round trips of 100 B, 1 KiB and 64 KiB Data (ChainBench.h), N ms per phase (default 3000),
// with every write completed inside the write call; the start and the end are checked as usual.
// --crash-loop replaces the exchange by kills of the media host or the engine (CrashLoop.h, seeded
// by --seed) and checks that no call of the client into the plug-in took more than 1 s (6 s in a
// sanitizer build).
// --flood N (at most 100000) follows the exchange with N Data of 1 KiB from the hosted side, paced
// only by its session, and checks at the far ends that the whole flood reached the plug-in and
// came back from the engine, or was dropped at the plug-in's bound and the session started over,
// with every message that did not come back counted where it was lost (ChainBulk.h's flood
// account, taken = delivered + counted on each leg); that the plug-in's Warning and Error records stay few (5 in any second); that the
// client's memory grows by less than 64 MiB; that no call into the plug-in took more than 1 s
// (DISCONNECTED included) and that exit() returns within 1 s (6 s each in a sanitizer build). With
// --engine-slow-ms N the engine sleeps N ms per message until the flood has reached the plug-in,
// and the drop at the plug-in's bound must come (ChainBulk.h).
// --burst engine|hosted:COUNT:SIZE:WINDOW (with --engine-ctl) replaces the exchange by COUNT (at
// most 1000000) messages of SIZE characters from the stand-in engine to the hosted side or back, each
// acknowledged, at most WINDOW unacknowledged (WINDOW >= COUNT: all at once); the engine sleeps
// --engine-slow-ms per message it receives (toward the engine 5 by default, else 0). Checks that
// every message arrived once, in order and intact, that no restart was spent and the hosted
// session never started over, the media host's and the client's memory, and the calls and exit()
// as for --flood (ChainBulk.h). From the engine, ":echo" makes the hosted side acknowledge each
// message with its own text, ":exit-after=N" makes the engine send "request_exit" after N
// (then the media host ends and its restart is expected; only one engine of the run bursts), and
// ":write-stall=MS" has the client keep one of the plug-in's writes for MS ms inside the call.
// ":disconnect-after=MS" (not with ":exit-after") has the client complete every write inside the
// call (SimClient::CompleteInside) and, MS ms after the burst's first message reached the hosted
// side, close the channel: it refuses the plug-in's writes, and once the plug-in has met that (at
// most 2 s) it disconnects, whatever is on its way; the burst's own checks give way to the channel's account
// (ChainBulk.h, CheckChannelAccount), once the hosted side has read what the client took.
// --complete-when-sent makes the client complete the plug-in's writes once it has sent them into
// its network connection, as a real client does, waiting only while that connection holds 4 MiB the
// hosted side has not taken, not once the hosted side is 256 KiB behind, and send inside the write
// call, which takes 150 us of the plug-in's thread (SimClient::CompleteWhenSent): the engine's
// direction may then run ahead of the hosted side's answers while the plug-in's thread is busy.
// Every run with --engine-ctl ends by checking that each media host's end record adds up (every
// "send" taken from the engine counted as delivered, written, refused, left queued or filtered).
// Every run ends by checking how each media host and engine ended and how many restarts the
// plug-in spent, against what its scenario expects (ChainEnds.h): none, and every process ending by
// itself with exit code 0, but for the crash loop's kills and the restarts they spend; and that a
// media host was still there when the client began to disconnect (not after a crash loop, which
// leaves none).
// --fail-check PREFIX (for the tests of the scripts that read the journal) makes the first check
// whose name starts with PREFIX fail whatever its outcome; a run where no check matched fails too.
// --fault NAME (for the tests of the run's own judgement; the run must fail) plants a fault in the
// exchange: mediahost-crash-at-start (SIGABRT to the first media host as soon as it is seen),
// mediahost-kill-after (SIGKILL to the media host once the exchange has crossed), engine-crash-after
// (SIGABRT to the engine once the exchange has crossed). A planted crash is a SIGABRT, which the
// sanitizers leave to the system: the end is the same in every build, and no sanitizer handler runs
// wherever the signal lands (a SIGSEGV sent into the sanitizer's own allocator leaves its handler
// waiting for a lock that the interrupted code holds, for good).

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "Sim/ChainBench.h"
#include "Sim/ChainBulk.h"
#include "Sim/ChainEnds.h"
#include "Sim/ConfigCheck.h"
#include "Sim/CrashLoop.h"
#include "Sim/EngineDriver.h"
#include "Sim/HostedSide.h"
#include "Sim/Journal.h"
#include "Sim/ProcWatch.h"
#include "Sim/SimClient.h"
#include "Utils/DelayInit.h"
#include "VMware/Shared/VChannelApi.h"

namespace
{
    namespace Api = libVMware;

    // Where exit()'s time goes: exit handlers run in the reverse order of their registration, so
    // two marks registered just before and just after the plug-in's entry call run on either side
    // of what the plug-in registered during it (its driver's clean-up, its static objects).
    std::chrono::steady_clock::time_point g_exitMarkBeforeEntry;
    std::chrono::steady_clock::time_point g_exitMarkAfterEntry;
    void MarkExitBeforeEntry() { g_exitMarkBeforeEntry = std::chrono::steady_clock::now(); }
    void MarkExitAfterEntry() { g_exitMarkAfterEntry = std::chrono::steady_clock::now(); }

    struct SimOptions
    {
        std::string m_shim;
        bool m_ex = false;
        bool m_connectDuringEntry = false;
        bool m_disconnectOtherThread = false;
        bool m_engineCtl = false;
        std::optional<Sim::LocalLink> m_link;
        bool m_reconnectStep = false;
        std::uint32_t m_seed = 1;
        int m_timeoutMs = 90000;
        int m_endTimeoutMs = 20000;
        bool m_bench = false;
        int m_benchMs = 3000;
        std::string m_crashLoop;
        int m_flood = 0;
        Sim::HostedBurst m_burst;
        // -1: the mode's default (0 for the flood, 5 for a burst toward the engine).
        int m_engineSlowMs = -1;
        bool m_completeWhenSent = false;
        std::string m_failCheck;
        std::string m_fault;

        bool Bulk() const { return !m_crashLoop.empty() || m_flood > 0 || m_burst.m_count > 0; }
    };

    int Usage(const char* why)
    {
        std::fprintf(stderr,
                     "vchsim: %s\nusage: vchsim --shim PATH [--entry plain|ex] [--connect after-entry|during-entry]\n"
                     "       [--disconnect-thread entry|other] [--engine-ctl --link shm|tcp] [--reconnect-step]\n"
                     "       [--seed N]\n"
                     "       [--timeout-ms N] [--end-timeout-ms N] [--bench [--bench-ms N]]\n"
                     "       [--crash-loop mediahost|engine] [--flood N]\n"
                     "       [--burst engine|hosted:COUNT:SIZE:WINDOW, from the engine [:echo][:exit-after=N][:write-stall=MS][:disconnect-after=MS]]\n"
                     "       [--engine-slow-ms N] [--complete-when-sent] [--fail-check PREFIX] [--fault NAME]\n",
                     why);
        return 2;
    }

    bool ParseInt(const char* text, long min, long max, long& out)
    {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        {
            return false;
        }
        out = value;
        return true;
    }

    // "engine|hosted:COUNT:SIZE:WINDOW", from the engine optionally followed by ":echo",
    // ":exit-after=N", ":write-stall=MS" and ":disconnect-after=MS".
    bool ParseBurst(const std::string& text, Sim::HostedBurst& out)
    {
        std::vector<std::string> parts;
        for (std::size_t from = 0;;)
        {
            const std::size_t to = text.find(':', from);
            parts.push_back(text.substr(from, to == std::string::npos ? to : to - from));
            if (to == std::string::npos)
            {
                break;
            }
            from = to + 1;
        }
        long count = 0;
        long size = 0;
        long window = 0;
        if (parts.size() < 4 || (parts[0] != "engine" && parts[0] != "hosted") ||
            !ParseInt(parts[1].c_str(), 1, 1000000, count) || !ParseInt(parts[2].c_str(), 1, 8 * 1024 * 1024, size) ||
            !ParseInt(parts[3].c_str(), 1, 1000000, window))
        {
            return false;
        }
        out.m_fromEngine = parts[0] == "engine";
        out.m_count = static_cast<int>(count);
        out.m_size = static_cast<std::size_t>(size);
        out.m_window = static_cast<int>(window);
        for (std::size_t i = 4; i < parts.size(); ++i)
        {
            long after = 0;
            if (!out.m_fromEngine)
            {
                return false;
            }
            if (parts[i] == "echo")
            {
                out.m_echo = true;
            }
            else if (parts[i].rfind("exit-after=", 0) == 0 && ParseInt(parts[i].c_str() + 11, 1, count, after))
            {
                out.m_exitAfter = static_cast<int>(after);
            }
            else if (parts[i].rfind("write-stall=", 0) == 0 && ParseInt(parts[i].c_str() + 12, 1, 60000, after))
            {
                out.m_writeStallMs = static_cast<int>(after);
            }
            else if (parts[i].rfind("disconnect-after=", 0) == 0 && ParseInt(parts[i].c_str() + 17, 1, 600000, after))
            {
                out.m_disconnectAfterMs = static_cast<int>(after);
            }
            else
            {
                return false;
            }
        }
        // The media host's own end and the client's end are runs of their own.
        return out.m_exitAfter == 0 || out.m_disconnectAfterMs == 0;
    }

    // The faults --fault plants: a signal to one process of the chain at one moment of the exchange.
    enum class FaultMoment
    {
        Start,  // the first media host, as soon as it is seen
        After,  // once the exchange has crossed
    };
    struct Fault
    {
        const char* m_name;
        const char* m_role;
        int m_signal;
        FaultMoment m_moment;
    };
    constexpr Fault c_faults[] = {
        {"mediahost-crash-at-start", "mediahost", SIGABRT, FaultMoment::Start},
        {"mediahost-kill-after", "mediahost", SIGKILL, FaultMoment::After},
        {"engine-crash-after", "engine", SIGABRT, FaultMoment::After},
    };

    const Fault* FaultNamed(const std::string& name)
    {
        for (const Fault& fault : c_faults)
        {
            if (name == fault.m_name)
            {
                return &fault;
            }
        }
        return nullptr;
    }

    // Plants the fault once its moment has come: the signal to a live process of its role (a media
    // host the plug-in started; an engine once it runs a program of its own). True once planted.
    bool PlantFault(const Fault& fault, FaultMoment now, Sim::ProcWatch& watch)
    {
        if (fault.m_moment != now)
        {
            return false;
        }
        watch.Scan();
        for (const Sim::WatchedProc& p : watch.Alive())
        {
            const bool target = p.m_role == fault.m_role &&
                                (p.m_role == "mediahost" ? p.m_parent == ::getpid() : p.m_comm != "mediahost");
            if (target && ::kill(p.m_pid, fault.m_signal) == 0)
            {
                Sim::Journal::Instance().Line(std::string("fault planted: ") + ::sigabbrev_np(fault.m_signal) + " to " +
                                              p.m_role + " " + std::to_string(p.m_pid) + " (" + fault.m_name + ")");
                return true;
            }
        }
        return false;
    }

    // 0: parsed; otherwise the exit code.
    int ParseOptions(int argc, char** argv, SimOptions& o)
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            auto value = [&](const char*& out) {
                if (i + 1 >= argc)
                {
                    return false;
                }
                out = argv[++i];
                return true;
            };
            const char* v = nullptr;
            long n = 0;
            if (arg == "--shim" && value(v))
                o.m_shim = v;
            else if (arg == "--entry" && value(v) && (std::strcmp(v, "plain") == 0 || std::strcmp(v, "ex") == 0))
                o.m_ex = std::strcmp(v, "ex") == 0;
            else if (arg == "--connect" && value(v) &&
                     (std::strcmp(v, "after-entry") == 0 || std::strcmp(v, "during-entry") == 0))
                o.m_connectDuringEntry = std::strcmp(v, "during-entry") == 0;
            else if (arg == "--disconnect-thread" && value(v) &&
                     (std::strcmp(v, "entry") == 0 || std::strcmp(v, "other") == 0))
                o.m_disconnectOtherThread = std::strcmp(v, "other") == 0;
            else if (arg == "--engine-ctl")
                o.m_engineCtl = true;
            else if (arg == "--link" && value(v) && (std::strcmp(v, "shm") == 0 || std::strcmp(v, "tcp") == 0))
                o.m_link = std::strcmp(v, "shm") == 0 ? Sim::LocalLink::SharedMemory : Sim::LocalLink::Tcp;
            else if (arg == "--reconnect-step")
                o.m_reconnectStep = true;
            else if (arg == "--seed" && value(v) && ParseInt(v, 0, 0x7fffffff, n))
                o.m_seed = static_cast<std::uint32_t>(n);
            else if (arg == "--timeout-ms" && value(v) && ParseInt(v, 1, 3600000, n))
                o.m_timeoutMs = static_cast<int>(n);
            else if (arg == "--end-timeout-ms" && value(v) && ParseInt(v, 1, 3600000, n))
                o.m_endTimeoutMs = static_cast<int>(n);
            else if (arg == "--bench")
                o.m_bench = true;
            else if (arg == "--bench-ms" && value(v) && ParseInt(v, 1, 600000, n))
                o.m_benchMs = static_cast<int>(n);
            else if (arg == "--crash-loop" && value(v) &&
                     (std::strcmp(v, "mediahost") == 0 || std::strcmp(v, "engine") == 0))
                o.m_crashLoop = v;
            else if (arg == "--flood" && value(v) && ParseInt(v, 1, 100000, n))
                o.m_flood = static_cast<int>(n);
            else if (arg == "--burst" && value(v) && ParseBurst(v, o.m_burst))
                continue;
            else if (arg == "--engine-slow-ms" && value(v) && ParseInt(v, 0, 10000, n))
                o.m_engineSlowMs = static_cast<int>(n);
            else if (arg == "--complete-when-sent")
                o.m_completeWhenSent = true;
            else if (arg == "--fail-check" && value(v) && *v != '\0')
                o.m_failCheck = v;
            else if (arg == "--fault" && value(v) && FaultNamed(v) != nullptr)
                o.m_fault = v;
            else
                return Usage(("bad argument: " + arg).c_str());
        }
        if (o.m_shim.empty())
        {
            return Usage("--shim is required");
        }
        if (o.m_engineCtl != o.m_link.has_value())
        {
            return Usage("--engine-ctl and --link go together");
        }
        if (o.m_bench && !o.m_engineCtl)
        {
            return Usage("--bench needs --engine-ctl (the stand-in engine in echo mode)");
        }
        if ((o.m_bench ? 1 : 0) + (o.m_crashLoop.empty() ? 0 : 1) + (o.m_flood > 0 ? 1 : 0) +
                (o.m_burst.m_count > 0 ? 1 : 0) >
            1)
        {
            return Usage("--bench, --crash-loop, --flood and --burst exclude each other");
        }
        if (!o.m_fault.empty() && (o.m_bench || o.Bulk()))
        {
            return Usage("--fault goes with the exchange");
        }
        if ((o.m_burst.m_count > 0 || o.m_engineSlowMs >= 0) && !o.m_engineCtl)
        {
            return Usage("--burst and --engine-slow-ms need --engine-ctl (the stand-in engine)");
        }
        return 0;
    }

    void Sleep(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    std::string ProcList(const Sim::ProcWatch& watch)
    {
        std::string text;
        for (const Sim::WatchedProc& p : watch.Alive())
        {
            if (p.m_role != "helper")
            {
                text += " " + p.m_role + " " + std::to_string(p.m_pid);
            }
        }
        return text.empty() ? " none" : text;
    }

    std::string BulkProgress(const Sim::HostedCounters& h)
    {
        std::string text;
        if (h.m_floodCount > 0)
        {
            text += " | flood handed " + std::to_string(h.m_floodHanded) + "/" + std::to_string(h.m_floodCount) +
                    ", echoed " + std::to_string(h.m_floodEchoed);
        }
        if (h.m_burstSent + h.m_burstReceived + h.m_burstAcked > 0)
        {
            text += " | burst sent " + std::to_string(h.m_burstSent) + ", acknowledged " + std::to_string(h.m_burstAcked) +
                    ", received " + std::to_string(h.m_burstReceived);
        }
        if (h.m_floodCount > 0 || h.m_burstSent > 0)
        {
            text += ", most unsent " + std::to_string(h.m_maxUnsent / 1024) + " KiB";
        }
        return text;
    }

    void Progress(const Sim::HostedSide& hosted, const Sim::ProcWatch& watch)
    {
        const Sim::SimClientCounters c = Sim::SimClient::Instance().Counters();
        const Sim::HostedCounters h = hosted.Counters();
        char line[768];
        std::snprintf(line, sizeof line,
                      "progress: session %s | plug-in wrote %llu messages (%llu B; completed %llu inside the call, %llu "
                      "later, %zu pending; hosted side behind by %llu KiB at most) | to the plug-in %llu messages in %llu chunks (%llu..%llu B) | Data in %d, "
                      "out %d%s | processes:%s",
                      h.m_sessionState.c_str(), static_cast<unsigned long long>(c.m_writes),
                      static_cast<unsigned long long>(c.m_writeBytes), static_cast<unsigned long long>(c.m_completedInside),
                      static_cast<unsigned long long>(c.m_completedLater), Sim::SimClient::Instance().PendingCount(),
                      static_cast<unsigned long long>(c.m_mostHostedBacklog / 1024),
                      static_cast<unsigned long long>(c.m_messagesOut), static_cast<unsigned long long>(c.m_chunksOut),
                      static_cast<unsigned long long>(c.m_smallestChunk), static_cast<unsigned long long>(c.m_biggestChunk),
                      h.m_dataIn, h.m_dataOut, BulkProgress(h).c_str(), ProcList(watch).c_str());
        Sim::Journal::Instance().Line(line);
    }

    int Run(const SimOptions& o)
    {
        Sim::Journal& j = Sim::Journal::Instance();
        // Orphans of the media host (the engine once its host is gone) come back to us.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);

        std::unique_ptr<Sim::EngineDriver> driver;
        const bool burst = o.m_burst.m_count > 0;
        std::string burstOnceDir;
        // A flood's drop broke the session: the media host that served it lost "recv"s.
        bool sessionDropped = false;
        // Why the wait for the burst was cut off, when it was (RunBurst).
        std::string burstCutOff;
        if (o.m_engineCtl)
        {
            driver = std::make_unique<Sim::EngineDriver>(!burst);
            // Before the plug-in exists: the media host and its engine inherit the environment.
            ::setenv("OX_ENGINE_CTL_PORT", std::to_string(driver->Port()).c_str(), 1);
        }
        if (burst)
        {
            const Sim::HostedBurst& b = o.m_burst;
            const std::string spec =
                b.m_fromEngine ? "send:" + std::to_string(b.m_count) + ":" + std::to_string(b.m_size) + ":" +
                                     std::to_string(b.m_window) + (b.m_echo ? ":echo" : "") +
                                     (b.m_exitAfter > 0 ? ":exit-after=" + std::to_string(b.m_exitAfter) : "")
                               : "recv:" + std::to_string(b.m_count) + ":" + std::to_string(b.m_size);
            ::setenv("OX_ENGINE_BURST", spec.c_str(), 1);
            // One burst a run: an engine of a restarted media host plays none.
            const char* tmp = std::getenv("TMPDIR");
            std::string once = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vchsim-burst-XXXXXX";
            if (::mkdtemp(&once[0]) != nullptr)
            {
                burstOnceDir = once;
                ::setenv("OX_ENGINE_BURST_ONCE", (once + "/played").c_str(), 1);
            }
            const int slowMs = o.m_engineSlowMs >= 0 ? o.m_engineSlowMs : b.m_fromEngine ? 0 : 5;
            ::setenv("OX_ENGINE_SLOW_MS", std::to_string(slowMs).c_str(), 1);
        }
        Utils::DelayInitHost::Inst().DoInit();
        // The client's own log (the hosted side's records) goes to its temporary file only: the
        // in-memory store of early records would keep every record of the run, and the hosted side
        // logs each packet, which under a flood is the client's largest use of memory by far.
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Remove("mem-store"); });
        Sim::ProcWatch watch;
        Sim::SimClient& client = Sim::SimClient::Instance();
        client.Seed(o.m_seed);
        if (o.m_completeWhenSent)
        {
            client.CompleteWhenSent();
        }
        if (burst && o.m_burst.m_disconnectAfterMs > 0)
        {
            client.CompleteInside();
        }
        if (burst && o.m_burst.m_writeStallMs > 0)
        {
            // Some 5 MB into the burst (the exchange before it writes a few hundred).
            client.StallOneWrite(3000, o.m_burst.m_writeStallMs);
        }

        Sim::HostedOptions hostedOptions;
        hostedOptions.m_reconnectStep = o.m_reconnectStep;
        hostedOptions.m_burst = o.m_burst;
        Sim::ChainBench bench;
        if (o.m_bench)
        {
            hostedOptions.m_benchSink = [&bench](std::int64_t id, const std::string& text) { bench.OnEcho(id, text); };
            client.SetInsidePercent(100);
        }
        auto hosted = std::make_unique<Sim::HostedSide>(hostedOptions);

        j.Line("loading " + o.m_shim);
        void* shim = ::dlopen(o.m_shim.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (shim == nullptr)
        {
            j.Check("shim loads", false, ::dlerror());
            return 1;
        }
        const auto entry = reinterpret_cast<Api::PVIRTUALCHANNELENTRY>(::dlsym(shim, "VirtualChannelEntry"));
        const auto entryEx = reinterpret_cast<Api::PVIRTUALCHANNELENTRYEX>(::dlsym(shim, "VirtualChannelEntryEx"));
        j.Check("shim exports VirtualChannelEntry and VirtualChannelEntryEx", entry != nullptr && entryEx != nullptr);
        if (entry == nullptr || entryEx == nullptr)
        {
            return 1;
        }

        // The tables live as long as the process: the plug-in copies them, but a client keeps its own.
        static Api::CHANNEL_ENTRY_POINTS table = client.Table();
        static Api::CHANNEL_ENTRY_POINTS_EX tableEx = client.TableEx();
        auto sendConnect = [&client]() {
            client.Connection(Api::CHANNEL_EVENT_INITIALIZED);
            client.Connection(Api::CHANNEL_EVENT_CONNECTED, "sim-server.example");
        };
        std::thread early;
        std::atomic<bool> entryReturned{false};
        if (o.m_connectDuringEntry)
        {
            early = std::thread([&client, &j, &entryReturned, sendConnect]() {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (client.Counters().m_initCalls == 0 && std::chrono::steady_clock::now() < deadline)
                {
                    Sleep(5);
                }
                Sleep(100);
                j.Line("client: initialised and connected events, while the entry call still runs");
                sendConnect();
                // The plug-in's start delay (PluginDelayMs) runs before its bridge exists.
                j.Check("the connected event came before the plug-in's bridge existed (entry still running)",
                        !entryReturned.load());
            });
        }
        const char* first = o.m_ex ? "VirtualChannelEntryEx" : "VirtualChannelEntry";
        const char* second = o.m_ex ? "VirtualChannelEntry" : "VirtualChannelEntryEx";
        j.Line(std::string("client: calling ") + first);
        std::atexit(MarkExitBeforeEntry);
        const Api::VCBOOL started = o.m_ex ? entryEx(&tableEx, client.ExInitHandle()) : entry(&table);
        std::atexit(MarkExitAfterEntry);
        entryReturned = true;
        j.Check(std::string(first) + " answered TRUE", started == 1, std::to_string(started));
        if (early.joinable())
        {
            early.join();
        }
        const Sim::SimClientCounters afterEntry = client.Counters();
        j.Check("the plug-in registered \"OxPnVCh\" once", afterEntry.m_initCalls == 1 &&
                                                               afterEntry.m_channelName == "OxPnVCh",
                "name '" + afterEntry.m_channelName + "', " + std::to_string(afterEntry.m_initCalls) + " init calls");
        const Api::VCBOOL again = o.m_ex ? entry(&table) : entryEx(&tableEx, client.ExInitHandle());
        j.Check(std::string("a second entry (") + second + ") is refused", again == 0 && client.Counters().m_initCalls == 1);
        if (started != 1)
        {
            return 1;
        }
        if (!o.m_connectDuringEntry)
        {
            j.Line("client: initialised and connected events");
            sendConnect();
        }
        j.Check("the plug-in opened the channel on the connected event", client.ChannelOpen());

        std::size_t cancelled = 0;
        Sim::ChainEndExpectations expected;
        // The media hosts there when the client begins its end: it cancels its pending writes,
        // which breaks the plug-in's session and may end the media host before DISCONNECTED.
        std::string serving;
        auto cancelPending = [&]() {
            watch.Scan();
            for (const pid_t pid : watch.MediaHosts())
            {
                const auto it = watch.Procs().find(pid);
                serving += it != watch.Procs().end() && !it->second.m_ended ? " " + std::to_string(pid) : "";
            }
            return client.CancelPending();
        };
        const Fault* const fault = o.m_fault.empty() ? nullptr : FaultNamed(o.m_fault);
        bool faultPlanted = false;
        auto plant = [&](FaultMoment now) {
            faultPlanted = faultPlanted || (fault != nullptr && PlantFault(*fault, now, watch));
        };
        if (o.m_bench)
        {
            const auto greetDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.m_timeoutMs);
            while (!hosted->Greeted() && std::chrono::steady_clock::now() < greetDeadline)
            {
                watch.Scan();
                Sleep(20);
            }
            j.Check("the media host reported its remote side up", hosted->Greeted());
            if (hosted->Greeted())
            {
                j.Check("every benchmark phase completed",
                        bench.Run(*hosted, {100, 1024, 65536}, o.m_benchMs / 1000.0));
            }
            watch.Scan();
            cancelled = cancelPending();
        }
        else if (!o.m_crashLoop.empty())
        {
            Sim::CrashLoopOptions loop;
            loop.m_target = o.m_crashLoop;
            loop.m_seed = o.m_seed;
            const char* home = std::getenv("HOME");
            loop.m_logRoot = home != nullptr ? home : ".";
            // Each kill but the last spends a restart; the last finds the budget used up.
            expected.m_killed = Sim::RunCrashLoop(loop, watch);
            expected.m_restarts = loop.m_restarts;
            expected.m_budgetSpent = true;
            expected.m_hostAtDisconnect = false;
            Progress(*hosted, watch);
            cancelled = cancelPending();
        }
        else if (burst)
        {
            burstCutOff = Sim::RunBurst(o.m_burst, *hosted, *driver, watch, o.m_timeoutMs,
                                        [&hosted, &watch]() { Progress(*hosted, watch); });
            // The engine's "request_exit" ends its media host, which the plug-in starts again.
            expected.m_restarts = o.m_burst.m_exitAfter > 0 ? 1 : 0;
            const std::uint64_t refusedBefore = client.Counters().m_refusedWrites;
            cancelled = cancelPending();
            if (o.m_burst.m_disconnectAfterMs > 0)
            {
                // The channel closes before the client says so: the plug-in, writing all along,
                // meets it (a write refused) before DISCONNECTED comes, with its queue and its
                // link full behind that write.
                const auto closedDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (client.Counters().m_refusedWrites == refusedBefore &&
                       std::chrono::steady_clock::now() < closedDeadline)
                {
                    Sleep(1);
                }
                const std::uint64_t refused = client.Counters().m_refusedWrites - refusedBefore;
                j.Line("client: the channel closed; the plug-in met it with " + std::to_string(refused) +
                       " refused write(s) before DISCONNECTED");
            }
        }
        else
        {
            // The exchange.
            auto lastProgress = std::chrono::steady_clock::now();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.m_timeoutMs);
            while (!hosted->Done() && std::chrono::steady_clock::now() < deadline)
            {
                watch.Scan();
                plant(FaultMoment::Start);
                if (std::chrono::steady_clock::now() - lastProgress >= std::chrono::seconds(1))
                {
                    lastProgress = std::chrono::steady_clock::now();
                    Progress(*hosted, watch);
                }
                Sleep(50);
            }
            watch.Scan();
            Progress(*hosted, watch);
            const bool crossed = hosted->Done();
            j.Check("the exchange crossed the whole chain both ways", crossed,
                    crossed ? std::string() : "missing: " + hosted->Missing());
            if (crossed && fault != nullptr)
            {
                plant(FaultMoment::After);
                // The chain's answer to it (a restart, an end) comes before the disconnect.
                const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (std::chrono::steady_clock::now() < settle)
                {
                    watch.Scan();
                    Sleep(20);
                }
            }
            bool sawHost = false;
            bool sawEngine = false;
            for (const auto& [pid, p] : watch.Procs())
            {
                sawHost = sawHost || p.m_role == "mediahost";
                sawEngine = sawEngine || p.m_role == "engine";
            }
            j.Check("the plug-in started the media host as our child", sawHost);
            j.Check("the media host started the engine", sawEngine);

            if (o.m_flood > 0)
            {
                Sim::FloodOptions flood;
                flood.m_count = o.m_flood;
                flood.m_slowMs = std::max(0, o.m_engineSlowMs);
                sessionDropped =
                    Sim::RunFlood(flood, *hosted, driver.get(), watch, [&hosted, &watch]() { Progress(*hosted, watch); });
            }
            // The client stops completing writes; the engine's echo of one more Data stays pending.
            // (A write made before the hold may still be pending too, but it completes at its time:
            // only a held one is there to cancel.)
            client.HoldCompletions();
            hosted->SendLastWords();
            const auto holdDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (client.HeldCount() == 0 && std::chrono::steady_clock::now() < holdDeadline)
            {
                Sleep(10);
            }
            // The client's disconnect: pending writes cancelled first, then the event.
            cancelled = cancelPending();
            j.Check("writes still pending at the disconnect are cancelled", cancelled > 0,
                    std::to_string(cancelled) + " cancelled");
        }
        if (fault != nullptr)
        {
            j.Line(std::string("fault ") + fault->m_name + (faultPlanted ? " planted" : " never planted: its moment never came"));
        }
        if (expected.m_hostAtDisconnect)
        {
            j.Check("a media host was there when the client began to disconnect", !serving.empty(),
                    serving.empty() ? "every media host had ended before" : "media host" + serving);
        }
        j.Line("client: " + std::to_string(cancelled) + " pending writes cancelled; DISCONNECTED on " +
               (o.m_disconnectOtherThread ? "a thread of its own" : "the entry thread"));
        const long long discAt = j.Ms();
        if (o.m_disconnectOtherThread)
        {
            std::thread([&client]() { client.Connection(Api::CHANNEL_EVENT_DISCONNECTED); }).join();
        }
        else
        {
            client.Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        }
        const long long discMs = j.Ms() - discAt;
        j.Check("the disconnect returned within 30 s", discMs < 30000, std::to_string(discMs) + " ms");
        client.Connection(Api::CHANNEL_EVENT_TERMINATED);
        if (o.Bulk())
        {
            const Sim::SimClientCounters calls = client.Counters();
            const std::string bound = std::to_string(Sim::c_slowCallMs / 1000) + " s";
            j.Check("no call of the client into the plug-in took more than " + bound, calls.m_slowCalls == 0,
                    std::to_string(calls.m_slowCalls) + " over " + bound + "; longest " + std::to_string(calls.m_longestCallMs) +
                        " ms (" + calls.m_longestCall + ")");
            if (o.m_burst.m_writeStallMs > 0)
            {
                j.Check("the client kept one of the plug-in's writes for " + std::to_string(o.m_burst.m_writeStallMs) +
                            " ms",
                        calls.m_stalledWrites == 1, std::to_string(calls.m_stalledWrites) + " write(s) kept");
            }
        }

        // Everything the plug-in started ends by itself; a media host it was starting at the
        // disconnect (a session that had just started over) is seen first. A media host has the
        // bound from the disconnect. An engine ends once the driver has read that its WebSocket is
        // gone, which comes behind every line the engine still sends: the engine's bound runs
        // from the disconnect or from the last line read from the engines, whichever is later,
        // so that a stand-in still working through the backlog a slow reader left (thousands of
        // a flood's messages, several times slower with the sanitizers) is not taken for stuck.
        // c_engineDrainCap bounds that.
        constexpr auto c_engineDrainCap = std::chrono::seconds(120);
        const auto endBound = std::chrono::milliseconds(o.m_endTimeoutMs);
        const auto waitStart = std::chrono::steady_clock::now();
        auto endDeadline = waitStart + endBound;
        long long linesRead = driver ? driver->LinesRead() : 0;
        long long lastLineMs = -1;  // after DISCONNECTED; -1: none during the wait
        watch.Scan();
        while (!watch.Alive().empty() && std::chrono::steady_clock::now() < endDeadline)
        {
            watch.Scan();
            if (driver && driver->LinesRead() != linesRead)
            {
                linesRead = driver->LinesRead();
                lastLineMs = j.Ms() - discAt;
                endDeadline = std::min(waitStart + c_engineDrainCap, std::chrono::steady_clock::now() + endBound);
            }
            Sleep(20);
        }
        watch.Scan();
        for (const char* role : {"mediahost", "engine"})
        {
            const bool engine = std::string(role) == "engine";
            const long long boundMs =
                engine ? std::max<long long>(o.m_endTimeoutMs, lastLineMs + o.m_endTimeoutMs) : o.m_endTimeoutMs;
            std::optional<long long> latest;
            bool allEnded = true;
            for (const auto& [pid, p] : watch.Procs())
            {
                if (p.m_role == role)
                {
                    allEnded = allEnded && p.m_ended;
                    latest = std::max(latest.value_or(p.m_endedAtMs - discAt), p.m_endedAtMs - discAt);
                }
            }
            // A failed run may have ended its processes before the disconnection, or seen none.
            std::string when = "still running";
            if (allEnded)
            {
                when = !latest ? "none was seen"
                       : *latest < 0 ? "ended before DISCONNECTED"
                                     : "after " + std::to_string(*latest) + " ms";
            }
            if (engine && lastLineMs >= 0)
            {
                when += "; the engines sent lines until " + std::to_string(lastLineMs) + " ms after it";
            }
            const std::string bound = std::to_string(o.m_endTimeoutMs / 1000) + " s of DISCONNECTED" +
                                      (engine ? " or of the engines' last line" : "");
            j.Check(std::string(role) + " gone within " + bound, allEnded && latest.value_or(0) <= boundMs, when);
        }
        j.Check("every process the chain started has ended", watch.Alive().empty(), "left:" + ProcList(watch));
        const auto zombieDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!watch.ZombieChildren().empty() && std::chrono::steady_clock::now() < zombieDeadline)
        {
            watch.Scan();
            Sleep(20);
        }
        j.Check("no zombies among our children", watch.ZombieChildren().empty(),
                std::to_string(watch.ZombieChildren().size()) + " left");
        Sim::CheckChainEnds(watch, expected, driver ? driver->Released() : std::set<int>());
        if (o.m_engineCtl)
        {
            const bool cutByDisconnect = burst && o.m_burst.m_disconnectAfterMs > 0;
            if (cutByDisconnect)
            {
                // The client drops what it had not delivered to the plug-in when it closes the
                // channel (the hosted side's sends among it): those Data reached nobody who counts.
                j.Line("the Data on their way to the media host at the client's disconnect are not judged: the "
                       "client dropped what it had not delivered");
            }
            const std::optional<std::uint64_t> dataTaken =
                cutByDisconnect ? std::nullopt : std::optional<std::uint64_t>(hosted->Counters().m_dataTaken);
            Sim::CheckRelayEnds(watch, *o.m_link, sessionDropped, dataTaken, burstCutOff);
            if (o.m_flood > 0)
            {
                Sim::CheckFloodAccount(watch, hosted->Counters(), client.Counters());
            }
            if (cutByDisconnect)
            {
                // The hosted side reads what the client took before the close, then hears of the
                // close: it is done once its session has gone, or once it has read nothing for 10 s.
                auto lastMove = std::chrono::steady_clock::now();
                std::uint64_t lastReceived = hosted->Counters().m_dataReceived;
                while (hosted->Counters().m_sessionState == "Connected" &&
                       std::chrono::steady_clock::now() - lastMove < std::chrono::seconds(10))
                {
                    Sleep(20);
                    if (hosted->Counters().m_dataReceived != lastReceived)
                    {
                        lastReceived = hosted->Counters().m_dataReceived;
                        lastMove = std::chrono::steady_clock::now();
                    }
                }
                const std::string session = hosted->Counters().m_sessionState;
                j.Check("the hosted side read what the client had taken, then heard of the close",
                        session != "Connected", "session " + session);
                Sim::CheckChannelAccount(watch, *o.m_link, hosted->Counters());
            }
        }

        // A process still running after its checks (which failed for it) is stuck: it goes now,
        // or it would hold this run, its output and its test until the test's time-out.
        const std::vector<Sim::WatchedProc> stuck = watch.Alive();
        if (!stuck.empty())
        {
            j.Line("killing what is still running:" + ProcList(watch));
        }
        for (const Sim::WatchedProc& p : stuck)
        {
            ::kill(p.m_pid, SIGKILL);
        }

        // The hosted side goes, then the client unloads the shim (the plug-in stays in memory).
        hosted->Stop();
        hosted.reset();
        client.Stop();
        if (driver)
        {
            driver->Stop();
        }
        if (!burstOnceDir.empty())
        {
            ::unlink((burstOnceDir + "/played").c_str());
            ::rmdir(burstOnceDir.c_str());
        }
        j.Check("the shim unloads", ::dlclose(shim) == 0);

        const std::vector<std::string> sysv = watch.LeftoverSysvSegments();
        j.Check("no shared-memory segment of ours is left", sysv.empty(), sysv.empty() ? "" : sysv.front());
        // The first five of a list of /dev/shm entries, for a line.
        auto firstFive = [](const std::vector<std::string>& entries) {
            std::string names;
            for (std::size_t i = 0; i < entries.size() && i < 5; ++i)
            {
                names += (i == 0 ? "" : "; ") + entries[i];
            }
            return names + (entries.size() > 5 ? "; and " + std::to_string(entries.size() - 5) + " more" : "");
        };
        const std::vector<std::string> devShm = watch.LeftoverDevShm();
        j.Check("no entry the chain made is left in /dev/shm unheld", devShm.empty(), firstFive(devShm));
        const std::vector<std::string> strangers = watch.StrangersInDevShm();
        if (!strangers.empty())
        {
            j.Line("/dev/shm: " + std::to_string(strangers.size()) +
                   " new entries that no process of the chain made or was seen holding, another program's (not "
                   "checked): " +
                   firstFive(strangers));
        }
        OxLogV2::DeleteDefaultTmpFile();
        const char* tmp = std::getenv("TMPDIR");
        if (tmp != nullptr && *tmp != '\0')
        {
            const std::vector<std::string> files = Sim::ProcWatch::FilesUnder(tmp);
            std::string names;
            for (const std::string& f : files)
            {
                names += " " + f;
            }
            j.Check("nothing is left in the temporary folder", files.empty(), names);
        }

        const Sim::SimClientCounters c = client.Counters();
        j.Line("summary: plug-in wrote " + std::to_string(c.m_writes) + " messages (" + std::to_string(c.m_writeBytes) +
               " B), " + std::to_string(c.m_completedInside) + " completed inside the write call, " +
               std::to_string(c.m_completedLater) + " later, " + std::to_string(c.m_cancelled) + " cancelled; " +
               std::to_string(c.m_messagesOut) + " messages to the plug-in (largest " +
               std::to_string(c.m_biggestMessageOut) + " B) in " + std::to_string(c.m_chunksOut) + " chunks of " +
               std::to_string(c.m_smallestChunk) + ".." + std::to_string(c.m_biggestChunk) + " B; longest call into the plug-in " +
               std::to_string(c.m_longestCallMs) + " ms" + (c.m_longestCall.empty() ? "" : " (" + c.m_longestCall + ")"));
        return 0;
    }

    // The result line, once every check is in, and the exit code that goes with it: 0 when every
    // check passed and the run went to its end (runRc 0).
    int Finish(const SimOptions& o, int runRc)
    {
        Sim::Journal& j = Sim::Journal::Instance();
        if (!o.m_failCheck.empty() && !j.FailedOnPurpose())
        {
            j.Check("--fail-check named a check of this run", false, "no check starts with \"" + o.m_failCheck + "\"");
        }
        int failed = 0;
        for (const auto& [name, ok] : j.Checks())
        {
            failed += ok ? 0 : 1;
        }
        if (failed == 0 && runRc == 0)
        {
            j.Line("RESULT: PASS");
            return 0;
        }
        j.Line("RESULT: FAIL (" +
               (failed > 0 ? std::to_string(failed) + (failed == 1 ? " failed check" : " failed checks")
                           : std::string("the run stopped early")) +
               ")");
        return 1;
    }

    // exit() from the end of main to the last exit handler: registered before the plug-in is
    // loaded, this handler runs after the plug-in's. When exit() is checked, the result waits for
    // that check and is written here; main has set everything below before it returns.
    std::chrono::steady_clock::time_point g_exitFrom;
    const SimOptions* g_options = nullptr;
    int g_runRc = 0;

    void ExitTook()
    {
        if (g_options == nullptr)
        {
            return;
        }
        Sim::Journal& j = Sim::Journal::Instance();
        const auto end = std::chrono::steady_clock::now();
        const auto msBetween = [](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
        };
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - g_exitFrom).count();
        std::string took = std::to_string(ms) + " ms";
        if (g_exitMarkAfterEntry.time_since_epoch().count() != 0 && g_exitMarkBeforeEntry.time_since_epoch().count() != 0)
        {
            took += " (handlers registered after the plug-in's entry " + msBetween(g_exitFrom, g_exitMarkAfterEntry) +
                    " ms, during it " + msBetween(g_exitMarkAfterEntry, g_exitMarkBeforeEntry) + " ms, before it " +
                    msBetween(g_exitMarkBeforeEntry, end) + " ms)";
        }
        j.Line("exit: the exit handlers took " + took);
        if (!g_options->Bulk())
        {
            return;
        }
        j.Check("exit() returned within " + std::to_string(Sim::c_slowCallMs / 1000) + " s", ms <= Sim::c_slowCallMs,
                took);
        const int rc = Finish(*g_options, g_runRc);
        if (rc != 0)
        {
            ::_exit(rc);
        }
    }
}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--check-config") == 0)
    {
        return Sim::CheckConfigMain(argc - 2, argv + 2);
    }
    // Static: the exit handler reads it, after main has returned.
    static SimOptions options;
    if (const int rc = ParseOptions(argc, argv, options))
    {
        return rc;
    }
    if (!options.m_failCheck.empty())
    {
        Sim::Journal::Instance().FailOnPurpose(options.m_failCheck);
    }
    std::atexit(ExitTook);
    const int rc = Run(options);
    const int code = options.Bulk() ? rc : Finish(options, rc);
    g_runRc = rc;
    g_options = &options;
    g_exitFrom = std::chrono::steady_clock::now();
    // The plug-in stays loaded (it cannot be unloaded) and cleans up at the process's exit.
    return code;
}
