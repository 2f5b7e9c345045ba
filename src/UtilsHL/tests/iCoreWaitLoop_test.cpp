/*
 * Runs iCoreWaitLoop on a real message thread against fake waitables, and checks what it prints,
 * which callbacks it makes and when its thread ends. The fixture owns the thread, a shared record
 * of printed lines and events, and a holder that is made, used and destroyed on that thread. A
 * test starts the loop, hands it fakes through Wait, fires them from the test thread and then
 * watches the record or the number of running "AsyncWaitable" threads. With breakThread set, the
 * first delivered event ends the thread, which also destroys the holder; otherwise the test or the
 * fixture must destroy it there.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/TestHelpers.h"
#include "Utils/FuncRAII.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "UtilsHL/tests/WaitTestSupport.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

using UtilsHL::WaitEventType;
using WaitTest::FakeWaitState;
using WaitTest::WaitLoopHolder;

namespace
{
    using WaitTest::WaitLoopRecord;

    using FakeItems = std::vector<std::pair<WaitEventType, std::shared_ptr<FakeWaitState>>>;

    // Members are destroyed in reverse order, so the thread goes before the record and the
    // destruction count that work on it writes to.
    class WaitLoopTest : public ::testing::Test
    {
    protected:
        WaitLoopTest() : thread("Loop", Platform::Thread::NormalPriority, true, true, 0) {}
        ~WaitLoopTest() override
        {
            // Cleans up after a test that left its loop alive. A non-zero count means the thread
            // has already destroyed the holder on its way out, so the pointer would dangle; a
            // thread that no longer runs could not execute the destruction.
            if (holder != nullptr && *holderDestroyed == 0 && thread.IsRunning())
            {
                iCoreTest::DestroyOn(thread, holder);
            }
        }

        UtilsHL::WaitParams Params(bool breakThread, bool withPrint = true, bool withCallback = true)
        {
            UtilsHL::WaitParams params;
            // The lambdas below capture this shared pointer by value instead of the fixture, so
            // the record lives as long as a loop still holds them.
            const std::shared_ptr<WaitLoopRecord> rec = record;
            if (withPrint)
            {
                params.m_print = [rec](const std::string& text) {
                    // The loop's thread writes here while the test thread polls the record, hence
                    // the lock.
                    std::lock_guard<std::mutex> lock(rec->mutex);
                    rec->printed.push_back(text);
                };
            }
            params.m_breakThread = breakThread;
            // Without this the callback stays empty, which the start line reports as callback
            // 'empty'.
            if (withCallback)
            {
                params.m_callback = [rec](WaitEventType type) {
                    std::lock_guard<std::mutex> lock(rec->mutex);
                    rec->events.push_back(type.ToString());
                };
            }
            return params;
        }

        void Start(const UtilsHL::WaitParams& params)
        {
            holder = iCoreTest::CreateOn<WaitLoopHolder>(thread, params, holderDestroyed);
        }

        void Wait(const FakeItems& fakes)
        {
            // Blocks until the lambda has run, which is why it may capture the fakes by reference
            // and why the start line can be checked right after Wait.
            iCoreTest::RunOn(thread, [&]() {
                UtilsHL::WaitItemsList items;
                for (const auto& fake : fakes)
                {
                    // The waitable is built over the shared state, so the test can go on firing
                    // and inspecting the fake after the loop has taken the item.
                    items.push_back(UtilsHL::WaitItem{fake.first, WaitTest::MakeFake(fake.second)});
                }
                holder->loop->Wait(items);
            });
        }

        void DestroyLoop()
        {
            iCoreTest::DestroyOn(thread, holder);
            // Keeps the fixture's destructor from destroying the holder a second time.
            holder = nullptr;
        }

        static std::string StartLine(const std::string& settings, const std::string& items)
        {
            // For example, "breakThread 'true' callback 'not empty'" with "RequestExit" gives
            // "Start waiting iCoreWaitLoop, breakThread 'true' callback 'not empty', Items:
            // RequestExit".
            return "Start waiting iCoreWaitLoop, " + settings + ", Items: " + items;
        }

        const std::shared_ptr<WaitLoopRecord> record = std::make_shared<WaitLoopRecord>();
        const std::shared_ptr<int> holderDestroyed = std::make_shared<int>(0);
        iCore::MsgThread thread;
        WaitLoopHolder* holder = nullptr;
    };

    TEST_F(WaitLoopTest, StartLineNamesTheSettingsAndTheItemsAndStartsOneWaiterPerItem)
    {
        struct Case
        {
            bool breakThread;
            bool withCallback;
            std::vector<WaitEventType> items;
            std::string line;
        };
        // The cases cover several items, one item and none. With none the line ends right after
        // "Items: " and no waiter thread may exist.
        const Case cases[] = {
            {false, false, {WaitEventType::Parent, WaitEventType::Keyboard, WaitEventType::Mutex},
             StartLine("breakThread 'false' callback 'empty'", "Parent,Keyboard,Mutex")},
            {true, true, {WaitEventType::RequestExit}, StartLine("breakThread 'true' callback 'not empty'", "RequestExit")},
            {false, true, {}, StartLine("breakThread 'false' callback 'not empty'", "")},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.line);
            // The record is shared by all cases, so the previous case's line must go before this
            // one's is compared.
            record->printed.clear();
            Start(Params(c.breakThread, true, c.withCallback));
            FakeItems fakes;
            for (const WaitEventType& type : c.items)
            {
                fakes.emplace_back(type, std::make_shared<FakeWaitState>(false));
            }
            Wait(fakes);

            EXPECT_EQ(record->Printed(), std::vector<std::string>{c.line});
            // Counted without polling, so the waiters must be up by the time Wait returns: 3, 1
            // and 0 threads in the three cases.
            EXPECT_EQ(WaitTest::RunningThreadsNamed("AsyncWaitable"), static_cast<int>(c.items.size()));
            for (const auto& fake : fakes)
            {
                // Waiting for the flag comes first, because at(0) on the next line throws while no
                // interval has been recorded.
                EXPECT_TRUE(fake.second->WaitUntil([&]() { return fake.second->waiting; }));
                EXPECT_EQ(fake.second->Read(&FakeWaitState::intervals).at(0), 300u);
            }
            DestroyLoop();
            // Destroying the loop must have ended its waiter threads already, so this count is not
            // polled either.
            EXPECT_EQ(WaitTest::RunningThreadsNamed("AsyncWaitable"), 0);
        }
        // No fake was fired, so even the cases with a callback record no event.
        EXPECT_TRUE(record->Events().empty());
    }

    // Fires the waitables in the opposite order to their registration, so the recorded order shows
    // that events follow the firing, not the item list.
    TEST_F(WaitLoopTest, WithoutBreakEveryEventPrintsAndCallsBack)
    {
        Start(Params(false));
        auto parent = std::make_shared<FakeWaitState>(false);
        auto mutex = std::make_shared<FakeWaitState>(false);
        // A second Wait adds to the first.
        Wait({{WaitEventType::Parent, parent}});
        Wait({{WaitEventType::Mutex, mutex}});

        mutex->Fire();
        // The second fake is fired after the first event has been recorded. Each waiter has its
        // own thread, so firing both at once would leave the order to chance.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return record->Events().size() == 1; }));
        parent->Fire();
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return record->Events().size() == 2; }));

        EXPECT_EQ(record->Events(), (std::vector<std::string>{"Mutex", "Parent"}));
        // Read with no further waiting once the second callback was seen, so this relies on a
        // break line being printed before its callback is made.
        EXPECT_EQ(record->Printed(),
                  (std::vector<std::string>{StartLine("breakThread 'false' callback 'not empty'", "Parent"),
                                            StartLine("breakThread 'false' callback 'not empty'", "Mutex"),
                                            "Break by 'Mutex' event", "Break by 'Parent' event"}));
        EXPECT_TRUE(thread.IsRunning());
        // The thread must still process messages, not merely exist: the value comes back once the
        // lambda has run there.
        EXPECT_TRUE(iCoreTest::RunOn(thread, []() { return true; }));
    }

    TEST_F(WaitLoopTest, BreakStopsTheThreadAfterTheFirstEventAndFreesTheSecondUnrun)
    {
        Start(Params(true));
        auto parent = std::make_shared<FakeWaitState>(false);
        auto keyboard = std::make_shared<FakeWaitState>(false);
        Wait({{WaitEventType::Parent, parent}, {WaitEventType::Keyboard, keyboard}});

        // The loop's thread is held while both waiters post their events; each waiter's thread
        // ends right after its post.
        std::promise<void> release;
        // Guards against a second set_value, which would throw from the promise.
        bool releasedYet = false;
        // A failed ASSERT below returns early. Without this guard the loop's thread would stay
        // blocked on the future and the fixture could not shut it down. It is declared after the
        // promise, so it runs while the promise still exists.
        const Utils::FuncRAII releaseOnExit([&]() {
            if (!releasedYet)
            {
                release.set_value();
            }
        });
        // A shared future can be copied along with the lambda that holds it; a plain std::future
        // is move-only.
        std::shared_future<void> released = release.get_future().share();
        iCore::MsgThreadFn(thread, [released]() { released.wait(); });
        parent->Fire();
        // The count falling from 2 to 1 shows that the Parent event is queued before Keyboard is
        // fired, which fixes the order of the two events.
        ASSERT_TRUE(iCoreTest::WaitFor([]() { return WaitTest::RunningThreadsNamed("AsyncWaitable") == 1; }));
        keyboard->Fire();
        ASSERT_TRUE(iCoreTest::WaitFor([]() { return WaitTest::RunningThreadsNamed("AsyncWaitable") == 0; }));
        releasedYet = true;
        release.set_value();
        ASSERT_TRUE(WaitTest::LoopEnds(thread));

        // The Keyboard event was queued behind Parent's but is never delivered, because the thread
        // stops after the first.
        EXPECT_EQ(record->Events(), std::vector<std::string>{"Parent"});
        // The start line and one break line.
        EXPECT_EQ(record->Printed().size(), 2u);
        EXPECT_EQ(record->Printed().back(), "Break by 'Parent' event");
        // The thread took the loop down on its way out.
        EXPECT_EQ(*holderDestroyed, 1);
        // Both waitables must be freed, including the one whose event never ran.
        EXPECT_TRUE(parent->Read(&FakeWaitState::destroyed));
        EXPECT_TRUE(keyboard->Read(&FakeWaitState::destroyed));
    }

    TEST_F(WaitLoopTest, DestroyingTheLoopBeforeAnyEventStopsItsWaitersAndDeliversNothing)
    {
        Start(Params(true));
        auto parent = std::make_shared<FakeWaitState>(false);
        auto mutex = std::make_shared<FakeWaitState>(false);
        // One timeline of both waitables' steps and ends and of the destruction's start.
        const auto timeline = std::make_shared<WaitTest::Timeline>();
        // The hooks are set before Wait, since the waiter threads call them from then on.
        parent->onStep = [timeline](const char* what) { timeline->Note(std::string("Parent ") + what); };
        mutex->onStep = [timeline](const char* what) { timeline->Note(std::string("Mutex ") + what); };
        Wait({{WaitEventType::Parent, parent}, {WaitEventType::Mutex, mutex}});
        // Both waiters must be inside a step before the destruction is posted, otherwise the test
        // would not show that a waiting one is stopped.
        ASSERT_TRUE(parent->WaitUntil([&]() { return parent->waiting; }));
        ASSERT_TRUE(mutex->WaitUntil([&]() { return mutex->waiting; }));

        // The loop goes on its thread. Neither condition ever holds, so a waiter that is not stopped
        // would keep the destruction waiting: the guard then frees it and fails the test.
        auto destroyed = std::make_shared<std::promise<void>>();
        std::future<void> done = destroyed->get_future();
        WaitLoopHolder* const doomed = holder;
        // Cleared before the destruction is posted, so the fixture's destructor leaves the doomed
        // holder alone whatever the outcome.
        holder = nullptr;
        // Posted without blocking, so that the test thread can give up after 20 seconds and
        // release the waiters itself.
        iCore::MsgThreadFn(thread, [timeline, doomed, destroyed]() {
            timeline->Note("destroy");
            delete doomed;
            destroyed->set_value();
        });
        const bool stopped = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!stopped)
        {
            // Firing both lets the destruction finish before the assertion below ends the test.
            parent->Fire();
            mutex->Fire();
            done.wait();
        }
        ASSERT_TRUE(stopped) << "a waiter kept waiting for its condition";

        // The waiters are stopped one after the other. A waiter's turn comes no earlier than the
        // destruction's start or the end of the waitable before it, and from then on it finishes at
        // most the one bounded step it is in: no more than one step begins after its turn.
        const std::vector<std::string> lines = timeline->Lines();
        const auto start = std::find(lines.begin(), lines.end(), "destroy");
        // Must hold before the loop below, which starts at the entry after this one.
        ASSERT_NE(start, lines.end());
        std::map<std::string, int> stepsSinceTurn;
        std::vector<std::string> gone;
        // Entries before "destroy" are ignored. As an example, "Parent wait", "Parent wait",
        // "Mutex wait", then Mutex's end, "Parent wait" and Parent's end passes: Parent's first
        // two steps came before its turn and are forgotten when Mutex ends, leaving one.
        for (auto it = start + 1; it != lines.end(); ++it)
        {
            // The first word is the waitable's name. An entry whose rest is not " wait" counts as
            // that waitable's end.
            const std::string name = it->substr(0, it->find(' '));
            if (it->compare(name.size(), std::string::npos, " wait") == 0)
            {
                ++stepsSinceTurn[name];
                continue;
            }
            EXPECT_LE(stepsSinceTurn[name], 1) << name << " went on after it was stopped";
            gone.push_back(name);
            // The next waiter's turn begins here, so steps it made while another was being stopped
            // do not count against it.
            stepsSinceTurn.clear();
        }
        EXPECT_EQ(gone, (std::vector<std::string>{"Mutex", "Parent"}));  // last first
        // Every step was a bounded one.
        for (const auto& fake : {parent, mutex})
        {
            for (const Platform::dword interval : fake->Read(&FakeWaitState::intervals))
            {
                EXPECT_EQ(300u, interval);
            }
        }

        EXPECT_EQ(*holderDestroyed, 1);
        EXPECT_EQ(WaitTest::RunningThreadsNamed("AsyncWaitable"), 0);
        // Neither waiter may have reported its condition as met.
        EXPECT_EQ(parent->Read(&FakeWaitState::breaks) + mutex->Read(&FakeWaitState::breaks), 0);
        EXPECT_TRUE(record->Events().empty());
        EXPECT_EQ(record->Printed().size(), 1u);
        // The loop was made with breakThread, yet destroying it must not end the thread; an event
        // is needed for that.
        EXPECT_TRUE(thread.IsRunning());
    }

    TEST_F(WaitLoopTest, EventPostedButNotRunWhenTheLoopGoesIsDropped)
    {
        Start(Params(true));
        auto parent = std::make_shared<FakeWaitState>(false);
        Wait({{WaitEventType::Parent, parent}});

        // The whole sequence runs inside one message. The waiter's thread ends after posting its
        // event, but that event cannot run while this lambda occupies the thread, so the loop is
        // deleted with the event still queued.
        iCoreTest::RunOn(thread, [&]() {
            parent->Fire();
            iCoreTest::WaitFor([]() { return WaitTest::RunningThreadsNamed("AsyncWaitable") == 0; });
            delete holder;
            holder = nullptr;
        });
        // Queued behind the event, so once this returns the event's turn has passed.
        iCoreTest::RunOn(thread, []() {});

        EXPECT_TRUE(record->Events().empty());
        EXPECT_EQ(record->Printed().size(), 1u);
        // Had the event been delivered, breakThread would have ended the thread.
        EXPECT_TRUE(thread.IsRunning());
    }

    // Calls Event on the loop's thread with no Wait before it, so no start line is printed and the
    // break line stands alone.
    TEST_F(WaitLoopTest, RequestExitCalledDirectlyActsLikeAWaitersEvent)
    {
        struct Case
        {
            bool breakThread;
            bool withPrint;
            bool withCallback;
        };
        const Case cases[] = {{false, true, true}, {true, true, true}, {true, false, false}};
        for (const Case& c : cases)
        {
            // The flags as digits: the first case is traced as "011".
            SCOPED_TRACE(std::to_string(c.breakThread) + std::to_string(c.withPrint) + std::to_string(c.withCallback));
            record->printed.clear();
            record->events.clear();
            // Each case needs its own thread, because the cases with breakThread end theirs. The
            // fixture's thread and holder stay unused.
            iCore::MsgThread loopThread("RequestExit", Platform::Thread::NormalPriority, true, true, 0);
            auto destroyed = std::make_shared<int>(0);
            WaitLoopHolder* exitHolder = iCoreTest::CreateOn<WaitLoopHolder>(
                loopThread, Params(c.breakThread, c.withPrint, c.withCallback), destroyed);
            iCoreTest::RunOn(loopThread, [&]() { exitHolder->loop->Event(WaitEventType::RequestExit); });

            // With breakThread the ending thread destroys the holder, so destroying it here as
            // well would be a double delete. Without it the holder must be destroyed explicitly.
            if (c.breakThread)
            {
                ASSERT_TRUE(WaitTest::LoopEnds(loopThread));
                EXPECT_EQ(*destroyed, 1);
            }
            else
            {
                EXPECT_TRUE(loopThread.IsRunning());
                iCoreTest::DestroyOn(loopThread, exitHolder);
            }
            EXPECT_EQ(record->Printed(), c.withPrint ? std::vector<std::string>{"Break by 'RequestExit' event"}
                                                     : std::vector<std::string>{});
            EXPECT_EQ(record->Events(),
                      c.withCallback ? std::vector<std::string>{"RequestExit"} : std::vector<std::string>{});
        }
    }

    // The message thread is made inside the death-test statement, because that statement runs in a
    // child process, which would not inherit a running thread from the parent.
    TEST(WaitLoopDeathTest, ItemWithoutWaitableIsFatal)
    {
        EXPECT_EXIT(
            {
                iCore::MsgThread loopThread("Loop", Platform::Thread::NormalPriority, true, true, 0);
                iCoreTest::RunOn(loopThread, []() {
                    UtilsHL::iCoreWaitLoop loop{UtilsHL::WaitParams()};
                    // One default-made item, so its m_wait is empty and Wait hits the assertion
                    // "item.m_wait != 0".
                    UtilsHL::WaitItemsList items(1);
                    loop.Wait(items);
                });
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText(TestSupport::RegexLiteral("item.m_wait != 0")));
    }

    TEST(WaitEventType, NamesAndValues)
    {
        const std::vector<std::string> names = {"Keyboard", "Mutex", "Parent", "RequestExit"};
        EXPECT_EQ(OxMeta::SmartEnumValues(WaitEventType()), names);
        // The index serves as both value and position in the list, so reordering the enumerators
        // breaks this even if the names stay the same.
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(WaitEventType(i).ToString(), names[i]);
        }
        EXPECT_EQ(WaitEventType(WaitEventType::RequestExit).CastToInt(), 3);
    }
}  // namespace
