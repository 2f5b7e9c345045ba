// A soak of the media host under mixed load and kills: many rounds of one media host each, over
// both local links in turn, for a given time. This program plays the plug-in's side of the link
// (a TCP or shared-memory server with the tunnel's server role behind it) and the stand-in engine's
// control (the engine echoes every "recv" as a "send" of the same id and data).
//
// One round: start mediahost on a fresh link; when the engine is connected, send Data of mixed
// sizes (mostly 100 B, some 1-4 KiB, a few 64 KiB) with up to 32 unanswered for a few seconds;
// stop and wait for every echo (a missing one is LOST: the chain dropped it with nothing killed);
// then send a burst of 20 and at once end the round one way (each in turn, on both links): SIGKILL
// the engine, SIGKILL the media host, drop the link, or kill nothing and wait for the burst. What a kill cuts off is counted
// apart ("cut by a kill"), never as lost.
//
// Every two seconds a line gives the resident memory of this program, the media host and the
// engine; the summary gives each process's largest, the counts, and the rounds per ending.
//
//     RelaySoak_bench [--seconds N] [--seed N]
//
// Default 60 s (a smoke run); 600 for the ten-minute soak. Exit code 0 when nothing was lost and
// every round started; the run folder under $TMPDIR (or /tmp) is removed afterwards.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "BenchRelayLink.h"
#include "Utils/StringUtils.h"

namespace
{
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;

    constexpr std::size_t c_window = 32;
    constexpr int c_burst = 20;
    constexpr int c_eventMs = 30000;

    double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

