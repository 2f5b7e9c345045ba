// The TCP local link (client and server transports) beside a plain boost.asio echo over loopback,
// side by side in one run.
//
// Both pairs do the same work on the same layout of threads. A client on a thread of its own sends
// messages of one size, keeps at most a window of them unanswered and times each one's echo; an
// echo on another thread writes back every byte it reads, reading on while it writes. Nothing is
// driven by blocking calls: the bench thread starts a phase on the client's thread and waits for its
// end. The link's client and echo are its transports' owners on two message threads; its sockets
// run on the process's network thread, which is the link's design and part of what is measured.
// The asio pair runs each end on an io_context{1} of its own thread, writes a window's messages
// in one gathered write and reads into 64 KiB, as the link does.
//
// Phases, per size (1 KiB, 64 KiB):
// - windowed: at most 128 KiB unanswered (128 messages of 1 KiB, 2 of 64 KiB); MB/s counts the
//   payload one way, p50/p99 the round trip of each message (queueing in the window included).
// - one in flight: each message sent once the echo of the one before is back; p50/p99.
// Beside the times, the process's CPU time and voluntary context switches (all threads, from
// getrusage) per message: the pairs never run at once, so each phase's count is its pair's own.
// Runs interleave the pairs (link then asio, then asio then link, ...); every figure is printed as
// min / median / max over the runs, and the ratio link / asio taken within each run likewise.
//
//     TcpLink_bench [--runs N] [--scale F] [--only TEXT]
//
// --runs: 7 by default (at least 1). --scale multiplies the messages of every phase (1 by default).
// --only keeps the phases whose name holds TEXT ("1 KiB one", "64 KiB"), for a profile of one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/time.h>

#include <boost/asio.hpp>

