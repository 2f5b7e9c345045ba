/*
 * Provokes exceptions and hard assertions in the log, some while a hook logs at the same time and
 * some under the log mutex, and checks how the process ends. Each scenario runs in a death-test
 * child that prints its progress to stderr, and the expected pattern matches that text, so the
 * order of the printed words proves the order of events. Where a hard assertion is due, a body
 * that gets past it either prints extra text or exits with code 3, and both fail the test.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "OxLogV2/LazyLog.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogLockOrderHarness.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "RUV/ErrorsSubsystem.h"

using namespace OxLogV2;

namespace
{
    // Answers every record that mentions "echo" with a record of its own: a delivery that never
    // ends by itself.
    class EndlessEcho : public IOutputDevice
    {
    public:
        // The node is held by reference, so it has to live as long as records are delivered to
        // this device.
        explicit EndlessEcho(const Log& node) : m_node(node) {}
        void Write(const std::wstring& text) override
        {
            // The search is case sensitive: the path "R.Echo" alone does not match, so the loop
            // starts only with a message that contains "echo".
            if (text.find(L"echo") != std::wstring::npos)
            {
                m_node.Add(g_info, "echo");
            }
        }

    private:
        const Log& m_node;
    };

    // Death tests match the child's stderr only. It is unbuffered by default, so nothing is lost
    // when the child ends with _Exit, which need not flush streams.
    void Say(const char* text)
    {
        std::fputs(text, stderr);
    }
}  // namespace

TEST(LogLockOrderDeathTest, RaisingCallsDeliverTheirExceptionWhileAHookLogs)
{
    struct Case
    {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"a trimmer maker that raises",
         [] {
             // The maker raises before it has returned any trimming function, so trimming has to
             // be off afterwards.
             Instance().SetTrimming(true, []() -> LogRoot::TrimmFn {
                 RUV_THROW(RUV::Exception, L"Bad log trimming lengths");
             });
         }},
        {"a directions change that raises",
         [] { Instance().ChangeDirections([](LogDirections&) { RUV_THROW(RUV::Exception, L"no such device"); }); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The pattern is anchored at both ends: "no exception", a missing "unchanged" or any other
        // stderr output fails the case.
        EXPECT_EXIT(
            {
                OxLogV2Test::RunAgainstALoggingHook([&c] {
                    const std::wstring before = Instance().DirectionsInfo();
                    try
                    {
                        c.call();
                        Say("no exception\n");
                    }
                    catch (const RUV::Exception&)
                    {
                        Say("delivered\n");
                    }
                    // One check serves both cases: the directions read as before the call, and
                    // trimming has not been switched on.
                    if (Instance().DirectionsInfo() == before && !Instance().TrimmingOn())
                    {
                        Say("unchanged\n");
                    }
                });
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "^delivered\nunchanged\n$");
    }
}

TEST(LogLockOrderDeathTest, HardAssertionsOfTheLogEndTheProcessWhileAHookLogs)
{
    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"a bad node name", [] { const Log bad(RootNode(), "a.b"); }, "Bad log name 'a.b'"},
        // The lazy node is made under the log mutex, so its check can only be raised afterwards.
        {"a bad node name, made lazily",
         [] {
             Log parent(RootNode(), "LockOrder-lazy");
             // Level 2 gives the mask 0x3, which lets Error (level 2) through, so the record below
             // is not filtered out.
             parent.SetLevel(LevelToMask(2), false);
             const OxLazyLog lazy(parent, "a.b", false, 7);
             lazy(g_error, "made now");
         },
         "Bad log name 'a.b'"},
        {"an output that answers every record",
         [] {
             const Log node(RootNode(), "Echo");
             Instance().ChangeDirections([&node](LogDirections& dirs) {
                 dirs.Add("loop", boost::make_shared<OxLogV2Test::LineFormatter>(),
                          boost::make_shared<EndlessEcho>(node));
             });
             // This single call keeps feeding itself, as each delivered record adds the next one,
             // until the log's own counter check ends the process.
             node.Add(g_info, "echo");
         },
         "maxCounter > 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                OxLogV2Test::RunAgainstALoggingHook(c.call);
                Say("went on\n");
                std::_Exit(3);
            },
            testing::KilledBySignal(SIGTERM), std::string("\nAborted! .*") + c.message);
    }
}

// A failed check under the mutex hands false back to its caller and execution goes on, through the
// inner release too. The process ends at the closing brace of the outer lock, after "still held",
// and the message shown is the first failure's, not the later one's.
TEST(LogLockDeathTest, FailureFoundUnderTheLogMutexIsRaisedByTheOutermostRelease)
{
    EXPECT_EXIT(
        {
            {
                LogLock outer(Instance().LogMutex());
                {
                    LogLock inner(Instance().LogMutex());
                    if (!OXLOG_ASSERT_MSG(false, "found under the lock"))
                    {
                        Say("deferred\n");
                    }
                    OXLOG_ASSERT_MSG(false, "a later one");
                }
                Say("still held\n");
            }
            Say("went on\n");
            std::_Exit(3);
        },
        testing::KilledBySignal(SIGTERM), "^deferred\nstill held\n\n\nAborted! .*\n>>>\nfound under the lock\n<<<\n");
}

// The patterns begin with the abort text, so they also prove that the change function never ran:
// its "changed" would come first.
TEST(LogLockDeathTest, ConfigurationChangesUnderTheLogMutexAreHardAssertions)
{
    // They would run what may raise (and the change would wait for other changes) with the log
    // mutex held; the check itself is raised once the mutex is released.
    EXPECT_EXIT(
        {
            LogLock lock(Instance().LogMutex());
            Instance().ChangeDirections([](LogDirections&) { Say("changed\n"); });
        },
        testing::KilledBySignal(SIGTERM), "^\n\nAborted! .*Log directions changed under the log mutex");
    EXPECT_EXIT(
        {
            LogLock lock(Instance().LogMutex());
            Instance().SetTrimming(true, [] { return LogRoot::TrimmFn(); });
        },
        testing::KilledBySignal(SIGTERM), "^\n\nAborted! .*Log trimming set under the log mutex");
}
