// The engine's round trips through the real media host, quiet and under a flood of connections
// that its WebSocket server refuses, side by side on one media host; and what the refusals cost the
// media host in CPU.
//
// This program starts mediahost on a local link of its own (it plays the plug-in's side, as
// RelaySoak_bench does) with the stand-in engine in echo mode. Round trips: one Data of --size
// bytes every --interval-ms, one in flight, each timed from the link's send to the engine's echo
// coming back over the link. The same work runs in each run, so the flood run's CPU over the quiet
// runs' rate is what the refusals cost.
//
// Flood: --threads threads of this process, paced together to --rate connections a second, each
// opening a TCP connection to the media host's WebSocket port, sending an upgrade request and
// waiting (5 s at most) until the server closes it. This process is no part of the engine's process
// tree (it is the media host's parent), so every such connection is refused. Counted: connections
// made, closed by the server without a 101 answer ("refused"), answered with 101 ("upgraded"),
// never closed within the guard ("hung"), and connections that could not be made.
//
// The WebSocket port is the one the media host gives its engine: the stand-in reports its
// "--ws-port=" argument on its control connection. The media host's log (under the run folder's
// HOME, read through Sim/ChainLogs.h) is read after each run for the peer check's records: how
// many, the refusals they count, the shortest time between two (at most one a second is the
// contract), and whether one names a peer that is none of the flood's connections (the engine's,
// say). The engine's WebSocket going down or connecting again is watched on the link and the
// engine's control connection.
//
// Runs of --seconds each, after a warm-up: quiet, flood, quiet, ..., flood, quiet (--runs flood
// runs). Each flood run is set beside the two quiet runs around it, which bracket the drift of a
// shared machine; all runs pooled give the headline figures.
// CPU: utime+stime of /proc/<mediahost>/stat before and after each run; per thread (name/tid) from
// /proc/<mediahost>/task for the largest users.
//
//     PeerFlood_bench [--seconds N] [--runs N] [--rate N] [--threads N] [--interval-ms N] [--size N]
//                     [--link shm|tcp] [--verbose] [--keep]
//
// Exit code 0 unless a flood run had no refused connection, the engine's round trips stopped (an
// echo not back within 10 s, or no round trip in a run), or the chain did not start. The aims
// (flood p99 within 2x of quiet, under 1 ms of media-host CPU per refusal) are printed, not
// enforced. The run folder under $TMPDIR (or /tmp) is removed afterwards unless --keep.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QCoreApplication>

#include "BenchProcStat.h"
#include "BenchRelayLink.h"
#include "BenchSpread.h"
#include "Sim/ChainLogs.h"

namespace
{
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;

    // How long one echo or one flood connection may take before it counts as stopped or hung.
    constexpr int c_echoGuardMs = 10000;
    constexpr int c_floodGuardMs = 5000;
    constexpr int c_startMs = 30000;
    // The stand-in engine ends by itself after 600 s in echo mode: the whole program stays below.
    constexpr double c_maxTotalSeconds = 540;
    // The media host's log folder under its $HOME.
    constexpr const char* c_logFolder = ".local/share/OxAppVdiModule/Universal/Logs";

    double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

    double MsBetween(Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }

    using BenchSupport::LoadAverage;
    using BenchSupport::ProcessCount;
    using BenchSupport::ProcessCpuMs;
    using BenchSupport::StatFields;
    using BenchSupport::TicksToMs;

    // utime+stime of each live thread of a process, in ms, by "name/tid".
    std::map<std::string, double> ThreadCpuMs(pid_t pid)
    {
        std::map<std::string, double> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        {
            std::string name;
            const double ms = TicksToMs(StatFields((entry.path() / "stat").string(), &name));
            if (ms >= 0)
            {
                out[name + "/" + entry.path().filename().string()] = ms;
            }
        }
        return out;
    }

    // The stand-in engine's control port. The engine says "pid <n>" and "args <its arguments>"
    // first, then "ws-connected" / "ws-disconnected" as its WebSocket comes and goes; it ends when
    // its connection closes.
    class EngineControl
    {
    public:
        ~EngineControl() { Close(); }

        int Port() const { return m_listener.Port(); }

