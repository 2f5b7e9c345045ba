/*
 * Exercises the Qt thread and helper classes: starting and ending a runner thread, posting
 * functions to it, connecting signals by method name, enum keys, address parsing and the timer
 * self-test. The thread tests share a fixture whose Start has to come before RunThere or any post,
 * because the new thread's body fills the pointers they use. Results cross threads through
 * promises, atomics or plain variables that are read only after a blocking wait or a join. The
 * death tests expect the process to end by SIGTERM with a matching message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include "OxLogV2/tests/LogTestCapture.h"
#include "Platform/PlatformThread.h"
#include "TestSupport/QtTestApp.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/QtMsgHandler.h"
#include "Utils/QtSignalToFunc.h"
#include "Utils/ThreadNames.h"
#include "UtilsQt/QTimerTest.h"
#include "UtilsQt/QtAddress.h"
#include "UtilsQt/QtCrossThreadRef.h"
#include "UtilsQt/QtEnumToString.h"
#include "UtilsQt/ThreadRunner.h"

namespace QtThreadRunnerTests
{
    using Platform::Thread;
    using UtilsQt::CtFuncRunner;
    using UtilsQt::ThreadRunner;
    using Profile = UtilsQt::ThreadRunner::Profile;

    // Calls a function when Qt destroys it.
    class Witness : public QObject
    {
    public:
        Witness(QObject* parent, std::function<void()> onDestroy) : QObject(parent), m_onDestroy(std::move(onDestroy)) {}
        // Runs on whichever thread deletes the object, usually while the parent deletes its
        // children. The function must not be empty: calling it would throw out of a destructor and
        // end the process.
        ~Witness() override { m_onDestroy(); }

    private:
        std::function<void()> m_onDestroy;
    };

    // A started runner thread with a function runner on it, for posting work there.
    class QtThreadFixture : public testing::Test
    {
    protected:
        // The body fills m_root, m_runner and m_threadId on the new thread, and callers read them
        // without a lock. That works because the ThreadRunner constructor returns only after the
        // body has run, which the first test checks.
        void Start(const std::string& name, bool checkOwnerThread = true)
        {
            m_thread = std::make_unique<ThreadRunner>(
                [this](QObject& root) {
                    m_root = &root;
                    // Owned by root, so it dies on the runner thread; m_runner and m_root dangle
                    // once m_thread is reset.
                    m_runner = new CtFuncRunner(&root);
                    m_threadId = Thread::GetCurrentThreadID();
                },
                Profile(QString::fromStdString(name), true, QThread::InheritPriority, checkOwnerThread));
        }

        // Runs fn on the runner thread and waits for it.
        void RunThere(const std::function<void()>& fn)
        {
            // The posted lambda holds references to done and fn, which stay valid because this
            // call does not return before set_value. Never call it from the runner thread: the
            // wait would block the very loop that has to run the function.
            std::promise<void> done;
            m_runner->RunAsync([&]() {
                // An exception from fn does not reach the waiting caller; it ends the process, as
                // the RunnerThrower case below shows.
                fn();
                done.set_value();
            });
            done.get_future().wait();
        }

        // Declared before m_thread, so it is destroyed after it: the thread has ended while the
        // application scope still exists.
        TestSupport::QtAppScope m_app;
        std::unique_ptr<ThreadRunner> m_thread;
        QObject* m_root = nullptr;
        CtFuncRunner* m_runner = nullptr;
        Thread::ThreadID m_threadId = nullptr;
    };

    using QtThreadRunnerTest = QtThreadFixture;
    using QtThreadRunnerDeathTest = QtThreadFixture;
    using CtFuncRunnerTest = QtThreadFixture;

    TEST_F(QtThreadRunnerTest, TheBodyRunsOnTheNewThreadAndItsObjectsDieThereAfterTheLoop)
    {
        std::atomic<bool> bodyDone{false};
        Thread::ThreadID bodyThread = nullptr;
        std::string bodyName;
        // rootParent starts out pointing here, so finding it null later proves that the body wrote
        // it and that root has no parent.
        QObject sentinel;
        QObject* rootParent = &sentinel;
        Thread::ThreadID diedOn = nullptr;
        std::atomic<int> died{0};
        CtFuncRunner* runner = nullptr;
        // Declared after the locals that its lambdas capture by reference, so even on an early
        // exit the thread ends before they go.
        auto thread = std::make_unique<ThreadRunner>(
            [&](QObject& root) {
                bodyThread = Thread::GetCurrentThreadID();
                bodyName = Utils::ThreadNames::Instance().CurrentThreadName();
                rootParent = root.parent();
                EXPECT_EQ(root.thread(), QThread::currentThread());
                new Witness(&root, [&]() {
                    diedOn = Thread::GetCurrentThreadID();
                    ++died;
                });
                runner = new CtFuncRunner(&root);
                bodyDone = true;
            },
            Profile("Runner", true, QThread::InheritPriority));
        EXPECT_TRUE(bodyDone.load());
        EXPECT_NE(bodyThread, Thread::GetCurrentThreadID());
        EXPECT_EQ(bodyName, "Runner/main");
        EXPECT_EQ(rootParent, nullptr);

        // The event loop runs.
        std::promise<Thread::ThreadID> ranOn;
        runner->RunAsync([&]() { ranOn.set_value(Thread::GetCurrentThreadID()); });
        EXPECT_EQ(ranOn.get_future().get(), bodyThread);
        // The body has returned but its objects live on: they belong to root, not to the body's
        // scope.
        EXPECT_EQ(died.load(), 0);

        // Blocks until the thread has ended, which makes the plain variable diedOn readable here.
        thread.reset();
        EXPECT_EQ(died.load(), 1);
        EXPECT_EQ(diedOn, bodyThread);
        // The ID outlives its thread only as a value; the name registered for it is gone, so the
        // lookup gives an empty string.
        EXPECT_EQ(Utils::ThreadNames::Instance().ThreadName(bodyThread), "");
    }

    TEST_F(QtThreadRunnerTest, WithoutQuitOnDestroyTheDestructorWaitsForTheThreadToEndItsLoop)
    {
        std::atomic<bool> fired{false};
        {
            ThreadRunner thread(
                [&](QObject& root) {
                    // With root as the context object the timer fires on the runner thread, where
                    // quit() ends that thread's own loop. A destructor that stopped the loop
                    // itself would return before the 100 ms are over and leave fired false.
                    QTimer::singleShot(100, &root, [&]() {
                        fired = true;
                        QThread::currentThread()->quit();
                    });
                },
                Profile("SelfEnding", false, QThread::InheritPriority));
        }
        EXPECT_TRUE(fired.load());
    }

    TEST_F(QtThreadRunnerTest, WithoutTheOwnerCheckAnyThreadMayDestroyTheRunner)
    {
        Start("Unchecked", false);
        // The same steps end the process when the owner check is on; see the "Checked" case in the
        // death test.
        std::thread other([this]() { m_thread.reset(); });
        other.join();
        EXPECT_FALSE(m_thread);
    }

    // A Qt message hook takes the process-wide mutex: start and finish must not wait while holding
    // a lock that the new thread's Qt messages need.
    TEST_F(QtThreadRunnerTest, QtWarningsOnTheThreadDuringStartAndFinishDoNotDeadlock)
    {
        std::mutex mutex;
        std::vector<std::string> seen;
        // Installed before the runner starts and removed after it ends, so it sees both messages.
        // The mutex and the vector come first because the hook uses them until it is destroyed.
        Utils::QtMsgHandler hook([&](const Utils::QtMsgHandler::Msg& msg) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(msg.text.toStdString() + "@" + Utils::ThreadNames::Instance().CurrentThreadName());
            return Utils::QtMsgHandler::Handled;
        });
        {
            ThreadRunner thread(
                [](QObject& root) {
                    qWarning("starting");
                    // Warns while root's children are being deleted. The expected "@Warner/main"
                    // shows that the thread still has its name at that point.
                    new Witness(&root, []() { qWarning("finishing"); });
                },
                Profile("Warner", true, QThread::InheritPriority));
        }
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"starting@Warner/main", "finishing@Warner/main"}));
    }

    // EXPECT_EXIT runs each statement in a child process, so a Start in one case leaves m_thread
    // of the parent empty and the cases do not affect each other. Suites whose names end in
    // DeathTest are run by googletest before the others.
    TEST_F(QtThreadRunnerDeathTest, MisuseAndEscapingExceptionsEndTheProcess)
    {
        EXPECT_EXIT(Profile("", true, QThread::InheritPriority), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("!m_name.isEmpty()")));
        EXPECT_EXIT(ThreadRunner(ThreadRunner::RunFn(), Profile("NoBody", true, QThread::InheritPriority)),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("m_f"));
        EXPECT_EXIT(
            {
                Start("Checked");
                std::thread other([this]() { m_thread.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText(TestSupport::RegexLiteral("Current()")));
        // A runner cannot wait for its own thread.
        EXPECT_EXIT(
            {
                Start("SelfDestroying", false);
                m_runner->RunAsync([this]() { m_thread.reset(); });
                std::promise<void>().get_future().wait();
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText(TestSupport::RegexLiteral("m_completed.Get()")));
        // Used as a regular expression, and free of special characters, so it needs no
        // RegexLiteral. The same text is expected whether the body or a posted function throws.
        const std::string halt = ">>>\nHalt on unexpected exception at location QtThreadRunner\n";
        // The exception is not handed over to the thread that constructs the runner.
        EXPECT_EXIT(ThreadRunner([](QObject&) { RUV_THROW(RUV::Exception, L"body failed"); },
                                 Profile("Thrower", true, QThread::InheritPriority)),
                    testing::KilledBySignal(SIGTERM), halt);
        // The final wait holds the child process open until the runner thread ends it. The
        // temporary promise lives until the end of that full expression and is never set, so the
        // wait cannot return; without it the statement could finish before the posted function
        // throws.
        EXPECT_EXIT(
            {
                Start("RunnerThrower");
                m_runner->RunAsync([]() { RUV_THROW(RUV::Exception, L"posted failed"); });
                std::promise<void>().get_future().wait();
            },
            testing::KilledBySignal(SIGTERM), halt);
        // Nothing waits after the post, so this passes only if the process ends before the
        // statement completes, as it does when the function is checked while posting.
        EXPECT_EXIT(
            {
                Start("EmptyPost");
                m_runner->RunAsync(boost::function<void()>());
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("fn"));
        // The function returned by CreateRunner has to refuse an empty function just as RunAsync
        // does.
        EXPECT_EXIT(
            {
                Start("EmptyPostingFunction");
                Utils::CtRefImpl::PutMsgFn post;
                RunThere([&]() { post = UtilsQt::CreateRunner(*m_root); });
                post(boost::function<void()>());
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("fn"));
    }

    TEST_F(CtFuncRunnerTest, FunctionsRunOnTheRunnersThreadInPostingOrder)
    {
        Start("Ordered");
        const int c_count = 500;
        std::vector<int> got;  // touched on the runner thread only
        std::atomic<int> foreignThread{0};
        // The value is captured by copy because the parameter is gone by the time the function
        // runs; the rest is captured by reference and outlives the final RunThere.
        const auto post = [&](int value) {
            m_runner->RunAsync([&, value]() {
                if (Thread::GetCurrentThreadID() != m_threadId)
                {
                    ++foreignThread;
                }
                got.push_back(value);
            });
        };
        std::thread other([&]() {
            for (int i = 0; i < c_count; ++i)
            {
                post(c_count + i);
            }
        });
        for (int i = 0; i < c_count; ++i)
        {
            post(i);
        }
        // Both posters must be finished before RunThere posts, so that its function is queued
        // behind all 1000 others and copies a complete vector.
        other.join();
        std::vector<int> result;
        RunThere([&]() { result = got; });
        ASSERT_EQ(result.size(), 2u * c_count);
        EXPECT_EQ(foreignThread.load(), 0);
        // Each poster's functions in its own order.
        int nextMine = 0;
        int nextOther = c_count;
        for (const int value : result)
        {
            // The two sequences may interleave freely, but each must be gapless and rising. For 0,
            // 500, 1 the first and third values match nextMine at 0 and 1, and the second matches
            // nextOther at 500.
            EXPECT_EQ(value, value < c_count ? nextMine++ : nextOther++);
        }
    }

    TEST_F(CtFuncRunnerTest, DestroyingARunnerDiscardsWhatIsQueuedForIt)
    {
        Start("Discarding");
        bool ran = false;
        std::weak_ptr<int> payload;
        // Posting and deleting happen inside one function on the runner thread, so the loop gets
        // no chance to run the queued function in between.
        RunThere([&]() {
            auto* doomed = new CtFuncRunner(m_root);
            // Once this lambda returns, the copy inside the queued function is the only possible
            // owner. An expired payload therefore proves that the function was destroyed, not
            // merely skipped.
            auto held = std::make_shared<int>(1);
            payload = held;
            doomed->RunAsync([&ran, held]() { ran = true; });
            delete doomed;
        });
        // A second trip through the loop gives a function wrongly left in the queue the chance to
        // run before the checks.
        RunThere([]() {});
        EXPECT_FALSE(ran);
        EXPECT_TRUE(payload.expired());
    }

    TEST_F(CtFuncRunnerTest, CreateRunnerPostsThroughAChildOfTheObject)
    {
        Start("Created");
        Utils::CtRefImpl::PutMsgFn post;
        // Called on the runner thread because a QObject child has to be created on its parent's
        // thread.
        RunThere([&]() { post = UtilsQt::CreateRunner(*m_root); });
        int children = 0;
        RunThere([&]() { children = m_root->findChildren<CtFuncRunner*>(QString(), Qt::FindDirectChildrenOnly).size(); });
        // The fixture's own m_runner is one, the runner made by CreateRunner the other.
        EXPECT_EQ(children, 2);
        std::promise<Thread::ThreadID> ranOn;
        post([&]() { ranOn.set_value(Thread::GetCurrentThreadID()); });
        EXPECT_EQ(ranOn.get_future().get(), m_threadId);
    }

    TEST(QtSignalToFuncTest, SignalsReachFunctionsAndMethodsAreFoundByName)
    {
        TestSupport::QtAppScope app;
        QObject source;
        int calls = 0;
        {
            Utils::QtSignalToFunc connector(source, "objectNameChanged", [&]() { ++calls; });
            // Qt emits objectNameChanged only when the name really changes, so each step sets a
            // new one.
            source.setObjectName("one");
            EXPECT_EQ(calls, 0);  // queued to this thread's loop
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(calls, 1);
        }
        // The connector has gone out of scope, so the signal no longer reaches its function and
        // the count stays at 1.
        source.setObjectName("two");
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(calls, 1);

        Utils::QtObjWithSlot slot([&]() { calls += 10; });
        QObject::connect(&source, &QObject::objectNameChanged, &slot, &Utils::QtObjWithSlot::Slot);
        source.setObjectName("three");
        // No sendPostedEvents is needed: within one thread this connection calls the slot
        // directly, giving 1 + 10.
        EXPECT_EQ(calls, 11);

        // Covers a slot inherited from QObject and one declared by the class itself; the name is
        // given without parentheses, the signature comes back with them.
        EXPECT_EQ(Utils::QtSignalToFunc::FindMethod(source, "deleteLater").methodSignature(), QByteArray("deleteLater()"));
        EXPECT_EQ(Utils::QtSignalToFunc::FindMethod(slot, "Slot").methodSignature(), QByteArray("Slot()"));
    }

    TEST(QtSignalToFuncDeathTest, BadNamesAndEmptyFunctionsAreHardAssertions)
    {
        TestSupport::QtAppScope app;
        QObject source;
        // destroyed() and destroyed(QObject*) share the name.
        EXPECT_EXIT(Utils::QtSignalToFunc::FindMethod(source, "destroyed"), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("Duplicate method: destroyed"));
        // Names match whole.
        EXPECT_EXIT(Utils::QtSignalToFunc::FindMethod(source, "destroy"), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("Method not found: destroy"));
        // Empty names and empty functions are refused on construction, before any signal is
        // emitted.
        EXPECT_EXIT(Utils::QtSignalToFunc(source, "", []() {}), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("!signalMethod.empty()")));
        EXPECT_EXIT(Utils::QtSignalToFunc(source, "objectNameChanged", boost::function<void()>()),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("m_fn"));
        EXPECT_EXIT(Utils::QtObjWithSlot(boost::function<void()>()), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("m_fn"));
    }

    TEST(QtEnumToStringTest, KeysAsQtNamesThemAndEmptyOutsideTheEnumeration)
    {
        EXPECT_EQ(UtilsQt::QtEnumToString(QAbstractSocket::HostNotFoundError), "HostNotFoundError");
        // This enumerator is -1, so negative values have to resolve too.
        EXPECT_EQ(UtilsQt::QtEnumToString(QAbstractSocket::UnknownSocketError), "UnknownSocketError");
        // CrashExit and Timedout belong to two enumerations of the same class whose values overlap
        // (CrashExit and Crashed are both 1), so the number alone cannot pick the key.
        EXPECT_EQ(UtilsQt::QtEnumToString(QProcess::CrashExit), "CrashExit");
        EXPECT_EQ(UtilsQt::QtEnumToString(QProcess::Timedout), "Timedout");
        // A value the enumeration can hold (its enumerators run from -1 to 22) that names no key.
        EXPECT_EQ(UtilsQt::QtEnumToString(static_cast<QAbstractSocket::SocketError>(30)), "");
    }

    TEST(QtAddressTest, PortsAreCutAtTheLastColonAndIPv4IsTold)
    {
        // Only the last colon counts: "a:b:c" gives "a:b". Text without a colon comes back whole,
        // and the port may be empty, as in "host:".
        const std::vector<std::pair<std::string, std::string>> cuts = {
            {"host:8080", "host"}, {"host", "host"}, {":8080", ""}, {"a:b:c", "a:b"}, {"", ""}, {"host:", "host"},
        };
        for (const auto& cut : cuts)
        {
            EXPECT_EQ(UtilsQt::CutPort(cut.first), cut.second) << cut.first;
        }
        const std::vector<std::pair<std::string, bool>> addresses = {
            {"127.0.0.1:80", true}, {"10.1.2.3", true},   {"localhost:80", false}, {"::1", false},
            {"[::1]:80", false},    {"300.1.1.1", false}, {"", false},            {"1.2.3.4:5:6", false},
        };
        for (const auto& address : addresses)
        {
            EXPECT_EQ(UtilsQt::IsIPv4(address.first), address.second) << address.first;
        }
    }

    TEST(QTimerSelfTest, ReturnsOnceTheTimerEndedItsThreadAndLogs)
    {
        TestSupport::QtAppScope app;
        // Has to be in place before Exec, whose log record it collects; the comparison allows
        // exactly one.
        const auto capture = OxLogV2Test::CaptureAll();
        UtilsQt::QTimerTest::Exec();
        EXPECT_EQ(capture->m_texts, (std::vector<std::wstring>{L"Info|R|QTimerTest"}));
    }
}  // namespace QtThreadRunnerTests
