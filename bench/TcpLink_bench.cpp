// The TCP local link (client and server transports, each on its own message thread, over the
// process's network thread) beside a plain boost.asio echo over loopback, in the same run. The far
// end echoes every byte back in both cases.
//
// Windowed: a burst of messages with at most 128 KiB in flight, timed until the last echo is back;
// MB/s counts the payload one way. Ping-pong: one message out and its echo back per iteration.
// Sizes 1 KiB and 64 KiB.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "MediaBridgeControl/TcpTransp.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    constexpr std::size_t c_window = 128 * 1024;
    constexpr std::size_t c_burstBytes = 4 * 1024 * 1024;

    // ---- The local link ---------------------------------------------------------------------

    class Echo : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        MediaBridgeControl::IMbcTransp* transp = nullptr;
        void OnStateChanged() override {}
        void OnRecvData(const Utils::ByteArray& data) override { transp->SendData(data); }
    };

    class Counter : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        MediaBridgeControl::IMbcTransp* transp = nullptr;
        void OnStateChanged() override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = transp->GetState().state == MediaBridgeControl::TranspState::Connected;
            m_cond.notify_all();
        }
        void OnRecvData(const Utils::ByteArray& data) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received += data.Size();
            m_cond.notify_all();
        }
        template <class P>
        void Wait(P pred)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [&]() { return pred(m_received, m_connected); });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::size_t m_received = 0;
        bool m_connected = false;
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
                m_server = MediaBridgeControl::CreateTcpServerTransp(m_log, 0, m_echo, &bound);
                m_echo.transp = m_server.get();
            });
            iCore::MsgThreadFnBlocked(m_clientThread, [&]() {
                m_client = MediaBridgeControl::CreateTcpClientTransp(m_log, bound, m_counter);
                m_counter.transp = m_client.get();
            });
            m_counter.Wait([](std::size_t, bool connected) { return connected; });
        }
        ~Link()
        {
            iCore::MsgThreadFnBlocked(m_clientThread, [&]() { m_client.reset(); });
            iCore::MsgThreadFnBlocked(m_serverThread, [&]() { m_server.reset(); });
        }

        // Sends count messages of the size, at most c_window bytes unanswered.
        void Run(const Utils::ByteArray& message, std::size_t count)
        {
            const std::size_t size = message.Size();
            std::size_t sent = 0;
            std::size_t target = m_expected + count * size;
            while (sent < count)
            {
                std::size_t room = 0;
                m_counter.Wait([&](std::size_t received, bool) {
                    const std::size_t outstanding = m_expected + sent * size - received;
                    room = outstanding < c_window ? (c_window - outstanding) / size : 0;
                    return room > 0 || outstanding == 0;
                });
                const std::size_t batch = std::min(std::max<std::size_t>(room, 1), count - sent);
                iCore::MsgThreadFnBlocked(m_clientThread, [&]() {
                    for (std::size_t i = 0; i < batch; ++i)
                    {
                        m_client->SendData(message);
                    }
                });
                sent += batch;
            }
            m_counter.Wait([&](std::size_t received, bool) { return received >= target; });
            m_expected = target;
        }

    private:
        iCore::MsgThread m_serverThread;
        iCore::MsgThread m_clientThread;
        OxLogV2::Log m_log;
        Echo m_echo;
        Counter m_counter;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_server;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_client;
        std::size_t m_expected = 0;
    };

    // ---- Plain asio -------------------------------------------------------------------------

    using boost::asio::ip::tcp;

    class AsioEcho
    {
    public:
        AsioEcho() : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), m_client(m_io2)
        {
            m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
                if (!ec)
                {
                    m_peer = std::make_unique<tcp::socket>(std::move(s));
                    m_peer->set_option(tcp::no_delay(true));
                    Read();
                }
            });
            m_thread = std::thread([this]() { m_io.run(); });
            m_client.connect(m_acceptor.local_endpoint());
            m_client.set_option(tcp::no_delay(true));
        }
        ~AsioEcho()
        {
            m_io.stop();
            m_thread.join();
        }

        void Run(const std::string& message, std::size_t count)
        {
            std::vector<char> in(256 * 1024);
            std::size_t sent = 0;
            std::size_t received = 0;
            const std::size_t total = count * message.size();
            while (received < total)
            {
                while (sent < count && sent * message.size() - received + message.size() <= c_window)
                {
                    boost::asio::write(m_client, boost::asio::buffer(message));
                    ++sent;
                }
                received += m_client.read_some(boost::asio::buffer(in));
            }
        }

    private:
        void Read()
        {
            m_peer->async_read_some(boost::asio::buffer(m_buf), [this](const boost::system::error_code& ec, std::size_t n) {
                if (ec)
                {
                    return;
                }
                boost::asio::async_write(*m_peer, boost::asio::buffer(m_buf.data(), n),
                                         [this](const boost::system::error_code& wec, std::size_t) {
                                             if (!wec)
                                             {
                                                 Read();
                                             }
                                         });
            });
        }

        boost::asio::io_context m_io;
        boost::asio::io_context m_io2;
        tcp::acceptor m_acceptor;
        tcp::socket m_client;
        std::unique_ptr<tcp::socket> m_peer;
        std::array<char, 65536> m_buf{};
        std::thread m_thread;
    };

    void TcpLinkWindowed(benchmark::State& state)
    {
        Link link;
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const Utils::ByteArray message(size, 0x42);
        const std::size_t count = c_burstBytes / size;
        for (auto _ : state)
        {
            link.Run(message, count);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
    }

    void TcpLinkPingPong(benchmark::State& state)
    {
        Link link;
        const Utils::ByteArray message(static_cast<std::size_t>(state.range(0)), 0x42);
        for (auto _ : state)
        {
            link.Run(message, 1);
        }
    }

    void AsioEchoWindowed(benchmark::State& state)
    {
        AsioEcho echo;
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const std::string message(size, 'B');
        const std::size_t count = c_burstBytes / size;
        for (auto _ : state)
        {
            echo.Run(message, count);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
    }

    void AsioEchoPingPong(benchmark::State& state)
    {
        AsioEcho echo;
        const std::string message(static_cast<std::size_t>(state.range(0)), 'B');
        for (auto _ : state)
        {
            echo.Run(message, 1);
        }
    }
}  // namespace

BENCHMARK(TcpLinkWindowed)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AsioEchoWindowed)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TcpLinkPingPong)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(AsioEchoPingPong)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Utils::DelayInitHost::Inst().DoInit();
    OxLogV2::DeleteDefaultTmpFile();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
