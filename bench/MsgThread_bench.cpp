// Message throughput of the message-thread core beside boost::asio::io_context::post doing the
// same work with the same thread layout: a message thread (or io_context thread) posting to itself,
// and one posting to another. Each message is a small functor that counts; the last one signals.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "Utils/DelayInit.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    constexpr int c_messages = 1000000;
    constexpr int c_rounds = 7;

    using Clock = std::chrono::steady_clock;

    class Sink : public iCore::MsgObject
    {
    public:
        explicit Sink(iCore::MsgThread& thread) : iCore::MsgObject(thread, NotOwnedByThread) {}
        long count = 0;
    };

    double Rate(Clock::time_point start)
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return c_messages / seconds;
    }

    // Posts c_messages from the poster thread's handler to sink; returns messages per second.
    double RunICore(iCore::MsgThread& poster, Sink* sink)
    {
        std::promise<void> done;
        long* count = &sink->count;
        Clock::time_point start;
        iCore::MsgThreadFn(poster, [&]() {
            start = Clock::now();
            for (int i = 0; i < c_messages; ++i)
            {
                sink->PutFunctor([count, &done]() {
                    if (++*count % c_messages == 0)
                    {
                        done.set_value();
                    }
                });
            }
        });
        done.get_future().wait();
        return Rate(start);
    }

    double RunAsio(boost::asio::io_context& poster, boost::asio::io_context& target, long& count)
    {
        std::promise<void> done;
        Clock::time_point start;
        boost::asio::post(poster, [&]() {
            start = Clock::now();
            for (int i = 0; i < c_messages; ++i)
            {
                boost::asio::post(target, [&count, &done]() {
                    if (++count % c_messages == 0)
                    {
                        done.set_value();
                    }
                });
            }
        });
        done.get_future().wait();
        return Rate(start);
    }

    struct AsioThread
    {
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
        std::thread thread{[this]() { io.run(); }};

        ~AsioThread()
        {
            guard.reset();
            thread.join();
        }
    };

    void Report(const char* layout, double icore, double asio)
    {
        std::printf("%-22s iCore %12.0f msg/s   asio post %12.0f msg/s   ratio iCore/asio %.2f\n", layout, icore, asio,
                    icore / asio);
    }
}  // namespace

int main()
{
    Utils::DelayInitHost::Inst().DoInit();

    // Rounds alternate between the two, so that both meet the same machine load and heap state.
    double icoreSame = 0, icoreCross = 0, asioSame = 0, asioCross = 0;
    iCore::MsgThread a("BenchA", Platform::Thread::NormalPriority, true, true, 0);
    iCore::MsgThread b("BenchB", Platform::Thread::NormalPriority, true, true, 0);
    Sink* sinkA = nullptr;
    iCore::MsgThreadFnBlocked(a, [&]() { sinkA = new Sink(a); });
    {
        AsioThread asioA;
        AsioThread asioB;
        long count = 0;
        for (int round = 0; round < c_rounds; ++round)
        {
            icoreSame = std::max(icoreSame, RunICore(a, sinkA));
            asioSame = std::max(asioSame, RunAsio(asioA.io, asioA.io, count));
            icoreCross = std::max(icoreCross, RunICore(b, sinkA));
            asioCross = std::max(asioCross, RunAsio(asioB.io, asioA.io, count));
        }
    }
    iCore::MsgThreadFnBlocked(a, [&]() { delete sinkA; });
    std::printf("%d messages per run, best of %d runs\n", c_messages, c_rounds);
    Report("within one thread", icoreSame, asioSame);
    Report("between two threads", icoreCross, asioCross);
    return 0;
}
