// The media host's relay in one process: a real Qt WebSocket client (the engine's part) sends "send"
// messages to the relay's WebSocket server; the relay manager tunnels each as a Data through an
// in-memory local link to a server-role tunnel peer (the hosted side's part), which sends the Data
// straight back; the relay turns it into a "recv" for the client. Beside it, in the same run and
// with the same client and texts, a bare Qt WebSocket echo server on loopback.
//
// Payloads of 100 B, 1 KiB (1024 bytes, deflated by the relay's default threshold) and 64 KiB, each
// as a JSON text that deflates well (kind 1) or hardly at all (kind 0), the engine's usual payload,
// and as plain text (kind 2), which the JSON protocol's data log cannot show as JSON.
//
//   RelayPipelined: one burst per iteration on the relay, then the same burst on the echo, at most
//     c_window messages unanswered; counters relay_msg_s, echo_msg_s and relay_to_echo, and the
//     process's CPU per round trip during each (relay_cpu_us, echo_cpu_us; the hosted side's
//     thread left out) and their difference (added_cpu_us: the relay's cost beyond a bare echo).
//   RelayLatency: one message in flight; each iteration one round trip through the relay and one
//     through the echo; counters p50/p99 of both and of the difference (the relay's added latency).
//   RelayLargeCpu: messages of 1 MiB and 4 MiB, one in flight; the CPU the media host's part of the
//     process spends per round trip (host_cpu_ms: every thread but the engine's client, the hosted
//     side and the benchmark's own), beside its pair, the deflate and the inflate of the same
//     payload alone on the benchmark's thread (deflate_ms, inflate_ms: what the relay must do in
//     any case), and their ratio (host_to_zlib).
//
// The hosted side runs on a thread of its own, as the link's far end does: its msgpack work (reading
// the relay's packet, writing the answer) is not charged to the relay's thread, and its answer
// reaches the relay as a posted delivery, as a real link's does. Both sides of the pair send with
// the same window (Client::Burst).
//
// Logging: the media host's default levels (those of an empty LogNodes option), written by the CSV
// formatter to a scrambled log file in a scratch folder, as the media host writes its file outside
// debug mode; the hosted side's node is silent, its records being another process's.
// RELAY_BENCH_LOG=off turns every level off, to show what the records cost; RELAY_BENCH_LOG=all
// admits every level; RELAY_BENCH_LOG_FILE=plain writes the plain CSV file of debug mode.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "BenchQtLoop.h"
#include <QWebSocket>
#include <QWebSocketServer>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "AppUtils/SetupLogFromConfig.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "PelionVdi/Common/Manager.h"
#include "PelionVdi/Common/WsTranspSrv.h"
#include "PelionVdi/Common/ZlipCompress.h"
#include "PelionVdi/tests/RelayLinkSupport.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "BenchSpread.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr std::size_t c_window = 64;
    constexpr std::size_t c_windowBytes = 1024 * 1024;

    // Payload kinds: the engine's payloads are JSON texts, deflating well or hardly at all; plain
    // text shows what a payload costs that is no JSON.
    enum PayloadKind
    {
        JsonIncompressible = 0,
        JsonCompressible = 1,
        PlainText = 2,
    };

    std::string Filler(std::size_t size, bool compressible)
    {
        std::string out;
        out.reserve(size);
        if (compressible)
        {
            while (out.size() < size)
            {
                out += "audio level 42, video 1280x720 at 30 fps; ";
            }
        }
        else
        {
            static const char c_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            std::uint32_t state = 2463534242u;
            while (out.size() < size)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                out += c_alphabet[state % 62];
            }
        }
        out.resize(size);
        return out;
    }

    // The "send" text whose "data" is a payload of exactly size UTF-8 bytes.
    QString SendText(std::size_t size, int kind)
    {
        std::string data;
        if (kind == PlainText)
        {
            data = Filler(size, true);
        }
        else
        {
            // {"k":"<filler>"}, its quotes escaped inside the "data" string.
            data = R"({\"k\":\")" + Filler(size - 8, kind == JsonCompressible) + R"(\"})";
        }
        return QString::fromStdString("{\"ver\":\"1.1\",\"type\":\"send\",\"id\":7,\"data\":\"" + data + "\"}");
    }

    using BenchSupport::QtLoopThread;

    double ClockSeconds(clockid_t clock)
    {
        struct timespec ts;
        ::clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    // The engine's part: one QWebSocket; counts every text it receives.
    class Client
    {
    public:
        explicit Client(int port)
        {
            m_loop.Run([this, port]() {
                ::pthread_getcpuclockid(::pthread_self(), &m_clock);
                m_sock = std::make_unique<QWebSocket>();
                QObject::connect(m_sock.get(), &QWebSocket::connected, [this]() {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_connected = true;
                    m_cond.notify_all();
                });
                QObject::connect(m_sock.get(), &QWebSocket::textMessageReceived, [this](const QString&) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_received;
                    m_cond.notify_all();
                });
                m_sock->open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
            });
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this]() { return m_connected; });
        }
        ~Client()
        {
            m_loop.Run([this]() { m_sock.reset(); });
        }

        void Send(const QString& text, std::size_t count)
        {
            m_loop.Post([this, text, count]() {
                for (std::size_t i = 0; i < count; ++i)
                {
                    m_sock->sendTextMessage(text);
                }
            });
        }

        std::uint64_t WaitFor(std::uint64_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [&]() { return m_received >= count; });
            return m_received;
        }

        std::uint64_t Received()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_received;
        }

        // count messages, at most c_window (and c_windowBytes) unanswered; returns the seconds taken.
        double Burst(const QString& text, std::size_t count)
        {
            const std::size_t bytes = static_cast<std::size_t>(text.size());
            const std::size_t window = std::max<std::size_t>(1, std::min(c_window, c_windowBytes / bytes));
            const std::uint64_t base = Received();
            const auto start = Clock::now();
            std::size_t sent = 0;
            while (sent < count)
            {
                const std::uint64_t got = WaitFor(base + (sent >= window ? sent - window + 1 : 0)) - base;
                const std::size_t room = static_cast<std::size_t>(got + window - sent);
                const std::size_t batch = std::min(room, count - sent);
                Send(text, batch);
                sent += batch;
            }
            WaitFor(base + count);
            return std::chrono::duration<double>(Clock::now() - start).count();
        }

        // CPU time of the client's thread so far.
        double CpuSeconds() const { return ClockSeconds(m_clock); }

        // One message and its answer; the round trip in microseconds.
        double RoundTrip(const QString& text)
        {
            const std::uint64_t base = Received();
            const auto start = Clock::now();
            Send(text, 1);
            WaitFor(base + 1);
            return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }

    private:
        QtLoopThread m_loop;
        std::unique_ptr<QWebSocket> m_sock;
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::uint64_t m_received = 0;
        bool m_connected = false;
        clockid_t m_clock = CLOCK_THREAD_CPUTIME_ID;
    };

    using BareEcho = BenchSupport::BareEchoServer;

    // The relay: WebSocket transport server, manager and in-memory link on a message thread; the
    // hosted side, on a thread of its own, echoes each Data back, and the answer reaches the relay
    // as a posted delivery, as a real link's does.
    class Relay
    {
    public:
        Relay()
            : m_thread("BenchRelay", Platform::Thread::NormalPriority, true, true, 0),
              m_hostedThread("BenchHosted", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "RelayBench"),
              m_peerLog(OxLogV2::RootNode(), "BenchHostedSide")
        {
            // The hosted side runs in another process on another machine: its records are not the
            // relay's cost.
            m_peerLog.SetLevel(0, true);
            iCore::MsgThreadFnBlocked(m_hostedThread, [this]() {
                ::pthread_getcpuclockid(::pthread_self(), &m_hostedClock);
                m_peer = std::make_unique<PelionVdiTest::HostedPeer>(m_peerLog, [this](const MbProtocol::Packet& packet) {
                    if (const boost::shared_ptr<PelionVdi::VirtChTunnel::Data> data =
                            packet.As<PelionVdi::VirtChTunnel::Data>())
                    {
                        const Utils::ByteArray back = m_peer->Packet(*data);
                        iCore::MsgThreadFn(m_thread, [this, back]() {
                            if (m_link != nullptr)
                            {
                                m_link->Deliver(back);
                            }
                        });
                    }
                });
            });
            iCore::MsgThreadFnBlocked(m_thread, [this]() {
                m_srv = std::make_unique<PelionVdi::Common::WsTranspSrv>(m_log, OxWebSock::WebSockSrvOptions(),
                                                                         PelionVdi::Common::PortSet(),
                                                                         PelionVdi::Common::WsTranspSrvSettings());
                m_sub = m_srv->Subscribe([this](const PelionVdi::Common::IWsTransp::Event& ev) {
                    if (const auto* listen = boost::get<PelionVdi::Common::IWsTransp::EvStartListening>(&ev))
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_port = listen->addr.Port();
                        m_cond.notify_all();
                    }
                });
                PelionVdi::Common::MngParams params(
                    false, m_log, *m_srv, PelionVdiTest::MemLinkFactory(&m_link, [this](const Utils::ByteArray& bytes) {
                        iCore::MsgThreadFn(m_hostedThread, [this, bytes]() { m_peer->Read(bytes); });
                    }));
                m_manager = std::make_unique<PelionVdi::Common::Manager>(params, PelionVdi::Common::MngSettings());
                m_link->SetState(MediaBridgeControl::TranspState::Connected);
            });
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this]() { return m_port > 0; });
        }

        ~Relay()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() {
                m_manager.reset();
                m_link = nullptr;
                m_sub.reset();
                m_srv.reset();
            });
            iCore::MsgThreadFnBlocked(m_hostedThread, [this]() { m_peer.reset(); });
            m_thread.BreakAndWait();
            m_hostedThread.BreakAndWait();
        }

        int Port() const { return m_port; }

        // CPU time of the hosted side's thread so far.
        double HostedCpuSeconds() const { return ClockSeconds(m_hostedClock); }

    private:
        iCore::MsgThread m_thread;
        iCore::MsgThread m_hostedThread;
        OxLogV2::Log m_log;
        OxLogV2::Log m_peerLog;
        std::unique_ptr<PelionVdi::Common::WsTranspSrv> m_srv;
        Utils::NotificationHandle m_sub;
        std::unique_ptr<PelionVdiTest::HostedPeer> m_peer;
        PelionVdiTest::MemLink* m_link = nullptr;
        std::unique_ptr<PelionVdi::Common::Manager> m_manager;
        std::mutex m_mutex;
        std::condition_variable m_cond;
        int m_port = 0;
        clockid_t m_hostedClock = CLOCK_THREAD_CPUTIME_ID;
    };

    // Everything of one run, made on first use and kept for all benchmarks.
    struct Rig
    {
        Rig() : relayClient(relay.Port()), echoClient(echo.Port())
        {
            // The relay's first text: "transport_state" once the engine is connected.
            relayClient.WaitFor(1);
        }

        Relay relay;
        BareEcho echo;
        Client relayClient;
        Client echoClient;
    };

    Rig& TheRig()
    {
        static Rig* const s_rig = new Rig();
        return *s_rig;
    }

    // User and system time of every thread of the process so far.
    double ProcessCpuSeconds()
    {
        struct rusage usage;
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    std::size_t BurstCount(std::size_t size) { return size >= 65536 ? 200 : 2000; }

    void RelayPipelined(benchmark::State& state)
    {
        Rig& rig = TheRig();
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const QString text = SendText(size, static_cast<int>(state.range(1)));
        const std::size_t count = BurstCount(size);
        rig.relayClient.Burst(text, count / 10);
        rig.echoClient.Burst(text, count / 10);
        double relaySeconds = 0;
        double echoSeconds = 0;
        double relayCpu = 0;
        double echoCpu = 0;
        for (auto _ : state)
        {
            const double cpu0 = ProcessCpuSeconds() - rig.relay.HostedCpuSeconds();
            const double relay = rig.relayClient.Burst(text, count);
            const double cpu1 = ProcessCpuSeconds() - rig.relay.HostedCpuSeconds();
            echoSeconds += rig.echoClient.Burst(text, count);
            echoCpu += ProcessCpuSeconds() - rig.relay.HostedCpuSeconds() - cpu1;
            relayCpu += cpu1 - cpu0;
            relaySeconds += relay;
            state.SetIterationTime(relay);
        }
        const double messages = static_cast<double>(state.iterations() * count);
        state.counters["relay_msg_s"] = messages / relaySeconds;
        state.counters["echo_msg_s"] = messages / echoSeconds;
        state.counters["relay_to_echo"] = echoSeconds / relaySeconds;
        // CPU of the whole process per round trip (the client's share is in both); the difference
        // is what the relay costs beyond a bare echo server.
        state.counters["relay_cpu_us"] = relayCpu * 1e6 / messages;
        state.counters["echo_cpu_us"] = echoCpu * 1e6 / messages;
        state.counters["added_cpu_us"] = (relayCpu - echoCpu) * 1e6 / messages;
        state.SetItemsProcessed(static_cast<int64_t>(messages));
    }

    using BenchSupport::Percentile;

    void RelayLatency(benchmark::State& state)
    {
        Rig& rig = TheRig();
        const QString text = SendText(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
        for (int i = 0; i < 50; ++i)
        {
            rig.relayClient.RoundTrip(text);
            rig.echoClient.RoundTrip(text);
        }
        std::vector<double> relay;
        std::vector<double> echo;
        for (auto _ : state)
        {
            relay.push_back(rig.relayClient.RoundTrip(text));
            echo.push_back(rig.echoClient.RoundTrip(text));
            state.SetIterationTime(relay.back() / 1e6);
        }
        state.counters["relay_p50_us"] = Percentile(relay, 0.5);
        state.counters["relay_p99_us"] = Percentile(relay, 0.99);
        state.counters["echo_p50_us"] = Percentile(echo, 0.5);
        state.counters["echo_p99_us"] = Percentile(echo, 0.99);
        state.counters["added_p50_us"] = Percentile(relay, 0.5) - Percentile(echo, 0.5);
        state.counters["added_p99_us"] = Percentile(relay, 0.99) - Percentile(echo, 0.99);
    }

    // The payload of a "send" text as the relay deflates it: the UTF-8 of its "data" string.
    std::string PayloadOf(const QString& text)
    {
        const std::string utf8 = text.toStdString();
        const std::string head = "\"data\":\"";
        const std::size_t from = utf8.find(head) + head.size();
        std::string data = utf8.substr(from, utf8.rfind('"') - from);
        std::string out;
        out.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
        {
            if (data[i] == '\\' && i + 1 < data.size())
            {
                ++i;
            }
            out += data[i];
        }
        return out;
    }

    void RelayLargeCpu(benchmark::State& state)
    {
        Rig& rig = TheRig();
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const QString text = SendText(size, static_cast<int>(state.range(1)));
        const std::string payload = PayloadOf(text);
        constexpr int c_perIteration = 5;
        rig.relayClient.RoundTrip(text);
        double hostCpu = 0;
        double deflateCpu = 0;
        double inflateCpu = 0;
        double wall = 0;
        for (auto _ : state)
        {
            const auto others = [&rig]() {
                return rig.relayClient.CpuSeconds() + rig.relay.HostedCpuSeconds() +
                       ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
            };
            const double cpu0 = ProcessCpuSeconds() - others();
            double seconds = 0;
            for (int i = 0; i < c_perIteration; ++i)
            {
                seconds += rig.relayClient.RoundTrip(text) / 1e6;
            }
            hostCpu += ProcessCpuSeconds() - others() - cpu0;
            wall += seconds;
            state.SetIterationTime(seconds);
            // The pair: what the relay must do to the same payload, on this thread.
            for (int i = 0; i < c_perIteration; ++i)
            {
                const double t0 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
                const Utils::ByteArray packed = PelionVdi::Common::ZlipCompress(payload.data(), payload.size());
                const double t1 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
                const Utils::ByteArray back = PelionVdi::Common::ZlipDecompress(packed);
                const double t2 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
                benchmark::DoNotOptimize(back.Size());
                deflateCpu += t1 - t0;
                inflateCpu += t2 - t1;
            }
        }
        const double trips = static_cast<double>(state.iterations() * c_perIteration);
        state.counters["host_cpu_ms"] = hostCpu * 1e3 / trips;
        state.counters["deflate_ms"] = deflateCpu * 1e3 / trips;
        state.counters["inflate_ms"] = inflateCpu * 1e3 / trips;
        state.counters["host_to_zlib"] = hostCpu / (deflateCpu + inflateCpu);
        state.counters["round_trip_ms"] = wall * 1e3 / trips;
    }

    void Sizes(benchmark::internal::Benchmark* b)
    {
        for (const int size : {100, 1024, 65536})
        {
            for (const int kind : {JsonCompressible, JsonIncompressible, PlainText})
            {
                b->Args({size, kind});
            }
        }
        // kind: 0 JSON incompressible, 1 JSON compressible, 2 plain text (compressible).
        b->ArgNames({"bytes", "kind"});
    }
}  // namespace

BENCHMARK(RelayPipelined)->Apply(Sizes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(RelayLatency)->Apply(Sizes)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
// kind: 0 JSON incompressible (as the chain's burst payloads), 1 JSON compressible.
BENCHMARK(RelayLargeCpu)
    ->ArgsProduct({{1024 * 1024, 4 * 1024 * 1024}, {JsonIncompressible, JsonCompressible}})
    ->ArgNames({"bytes", "kind"})
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);
    Utils::DelayInitHost::Inst().DoInit();
    OxLogV2::DeleteDefaultTmpFile();

    // The media host's file log: scrambled outside debug mode, every record of its default levels
    // written as it comes.
    const char* tmp = std::getenv("TMPDIR");
    const boost::filesystem::path dir =
        boost::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
        boost::filesystem::unique_path("relay-bench-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    const char* fileSwitch = std::getenv("RELAY_BENCH_LOG_FILE");
    const OxLogV2::FileOutputRes out = fileSwitch != nullptr && std::string(fileSwitch) == "plain"
                                           ? OxLogV2::CreateLogFileOutput(dir.wstring())
                                           : OxLogV2::CreateLogEncFileOutput(dir.wstring());
    OxLogV2::Instance().ChangeDirections([&out](OxLogV2::LogDirections& dirs) {
        dirs.Clear();
        dirs.Add("file", OxLogV2::CreateCsvFormatter(), out.m_device);
    });
    const char* logSwitch = std::getenv("RELAY_BENCH_LOG");
    const std::string logMode = logSwitch != nullptr ? logSwitch : "";
    if (logMode == "off")
    {
        OxLogV2::RootNode().SetLevel(0, true);
    }
    else if (logMode != "all")
    {
        OxLogV2::Instance().SetLogLevels(AppUtils::DefaultLogLevels(true));
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
    // The rig stays: its threads end with the process.
    std::_Exit(0);
}
