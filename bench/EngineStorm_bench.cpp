// A real Chromium engine's reconnect through the real media host while a storm of connections
// waits on the engine's WebSocket port: how long from the page's new connection to its acceptance,
// and what each refused connection costs the media host.
//
// This program starts mediahost on a local link of its own (it plays the plug-in's side, as
// PeerFlood_bench does) with headless Chromium on the chain's engine page (src/Sim/engine) as its
// engine. The page reconnects when the hosted side sends it "cmd:reconnect": it closes its
// WebSocket, opens a new one 250 ms later and sends "reconnected" once it is open; it writes to its
// console how long the new connection took to open, which is the figure here (its connect, its
// wait in the port's queue, the peer check, the WebSocket handshake). A reconnect counts as lost
// when "reconnected" does not come within the relay's grace (5 s) plus a guard, or the media host
// reports the engine gone.
//
// Storm: a child process of this program (this program again, "--storm-child") keeps --queued
// connections open to the WebSocket port, as uid 65534 ("other", which needs root) or as this
// user ("same"), and replaces each one as soon as the server closes it; none of them is in the
// engine's process tree, so each is refused. It counts the refusals; the media host's CPU over the
// storm, less its rate without one, per refusal counted after the queue first filled, is the cost
// of a refusal.
//
// For each link (--links shm,tcp) a fresh chain: --reconnects quiet reconnects, then for each storm
// kind (--storms other,same) the storm is started, given a second to fill the queue, and
// --reconnects reconnects are timed during it.
//
//     EngineStorm_bench [--links shm,tcp] [--storms other,same] [--queued N] [--reconnects N]
//                       [--mediahost FILE] [--verbose] [--keep]
//
// --mediahost: another build's mediahost (say, of the code before a change), run the same way.
//
// Needs Chromium (else it says so and ends with 0 figures and exit code 77); "other" needs root
// (else that storm is skipped, saying so). Exit code 0 unless the chain did not start or a
// reconnect was lost. The aims (a storm of another user: accepted within 1 s; of this user: within
// the grace) are printed, not enforced. The run folder under $TMPDIR (or /tmp) is removed
// afterwards unless --keep.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "BenchProcStat.h"
#include "BenchRelayLink.h"
#include "BenchSpread.h"
#include "Sim/ChainLogs.h"

extern char** environ;

namespace
{
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;

    constexpr int c_startMs = 60000;
    // The relay's reconnect grace (the engine's default --ws-reconn-interval-ms), and the time
    // beyond it a "reconnected" may take to cross the link.
    constexpr int c_graceMs = 5000;
    constexpr int c_reconnectGuardMs = c_graceMs + 10000;
    constexpr std::int64_t c_nobody = 65534;
    constexpr const char* c_logFolder = ".local/share/OxAppVdiModule/Universal/Logs";

