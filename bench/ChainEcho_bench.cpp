// The whole chain's round trips beside a bare loopback WebSocket echo, in one run.
//
// Chain: the simulated virtualisation client (vchsim --bench) loads the loader shim, which loads
// the plug-in; the plug-in opens the channel, makes the local link (shared memory or TCP) and
// starts mediahost, which starts the native stand-in engine in echo mode. The hosted side sends
// Data of 100 B, 1 KiB and 64 KiB; each crosses client -> shim/plug-in -> local link -> mediahost ->
// WebSocket -> engine as a "recv", comes back as a "send" of the same id and data, and reaches the
// hosted side as Data, where the round trip is timed (Sim/ChainBench.h). One vchsim per local link
// and run: the plug-in starts once per process.
//
// Bare echo: a Qt WebSocket server and client on loopback in this process, each on a Qt thread of
// its own, the same texts (without the JSON envelope the chain adds), the same windows.
//
// Texts: printable ASCII that deflate hardly shrinks (Sim/BenchPayload.h), 8 distinct texts per
// size in turn. Windows: 16 messages unanswered for 100 B and 1 KiB, 64 KiB one at a time, far
// below the channel's 1000 pending writes and the local links' send queues. Each size runs a
// "pipelined" phase (messages/s) and a one-in-flight phase (p50/p99 round trip), --ms each.
//
//     ChainEcho_bench [--ms N] [--runs N] [--link shm|tcp|both] [--verbose] [--media-host-cpu]
//                     [--config KEY=VALUE]...
//
// --media-host-cpu adds a table of the media host's CPU per round trip of each chain phase: the
// utime+stime of /proc/<mediahost>/stat (its ended threads included) read as each phase's report
// arrives, less the reading at the report before, over the phase's round trips. A phase's share
// thus includes the 10-message warm-up vchsim sends before each size's pipelined phase; the counter
// moves in ticks of 1/_SC_CLK_TCK s. The media host is the process named "mediahost" below this
// one. --config adds a line to the run's config.ini (e.g. PelVdiVChZipSizeThreshold=-1).
//
// The run folder of each chain run (client plug-in folder, HOME, TMPDIR) lies under $TMPDIR (or
// /tmp) and is removed afterwards. Exit code 0 when every phase completed without a bad echo.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "BenchProcStat.h"
#include "BenchQtLoop.h"
#include <QWebSocket>
#include <QWebSocketServer>

#include "Sim/BenchPayload.h"
#include "BenchSpread.h"

namespace
{
    namespace fs = std::filesystem;
    using EchoClock = std::chrono::steady_clock;

    struct PhaseFigures
    {
        std::size_t m_messages = 0;
        std::size_t m_window = 0;
        double m_msgPerSec = 0;
        double m_p50Ms = 0;
        double m_p99Ms = 0;
        std::size_t m_bad = 0;
        bool m_stalled = false;
        bool m_present = false;
        // The media host's CPU over the phase, ms; negative when not measured.
        double m_hostCpuMs = -1;
    };

    // (path, size, phase) -> figures of each run
    using FigureTable = std::map<std::string, std::map<std::size_t, std::map<std::string, std::vector<PhaseFigures>>>>;

    constexpr auto EchoPercentile = BenchSupport::Percentile;

    using EchoLoopThread = BenchSupport::QtLoopThread;

    using BenchSupport::BareEchoServer;

    // The client's texts come back in order on one WebSocket: the oldest unanswered is the match.
    // A phase runs on the client's own Qt thread: each echo is timed and answered by the next send
    // right there, as the hosted side of the chain sends from the thread that hears the echo; the
    // bench's main thread only waits for the phase's end.
    class BareEchoClient
    {
    public:
        explicit BareEchoClient(int port)
        {
            m_loop.Run([this, port]() {
                m_sock = std::make_unique<QWebSocket>();
                QObject::connect(m_sock.get(), &QWebSocket::connected, [this]() {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_connected = true;
                    m_cond.notify_all();
                });
                QObject::connect(m_sock.get(), &QWebSocket::textMessageReceived,
                                 [this](const QString& text) { OnEcho(text); });
                m_sock->open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
            });
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait_for(lock, std::chrono::seconds(20), [this]() { return m_connected; });
        }
        ~BareEchoClient()
        {
            m_loop.Run([this]() { m_sock.reset(); });
        }
        bool Connected()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_connected;
        }

