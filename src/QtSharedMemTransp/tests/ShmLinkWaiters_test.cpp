// The waiters over a plain memory block, with this test as the peer that changes and wakes words.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <time.h>

#include <gtest/gtest.h>

#include "QtSharedMemTransp/ShmLinkWaiters.h"
#include "QtSharedMemTransp/ShmSegment.h"
#include "Utils/SteadyMs.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace
{
    using QtSharedMemTransp::LinkCore;
    using QtSharedMemTransp::LinkWaiters;
    namespace Segment = QtSharedMemTransp::Segment;

    constexpr int c_hourMs = 3600 * 1000;

    // CPU time of the whole process so far.
    std::chrono::milliseconds ProcessCpuTime()
    {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::milliseconds(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    }

    // A client's view of a block with rings of 16 bytes: it reads ring 1 and writes ring 2.
    class ShmWaitersTest : public testing::Test
    {
    protected:
        ShmWaitersTest() : m_block(new std::uint8_t[Segment::TotalSize(16, 16)]())
        {
            m_watch.incomingWriteAt = Segment::c_ring1At;
            m_watch.incomingEmpty = 0;
            m_watch.linkState = Segment::c_clientAttached;
            m_watch.waitsForRoom = false;
            m_watch.outgoingReadAt = Segment::Ring2At(16) + 4;
            m_watch.outgoingFull = 1;
            Segment::Store(m_block.get() + Segment::c_linkStateAt, Segment::c_clientAttached);
        }

        void Make(int periodMs)
        {
            m_waiters = std::make_unique<LinkWaiters>(m_block.get(), periodMs, m_watch, [this]() {
                ++m_asked;
                return true;
            });
        }

        // The peer's store and its wake-up of the word the waiter sleeps on.
        void PeerStores(std::size_t at, std::uint32_t value, std::size_t wakeAt)
        {
            Segment::Store(m_block.get() + at, value);
            Segment::Wake(m_block.get() + wakeAt);
        }

        // With the stand-in of a busy thread whose CPU time is m_cpuNs, and whose ticks are counted.
        void MakeStandingIn(int periodMs, std::int64_t budgetNs)
        {
            LinkWaiters::StandIn standIn;
            standIn.tick = [this]() { ++m_ticks; };
            standIn.threadCpuNs = [this]() -> std::optional<std::int64_t> { return m_cpuNs.load(); };
            standIn.outsideSinceMs = [this]() -> std::optional<std::int64_t> {
                const std::int64_t since = m_outsideSinceMs.load();
                return since == c_notOutside ? std::nullopt : std::optional<std::int64_t>(since);
            };
            standIn.budgetNs = budgetNs;
            m_waiters = std::make_unique<LinkWaiters>(
                m_block.get(), periodMs, m_watch,
                [this]() {
                    ++m_asked;
                    return true;
                },
                standIn);
        }

        // The thread works: its CPU time goes on by stepNs every millisecond for ms.
        void Work(int ms, std::int64_t stepNs)
        {
            for (int i = 0; i < ms; ++i)
            {
                m_cpuNs += stepNs;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

        bool WaitAsked(int count)
        {
            return iCoreTest::WaitFor([&]() { return m_asked.load() >= count; }) && m_asked.load() == count;
        }

        std::unique_ptr<std::uint8_t[]> m_block;
        LinkCore::Watch m_watch{};
        std::atomic<int> m_asked{0};
        std::atomic<std::int64_t> m_cpuNs{0};
        std::atomic<int> m_ticks{0};
        // When the thread's current call of the host program began; c_notOutside: in none.
        static constexpr std::int64_t c_notOutside = -1;
        std::atomic<std::int64_t> m_outsideSinceMs{c_notOutside};
        std::unique_ptr<LinkWaiters> m_waiters;
    };

    TEST_F(ShmWaitersTest, AChangeOfAWatchedWordAsksForOnePollLongBeforeThePeriod)
    {
        struct Case
        {
            const char* what;
            std::size_t at;
            std::uint32_t value;
            bool waitsForRoom;
            std::size_t wakeAt;
            // Receiving paused with bytes waiting in the incoming ring, which are no work.
            bool paused = false;
        };
        const std::size_t incoming = Segment::c_ring1At;
        const std::size_t outgoingRead = Segment::Ring2At(16) + 4;
        const Case cases[] = {
            {"bytes in the incoming ring", incoming, 3, false, incoming},
            {"room in the full outgoing ring", outgoingRead, 5, true, outgoingRead},
            {"the link state (the peer wakes its write index)", Segment::c_linkStateAt, 2, false, incoming},
            {"the link state while paused with a full ring", Segment::c_linkStateAt, 2, false, incoming, true},
            {"room while paused with a full ring", outgoingRead, 5, true, outgoingRead, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            std::memset(m_block.get(), 0, Segment::TotalSize(16, 16));
            Segment::Store(m_block.get() + Segment::c_linkStateAt, Segment::c_clientAttached);
            Segment::Store(m_block.get() + outgoingRead, 1);
            Segment::Store(m_block.get() + incoming, c.paused ? 15 : 0);
            m_asked = 0;
            m_watch.waitsForRoom = c.waitsForRoom;
            m_watch.incomingPaused = c.paused;
            Make(c_hourMs);
            // A settle, not a wait: too short only lets a fault slip by.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(0, m_asked.load()) << "nothing changed yet";
            PeerStores(c.at, c.value, c.wakeAt);
            EXPECT_TRUE(WaitAsked(1));
            m_waiters.reset();  // with an hour's period: Stop does not wait for it
        }
    }

    TEST_F(ShmWaitersTest, WakeUpsWithNothingToDoAskForNoPoll)
    {
        Make(c_hourMs);
        for (int i = 0; i < 20000; ++i)
        {
            Segment::Wake(m_block.get() + m_watch.incomingWriteAt);
            Segment::Wake(m_block.get() + m_watch.outgoingReadAt);
        }
        // Room appears while no send waits for it: nothing to do either.
        PeerStores(m_watch.outgoingReadAt, 9, m_watch.outgoingReadAt);
        m_waiters->Stop();
        EXPECT_EQ(0, m_asked.load());
    }

    TEST_F(ShmWaitersTest, APausedSideWithAFullRingIsPolledAtItsPeriodNotAtEveryLook)
    {
        // The link answers each poll at once with the same watch: bytes wait in the incoming ring,
        // which nobody reads while receiving is paused. The peer writes some more meanwhile.
        constexpr int c_periodMs = 10;
        constexpr int c_runMs = 500;
        m_watch.incomingPaused = true;
        Segment::Store(m_block.get() + m_watch.incomingWriteAt, 9);
        const std::chrono::milliseconds cpuBefore = ProcessCpuTime();
        Make(c_periodMs);
        int answered = 0;
        int wroteAt = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_runMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (m_asked.load() > answered)
            {
                answered = m_asked.load();
                m_waiters->Watch(m_watch, true);
            }
            if ((answered == 3 || answered == 6) && wroteAt != answered)
            {
                wroteAt = answered;
                PeerStores(m_watch.incomingWriteAt, 9 + static_cast<std::uint32_t>(answered), m_watch.incomingWriteAt);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_waiters->Stop();
        const std::chrono::milliseconds cpu = ProcessCpuTime() - cpuBefore;
        // One poll a period (50 here), the ticks going on; a waiter that took the bytes for work
        // would be answered thousands of times.
        EXPECT_GE(m_asked.load(), 2);
        EXPECT_LE(m_asked.load(), 2 * c_runMs / c_periodMs) << "polled for bytes nobody reads";
        // Nor does a waiter go round without sleeping (a sleep on a value the word no longer holds
        // ends at once): that would take a core for the whole run.
        EXPECT_LT(cpu.count(), c_runMs / 4) << "the waiters did not sleep";
    }

    TEST_F(ShmWaitersTest, ThePeriodAsksForAPollAndTheNextComesOnlyOnceItRan)
    {
        Make(2);
        for (int poll = 1; poll <= 3; ++poll)
        {
            ASSERT_TRUE(WaitAsked(poll));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ten periods
            EXPECT_EQ(poll, m_asked.load()) << "one poll at a time";
            m_waiters->Watch(m_watch, true);
        }
        m_waiters->Watch(std::nullopt, true);
        const int asked = m_asked.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(asked, m_asked.load()) << "an ended link is not polled";
    }

    // A poll that waits because the link's thread is busy elsewhere: the waiter ticks for it while
    // the thread works, never while it stands still (blocked: hung, as far as the peer can tell),
    // and no longer once it has spent its budget since its last poll; a poll that runs gives it a
    // new budget.
    TEST_F(ShmWaitersTest, ABusyThreadIsStoodInForWhileItWorksWithinItsBudget)
    {
        constexpr int c_periodMs = 5;
        constexpr std::int64_t c_budgetNs = 100 * 1000 * 1000;
        MakeStandingIn(c_periodMs, c_budgetNs);
        ASSERT_TRUE(WaitAsked(1));  // and never run

        // Blocked: its CPU time stands still.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 * c_periodMs));
        EXPECT_EQ(0, m_ticks.load()) << "a thread that does not work is not stood in for";

        // Working: a tick about every period (a loaded machine may take the waiter off its core),
        // never more than one a period.
        const auto start = std::chrono::steady_clock::now();
        Work(30 * c_periodMs, 100 * 1000);
        const auto looks = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                               .count() / c_periodMs;
        const int whileWorking = m_ticks.load();
        EXPECT_GE(whileWorking, 3);
        EXPECT_LE(whileWorking, looks + 1);

        // Spinning past the budget (100 ms of CPU since the first look): no more ticks.
        Work(10 * c_periodMs, 20 * 1000 * 1000);
        const int spent = m_ticks.load();
        Work(30 * c_periodMs, 20 * 1000 * 1000);
        EXPECT_EQ(spent, m_ticks.load()) << "a thread that spins past its budget is let go";
        EXPECT_EQ(1, m_asked.load()) << "one poll at a time";

        // Its poll at last: a new budget, a new poll asked at the period, and ticks while it works.
        m_waiters->Watch(m_watch, true);
        ASSERT_TRUE(WaitAsked(2));
        Work(30 * c_periodMs, 100 * 1000);
        EXPECT_GE(m_ticks.load(), spent + 3);
    }

    // A thread that waits inside a call of the host program (a channel write the client keeps) is not
    // hung in our code: its CPU time stands still, yet the waiter ticks for it, until that one call
    // has lasted the budget (a host that never returns lets the peer's time-out come).
    TEST_F(ShmWaitersTest, AThreadInsideACallOfTheHostIsStoodInForUntilTheCallHasLastedTheBudget)
    {
        constexpr int c_periodMs = 5;
        constexpr int c_budgetMs = 400;
        MakeStandingIn(c_periodMs, std::int64_t{c_budgetMs} * 1000 * 1000);
        ASSERT_TRUE(WaitAsked(1));  // and never run
        const auto ticksOver = [this](int periods) {
            // A look that began before the change may still tick once.
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * c_periodMs));
            const int before = m_ticks.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(periods * c_periodMs));
            return m_ticks.load() - before;
        };

        m_outsideSinceMs = Utils::SteadyNowMs();
        EXPECT_GE(ticksOver(30), 3) << "inside the host's call";
        m_outsideSinceMs = c_notOutside;
        EXPECT_EQ(0, ticksOver(30)) << "back in our own code, blocked";
        m_outsideSinceMs = Utils::SteadyNowMs() - 2 * c_budgetMs;
        EXPECT_EQ(0, ticksOver(30)) << "inside a call that has lasted past the budget";
        EXPECT_EQ(1, m_asked.load()) << "one poll at a time";
    }

    // The peer's bytes (its acknowledgements of what the busy thread sent) wait in the incoming ring
    // for the poll that the thread has not come to: the waiter still stands in for it.
    TEST_F(ShmWaitersTest, ABusyThreadIsStoodInForWhileThePeersBytesWaitForItsPoll)
    {
        constexpr int c_periodMs = 5;
        Segment::Store(m_block.get() + m_watch.incomingWriteAt, 3);
        MakeStandingIn(c_periodMs, std::int64_t{60} * 1000 * 1000 * 1000);
        ASSERT_TRUE(WaitAsked(1));  // and never run
        Work(30 * c_periodMs, 100 * 1000);
        EXPECT_GE(m_ticks.load(), 3);
        PeerStores(m_watch.incomingWriteAt, 5, m_watch.incomingWriteAt);
        const int before = m_ticks.load();
        Work(30 * c_periodMs, 100 * 1000);
        EXPECT_GE(m_ticks.load(), before + 3);
        EXPECT_EQ(1, m_asked.load()) << "one poll at a time";
    }

    TEST_F(ShmWaitersTest, AWatchThatStartsWaitingForRoomIsWatchedAtOnce)
    {
        // One poll first, so that both waiters have gone round and rest: the incoming one on its
        // word for the hour, the outgoing one on its condition. Only the outgoing one can see room.
        Make(c_hourMs);
        Segment::Store(m_block.get() + m_watch.outgoingReadAt, 1);
        PeerStores(m_watch.incomingWriteAt, 1, m_watch.incomingWriteAt);
        ASSERT_TRUE(WaitAsked(1));
        m_watch.incomingEmpty = 1;
        m_waiters->Watch(m_watch, true);
        // Time to come to rest (a settle, not a wait: too short only lets a fault slip by).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_watch.waitsForRoom = true;
        m_waiters->Watch(m_watch, false);  // a send filled the ring
        PeerStores(m_watch.outgoingReadAt, 2, m_watch.outgoingReadAt);
        EXPECT_TRUE(WaitAsked(2));
    }

    TEST(ShmTwoWordSleep, AChangeOfEitherWordBeforeTheSleepEndsItAtOnce)
    {
        // The incoming waiter looks at the link state, then sleeps: a peer that changes the state and
        // wakes a ring word in between must not leave it asleep for the period.
        if (!Segment::SleepsOnTwoWords())
        {
            GTEST_SKIP() << "this kernel sleeps on one word at a time";
        }
        alignas(4) std::uint8_t words[8] = {};
        Segment::Store(words, 7);
        Segment::Store(words + 4, 2);
        struct Case
        {
            const char* what;
            std::uint32_t first;
            std::uint32_t second;
        };
        for (const Case& c : {Case{"the second word changed", 7, 1}, Case{"the first word changed", 6, 2}})
        {
            SCOPED_TRACE(c.what);
            auto slept = std::async(std::launch::async,
                                    [&]() { Segment::WaitWhileBoth(words, c.first, words + 4, c.second, c_hourMs); });
            EXPECT_EQ(std::future_status::ready, slept.wait_for(std::chrono::seconds(20)));
            if (slept.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            {
                Segment::Store(words, 99);  // lets the sleeper go before the test ends
                Segment::Wake(words);
            }
        }

        // Unchanged words: it sleeps until a wake-up of the second word.
        auto slept = std::async(std::launch::async, [&]() { Segment::WaitWhileBoth(words, 7, words + 4, 2, c_hourMs); });
        Segment::Store(words + 4, 3);
        Segment::Wake(words + 4);
        EXPECT_EQ(std::future_status::ready, slept.wait_for(std::chrono::seconds(20)));
        Segment::Store(words, 99);
        Segment::Wake(words);
    }
}  // namespace