        // Waits for the engine's connection and its first two lines; false at the limit.
        bool Accept(int limitMs)
        {
            m_conn = m_listener.Accept(limitMs);
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            while (m_conn >= 0 && (m_pid <= 0 || m_wsPort <= 0) && Clock::now() < deadline)
            {
                ReadLines(100);
            }
            return m_pid > 0 && m_wsPort > 0;
        }

        pid_t Pid() const { return m_pid; }
        int WsPort() const { return m_wsPort; }

        // Reads what the engine said since the last call.
        void Poll() { ReadLines(0); }
        int Connects() const { return m_connects; }
        int Disconnects() const { return m_disconnects; }

        void Close()
        {
            if (m_conn >= 0)
            {
                ::close(m_conn);
                m_conn = -1;
            }
        }

    private:
        void ReadLines(int waitMs)
        {
            pollfd in{m_conn, POLLIN, 0};
            while (m_conn >= 0 && ::poll(&in, 1, waitMs) == 1)
            {
                char chunk[512];
                const ssize_t n = ::read(m_conn, chunk, sizeof chunk);
                if (n <= 0)
                {
                    Close();
                    return;
                }
                m_text.append(chunk, static_cast<std::size_t>(n));
                waitMs = 0;
            }
            std::size_t end;
            while ((end = m_text.find('\n')) != std::string::npos)
            {
                const std::string line = m_text.substr(0, end);
                m_text.erase(0, end + 1);
                if (line.rfind("pid ", 0) == 0)
                {
                    m_pid = static_cast<pid_t>(std::atol(line.c_str() + 4));
                }
                else if (line.rfind("args ", 0) == 0)
                {
                    const std::size_t at = line.find("--ws-port=");
                    m_wsPort = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 10);
                }
                else if (line == "ws-connected")
                {
                    ++m_connects;
                }
                else if (line == "ws-disconnected")
                {
                    ++m_disconnects;
                }
            }
        }

