// vchsim: a simulated virtualisation client. It loads the loader shim libvchbridge.ld.so as its
// virtual-channel plug-in, drives the plug-in's entries with its own channel functions, plays the
// hosted side of the channel (a server-role session with the tunnel on top), parents the media
// host the plug-in starts, and checks that one exchange crosses the whole chain both ways and that
// the client's disconnect leaves nothing behind. Every line it prints is an event of the run; the
// exit code is 0 when every check passed.
//
//     vchsim --shim DIR/libvchbridge.ld.so [--entry plain|ex] [--connect after-entry|during-entry]
//            [--disconnect-thread entry|other] [--engine-ctl] [--reconnect-step] [--seed N]
//            [--timeout-ms N] [--end-timeout-ms N] [--bench [--bench-ms N]]
//
// --connect during-entry delivers the initialised and connected events from another thread while
// the entry call is still running (the run folder's config.ini then sets PluginDelayMs), so the
// channel opens before the plug-in's bridge has made its channel transport.
// --engine-ctl plays the engine's part through the native stand-in engine's control connection.
// --bench (with --engine-ctl and the stand-in in echo mode, OX_ENGINE_ECHO=1) replaces the exchange
// by round trips of 100 B, 1 KiB and 64 KiB Data (ChainBench.h), N ms per phase (default 3000),
// with every write completed inside the write call; the start and the end are checked as usual.

