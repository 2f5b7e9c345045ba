// The peer-check thread: every connection gets one verdict, oldest first; connections that wait
// together are checked together, so that one reading serves them all; one checked while no live
// root is known waits for the next root to be named (the root's process may connect before its
// starter names it) and is refused only at its deadline; a check that runs out of memory judges
// nobody; stopping drops what waits.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxNet/PeerCheckWorker.h"

namespace
{
    using OxNet::ProcessId;
    using OxNet::PeerCheck::PeerCheckWorker;
    using OxNet::PeerCheck::PeerVerdict;
    using OxNet::PeerCheck::TcpEnds;

    constexpr std::chrono::seconds c_guard(30);

    struct Verdicts
    {
        void Add(const std::vector<PeerCheckWorker::Done>& verdicts)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (const PeerCheckWorker::Done& done : verdicts)
            {
                m_got.emplace_back(done.m_id, done.m_verdict);
            }
            m_changed.notify_all();
        }

        bool WaitCount(std::size_t count, std::chrono::milliseconds guard = c_guard)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, guard, [&]() { return m_got.size() >= count; });
        }

        std::vector<std::pair<std::uint64_t, PeerVerdict>> Got()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_got;
        }

        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::pair<std::uint64_t, PeerVerdict>> m_got;
    };

    // Passes a client port that is even, once a root is named; as the real check, a refusal for
    // want of a live root says so.
    PeerVerdict EvenPortOfAKnownRoot(const TcpEnds& ends, const ProcessId& root)
    {
        PeerVerdict verdict;
        if (root.m_pid == 0)
        {
            verdict.m_why = "no engine process is known yet";
            verdict.m_noLiveRoot = true;
            return verdict;
        }
        verdict.m_pass = ends.m_clientPort % 2 == 0;
        verdict.m_holder = verdict.m_pass ? root.m_pid : 0;
        verdict.m_why = verdict.m_pass ? "" : "odd";
        return verdict;
    }

    // The check of a batch, one connection at a time through `one`.
    template <class One>
    PeerCheckWorker::CheckFn EachBy(One one)
    {
        return [one](const std::vector<TcpEnds>& connections, const ProcessId& root) {
            std::vector<PeerVerdict> verdicts;
            for (const TcpEnds& ends : connections)
            {
                verdicts.push_back(one(ends, root));
            }
            return verdicts;
        };
    }

    const auto c_evenPorts = EachBy(EvenPortOfAKnownRoot);

    TcpEnds FromPort(std::uint16_t port)
    {
        TcpEnds ends;
        ends.m_clientAddr = {127, 0, 0, 1};
        ends.m_clientPort = port;
        ends.m_serverAddr = {127, 0, 0, 1};
        ends.m_serverPort = 1;
        return ends;
    }

    TEST(PeerCheckWorker, EveryConnectionGetsOneVerdictOldestFirst)
    {
        auto root = std::make_shared<OxNet::PeerRoot>();
        root->Set(static_cast<std::int64_t>(::getpid()));
        Verdicts verdicts;
        {
            PeerCheckWorker worker(
                root, [&](const std::vector<PeerCheckWorker::Done>& d) { verdicts.Add(d); }, 3000,
                c_evenPorts);
            for (std::uint16_t i = 1; i <= 200; ++i)
            {
                worker.Submit(i, FromPort(i));
            }
            ASSERT_TRUE(verdicts.WaitCount(200));
        }
        const auto got = verdicts.Got();
        ASSERT_EQ(200u, got.size());
        for (std::size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(i + 1, got[i].first);
            EXPECT_EQ(got[i].first % 2 == 0, got[i].second.m_pass) << got[i].first;
        }
    }

    // A storm of connections that arrive while a check runs costs one more check, not one each: the
    // connections waiting at that moment are checked together, oldest first, each with its own verdict.
    TEST(PeerCheckWorker, ConnectionsThatWaitTogetherAreCheckedTogether)
    {
        auto root = std::make_shared<OxNet::PeerRoot>();
        root->Set(static_cast<std::int64_t>(::getpid()));
        Verdicts verdicts;
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        std::vector<std::size_t> batches;
        PeerCheckWorker worker(
            root, [&](const std::vector<PeerCheckWorker::Done>& d) { verdicts.Add(d); }, 3000,
            [&](const std::vector<TcpEnds>& connections, const ProcessId& r) {
                std::unique_lock<std::mutex> lock(mutex);
                batches.push_back(connections.size());
                changed.notify_all();
                // The first check holds until the storm has arrived.
                changed.wait(lock, [&]() { return release; });
                lock.unlock();
                return c_evenPorts(connections, r);
            });
        worker.Submit(1, FromPort(1));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, c_guard, [&]() { return !batches.empty(); }));
        }
        const std::size_t storm = PeerCheckWorker::c_maxBatch + 50;
        for (std::uint16_t i = 2; i <= storm + 1; ++i)
        {
            worker.Submit(i, FromPort(i));
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        ASSERT_TRUE(verdicts.WaitCount(storm + 1));
        {
            const std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ((std::vector<std::size_t>{1, PeerCheckWorker::c_maxBatch, 50}), batches);
        }
        const auto got = verdicts.Got();
        ASSERT_EQ(storm + 1, got.size());
        for (std::size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(i + 1, got[i].first);
            EXPECT_EQ(got[i].first % 2 == 0, got[i].second.m_pass) << got[i].first;
        }
    }

    // The root connects before its starter has named it: the check waits, and passes once the
    // root is named; a check refused for another reason does not wait.
    TEST(PeerCheckWorker, ConnectionBeforeTheRootIsNamedWaitsForIt)
    {
        auto root = std::make_shared<OxNet::PeerRoot>();
        Verdicts verdicts;
        PeerCheckWorker worker(
            root, [&](const std::vector<PeerCheckWorker::Done>& d) { verdicts.Add(d); }, 20000,
            c_evenPorts);
        worker.Submit(1, FromPort(2));
        EXPECT_FALSE(verdicts.WaitCount(1, std::chrono::milliseconds(300)));
        root->Set(static_cast<std::int64_t>(::getpid()));
        ASSERT_TRUE(verdicts.WaitCount(1));
        EXPECT_TRUE(verdicts.Got()[0].second.m_pass);

        worker.Submit(2, FromPort(3));
        ASSERT_TRUE(verdicts.WaitCount(2));
        EXPECT_FALSE(verdicts.Got()[1].second.m_pass);
        EXPECT_EQ("odd", verdicts.Got()[1].second.m_why);
    }

    // Nobody is named within the wait: refused, with the reason; meanwhile later connections are
    // checked as they come.
    TEST(PeerCheckWorker, NoRootNamedWithinTheWaitIsARefusal)
    {
        auto root = std::make_shared<OxNet::PeerRoot>();
        Verdicts verdicts;
        const auto started = std::chrono::steady_clock::now();
        PeerCheckWorker worker(
            root, [&](const std::vector<PeerCheckWorker::Done>& d) { verdicts.Add(d); }, 400,
            EachBy([](const TcpEnds& ends, const ProcessId& r) {
                if (ends.m_clientPort == 7)
                {
                    PeerVerdict verdict;
                    verdict.m_why = "not ours";
                    return verdict;
                }
                return EvenPortOfAKnownRoot(ends, r);
            }));
        worker.Submit(1, FromPort(2));
        worker.Submit(2, FromPort(7));
        ASSERT_TRUE(verdicts.WaitCount(1));
        EXPECT_EQ(2u, verdicts.Got()[0].first);  // the waiting one holds nobody up
        ASSERT_TRUE(verdicts.WaitCount(2));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
        const PeerVerdict waited = verdicts.Got()[1].second;
        EXPECT_FALSE(waited.m_pass);
        EXPECT_EQ("no engine process is known yet", waited.m_why);
    }

    TEST(PeerCheckWorker, StoppingDropsWhatWaitsWithoutAVerdict)
    {
        auto root = std::make_shared<OxNet::PeerRoot>();
        Verdicts verdicts;
        const auto started = std::chrono::steady_clock::now();
        {
            PeerCheckWorker worker(
                root, [&](const std::vector<PeerCheckWorker::Done>& d) { verdicts.Add(d); }, 60000,
                c_evenPorts);
            worker.Submit(1, FromPort(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_TRUE(verdicts.Got().empty());
    }

    // Memory that runs out in a check is this process's: the batch is not judged, the worker lives
    // on, and the connections submitted again get their verdicts.
    TEST(PeerCheckWorker, CheckThatRunsOutOfMemoryJudgesNobody)
    {
        auto root = std::make_shared<OxNet::PeerRoot>();
        root->Set(static_cast<std::int64_t>(::getpid()));
        Verdicts verdicts;
        int calls = 0;
        PeerCheckWorker worker(
            root, [&](const std::vector<PeerCheckWorker::Done>& d) { verdicts.Add(d); }, 3000,
            [&calls](const std::vector<TcpEnds>& connections, const ProcessId& r) {
                if (calls++ == 0)
                {
                    throw std::bad_alloc();
                }
                PeerVerdict pass;
                pass.m_pass = true;
                pass.m_holder = r.m_pid;
                return std::vector<PeerVerdict>(connections.size(), pass);
            });
        worker.Submit(7, FromPort(40000));
        ASSERT_TRUE(verdicts.WaitCount(1));
        const PeerVerdict first = verdicts.Got()[0].second;
        EXPECT_EQ(7u, verdicts.Got()[0].first);
        EXPECT_TRUE(!first.m_pass && first.m_holder == 0 && first.m_notJudged && !first.m_noLiveRoot);
        EXPECT_EQ("out of memory", first.m_why);
        worker.Submit(7, FromPort(40000));
        ASSERT_TRUE(verdicts.WaitCount(2));
        EXPECT_TRUE(verdicts.Got()[1].second.m_pass) << verdicts.Got()[1].second.m_why;
    }
}  // namespace
