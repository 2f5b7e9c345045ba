/*
 * Exercises the list of hooks that raised exceptions and failed assertions pass through, the stack
 * trace controller and the fatal stops. A raise walks the hooks from newest to oldest under the
 * RUV mutex; a hook may let the walk go on, end it with BreakHookChain or replace the exception
 * with HookRethrow. ScopedHook unregisters its hook at the end of the scope, which keeps one
 * test's hooks out of the next. Paths that kill the process run in death-test children and are
 * recognised by SIGTERM and the text on standard error.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExceptionInfo.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using TestSupport::AssertionText;

    // Records the exceptions it sees under its name; optionally throws afterwards.
    class RecordingHook : public RUV::ExceptionHook
    {
    public:
        // The log is held by reference and may be shared by several hooks, so it must outlive
        // them. The order of the names in it is then the order in which the walk reached the
        // hooks.
        RecordingHook(std::vector<std::string>& log, std::string name, boost::function<void()> then = {})
            : m_log(log), m_name(std::move(name)), m_then(std::move(then))
        {
        }
        void Hook(const RUV::BaseException* e) override
        {
            // Recorded before m_then runs, because m_then may throw or raise again and the log
            // must still show that this hook was reached.
            m_log.push_back(m_name);
            m_seen.push_back(e->Message());
            if (m_then)
            {
                m_then();
            }
        }

        std::vector<std::wstring> m_seen;

    private:
        std::vector<std::string>& m_log;
        std::string m_name;
        boost::function<void()> m_then;
    };

    // Runs its action only for exceptions raised on the thread that made it.
    class ThreadBoundHook : public RUV::ExceptionHook
    {
    public:
        explicit ThreadBoundHook(boost::function<void()> action)
            : m_thread(std::this_thread::get_id()), m_action(std::move(action))
        {
        }
        void Hook(const RUV::BaseException*) override
        {
            if (std::this_thread::get_id() == m_thread)
            {
                m_action();
            }
        }

    private:
        const std::thread::id m_thread;
        boost::function<void()> m_action;
    };

    // Raises on a new thread and tells whether that raise got through. Raising needs the RUV
    // mutex: had this thread kept it, the other one would wait for good.
    bool RaiseOnAnotherThread()
    {
        // Shared with the thread instead of captured by reference: after a timeout the thread is
        // detached and may still set the promise when this function has returned.
        const auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread other([done] {
            try
            {
                RUV_THROW(RUV::Exception, L"other thread");
            }
            catch (const RUV::Exception&)
            {
            }
            done->set_value();
        });
        // With the mutex free the raise is over almost at once, so a timeout means that the thread
        // is still waiting. Joining it would then hang the whole test run, hence the detach.
        if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        {
            other.detach();
            return false;
        }
        other.join();
        return true;
    }

    // A hook whose base part takes its time being built and taken apart. While that part runs the
    // object is no CountingHook yet (or any more): its Hook is pure, and a walk on another thread
    // that reaches it then calls a pure virtual function.
    class SlowBaseHook : public RUV::ExceptionHook
    {
    protected:
        SlowBaseHook() { Pause(); }
        ~SlowBaseHook() override { Pause(); }

    private:
        static void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }
    };

    class CountingHook : public SlowBaseHook
    {
    public:
        void Hook(const RUV::BaseException*) override { ++m_calls; }

        // Counted on the raising thread and read by the test's thread, hence atomic.
        std::atomic<int> m_calls{0};
    };

    // Raises on a thread of its own, over and over, until it is destroyed.
    class BusyRaiser
    {
    public:
        BusyRaiser()
            : m_thread([this] {
                  while (!m_stop.load())
                  {
                      try
                      {
                          RUV_THROW(RUV::Exception, L"busy");
                      }
                      catch (const RUV::Exception&)
                      {
                      }
                  }
              })
        {
        }
        ~BusyRaiser()
        {
            // The flag has to be set before the join, or the loop would not end and the join would
            // wait for good.
            m_stop.store(true);
            m_thread.join();
        }

    private:
        // Must stay declared before m_thread: members are initialised in this order, and the new
        // thread reads the flag as soon as it runs.
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    // Returns the thread's flag in place of a trace, so a test sees both that the controller was
    // asked and which setting it found.
    class FixedTrace : public RUV::IExceptionStackTrace
    {
    public:
        std::string GetStackTrace(const RUV::BaseException&) override
        {
            return RUV::ThreadStackTraceDisabled() ? "disabled" : "enabled";
        }
    };
}  // namespace

TEST(Hooks, NewestHookSeesEachExceptionFirst)
{
    std::vector<std::string> log;
    RUV::ScopedHook<RecordingHook> a(log, "A");
    RUV::ScopedHook<RecordingHook> b(log, "B");
    EXPECT_THROW(RUV_THROW(RUV::Exception, L"x"), RUV::Exception);
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));
    ASSERT_EQ(a->m_seen.size(), 1u);
    EXPECT_EQ(a->m_seen[0], L"x");
}

TEST(Hooks, BreakHookChainHidesTheExceptionFromOlderHooks)
{
    std::vector<std::string> log;
    RUV::ScopedHook<RecordingHook> older(log, "older");
    // BreakHookChain does not reach the code that raised: it ends the walk, and the TutException
    // is thrown as if the older hooks had been passed.
    RUV::ScopedHook<RecordingHook> breaker(log, "breaker",
                                           [] { throw RUV::BreakHookChain(L"enough", RUV_LOCATION, boost::any()); });
    EXPECT_THROW(RUV_THROW(RUV::TutException, L"x"), RUV::TutException);
    EXPECT_EQ(log, (std::vector<std::string>{"breaker"}));
}

TEST(Hooks, HookRethrowReplacesTheException)
{
    std::vector<std::string> log;
    RUV::ScopedHook<RecordingHook> older(log, "older");
    RUV::ScopedHook<RecordingHook> replacer(log, "replacer",
                                            [] { throw RUV::HookRethrow(L"instead", RUV_LOCATION, boost::any()); });
    try
    {
        RUV_THROW(RUV::Exception, L"original");
        FAIL();
    }
    catch (const RUV::HookRethrow& e)
    {
        EXPECT_EQ(e.Message(), L"instead");
    }
    // HookRethrow ends the walk too, so the older hook sees neither the original nor the
    // replacement.
    EXPECT_EQ(log, (std::vector<std::string>{"replacer"}));
}

TEST(Hooks, HookMayRaiseItselfAndTheNestedWalkSeesIt)
{
    std::vector<std::string> log;
    RUV::ScopedHook<RecordingHook> older(log, "older");
    bool inner = false;
    RUV::ScopedHook<RecordingHook> raiser(log, "raiser", [&inner] {
        if (inner)
        {
            return;
        }
        inner = true;
        try
        {
            RUV_THROW(RUV::Exception, L"inner");
        }
        catch (const RUV::Exception&)
        {
        }
    });
    EXPECT_THROW(RUV_THROW(RUV::Exception, L"outer"), RUV::Exception);
    // The outer raise calls raiser first, which raises inner. That nested walk calls raiser again,
    // where the guard returns, and then older with inner. After that the outer walk goes on to
    // older, so inner comes before outer.
    EXPECT_EQ(older->m_seen, (std::vector<std::wstring>{L"inner", L"outer"}));
}

TEST(Hooks, HookThatAlwaysRaisesStillLetsTheExceptionThrough)
{
    std::vector<std::string> log;
    // There is no guard here, so a call of the hook raises into the same list again and the error
    // layer has to cut the recursion. At what depth it does so is left open: the log just must not
    // be empty.
    RUV::ScopedHook<RecordingHook> raiser(log, "raiser", [] {
        try
        {
            RUV_THROW(RUV::Exception, L"again");
        }
        catch (const RUV::Exception&)
        {
        }
    });
    EXPECT_THROW(RUV_THROW(RUV::Exception, L"first"), RUV::Exception);
    EXPECT_FALSE(log.empty());
}

TEST(Hooks, HookMayRemoveAnotherDuringTheWalk)
{
    std::vector<std::string> log;
    // Held by pointer so that it can be destroyed in mid-walk. The newer remover runs first, on
    // the thread that is walking, so unregistering must not wait for the walk to end, and the walk
    // must not go on to the hook that is gone.
    auto older = std::make_unique<RUV::ScopedHook<RecordingHook>>(log, "older");
    RUV::ScopedHook<RecordingHook> remover(log, "remover", [&older] { older.reset(); });
    EXPECT_THROW(RUV_THROW(RUV::Exception, L"x"), RUV::Exception);
    EXPECT_EQ(log, (std::vector<std::string>{"remover"}));
}

TEST(Hooks, RethrowHookTurnsAssertionsIntoExceptions)
{
    RUV::ScopedHook<RUV::ExceptionHookRethrow<RUV::HookRethrow>> hook;
    const RUV::CppLocation where("W.cpp", "w()", 4);
    try
    {
        RUV::DoAssert(L"cond", where, true);
        FAIL();
    }
    catch (const RUV::HookRethrow& e)
    {
        // The replacement carries the word RETHROW and the assertion's location, not its
        // condition. A fixed location gives a fixed text to compare.
        EXPECT_EQ(e.Message(), L"RETHROW W.cpp:4 in w()");
    }
    EXPECT_EQ(hook->Counter(), 1);

    // A plain exception passes this hook uncounted, so the count ends at 2: one from DoAssert and
    // one from RUV_ASSERT.
    EXPECT_THROW(RUV_THROW(RUV::Exception, L"untouched"), RUV::Exception);
    EXPECT_THROW(RUV_ASSERT(1 + 1 == 3), RUV::HookRethrow);
    EXPECT_EQ(hook->Counter(), 2);
}

TEST(Hooks, EveryWayOutOfAHookWalkReleasesTheRuvMutex)
{
    const auto rethrow = [] { throw RUV::HookRethrow(L"instead", RUV_LOCATION, boost::any()); };
    const auto breakChain = [] { throw RUV::BreakHookChain(L"enough", RUV_LOCATION, boost::any()); };
    struct Case
    {
        const char* name;
        boost::function<void()> hookAction;
        boost::function<void()> raise;
        // Name of the catch clause below that has to take what leaves raise.
        const char* escaped;
    };
    const Case cases[] = {
        {"DoException, replaced", rethrow, [] { RUV_THROW(RUV::Exception, L"x"); }, "HookRethrow"},
        {"DoException, chain broken", breakChain, [] { RUV_THROW(RUV::Exception, L"x"); }, "Exception"},
        {"DoExceptionPayload, replaced", rethrow,
         [] { RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, L"x", boost::any(1)); }, "HookRethrow"},
        {"RaiseException, replaced", rethrow,
         [] {
             RUV::TutException prepared(L"x", RUV_LOCATION, boost::any());
             RUV::RaiseException(prepared);
         },
         "HookRethrow"},
        {"RaiseException, chain broken", breakChain,
         [] {
             RUV::TutException prepared(L"x", RUV_LOCATION, boost::any());
             RUV::RaiseException(prepared);
         },
         "TutException"},
        {"DoAssert, replaced", rethrow, [] { RUV::DoAssert(L"cond", RUV_LOCATION, true); }, "HookRethrow"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            // The hook goes at the end of this block, before the other thread raises. That raise
            // therefore meets no throwing hook, and what it needs is the mutex that c.raise() must
            // have given back.
            RUV::ScopedHook<ThreadBoundHook> hook(c.hookAction);
            // Keeps this value if raise returns normally, which then fails the comparison.
            std::string escaped = "nothing";
            try
            {
                c.raise();
            }
            catch (const RUV::HookRethrow&)
            {
                escaped = "HookRethrow";
            }
            catch (const RUV::TutException&)
            {
                escaped = "TutException";
            }
            catch (const RUV::Exception&)
            {
                escaped = "Exception";
            }
            EXPECT_EQ(escaped, c.escaped);
        }
        // ASSERT, not EXPECT: once a case leaves the mutex held, the cases after it would lose a
        // minute waiting as well.
        ASSERT_TRUE(RaiseOnAnotherThread());
    }
}

TEST(HooksDeathTest, HooksComeAndGoWhileAnotherThreadRaises)
{
    // In a child process: a pure virtual call aborts, and must fail this test only.
    EXPECT_EXIT(
        {
            int seen = 0;
            {
                BusyRaiser raiser;
                for (int i = 0; i < 100; ++i)
                {
                    // ScopedHook has to register the hook after its constructor has finished and
                    // take it off the list before its destructor starts. The pauses of 300
                    // microseconds on both sides, repeated 100 times, make a wrong order likely to
                    // show.
                    RUV::ScopedHook<CountingHook> hook;
                    // Kept until a walk of the other thread has reached it (or a second has passed).
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                    while (hook->m_calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
                    {
                        std::this_thread::yield();
                    }
                    // A hook that ran into the deadline adds 0. One reached hook out of 100 is
                    // enough for exit code 0, so a slow machine does not fail the test.
                    seen += hook->m_calls.load() > 0 ? 1 : 0;
                }
            }
            std::fprintf(stderr, "hooks reached: %d\n", seen);
            std::_Exit(seen > 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "hooks reached: [1-9]");
}

TEST(HooksDeathTest, HookDestroyedWhileRegisteredIsAHardAssertion)
{
    // Registered by hand and never unregistered: the check removes it before it asserts, so the
    // assertion's own walk does not reach the half-destroyed object.
    EXPECT_EXIT(
        {
            std::vector<std::string> log;
            RecordingHook hook(log, "by hand");
            RUV::RegisterHook(&hook);
        },
        testing::KilledBySignal(SIGTERM), AssertionText("Exception hook destroyed while registered"));
}

TEST(StackTraces, ControllerDecidesAndScopedDisablerRestores)
{
    EXPECT_FALSE(RUV::ThreadStackTraceDisabled());
    {
        RUV::ExceptionStackTraceScopedDisabler disabler;
        EXPECT_TRUE(RUV::ThreadStackTraceDisabled());
        try
        {
            RUV_THROW(RUV::Exception, L"x");
        }
        catch (const RUV::Exception& e)
        {
            // No controller: the flag changes nothing.
            EXPECT_NE(e.StackTrace().find("0 "), std::string::npos);
        }

        FixedTrace controller;
        RUV::g_pExceptionStackTraceHook = &controller;
        RUV::Exception e(L"", RUV_LOCATION, boost::any());
        RUV::SetExceptionStackTrace(e);
        // SetExceptionStackTrace took the text from the controller, which ran on this thread
        // inside the disabler's scope and so found the flag set.
        EXPECT_EQ(e.StackTrace(), "disabled");
        // The global pointer refers to a local object, so it must be cleared before controller
        // goes out of scope, or a later raise would use a destroyed one.
        RUV::g_pExceptionStackTraceHook = nullptr;
    }
    EXPECT_FALSE(RUV::ThreadStackTraceDisabled());

    // The disabler has to restore what it found, not just clear the flag: true before its scope,
    // so true after it.
    RUV::SetThreadStackTraceDisabled(true);
    {
        RUV::ExceptionStackTraceScopedDisabler disabler;
    }
    EXPECT_TRUE(RUV::ThreadStackTraceDisabled());
    // Cleared by hand, since the flag belongs to the thread and would outlast this test.
    RUV::SetThreadStackTraceDisabled(false);
}

TEST(HooksDeathTest, MisuseAndFailingHooksAreHardAssertions)
{
    // ScopedHook has already registered the hook, so the second registration finds it in the list
    // and is refused.
    EXPECT_EXIT(
        {
            std::vector<std::string> log;
            RUV::ScopedHook<RecordingHook> hook(log, "A");
            RUV::RegisterHook(&*hook);
        },
        testing::KilledBySignal(SIGTERM), AssertionText("p == m_list.end\\(\\)"));
    // A list exists and holds one hook, but not this address. The case without a list has a test
    // of its own, as it fails on a different condition.
    EXPECT_EXIT(
        {
            std::vector<std::string> log;
            RUV::ScopedHook<RecordingHook> registered(log, "A");
            RUV::UnregisterHook(reinterpret_cast<RUV::ExceptionHook*>(&log));
        },
        testing::KilledBySignal(SIGTERM), AssertionText("p != m_list.end\\(\\)"));
    EXPECT_EXIT(RUV::RegisterHook(nullptr), testing::KilledBySignal(SIGTERM), AssertionText("pHook"));
    EXPECT_EXIT(RUV::ProcessHook(nullptr), testing::KilledBySignal(SIGTERM), AssertionText("pE"));
    // An exception that is neither BreakHookChain nor HookRethrow must not leave a hook: the
    // process stops, and the what() text of the stray exception, here X, ends the message.
    EXPECT_EXIT(
        {
            std::vector<std::string> log;
            RUV::ScopedHook<RecordingHook> thrower(log, "T", [] { throw std::runtime_error("X"); });
            RUV_THROW(RUV::Exception, L"raised");
        },
        testing::KilledBySignal(SIGTERM), AssertionText("Exception in exception hook, aborted\nX"));
}

TEST(HooksDeathTest, UnregisterWithoutAnyListIsAHardAssertion)
{
    // Only a fresh process has never had a hook list.
    EXPECT_EXIT(RUV::UnregisterHook(reinterpret_cast<RUV::ExceptionHook*>(1)), testing::KilledBySignal(SIGTERM),
                AssertionText("pHooksList"));
}

TEST(FatalStops, HardAssertionShowsConditionLocationAndTrace)
{
    const auto failing = [] { RUV_ASSERT(2 + 2 == 5); };
    // The pattern covers the whole report: a time stamp, the text in the layout of WhatMsg, and
    // the first frame of the trace. Plus signs and asterisks are escaped because it is a regular
    // expression.
    EXPECT_EXIT(failing(), testing::KilledBySignal(SIGTERM),
                "\n\nAborted! [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                "Exception \n>>>\n2 \\+ 2 == 5\n<<<\nRUV::Assertion in thread .* @ .*Hooks_test.cpp:[0-9]+ in "
                ".*\n\\* Stack trace \\*\n0 ");
    EXPECT_EXIT(RUV_ASSERT_MSG(false, "Unimplemented!"), testing::KilledBySignal(SIGTERM),
                AssertionText("Unimplemented!"));
}

TEST(FatalStops, HardAssertionEndsTheProcessWhenSigtermIsIgnoredOrBlocked)
{
    // As a child of a launcher that hands on an ignored or blocked SIGTERM: the failing code must
    // not get control back (here it would leave with code 3).
    const auto ignore = [] { std::signal(SIGTERM, SIG_IGN); };
    const auto block = [] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    };
    // The system discards an ignored signal and keeps a blocked one pending, so dying by SIGTERM
    // here takes the default action and an unblocked signal. The setting is made in the child and
    // leaves the test process as it was.
    for (const boost::function<void()>& prepare : {boost::function<void()>(ignore), boost::function<void()>(block)})
    {
        EXPECT_EXIT(
            {
                prepare();
                RUV_ASSERT_MSG(false, "past the block");
                std::_Exit(3);
            },
            testing::KilledBySignal(SIGTERM), AssertionText("past the block"));
    }
}

TEST(FatalStops, HaltOnUnexpectedMessage)
{
    // The type is given as a mangled name and must come out readable, as RUV::Exception.
    const Utils::ExceptionInfo info("N3RUV9ExceptionE", L"details");
    EXPECT_EXIT(RUV::HaltOnUnexpected(info, L""), testing::KilledBySignal(SIGTERM),
                AssertionText("Halt on unexpected exception\nException type 'RUV::Exception' info 'details'\n"));
    EXPECT_EXIT(RUV::HaltOnUnexpected(info, L"Here"), testing::KilledBySignal(SIGTERM),
                AssertionText("Halt on unexpected exception at location Here\nException type 'RUV::Exception' info "
                              "'details'\n"));
}

TEST(FatalStops, TryCatchUnexpectedHaltsOnEscapingExceptions)
{
    int runs = 0;
    auto counting = [&runs] { ++runs; };
    RUV::TryCatchUnexpected(counting, RUV::TryCatchAlways, L"Counting");
    RUV::TryCatchUnexpected(counting, RUV::TryCatchPreferOsDiagnostic, L"Counting");
    // A function that returns normally is run once under either strategy, so two calls make 2.
    EXPECT_EQ(runs, 2);

    const boost::function<void()> throwing = [] { throw std::runtime_error("boom"); };
    for (RUV::TryCatchStrategy strategy : {RUV::TryCatchPreferOsDiagnostic, RUV::TryCatchAlways})
    {
        // This type name comes out as the raw St13runtime_error, unlike N3RUV9ExceptionE above,
        // which is printed in readable form.
        EXPECT_EXIT(RUV::TryCatchUnexpected(throwing, strategy, L"QtThreadRunner"), testing::KilledBySignal(SIGTERM),
                    AssertionText("Halt on unexpected exception at location QtThreadRunner\nException type "
                                  "'St13runtime_error' info 'boom'\n"));
    }
}
