/*
 * Drives a live message thread from a test thread and checks in which order queued work runs, what
 * happens to work that never runs, and which misuse ends the process. Tests that compare an order
 * hold the loop inside one message with a promise and a shared future, fill the queues meanwhile,
 * then let it go, so the result does not hang on timing. Results come back through a blocking call
 * that runs on the loop behind the messages already queued, so plain vectors and ints need no
 * lock. Counters held by the queued functors show whether each message was freed, and freed once.
 * Objects living on the thread must be made and destroyed there, before the thread itself goes.
 */
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "iCore/MsgProcessor.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

using iCore::MsgThread;
using iCoreTest::CreateOn;
using iCoreTest::DestroyOn;
using iCoreTest::LifeCounter;
using iCoreTest::Recorder;

namespace
{
    // Gives each test a fresh running thread. A recorder made on it must be gone before the
    // fixture is destroyed, since a thread destroyed with an object left is fatal (see
    // MisuseIsFatal). Tests therefore end with DestroyOn, or make the object OwnedByThread and
    // leave it to the end of the loop.
    class MsgThreadTest : public ::testing::Test
    {
    protected:
        MsgThreadTest() : thread("T", Platform::Thread::NormalPriority, true, true, 0) {}

        // Copies the recorded values on the loop's own thread, so the copy cannot race with
        // Record. The blocking call also acts as a barrier: it is queued like any ordinary
        // message, so what was posted before it has run by the time it is answered.
        std::vector<int> ValuesOf(Recorder* rec)
        {
            std::vector<int> values;
            iCore::MsgThreadFnBlocked(thread, [&]() { values = rec->values; });
            return values;
        }

        MsgThread thread;
    };

    // The first message keeps the loop busy until both groups are queued: 0 to 9 from the loop's
    // own thread, then 100 to 102 from the test thread.
    TEST_F(MsgThreadTest, CrossThreadMessagesRunAfterOlderOwnThreadMessages)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        std::promise<void> ownPosted;
        std::promise<void> crossPosted;
        auto crossDone = crossPosted.get_future().share();
        // The shared future is captured by copy and the promises by reference. The promises stay
        // valid because ValuesOf returns only after this message has ended.
        iCore::MsgThreadFn(thread, [&, crossDone]() {
            for (int i = 0; i < 10; ++i)
            {
                rec->PutMsg(rec, &Recorder::Record, i, false);
            }
            ownPosted.set_value();
            crossDone.wait();
        });
        ownPosted.get_future().wait();
        for (int i = 100; i < 103; ++i)
        {
            rec->PutMsg(rec, &Recorder::Record, i, false);
        }
        crossPosted.set_value();

