// The shared-memory local link between two processes beside a loopback TCP socket pair doing the same
// work in the same run: this program is one end, a copy of itself started as the peer is the other
// and echoes every byte back. Throughput: a burst of packets with a bounded window of bytes in
// flight (well within the link's send-queue bound on both sides), timed until the last echo is back;
// MB/s counts the payload one way. Round trip: one packet out and back per iteration.
//
// The link polls its rings: bytes wait for the reader's next poll, and one poll moves at most a ring
// (16383 bytes) per direction. The running system's 50 ms period is measured, and beside it 1 ms,
// which only the timing changes (the segment format is the same). After the table a summary lists
// MB/s and round-trip milliseconds side by side.
//
//     ShmLink_bench [benchmark options]
//     ShmLink_bench --peer-shm <segment name> <poll ms>   (the peer; started by the benchmark)
//     ShmLink_bench --peer-tcp                             (the peer; prints its port)

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "MediaBridgeControl/ShMemTransp.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "Platform/PlatformClock.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    using MediaBridgeControl::ShMemTransp;
    using MediaBridgeControl::TranspState;

    std::string SelfPath()
    {
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
        return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    }

    double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

    // ---- The peer processes

    // Echoes on a message thread until its link ends.
    class ShmEcho : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        ShmEcho(const std::string& name, int pollMs, std::promise<void>& ended)
            : m_log(OxLogV2::RootNode(), "ShmEcho"), m_ended(ended), m_transp(m_log, name, *this, false, Timings(pollMs))
        {
        }

        static ShMemTransp::Timings Timings(int pollMs)
        {
            ShMemTransp::Timings timings;
            timings.pollIntervalMs = pollMs;
            return timings;
        }

        void OnStateChanged() override
        {
            if (m_transp.GetState().state != TranspState::Connected && !m_done)
            {
                m_done = true;
                m_ended.set_value();
            }
        }

        void OnRecvData(const Utils::ByteArray& data) override { m_transp.SendData(data); }

    private:
        OxLogV2::Log m_log;
        std::promise<void>& m_ended;
        bool m_done = false;
        ShMemTransp m_transp;
    };

    int RunShmPeer(const std::string& name, int pollMs)
    {
        std::promise<void> ended;
        iCore::MsgThread thread("ShmEcho", Platform::Thread::NormalPriority, true, true, 0);
        ShmEcho* echo = nullptr;
        iCore::MsgThreadFnBlocked(thread, [&]() { echo = new ShmEcho(name, pollMs, ended); });
        std::puts("ready");
        std::fflush(stdout);
        ended.get_future().wait();
        iCore::MsgThreadFnBlocked(thread, [&]() { delete echo; });
        return 0;
    }

    bool WriteAll(int fd, const char* p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR)
            {
                continue;
            }
            if (w <= 0)
            {
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    int RunTcpPeer()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        {
            return 1;
        }
        std::printf("%d\n", ntohs(addr.sin_port));
        std::fflush(stdout);
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (fd < 0)
        {
            return 1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buffer(256 * 1024);
        for (;;)
        {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0 || !WriteAll(fd, buffer.data(), static_cast<std::size_t>(n)))
            {
                break;
            }
        }
        ::close(fd);
        return 0;
    }

    // ---- This side

    // The work of one iteration: `count` packets of `size` bytes, at most `window` of them in flight.
    struct Burst
    {
        std::size_t size;
        std::size_t count;
        std::size_t window;
    };

    class ILink
    {
    public:
        virtual ~ILink() = default;
        // Seconds from the first send to the last byte echoed.
        virtual double Run(const Burst& burst) = 0;
    };

    // The server end of a shared-memory link, on a message thread of its own; the peer is the client.
    class ShmLink : public ILink, public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        explicit ShmLink(int pollMs)
            : m_thread("ShmBench", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "ShmBench"),
              m_sweep("RuDodUvAvo" + std::to_string(Platform::GetSystemTickCount()) + "-" + std::to_string(::getpid()))
        {
            std::future<void> connected = m_connected.get_future();
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                m_transp = std::make_unique<ShMemTransp>(m_log, m_sweep.Name(), *this, true, ShmEcho::Timings(pollMs));
            });
            m_peer = std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{SelfPath(), "--peer-shm", m_sweep.Name(), std::to_string(pollMs)});
            if (m_peer->ReadLine(20000) != std::optional<std::string>("ready") ||
                connected.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            {
                std::fprintf(stderr, "the shared-memory peer did not come up\n");
                std::exit(1);
            }
        }

        ~ShmLink() override
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_transp.reset(); });
            m_peer->WaitExit(5000);  // it ends when it sees the link go; killed otherwise
        }

        double Run(const Burst& burst) override
        {
            std::promise<void> done;
            std::future<void> finished = done.get_future();
            const Clock::time_point start = Clock::now();
            iCore::MsgThreadFn(m_thread, [this, burst, &done]() {
                m_burst = burst;
                m_packet = Utils::ByteArray(burst.size, 0x5A);
                m_sent = 0;
                m_received = 0;
                m_done = &done;
                SendMore();
            });
            finished.wait();
            return Seconds(start);
        }

        void OnStateChanged() override
        {
            const TranspState state = m_transp->GetState().state;
            if (state == TranspState::Connected && !m_wasConnected)
            {
                m_wasConnected = true;
                m_connected.set_value();
            }
            else if (state != TranspState::Connected)
            {
                std::fprintf(stderr, "the shared-memory link ended: %ls\n", m_transp->GetState().ToString().c_str());
                std::exit(1);
            }
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            m_received += data.Size();
            SendMore();
            if (m_received == m_burst.size * m_burst.count && m_done != nullptr)
            {
                std::promise<void>* done = m_done;
                m_done = nullptr;
                done->set_value();
            }
        }

    private:
        void SendMore()
        {
            while (m_sent < m_burst.count && m_sent * m_burst.size - m_received < m_burst.window * m_burst.size)
            {
                m_transp->SendData(m_packet);
                ++m_sent;
            }
        }

        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        TestSupport::SharedSegmentSweep m_sweep;
        std::promise<void> m_connected;
        bool m_wasConnected = false;
        std::unique_ptr<ShMemTransp> m_transp;
        std::unique_ptr<TestSupport::ChildProcess> m_peer;
        // On the thread.
        Burst m_burst{0, 0, 0};
        Utils::ByteArray m_packet;
        std::size_t m_sent = 0;
        std::size_t m_received = 0;
        std::promise<void>* m_done = nullptr;
    };

    // A loopback TCP connection to the peer, driven by one thread with poll.
    class TcpLink : public ILink
    {
    public:
        TcpLink() : m_peer(std::vector<std::string>{SelfPath(), "--peer-tcp"})
        {
            const std::optional<std::string> port = m_peer.ReadLine(20000);
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(port ? std::atoi(port->c_str()) : 0));
            if (!port || m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            {
                std::fprintf(stderr, "the TCP peer did not come up\n");
                std::exit(1);
            }
            const int one = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        }

        ~TcpLink() override
        {
            ::close(m_fd);
            m_peer.WaitExit(5000);
        }

        double Run(const Burst& burst) override
        {
            const std::vector<char> packet(burst.size, 0x5A);
            std::vector<char> in(256 * 1024);
            const std::size_t total = burst.size * burst.count;
            const std::size_t window = burst.size * burst.window;
            std::size_t sent = 0;
            std::size_t received = 0;
            const Clock::time_point start = Clock::now();
            while (received < total)
            {
                const bool canSend = sent < total && sent - received < window;
                pollfd pfd{m_fd, static_cast<short>(POLLIN | (canSend ? POLLOUT : 0)), 0};
                ::poll(&pfd, 1, 1000);
                if (canSend && (pfd.revents & POLLOUT) != 0)
                {
                    // Up to the window, packet by packet (a packet may go out in pieces).
                    const std::size_t offset = sent % burst.size;
                    const std::size_t n = std::min(burst.size - offset, window - (sent - received));
                    const ssize_t w = ::write(m_fd, packet.data() + offset, n);
                    if (w > 0)
                    {
                        sent += static_cast<std::size_t>(w);
                    }
                }
                if ((pfd.revents & POLLIN) != 0)
                {
                    const ssize_t r = ::read(m_fd, in.data(), in.size());
                    if (r <= 0 && errno != EAGAIN && errno != EINTR)
                    {
                        std::fprintf(stderr, "the TCP peer went away\n");
                        std::exit(1);
                    }
                    if (r > 0)
                    {
                        received += static_cast<std::size_t>(r);
                    }
                }
            }
            return Seconds(start);
        }

    private:
        TestSupport::ChildProcess m_peer;
        int m_fd = -1;
    };

    // One link per transport and poll period, made on first use and kept for the whole run.
    std::map<std::string, std::unique_ptr<ILink>> g_links;

    ILink& LinkFor(int pollMs)
    {
        const std::string key = pollMs == 0 ? "tcp" : "shm" + std::to_string(pollMs);
        std::unique_ptr<ILink>& link = g_links[key];
        if (!link)
        {
            link = pollMs == 0 ? std::unique_ptr<ILink>(new TcpLink()) : std::unique_ptr<ILink>(new ShmLink(pollMs));
        }
        return *link;
    }

    // pollMs 0: TCP.
    void BM_Throughput(benchmark::State& state, int pollMs, Burst burst)
    {
        ILink& link = LinkFor(pollMs);
        double seconds = 0;
        for (auto _ : state)
        {
            const double s = link.Run(burst);
            state.SetIterationTime(s);
            seconds += s;
        }
        const double bytes = static_cast<double>(burst.size * burst.count) * static_cast<double>(state.iterations());
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
        state.counters["MB/s"] = bytes / seconds / 1e6;
    }

    void BM_RoundTrip(benchmark::State& state, int pollMs, std::size_t size)
    {
        ILink& link = LinkFor(pollMs);
        double seconds = 0;
        for (auto _ : state)
        {
            const double s = link.Run(Burst{size, 1, 1});
            state.SetIterationTime(s);
            seconds += s;
        }
        state.counters["rtt_ms"] = seconds * 1000 / static_cast<double>(state.iterations());
    }

    // Keeps every run's figures for the summary printed at the end.
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const Run& run : runs)
            {
                for (const char* counter : {"MB/s", "rtt_ms"})
                {
                    const auto it = run.counters.find(counter);
                    if (it != run.counters.end())
                    {
                        m_rows.push_back({run.benchmark_name(), counter, it->second.value});
                    }
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }

        void PrintSummary() const
        {
            std::printf("\n%-52s %12s\n", "run", "figure");
            for (const Row& row : m_rows)
            {
                std::printf("%-52s %9.3f %s\n", row.name.c_str(), row.value, row.counter.c_str());
            }
        }

    private:
        struct Row
        {
            std::string name;
            std::string counter;
            double value;
        };
        std::vector<Row> m_rows;
    };

    void Register()
    {
        struct Transport
        {
            const char* name;
            int pollMs;
            int throughputIterations;  // bounds the run time of the slow configurations
            int roundTripIterations;
        };
        const Transport transports[] = {{"shm_poll50ms", 50, 3, 10}, {"shm_poll1ms", 1, 10, 50}, {"tcp", 0, 50, 500}};
        // 1 KiB packets 16 in flight; 64 KiB packets 4 in flight (256 KiB, within the 4 MiB bound).
        const Burst bursts[] = {{1024, 256, 16}, {64 * 1024, 16, 4}};
        for (const Transport& t : transports)
        {
            for (const Burst& b : bursts)
            {
                const std::string name = std::string("Throughput/") + t.name + "/" + std::to_string(b.size / 1024) + "KiB";
                benchmark::RegisterBenchmark(name.c_str(), BM_Throughput, t.pollMs, b)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(t.throughputIterations);
            }
            for (const std::size_t size : {std::size_t(1024), std::size_t(64 * 1024)})
            {
                const std::string name = std::string("RoundTrip/") + t.name + "/" + std::to_string(size / 1024) + "KiB";
                benchmark::RegisterBenchmark(name.c_str(), BM_RoundTrip, t.pollMs, size)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(t.roundTripIterations);
            }
        }
    }
}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--peer-shm") == 0 && argc == 4)
    {
        Utils::DelayInitHost::Inst().DoInit();
        OxLogV2::DeleteDefaultTmpFile();
        return RunShmPeer(argv[2], std::atoi(argv[3]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "--peer-tcp") == 0)
    {
        return RunTcpPeer();
    }
    benchmark::Initialize(&argc, argv);
    Utils::DelayInitHost::Inst().DoInit();
    OxLogV2::DeleteDefaultTmpFile();
    Register();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_links.clear();
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