        // As ChainBench's phases: send while fewer than window are unanswered, for `seconds` and at
        // least minSamples, then wait for the rest.
        PhaseFigures Phase(const std::vector<QString>& pool, std::size_t window, double seconds, std::size_t minSamples,
                           std::size_t maxSamples)
        {
            const auto start = EchoClock::now();
            m_loop.Run([&]() {
                m_pool = &pool;
                m_window = window;
                m_until = start + std::chrono::duration_cast<EchoClock::duration>(std::chrono::duration<double>(seconds));
                m_minSamples = minSamples;
                m_maxSamples = maxSamples;
                m_sent = 0;
                m_outstanding.clear();
                m_rttMs.clear();
                m_bad = 0;
                m_done = false;
                SendMore();
            });
            std::unique_lock<std::mutex> lock(m_mutex);
            std::size_t seen = 0;
            bool stalled = false;
            // Stalled: no echo for 20 s.
            while (!m_done)
            {
                seen = m_echoes;
                if (!m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_done || m_echoes != seen; }))
                {
                    stalled = true;
                    break;
                }
            }
            lock.unlock();
            PhaseFigures f;
            m_loop.Run([&]() {
                m_done = true;  // a stalled phase sends no more
                f.m_present = true;
                f.m_window = window;
                f.m_messages = m_rttMs.size();
                const double elapsed =
                    std::chrono::duration<double>((m_rttMs.empty() ? EchoClock::now() : m_lastEcho) - start).count();
                f.m_msgPerSec = elapsed > 0 ? static_cast<double>(m_rttMs.size()) / elapsed : 0;
                f.m_p50Ms = EchoPercentile(m_rttMs, 0.50);
                f.m_p99Ms = EchoPercentile(m_rttMs, 0.99);
                f.m_bad = m_bad + m_outstanding.size();
                f.m_stalled = stalled;
                m_outstanding.clear();
                m_pool = nullptr;
            });
            return f;
        }

    private:
        struct Outstanding
        {
            EchoClock::time_point m_sentAt;
            const QString* m_text = nullptr;
        };

        // On the client's thread.
        void OnEcho(const QString& text)
        {
            const auto now = EchoClock::now();
            if (m_outstanding.empty())
            {
                ++m_bad;
                return;
            }
            const Outstanding o = m_outstanding.front();
            m_outstanding.pop_front();
            if (text != *o.m_text)
            {
                ++m_bad;
            }
            m_rttMs.push_back(std::chrono::duration<double, std::milli>(now - o.m_sentAt).count());
            m_lastEcho = now;
            if (!m_done)
            {
                SendMore();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_echoes;
            m_cond.notify_all();
        }

        // On the client's thread: fills the window, or ends the phase once enough was sent and
        // everything came back.
        void SendMore()
        {
            while (m_outstanding.size() < m_window)
            {
                const bool enough = m_sent >= m_maxSamples ||
                                    (EchoClock::now() >= m_until && m_rttMs.size() + m_outstanding.size() >= m_minSamples);
                if (enough)
                {
                    break;
                }
                const QString* text = &(*m_pool)[m_sent % m_pool->size()];
                m_outstanding.push_back(Outstanding{EchoClock::now(), text});
                ++m_sent;
                m_sock->sendTextMessage(*text);
            }
            if (m_outstanding.empty())
            {
                m_done = true;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_cond.notify_all();
            }
        }

        EchoLoopThread m_loop;
        std::unique_ptr<QWebSocket> m_sock;
        // Guards m_connected and m_echoes, which the main thread waits on.
        std::mutex m_mutex;
        std::condition_variable m_cond;
        bool m_connected = false;
        std::size_t m_echoes = 0;
        // The running phase: the client's thread only (set up and read out through m_loop.Run).
        const std::vector<QString>* m_pool = nullptr;
        std::size_t m_window = 1;
        EchoClock::time_point m_until;
        std::size_t m_minSamples = 0;
        std::size_t m_maxSamples = 0;
        std::size_t m_sent = 0;
        std::deque<Outstanding> m_outstanding;
        std::vector<double> m_rttMs;
        std::size_t m_bad = 0;
        EchoClock::time_point m_lastEcho;
        std::atomic<bool> m_done{false};
    };

    const std::vector<std::size_t> c_echoSizes = {100, 1024, 65536};

    bool RunBareEcho(double seconds, FigureTable& table)
    {
        BareEchoServer server;
        BareEchoClient client(server.Port());
        if (!client.Connected())
        {
            std::fprintf(stderr, "bare echo: the client did not connect\n");
            return false;
        }
        bool ok = true;
        for (const std::size_t size : c_echoSizes)
        {
            std::vector<QString> pool;
            for (const std::string& text : Sim::BenchPayload::Pool(size))
            {
                pool.push_back(QString::fromStdString(text));
            }
            const std::size_t window = Sim::BenchPayload::Window(size);
            client.Phase(pool, window, 0, 10, 10);
            const PhaseFigures pipelined = client.Phase(pool, window, seconds, 20, 1000000);
            const PhaseFigures latency = client.Phase(pool, 1, seconds, 40, 1000000);
            table["bare WebSocket echo"][size]["pipelined"].push_back(pipelined);
            table["bare WebSocket echo"][size]["latency"].push_back(latency);
            ok = ok && !pipelined.m_stalled && !latency.m_stalled && pipelined.m_bad == 0 && latency.m_bad == 0;
        }
        return ok;
    }

    // "key=value" out of a journal line.
    std::string Field(const std::string& line, const std::string& key)
    {
        const std::string probe = " " + key + "=";
        const std::size_t at = line.find(probe);
        if (at == std::string::npos)
        {
            return std::string();
        }
        const std::size_t from = at + probe.size();
        return line.substr(from, line.find(' ', from) - from);
    }

    // The fields of a /proc/<pid>/stat line after the parenthesised name (the state first); empty
    // when the process is gone.
    std::vector<std::string> StatFieldsAfterName(pid_t pid, std::string* name = nullptr)
    {
        return BenchSupport::StatFields("/proc/" + std::to_string(pid) + "/stat", name);
    }

    using BenchSupport::ProcessCpuMs;

    // The process named "mediahost" that descends from this one (vchsim is a child subreaper, so
    // the chain's media host stays below it); 0 when there is none yet.
    pid_t FindMediaHost()
    {
        const pid_t self = ::getpid();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec))
        {
            const std::string dir = entry.path().filename().string();
            if (dir.empty() || !std::all_of(dir.begin(), dir.end(), [](char c) { return c >= '0' && c <= '9'; }))
            {
                continue;
            }
            const pid_t pid = static_cast<pid_t>(std::strtol(dir.c_str(), nullptr, 10));
            std::string name;
            std::vector<std::string> fields = StatFieldsAfterName(pid, &name);
            if (name != "mediahost")
            {
                continue;
            }
            // Up the parents (the 4th field of the line, the 2nd after the name) to this process.
            for (int depth = 0; depth < 64 && fields.size() > 1; ++depth)
            {
                const pid_t parent = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
                if (parent == self)
                {
                    return pid;
                }
                if (parent <= 1)
                {
                    break;
                }
                fields = StatFieldsAfterName(parent);
            }
        }
        return 0;
    }

    std::string Quoted(const std::string& text)
    {
        std::string out = "'";
        for (const char c : text)
        {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    }

    // One vchsim run over one local link, in a run folder of its own laid out as the client's
    // plug-in folder (the shim, the plug-in beside it, mediahost and config.ini, the engine).
    bool RunChain(const std::string& linkType, const std::string& label, int ms, bool verbose, bool mediaHostCpu,
                  const std::vector<std::string>& configLines, FigureTable& table)
    {
        const char* tmpEnv = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmpEnv != nullptr && *tmpEnv != '\0' ? tmpEnv : "/tmp") + "/chain-bench.XXXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            std::fprintf(stderr, "chain %s: cannot make a run folder: %s\n", label.c_str(), std::strerror(errno));
            return false;
        }
        const fs::path run = pattern;
        const fs::path bin = run / "client" / "bin";
        std::error_code ec;
        fs::create_directories(bin / "engine", ec);
        fs::create_directories(run / "home", ec);
        fs::create_directories(run / "tmp", ec);
        fs::copy_file(OX_BENCH_SHIM_FILE, bin / "libvchbridge.ld.so", ec);
        fs::copy_file(OX_BENCH_PLUGIN_FILE, bin / "libvchbridge.so.1", ec);
        fs::create_symlink("libvchbridge.so.1", bin / "libvchbridge.so", ec);
        fs::create_symlink(OX_BENCH_MEDIAHOST_EXE, bin / "mediahost", ec);
        fs::create_symlink(OX_BENCH_STANDIN_EXE, bin / "engine" / "standin", ec);
        if (FILE* ini = std::fopen((bin / "config.ini").c_str(), "w"))
        {
            std::fprintf(ini, "PelVdiTransportType=%s\nPelVdiJsExe=engine/standin\n", linkType.c_str());
            for (const std::string& line : configLines)
            {
                std::fprintf(ini, "%s\n", line.c_str());
            }
            std::fclose(ini);
        }
        const std::string cmd = "env HOME=" + Quoted((run / "home").string()) + " TMPDIR=" + Quoted((run / "tmp").string()) +
                                " XDG_CONFIG_HOME=" + Quoted((run / "home" / ".config").string()) +
                                " XDG_CACHE_HOME=" + Quoted((run / "home" / ".cache").string()) +
                                " XDG_DATA_HOME=" + Quoted((run / "home" / ".local" / "share").string()) +
                                " OX_ENGINE_ECHO=1 timeout --kill-after=20 900 " + Quoted(OX_BENCH_VCHSIM_EXE) +
                                " --shim " + Quoted((bin / "libvchbridge.ld.so").string()) +
                                " --entry ex --engine-ctl --link " + (linkType == "Tcp" ? "tcp" : "shm") +
                                " --bench --bench-ms " + std::to_string(ms) + " </dev/null 2>&1";
        FILE* out = ::popen(cmd.c_str(), "r");
        bool ok = out != nullptr;
        std::vector<std::string> notes;
        std::size_t phases = 0;
        // With --media-host-cpu: the media host and its CPU at the last reading.
        pid_t host = 0;
        double hostCpuMs = -1;
        if (out != nullptr)
        {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, out) != nullptr)
            {
                std::string line = buffer;
                if (!line.empty() && line.back() == '\n')
                {
                    line.pop_back();
                }
                if (verbose)
                {
                    std::printf("  | %s\n", line.c_str());
                }
                // Read at each phase report, and at every line until the media host is found.
                const bool phaseLine = line.find("bench: phase=") != std::string::npos;
                double phaseHostCpuMs = -1;
                if (mediaHostCpu && (phaseLine || host == 0))
                {
                    const double cpu = host != 0 ? ProcessCpuMs(host) : -1;
                    if (phaseLine && cpu >= 0 && hostCpuMs >= 0)
                    {
                        phaseHostCpuMs = cpu - hostCpuMs;
                    }
                    hostCpuMs = cpu;
                    if (cpu < 0)
                    {
                        // Not started yet, or gone: a new one starts a new count.
                        host = FindMediaHost();
                        hostCpuMs = host != 0 ? ProcessCpuMs(host) : -1;
                    }
                }
                if (line.find("CHECK FAIL") != std::string::npos || line.find("RESULT:") != std::string::npos)
                {
                    notes.push_back(line);
                }
                if (!phaseLine)
                {
                    continue;
                }
                const std::string phase = Field(line, "phase");
                const std::size_t size = std::strtoull(Field(line, "size").c_str(), nullptr, 10);
                PhaseFigures f;
                f.m_present = true;
                f.m_window = std::strtoull(Field(line, "window").c_str(), nullptr, 10);
                f.m_messages = std::strtoull(Field(line, "messages").c_str(), nullptr, 10);
                f.m_msgPerSec = std::strtod(Field(line, "msg_s").c_str(), nullptr);
                f.m_p50Ms = std::strtod(Field(line, "p50_ms").c_str(), nullptr);
                f.m_p99Ms = std::strtod(Field(line, "p99_ms").c_str(), nullptr);
                f.m_bad = std::strtoull(Field(line, "bad").c_str(), nullptr, 10);
                f.m_stalled = line.find("STALLED") != std::string::npos;
                f.m_hostCpuMs = phaseHostCpuMs;
                table["chain, " + label][size][phase].push_back(f);
                ok = ok && f.m_bad == 0 && !f.m_stalled;
                ++phases;
            }
            const int status = ::pclose(out);
            if (status != 0)
            {
                notes.push_back("vchsim exit status " + std::to_string(status));
            }
        }
        fs::remove_all(run, ec);
        ok = ok && phases == 2 * c_echoSizes.size();
        for (const std::string& note : notes)
        {
            std::printf("  chain %s: %s\n", label.c_str(), note.c_str());
        }
        if (phases != 2 * c_echoSizes.size())
        {
            std::printf("  chain %s: %zu of %zu phases reported\n", label.c_str(), phases, 2 * c_echoSizes.size());
        }
        return ok;
    }

    std::string SizeName(std::size_t size)
    {
        return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
    }

    void PrintTable(const FigureTable& table)
    {
        std::printf("\n%-28s %-7s %-4s %-3s | %10s %8s %8s | %10s %8s %8s\n", "path", "size", "win", "run",
                    "msg/s", "p50 ms", "p99 ms", "1-in-fl/s", "p50 ms", "p99 ms");
        std::printf("%s\n", std::string(110, '-').c_str());
        for (const std::size_t size : c_echoSizes)
        {
            for (const auto& [path, bySize] : table)
            {
                const auto it = bySize.find(size);
                if (it == bySize.end())
                {
                    continue;
                }
                const std::vector<PhaseFigures> empty;
                const auto pIt = it->second.find("pipelined");
                const auto lIt = it->second.find("latency");
                const std::vector<PhaseFigures>& pip = pIt != it->second.end() ? pIt->second : empty;
                const std::vector<PhaseFigures>& lat = lIt != it->second.end() ? lIt->second : empty;
                for (std::size_t r = 0; r < std::max(pip.size(), lat.size()); ++r)
                {
                    const PhaseFigures p = r < pip.size() ? pip[r] : PhaseFigures();
                    const PhaseFigures l = r < lat.size() ? lat[r] : PhaseFigures();
                    std::printf("%-28s %-7s %-4zu %-3zu | %10.1f %8.3f %8.3f | %10.1f %8.3f %8.3f%s\n", path.c_str(),
                                SizeName(size).c_str(), p.m_window, r + 1, p.m_msgPerSec, p.m_p50Ms, p.m_p99Ms,
                                l.m_msgPerSec, l.m_p50Ms, l.m_p99Ms,
                                (p.m_bad + l.m_bad != 0 || p.m_stalled || l.m_stalled) ? "  (bad echoes or stalled)"
                                                                                         : "");
                }
            }
        }
        std::printf("\nmsg/s, p50, p99: the pipelined phase (up to \"win\" messages unanswered); 1-in-fl/s and the "
                    "last two columns: one message in flight.\n");
    }

    // With --media-host-cpu: each chain phase's media-host CPU per round trip, then its spread over
    // the runs.
    void PrintHostCpuTable(const FigureTable& table)
    {
        std::printf("\n%-28s %-7s %-9s %-3s | %8s %9s %12s\n", "media host CPU", "size", "phase", "run", "trips",
                    "CPU ms", "us per trip");
        std::printf("%s\n", std::string(86, '-').c_str());
        std::vector<std::string> spreads;
        for (const std::size_t size : c_echoSizes)
        {
            for (const auto& [path, bySize] : table)
            {
                const auto it = bySize.find(size);
                if (it == bySize.end() || path.rfind("chain", 0) != 0)
                {
                    continue;
                }
                for (const char* phase : {"pipelined", "latency"})
                {
                    const auto pIt = it->second.find(phase);
                    if (pIt == it->second.end())
                    {
                        continue;
                    }
                    std::vector<double> perTrip;
                    for (std::size_t r = 0; r < pIt->second.size(); ++r)
                    {
                        const PhaseFigures& f = pIt->second[r];
                        if (f.m_hostCpuMs < 0 || f.m_messages == 0)
                        {
                            std::printf("%-28s %-7s %-9s %-3zu | %8zu %9s %12s\n", path.c_str(), SizeName(size).c_str(),
                                        phase, r + 1, f.m_messages, "-", "-");
                            continue;
                        }
                        const double us = f.m_hostCpuMs * 1000.0 / static_cast<double>(f.m_messages);
                        perTrip.push_back(us);
                        std::printf("%-28s %-7s %-9s %-3zu | %8zu %9.0f %12.1f\n", path.c_str(), SizeName(size).c_str(),
                                    phase, r + 1, f.m_messages, f.m_hostCpuMs, us);
                    }
                    if (!perTrip.empty())
                    {
                        const BenchSupport::MinMedianMax s = BenchSupport::MinMedianMaxOf(perTrip);
                        char line[200];
                        std::snprintf(line, sizeof line, "%-28s %-7s %-9s (window %zu): %.1f / %.1f / %.1f us per trip",
                                      path.c_str(), SizeName(size).c_str(), phase, pIt->second.front().m_window,
                                      s.m_min, s.m_median, s.m_max);
                        spreads.push_back(line);
                    }
                }
            }
        }
        std::printf("\nmin / median / max over the runs:\n");
        for (const std::string& line : spreads)
        {
            std::printf("  %s\n", line.c_str());
        }
    }

    int EchoUsage()
    {
        std::fprintf(stderr, "usage: ChainEcho_bench [--ms N] [--runs N] [--link shm|tcp|both] [--verbose] "
                             "[--media-host-cpu] [--config KEY=VALUE]...\n");
        return 2;
    }
}  // namespace

