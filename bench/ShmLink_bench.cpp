// The shared-memory local link between two processes beside references doing the same work in the
// same run: this program is one end, a copy of itself started as the peer is the other and echoes
// every byte back.
//
// Pairs (same packets, same windows, same 16 KiB rings, a fresh buffer for every read on each side):
//   shm               the link as the system runs it: 50 ms poll period, wake-ups on both sides
//   shm_pollonly50ms  both sides polling only, at the running system's 50 ms (the older link)
//   ring_futex        a bare ring pair in shared memory: one thread per side moving bytes through
//                     the same rings, sleeping on the same futex words with the same wake rules,
//                     no message threads (the floor for the link's design)
//   tcp               a loopback TCP socket pair, one thread per side
// Throughput: a burst of packets with a bounded window of bytes in flight, timed until the last echo
// is back; MB/s counts the payload one way. Round trip: one packet out and back per sample; p50 and
// p99 of every sample of a round.
//
// --rounds N runs the whole set N times, pair after pair within each round (default 5); the summary
// after the table gives each figure's min, median and max over the rounds.
//
//     ShmLink_bench [--rounds N] [benchmark options, e.g. --benchmark_filter=shm/]
//     ShmLink_bench --peer-shm <segment name> <poll ms> <wake|poll>   (the peer; started by the bench)
//     ShmLink_bench --peer-ring <segment name>                         (the peer; started by the bench)
//     ShmLink_bench --peer-tcp                                         (the peer; prints its port)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

#include <QSharedMemory>
#include <QString>