    // Resident memory of a process in MiB; 0 when it is gone.
    double RssMiB(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("VmRSS:", 0) == 0)
            {
                return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
            }
        }
        return 0;
    }

    // The stand-in engine's control port: each engine connects, says "pid <n>", and ends when its
    // connection closes. Connections are kept until the round is over.
    class EngineControl
    {
    public:
        ~EngineControl() { CloseAll(); }

        int Port() const { return m_listener.Port(); }

        // The pid of the next engine that connects; -1 at the limit.
        pid_t Accept(int limitMs)
        {
            const int conn = m_listener.Accept(limitMs);
            if (conn < 0)
            {
                return -1;
            }
            m_conns.push_back(conn);
            std::string text;
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            while (text.find('\n') == std::string::npos && Clock::now() < deadline)
            {
                pollfd in{conn, POLLIN, 0};
                if (::poll(&in, 1, 100) == 1)
                {
                    char chunk[256];
                    const ssize_t n = ::read(conn, chunk, sizeof chunk);
                    if (n <= 0)
                    {
                        return -1;
                    }
                    text.append(chunk, static_cast<std::size_t>(n));
                }
            }
            return text.rfind("pid ", 0) == 0 ? static_cast<pid_t>(std::atol(text.c_str() + 4)) : -1;
        }

        // Ends every engine still running.
        void CloseAll()
        {
            for (const int fd : m_conns)
            {
                ::close(fd);
            }
            m_conns.clear();
        }

    private:
        BenchSupport::EngineControlListener m_listener;
        std::vector<int> m_conns;
    };

    // The plug-in's side of one round's link, which tracks the echoes: every message sent waits for
    // its echo until it comes or the round gives up on it.
    class LinkSide
    {
    public:
        LinkSide(bool shm, const std::string& name)
            : m_side(shm, name, "SoakLink", [this](std::int64_t id, bool intact, Clock::time_point) {
                  // An echo of one given up on is no longer known.
                  const bool known = m_outstanding.erase(id) == 1;
                  return known && intact;
              })
        {
        }

        BenchSupport::EchoLinkSide& Side() { return m_side; }

        void Send(std::int64_t id, const std::string& text)
        {
            {
                const auto lock = m_side.Lock();
                m_outstanding.insert(id);
            }
            if (!m_side.SendData(id, text))
            {
                const auto lock = m_side.Lock();
                m_outstanding.erase(id);
            }
        }

        // Waits until at most `left` messages sent are unanswered; their count.
        std::size_t WaitUnanswered(std::size_t left, int limitMs)
        {
            auto lock = m_side.Lock();
            m_side.Wait(lock, limitMs, [&]() { return m_outstanding.size() <= left; });
            return m_outstanding.size();
        }

        // Gives up on the unanswered ones: their count (an echo of one later counts as bad).
        std::size_t TakeUnanswered()
        {
            const auto lock = m_side.Lock();
            const std::size_t n = m_outstanding.size();
            m_outstanding.clear();
            return n;
        }

    private:
        // Sent and not yet echoed, under the side's lock.
        std::set<std::int64_t> m_outstanding;
        // Last: its link's thread calls the handler above until it is gone.
        BenchSupport::EchoLinkSide m_side;
    };

    enum class Ending
    {
        KillEngine,
        KillHost,
        DropLink,
        NoKill,
    };
    const char* const c_endingNames[] = {"engine killed", "media host killed", "link dropped", "no kill"};

    struct Totals
    {
        std::uint64_t sent = 0;
        std::uint64_t echoed = 0;
        std::uint64_t lost = 0;
        std::uint64_t cut = 0;
        std::uint64_t bad = 0;
        int rounds = 0;
        int failedStarts = 0;
        std::map<std::string, int> endings;
    };

    class Soak
    {
    public:
        Soak(const fs::path& dir, unsigned seed) : m_dir(dir), m_random(seed), m_endingStart(seed % 4)
        {
            BenchSupport::LayOutRunFolder(m_dir);
        }

        int Run(double seconds)
        {
            const Clock::time_point start = Clock::now();
            std::thread sampler([this, start]() { Sample(start); });
            while (Seconds(start) < seconds)
            {
                RunRound(m_totals.rounds % 2 == 1);
                ++m_totals.rounds;
            }
            m_stop = true;
            sampler.join();
            std::printf("summary: %d rounds in %.0f s (%d did not start); %llu messages sent, %llu echoed, %llu LOST, "
                        "%llu cut by a kill, %llu bad echoes\n",
                        m_totals.rounds, Seconds(start), m_totals.failedStarts,
                        static_cast<unsigned long long>(m_totals.sent), static_cast<unsigned long long>(m_totals.echoed),
                        static_cast<unsigned long long>(m_totals.lost), static_cast<unsigned long long>(m_totals.cut),
                        static_cast<unsigned long long>(m_totals.bad));
            for (const auto& [name, count] : m_totals.endings)
            {
                std::printf("  rounds ended by %s: %d\n", name.c_str(), count);
            }
            std::printf("largest resident memory: driver %.1f MiB, media host %.1f MiB, engine %.1f MiB\n", m_maxRss[0],
                        m_maxRss[1], m_maxRss[2]);
            std::fflush(stdout);
            return m_totals.lost == 0 && m_totals.bad == 0 && m_totals.failedStarts == 0 ? 0 : 1;
        }

    private:
        void RunRound(bool shm)
        {
            const std::string name = "OxSoak" + std::to_string(::getpid()) + "r" + std::to_string(m_totals.rounds);
            auto link = std::make_unique<LinkSide>(shm, name);
            m_host = BenchSupport::SpawnMediaHost(m_dir, link->Side().Arg(), m_control.Port());
            m_engine = m_control.Accept(c_eventMs);
            if (m_host <= 0 || m_engine <= 0 || !link->Side().WaitEngineUp(c_eventMs))
            {
                std::printf("round %d (%s): the chain did not start\n", m_totals.rounds, shm ? "shm" : "tcp");
                ++m_totals.failedStarts;
                EndRound(*link);
                return;
            }

            // Load, then quiet: every message must come back.
            std::size_t sent = 0;
            const double loadSeconds = 2 + m_random() % 5;
            const Clock::time_point loadStart = Clock::now();
            while (Seconds(loadStart) < loadSeconds)
            {
                link->WaitUnanswered(c_window - 1, c_eventMs);
                SendOne(*link);
                ++sent;
            }
            link->WaitUnanswered(0, c_eventMs);
            const std::size_t lost = link->TakeUnanswered();
            m_totals.lost += lost;
            m_totals.echoed += sent - lost;

            // A burst, and the round's end at once.
            for (int i = 0; i < c_burst; ++i)
            {
                SendOne(*link);
            }
            // Every ending in turn on each link (the link alternates by round), from a seeded start.
            const Ending ending = static_cast<Ending>((m_endingStart + m_totals.rounds / 2) % 4);
            switch (ending)
            {
            case Ending::KillEngine:
                ::kill(m_engine, SIGKILL);
                break;
            case Ending::KillHost:
                ::kill(m_host, SIGKILL);
                break;
            case Ending::DropLink:
                link->Side().Close();
                break;
            case Ending::NoKill:
                break;
            }
            link->WaitUnanswered(0, ending == Ending::NoKill ? c_eventMs : 2000);
            const std::size_t cut = link->TakeUnanswered();
            if (ending == Ending::NoKill)
            {
                m_totals.lost += cut;
            }
            else
            {
                m_totals.cut += cut;
            }
            m_totals.echoed += c_burst - cut;
            ++m_totals.endings[c_endingNames[static_cast<int>(ending)]];
            std::printf("round %d (%s): %zu + %d messages, %zu lost, %zu of the burst cut; %s\n", m_totals.rounds,
                        shm ? "shm" : "tcp", sent, c_burst, lost + (ending == Ending::NoKill ? cut : 0),
                        ending == Ending::NoKill ? 0 : cut, c_endingNames[static_cast<int>(ending)]);
            std::fflush(stdout);
            EndRound(*link);
        }

        void SendOne(LinkSide& link)
        {
            const std::uint32_t pick = m_random() % 100;
            const std::size_t size = pick < 70 ? 100 : pick < 95 ? 1024 + m_random() % 3072 : 65536;
            const std::int64_t id = ++m_nextId;
            link.Send(id, BenchSupport::EchoPayload(id, size));
            ++m_totals.sent;
        }

        // The media host ends by itself (engine gone, link gone) or is ended; the engine with its
        // control connection.
        void EndRound(LinkSide& link)
        {
            m_totals.bad += link.Side().Bad();
            link.Side().Close();
            BenchSupport::WaitMediaHostEnd(m_host, c_eventMs);
            m_control.CloseAll();
            // The engine came back to this process (a subreaper) once its host was gone.
            int status = 0;
            while (::waitpid(-1, &status, 0) > 0)
            {
            }
            m_host = -1;
            m_engine = -1;
        }

        void Sample(Clock::time_point start)
        {
            while (!m_stop)
            {
                const pid_t host = m_host;
                const pid_t engine = m_engine;
                const double rss[3] = {RssMiB(::getpid()), host > 0 ? RssMiB(host) : 0, engine > 0 ? RssMiB(engine) : 0};
                for (int i = 0; i < 3; ++i)
                {
                    m_maxRss[i] = std::max(m_maxRss[i], rss[i]);
                }
                std::printf("memory at %5.0f s: driver %.1f MiB, media host %.1f MiB, engine %.1f MiB\n", Seconds(start),
                            rss[0], rss[1], rss[2]);
                std::fflush(stdout);
                for (int i = 0; i < 20 && !m_stop; ++i)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }

        const fs::path m_dir;
        std::mt19937 m_random;
        const unsigned m_endingStart;
        EngineControl m_control;
        Totals m_totals;
        std::int64_t m_nextId = 0;
        std::atomic<pid_t> m_host{-1};
        std::atomic<pid_t> m_engine{-1};
        std::atomic<bool> m_stop{false};
        double m_maxRss[3] = {0, 0, 0};
    };
}  // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    unsigned seed = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
        {
            seconds = std::atof(argv[++i]);
        }
        else if (arg == "--seed" && i + 1 < argc)
        {
            seed = static_cast<unsigned>(std::atol(argv[++i]));
        }
        else
        {
            std::fprintf(stderr, "usage: RelaySoak_bench [--seconds N] [--seed N]\n");
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    // No log records of its own either: its memory line shows only what the soak holds.
    BenchSupport::SetUpDriverProcess();

    const fs::path dir = BenchSupport::RunFolderPath("relay-soak");
    int rc = 1;
    {
        std::printf("soak of %.0f s, seed %u, run folder %s\n", seconds, seed, dir.c_str());
        Soak soak(dir, seed);
        rc = soak.Run(seconds);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