#include "MediaBridgeControl/TcpTransp.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "BenchSpread.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr std::size_t c_windowBytes = 128 * 1024;
    constexpr std::size_t c_readBytes = 64 * 1024;

    // ---- One phase, on the client's thread ---------------------------------------------------

    struct PhaseFigures
    {
        double m_mbPerSec = 0;
        double m_p50Us = 0;
        double m_p99Us = 0;
        double m_cpuUsPerMessage = 0;
        double m_switchesPerMessage = 0;
    };

    // The process's CPU time and voluntary context switches so far.
    struct Usage
    {
        double m_cpuUs;
        double m_switches;

        static Usage Now()
        {
            rusage ru{};
            ::getrusage(RUSAGE_SELF, &ru);
            const auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
            return Usage{us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw)};
        }
    };

    // Runs one phase of a pair and adds the resources it took.
    template <class Pair>
    PhaseFigures Measure(Pair& pair, std::size_t size, std::size_t count, std::size_t window)
    {
        const Usage before = Usage::Now();
        PhaseFigures figures = pair.Run(size, count, window);
        const Usage after = Usage::Now();
        figures.m_cpuUsPerMessage = (after.m_cpuUs - before.m_cpuUs) / static_cast<double>(count);
        figures.m_switchesPerMessage = (after.m_switches - before.m_switches) / static_cast<double>(count);
        return figures;
    }

    using BenchSupport::Percentile;

    // Counts messages out and echoed bytes back; a message is answered once all bytes up to its end
    // came back (the stream keeps the order).
    class Phase
    {
    public:
        Phase(std::size_t size, std::size_t count, std::size_t window)
            : m_size(size), m_count(count), m_window(window)
        {
            m_sentAt.reserve(count);
            m_rttUs.reserve(count);
        }

        void Begin() { m_begin = Clock::now(); }

        // Messages that may go now.
        std::size_t Room() const
        {
            const std::size_t unanswered = m_sentAt.size() - m_rttUs.size();
            return std::min(m_window - unanswered, m_count - m_sentAt.size());
        }

        void Sent(std::size_t messages)
        {
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < messages; ++i)
            {
                m_sentAt.push_back(now);
            }
        }

        // True once the last echo is back.
        bool Received(std::size_t bytes)
        {
            m_received += bytes;
            const Clock::time_point now = Clock::now();
            while (m_rttUs.size() < m_received / m_size)
            {
                m_rttUs.push_back(std::chrono::duration<double, std::micro>(now - m_sentAt[m_rttUs.size()]).count());
            }
            if (m_rttUs.size() < m_count)
            {
                return false;
            }
            const double seconds = std::chrono::duration<double>(now - m_begin).count();
            m_figures.m_mbPerSec = static_cast<double>(m_count * m_size) / seconds / 1e6;
            m_figures.m_p50Us = Percentile(m_rttUs, 0.50);
            m_figures.m_p99Us = Percentile(m_rttUs, 0.99);
            m_done.set_value();
            return true;
        }

        PhaseFigures Wait()
        {
            m_done.get_future().wait();
            return m_figures;
        }

    private:
        const std::size_t m_size;
        const std::size_t m_count;
        const std::size_t m_window;
        Clock::time_point m_begin;
        std::vector<Clock::time_point> m_sentAt;
        std::vector<double> m_rttUs;
        std::size_t m_received = 0;
        PhaseFigures m_figures;
        std::promise<void> m_done;
    };

    // ---- The local link ---------------------------------------------------------------------

    class LinkEcho : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        MediaBridgeControl::IMbcTransp* transp = nullptr;
        void OnStateChanged() override {}
        void OnRecvData(const Utils::ByteArray& data) override { transp->SendData(data); }
    };

    class LinkClient : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        MediaBridgeControl::IMbcTransp* transp = nullptr;
        std::promise<void> connected;

        // On the client's thread.
        void Start(const std::shared_ptr<Phase>& phase, const Utils::ByteArray& message)
        {
            m_phase = phase;
            m_message = message;
            phase->Begin();
            Pump();
        }

        void OnStateChanged() override
        {
            if (!m_connected && transp->GetState().state == MediaBridgeControl::TranspState::Connected)
            {
                m_connected = true;
                connected.set_value();
            }
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            if (m_phase != nullptr && !m_phase->Received(data.Size()))
            {
                Pump();
            }
        }

    private:
        void Pump()
        {
            const std::size_t room = m_phase->Room();
            for (std::size_t i = 0; i < room; ++i)
            {
                transp->SendData(m_message);
            }
            m_phase->Sent(room);
        }

        bool m_connected = false;
        std::shared_ptr<Phase> m_phase;
        Utils::ByteArray m_message;
    };

    class Link
    {
    public:
        Link()
            : m_serverThread("BenchSrv", Platform::Thread::NormalPriority, true, true, 0),
              m_clientThread("BenchCli", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "Bench")
        {
            OxNet::HostAddr bound;
            iCore::MsgThreadFnBlocked(m_serverThread, [&]() {
                m_server = MediaBridgeControl::CreateTcpServerTransp(m_log, 0, m_echo, &bound, nullptr);
                m_echo.transp = m_server.get();
            });
            iCore::MsgThreadFnBlocked(m_clientThread, [&]() {
                m_client = MediaBridgeControl::CreateTcpClientTransp(m_log, bound, m_driver);
                m_driver.transp = m_client.get();
            });
            m_driver.connected.get_future().wait();
        }

        ~Link()
        {
            iCore::MsgThreadFnBlocked(m_clientThread, [&]() { m_client.reset(); });
            iCore::MsgThreadFnBlocked(m_serverThread, [&]() { m_server.reset(); });
        }

        PhaseFigures Run(std::size_t size, std::size_t count, std::size_t window)
        {
            const auto phase = std::make_shared<Phase>(size, count, window);
            const Utils::ByteArray message(size, 0x42);
            iCore::MsgThreadFn(m_clientThread, [this, phase, message]() { m_driver.Start(phase, message); });
            return phase->Wait();
        }

    private:
        iCore::MsgThread m_serverThread;
        iCore::MsgThread m_clientThread;
        OxLogV2::Log m_log;
        LinkEcho m_echo;
        LinkClient m_driver;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_server;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_client;
    };

    // ---- Plain asio -------------------------------------------------------------------------

    using boost::asio::ip::tcp;

    // Reads on while its writes are in flight: what came meanwhile goes out in the next write.
    class AsioEchoPeer
    {
    public:
        explicit AsioEchoPeer(tcp::socket socket) : m_socket(std::move(socket)) { Read(); }

    private:
        void Read()
        {
            m_socket.async_read_some(boost::asio::buffer(m_in), [this](const boost::system::error_code& ec, std::size_t n) {
                if (ec)
                {
                    return;
                }
                m_pending.append(m_in.data(), n);
                Write();
                Read();
            });
        }

        void Write()
        {
            if (m_writing || m_pending.empty())
            {
                return;
            }
            m_writing = true;
            m_out.swap(m_pending);
            m_pending.clear();
            boost::asio::async_write(m_socket, boost::asio::buffer(m_out),
                                     [this](const boost::system::error_code& ec, std::size_t) {
                                         m_writing = false;
                                         if (!ec)
                                         {
                                             Write();
                                         }
                                     });
        }

        tcp::socket m_socket;
        std::array<char, c_readBytes> m_in{};
        std::string m_pending;
        std::string m_out;
        bool m_writing = false;
    };

    class AsioClient
    {
    public:
        explicit AsioClient(tcp::socket socket) : m_socket(std::move(socket)) {}

        // On the client's thread.
        void Start(const std::shared_ptr<Phase>& phase, std::size_t size)
        {
            m_phase = phase;
            m_message.assign(size, 'B');
            phase->Begin();
            Pump();
            Read();
        }

    private:
        void Pump()
        {
            const std::size_t room = m_phase->Room();
            m_unwritten += room;
            m_phase->Sent(room);
            Write();
        }

        void Write()
        {
            if (m_writing || m_unwritten == 0)
            {
                return;
            }
            m_writing = true;
            m_out.assign(m_unwritten, boost::asio::buffer(m_message));
            m_unwritten = 0;
            boost::asio::async_write(m_socket, m_out, [this](const boost::system::error_code& ec, std::size_t) {
                m_writing = false;
                if (!ec)
                {
                    Write();
                }
            });
        }

        void Read()
        {
            m_socket.async_read_some(boost::asio::buffer(m_in), [this](const boost::system::error_code& ec, std::size_t n) {
                if (ec || m_phase->Received(n))
                {
                    return;
                }
                Pump();
                Read();
            });
        }

        tcp::socket m_socket;
        std::shared_ptr<Phase> m_phase;
        std::string m_message;
        std::vector<boost::asio::const_buffer> m_out;
        std::size_t m_unwritten = 0;
        bool m_writing = false;
        std::array<char, c_readBytes> m_in{};
    };

    class AsioPair
    {
    public:
        AsioPair() : m_clientIo(1), m_echoIo(1)
        {
            tcp::acceptor acceptor(m_echoIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
            tcp::socket client(m_clientIo);
            client.connect(acceptor.local_endpoint());
            client.set_option(tcp::no_delay(true));
            tcp::socket accepted = acceptor.accept();
            accepted.set_option(tcp::no_delay(true));
            m_client = std::make_unique<AsioClient>(std::move(client));
            m_echo = std::make_unique<AsioEchoPeer>(std::move(accepted));
            m_clientThread = std::thread([this]() { RunUntilStopped(m_clientIo); });
            m_echoThread = std::thread([this]() { RunUntilStopped(m_echoIo); });
        }

        ~AsioPair()
        {
            m_clientIo.stop();
            m_echoIo.stop();
            m_clientThread.join();
            m_echoThread.join();
        }

        PhaseFigures Run(std::size_t size, std::size_t count, std::size_t window)
        {
            const auto phase = std::make_shared<Phase>(size, count, window);
            boost::asio::post(m_clientIo, [this, phase, size]() { m_client->Start(phase, size); });
            return phase->Wait();
        }

    private:
        static void RunUntilStopped(boost::asio::io_context& io)
        {
            auto work = boost::asio::make_work_guard(io);
            io.run();
        }

        boost::asio::io_context m_clientIo;
        boost::asio::io_context m_echoIo;
        std::unique_ptr<AsioClient> m_client;
        std::unique_ptr<AsioEchoPeer> m_echo;
        std::thread m_clientThread;
        std::thread m_echoThread;
    };

    // ---- The table --------------------------------------------------------------------------

    struct Case
    {
        const char* m_name;
        std::size_t m_size;
        std::size_t m_count;
        std::size_t m_window;
    };


    void PrintRow(const std::string& figure, const std::vector<double>& link, const std::vector<double>& asio)
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < link.size(); ++i)
        {
            ratios.push_back(asio[i] > 0 ? link[i] / asio[i] : 0);
        }
        const BenchSupport::MinMedianMax l = BenchSupport::MinMedianMaxOf(link);
        const BenchSupport::MinMedianMax a = BenchSupport::MinMedianMaxOf(asio);
        const BenchSupport::MinMedianMax r = BenchSupport::MinMedianMaxOf(ratios);
        std::printf("%-28s %9.2f %9.2f %9.2f | %9.2f %9.2f %9.2f | %6.3f %6.3f %6.3f\n", figure.c_str(), l.m_min,
                    l.m_median, l.m_max, a.m_min, a.m_median, a.m_max, r.m_min, r.m_median, r.m_max);
    }

    int Run(int runs, double scale, const std::string& only)
    {
        const auto scaled = [scale](std::size_t n) { return std::max<std::size_t>(1, static_cast<std::size_t>(n * scale)); };
        std::vector<Case> cases = {
            {"1 KiB windowed", 1024, scaled(8192), c_windowBytes / 1024},
            {"1 KiB one in flight", 1024, scaled(2000), 1},
            {"64 KiB windowed", 65536, scaled(512), c_windowBytes / 65536},
            {"64 KiB one in flight", 65536, scaled(1000), 1},
        };
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) { return std::string(c.m_name).find(only) == std::string::npos; }),
                    cases.end());
        // [case][run]
        std::vector<std::vector<PhaseFigures>> link(cases.size());
        std::vector<std::vector<PhaseFigures>> asio(cases.size());
        {
            Link linkPair;
            AsioPair asioPair;
            for (const Case& c : cases)  // warm-up, not counted
            {
                linkPair.Run(c.m_size, std::max<std::size_t>(1, c.m_count / 10), c.m_window);
                asioPair.Run(c.m_size, std::max<std::size_t>(1, c.m_count / 10), c.m_window);
            }
            for (int r = 0; r < runs; ++r)
            {
                for (std::size_t i = 0; i < cases.size(); ++i)
                {
                    const Case& c = cases[i];
                    if (r % 2 == 0)
                    {
                        link[i].push_back(Measure(linkPair, c.m_size, c.m_count, c.m_window));
                        asio[i].push_back(Measure(asioPair, c.m_size, c.m_count, c.m_window));
                    }
                    else
                    {
                        asio[i].push_back(Measure(asioPair, c.m_size, c.m_count, c.m_window));
                        link[i].push_back(Measure(linkPair, c.m_size, c.m_count, c.m_window));
                    }
                }
            }
        }

        std::printf("%d interleaved runs; min / median / max of each figure, the ratio taken within each run\n", runs);
        std::printf("%-28s %29s | %29s | %20s\n", "figure", "TCP local link", "asio echo", "link / asio");
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            const auto column = [](const std::vector<PhaseFigures>& figures, double PhaseFigures::*field) {
                std::vector<double> out;
                for (const PhaseFigures& f : figures)
                {
                    out.push_back(f.*field);
                }
                return out;
            };
            const std::string name = cases[i].m_name;
            if (cases[i].m_window > 1)
            {
                PrintRow(name + " MB/s", column(link[i], &PhaseFigures::m_mbPerSec),
                         column(asio[i], &PhaseFigures::m_mbPerSec));
            }
            PrintRow(name + " p50 us", column(link[i], &PhaseFigures::m_p50Us), column(asio[i], &PhaseFigures::m_p50Us));
            PrintRow(name + " p99 us", column(link[i], &PhaseFigures::m_p99Us), column(asio[i], &PhaseFigures::m_p99Us));
            PrintRow(name + " CPU us/msg", column(link[i], &PhaseFigures::m_cpuUsPerMessage),
                     column(asio[i], &PhaseFigures::m_cpuUsPerMessage));
            PrintRow(name + " switches/msg", column(link[i], &PhaseFigures::m_switchesPerMessage),
                     column(asio[i], &PhaseFigures::m_switchesPerMessage));
        }
        return 0;
    }
}  // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    double scale = 1;
    std::string only;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
        {
            runs = std::max(1, std::atoi(argv[++i]));
        }
        else if (arg == "--scale" && i + 1 < argc)
        {
            scale = std::max(0.001, std::atof(argv[++i]));
        }
        else if (arg == "--only" && i + 1 < argc)
        {
            only = argv[++i];
        }
        else
        {
            std::fprintf(stderr, "usage: %s [--runs N] [--scale F] [--only TEXT]\n", argv[0]);
            return 2;
        }
    }
    Utils::DelayInitHost::Inst().DoInit();
    OxLogV2::DeleteDefaultTmpFile();
    return Run(runs, scale, only);
}