        EXPECT_EQ(ValuesOf(rec), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 102}));
        DestroyOn(thread, rec);
    }

    TEST_F(MsgThreadTest, SelfPostingHandlerYieldsToOtherThreadsAfterFourMessages)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        std::promise<void> started;
        std::promise<void> finished;
        std::promise<void> crossPosted;
        auto crossDone = crossPosted.get_future().share();
        std::function<void(int)> step;
        // The posted functors refer to this very function object by reference, so it must outlive
        // the last of them. Each step queues its successor only while it runs itself, so there is
        // never more than one step waiting.
        step = [&, crossDone](int n) {
            rec->Record(n);
            if (n == 0)
            {
                // Done for the first step only: a promise can be set just once, and the loop needs
                // to be held only until 100 is in the shared queue.
                started.set_value();
                crossDone.wait();
            }
            if (n < 8)
            {
                rec->PutFunctor([&step, n]() { step(n + 1); });
            }
            else
            {
                finished.set_value();
            }
        };
        rec->PutFunctor([&step]() { step(0); });
        started.get_future().wait();
        rec->PutMsg(rec, &Recorder::Record, 100, false);
        crossPosted.set_value();
        // Without this wait the message of ValuesOf could slip in at a later pass, as 100 does,
        // and copy the values before step 8 has run.
        finished.get_future().wait();

        // The fourth message of the pass (3) ends it; the shared queue goes behind the queued 4.
        EXPECT_EQ(ValuesOf(rec), (std::vector<int>{0, 1, 2, 3, 4, 100, 5, 6, 7, 8}));
        DestroyOn(thread, rec);
    }

    // An urgent message runs as soon as the message under way ends, ahead of the ordinary ones
    // queued from this thread and from others; urgent ones keep the order they were posted in,
    // whichever thread posted them (one posted by an urgent message comes after those already
    // waiting).
    TEST_F(MsgThreadTest, UrgentMessagesOvertakeTheQueuedOnesInTheirOwnOrder)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        std::promise<void> ownPosted;
        std::promise<void> crossPosted;
        auto crossDone = crossPosted.get_future().share();
        iCore::MsgThreadFn(thread, [&, crossDone]() {
            for (int i = 0; i < 5; ++i)
            {
                rec->PutMsg(rec, &Recorder::Record, i, false);
            }
            // Posted after 0 to 4 on purpose: only overtaking can bring 50 and 51 to the front.
            rec->PutFunctorUrgent([rec]() { rec->Record(50); });
            rec->PutFunctorUrgent([rec]() {
                rec->Record(51);
                rec->PutFunctorUrgent([rec]() { rec->Record(52); });
            });
            ownPosted.set_value();
            crossDone.wait();
        });
        ownPosted.get_future().wait();
        rec->PutMsg(rec, &Recorder::Record, 100, false);
        rec->PutFunctorUrgent([rec]() { rec->Record(150); });
        crossPosted.set_value();

        // When the first message ends, the urgent ones waiting are 50, 51 and 150. 52 is posted
        // only while 51 runs, so it lands behind 150; then come the thread's own 0 to 4, and last
        // the ordinary 100 from outside.
        EXPECT_EQ(ValuesOf(rec), (std::vector<int>{50, 51, 150, 52, 0, 1, 2, 3, 4, 100}));

        // From another thread to an idle loop: it wakes.
        rec->PutFunctorUrgent([rec]() { rec->Record(200); });
        // The urgent 200 was posted before the blocking call, so it has to be recorded by the time
        // the values are copied.
        EXPECT_EQ(ValuesOf(rec).back(), 200);
        DestroyOn(thread, rec);
    }

    // Urgent messages of an object destroyed before they ran, and those left when the loop ends,
    // are freed unexecuted, once.
    TEST_F(MsgThreadTest, UrgentMessagesGoUnexecutedWithTheirObjectAndAtTheEnd)
    {
        auto freed = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> executed{0};
        Recorder* doomed = CreateOn<Recorder>(thread);
        Recorder* owned = CreateOn<Recorder>(thread, Recorder::OwnedByThread);
        std::promise<void> started;
        std::promise<void> posted;
        auto postedDone = posted.get_future().share();
        iCore::MsgThreadFn(thread, [&, postedDone]() {
            // The functor holds its counter through a shared pointer, so copies of the functor
            // share one LifeCounter and a message counts once however often it is copied.
            doomed->PutFunctorUrgent([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; });
            started.set_value();
            postedDone.wait();
            // Allowed here because the message under way is not one of doomed's own; an object
            // deleted inside its own handler is fatal. Both urgent messages for it are queued by
            // now, one from each side.
            delete doomed;
            // Queued right before the break, so this one is left over when the loop ends, whereas
            // the two for doomed go with their object.
            owned->PutFunctorUrgent([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; });
            thread.Break();
        });
        // From this thread, to the shared urgent queue, once the message runs (else it would run first).
        started.get_future().wait();
        doomed->PutFunctorUrgent([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; });
        posted.set_value();
        thread.Wait(false);

        EXPECT_EQ(executed.load(), 0);
        // Two messages went with doomed and one at the end of the loop.
        EXPECT_EQ(freed->load(), 3);
    }

    // Tells two kinds of message apart at the end of a broken loop: ordinary ones are freed
    // without running, while a strong one still runs, and only after the objects owned by the
    // thread are destroyed.
    TEST_F(MsgThreadTest, BreakInHandlerFreesQueuedMessagesUnexecutedAfterOwnedObjects)
    {
        auto destroyed = std::make_shared<int>(0);
        auto freed = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> executed{0};
        std::vector<std::string> order;
        std::promise<void> posted;
        auto postedDone = posted.get_future().share();
        Recorder* owned = CreateOn<Recorder>(thread, Recorder::OwnedByThread, destroyed);
        iCore::MsgThreadFn(thread, [&, postedDone]() {
            owned->PutFunctor([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; });
            // Reads the destruction counter at the moment it runs, so the recorded text itself
            // proves the order. Both the counter and the vector are plain data, read by the test
            // only after the thread has ended.
            iCore::MsgThreadFnStrong(thread, [&]() { order.push_back(*destroyed == 1 ? "strong after owned" : "strong"); });
            postedDone.wait();
            thread.Break();
        });
        // Comes from the test thread, so that a message from outside is left over as well as the
        // one posted on the loop; hence the two freed below.
        owned->PutFunctor([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; });
        posted.set_value();
        thread.Wait(false);

        EXPECT_EQ(executed.load(), 0);
        EXPECT_EQ(freed->load(), 2);
        EXPECT_EQ(*destroyed, 1);
        EXPECT_EQ(order, std::vector<std::string>{"strong after owned"});
        EXPECT_EQ(thread.GetState(), MsgThread::StFinished);
    }

    // A loop broken with a long queue: each object that goes at the end must not look through the
    // whole queue again (that was seconds for a flooded thread with many objects).
    TEST_F(MsgThreadTest, EndWithALongQueueLooksAtEachMessageOnce)
    {
        constexpr int c_objects = 200;
        constexpr int c_queued = 20000;
        auto destroyed = std::make_shared<int>(0);
        auto freed = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> executed{0};
        std::vector<Recorder*> owned;
        for (int i = 0; i < c_objects; ++i)
        {
            owned.push_back(CreateOn<Recorder>(thread, Recorder::OwnedByThread, destroyed));
        }
        std::vector<std::string> order;
        iCore::MsgThreadFn(thread, [&]() {
            for (int i = 0; i < c_queued; ++i)
            {
                // Deals the messages out in turn: 0, 200, 400 and so on go to the first object.
                // Each object's 100 messages are thus spread over the whole queue, the worst case
                // for removing them by a search.
                owned[i % c_objects]->PutFunctor([&, life = std::make_shared<LifeCounter>(freed)]() { ++executed; });
            }
            iCore::MsgThreadFnStrong(thread, [&]() { order.push_back(*destroyed == c_objects ? "strong after owned" : "strong"); });
            thread.Break();
        });
        thread.Wait(false);

        EXPECT_EQ(executed.load(), 0);
        EXPECT_EQ(freed->load(), c_queued);
        EXPECT_EQ(*destroyed, c_objects);
        EXPECT_EQ(order, std::vector<std::string>{"strong after owned"});
        // The objects looked at what was left after their own messages went: the tasker's one.
        EXPECT_LE(thread.RemovalVisitCount(), static_cast<std::uint64_t>(c_objects));
    }

    TEST_F(MsgThreadTest, PostToFinishedThreadThrowsAndFreesTheMessageOnce)
    {
        // Ending a thread must be repeatable: the two calls that follow meet a thread that has
        // already finished and must return without waiting for it.
        thread.BreakAndWait();
        thread.Break();
        thread.BreakAndWait();

        auto freed = std::make_shared<std::atomic<int>>(0);
        // Stops at the bracket because what stands inside it is not fixed; the text after it is
        // checked separately.
        const std::wstring expected = L"Can't execute PutMsg because thread T/main[";
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            try
            {
                if (attempt == 0)
                {
                    iCore::MsgThreadFn(thread, [life = std::make_shared<LifeCounter>(freed)]() {});
                }
                else
                {
                    // A blocking call to a finished thread has nobody to answer it, so it must
                    // throw like the plain post instead of waiting.
                    iCore::MsgThreadFnBlocked(thread, [life = std::make_shared<LifeCounter>(freed)]() {});
                }
                ADD_FAILURE() << "no exception";
            }
            catch (const RUV::Exception& e)
            {
                const std::wstring& text = e.Message();
                // A search from the back limited to position 0 can only match at the start, so
                // this is a prefix test.
                EXPECT_EQ(text.rfind(expected, 0), 0u) << e.what();
                EXPECT_NE(text.find(L"] is not running"), std::wstring::npos) << e.what();
            }
        }
        EXPECT_EQ(freed->load(), 2);
    }

    TEST_F(MsgThreadTest, QueueListingShowsBothEndsAroundAnEllipsis)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        std::string listing;
        // Fills and lists the queue within one message, so none of the 100 can run before the
        // listing is made.
        iCore::MsgThreadFnBlocked(thread, [&]() {
            for (int i = 0; i < 100; ++i)
            {
                rec->PutMsg(rec, &Recorder::Record, i, false);
            }
            thread.GetMsgQueueDebugInfo(listing, 5);
        });
        using Msg = iCore::MsgParam<Recorder*, void (Recorder::*)(int), int>;
        // The listing prints the type name of each message, so the alias above must be exactly the
        // type that PutMsg creates; a change to Record's signature has to be made there too.
        const std::string name = typeid(Msg).name();
        std::string expected = "Total messages in quick queue 100\nList, from head to tail:\n";
        // A limit of 5 on 100 messages gives three lines from each end, numbered by their place in
        // the queue.
        for (int i : {0, 1, 2})
        {
            expected += std::to_string(i) + ": " + name + "\n";
        }
        expected += "(...)\n";
        for (int i : {97, 98, 99})
        {
            expected += std::to_string(i) + ": " + name + "\n";
        }
        EXPECT_EQ(listing, expected);

        std::string fromOutside;
        thread.GetMsgQueueDebugInfo(fromOutside, 4);
        // Only the start is compared: the loop is working through the 100 messages meanwhile, so
        // the count is not predictable.
        EXPECT_EQ(fromOutside.rfind("Total messages in quick queue ", 0), 0u);
        DestroyOn(thread, rec);
    }

    // The listing from another thread is a message to the loop; its event must be signalled
    // however that message ends, or the event's destruction ends the process.
    TEST_F(MsgThreadTest, QueueListingFromOutsideSurvivesAThreadThatDoesNotAnswer)
    {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        iCore::MsgThreadFn(thread, [this, released]() {
            released.wait();
            thread.Break();
        });
        std::string busy;
        std::thread lister([&]() { thread.GetMsgQueueDebugInfo(busy, 4); });
        // The loop is released only after this join, so the listing call has to give up by itself;
        // if it waited for an answer without limit, the test would hang here.
        lister.join();
        EXPECT_EQ(busy, "Thread is busy; quick queue not listed\n");
        // The listing call is still queued: the break frees it unrun.
        release.set_value();
        thread.Wait(false);

        std::string finished;
        thread.GetMsgQueueDebugInfo(finished, 4);
        EXPECT_EQ(finished, "Thread is not running\n");
    }

    // Message storage is recycled per size class; larger and over-aligned messages bypass it.
    // Messages made on one thread and freed on another must each run and be freed exactly once.
    TEST_F(MsgThreadTest, MessagesOfEverySizeRunAndAreFreedOnceAcrossThreads)
    {
        struct alignas(64) Aligned
        {
            char bytes[64];
        };
        Recorder* rec = CreateOn<Recorder>(thread);
        auto freed = std::make_shared<std::atomic<int>>(0);
        auto ran = std::make_shared<std::atomic<int>>(0);
        const int perKind = 300;
        auto postAll = [&]() {
            for (int i = 0; i < perKind; ++i)
            {
                // Shared by the four messages of this round, so it is released once, when the last
                // of them is freed.
                auto life = std::make_shared<LifeCounter>(freed);
                std::array<char, 16> small{};
                std::array<char, 200> medium{};
                std::array<char, 1000> large{};
                Aligned aligned{};
                // The array is zeroed, so the message adds 1; a copy damaged in recycled storage
                // would spoil the total.
                rec->PutFunctor([life, ran, small]() { *ran += 1 + small[0]; });
                rec->PutFunctor([life, ran, medium]() { *ran += 1 + medium[0]; });
                rec->PutFunctor([life, ran, large]() { *ran += 1 + large[0]; });
                rec->PutFunctor([life, ran, aligned]() {
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&aligned) % 64, 0u);
                    *ran += 1 + aligned.bytes[0];
                });
            }
        };
        // The first batch is made on the test thread and freed on the loop; the second is made and
        // freed on the loop.
        postAll();
        iCore::MsgThreadFnBlocked(thread, postAll);
        // The blocking call above ends when the second batch is posted, not when it has run. This
        // empty one queues behind that batch and waits for it.
        iCore::MsgThreadFnBlocked(thread, []() {});
        // Two batches of 300 rounds with four messages each give 2400 runs, but with one counter
        // per round only 600 releases.
        EXPECT_EQ(ran->load(), 2 * 4 * perKind);
        EXPECT_EQ(freed->load(), 2 * perKind);
        DestroyOn(thread, rec);
    }

    TEST_F(MsgThreadTest, RegistryKnowsOnlyMessageThreads)
    {
        EXPECT_EQ(iCore::CurrentMsgThreadPtr(), nullptr);
        iCore::MsgThread* seen = nullptr;
        iCore::MsgThreadFnBlocked(thread, [&]() { seen = &iCore::CurrentMsgThread(); });
        EXPECT_EQ(seen, &thread);
        // The reference form cannot report that there is no message thread, so it ends the
        // process. Code that may run on an ordinary thread needs the pointer form, which gives
        // null.
        EXPECT_EXIT(iCore::CurrentMsgThread(), testing::KilledBySignal(SIGTERM), "p");
    }

    // An owned object may be destroyed before its thread ends, but then it must drop off the
    // thread's list, or the end of the loop would destroy it a second time. The counter goes from
    // 1 to 2, not to 3.
    TEST_F(MsgThreadTest, OwnedObjectDestroyedEarlyLeavesTheDestroyList)
    {
        auto destroyed = std::make_shared<int>(0);
        Recorder* early = CreateOn<Recorder>(thread, Recorder::OwnedByThread, destroyed);
        CreateOn<Recorder>(thread, Recorder::OwnedByThread, destroyed);
        DestroyOn(thread, early);
        EXPECT_EQ(*destroyed, 1);
        thread.BreakAndWait();
        EXPECT_EQ(*destroyed, 2);
    }

    // Absorbs every error and counts them.
    class AbsorbingHook : public iCore::IMsgProcessorErrorHook, public Utils::SafeRefServer
    {
    public:
        // Runs on the thread that processes the message. The texts need no lock because the test
        // reads them after its blocking call has returned.
        void OnError(const std::exception& error, iCore::MsgBase&, bool& handled) override
        {
            texts.push_back(error.what());
            handled = true;
        }
        std::vector<std::string> texts;
    };

    TEST_F(MsgThreadTest, ErrorHookAbsorbsHandlerExceptions)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        AbsorbingHook hook;
        iCore::MsgThreadFnBlocked(thread, [&]() {
            iCore::MsgProcessor processor;
            // The processor lives inside this call and the hook outside it, so the reference to
            // the hook is gone before the hook is destroyed.
            processor.AddErrorHook(Utils::SafeRef<iCore::IMsgProcessorErrorHook>(&hook));
            processor.DoProcessMsg(rec->CreateFunctorMsg([]() { throw std::runtime_error("boom"); }));
            // Run after the failed message to show that the processor is still usable once an
            // error has been absorbed.
            processor.DoProcessMsg(rec->CreateFunctorMsg([rec]() { rec->Record(1); }));
            EXPECT_EQ(processor.CurrentMsg(), nullptr);
        });
        EXPECT_EQ(hook.texts, std::vector<std::string>{"boom"});
        EXPECT_EQ(ValuesOf(rec), std::vector<int>{1});
        DestroyOn(thread, rec);
    }

    TEST_F(MsgThreadTest, ClonesOnlyMessagesThatKeepTheirParameter)
    {
        Recorder* rec = CreateOn<Recorder>(thread);
        iCore::MsgThreadFnBlocked(thread, [&]() {
            // The last argument makes the message keep its parameter, which Clone requires; with
            // false, cloning is fatal (see MisuseIsFatal).
            std::unique_ptr<iCore::MsgBase> kept(iCore::MsgObject::CreateMsg(rec, &Recorder::Record, 7, true));
            std::unique_ptr<iCore::MsgBase> clone(kept->Clone());
            EXPECT_TRUE(clone->IsDestinationTo(rec));
            // Only the clone runs, so the 7 recorded below must have come from its own parameter.
            // Original and clone are owned and freed separately.
            clone->Execute();
        });
        EXPECT_EQ(ValuesOf(rec), std::vector<int>{7});
        DestroyOn(thread, rec);
    }

    // The owner may destroy a thread as soon as a message it was sent has run, while the sender's
    // post is still waking the loop. All three threads share one core, so that the woken loop
    // usually takes the core from the sender in the middle of its wake-up; the sanitizer build
    // reports a post that touches the thread after that.
    TEST(MsgThreadLifetime, DestroyedAsSoonAsAPostedMessageRanWhileItsSenderStillWakesTheLoop)
    {
        cpu_set_t saved;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        // Set before any thread is started, because a new thread inherits the affinity of its
        // creator; this is what puts the loop and the sender on the same core.
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
        for (int round = 0; round < 300; ++round)
        {
            auto t = std::make_unique<MsgThread>("Short", Platform::Thread::NormalPriority, true, true, 0);
            std::promise<void> ran;
            std::future<void> done = ran.get_future();
            // Started after the loop sleeps: the post then has a loop to wake.
            while (!t->IsWaitingForMessages())
            {
                std::this_thread::yield();
            }
            std::thread sender([&t, &ran]() { iCore::MsgThreadFn(*t, [&ran]() { ran.set_value(); }); });
            done.wait();
            // Must come before the join: joining first would let the post finish, and the overlap
            // under test could not occur.
            t.reset();
            sender.join();
        }
        // Gives the test thread its former cores back, so that later tests in this process are not
        // confined to one.
        EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved), 0);
    }

    using MsgThreadDeathTest = MsgThreadTest;

    TEST_F(MsgThreadDeathTest, MisuseIsFatal)
    {
        struct Case
        {
            const char* name;
            std::function<void(MsgThread&)> act;
            // A regular expression searched for in the child's error output, hence the escaped
            // brackets and dots in the table.
            const char* message;
        };
        const Case cases[] = {
            {"destroy from a foreign thread",
             [](MsgThread& t) { delete CreateOn<Recorder>(t); },
             "getMsgThread\\(\\)\\.InCurrentThreadContext\\(\\)"},
            {"create from a foreign thread", [](MsgThread& t) { Recorder r(t); },
             "getMsgThread\\(\\)\\.InCurrentThreadContext\\(\\)"},
            {"delete self in own handler",
             [](MsgThread& t) {
                 Recorder* rec = CreateOn<Recorder>(t);
                 // The functor belongs to rec, so the object is deleted while its own message is
                 // still under way.
                 rec->PutFunctor([rec]() { delete rec; });
                 // Keeps the child alive until the loop reaches the fatal check; returning from
                 // the case first would count as a failure to die.
                 t.Wait(false);
             },
             "Delete self!"},
            {"handler throws without hooks",
             [](MsgThread& t) {
                 iCore::MsgThreadFn(t, []() { throw std::runtime_error("escaped"); });
                 t.Wait(false);
             },
             "Halt on unexpected exception at location MsgThread::run"},
            {"clone without keepParam",
             [](MsgThread& t) {
                 Recorder* rec = CreateOn<Recorder>(t);
                 iCore::MsgThreadFnBlocked(t, [rec]() {
                     std::unique_ptr<iCore::MsgBase> m(iCore::MsgObject::CreateMsg(rec, &Recorder::Record, 1, false));
                     m->Clone();
                 });
             },
             "m_keepParam"},
            {"thread destroyed with an object left",
             [](MsgThread&) {
                 // Uses a thread of its own, since the case has to destroy it. The recorder is
                 // made without OwnedByThread, so nothing removes it when the thread ends.
                 auto* t = new MsgThread("Leak", Platform::Thread::NormalPriority, true, true, 0);
                 CreateOn<Recorder>(*t);
                 delete t;
             },
             "~SafeRefServer 1 TYPE \\{N5iCore9MsgThreadE\\}"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EXIT(c.act(thread), testing::KilledBySignal(SIGTERM), c.message);
        }
    }
}  // namespace
