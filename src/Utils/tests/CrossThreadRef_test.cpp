/*
 * Exercises cross-thread references: a host built on a hosting object hands out references through
 * MakeRef, and an asynchronous call on a reference reaches that object's posting function,
 * supplied by an operator<< overload. The hosting objects differ in what posting does: queue the
 * call, run it at once, raise, or offer no function. With the queue, the test thread is usually
 * the host thread and decides through RunAll when calls are delivered. Hosting objects are
 * declared before their hosts, because the posting functions may refer to them until the host is
 * gone. Misuse runs in child processes that must end with SIGTERM.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>

#include "TestSupport/TestHelpers.h"
#include "Utils/CrossThreadRef.h"

namespace CrossThreadRefTests
{
    using Utils::AnyValueHolder;
    using Utils::CtRefImpl::CrossThreadRef;
    using Host = Utils::CtRefImpl::CrossThreadRefHostEx<true>;
    using AnyThreadHost = Utils::CtRefImpl::CrossThreadRefHostEx<false>;
    using VoidFn = boost::function<void()>;
    using ResultFn = Utils::CtRefImpl::HostDestroyedCallback;

    // Polls every millisecond until pred holds; the limit only guards against a hang.
    bool CtWaitUntil(const std::function<bool()>& pred)
    {
        // A steady clock keeps the limit at 20 seconds even if the system time is set meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The predicate runs on the calling thread and is tried before the deadline, so a
        // condition that already holds returns true without a sleep. The race test relies on this
        // thread: its predicate also delivers the queued calls.
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A hosting object whose posted calls wait in a queue until the test runs them (on the host
    // thread) or drops them, as a back-end whose object went away does.
    class QueuedObj
    {
    public:
        void Post(const VoidFn& fn)
        {
            // Posts may come from several threads at once. The queue keeps its own copy of the
            // function, so the caller's may go as soon as this returns.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(fn);
        }

        // Runs the queued calls in order, also those they post; returns how many ran.
        int RunAll()
        {
            int count = 0;
            for (;;)
            {
                // Declared outside the locked block, so the call is both run and destroyed with
                // the mutex free. Either step may post again, for instance when the last holder of
                // a reference goes, and Post would then lock the same non-recursive mutex a second
                // time.
                VoidFn fn;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_calls.empty())
                    {
                        return count;
                    }
                    fn = m_calls.front();
                    m_calls.pop_front();
                }
                fn();
                ++count;
            }
        }

        void DropAll()
        {
            // Declared before the lock and so destroyed after it: the calls are released with the
            // mutex free, because releasing one may run code that posts to this queue or wakes a
            // waiting thread.
            std::deque<VoidFn> dropped;
            std::lock_guard<std::mutex> lock(m_mutex);
            dropped.swap(m_calls);
        }

        std::size_t Pending() const
        {
            // Tests poll this count while another thread posts, so the read needs the lock as
            // well; the mutex is mutable for the sake of this const method.
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_calls.size();
        }

    private:
        mutable std::mutex m_mutex;
        std::deque<VoidFn> m_calls;
    };

    // Stands in the namespace of QueuedObj, where argument-dependent lookup finds it from the
    // library's templates. The returned function refers to the object and does not own it, so the
    // object has to outlive the host.
    Utils::CtRefImpl::PutMsgFn operator<<(const Utils::CrossThreadSpecStream&, QueuedObj& object)
    {
        return [&object](const VoidFn& fn) {
            // An empty function is caught at the post, where the culprit is still on the stack,
            // rather than later in RunAll.
            RUV_ASSERT(fn);
            object.Post(fn);
        };
    }

    // A hosting object whose posting function runs each call at once on the posting thread.
    struct ImmediateObj
    {
    };

    Utils::CtRefImpl::PutMsgFn operator<<(const Utils::CrossThreadSpecStream&, ImmediateObj&)
    {
        // The call is over before the post returns, so its effects can be checked straight after
        // AsyncCall, and it runs with whatever locks the poster holds.
        return [](const VoidFn& fn) {
            RUV_ASSERT(fn);
            fn();
        };
    }

    // A hosting object whose thread no longer takes calls: posting raises.
    struct RefusingObj
    {
        // Read again at each post, so a test can set up its host and references first and switch
        // the refusal on and off afterwards. While false, calls run at once.
        bool m_refuse = false;
    };

    Utils::CtRefImpl::PutMsgFn operator<<(const Utils::CrossThreadSpecStream&, RefusingObj& object)
    {
        return [&object](const VoidFn& fn) {
            RUV_ASSERT(fn);
            if (object.m_refuse)
            {
                RUV_THROW(RUV::Exception, L"not running");
            }
            fn();
        };
    }

    // A hosting object without a posting function.
    struct NoBackEndObj
    {
    };

    Utils::CtRefImpl::PutMsgFn operator<<(const Utils::CrossThreadSpecStream&, NoBackEndObj&)
    {
        // An empty function is what makes the constructor of a host assert; the last death case
        // depends on it.
        return Utils::CtRefImpl::PutMsgFn();
    }

    // Offers a method without a result for asynchronous calls and a const one with a result for
    // direct calls. References hold the interface pointer, so member pointers of IRecorder end up
    // in the override of Recorder.
    class IRecorder
    {
    public:
        virtual ~IRecorder() = default;
        virtual void Record(const std::string& text, int number) = 0;
        virtual int Sum(const std::string& text, int number) const = 0;
    };

    class Recorder : public IRecorder
    {
    public:
        // One entry per call, text and number joined by a colon: ("first", 1) becomes "first:1".
        // The vector has no lock, so calls have to arrive on one thread at a time.
        void Record(const std::string& text, int number) override { m_calls.push_back(text + ":" + std::to_string(number)); }
        // The text has to begin with a number, or std::stoi throws; "123" and 4 give 127.
        int Sum(const std::string& text, int number) const override { return std::stoi(text) + number; }

        std::vector<std::string> m_calls;
    };

    // ListedA and ListedB differ in type alone, which gives the list description two distinct
    // typeid names to print.
    struct ListedA : Utils::IVirtualDestroy
    {
    };
    struct ListedB : Utils::IVirtualDestroy
    {
    };

    TEST(CrossThreadRefTest, CallsRunOnTheHostThreadInPostingOrderWithCopiedArguments)
    {
        QueuedObj obj;
        Recorder rec;
        std::vector<std::string> fnCalls;
        Host host(obj);
        // The explicit template argument makes the target an IRecorder*; the type of &rec alone
        // would be Recorder*. The reference holds the bare pointer, so rec has to outlive the
        // calls.
        const auto ref = host.MakeRef<IRecorder*>(&rec);
        // A lambda is stored as the function of its signature.
        const auto fnRef = host.MakeRef([&fnCalls](const std::string& s, int n) { fnCalls.push_back(s + std::to_string(n)); });
        static_assert(std::is_same<std::decay_t<decltype(fnRef)>,
                                   CrossThreadRef<boost::function<void(const std::string&, int)>>>::value);

        // The variable is overwritten after the post but before delivery. The entry "first:1"
        // below shows that the argument was copied when it was posted.
        std::string text = "first";
        EXPECT_TRUE(ref.AsyncCall(&IRecorder::Record, text, 1));
        text = "changed after posting";
        EXPECT_TRUE(ref.AsyncCall(&IRecorder::Record, "literal", 2));
        EXPECT_TRUE(ref.AsyncCallLambda([](IRecorder* p) { p->Record("lambda", 3); }));
        EXPECT_TRUE(fnRef.AsyncCall("fn", 4));
        EXPECT_TRUE(fnRef("call", 5));
        // A plain function made from a reference keeps working once that reference is gone.
        boost::function<void(const std::string&, int)> plain;
        {
            const auto temporary = fnRef;
            plain = temporary.ToFuncImpl();
        }
        plain("plain", 6);
        // Posting alone runs nothing here: the calls wait until RunAll.
        EXPECT_TRUE(rec.m_calls.empty());
        EXPECT_TRUE(fnCalls.empty());

        // Six posts in one queue: three for the recorder and three for the function reference.
        // Each target logs its own calls, so the order is checked for each of them separately.
        EXPECT_EQ(obj.RunAll(), 6);
        EXPECT_EQ(rec.m_calls, (std::vector<std::string>{"first:1", "literal:2", "lambda:3"}));
        EXPECT_EQ(fnCalls, (std::vector<std::string>{"fn4", "call5", "plain6"}));
    }

    TEST(CrossThreadRefTest, AnImmediateBackEndRunsCallsInsideThePostUnderTheRecursiveLock)
    {
        ImmediateObj obj;
        Recorder rec;
        // Held by pointer because a call further down destroys the host from inside its own post.
        auto host = std::make_unique<Host>(obj);
        const auto ref = host->MakeRef<IRecorder*>(&rec);
        boost::optional<int> inner;
        EXPECT_TRUE(ref.AsyncCallLambda([&](IRecorder*) {
            // This thread holds the host lock already and takes it again.
            const Utils::LockGuard lock = host->GetLock();
            // DirectCall returns an optional that stays empty when the call was refused, so the
            // comparison with 42 checks both that it ran and that 40 + 2 came back.
            inner = ref.DirectCall(&IRecorder::Sum, "40", 2);
        }));
        EXPECT_EQ(inner, 42);
        // A call may destroy its own host while its posting function is still running.
        EXPECT_TRUE(ref.AsyncCallLambda([&](IRecorder*) { host.reset(); }));
        EXPECT_FALSE(host);
        EXPECT_TRUE(ref.HostDestroyed());
        EXPECT_FALSE(ref.AsyncCall(&IRecorder::Record, "late", 1));
        // The two accepted calls were lambdas that recorded nothing, and the late call was
        // refused, so the recorder stays empty.
        EXPECT_TRUE(rec.m_calls.empty());
    }

    TEST(CrossThreadRefTest, DestroyingTheHostRefusesNewCallsAndSkipsQueuedOnes)
    {
        QueuedObj obj;
        Recorder rec;
        auto host = std::make_unique<Host>(obj);
        const auto ref = host->MakeRef<IRecorder*>(&rec);
        // A copy shares the state of its original, so the destruction below shows through both.
        const auto copy = ref;
        EXPECT_TRUE(ref.AsyncCall(&IRecorder::Record, "queued", 1));
        EXPECT_TRUE(ref && ref.Alive() && !ref.HostDestroyed());
        EXPECT_TRUE(*host && !host->Destroyed());

        // DoDestroy ends the hosting while the host object itself lives on. Its argument becomes
        // the destroy result, which references can still read after the object is deleted too.
        host->DoDestroy(AnyValueHolder(std::string("Boom!")));
        EXPECT_TRUE(!*host && host->Destroyed());
        EXPECT_FALSE(copy.AsyncCall(&IRecorder::Record, "late", 2));
        EXPECT_FALSE(copy.AsyncCallLambda([](IRecorder* p) { p->Record("late lambda", 3); }));
        // A refused direct call has no value to give, so it comes back as an empty optional, which
        // tests as false.
        EXPECT_FALSE(copy.DirectCall(&IRecorder::Sum, "1", 1));
        EXPECT_EQ(obj.RunAll(), 1);  // delivered, then skipped
        EXPECT_TRUE(rec.m_calls.empty());
        // A reference whose host is gone tests as false but is not Empty: it keeps its shared
        // state, unlike one that never had a host.
        EXPECT_TRUE(!copy && copy.HostDestroyed() && !copy.Empty());
        EXPECT_TRUE(copy.HostDestroyedResult().Equal(std::string("Boom!")));
        host.reset();
        EXPECT_TRUE(ref.HostDestroyedResult().Equal(std::string("Boom!")));

        // Destroyed by its destructor: an empty result.
        host = std::make_unique<Host>(obj);
        const auto other = host->MakeRef<IRecorder*>(&rec);
        host.reset();
        EXPECT_TRUE(other.HostDestroyed());
        EXPECT_TRUE(other.HostDestroyedResult().Empty());
    }

    TEST(CrossThreadRefTest, EmptyReferencesLetTheirHandlerTakeEveryAttempt)
    {
        QueuedObj obj;
        Host host(obj);
        int attempts = 0;
        const Utils::IVirtualDestroy* seen = nullptr;
        // The handler receives the very reference that was used, as its IVirtualDestroy base,
        // which the address comparison below confirms.
        const CrossThreadRef<IRecorder*> handled(
            CrossThreadRef<IRecorder*>::TEmptyBodyHandler([&](const Utils::IVirtualDestroy& r) {
                ++attempts;
                seen = &r;
            }));
        EXPECT_FALSE(handled.AsyncCall(&IRecorder::Record, "x", 1));
        EXPECT_EQ(seen, &handled);
        EXPECT_FALSE(handled.AsyncCallLambda([](IRecorder*) {}));
        EXPECT_FALSE(handled.DirectCall(&IRecorder::Sum, "1", 1));
        EXPECT_FALSE(handled.CompleteAllPendings());
        handled.OnHostDestroy(host.MakeRef(VoidFn([]() {})));
        // One attempt each for AsyncCall, AsyncCallLambda, DirectCall, CompleteAllPendings and
        // OnHostDestroy makes five.
        EXPECT_EQ(attempts, 5);
        // Queries that name no attempt leave the handler alone.
        EXPECT_TRUE(handled.Empty() && !handled.Alive() && !handled && !handled.HostDestroyed());
        EXPECT_FALSE(handled.IsSameHost(host.MakeRef(VoidFn([]() {}))));
        EXPECT_EQ(handled.DebugInfo(), "(empty)");
        EXPECT_EQ(attempts, 5);

        // Built with false: every attempt is ignored.
        const CrossThreadRef<VoidFn> ignoring(false);
        EXPECT_FALSE(ignoring.AsyncCall());
        EXPECT_FALSE(ignoring());
        // An ignoring reference yields an empty plain function, so a caller has to test it before
        // calling: an empty boost::function throws when called.
        EXPECT_TRUE(ignoring.ToFuncImpl().empty());
        EXPECT_EQ(obj.Pending(), 0u);
    }

    TEST(CrossThreadRefTest, DirectCallRunsOnTheCallingThreadHoldingTheHostLock)
    {
        QueuedObj obj;
        Recorder rec;
        auto host = std::make_unique<Host>(obj);
        const auto ref = host->MakeRef<IRecorder*>(&rec);
        EXPECT_EQ(ref.DirectCall(&IRecorder::Sum, "123", 4), 127);
        // A callable gets the target first.
        EXPECT_EQ(ref.DirectCall([](IRecorder* p, int times) { return std::to_string(p->Sum("2", 0) * times); }, 3),
                  std::string("6"));

        // The flag is atomic because this thread reads it while the other may be setting it. The
        // thread id can be plain, as it is read only after the join.
        std::atomic<bool> ran{false};
        std::thread::id ranOn;
        std::thread other;
        {
            // The scope ends before the join. Joining with the lock still held would leave both
            // threads waiting for each other.
            const Utils::LockGuard lock = host->GetLock();
            other = std::thread([&]() {
                ref.DirectCall([&](IRecorder*) {
                    ranOn = std::this_thread::get_id();
                    ran = true;
                    return 0;
                });
            });
            // Held out by the lock for as long as this thread keeps it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The sleep cannot cause a false failure: if the other thread is slow to start, the
            // flag is still false and the check passes.
            EXPECT_FALSE(ran.load());
        }
        // Fetched before the join, since a joined std::thread reports the id of no thread.
        const std::thread::id otherId = other.get_id();
        other.join();
        EXPECT_TRUE(ran.load());
        EXPECT_EQ(ranOn, otherId);
        EXPECT_EQ(obj.Pending(), 0u);

        host.reset();
        EXPECT_FALSE(ref.DirectCall(&IRecorder::Sum, "123", 4));
    }

    TEST(CrossThreadRefTest, TheReferenceLostFunctionRunsOnTheHostOnceTheLastHolderIsGone)
    {
        QueuedObj obj;
        int lost = 0;
        int calls = 0;
        Host host(obj);
        // The second argument of MakeRef is the function to run once the last holder is gone. The
        // pointers let the test end the lifetime of each holder at a chosen point.
        auto ref = std::make_unique<CrossThreadRef<VoidFn>>(host.MakeRef(VoidFn([&]() { ++calls; }), [&]() { ++lost; }));
        auto copy = std::make_unique<CrossThreadRef<VoidFn>>(*ref);
        VoidFn plain = ref->ToFuncImpl();
        EXPECT_TRUE(ref->AsyncCall());
        ref.reset();
        copy.reset();
        EXPECT_EQ(obj.Pending(), 1u);  // the plain function still holds the reference
        // The queue grows from one entry to two here, not at the resets above. RunAll then runs
        // the call first and the release function second, leaving calls and lost at 1 each.
        plain = VoidFn();
        // Posted behind the call still queued, which holds the target but not the reference.
        EXPECT_EQ(obj.Pending(), 2u);
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(obj.RunAll(), 2);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(lost, 1);

        // Dropped when the host is gone first.
        {
            // The inner block makes the reference go after its host. Nothing is queued at that
            // point and lost keeps the value 1 from the first part.
            auto dying = std::make_unique<Host>(obj);
            const auto doomed = dying->MakeRef(VoidFn([]() {}), [&]() { ++lost; });
            dying.reset();
        }
        EXPECT_EQ(obj.Pending(), 0u);
        EXPECT_EQ(lost, 1);
    }

    TEST(CrossThreadRefTest, DestroyNoticesFireOnceEachThroughTheirOwnHost)
    {
        QueuedObj notices;
        Host h0(notices);
        ImmediateObj watchedObj;
        int counter = 0;
        // A notice is itself a reference, here to a function on h0, so firing it means posting to
        // the notices queue.
        const auto bump = h0.MakeRef(VoidFn([&]() { ++counter; }));

        // Two registrations on one reference, none through its copy, one on another reference;
        // they run only on the notices' own thread.
        {
            auto watched = std::make_unique<Host>(watchedObj);
            const auto ref1 = watched->MakeRef(VoidFn([]() {}));
            ref1.OnHostDestroy(bump);
            ref1.OnHostDestroy(bump);
            const auto ref2 = ref1;
            const auto ref3 = watched->MakeRef(VoidFn([]() {}));
            ref3.OnHostDestroy(bump);
            // Destroying the watched host posts two notices from ref1 and one from ref3; ref2 adds
            // none. The counter stays 0 until RunAll and then reaches 3.
            watched.reset();
            EXPECT_EQ(counter, 0);
            notices.RunAll();
            EXPECT_EQ(counter, 3);
        }

        // A registration whose reference is gone before the destruction does not fire.
        counter = 0;
        {
            auto watched = std::make_unique<Host>(watchedObj);
            // The temporary reference dies at the end of this statement and takes its registration
            // with it, so only the notice of kept is counted.
            watched->MakeRef(VoidFn([]() {})).OnHostDestroy(bump);
            const auto kept = watched->MakeRef(VoidFn([]() {}));
            kept.OnHostDestroy(bump);
            watched.reset();
            notices.RunAll();
            EXPECT_EQ(counter, 1);
        }

        // A notice whose own host is gone is dropped.
        counter = 0;
        {
            QueuedObj otherObj;
            auto watched = std::make_unique<Host>(watchedObj);
            auto other = std::make_unique<Host>(otherObj);
            const auto a = watched->MakeRef(VoidFn([]() {}));
            a.OnHostDestroy(other->MakeRef(VoidFn([&]() { ++counter; })));
            const auto b = watched->MakeRef(VoidFn([]() {}));
            b.OnHostDestroy(bump);
            // This host goes first, so the notice registered through it is refused when the
            // watched host dies. Only the bump registered on the second reference counts, which
            // gives 1.
            other.reset();
            watched.reset();
            otherObj.RunAll();
            notices.RunAll();
            EXPECT_EQ(counter, 1);
        }

        // Registered after the destruction: fires at once, still through its own host.
        counter = 0;
        {
            auto watched = std::make_unique<Host>(watchedObj);
            const auto ref = watched->MakeRef(VoidFn([]() {}));
            watched.reset();
            EXPECT_FALSE(ref);
            // Nobody is left to fire the notice later, so the registration itself posts it. It
            // still waits in the queue, which is why the counter is 0 until RunAll.
            ref.OnHostDestroy(bump);
            EXPECT_EQ(counter, 0);
            EXPECT_GE(notices.Pending(), 1u);
            notices.RunAll();
            EXPECT_EQ(counter, 1);
        }

        // The value form gets the destroy result; all run in registration order.
        {
            std::vector<std::string> order;
            ImmediateObj immediate;
            // This host runs posts at once, so the notices are finished when DoDestroy returns and
            // the order can be checked without a delivery step.
            Host hi(immediate);
            auto watched = std::make_unique<Host>(watchedObj);
            const auto ref = watched->MakeRef(VoidFn([]() {}));
            // The result function receives the value given to DoDestroy, while the plain one
            // between them receives nothing. Mixing both forms shows that they share one order.
            ref.OnHostDestroy(hi.MakeRef(ResultFn([&](const AnyValueHolder& r) { order.push_back("first " + r.As<std::string>()); })));
            ref.OnHostDestroy(hi.MakeRef(VoidFn([&]() { order.push_back("second"); })));
            ref.OnHostDestroy(hi.MakeRef(ResultFn([&](const AnyValueHolder& r) { order.push_back("third " + r.As<std::string>()); })));
            watched->DoDestroy(AnyValueHolder(std::string("Boom!")));
            EXPECT_EQ(order, (std::vector<std::string>{"first Boom!", "second", "third Boom!"}));
            EXPECT_TRUE(ref.HostDestroyedResult().Equal(std::string("Boom!")));
        }
    }

    TEST(CrossThreadRefTest, CompleteAllPendingsReturnsOnceEarlierCallsHaveRun)
    {
        QueuedObj obj;
        Recorder rec;
        Host host(obj);
        const auto ref = host.MakeRef<IRecorder*>(&rec);
        EXPECT_TRUE(ref.AsyncCall(&IRecorder::Record, "before", 1));

        std::promise<bool> first;
        auto firstResult = first.get_future();
        // The wait needs a thread of its own. Only this thread runs the queue, so waiting here
        // would block on a marker that nobody delivers.
        std::thread waiter([&]() { first.set_value(ref.CompleteAllPendings()); });
        // Two pending calls mean that the marker stands behind "before". Only then does the check
        // below say something: the waiter has posted and is still blocked.
        ASSERT_TRUE(CtWaitUntil([&]() { return obj.Pending() == 2; }));
        EXPECT_EQ(firstResult.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        obj.RunAll();
        EXPECT_TRUE(firstResult.get());
        waiter.join();
        EXPECT_EQ(rec.m_calls, (std::vector<std::string>{"before:1"}));

        // A marker that the back-end drops unrun ends the wait too, and says so.
        std::promise<bool> second;
        auto secondResult = second.get_future();
        // The queue was emptied above, so this time a single pending call is the marker itself.
        waiter = std::thread([&]() { second.set_value(ref.CompleteAllPendings()); });
        ASSERT_TRUE(CtWaitUntil([&]() { return obj.Pending() == 1; }));
        // Destroying the marker unrun releases the waiter with false, so a back-end that gives up
        // its calls does not strand a thread.
        obj.DropAll();
        EXPECT_FALSE(secondResult.get());
        waiter.join();

        // An immediate back-end runs the marker inside the post, on the waiting thread.
        ImmediateObj immediate;
        Host immediateHost(immediate);
        EXPECT_TRUE(immediateHost.MakeRef(VoidFn([]() {})).CompleteAllPendings());

        // A destroyed host refuses the marker: no wait.
        host.DoDestroy(AnyValueHolder());
        EXPECT_FALSE(ref.CompleteAllPendings());
    }

    TEST(CrossThreadRefTest, AnExceptionOfThePostingFunctionReachesThePosterWithTheLockReleased)
    {
        RefusingObj obj;
        Recorder rec;
        Host host(obj);
        int lost = 0;
        const auto ref = host.MakeRef<IRecorder*>(&rec);
        // Its release function needs a post as well, so this reference shows what happens when
        // that post raises. The refusal is switched on only after the setup is complete.
        auto withRelease = std::make_unique<CrossThreadRef<VoidFn>>(host.MakeRef(VoidFn([]() {}), [&]() { ++lost; }));
        ImmediateObj noticeObj;
        Host noticeHost(noticeObj);
        int notices = 0;
        withRelease->OnHostDestroy(noticeHost.MakeRef(VoidFn([&]() { ++notices; })));

        obj.m_refuse = true;
        EXPECT_THROW(ref.AsyncCall(&IRecorder::Record, "x", 1), RUV::Exception);
        EXPECT_THROW(ref.CompleteAllPendings(), RUV::Exception);
        // The last copy goes although its release function cannot be posted.
        withRelease.reset();
        // The release function was lost with the failed post; no exception came out of the reset.
        EXPECT_EQ(lost, 0);

        // Another thread can take the host lock: nothing was left holding it.
        std::thread other([&]() { EXPECT_EQ(ref.DirectCall(&IRecorder::Sum, "1", 2), 3); });
        other.join();
        obj.m_refuse = false;
        EXPECT_TRUE(ref.AsyncCall(&IRecorder::Record, "again", 2));
        // The refused "x" call is not kept for a later attempt: after the refusal ends, only the
        // new call is recorded.
        EXPECT_EQ(rec.m_calls, (std::vector<std::string>{"again:2"}));
        // The released reference's notice left the host with it.
        host.DoDestroy(AnyValueHolder());
        EXPECT_EQ(notices, 0);
    }

    TEST(CrossThreadRefTest, AHostForAnyThreadMakesReferencesOnAnyThread)
    {
        QueuedObj obj;
        int calls = 0;
        // With the template argument false, MakeRef may be called off the host's own thread; the
        // form with true asserts in that case, as a death case below shows.
        AnyThreadHost host(obj);
        // Empty until the other thread assigns it. The join puts that assignment before the use
        // below.
        CrossThreadRef<VoidFn> made;
        std::thread other([&]() { made = host.MakeRef(VoidFn([&]() { ++calls; })); });
        other.join();
        EXPECT_TRUE(made.AsyncCall());
        obj.RunAll();
        EXPECT_EQ(calls, 1);
    }

    TEST(CrossThreadRefTest, CopiesHostsAndDebugInfo)
    {
        QueuedObj obj;
        QueuedObj otherObj;
        Recorder rec;
        Host host(obj);
        Host other(otherObj);
        const auto ref = host.MakeRef(VoidFn([]() {}));
        const auto copy = ref;
        const auto sameHost = host.MakeRef<IRecorder*>(&rec);
        const auto foreign = other.MakeRef(VoidFn([]() {}));
        EXPECT_TRUE(ref.IsCopy(copy));
        // Two references made separately are no copies of each other, even on the same host with
        // targets of the same type.
        EXPECT_FALSE(ref.IsCopy(host.MakeRef(VoidFn([]() {}))));
        EXPECT_FALSE(ref.IsCopy(CrossThreadRef<VoidFn>()));
        EXPECT_TRUE(ref.IsSameHost(sameHost));
        EXPECT_FALSE(ref.IsSameHost(foreign));
        // An empty reference has no host to compare, so the answer is false from whichever side
        // the question is asked.
        EXPECT_FALSE(ref.IsSameHost(CrossThreadRef<VoidFn>()));
        EXPECT_FALSE(CrossThreadRef<VoidFn>().IsSameHost(ref));

        // The count covers ref and its copy. The other reference of the same host has a state of
        // its own and does not add to it.
        EXPECT_EQ(ref.DebugInfo(), "use count 2, destroy list []");
        EXPECT_EQ(CrossThreadRef<VoidFn>().DebugInfo(), "(empty)");
        Utils::CtRefImpl::DestroyList list;
        list.push_back(new ListedA);
        list.push_back(new ListedB);
        // The names follow the order of the list and are separated by a comma and a space, with
        // none after the last.
        EXPECT_EQ(CrossThreadRef<VoidFn>::DestroyListInfo(list),
                  std::string(typeid(ListedA).name()) + ", " + typeid(ListedB).name());
    }

    // Posters on several threads race the host thread, which runs their calls and then destroys the
    // host: no call runs after the destruction, and only calls that were taken ever run.
    TEST(CrossThreadRefTest, PostsFromManyThreadsRaceTheDestructionSafely)
    {
        QueuedObj obj;
        // Needs no lock: the calls run on this thread alone, inside RunAll, and the vector is read
        // on this thread too.
        std::vector<int> ran;
        auto host = std::make_unique<Host>(obj);
        const auto ref = host->MakeRef(boost::function<void(int)>([&ran](int id) { ran.push_back(id); }));

        std::mutex mutex;
        std::set<int> accepted;
        std::vector<std::thread> posters;
        const int c_threads = 4;
        const int c_posts = 3000;
        for (int t = 0; t < c_threads; ++t)
        {
            posters.emplace_back([&, t]() {
                for (int i = 0; i < c_posts; ++i)
                {
                    // Unique over all posters: thread 2 with post 5 gives 2 * 3000 + 5 = 6005, and
                    // the ids run from 0 to 11999.
                    const int id = t * c_posts + i;
                    // A copy per post: bodies are made and released here while the host dies.
                    const auto copy = ref;
                    if (copy.AsyncCall(id))
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The id is recorded after the post has returned, so a call may run before
                        // its id is in the set. For that reason the two are compared only after
                        // the joins.
                        accepted.insert(id);
                    }
                }
            });
        }
        // Delivers while it waits and stops once 3000 of the 12000 posts are recorded as taken, so
        // the destruction can fall among posts still being made. The mutex is taken after RunAll,
        // as the posters need it too.
        ASSERT_TRUE(CtWaitUntil([&]() {
            obj.RunAll();
            std::lock_guard<std::mutex> lock(mutex);
            return accepted.size() >= static_cast<std::size_t>(c_posts);
        }));
        host->DoDestroy(AnyValueHolder());
        // Taken on the host thread straight after the destruction. Calls still queued are
        // delivered by the later RunAll but must be skipped, so the size may not change.
        const std::size_t ranAtDestruction = ran.size();
        for (std::thread& poster : posters)
        {
            poster.join();
        }
        obj.RunAll();
        EXPECT_EQ(ran.size(), ranAtDestruction);
        // Checked in one direction only: a call that ran must have been accepted, but an accepted
        // call may have been skipped by the destruction.
        for (const int id : ran)
        {
            EXPECT_EQ(accepted.count(id), 1u) << id;
        }
        EXPECT_FALSE(ref.AsyncCall(-1));
    }

    // One misuse: a name for the failure trace, the code that commits it and a text that the
    // assertion output must contain.
    struct CtDeathCase
    {
        const char* m_name;
        std::function<void()> m_fn;
        std::string m_text;
    };

    TEST(CrossThreadRefDeathTest, MisuseIsAHardAssertion)
    {
        // Expression texts of the assertions, matched as printed. Rewording such a condition in
        // the library makes the cases that expect it fail.
        const std::string offThread = "m_threadId == Thread::GetCurrentThreadID()";
        const std::string noHandler = "No handler, access to empty ref";
        const std::vector<CtDeathCase> cases = {
            {"MakeRef after DoDestroy",
             []() {
                 QueuedObj o;
                 Host h(o);
                 h.DoDestroy(AnyValueHolder());
                 h.MakeRef(VoidFn([]() {}));
             },
             "!Destroyed()"},
            {"GetLock after DoDestroy",
             []() {
                 QueuedObj o;
                 Host h(o);
                 h.DoDestroy(AnyValueHolder());
                 h.GetLock();
             },
             "!Destroyed()"},
            {"DoDestroy twice",
             []() {
                 QueuedObj o;
                 Host h(o);
                 h.DoDestroy(AnyValueHolder());
                 h.DoDestroy(AnyValueHolder());
             },
             "m_body"},
            {"MakeRef off the host thread",
             []() {
                 QueuedObj o;
                 Host h(o);
                 // The assertion fires on the second thread and ends the whole child process, so
                 // the join is not meant to complete.
                 std::thread t([&]() { h.MakeRef(VoidFn([]() {})); });
                 t.join();
             },
             "Current()"},
            {"host destroyed off its thread",
             []() {
                 QueuedObj o;
                 auto h = std::make_unique<Host>(o);
                 std::thread t([&]() { h.reset(); });
                 t.join();
             },
             offThread},
            {"posted call run off the host thread",
             []() {
                 QueuedObj o;
                 Host h(o);
                 const auto r = h.MakeRef(VoidFn([]() {}));
                 r.AsyncCall();
                 // The post itself is legal; the thread check belongs to the delivered call and
                 // fires when RunAll executes it on the wrong thread.
                 std::thread t([&]() { o.RunAll(); });
                 t.join();
             },
             offThread},
            {"destroy result of a live host",
             []() {
                 QueuedObj o;
                 Host h(o);
                 h.MakeRef(VoidFn([]() {})).HostDestroyedResult();
             },
             "HostDestroyed()"},
            {"call through an empty reference", []() { CrossThreadRef<VoidFn>().AsyncCall(); }, noHandler},
            {"call through a reference built with true",
             []() { CrossThreadRef<IRecorder*>(true).AsyncCall(&IRecorder::Record, "x", 1); }, noHandler},
            {"plain function of an empty reference", []() { CrossThreadRef<VoidFn>().ToFuncImpl(); }, noHandler},
            {"empty handler", []() { CrossThreadRef<VoidFn>{CrossThreadRef<VoidFn>::TEmptyBodyHandler()}; }, "handler"},
            {"no host",
             []() { CrossThreadRef<VoidFn>(VoidFn(), boost::shared_ptr<Utils::CtRefImpl::IHost>(), VoidFn()); },
             "host"},
            {"notice through an empty reference",
             []() {
                 QueuedObj o;
                 Host h(o);
                 // The host and its own reference are valid here. The assertion concerns the
                 // notice, which is empty and has no function to post.
                 h.MakeRef(VoidFn([]() {})).OnHostDestroy(CrossThreadRef<VoidFn>(false));
             },
             "m_fn"},
            {"object without a posting function",
             []() {
                 NoBackEndObj o;
                 Host h(o);
             },
             "fn"},
        };
        for (const CtDeathCase& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            // The misuse runs in a child process that has to die of SIGTERM; a normal exit or
            // another signal fails the case. The texts contain parentheses, so they pass through
            // RegexLiteral before they are used in a pattern.
            EXPECT_EXIT(c.m_fn(), testing::KilledBySignal(SIGTERM),
                        TestSupport::AssertionText(TestSupport::RegexLiteral(c.m_text)));
        }
    }
}  // namespace CrossThreadRefTests