        BenchSupport::EngineControlListener m_listener;
        int m_conn = -1;
        std::string m_text;
        pid_t m_pid = -1;
        int m_wsPort = 0;
        int m_connects = 0;
        int m_disconnects = 0;
    };

    // The plug-in's side of the link, timing one message in flight at a time.
    class EchoLink
    {
    public:
        EchoLink(bool shm, const std::string& name)
            : m_side(shm, name, "FloodLink", [this](std::int64_t id, bool intact, Clock::time_point at) {
                  if (id != m_waiting || m_echoed || !intact)
                  {
                      return false;
                  }
                  m_echoed = true;
                  m_echoAt = at;
                  return true;
              })
        {
        }

        BenchSupport::EchoLinkSide& Side() { return m_side; }

        // The round trip of one message in ms; a negative value when no echo came within limitMs.
        double RoundTrip(std::int64_t id, const std::string& text, int limitMs)
        {
            {
                const auto lock = m_side.Lock();
                m_waiting = id;
                m_echoed = false;
            }
            const Clock::time_point sentAt = Clock::now();
            if (!m_side.SendData(id, text))
            {
                return -1;
            }
            auto lock = m_side.Lock();
            const bool echoed = m_side.Wait(lock, limitMs, [this]() { return m_echoed; });
            m_waiting = -1;
            return echoed ? MsBetween(sentAt, m_echoAt) : -1;
        }

    private:
        // The message in flight, under the side's lock.
        std::int64_t m_waiting = -1;
        bool m_echoed = false;
        Clock::time_point m_echoAt;
        // Last: its link's thread calls the handler above until it is gone.
        BenchSupport::EchoLinkSide m_side;
    };

    struct FloodCounts
    {
        std::uint64_t made = 0;
        std::uint64_t refused = 0;
        std::uint64_t upgraded = 0;
        std::uint64_t hung = 0;
        std::uint64_t failed = 0;
        std::vector<double> closeMs;  // connect to the server's close, refused ones
        std::set<int> ports;          // the local ports of the connections made
    };

    // Threads that each open a connection to the WebSocket port, send an upgrade request and wait
    // for the server's answer or close, paced together to `rate` connections a second. Runs from
    // construction to Stop.
    class Flood
    {
    public:
        Flood(int port, int threads, double rate) : m_port(port)
        {
            const Clock::time_point start = Clock::now();
            const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            for (int i = 0; i < threads; ++i)
            {
                m_threads.emplace_back([this, i, start, step, threads]() { Loop(start + i * step, step * threads); });
            }
        }
        ~Flood() { Stop(); }

        // Waits for the threads, each after its connection in hand.
        FloodCounts Stop()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_cond.notify_all();
            for (std::thread& t : m_threads)
            {
                t.join();
            }
            m_threads.clear();
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_counts;
        }

    private:
        enum class Outcome
        {
            Failed,
            Refused,
            Upgraded,
            Hung,
        };

        void Loop(Clock::time_point slot, Clock::duration period)
        {
            for (;;)
            {
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    if (m_cond.wait_until(lock, slot, [this]() { return m_stop; }))
                    {
                        return;
                    }
                }
                const Clock::time_point from = Clock::now();
                const Outcome outcome = OneConnection();
                const double ms = MsBetween(from, Clock::now());
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_counts.made += outcome != Outcome::Failed;
                    m_counts.refused += outcome == Outcome::Refused;
                    m_counts.upgraded += outcome == Outcome::Upgraded;
                    m_counts.hung += outcome == Outcome::Hung;
                    m_counts.failed += outcome == Outcome::Failed;
                    if (outcome == Outcome::Refused)
                    {
                        m_counts.closeMs.push_back(ms);
                    }
                }
                // A thread held up does not make up for it later with a burst.
                slot += period;
                if (Clock::now() > slot + period)
                {
                    slot = Clock::now();
                }
            }
        }

        Outcome OneConnection()
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
            {
                return Outcome::Failed;
            }
            const Outcome outcome = Exchange(fd);
            ::close(fd);
            return outcome;
        }

        Outcome Exchange(int fd)
        {
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(c_floodGuardMs);
            const auto left = [&deadline]() {
                return std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - Clock::now())
                                                        .count()));
            };
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(m_port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            {
                if (errno != EINPROGRESS)
                {
                    return Outcome::Failed;
                }
                pollfd out{fd, POLLOUT, 0};
                int error = 0;
                socklen_t size = sizeof error;
                if (::poll(&out, 1, left()) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
                    error != 0)
                {
                    return Outcome::Failed;
                }
            }
            sockaddr_in local = {};
            socklen_t localSize = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_counts.ports.insert(ntohs(local.sin_port));
            }
            const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\n\r\n";
            // A server that has closed already makes this fail; its close is what counts.
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string answer;
            for (;;)
            {
                pollfd in{fd, POLLIN, 0};
                if (::poll(&in, 1, left()) != 1)
                {
                    return Outcome::Hung;
                }
                char chunk[512];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n > 0)
                {
                    answer.append(chunk, static_cast<std::size_t>(n));
                    if (answer.find("\r\n") != std::string::npos)
                    {
                        return answer.rfind("HTTP/1.1 101", 0) == 0 ? Outcome::Upgraded : Outcome::Refused;
                    }
                }
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                {
                    return answer.rfind("HTTP/1.1 101", 0) == 0 ? Outcome::Upgraded : Outcome::Refused;
                }
            }
        }

        const int m_port;
        std::vector<std::thread> m_threads;
        std::mutex m_mutex;
        std::condition_variable m_cond;
        bool m_stop = false;
        FloodCounts m_counts;
    };

    // What the media host's log says about the peer check over one run.
    struct LogFigures
    {
        int records = 0;            // the peer check's records of refusals
        std::uint64_t counted = 0;  // the refusals they count
        int minGapMs = 1 << 30;     // the shortest time between two of them
        int lastMs = 0;
        int foreign = 0;            // records naming a peer that is none of the flood's connections
        int passed = 0;             // connections that passed the check
        std::vector<std::string> lines;
    };

    struct RunFigures
    {
        bool flood = false;
        double seconds = 0;
        std::vector<double> rttMs;
        bool stopped = false;
        double cpuMs = 0;
        std::map<std::string, double> threadCpuMs;
        FloodCounts counts;
        LogFigures log;
        int engineDowns = 0;   // the link's word: the engine is gone
        int wsDrops = 0;       // the engine's word: its WebSocket closed
        int wsReconnects = 0;  // the engine's word: its WebSocket connected
    };

    struct Options
    {
        double seconds = 10;
        int runs = 3;
        double rate = 30;
        int threads = 8;
        int intervalMs = 5;
        std::size_t size = 100;
        bool shm = true;
        bool verbose = false;
        bool keep = false;
    };

    class Bench
    {
    public:
        Bench(const fs::path& dir, const Options& options) : m_dir(dir), m_options(options)
        {
            BenchSupport::LayOutRunFolder(m_dir);
        }

        ~Bench() { End(); }

        bool Start()
        {
            const std::string name = "OxPeerFlood" + std::to_string(::getpid());
            m_link = std::make_unique<EchoLink>(m_options.shm, name);
            // The log goes to $HOME/.local/share/<c_logFolder>, in the run folder.
            m_host = BenchSupport::SpawnMediaHost(m_dir, m_link->Side().Arg(), m_control.Port());
            if (m_host <= 0 || !m_control.Accept(c_startMs) || !m_link->Side().WaitEngineUp(c_startMs))
            {
                std::printf("the chain did not start (media host %d, engine %d, WebSocket port %d)\n", m_host,
                            m_control.Pid(), m_control.WsPort());
                return false;
            }
            // The media host's own word on its port, and on the engine's connection.
            int logPort = 0;
            bool enginePassed = false;
            const std::string engineHeld = "passed: held by process " + std::to_string(m_control.Pid()) + " (";
            for (const std::string& record : LogRecords())
            {
                const std::size_t at = record.find("Listening the address 127.0.0.1:");
                if (at != std::string::npos)
                {
                    logPort = std::atoi(record.c_str() + at + std::strlen("Listening the address 127.0.0.1:"));
                }
                enginePassed = enginePassed || record.find(engineHeld) != std::string::npos;
            }
            std::printf("media host pid %d, engine pid %d, WebSocket port %d (the engine's --ws-port; the media host's "
                        "log says %d); the engine's connection passed the peer check: %s\n",
                        m_host, m_control.Pid(), m_control.WsPort(), logPort, enginePassed ? "yes" : "not logged");
            // Warm-up: the first round trips of a fresh chain are slower.
            RunFigures warm;
            RoundTrips(1.0, warm);
            std::fflush(stdout);
            return !warm.stopped;
        }

        RunFigures Run(bool flood)
        {
            RunFigures f;
            f.flood = flood;
            m_control.Poll();
            const int connectsBefore = m_control.Connects();
            const int disconnectsBefore = m_control.Disconnects();
            const int downsBefore = m_link->Side().EngineDowns();
            const std::size_t logFrom = LogRecords().size();
            const std::map<std::string, double> threadsBefore = ThreadCpuMs(m_host);
            const double cpuBefore = ProcessCpuMs(m_host);
            const Clock::time_point start = Clock::now();
            std::unique_ptr<Flood> floodThreads;
            if (flood)
            {
                floodThreads = std::make_unique<Flood>(m_control.WsPort(), m_options.threads, m_options.rate);
            }
            RoundTrips(m_options.seconds, f);
            if (floodThreads)
            {
                f.counts = floodThreads->Stop();
                m_floodPorts.insert(f.counts.ports.begin(), f.counts.ports.end());
            }
            const double cpuAfter = ProcessCpuMs(m_host);
            f.seconds = Seconds(start);
            f.cpuMs = cpuAfter - cpuBefore;
            for (const auto& [name, ms] : ThreadCpuMs(m_host))
            {
                const auto it = threadsBefore.find(name);
                f.threadCpuMs[name] = ms - (it != threadsBefore.end() ? it->second : 0);
            }
            // The last refusal of a run may be written a moment after its close.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_control.Poll();
            f.wsReconnects = m_control.Connects() - connectsBefore;
            f.wsDrops = m_control.Disconnects() - disconnectsBefore;
            f.engineDowns = m_link->Side().EngineDowns() - downsBefore;
            f.log = ReadLog(LogRecords(), logFrom);
            return f;
        }

        std::size_t Bad() const { return m_link ? m_link->Side().Bad() : 0; }

        void End()
        {
            if (m_link)
            {
                m_link->Side().Close();
            }
            BenchSupport::WaitMediaHostEnd(m_host, c_startMs);
            const pid_t engine = m_control.Pid();
            m_control.Close();
            // The engine comes back to this process (a subreaper) once its host is gone, and ends with
            // its control connection; one that does not (stopped, or hung) is killed.
            const auto engineDeadline = Clock::now() + std::chrono::milliseconds(c_startMs);
            bool killed = false;
            int status = 0;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(-1, &status, WNOHANG)) >= 0)
            {
                if (reaped != 0)
                {
                    continue;
                }
                if (Clock::now() > engineDeadline + std::chrono::seconds(5))
                {
                    break;
                }
                if (Clock::now() > engineDeadline && !killed && engine > 0)
                {
                    std::printf("the engine did not end: killed\n");
                    ::kill(engine, SIGKILL);
                    killed = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            m_host = -1;
            m_link.reset();
        }

    private:
        void RoundTrips(double seconds, RunFigures& f)
        {
            const auto interval = std::chrono::milliseconds(m_options.intervalMs);
            const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(seconds));
            Clock::time_point next = Clock::now();
            while (Clock::now() < end)
            {
                std::this_thread::sleep_until(next);
                next += interval;
                const std::int64_t id = ++m_nextId;
                const double ms = m_link->RoundTrip(id, BenchSupport::EchoPayload(id, m_options.size), c_echoGuardMs);
                if (ms < 0)
                {
                    f.stopped = true;
                    return;
                }
                f.rttMs.push_back(ms);
                // A slow echo does not bring a burst of round trips after it.
                if (Clock::now() > next)
                {
                    next = Clock::now();
                }
            }
            f.stopped = f.rttMs.empty();
        }

        // The media host's log records so far; the file is written as the records come.
        std::vector<std::string> LogRecords() const
        {
            return Sim::LogRecords(Sim::LogFileOf((m_dir / "home" / c_logFolder).string(), m_host));
        }

        // The peer check's records from the index `from` on.
        LogFigures ReadLog(const std::vector<std::string>& records, std::size_t from) const
        {
            LogFigures out;
            for (std::size_t i = from; i < records.size(); ++i)
            {
                const std::string& record = records[i];
                std::size_t at;
                if (record.find("Connection from ") != std::string::npos &&
                    record.find(" refused: ") != std::string::npos)
                {
                    out.counted += 1;
                }
                else if ((at = record.find("Peer check: ")) != std::string::npos &&
                         record.find(" more connections refused") != std::string::npos)
                {
                    out.counted += std::strtoull(record.c_str() + at + 12, nullptr, 10);
                }
                else if (record.find("Peer check: ") == std::string::npos)
                {
                    if (record.find(" passed: held by ") != std::string::npos)
                    {
                        ++out.passed;
                    }
                    continue;
                }
                // "hh:mm:ss.mmm" first.
                const int ms = ((std::atoi(record.c_str()) * 60 + std::atoi(record.c_str() + 3)) * 60 +
                                std::atoi(record.c_str() + 6)) * 1000 + std::atoi(record.c_str() + 9);
                if (out.records != 0)
                {
                    out.minGapMs = std::min(out.minGapMs, ms - out.lastMs);
                }
                out.lastMs = ms;
                ++out.records;
                // "from 127.0.0.1:<port>" names the refused connection, or the last of those counted.
                const std::size_t from = record.find("from 127.0.0.1:");
                if (from != std::string::npos &&
                    m_floodPorts.count(std::atoi(record.c_str() + from + std::strlen("from 127.0.0.1:"))) == 0)
                {
                    ++out.foreign;
                }
                out.lines.push_back(record);
            }
            return out;
        }

        const fs::path m_dir;
        const Options m_options;
        EngineControl m_control;
        std::unique_ptr<EchoLink> m_link;
        pid_t m_host = -1;
        std::int64_t m_nextId = 0;
        // The local ports of every flood connection so far.
        std::set<int> m_floodPorts;
    };

    double P(const std::vector<double>& v, double q) { return BenchSupport::Percentile(v, q); }

    void PrintRun(int number, const RunFigures& f)
    {
        std::printf("%-5s %d: %5zu round trips in %.1f s, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f ms%s; "
                    "media host CPU %.0f ms (%.3f of a core)\n",
                    f.flood ? "flood" : "quiet", number, f.rttMs.size(), f.seconds, P(f.rttMs, 0.5), P(f.rttMs, 0.9),
                    P(f.rttMs, 0.99),
                    f.rttMs.empty() ? 0.0 : *std::max_element(f.rttMs.begin(), f.rttMs.end()),
                    f.stopped ? " STOPPED" : "", f.cpuMs, f.cpuMs / 1000.0 / f.seconds);
        if (f.flood)
        {
            const FloodCounts& c = f.counts;
            std::printf("         flood: %llu connections made (%.1f/s), %llu refused (%.1f/s), %llu upgraded, "
                        "%llu hung, %llu not made; connect to close p50 %.3f ms, p99 %.3f ms\n",
                        static_cast<unsigned long long>(c.made), static_cast<double>(c.made) / f.seconds,
                        static_cast<unsigned long long>(c.refused), static_cast<double>(c.refused) / f.seconds,
                        static_cast<unsigned long long>(c.upgraded), static_cast<unsigned long long>(c.hung),
                        static_cast<unsigned long long>(c.failed), P(c.closeMs, 0.5), P(c.closeMs, 0.99));
            std::printf("         log: %d refusal records counting %llu refusals, at least %d ms apart, %d naming "
                        "a peer none of the flood's; %d connections passed\n",
                        f.log.records, static_cast<unsigned long long>(f.log.counted),
                        f.log.records > 1 ? f.log.minGapMs : 0, f.log.foreign, f.log.passed);
        }
        std::vector<std::pair<double, std::string>> threads;
        for (const auto& [name, ms] : f.threadCpuMs)
        {
            if (ms > 0)
            {
                threads.emplace_back(ms, name);
            }
        }
        std::sort(threads.rbegin(), threads.rend());
        std::string text;
        for (std::size_t i = 0; i < threads.size() && i < 5; ++i)
        {
            text += (i == 0 ? "" : ", ") + threads[i].second + " " + std::to_string(static_cast<int>(threads[i].first));
        }
        std::printf("         media host threads by CPU (ms): %s\n", text.empty() ? "none measurable" : text.c_str());
        if (f.engineDowns != 0 || f.wsDrops != 0 || f.wsReconnects != 0)
        {
            std::printf("         the engine's WebSocket: %d losses reported on the link, %d closes and %d connections "
                        "seen by the engine\n",
                        f.engineDowns, f.wsDrops, f.wsReconnects);
        }
        std::fflush(stdout);
    }

    // Runs taken together.
    struct Pooled
    {
        std::vector<double> rttMs;
        double cpuMs = 0;
        double seconds = 0;
        std::uint64_t refused = 0;
        int records = 0;
        std::uint64_t logged = 0;
        bool stopped = false;
    };

    Pooled Pool(const std::vector<const RunFigures*>& runs)
    {
        Pooled out;
        for (const RunFigures* f : runs)
        {
            out.rttMs.insert(out.rttMs.end(), f->rttMs.begin(), f->rttMs.end());
            out.cpuMs += f->cpuMs;
            out.seconds += f->seconds;
            out.refused += f->counts.refused;
            out.records += f->log.records;
            out.logged += f->log.counted;
            out.stopped = out.stopped || f->stopped;
        }
        return out;
    }

    int Usage()
    {
        std::fprintf(stderr, "usage: PeerFlood_bench [--seconds N] [--runs N] [--rate N] [--threads N] "
                             "[--interval-ms N] [--size N] [--link shm|tcp] [--verbose] [--keep]\n");
        return 2;
    }
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string command = argv[0];
    for (int i = 1; i < argc; ++i)
    {
        command += std::string(" ") + argv[i];
    }
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--seconds" && value)
            options.seconds = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--runs" && value)
            options.runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--rate" && value)
            options.rate = std::max(0.1, std::atof(argv[++i]));
        else if (arg == "--threads" && value)
            options.threads = std::max(1, std::min(256, std::atoi(argv[++i])));
        else if (arg == "--interval-ms" && value)
            options.intervalMs = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--size" && value)
            options.size = static_cast<std::size_t>(std::max(16, std::min(1 << 20, std::atoi(argv[++i]))));
        else if (arg == "--link" && value)
        {
            const std::string link = argv[++i];
            if (link != "shm" && link != "tcp")
                return Usage();
            options.shm = link == "shm";
        }
        else if (arg == "--verbose")
            options.verbose = true;
        else if (arg == "--keep")
            options.keep = true;
        else
            return Usage();
    }
    if ((2 * options.runs + 1) * options.seconds > c_maxTotalSeconds)
    {
        std::fprintf(stderr, "(2 x --runs + 1) x --seconds must stay within %.0f s (the engine's own limit)\n",
                     c_maxTotalSeconds);
        return 2;
    }

    QCoreApplication app(argc, argv);
    BenchSupport::SetUpDriverProcess();

    const fs::path dir = BenchSupport::RunFolderPath("peer-flood");
    std::printf("machine: %u cores, %zu processes, load average %s\n", std::thread::hardware_concurrency(),
                ProcessCount(), LoadAverage().c_str());
    std::printf("%d flood runs of %.0f s, each between two quiet runs; round trips: %zu B on the %s link every %d ms, "
                "one in flight; flood: %d threads, %.0f connections/s; run folder %s\n",
                options.runs, options.seconds, options.size, options.shm ? "shared-memory" : "TCP", options.intervalMs,
                options.threads, options.rate, dir.c_str());
    std::fflush(stdout);

    bool ok = true;
    std::vector<RunFigures> quiet;
    std::vector<RunFigures> flood;
    std::size_t bad = 0;
    {
        Bench bench(dir, options);
        ok = bench.Start();
        for (int r = 0; ok && r <= options.runs; ++r)
        {
            quiet.push_back(bench.Run(false));
            PrintRun(r + 1, quiet.back());
            ok = !quiet.back().stopped;
            if (!ok || r == options.runs)
            {
                break;
            }
            flood.push_back(bench.Run(true));
            PrintRun(r + 1, flood.back());
            if (options.verbose)
            {
                for (const std::string& line : flood.back().log.lines)
                {
                    std::printf("  | %s\n", line.c_str());
                }
            }
            ok = !flood.back().stopped && flood.back().counts.refused != 0;
        }
        bad = bench.Bad();
        bench.End();
    }

    // Each flood run beside the quiet runs before and after it, then all runs pooled.
    std::printf("\n%-7s | %6s %8s %8s | %6s %8s %8s %6s | %9s %9s | %8s %6s %11s | %7s %7s\n", "pair", "quiet",
                "p50 ms", "p99 ms", "flood", "p50 ms", "p99 ms", "p99 x", "quiet CPU", "flood CPU", "refused", "/s",
                "CPU/refusal", "records", "logged");
    std::printf("%s\n", std::string(134, '-').c_str());
    std::vector<double> ratios;
    std::vector<double> perRefusal;
    const auto row = [&](const std::string& label, const std::vector<const RunFigures*>& q,
                         const std::vector<const RunFigures*>& f) {
        Pooled pq = Pool(q);
        Pooled pf = Pool(f);
        const double quietRate = pq.seconds > 0 ? pq.cpuMs / pq.seconds : 0;
        const double each = pf.refused != 0 ? (pf.cpuMs - quietRate * pf.seconds) / static_cast<double>(pf.refused) : 0;
        const double ratio = P(pq.rttMs, 0.99) > 0 ? P(pf.rttMs, 0.99) / P(pq.rttMs, 0.99) : 0;
        std::printf("%-7s | %6zu %8.3f %8.3f | %6zu %8.3f %8.3f %6.2f | %7.3f/s %7.3f/s | %8llu %6.1f %8.3f ms | "
                    "%7d %7llu%s\n",
                    label.c_str(), pq.rttMs.size(), P(pq.rttMs, 0.5), P(pq.rttMs, 0.99), pf.rttMs.size(),
                    P(pf.rttMs, 0.5), P(pf.rttMs, 0.99), ratio, quietRate / 1000.0,
                    pf.seconds > 0 ? pf.cpuMs / pf.seconds / 1000.0 : 0, static_cast<unsigned long long>(pf.refused),
                    pf.seconds > 0 ? static_cast<double>(pf.refused) / pf.seconds : 0, each, pf.records,
                    static_cast<unsigned long long>(pf.logged), pq.stopped || pf.stopped ? "  STOPPED" : "");
        return std::make_tuple(ratio, each, !pq.stopped && !pf.stopped);
    };
    std::vector<const RunFigures*> allQuiet;
    std::vector<const RunFigures*> allFlood;
    for (std::size_t r = 0; r < flood.size(); ++r)
    {
        std::vector<const RunFigures*> around{&quiet[r]};
        if (r + 1 < quiet.size())
        {
            around.push_back(&quiet[r + 1]);
        }
        const auto [ratio, each, valid] = row(std::to_string(r + 1), around, {&flood[r]});
        // A pair whose round trips stopped has no figures to speak of.
        if (valid)
        {
            ratios.push_back(ratio);
            perRefusal.push_back(each);
        }
        allFlood.push_back(&flood[r]);
    }
    for (const RunFigures& q : quiet)
    {
        allQuiet.push_back(&q);
    }
    const auto [ratio, each, valid] = row("all", allQuiet, allFlood);
    std::printf("\nquiet: the quiet runs before and after the flood run, pooled. p50, p99: round trip (ms). p99 x: "
                "flood p99 over quiet p99. CPU: the media host's cores used. CPU/refusal: the flood run's CPU over the "
                "quiet rate, per refused connection. records: the media host's refusal records in the flood run; "
                "logged: the refusals they count. all: every run pooled.\n");
    if (!ratios.empty() && valid)
    {
        const BenchSupport::MinMedianMax r = BenchSupport::MinMedianMaxOf(ratios);
        const BenchSupport::MinMedianMax c = BenchSupport::MinMedianMaxOf(perRefusal);
        std::printf("flood p99 / quiet p99: %.2f pooled; pairs min %.2f, median %.2f, max %.2f (aim: within 2x) "
                    "-> %s\n",
                    ratio, r.m_min, r.m_median, r.m_max, ratio <= 2.0 ? "met" : "MISSED");
        std::printf("media host CPU per refused connection: %.3f ms pooled; pairs min %.3f, median %.3f, max %.3f ms "
                    "(aim: under 1 ms) -> %s\n",
                    each, c.m_min, c.m_median, c.m_max, each < 1.0 ? "met" : "MISSED");
    }
    for (std::size_t r = 0; r < flood.size(); ++r)
    {
        const RunFigures& f = flood[r];
        if (quiet[r].stopped || f.stopped || (r + 1 < quiet.size() && quiet[r + 1].stopped))
        {
            std::printf("note: pair %zu: the engine's round trips STOPPED (no echo within %d ms, or none at all): the "
                        "pair is left out of the aims\n",
                        r + 1, c_echoGuardMs);
        }
        if (f.counts.refused == 0)
        {
            std::printf("note: pair %zu: the flood made no refused connection\n", r + 1);
        }
        // One record when the episode starts, then at most one a second (the log's times are the
        // writer's, a few ms after the decision).
        if (f.log.records > static_cast<int>(f.seconds) + 2 || (f.log.records > 1 && f.log.minGapMs < 950))
        {
            std::printf("note: pair %zu: %d refusal records in %.1f s, two of them %d ms apart: more than one a "
                        "second\n",
                        r + 1, f.log.records, f.seconds, f.log.minGapMs);
        }
        if (f.log.records == 0 && f.counts.refused != 0)
        {
            std::printf("note: pair %zu: the media host's log has no refusal record\n", r + 1);
        }
        if (f.log.foreign != 0)
        {
            std::printf("note: pair %zu: %d refusal records name a peer that is none of the flood's connections (the "
                        "engine's?)\n",
                        r + 1, f.log.foreign);
        }
        if (f.engineDowns != 0 || f.wsDrops != 0 || f.wsReconnects != 0)
        {
            std::printf("note: pair %zu: the engine's WebSocket went down or connected again\n", r + 1);
        }
        if (f.counts.upgraded != 0 || f.counts.hung != 0)
        {
            std::printf("note: pair %zu: %llu flood connections upgraded, %llu hung\n", r + 1,
                        static_cast<unsigned long long>(f.counts.upgraded),
                        static_cast<unsigned long long>(f.counts.hung));
        }
    }
    if (bad != 0)
    {
        std::printf("note: %zu bad or late echoes\n", bad);
    }
    std::printf("command: %s\n", command.c_str());
    std::fflush(stdout);
    if (!options.keep)
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    else
    {
        std::printf("run folder kept: %s\n", dir.c_str());
    }
    return ok ? 0 : 1;
}
