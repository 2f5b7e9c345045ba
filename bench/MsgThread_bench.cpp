// Message throughput of the message-thread core beside boost::asio::io_context::post doing the
// same work with the same thread layout: a message thread (or io_context thread) posting to itself,
// and one posting to another. Each message is a small functor that counts; the last one signals.
// The io_context is told it runs on one thread (concurrency hint 1), as a message thread does; each
// figure is the min / median / max of the rounds, which alternate between the two.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "Utils/DelayInit.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "BenchSpread.h"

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
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
        std::thread thread{[this]() { io.run(); }};

        ~AsioThread()
        {
            guard.reset();
            thread.join();
        }
    };


    // Rates in messages per second; the ratio is taken round by round (both met the same load).
    void Report(const char* layout, const std::vector<double>& icore, const std::vector<double>& asio)
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < icore.size(); ++i)
        {
            ratios.push_back(icore[i] / asio[i]);
        }
        const BenchSupport::MinMedianMax ours = BenchSupport::MinMedianMaxOf(icore);
        const BenchSupport::MinMedianMax theirs = BenchSupport::MinMedianMaxOf(asio);
        const BenchSupport::MinMedianMax ratio = BenchSupport::MinMedianMaxOf(ratios);
        std::printf("%-20s iCore msg/s %10.0f %10.0f %10.0f   asio msg/s %10.0f %10.0f %10.0f   "
                    "iCore/asio %.2f %.2f %.2f\n",
                    layout, ours.m_min, ours.m_median, ours.m_max, theirs.m_min, theirs.m_median, theirs.m_max,
                    ratio.m_min, ratio.m_median, ratio.m_max);
    }
}  // namespace

int main()
{
    Utils::DelayInitHost::Inst().DoInit();

    // Rounds alternate between the two, so that both meet the same machine load and heap state.
    std::vector<double> icoreSame, icoreCross, asioSame, asioCross;
    iCore::MsgThread a("BenchA", Platform::Thread::NormalPriority, true, true, 0);
    iCore::MsgThread b("BenchB", Platform::Thread::NormalPriority, true, true, 0);
    Sink* sinkA = nullptr;
    iCore::MsgThreadFnBlocked(a, [&]() { sinkA = new Sink(a); });
    {
        AsioThread asioA;
        AsioThread asioB;
        long count = 0;
        // A round first that is not counted: the heap grows to its working size in it.
        RunICore(a, sinkA);
        RunAsio(asioA.io, asioA.io, count);
        for (int round = 0; round < c_rounds; ++round)
        {
            icoreSame.push_back(RunICore(a, sinkA));
            asioSame.push_back(RunAsio(asioA.io, asioA.io, count));
            icoreCross.push_back(RunICore(b, sinkA));
            asioCross.push_back(RunAsio(asioB.io, asioA.io, count));
        }
    }
    iCore::MsgThreadFnBlocked(a, [&]() { delete sinkA; });
    std::printf("%d messages per run, %d rounds; min / median / max of each figure\n", c_messages, c_rounds);
    Report("within one thread", icoreSame, asioSame);
    Report("between two threads", icoreCross, asioCross);
    return 0;
}
