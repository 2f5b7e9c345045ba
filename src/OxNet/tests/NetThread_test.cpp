// The network thread: blocking runs, holders, wrapped completions and shutdown.

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "OxNet/NetThread.h"

namespace
{
    using OxNet::NetThread;

    // Asks the network thread for its own id by running the query there and waiting for the
    // answer.
    Platform::Thread::ThreadID NetThreadId()
    {
        OxNet::RunBlocked run;
        return run.Run([]() { return Platform::Thread::GetCurrentThreadID(); });
    }

    TEST(NetThread, RunsOnOneSharedThreadAndReturnsResults)
    {
        const auto first = NetThread::Instance();
        EXPECT_EQ(first, NetThread::Instance());
        EXPECT_NE(Platform::Thread::GetCurrentThreadID(), NetThreadId());
        EXPECT_EQ(NetThreadId(), NetThreadId());

        OxNet::RunBlocked run;
        EXPECT_EQ(42, run.Run([]() { return 42; }));
        EXPECT_EQ("127.0.0.1", run.Run([]() { return OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 1); }).Host());
        bool ran = false;
        // A plain bool is enough, since Run returns only after the function has finished on the
        // other thread.
        run.Run([&]() { ran = true; });
        EXPECT_TRUE(ran);
    }

    TEST(NetThread, ExceptionsNeverEndTheLoop)
    {
        OxNet::RunBlocked run;
        // Thrown by a blocking run: back on the caller's thread.
        EXPECT_THROW(run.Run([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
        // Thrown by a bare handler: logged, the loop goes on.
        boost::asio::post(run.Thread().GetIoService(), []() { throw std::runtime_error("stray"); });
        // Not derived from std::exception, so a handler that catches only that type would let it
        // through.
        boost::asio::post(run.Thread().GetIoService(), []() { throw 7; });
        // Comes after both stray throws, so an answer shows that the loop outlived them.
        EXPECT_EQ(3, run.Run([]() { return 3; }));
    }

    TEST(NetThread, BlockedCreateBuildsAndDestroysThere)
    {
        // Notes the thread of its construction in itself, but that of its destruction in a
        // variable outside, which can still be read once the object is gone.
        struct Probe
        {
            explicit Probe(std::atomic<Platform::Thread::ThreadID>& dtorOn) : m_dtorOn(dtorOn) {}
            ~Probe() { m_dtorOn = Platform::Thread::GetCurrentThreadID(); }
            Platform::Thread::ThreadID m_ctorOn = Platform::Thread::GetCurrentThreadID();
            std::atomic<Platform::Thread::ThreadID>& m_dtorOn;
        };
        // Declared before the holder and so destroyed after it, because a Probe still held at the
        // end of the test writes here.
        std::atomic<Platform::Thread::ThreadID> dtorOn{nullptr};
        OxNet::BlockedCreate<Probe> holder;
        EXPECT_TRUE(holder.IsEmpty());
        holder.Clear();  // empty: nothing
        holder.Reset([&]() { return new Probe(dtorOn); });
        EXPECT_EQ(NetThreadId(), holder->m_ctorOn);
        holder.Reset([&]() { return new Probe(dtorOn); });  // the old one goes first
        EXPECT_EQ(NetThreadId(), dtorOn.load());
        // Cleared so that the next check can be met only by the second Probe's destructor.
        dtorOn = nullptr;
        holder.Clear();
        EXPECT_EQ(NetThreadId(), dtorOn.load());
        EXPECT_TRUE(holder.IsEmpty());

        // The factory's exception reaches the caller, and the holder stays empty instead of
        // keeping a half-made object.
        EXPECT_THROW(holder.Reset([]() -> Probe* { throw std::runtime_error("no"); }), std::runtime_error);
        EXPECT_TRUE(holder.IsEmpty());
    }

    TEST(NetThread, ResetCallbacksSilencesEarlierWrapsOnly)
    {
        OxNet::RunBlocked run;
        // Changed only inside blocking runs, so the test thread can read it between them without a
        // lock.
        int calls = 0;
        std::wstring sunk;
        std::unique_ptr<OxNet::AliveCallbackExt> alive;
        run.Run([&]() { alive = std::make_unique<OxNet::AliveCallbackExt>([&](const std::wstring& t) { sunk = t; }); });

        // Wrapped on this thread, called on the network thread.
        auto before = (*alive)([&](int n) { calls += n; });
        // Both calls use the same wrap: the first adds 1, the second comes after the reset and is
        // dropped.
        run.Run([&]() {
            before(1);
            alive->ResetCallbacks();
            before(10);
        });
        // Wrapped after the reset, so these still work; what the second one throws ends up as text
        // in sunk.
        auto after = (*alive)([&](int n) { calls += n; });
        auto thrower = (*alive)([]() { throw std::runtime_error("in handler"); });
        run.Run([&]() {
            after(100);
            thrower();
        });
        // 1 + 100; had the silenced call gone through, it would be 111.
        EXPECT_EQ(101, calls);
        EXPECT_NE(std::wstring::npos, sunk.find(L"in handler"));

        // The wrap in after outlives its owner, and calling it must then do nothing: the sum stays
        // at 101.
        run.Run([&]() { alive.reset(); });
        run.Run([&]() { after(1000); });  // owner gone: dropped
        EXPECT_EQ(101, calls);
    }

    TEST(NetThread, ResolverAsksForServiceOrDecimalPort)
    {
        using R = OxNet::InternalDnsResolver<boost::asio::ip::tcp>;
        EXPECT_EQ("443", R::ServiceText(OxNet::HostAddr("example.invalid", 443)));
        // A service in the address wins over its port, so 443 does not appear.
        EXPECT_EQ("wss", R::ServiceText(OxNet::HostAddr("wss://example.invalid", 443)));
    }

    TEST(NetThread, ShutdownLetsHoldersFinishAndRefusesNewUsers)
    {
        // On the heap so that the test can let go of the old thread at a chosen moment.
        auto holder = std::make_unique<OxNet::RunBlocked>();
        const auto oldId = NetThreadId();
        NetThread::ManualShutdown(true);
        // Still usable by who holds it.
        EXPECT_EQ(5, holder->Run([]() { return 5; }));
        // A new user gets a fresh thread.
        const auto fresh = NetThread::Instance();
        EXPECT_NE(&holder->Thread(), fresh.get());
        // Compared while holder still keeps the old thread running, because the id of an ended
        // thread may be given to a new one.
        EXPECT_NE(oldId, NetThreadId());
        holder.reset();  // the old thread ends here

        // With false, Instance throws instead of starting another thread.
        NetThread::ManualShutdown(false);
        EXPECT_THROW(NetThread::Instance(), RUV::Exception);
        EXPECT_FALSE(fresh->IsCurrent());
        // The setting outlives this test, so without this line later users of Instance in the same
        // process would get the exception too.
        NetThread::ManualShutdown(true);  // allowed again
        EXPECT_EQ(6, OxNet::RunBlocked().Run([]() { return 6; }));
    }
}  // namespace