#include <dlfcn.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "Sim/ChainBench.h"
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

    struct SimOptions
    {
        std::string m_shim;
        bool m_ex = false;
        bool m_connectDuringEntry = false;
        bool m_disconnectOtherThread = false;
        bool m_engineCtl = false;
        bool m_reconnectStep = false;
        std::uint32_t m_seed = 1;
        int m_timeoutMs = 90000;
        int m_endTimeoutMs = 20000;
        bool m_bench = false;
        int m_benchMs = 3000;
    };

    int Usage(const char* why)
    {
        std::fprintf(stderr,
                     "vchsim: %s\nusage: vchsim --shim PATH [--entry plain|ex] [--connect after-entry|during-entry]\n"
                     "       [--disconnect-thread entry|other] [--engine-ctl] [--reconnect-step] [--seed N]\n"
                     "       [--timeout-ms N] [--end-timeout-ms N] [--bench [--bench-ms N]]\n",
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
            else
                return Usage(("bad argument: " + arg).c_str());
        }
        if (o.m_shim.empty())
        {
            return Usage("--shim is required");
        }
        if (o.m_bench && !o.m_engineCtl)
        {
            return Usage("--bench needs --engine-ctl (the stand-in engine in echo mode)");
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

    void Progress(const Sim::HostedSide& hosted, const Sim::ProcWatch& watch)
    {
        const Sim::SimClientCounters c = Sim::SimClient::Instance().Counters();
        const Sim::HostedCounters h = hosted.Counters();
        char line[512];
        std::snprintf(line, sizeof line,
                      "progress: session %s | plug-in wrote %llu messages (%llu B; completed %llu inside the call, %llu "
                      "later, %zu pending) | to the plug-in %llu messages in %llu chunks (%llu..%llu B) | Data in %d, "
                      "out %d | processes:%s",
                      h.m_sessionState.c_str(), static_cast<unsigned long long>(c.m_writes),
                      static_cast<unsigned long long>(c.m_writeBytes), static_cast<unsigned long long>(c.m_completedInside),
                      static_cast<unsigned long long>(c.m_completedLater), Sim::SimClient::Instance().PendingCount(),
                      static_cast<unsigned long long>(c.m_messagesOut), static_cast<unsigned long long>(c.m_chunksOut),
                      static_cast<unsigned long long>(c.m_smallestChunk), static_cast<unsigned long long>(c.m_biggestChunk),
                      h.m_dataIn, h.m_dataOut, ProcList(watch).c_str());
        Sim::Journal::Instance().Line(line);
    }

    int Run(const SimOptions& o)
    {
        Sim::Journal& j = Sim::Journal::Instance();
        // Orphans of the media host (the engine once its host is gone) come back to us.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);

        std::unique_ptr<Sim::EngineDriver> driver;
        if (o.m_engineCtl)
        {
            driver = std::make_unique<Sim::EngineDriver>();
            // Before the plug-in exists: the media host and its engine inherit the environment.
            ::setenv("OX_ENGINE_CTL_PORT", std::to_string(driver->Port()).c_str(), 1);
        }
        Utils::DelayInitHost::Inst().DoInit();
        Sim::ProcWatch watch;
        Sim::SimClient& client = Sim::SimClient::Instance();
        client.Seed(o.m_seed);

        Sim::HostedOptions hostedOptions;
        hostedOptions.m_reconnectStep = o.m_reconnectStep;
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
        const Api::VCBOOL started = o.m_ex ? entryEx(&tableEx, client.ExInitHandle()) : entry(&table);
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
            cancelled = client.CancelPending();
        }
        else
        {
            // The exchange.
            auto lastProgress = std::chrono::steady_clock::now();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.m_timeoutMs);
            while (!hosted->Done() && std::chrono::steady_clock::now() < deadline)
            {
                watch.Scan();
                if (std::chrono::steady_clock::now() - lastProgress >= std::chrono::seconds(1))
                {
                    lastProgress = std::chrono::steady_clock::now();
                    Progress(*hosted, watch);
                }
                Sleep(50);
            }
            watch.Scan();
            Progress(*hosted, watch);
            j.Check("the exchange crossed the whole chain both ways", hosted->Done(), "missing: " + hosted->Missing());
            bool sawHost = false;
            bool sawEngine = false;
            for (const auto& [pid, p] : watch.Procs())
            {
                sawHost = sawHost || p.m_role == "mediahost";
                sawEngine = sawEngine || p.m_role == "engine";
            }
            j.Check("the plug-in started the media host as our child", sawHost);
            j.Check("the media host started the engine", sawEngine);

            // The client stops completing writes; the engine's echo of one more Data stays pending.
            client.HoldCompletions();
            hosted->SendLastWords();
            const auto holdDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (client.PendingCount() == 0 && std::chrono::steady_clock::now() < holdDeadline)
            {
                Sleep(10);
            }
            // The client's disconnect: pending writes cancelled first, then the event.
            cancelled = client.CancelPending();
            j.Check("writes still pending at the disconnect are cancelled", cancelled > 0,
                    std::to_string(cancelled) + " cancelled");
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

        // Everything the plug-in started ends by itself.
        const auto endDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.m_endTimeoutMs);
        while (!watch.Alive().empty() && std::chrono::steady_clock::now() < endDeadline)
        {
            watch.Scan();
            Sleep(20);
        }
        watch.Scan();
        for (const char* role : {"mediahost", "engine"})
        {
            long long latest = -1;
            bool allEnded = true;
            for (const auto& [pid, p] : watch.Procs())
            {
                if (p.m_role == role)
                {
                    allEnded = allEnded && p.m_ended;
                    latest = std::max(latest, p.m_endedAtMs - discAt);
                }
            }
            j.Check(std::string(role) + " gone within " + std::to_string(o.m_endTimeoutMs / 1000) +
                        " s of DISCONNECTED", allEnded,
                    allEnded ? "after " + std::to_string(latest) + " ms" : "still running");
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

        // The hosted side goes, then the client unloads the shim (the plug-in stays in memory).
        hosted->Stop();
        hosted.reset();
        client.Stop();
        if (driver)
        {
            driver->Stop();
        }
        j.Check("the shim unloads", ::dlclose(shim) == 0);

        const std::vector<std::string> sysv = watch.LeftoverSysvSegments();
        j.Check("no shared-memory segment of ours is left", sysv.empty(), sysv.empty() ? "" : sysv.front());
        const std::vector<std::string> devShm = watch.LeftoverDevShm();
        j.Check("no new, unheld entry is left in /dev/shm", devShm.empty(), devShm.empty() ? "" : devShm.front());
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
               std::to_string(c.m_smallestChunk) + ".." + std::to_string(c.m_biggestChunk) + " B");
        int failed = 0;
        for (const auto& [name, ok] : j.Checks())
        {
            failed += ok ? 0 : 1;
        }
        j.Line(failed == 0 ? "RESULT: PASS" : "RESULT: FAIL (" + std::to_string(failed) + " checks)");
        return failed == 0 ? 0 : 1;
    }
}  // namespace

int main(int argc, char** argv)
{
    SimOptions options;
    if (const int rc = ParseOptions(argc, argv, options))
    {
        return rc;
    }
    const int rc = Run(options);
    std::fflush(stdout);
    // The plug-in stays loaded (it cannot be unloaded) and cleans up at the process's exit.
    return rc;
}