    double MsSince(Clock::time_point since)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    }

    // ---- The storm child ----

    // Keeps `count` connections to 127.0.0.1:port, each replaced once the server closes it, until
    // its standard input ends; says "ready <refused so far>" once all have been connected once, and
    // at the end "refused <n>". As uid (unless -1), with a descriptor limit that holds them.
    int StormMain(int port, int count, std::int64_t uid)
    {
        rlimit limit = {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t needed = static_cast<rlim_t>(count) + 64;
        if (limit.rlim_cur < needed)
        {
            limit.rlim_cur = needed;
            limit.rlim_max = std::max(limit.rlim_max, needed);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            {
                std::printf("storm: cannot hold %d descriptors\n", count);
                return 3;
            }
        }
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                         ::setuid(static_cast<uid_t>(uid)) != 0))
        {
            std::printf("storm: cannot become uid %lld\n", static_cast<long long>(uid));
            return 3;
        }
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<bool> connected(static_cast<std::size_t>(count), false);
        std::vector<bool> ever(static_cast<std::size_t>(count), false);
        std::vector<int> fds(static_cast<std::size_t>(count), -1);
        int everConnected = 0;
        std::uint64_t refused = 0;
        const auto open = [&](int i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fds[static_cast<std::size_t>(i)] = fd;
            if (fd < 0)
            {
                return;
            }
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            epoll_event ev = {};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        };
        for (int i = 0; i < count; ++i)
        {
            open(i);
        }
        epoll_event in = {};
        in.events = EPOLLIN;
        in.data.u32 = static_cast<std::uint32_t>(count);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &in);
        std::vector<epoll_event> events(256);
        for (;;)
        {
            const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
            for (int k = 0; k < n; ++k)
            {
                const int i = static_cast<int>(events[static_cast<std::size_t>(k)].data.u32);
                const std::uint32_t what = events[static_cast<std::size_t>(k)].events;
                if (i == count)
                {
                    char byte;
                    if (::read(0, &byte, 1) <= 0)
                    {
                        std::printf("refused %llu\n", static_cast<unsigned long long>(refused));
                        return 0;
                    }
                    continue;
                }
                const int fd = fds[static_cast<std::size_t>(i)];
                const auto slot = static_cast<std::size_t>(i);
                // Each slot's first connection made counts toward "ready"; a fast server may close it
                // before its connect is seen apart.
                const auto made = [&]() {
                    if (!ever[slot])
                    {
                        ever[slot] = true;
                        if (++everConnected == count)
                        {
                            std::printf("ready %llu\n", static_cast<unsigned long long>(refused));
                        }
                    }
                };
                if ((what & EPOLLOUT) != 0 && !connected[slot])
                {
                    connected[slot] = true;
                    made();
                }
                if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
                {
                    char buf[64];
                    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                    if (got > 0 || (got < 0 && errno == EAGAIN))
                    {
                        continue;
                    }
                    // Closed by the server (or never connected): replaced at once.
                    if (got == 0 || connected[slot])
                    {
                        ++refused;
                        made();
                    }
                    connected[slot] = false;
                    ::close(fd);
                    open(i);
                    continue;
                }
                if ((what & EPOLLOUT) != 0)
                {
                    epoll_event ev = {};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.u32 = static_cast<std::uint32_t>(i);
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
                }
            }
        }
    }

    // The storm as seen from here: the child, its standard input and output.
    class Storm
    {
    public:
        // uid -1: this user.
        Storm(const std::string& self, int port, int count, std::int64_t uid)
        {
            int toChild[2];
            int fromChild[2];
            if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            {
                return;
            }
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ::posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
            ::posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
            std::vector<std::string> args{self, "--storm-child", std::to_string(port), std::to_string(count),
                                          std::to_string(uid)};
            std::vector<char*> argv;
            for (std::string& a : args)
            {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            if (::posix_spawn(&m_pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            {
                m_pid = -1;
            }
            ::posix_spawn_file_actions_destroy(&actions);
            ::close(toChild[0]);
            ::close(fromChild[1]);
            m_in = toChild[1];
            m_out = fromChild[0];
        }

        ~Storm() { Stop(); }

        // Its next line; empty when none came within limitMs.
        std::string ReadLine(int limitMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            std::size_t end;
            while ((end = m_text.find('\n')) == std::string::npos)
            {
                const int left = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
                pollfd p{m_out, POLLIN, 0};
                if (left <= 0 || ::poll(&p, 1, left) != 1)
                {
                    return std::string();
                }
                char chunk[256];
                const ssize_t n = ::read(m_out, chunk, sizeof chunk);
                if (n <= 0)
                {
                    return std::string();
                }
                m_text.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string line = m_text.substr(0, end);
            m_text.erase(0, end + 1);
            return line;
        }

        // Ends the storm; the refusals it counted, or -1.
        long long Stop()
        {
            long long refused = -1;
            if (m_pid > 0)
            {
                ::close(m_in);
                const std::string line = ReadLine(30000);
                if (line.rfind("refused ", 0) == 0)
                {
                    refused = std::atoll(line.c_str() + 8);
                }
                else
                {
                    ::kill(m_pid, SIGKILL);
                }
                ::waitpid(m_pid, nullptr, 0);
                ::close(m_out);
                m_pid = -1;
            }
            return refused;
        }

    private:
        pid_t m_pid = -1;
        int m_in = -1;
        int m_out = -1;
        std::string m_text;
    };

    // ---- The chain ----

    // What came from the media host over the link.
    class LinkWatch
    {
    public:
        LinkWatch(bool shm, const std::string& name)
            : m_link(shm, name, "StormLink",
                     PelionVdiTest::RealLinkServer::Events{[this](const MbProtocol::Packet& p) { OnPacket(p); },
                                                           nullptr, nullptr})
        {
        }

        std::string Arg() const { return m_link.Arg(); }
        bool Send(std::int64_t id, const std::string& text) { return m_link.SendData(id, text); }
        void Close() { m_link.Close(); }

        // Waits until pred holds (checked at each packet); false at the limit.
        template <class Pred>
        bool Wait(int limitMs, Pred pred)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cond.wait_for(lock, std::chrono::milliseconds(limitMs), [&]() { return pred(*this); });
        }

        // Under Wait's lock, or with Locked.
        int Count(std::int64_t id) const
        {
            const auto it = m_counts.find(id);
            return it == m_counts.end() ? 0 : it->second;
        }
        bool EngineUp() const { return m_engineUp; }
        int EngineDowns() const { return m_engineDowns; }

        template <class Fn>
        auto Locked(Fn fn)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return fn(*this);
        }

    private:
        void OnPacket(const MbProtocol::Packet& packet)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (const auto data = packet.As<PelionVdi::VirtChTunnel::Data>())
            {
                ++m_counts[data->m_id];
            }
            else if (const auto status = packet.As<PelionVdi::VirtChTunnel::RemoteSideStatus>())
            {
                m_engineDowns += m_engineUp && !status->m_connected ? 1 : 0;
                m_engineUp = status->m_connected;
            }
            m_cond.notify_all();
        }

        mutable std::mutex m_mutex;
        std::condition_variable m_cond;
        std::map<std::int64_t, int> m_counts;  // Data by id
        bool m_engineUp = false;
        int m_engineDowns = 0;
        // Last: its thread calls OnPacket until it is gone.
        PelionVdiTest::RealLinkServer m_link;
    };

    struct Reconnect
    {
        bool lost = false;
        double pageMs = -1;  // the page's own figure: new WebSocket to open
    };

    struct StormFigures
    {
        std::string kind;
        bool skipped = false;
        std::string why;
        std::vector<Reconnect> reconnects;
        long long refused = -1;
        double seconds = 0;
        double cpuMs = 0;
        int engineDowns = 0;
    };

    struct LinkFigures
    {
        std::string link;
        bool started = false;
        std::vector<Reconnect> quiet;
        double quietCpuMsPerS = 0;
        std::vector<StormFigures> storms;
    };

    struct Options
    {
        std::vector<std::string> links{"shm", "tcp"};
        std::vector<std::string> storms{"other", "same"};
        int queued = 4000;
        int reconnects = 3;
        std::string mediahost = OX_BENCH_MEDIAHOST_EXE;
        bool verbose = false;
        bool keep = false;
    };

    class Chain
    {
    public:
        Chain(const fs::path& dir, bool shm, const Options& options) : m_dir(dir), m_options(options)
        {
            fs::create_directories(m_dir / "bin" / "engine");
            fs::create_directories(m_dir / "home");
            fs::create_symlink(options.mediahost, m_dir / "bin" / "mediahost");
            for (const char* file : {"launch-chromium.sh", "page.html"})
            {
                fs::copy_file(fs::path(OX_BENCH_ENGINE_DIR) / file, m_dir / "bin" / "engine" / file);
            }
            fs::permissions(m_dir / "bin" / "engine" / "launch-chromium.sh", fs::perms::owner_exec,
                            fs::perm_options::add);
            std::ofstream(m_dir / "bin" / "config.ini") << "PelVdiJsExe=engine/launch-chromium.sh\n";
            m_link = std::make_unique<LinkWatch>(shm, "OxEngineStorm" + std::to_string(::getpid()));
        }

        ~Chain() { End(); }

        bool Start()
        {
            m_host =
                BenchSupport::SpawnMediaHost(m_dir, m_link->Arg(), {"OX_ENGINE_LOG=" + (m_dir / "engine.log").string()});
            if (m_host <= 0 || !m_link->Wait(c_startMs, [](const LinkWatch& l) { return l.EngineUp() && l.Count(1) > 0; }))
            {
                std::printf("the chain did not start (media host %d); the engine's log: %s\n", m_host,
                            (m_dir / "engine.log").c_str());
                return false;
            }
            for (const std::string& record : LogRecords())
            {
                const std::size_t at = record.find("Listening the address 127.0.0.1:");
                if (at != std::string::npos)
                {
                    m_port = std::atoi(record.c_str() + at + std::strlen("Listening the address 127.0.0.1:"));
                }
            }
            return m_port > 0;
        }

        int Port() const { return m_port; }
        pid_t Host() const { return m_host; }
        int EngineDowns() { return m_link->Locked([](LinkWatch& l) { return l.EngineDowns(); }); }

        // One reconnect of the page: asked for over the link, done when "reconnected" comes back.
        Reconnect ReconnectOnce()
        {
            Reconnect r;
            const int before = m_link->Locked([](LinkWatch& l) { return l.Count(4); });
            const std::size_t pageLines = PageConnects().size();
            m_link->Send(++m_nextId + 500, "cmd:reconnect");
            r.lost = !m_link->Wait(c_reconnectGuardMs, [before](const LinkWatch& l) { return l.Count(4) > before; });
            // The page's console reaches its log a little later.
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            std::vector<double> connects;
            while ((connects = PageConnects()).size() <= pageLines && Clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (connects.size() > pageLines)
            {
                r.pageMs = connects.back();
            }
            // The page settles before the next.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return r;
        }

        void End()
        {
            if (m_link)
            {
                m_link->Close();
            }
            BenchSupport::WaitMediaHostEnd(m_host, c_startMs);
            m_host = -1;
            // Chromium ends once its media host has gone (its launcher's watcher); its processes come
            // back to this process, a subreaper, and are reaped. One left after the limit is killed.
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            for (;;)
            {
                const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
                if (reaped < 0)
                {
                    break;
                }
                if (reaped == 0)
                {
                    if (Clock::now() > deadline)
                    {
                        KillOwnChildren();
                        ::waitpid(-1, nullptr, 0);
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            m_link.reset();
        }

        std::vector<std::string> LogRecords() const
        {
            return Sim::LogRecords(Sim::LogFileOf((m_dir / "home" / c_logFolder).string(), m_host));
        }

    private:
        // The page's "connected to 127.0.0.1:<port> in <ms> ms" lines so far, from Chromium's log.
        std::vector<double> PageConnects() const
        {
            std::ifstream in(m_dir / "engine.log");
            std::vector<double> out;
            static const std::regex c_line(R"(connected to 127\.0\.0\.1:\d+ in (\d+) ms)");
            std::string line;
            while (std::getline(in, line))
            {
                std::smatch m;
                if (line.find("CONSOLE") != std::string::npos && std::regex_search(line, m, c_line))
                {
                    out.push_back(std::atof(m[1].str().c_str()));
                }
            }
            return out;
        }

        // Processes whose parent is this one (the engine's, handed to us as their subreaper).
        static void KillOwnChildren()
        {
            const std::string self = std::to_string(::getpid());
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/proc", ec))
            {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos)
                {
                    continue;
                }
                std::ifstream stat(entry.path() / "stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const std::size_t close = text.rfind(')');
                std::istringstream fields(close == std::string::npos ? std::string() : text.substr(close + 2));
                std::string state;
                std::string parent;
                fields >> state >> parent;
                if (parent == self)
                {
                    std::printf("an engine process did not end: %s killed\n", name.c_str());
                    ::kill(std::atoi(name.c_str()), SIGKILL);
                }
            }
        }

        const fs::path m_dir;
        const Options m_options;
        std::unique_ptr<LinkWatch> m_link;
        pid_t m_host = -1;
        int m_port = 0;
        std::int64_t m_nextId = 0;
    };

    std::vector<double> PageMs(const std::vector<Reconnect>& reconnects)
    {
        std::vector<double> out;
        for (const Reconnect& r : reconnects)
        {
            if (!r.lost && r.pageMs >= 0)
            {
                out.push_back(r.pageMs);
            }
        }
        return out;
    }

    std::string Describe(const std::vector<Reconnect>& reconnects)
    {
        std::string text;
        int lost = 0;
        for (const Reconnect& r : reconnects)
        {
            text += (text.empty() ? "" : ", ") +
                    (r.lost ? std::string("LOST") : r.pageMs < 0 ? std::string("?") : std::to_string(int(r.pageMs)));
            lost += r.lost ? 1 : 0;
        }
        const std::vector<double> ms = PageMs(reconnects);
        if (!ms.empty())
        {
            const BenchSupport::MinMedianMax m = BenchSupport::MinMedianMaxOf(ms);
            char spread[96];
            std::snprintf(spread, sizeof spread, "; min %.0f, median %.0f, max %.0f ms", m.m_min, m.m_median, m.m_max);
            text += spread;
        }
        if (lost != 0)
        {
            text += "; " + std::to_string(lost) + " lost";
        }
        return text;
    }

    LinkFigures RunLink(const std::string& self, const std::string& link, const Options& options, bool& ok)
    {
        LinkFigures f;
        f.link = link;
        const fs::path dir = BenchSupport::RunFolderPath("engine-storm-" + link);
        {
            Chain chain(dir, link == "shm", options);
            f.started = chain.Start();
            if (!f.started)
            {
                ok = false;
                return f;
            }
            std::printf("%s link: media host %d, the engine's WebSocket port %d\n", link.c_str(), chain.Host(),
                        chain.Port());
            const double quietCpu = BenchSupport::ProcessCpuMs(chain.Host());
            const auto quietStart = Clock::now();
            for (int i = 0; i < options.reconnects; ++i)
            {
                f.quiet.push_back(chain.ReconnectOnce());
            }
            f.quietCpuMsPerS = (BenchSupport::ProcessCpuMs(chain.Host()) - quietCpu) / (MsSince(quietStart) / 1000.0);
            std::printf("  quiet: reconnect to open (ms): %s; media host CPU %.1f ms/s\n", Describe(f.quiet).c_str(),
                        f.quietCpuMsPerS);
            std::fflush(stdout);
            for (const std::string& kind : options.storms)
            {
                StormFigures s;
                s.kind = kind;
                const bool other = kind == "other";
                if (other && ::geteuid() != 0)
                {
                    s.skipped = true;
                    s.why = "needs root to run the storm as uid 65534";
                    std::printf("  storm of another user: skipped (%s)\n", s.why.c_str());
                    f.storms.push_back(s);
                    continue;
                }
                const int downsBefore = chain.EngineDowns();
                Storm storm(self, chain.Port(), options.queued, other ? c_nobody : -1);
                const std::string ready = storm.ReadLine(60000);
                if (ready.rfind("ready ", 0) != 0)
                {
                    s.skipped = true;
                    s.why = "the storm did not start: " + (ready.empty() ? std::string("no word") : ready);
                    std::printf("  storm %s: %s\n", kind.c_str(), s.why.c_str());
                    storm.Stop();
                    f.storms.push_back(s);
                    ok = false;
                    continue;
                }
                const double cpu = BenchSupport::ProcessCpuMs(chain.Host());
                const auto start = Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                for (int i = 0; i < options.reconnects; ++i)
                {
                    s.reconnects.push_back(chain.ReconnectOnce());
                }
                s.cpuMs = BenchSupport::ProcessCpuMs(chain.Host()) - cpu;
                s.seconds = MsSince(start) / 1000.0;
                const long long total = storm.Stop();
                s.refused = total < 0 ? -1 : total - std::atoll(ready.c_str() + 6);
                s.engineDowns = chain.EngineDowns() - downsBefore;
                for (const Reconnect& r : s.reconnects)
                {
                    ok = ok && !r.lost;
                }
                const double each =
                    s.refused > 0 ? (s.cpuMs - f.quietCpuMsPerS * s.seconds) / static_cast<double>(s.refused) : 0;
                std::printf("  storm of %s (%d queued): reconnect to open (ms): %s; %lld refused in %.1f s (%.0f/s), "
                            "media host CPU %.0f ms, %.4f ms per refusal; engine reported gone %d times\n",
                            other ? "another user" : "this user", options.queued, Describe(s.reconnects).c_str(),
                            s.refused, s.seconds, s.refused > 0 ? static_cast<double>(s.refused) / s.seconds : 0.0,
                            s.cpuMs, each, s.engineDowns);
                std::fflush(stdout);
                f.storms.push_back(s);
                // The queue drains before the next storm.
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            if (options.verbose)
            {
                for (const std::string& record : chain.LogRecords())
                {
                    if (record.find("Peer") != std::string::npos || record.find("refused") != std::string::npos ||
                        record.find("Reconnection") != std::string::npos || record.find("WsState") != std::string::npos)
                    {
                        std::printf("  | %s\n", record.c_str());
                    }
                }
            }
        }
        std::error_code ignored;
        if (!options.keep)
        {
            fs::remove_all(dir, ignored);
        }
        else
        {
            std::printf("  run folder kept: %s\n", dir.c_str());
        }
        return f;
    }

    std::vector<std::string> Split(const std::string& text)
    {
        std::vector<std::string> out;
        std::stringstream in(text);
        std::string item;
        while (std::getline(in, item, ','))
        {
            if (!item.empty())
            {
                out.push_back(item);
            }
        }
        return out;
    }

    int Usage()
    {
        std::fprintf(stderr, "usage: EngineStorm_bench [--links shm,tcp] [--storms other,same] [--queued N] "
                             "[--reconnects N] [--mediahost FILE] [--verbose] [--keep]\n");
        return 2;
    }
}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--storm-child")
    {
        return StormMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]));
    }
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
        if (arg == "--links" && value)
            options.links = Split(argv[++i]);
        else if (arg == "--storms" && value)
            options.storms = Split(argv[++i]);
        else if (arg == "--queued" && value)
            options.queued = std::max(1, std::min(4090, std::atoi(argv[++i])));
        else if (arg == "--reconnects" && value)
            options.reconnects = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--mediahost" && value)
            options.mediahost = fs::absolute(argv[++i]).string();
        else if (arg == "--verbose")
            options.verbose = true;
        else if (arg == "--keep")
            options.keep = true;
        else
            return Usage();
    }
    for (const std::string& link : options.links)
    {
        if (link != "shm" && link != "tcp")
            return Usage();
    }
    for (const std::string& storm : options.storms)
    {
        if (storm != "other" && storm != "same")
            return Usage();
    }
    const char* chromium = std::getenv("OX_CHROMIUM");
    if ((chromium == nullptr || *chromium == '\0') && std::system("command -v chromium >/dev/null 2>&1") != 0)
    {
        std::printf("Chromium is not installed (Debian package chromium): no figures\n");
        return 77;
    }

    QCoreApplication app(argc, argv);
    BenchSupport::SetUpDriverProcess();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::printf("machine: %u cores, %zu processes, load average %s; storms of %d queued connections, %d reconnects "
                "each; media host %s\n",
                std::thread::hardware_concurrency(), BenchSupport::ProcessCount(), BenchSupport::LoadAverage().c_str(),
                options.queued, options.reconnects, options.mediahost.c_str());
    std::fflush(stdout);
    bool ok = true;
    std::vector<LinkFigures> all;
    for (const std::string& link : options.links)
    {
        all.push_back(RunLink(self, link, options, ok));
    }

    std::printf("\n%-4s | %-12s | %-50s | %9s | %12s\n", "link", "storm", "reconnect to open, ms (each run)",
                "refused/s", "CPU/refusal");
    std::printf("%s\n", std::string(100, '-').c_str());
    for (const LinkFigures& f : all)
    {
        std::printf("%-4s | %-12s | %-50s | %9s | %12s\n", f.link.c_str(), "none", Describe(f.quiet).c_str(), "", "");
        for (const StormFigures& s : f.storms)
        {
            const std::string name = s.kind == "other" ? "another user" : "this user";
            if (s.skipped)
            {
                std::printf("%-4s | %-12s | skipped: %s\n", f.link.c_str(), name.c_str(), s.why.c_str());
                continue;
            }
            char rate[32];
            char each[32];
            std::snprintf(rate, sizeof rate, "%.0f", s.refused > 0 ? static_cast<double>(s.refused) / s.seconds : 0.0);
            std::snprintf(each, sizeof each, "%.4f ms",
                          s.refused > 0 ? (s.cpuMs - f.quietCpuMsPerS * s.seconds) / static_cast<double>(s.refused) : 0.0);
            std::printf("%-4s | %-12s | %-50s | %9s | %12s\n", f.link.c_str(), name.c_str(),
                        Describe(s.reconnects).c_str(), rate, each);
            const std::vector<double> ms = PageMs(s.reconnects);
            const double worst = ms.empty() ? 1e9 : *std::max_element(ms.begin(), ms.end());
            const bool lost = ms.size() != s.reconnects.size();
            if (s.kind == "other")
            {
                std::printf("     aim: another user's storm, accepted within 1000 ms -> %s\n",
                            !lost && worst <= 1000 ? "met" : "MISSED");
            }
            else
            {
                std::printf("     aim: this user's storm, accepted within the grace (%d ms) -> %s\n", c_graceMs,
                            !lost && worst <= c_graceMs ? "met" : "MISSED");
            }
        }
    }
    std::printf("\nreconnect to open: the page's own time from its new WebSocket to the open event (its wait in "
                "the port's queue, the peer check and the handshake). refused/s: the storm's connections closed by "
                "the media host. CPU/refusal: the media host's CPU over the storm, less its quiet rate, per refused "
                "connection.\ncommand: %s\n",
                command.c_str());
    return ok ? 0 : 1;
}