int main(int argc, char** argv)
{
    int ms = 3000;
    int runs = 1;
    std::string link = "both";
    bool verbose = false;
    bool mediaHostCpu = false;
    std::vector<std::string> configLines;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--ms" && i + 1 < argc)
            ms = std::max(1, std::min(600000, std::atoi(argv[++i])));
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::min(100, std::atoi(argv[++i])));
        else if (arg == "--link" && i + 1 < argc)
            link = argv[++i];
        else if (arg == "--verbose")
            verbose = true;
        else if (arg == "--media-host-cpu")
            mediaHostCpu = true;
        else if (arg == "--config" && i + 1 < argc && std::strchr(argv[i + 1], '=') != nullptr &&
                 std::strchr(argv[i + 1], '\n') == nullptr)
            configLines.push_back(argv[++i]);
        else
            return EchoUsage();
    }
    if (link != "shm" && link != "tcp" && link != "both")
    {
        return EchoUsage();
    }

    QCoreApplication app(argc, argv);
    FigureTable table;
    bool ok = true;
    for (int r = 0; r < runs; ++r)
    {
        std::printf("run %d of %d: bare WebSocket echo\n", r + 1, runs);
        std::fflush(stdout);
        ok = RunBareEcho(ms / 1000.0, table) && ok;
        if (link != "shm")
        {
            std::printf("run %d of %d: whole chain over the TCP local link\n", r + 1, runs);
            std::fflush(stdout);
            ok = RunChain("Tcp", "TCP link", ms, verbose, mediaHostCpu, configLines, table) && ok;
        }
        if (link != "tcp")
        {
            std::printf("run %d of %d: whole chain over the shared-memory local link\n", r + 1, runs);
            std::fflush(stdout);
            ok = RunChain("SharedMemory", "shared-memory link", ms, verbose, mediaHostCpu, configLines, table) && ok;
        }
    }
    PrintTable(table);
    if (mediaHostCpu)
    {
        PrintHostCpuTable(table);
    }
    return ok ? 0 : 1;
}
