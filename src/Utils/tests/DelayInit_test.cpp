/*
 * The tests run initialisers through a DelayInitHost: callbacks are registered with a priority and
 * one DoInit call then walks them. The host cases each build a local host, so they share no state.
 * The static registration below goes to the process host instead and relies on the test main
 * having called that host's DoInit. The last test covers the global mutex on its own.
 */
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/DelayInit.h"

namespace
{
    struct Probe
    {
        int value = 42;
    };

    Probe* g_pProbe = nullptr;
    // Takes the pointer variable itself, not its value, because the process host's DoInit later
    // stores a new Probe in it.
    Utils::DelayInit g_probeInit(g_pProbe, 0);
    // Static initialisation of this file, after the registration and before the test main
    // runs the process host.
    const bool g_probeNullAtRegistration = g_pProbe == nullptr;

    TEST(DelayInitHostTest, RunsInitialisersInAscendingPriorityOnce)
    {
        Utils::DelayInitHost host;
        std::vector<int> order;
        // Registered out of order, with -10 twice. Both -10 entries push the same number, so their
        // order among themselves is not pinned here.
        for (int priority : {0, -10, -20, 5, -10})
            host.Register([&order, priority] { order.push_back(priority); }, priority);

        EXPECT_TRUE(order.empty());
        host.DoInit();
        EXPECT_EQ((std::vector<int>{-20, -10, -10, 0, 5}), order);
        EXPECT_TRUE(host.InitDone());
    }

    TEST(DelayInitHostTest, EmptyListOnlyMarksDone)
    {
        Utils::DelayInitHost host;
        EXPECT_FALSE(host.InitDone());
        host.DoInit();
        EXPECT_TRUE(host.InitDone());
    }

    TEST(DelayInitHostTest, RegistrationAfterDoInitIsKeptButNeverRun)
    {
        Utils::DelayInitHost host;
        host.DoInit();
        bool ran = false;
        // Registering late raises no assertion, and since a second DoInit does, nothing can run
        // this entry afterwards.
        host.Register([&ran] { ran = true; }, 0);
        EXPECT_FALSE(ran);
    }

    TEST(DelayInitHostTest, ThrowingInitialiserStopsTheWalkAndKeepsTheList)
    {
        Utils::DelayInitHost host;
        std::vector<int> order;
        bool fail = true;
        host.Register([&order] { order.push_back(1); }, 1);
        // Reads the flag by reference, so the same registered callback throws in the first run and
        // returns in the second.
        host.Register([&fail] { if (fail) throw std::runtime_error("init failed"); }, 2);
        host.Register([&order] { order.push_back(3); }, 3);

        EXPECT_THROW(host.DoInit(), std::runtime_error);
        EXPECT_EQ(std::vector<int>{1}, order);
        EXPECT_FALSE(host.InitDone());

        // Nothing was dropped: a later run walks the whole list again.
        fail = false;
        order.clear();
        host.DoInit();
        // The callback at priority 2 pushes nothing even when it succeeds. The one at priority 1
        // has now run in both walks, so an initialiser must bear being repeated after a later one
        // fails.
        EXPECT_EQ((std::vector<int>{1, 3}), order);
        EXPECT_TRUE(host.InitDone());
    }

    TEST(DelayInitHostDeathTest, MisuseIsAHardAssertion)
    {
        EXPECT_EXIT(
            {
                Utils::DelayInitHost host;
                host.DoInit();
                host.DoInit();
            },
            testing::KilledBySignal(SIGTERM), "!m_initDone");
        // An empty function is refused at registration, before any DoInit.
        EXPECT_EXIT(Utils::DelayInitHost().Register(boost::function<void()>(), 0),
                    testing::KilledBySignal(SIGTERM), ">>>\nf\n<<<");
        EXPECT_EXIT(
            {
                Utils::DelayInitHost host;
                host.Register([&host] { host.Register([] {}, 0); }, 0);
                host.DoInit();
            },
            testing::KilledBySignal(SIGTERM), "Register during DoInit");
    }

    // The test main runs the process host's DoInit before the tests.
    TEST(DelayInitTest, StaticRegistrationCreatesTheObjectAtDoInit)
    {
        EXPECT_TRUE(g_probeNullAtRegistration);
        EXPECT_TRUE(Utils::DelayInitHost::Inst().InitDone());
        ASSERT_NE(nullptr, g_pProbe);
        EXPECT_EQ(42, g_pProbe->value);
    }

    TEST(GlobalMutexTest, IsRecursiveAndReleasedForOtherThreads)
    {
        // Each lock needs its own unlock. With one missing, the other thread would wait in its
        // locker and join would never return.
        Utils::GlobalMutextLock();
        Utils::GlobalMutextLock();
        Utils::GlobalMutextUnlock();
        Utils::GlobalMutextUnlock();

        bool taken = false;
        std::thread other([&taken] {
            Utils::GlobalMutexLocker lock;
            taken = true;
        });
        other.join();
        EXPECT_TRUE(taken);
    }
}  // namespace