#include "MediaBridgeControl/ShMemTransp.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "Platform/PlatformClock.h"
#include "QtSharedMemTransp/ShmSegment.h"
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
        ShmEcho(const std::string& name, int pollMs, bool wakeUps, std::promise<void>& ended)
            : m_log(OxLogV2::RootNode(), "ShmEcho"),
              m_ended(ended),
              m_transp(m_log, name, *this, false, Timings(pollMs, wakeUps))
        {
        }

        static ShMemTransp::Timings Timings(int pollMs, bool wakeUps)
        {
            ShMemTransp::Timings timings;
            timings.pollIntervalMs = pollMs;
            timings.wakeUps = wakeUps;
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

    int RunShmPeer(const std::string& name, int pollMs, bool wakeUps)
    {
        std::promise<void> ended;
        iCore::MsgThread thread("ShmEcho", Platform::Thread::NormalPriority, true, true, 0);
        ShmEcho* echo = nullptr;
        iCore::MsgThreadFnBlocked(thread, [&]() { echo = new ShmEcho(name, pollMs, wakeUps, ended); });
        std::puts("ready");
        std::fflush(stdout);
        ended.get_future().wait();
        iCore::MsgThreadFnBlocked(thread, [&]() { delete echo; });
        return 0;
    }

    // ---- The bare ring pair: the link's segment and ring code, one thread per side, no messages

    namespace Segment = QtSharedMemTransp::Segment;
    using QtSharedMemTransp::Buff;

    constexpr std::uint32_t c_ringBytes = ShMemTransp::c_ringBytes;

    // One side's two rings over a mapped segment (the server writes ring 1, the client ring 2).
    struct RingSide
    {
        RingSide(std::uint8_t* segment, bool server)
            : seg(segment),
              out(segment, server ? Segment::c_ring1At : Segment::Ring2At(c_ringBytes), c_ringBytes, Buff::Role::Writer),
              in(segment, server ? Segment::Ring2At(c_ringBytes) : Segment::c_ring1At, c_ringBytes, Buff::Role::Reader)
        {
        }

        // What fits of n bytes, waking a reader that may sleep; the count written.
        std::size_t WriteSome(const std::uint8_t* p, std::size_t n)
        {
            const std::uint32_t count =
                static_cast<std::uint32_t>(std::min<std::size_t>(n, out.BytesForWrite().value_or(0)));
            if (count > 0 && out.Write(p, count))
            {
                Segment::Wake(seg + out.OwnWordAt());
            }
            return count;
        }

        // All that waits, in a new buffer, waking a writer that may sleep.
        Utils::ByteArray ReadSome()
        {
            bool wakeWriter = false;
            Utils::ByteArray data = in.Read(in.BytesForRead().value_or(0), &wakeWriter);
            if (wakeWriter)
            {
                Segment::Wake(seg + in.OwnWordAt());
            }
            return data;
        }

        // Until bytes come in (or room, when waiting for it), at most 100 ms.
        void Sleep(bool forRoom)
        {
            if (forRoom)
            {
                Segment::WaitWhile(seg + out.PeerWordAt(), (out.OwnIndex() + 1) % c_ringBytes, 100);
            }
            else
            {
                Segment::WaitWhile(seg + in.PeerWordAt(), in.OwnIndex(), 100);
            }
        }

        std::uint8_t* seg;
        Buff out;
        Buff in;
    };

    // Echoes until the other side stores link state 2.
    int RunRingPeer(const std::string& name)
    {
        QSharedMemory mem(QString::fromStdString(name));
        if (!mem.attach())
        {
            return 1;
        }
        RingSide side(static_cast<std::uint8_t*>(mem.data()), false);
        std::puts("ready");
        std::fflush(stdout);
        std::deque<Utils::ByteArray> pending;
        std::size_t offset = 0;
        while (Segment::Load(side.seg + Segment::c_linkStateAt) != Segment::c_disconnected)
        {
            bool moved = false;
            Utils::ByteArray data = side.ReadSome();
            if (!data.IsEmpty())
            {
                pending.push_back(data);
                moved = true;
            }
            while (!pending.empty())
            {
                const Utils::ByteArray& first = pending.front();
                const std::size_t n = side.WriteSome(first.GetConstData() + offset, first.Size() - offset);
                if (n == 0)
                {
                    break;
                }
                moved = true;
                offset += n;
                if (offset == first.Size())
                {
                    pending.pop_front();
                    offset = 0;
                }
            }
            if (!moved)
            {
                side.Sleep(!pending.empty());
            }
        }
        mem.detach();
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

    // The counts of one burst under way, in bytes.
    struct Progress
    {
        explicit Progress(const Burst& b) : burst(b), total(b.size * b.count), window(b.size * b.window) {}

        bool Done() const { return received >= total; }
        bool MaySend() const { return sent < total && sent - received < window; }
        // Where the next bytes start in the packet, and how many the window lets go up to its end.
        std::size_t Offset() const { return sent % burst.size; }
        std::size_t Allowed() const { return std::min(burst.size - Offset(), window - (sent - received)); }

        const Burst burst;
        const std::size_t total;
        const std::size_t window;
        std::size_t sent = 0;
        std::size_t received = 0;
    };

    class ILink
    {
    public:
        virtual ~ILink() = default;
        // Seconds from the first send to the last byte echoed.
        virtual double Run(const Burst& burst) = 0;
    };

    std::string SegmentName(const char* what)
    {
        return std::string("RuDodUvAvo-bench-") + what + "-" + std::to_string(Platform::GetSystemTickCount()) + "-" +
               std::to_string(::getpid());
    }

    // The server end of a bare ring pair on the calling thread; the peer is the client.
    class RingLink : public ILink
    {
    public:
        RingLink() : m_sweep(SegmentName("ring")), m_mem(QString::fromStdString(m_sweep.Name()))
        {
            if (!m_mem.create(static_cast<int>(Segment::TotalSize(c_ringBytes, c_ringBytes))))
            {
                std::fprintf(stderr, "the ring segment could not be made\n");
                std::exit(1);
            }
            std::memset(m_mem.data(), 0, static_cast<std::size_t>(m_mem.size()));
            m_side = std::make_unique<RingSide>(static_cast<std::uint8_t*>(m_mem.data()), true);
            m_peer = std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{SelfPath(), "--peer-ring", m_sweep.Name()});
            if (m_peer->ReadLine(20000) != std::optional<std::string>("ready"))
            {
                std::fprintf(stderr, "the ring peer did not come up\n");
                std::exit(1);
            }
        }

        ~RingLink() override
        {
            Segment::Store(m_side->seg + Segment::c_linkStateAt, Segment::c_disconnected);
            Segment::Wake(m_side->seg + m_side->out.OwnWordAt());
            Segment::Wake(m_side->seg + m_side->in.OwnWordAt());
            m_peer->WaitExit(5000);
        }

        double Run(const Burst& burst) override
        {
            const std::vector<std::uint8_t> packet(burst.size, 0x5A);
            Progress p(burst);
            const Clock::time_point start = Clock::now();
            while (!p.Done())
            {
                bool moved = false;
                while (p.MaySend())
                {
                    const std::size_t n = m_side->WriteSome(packet.data() + p.Offset(), p.Allowed());
                    if (n == 0)
                    {
                        break;
                    }
                    p.sent += n;
                    moved = true;
                }
                const Utils::ByteArray echoed = m_side->ReadSome();
                p.received += echoed.Size();
                if (!moved && echoed.IsEmpty())
                {
                    // Room comes with the echo of what the peer took: only bytes are waited for.
                    m_side->Sleep(false);
                }
            }
            return Seconds(start);
        }

    private:
        TestSupport::SharedSegmentSweep m_sweep;
        QSharedMemory m_mem;
        std::unique_ptr<RingSide> m_side;
        std::unique_ptr<TestSupport::ChildProcess> m_peer;
    };

    // The server end of a shared-memory link, on a message thread of its own; the peer is the client.
    class ShmLink : public ILink, public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        ShmLink(int pollMs, bool wakeUps)
            : m_thread("ShmBench", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "ShmBench"),
              m_sweep(SegmentName("link"))
        {
            std::future<void> connected = m_connected.get_future();
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                m_transp = std::make_unique<ShMemTransp>(m_log, m_sweep.Name(), *this, true,
                                                         ShmEcho::Timings(pollMs, wakeUps));
            });
            m_peer = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
                SelfPath(), "--peer-shm", m_sweep.Name(), std::to_string(pollMs), wakeUps ? "wake" : "poll"});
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
            Progress p(burst);
            const Clock::time_point start = Clock::now();
            while (!p.Done())
            {
                const bool canSend = p.MaySend();
                pollfd pfd{m_fd, static_cast<short>(POLLIN | (canSend ? POLLOUT : 0)), 0};
                ::poll(&pfd, 1, 1000);
                if (canSend && (pfd.revents & POLLOUT) != 0)
                {
                    // Up to the window, packet by packet (a packet may go out in pieces).
                    const ssize_t w = ::write(m_fd, packet.data() + p.Offset(), p.Allowed());
                    if (w > 0)
                    {
                        p.sent += static_cast<std::size_t>(w);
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
                        p.received += static_cast<std::size_t>(r);
                    }
                }
            }
            return Seconds(start);
        }

    private:
        TestSupport::ChildProcess m_peer;
        int m_fd = -1;
    };

    // The pairs, in the order each round runs them.
    enum class Kind
    {
        Shm,
        Ring,
        Tcp,
        ShmPollOnly,
    };

    struct Pair
    {
        const char* name;
        Kind kind;
        // Bounds the run time of the slow configuration.
        int samplesScale;  // percent of the full sample counts
    };

    const Pair c_pairs[] = {
        {"shm", Kind::Shm, 100},
        {"ring_futex", Kind::Ring, 100},
        {"tcp", Kind::Tcp, 100},
        {"shm_pollonly50ms", Kind::ShmPollOnly, 1},
    };

    // One link per pair, made on first use and kept for the whole run.
    std::map<Kind, std::unique_ptr<ILink>> g_links;

    ILink& LinkFor(Kind kind)
    {
        std::unique_ptr<ILink>& link = g_links[kind];
        if (!link)
        {
            switch (kind)
            {
            case Kind::Shm:
                link = std::make_unique<ShmLink>(50, true);
                break;
            case Kind::ShmPollOnly:
                link = std::make_unique<ShmLink>(50, false);
                break;
            case Kind::Ring:
                link = std::make_unique<RingLink>();
                break;
            case Kind::Tcp:
                link = std::make_unique<TcpLink>();
                break;
            }
        }
        return *link;
    }

    void BM_Throughput(benchmark::State& state, Kind kind, Burst burst)
    {
        ILink& link = LinkFor(kind);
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

    // The sample at fraction q of the sorted samples (nearest rank).
    double Quantile(std::vector<double> samples, double q)
    {
        std::sort(samples.begin(), samples.end());
        const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
        return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
    }

    void BM_RoundTrip(benchmark::State& state, Kind kind, std::size_t size)
    {
        ILink& link = LinkFor(kind);
        std::vector<double> samples;
        for (auto _ : state)
        {
            const double s = link.Run(Burst{size, 1, 1});
            state.SetIterationTime(s);
            samples.push_back(s);
        }
        state.counters["p50_ms"] = Quantile(samples, 0.50) * 1000;
        state.counters["p99_ms"] = Quantile(samples, 0.99) * 1000;
    }

    // Keeps every round's figures for the summary printed at the end.
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const Run& run : runs)
            {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/round:"));
                for (const char* counter : {"MB/s", "p50_ms", "p99_ms"})
                {
                    const auto it = run.counters.find(counter);
                    if (it != run.counters.end())
                    {
                        m_figures[name + " " + counter].push_back(it->second.value);
                    }
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }

        void PrintSummary() const
        {
            std::printf("\n%-44s %5s %10s %10s %10s\n", "figure (over the rounds)", "runs", "min", "median", "max");
            for (const auto& figure : m_figures)
            {
                std::vector<double> v = figure.second;
                std::sort(v.begin(), v.end());
                std::printf("%-44s %5zu %10.3f %10.3f %10.3f\n", figure.first.c_str(), v.size(), v.front(),
                            v[v.size() / 2], v.back());
            }
        }

    private:
        std::map<std::string, std::vector<double>> m_figures;
    };

    void Register(int rounds)
    {
        struct Shape
        {
            bool roundTrip;
            Burst burst;  // a round trip: one packet of burst.size
            int samples;
        };
        // 1 KiB packets 16 in flight; 64 KiB packets 4 in flight (256 KiB, within the 4 MiB bound).
        const Shape shapes[] = {
            {true, {1024, 1, 1}, 1000},
            {true, {64 * 1024, 1, 1}, 300},
            {false, {1024, 256, 16}, 40},
            {false, {64 * 1024, 16, 4}, 20},
        };
        for (int round = 1; round <= rounds; ++round)
        {
            for (const Shape& shape : shapes)
            {
                for (const Pair& pair : c_pairs)
                {
                    const std::string name = std::string(shape.roundTrip ? "RoundTrip/" : "Throughput/") +
                                             std::to_string(shape.burst.size / 1024) + "KiB/" + pair.name +
                                             "/round:" + std::to_string(round);
                    const int samples = std::max(shape.roundTrip ? 4 : 1, shape.samples * pair.samplesScale / 100);
                    benchmark::internal::Benchmark* b =
                        shape.roundTrip ? benchmark::RegisterBenchmark(name.c_str(), BM_RoundTrip, pair.kind, shape.burst.size)
                                        : benchmark::RegisterBenchmark(name.c_str(), BM_Throughput, pair.kind, shape.burst);
                    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(samples);
                }
            }
        }
    }
}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--peer-shm") == 0)
    {
        Utils::DelayInitHost::Inst().DoInit();
        OxLogV2::DeleteDefaultTmpFile();
        return RunShmPeer(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "wake") == 0);
    }
    if (argc == 3 && std::strcmp(argv[1], "--peer-ring") == 0)
    {
        return RunRingPeer(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--peer-tcp") == 0)
    {
        return RunTcpPeer();
    }
    int rounds = 5;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
        {
            rounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Utils::DelayInitHost::Inst().DoInit();
    OxLogV2::DeleteDefaultTmpFile();
    Register(rounds);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_links.clear();
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
