/*
 * Exercises a guard that wraps boost::function handlers so that they reach their target only while
 * the guard is alive. The guard and its wrapped handlers share one proxy, so the proxy outlives
 * the guard until the last handler is cleared. The plain tests check forwarding of arguments,
 * silence after destruction or reset, and copying on another thread. The death tests run their
 * statement in a child process and expect SIGTERM together with the assertion text on stderr.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "Utils/AliveCallback.h"

namespace
{
    using AliveTestErrorCode = boost::system::error_code;

    // Shows the guard's proxy, and retires it the way the network layer's guard does.
    class ResettableGuard : public Utils::AliveCallback<>
    {
    public:
        // Returns a weak pointer so that looking at the proxy does not prolong its life; a strong
        // one would keep the expired() checks from ever turning true.
        boost::weak_ptr<const Proxy> CurrentProxy() const { return m_proxy; }

        // Silences the handlers wrapped so far and leaves the guard ready to wrap new ones. Old
        // handlers keep the old proxy, later ones receive the new one.
        void ResetCallbacks()
        {
            m_checker->Assert();
            // Must precede the assignment below: afterwards m_proxy names the new proxy, and the
            // old one would stay alive for its handlers.
            m_proxy->SetDead();
            m_proxy = boost::make_shared<Proxy>(true, m_checker);
        }
    };

    // Covers four handler signatures: no argument, an error code alone, and an error code with an
    // unsigned long or an int.
    TEST(AliveCallbackTest, WrappedHandlerRunsOnceWithTheCallsArguments)
    {
        Utils::AliveCallback<> guard;
        int simpleRuns = 0;
        std::vector<AliveTestErrorCode> connects;
        std::vector<std::pair<AliveTestErrorCode, unsigned long>> receives;
        std::vector<std::pair<AliveTestErrorCode, int>> sends;

        auto simple = guard(boost::function<void()>([&]() { ++simpleRuns; }));
        auto connect = guard(
            boost::function<void(AliveTestErrorCode)>([&](AliveTestErrorCode ec) { connects.push_back(ec); }));
        auto receive = guard(boost::function<void(AliveTestErrorCode, unsigned long)>(
            [&](AliveTestErrorCode ec, unsigned long n) { receives.emplace_back(ec, n); }));
        auto send = guard(boost::function<void(AliveTestErrorCode, int)>(
            [&](AliveTestErrorCode ec, int n) { sends.emplace_back(ec, n); }));
        // Wrapping alone must not run the handler.
        EXPECT_EQ(simpleRuns, 0);

        const AliveTestErrorCode refused =
            boost::system::errc::make_error_code(boost::system::errc::connection_refused);
        simple();
        connect(refused);
        receive(AliveTestErrorCode(), 4096ul);
        // The asynchronous service runs a copy.
        auto sendCopy = send;
        // The copy shares the captured reference to sends, so its call is recorded there, and the
        // -1 must arrive unchanged.
        sendCopy(refused, -1);

        EXPECT_EQ(simpleRuns, 1);
        EXPECT_EQ(connects, std::vector<AliveTestErrorCode>{refused});
        ASSERT_EQ(receives.size(), 1u);
        EXPECT_EQ(receives[0], std::make_pair(AliveTestErrorCode(), 4096ul));
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0], std::make_pair(refused, -1));
    }

    // Two handlers of different signatures hold the same proxy. The proxy must survive the guard
    // and the first clear, and go with the second.
    TEST(AliveCallbackTest, HandlersOutlivingTheGuardDoNothingAndFreeTheProxyLast)
    {
        auto guard = std::make_unique<ResettableGuard>();
        int runs = 0;
        auto first = (*guard)(boost::function<void()>([&]() { ++runs; }));
        auto second = (*guard)(boost::function<void(AliveTestErrorCode)>([&](AliveTestErrorCode) { ++runs; }));
        const boost::weak_ptr<const ResettableGuard::Proxy> proxy = guard->CurrentProxy();

        // From here the proxy is dead but still referenced by both handlers, so calling them is
        // valid and leaves runs at 0.
        guard.reset();
        first();
        second(AliveTestErrorCode());
        EXPECT_EQ(runs, 0);

        EXPECT_FALSE(proxy.expired());
        first.clear();
        EXPECT_FALSE(proxy.expired());
        second.clear();
        EXPECT_TRUE(proxy.expired());
    }

    // Calling an empty boost::function ends the process in this program; a dead proxy never calls.
    TEST(AliveCallbackTest, EmptyHandlerIsDroppedOnceTheGuardIsGone)
    {
        auto guard = std::make_unique<Utils::AliveCallback<>>();
        auto simple = (*guard)(boost::function<void()>());
        auto withArgument = (*guard)(boost::function<void(int)>());
        guard.reset();
        // These calls need no expectation: reaching an empty function would end the process, so
        // getting past both lines is the check.
        simple();
        withArgument(1);
    }

    // Wrapping, copying and releasing may happen off the guard's thread as long as the proxy is
    // not destroyed there. Here wrapped and passing die on the second thread while the guard and
    // handler still hold the proxy.
    TEST(AliveCallbackTest, HandlersMayBeCopiedAndReleasedElsewhereWhileTheGuardLives)
    {
        Utils::AliveCallback<> guard;
        int runs = 0;
        boost::function<void(int)> handler;
        std::thread wrapper([&]() {
            auto wrapped = guard(boost::function<void(int)>([&](int n) { runs += n; }));
            auto passing = wrapped;
            handler = wrapped;
        });
        // The join makes the other thread's write to handler visible here. The call itself then
        // runs on the thread that created the guard.
        wrapper.join();
        handler(3);
        EXPECT_EQ(runs, 3);
    }

    // One guard serves both sides of the reset: early stays bound to the retired proxy, late to
    // its replacement.
    TEST(AliveCallbackTest, ResetSilencesOnlyHandlersWrappedBeforeIt)
    {
        ResettableGuard guard;
        int before = 0;
        int after = 0;
        auto early = guard(boost::function<void()>([&]() { ++before; }));
        const auto oldProxy = guard.CurrentProxy();
        guard.ResetCallbacks();
        auto late = guard(boost::function<void()>([&]() { ++after; }));
        early();
        late();
        EXPECT_EQ(before, 0);
        EXPECT_EQ(after, 1);
        // The guard let go of the old proxy at the reset, so early is its last holder and clearing
        // it frees the proxy.
        early.clear();
        EXPECT_TRUE(oldProxy.expired());
    }

    // The thread check applies even to a handler whose guard is gone: a call that would do nothing
    // on the right thread still ends the process on a wrong one.
    TEST(AliveCallbackDeathTest, CallOnAnotherThreadIsAHardAssertionAliveOrDead)
    {
        // The parentheses are escaped because the text is matched as a regular expression; the
        // asserted expression stands on a line of its own between the markers.
        const std::string threadCheck = ">>>\nCurrent\\(\\)\n<<<";
        EXPECT_EXIT(
            {
                Utils::AliveCallback<> guard;
                auto handler = guard(boost::function<void()>([]() {}));
                std::thread other([&]() { handler(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
        EXPECT_EXIT(
            {
                auto guard = std::make_unique<Utils::AliveCallback<>>();
                auto handler = (*guard)(boost::function<void(int)>([](int) {}));
                guard.reset();
                std::thread other([&]() { handler(1); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
    }

    // Destruction is bound to the guard's thread too, both for the guard and for the handler whose
    // release destroys the proxy.
    TEST(AliveCallbackDeathTest, GuardOrLastHandlerReleasedOnAnotherThreadIsAHardAssertion)
    {
        const std::string threadCheck = ">>>\nCurrent\\(\\)\n<<<";
        EXPECT_EXIT(
            {
                auto guard = std::make_unique<Utils::AliveCallback<>>();
                std::thread other([&]() { guard.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
        // The guard goes first, on its own thread, which leaves the handler as the last owner.
        // Clearing it on the other thread therefore destroys the proxy there.
        EXPECT_EXIT(
            {
                auto guard = std::make_unique<Utils::AliveCallback<>>();
                auto handler = (*guard)(boost::function<void()>([]() {}));
                guard.reset();
                std::thread other([&]() { handler.clear(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
    }

    // Wrapping an empty function is accepted; the failure comes at the call, and only because the
    // guard is still alive.
    TEST(AliveCallbackDeathTest, EmptyHandlerCalledWhileTheGuardLivesIsABadFunctionCall)
    {
        EXPECT_EXIT(
            {
                Utils::AliveCallback<> guard;
                guard(boost::function<void()>())();
            },
            testing::KilledBySignal(SIGTERM), ">>>\nboost::bad_function_call\n<<<");
        EXPECT_EXIT(
            {
                Utils::AliveCallback<> guard;
                guard(boost::function<void(int)>())(1);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nboost::bad_function_call\n<<<");
    }

    // MakeCallback must be handed a shared pointer to the very proxy it is called on, as the
    // handler's hold on that pointer is what keeps the proxy alive.
    TEST(AliveCallbackDeathTest, ProxyGivenAnotherProxysPointerIsAHardAssertion)
    {
        EXPECT_EXIT(
            {
                ResettableGuard first;
                ResettableGuard second;
                first.CurrentProxy().lock()->MakeCallback(second.CurrentProxy().lock(),
                                                          boost::function<void()>([]() {}));
            },
            testing::KilledBySignal(SIGTERM), ">>>\nptr.get\\(\\) == this\n<<<");
    }
}  // namespace
