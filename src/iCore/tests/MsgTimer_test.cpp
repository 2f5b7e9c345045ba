/*
 * Drives timers on live message threads and checks what fires, in which order, and when a timer's
 * generations are gone. The test thread creates, starts and deletes timers through blocking calls
 * on the fixture's thread, then waits on promises that the timer functions fulfil. Plain counters
 * and vectors need no lock, because they are written on that message thread and read either there
 * or through OnThread. Two further tests work on the timer thread itself, with a replaced wall
 * clock and with a count of registered thread names. The last test expects each misuse to end the
 * process with SIGTERM.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/ThreadNames.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimer.h"
#include "iCore/tests/iCoreTestSupport.h"

using iCore::MsgThread;
using iCore::MsgTimerEx;
using iCoreTest::CreateOn;
using iCoreTest::DestroyOn;
using iCoreTest::Recorder;
using iCoreTest::WaitFor;

namespace
{
    // GoogleTest builds a new fixture for each test, so no test sees messages or timers queued by
    // another. The thread ends with the fixture, after the test body, so a body must delete its
    // timers on the thread before it returns.
    class MsgTimerTest : public ::testing::Test
    {
    protected:
        MsgTimerTest() : thread("Timers", Platform::Thread::NormalPriority, true, true, 0) {}

        // Assigns fn's result on the message thread while the caller is blocked, so the caller can
        // read it without a lock. The result type must be default-constructible and assignable; a
        // void fn does not compile here.
        template <class TFn>
        auto OnThread(TFn fn)
        {
            decltype(fn()) result{};
            iCore::MsgThreadFnBlocked(thread, [&]() { result = fn(); });
            return result;
        }

        MsgThread thread;
    };

    // Fifteen days are 15 * 24 * 3600 * 1000 = 1296000000 ms. That value is the last one accepted,
    // and one more millisecond throws.
    TEST_F(MsgTimerTest, IntervalOutsideOneToFifteenDaysThrows)
    {
        struct Case
        {
            // In milliseconds. The message prints it as an unsigned 32-bit number, so -1 shows up
            // as 4294967295.
            int interval;
            const wchar_t* error;  // null: starts
        };
        const Case cases[] = {
            {0, L"Bad iCore::MsgTimer interval: 0"},
            {-1, L"Bad iCore::MsgTimer interval: 4294967295"},
            {1296000001, L"Bad iCore::MsgTimer interval: 1296000001"},
            {1296000000, nullptr},
            {1, nullptr},
        };
        auto* timer = CreateOn<MsgTimerEx>(thread);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.interval);
            std::wstring error;
            // The exception has to be caught on the message thread, where Start throws it; only
            // its text is carried back to the test thread.
            iCore::MsgThreadFnBlocked(thread, [&]() {
                try
                {
                    timer->Start([]() {}, c.interval, false);
                }
                catch (const RUV::Exception& e)
                {
                    error = e.Message();
                }
                // Runs in the same blocked function as Start, so the thread has no chance to
                // handle an event of the accepted 1 ms timer in between. It also follows a Start
                // that threw, so Stop must cope with a timer that never started.
                timer->Stop();
            });
            EXPECT_EQ(error, c.error != nullptr ? std::wstring(c.error) : std::wstring());
        }
        // A stopped generation may go away later than the Stop that ended it, so the count is
        // polled instead of read once.
        EXPECT_TRUE(WaitFor([&]() { return OnThread([&]() { return timer->GenerationCount(); }) == 0u; }));
        DestroyOn(thread, timer);
    }

    // The generation count is read on the message thread at the first moment it must be zero,
    // without polling.
    TEST_F(MsgTimerTest, OneShotRunsOnceAndItsGenerationIsCleanedUp)
    {
        auto* timer = CreateOn<MsgTimerEx>(thread);
        int calls = 0;
        std::promise<std::size_t> afterCleanup;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            timer->Start(
                [&]() {
                    ++calls;
                    // Posted before the clean-up request; its own post comes after it.
                    timer->PutFunctor([&]() {
                        // The queue then holds the outer functor, the clean-up request and this
                        // functor, in that order. Posting it directly from the timer function
                        // would put it ahead of the clean-up, and it would still count one
                        // generation.
                        timer->PutFunctor([&]() { afterCleanup.set_value(timer->GenerationCount()); });
                    });
                },
                5, false);
        });
        EXPECT_EQ(afterCleanup.get_future().get(), 0u);
        EXPECT_EQ(OnThread([&]() { return calls; }), 1);
        DestroyOn(thread, timer);
    }

    // Starts four one-shot timers and compares the firing order with the due times measured around
    // each start, rather than with a fixed list.
    TEST_F(MsgTimerTest, TimersFireInOrderOfDueTime)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        std::vector<std::unique_ptr<MsgTimerEx>> timers;
        std::promise<void> allFired;
        // When each timer can be due: between the clock before its start and after it. A loaded
        // machine may hold the thread between two starts, or inside one, for longer than the
        // intervals differ.
        struct Due
        {
            std::chrono::steady_clock::time_point earliest;
            std::chrono::steady_clock::time_point latest;
            int interval;
        };
        std::vector<Due> due;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            // Deliberately unsorted, so that firing in order of start (60, 20, 40, 1) would fail
            // the test.
            for (int interval : {60, 20, 40, 1})
            {
                timers.emplace_back(new MsgTimerEx(thread));
                const auto before = std::chrono::steady_clock::now();
                timers.back()->Start(
                    [&, interval]() {
                        rec->Record(interval);
                        // Each timer fires once, so the size passes 4 a single time and the
                        // promise is set once.
                        if (rec->values.size() == 4)
                        {
                            allFired.set_value();
                        }
                    },
                    interval, false);
                const auto after = std::chrono::steady_clock::now();
                due.push_back({before + std::chrono::milliseconds(interval), after + std::chrono::milliseconds(interval),
                               interval});
            }
        });
        allFired.get_future().wait();
        // With no stall around the starts this asks for {1, 20, 40, 60}. Timers that may be due within
        // a tick of each other may fire either way round.
        const std::vector<int> fired = OnThread([&]() { return rec->values; });
        ASSERT_EQ(4u, fired.size());
        // Position of an interval in the firing order. The intervals differ, so each one
        // identifies its timer.
        const auto at = [&](int interval) { return std::find(fired.begin(), fired.end(), interval) - fired.begin(); };
        for (const Due& a : due)
        {
            for (const Due& b : due)
            {
                // Worked case without a stall: 20 is due by about 20 ms and 40 no earlier than 40
                // ms, a gap of 20, so the order is checked. If the thread stalls for 40 ms between
                // starting 60 and 20, both are due near 60 ms and the pair is skipped. A timer
                // paired with itself has a gap of zero or less and is skipped too.
                if (b.earliest - a.latest > std::chrono::milliseconds(2))
                {
                    EXPECT_LT(at(a.interval), at(b.interval))
                        << "fired " << ::testing::PrintToString(fired) << "; " << a.interval << " is due before "
                        << b.interval;
                }
            }
        }
        // The timers are deleted on their own thread, and before rec, which their functions use.
        iCore::MsgThreadFnBlocked(thread, [&]() { timers.clear(); });
        DestroyOn(thread, rec);
    }

    // Keeps the message thread busy until the 1 ms timer has fired, so that its event is already
    // waiting in the queue when Stop is called. The function must still not run.
    TEST_F(MsgTimerTest, StopAfterFiringDropsTheQueuedEvent)
    {
        auto* timer = CreateOn<MsgTimerEx>(thread);
        auto* marker = CreateOn<MsgTimerEx>(thread);
        int calls = 0;
        std::promise<void> markerFired;
        // Shared, because the posted function captures it by value and must be copyable; a plain
        // future cannot be copied.
        auto markerDone = markerFired.get_future().share();
        std::promise<int> result;
        // The first thread sits in markerDone.wait() and could not run a timer function itself, so
        // the signal has to come from a second message thread.
        MsgThread other("Other", Platform::Thread::NormalPriority, true, true, 0);
        auto* otherTimer = CreateOn<MsgTimerEx>(other);
        iCore::MsgThreadFnBlocked(thread, [&]() {
            timer->Start([&]() { ++calls; }, 1, false);
            // Queued on this thread ahead of the timer's event.
            iCore::MsgThreadFn(thread, [&, markerDone]() {
                markerDone.wait();
                timer->Stop();
                // Its event is queued behind whatever the stopped timer had left, so by the time
                // calls is read a surviving event would have been counted.
                marker->Start([&]() { result.set_value(calls); }, 5, false);
            });
            // Due after the 1 ms timer: once it has fired, so has the other.
            iCore::MsgThreadFnBlocked(other, [&]() { otherTimer->Start([&]() { markerFired.set_value(); }, 30, false); });
        });
        EXPECT_EQ(result.get_future().get(), 0);
        DestroyOn(other, otherTimer);
        DestroyOn(thread, timer);
        DestroyOn(thread, marker);
    }

    // Covers both ways to replace a generation: before it has fired, and from inside its own
    // function.
    TEST_F(MsgTimerTest, RestartReplacesTheRunningGeneration)
    {
        auto* timer = CreateOn<MsgTimerEx>(thread);
        std::vector<std::string> calls;
        std::promise<void> done;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            // The next Start follows in the same blocked function, so the thread cannot run this
            // one's function first, even if its 1 ms passes.
            timer->Start([&]() { calls.push_back("first"); }, 1, false);
            timer->Start(
                [&]() {
                    // The Start below replaces the generation whose function is still running at
                    // that moment.
                    calls.push_back("second");
                    // Restart from inside the own function with a new interval.
                    timer->Start(
                        [&]() {
                            calls.push_back("third");
                            done.set_value();
                        },
                        3, false);
                },
                1, false);
        });
        done.get_future().wait();
        // The promise is set inside the third function, while its generation still exists, so the
        // count is polled down to zero before the calls are compared.
        EXPECT_TRUE(WaitFor([&]() { return OnThread([&]() { return timer->GenerationCount(); }) == 0u; }));
        EXPECT_EQ(OnThread([&]() { return calls; }), (std::vector<std::string>{"second", "third"}));
        DestroyOn(thread, timer);
    }

    // Stops a repeated timer from inside its own function and checks that no fourth call slips
    // through.
    TEST_F(MsgTimerTest, RepeatedTimerKeepsFiringUntilStopped)
    {
        auto* timer = CreateOn<MsgTimerEx>(thread);
        int calls = 0;
        std::promise<void> three;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            timer->Start(
                [&]() {
                    if (++calls == 3)
                    {
                        // Comes before the promise is set, so the test thread is not woken while
                        // the timer is still repeating.
                        timer->Stop();
                        three.set_value();
                    }
                },
                2, true);
        });
        three.get_future().wait();
        EXPECT_TRUE(WaitFor([&]() { return OnThread([&]() { return timer->GenerationCount(); }) == 0u; }));
        // Read after the generations are gone, when no late event can add a call; that is what
        // makes an exact 3 meaningful.
        EXPECT_EQ(OnThread([&]() { return calls; }), 3);
        DestroyOn(thread, timer);
    }

    // Delays of zero or less run in posting order ahead of the timed ones, and a repeated functor
    // keeps its state between runs.
    TEST_F(MsgTimerTest, DelayedFunctorsRunThroughATimer)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        std::promise<void> repeatedThrice;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            rec->PutFunctor([&]() { rec->Record(-5); }, -5, false);
            rec->PutFunctor([&]() { rec->Record(0); }, 0, false);
            rec->PutFunctor([&]() { rec->Record(1); }, 1, false);
            // Copied into the mutable closure, so it reaches 3 only if the same closure object is
            // run each time. A fresh copy per run would stay at 1 and the wait below would hang.
            int count = 0;
            rec->PutFunctor(
                [&, count]() mutable {
                    rec->Record(100);
                    // The repetition goes on after the third run. Testing for equality keeps a
                    // fourth run from setting the promise again, which would throw.
                    if (++count == 3)
                    {
                        repeatedThrice.set_value();
                    }
                },
                3, true);
            // Even a delay of -5 or 0 is queued and not run inside PutFunctor.
            EXPECT_TRUE(rec->values.empty());
        });
        repeatedThrice.get_future().wait();
        const std::vector<int> values = OnThread([&]() { return rec->values; });
        // At least -5, 0 and three times 100 are there. Further repetitions may have been added
        // meanwhile, so there is no upper bound.
        ASSERT_GE(values.size(), 5u);
        EXPECT_EQ(values[0], -5);
        EXPECT_EQ(values[1], 0);
        EXPECT_EQ(std::count(values.begin(), values.end(), 1), 1);
        // The repeated run has no cancel: it ends with its object.
        DestroyOn(thread, rec);
    }

    // Sets the wall clock back under a running timer thread. The step must be reported, while a
    // long timer stays quiet and a short one still fires.
    TEST(TimerThreadTest, WallClockStepIsReportedButMovesNoTimer)
    {
        // Static, so that the lambdas below can use these without a capture and still convert to
        // plain function pointers.
        static std::atomic<Platform::dword> wall{1000000};
        static std::mutex reportMutex;
        static std::string report;
        // Set before the timer thread exists, so that its first pass already reads it.
        iCore::TimerThread::SetWallClockForTest([]() { return wall.load(); });
        {
            MsgThread thread("Clock", Platform::Thread::NormalPriority, true, true, 0);
            auto* timerThread = dynamic_cast<iCore::TimerThread*>(thread.GetTimerManager());
            ASSERT_NE(timerThread, nullptr);
            iCore::TimerThreadProfile profile = iCore::TimerThread::GetDefaultProfile();
            profile.m_dateChangeCallback = iCore::MethodBindArg<std::string>(+[](std::string text) {
                // The test thread polls report while the callback writes it on another thread.
                std::lock_guard<std::mutex> lock(reportMutex);
                report = text;
            });
            timerThread->SetProfile(profile);
            auto* timer = CreateOn<MsgTimerEx>(thread);
            std::atomic<int> calls{0};
            // Due in 1000000 ms, over sixteen minutes, so it can fire during the test only if the
            // clock step moves it.
            iCore::MsgThreadFnBlocked(thread, [&]() { timer->Start([&]() { ++calls; }, 1000000, false); });
            // A first firing shows that the timer thread's loop runs (and has read the clock).
            std::promise<void> loopRuns;
            iCore::MsgThreadFnBlocked(thread, [&]() { timer->PutFunctor([&]() { loopRuns.set_value(); }, 5, false); });
            loopRuns.get_future().wait();
            // Back by a minute: the timer thread wakes at least once a second and sees it.
            wall.store(1000000 - 60000);
            EXPECT_TRUE(WaitFor([]() {
                std::lock_guard<std::mutex> lock(reportMutex);
                return report == "TimerThread data changed; prev 1000000; curr 940000";
            })) << report;
            // A 20 ms timer started after the step must still fire, and its firing gives a wrongly
            // moved long timer time to show up in calls.
            std::promise<void> fired;
            iCore::MsgThreadFnBlocked(thread, [&]() { timer->PutFunctor([&]() { fired.set_value(); }, 20, false); });
            fired.get_future().wait();
            EXPECT_EQ(calls.load(), 0);
            DestroyOn(thread, timer);
        }
        // Done after the block has ended the message thread, in the reverse of the order in which
        // the clock was set.
        iCore::TimerThread::SetWallClockForTest(nullptr);
    }

    // Starting a Qt thread opens descriptors on the new thread (its event dispatcher's wakeup); the
    // timer thread, started as a side effect of the first message thread, must have done that before
    // its creator goes on, or it may meet a process that has run out of descriptors meanwhile.
    TEST(TimerThreadTest, IsRunningOnceConstructed)
    {
        const auto timerThreads = []() {
            const std::string info = Utils::ThreadNames::Instance().OwnInfo();
            int count = 0;
            for (auto at = info.find("iCore::TimerThread"); at != std::string::npos;
                 at = info.find("iCore::TimerThread", at + 1))
            {
                ++count;
            }
            return count;
        };
        // The process may already have timer threads from elsewhere, so each round is compared
        // with this count and not with zero.
        const int before = timerThreads();
        for (int i = 0; i < 20; ++i)
        {
            // Destroyed at the end of each round. A thread that stayed registered would make the
            // next round see before + 2.
            iCore::TimerThread timerThread;
            // The name is registered on the new thread after its dispatcher is made, before its body.
            ASSERT_EQ(before + 1, timerThreads()) << "round " << i;
        }
    }

    using MsgTimerDeathTest = MsgTimerTest;

    // Each act runs in a child process, so the expected death does not take the test program with
    // it.
    TEST_F(MsgTimerDeathTest, MisuseIsFatal)
    {
        struct Case
        {
            const char* name;
            std::function<void(MsgThread&)> act;
            // A regular expression matched against the child's error output, which is why the last
            // case escapes its dots and brackets.
            const char* message;
        };
        const Case cases[] = {
            {"owner destroyed under a started timer",
             [](MsgThread& t) {
                 iCore::MsgThreadFnBlocked(t, [&t]() {
                     auto* owner = new Recorder(t);
                     auto* timer = new iCore::MsgTimerT<int>(owner, &Recorder::OnTimer);
                     // Long enough that the timer is still pending when its owner is deleted.
                     timer->Start(100000, false);
                     delete owner;
                 });
             },
             "!blockEvent"},
            {"delayed run with delay 0",
             [](MsgThread& t) {
                 // PutFunctor accepts a delay of 0, as the test above shows, but RunDelayed does
                 // not.
                 iCore::MsgThreadFnBlocked(t, [&t]() { Recorder(t).RunDelayed([]() {}, 0, false); });
             },
             "delayMs > 0"},
            {"delayed function beyond fifteen days",
             [](MsgThread& t) {
                 // Start reports the same text by an exception that a caller can catch; here it is
                 // expected to end the process.
                 iCore::MsgThreadFnBlocked(t, [&t]() { iCore::MsgThreadFnDelayed(t, []() {}, 1296000001); });
                 t.Wait(false);
             },
             "Bad iCore::MsgTimer interval: 1296000001"},
            {"start off the timer's thread",
             [](MsgThread& t) { CreateOn<MsgTimerEx>(t)->Start([]() {}, 5, false); },
             "getMsgThread\\(\\)\\.InCurrentThreadContext\\(\\)"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EXIT(c.act(thread), testing::KilledBySignal(SIGTERM), c.message);
        }
    }
}  // namespace
