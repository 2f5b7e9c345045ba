/*
 * Checks a process-wide registry that maps thread ids to names, using the real main thread and
 * made-up ids. The fixture notes the entry count before each test, and its Register and Unregister
 * helpers keep a set of what the test has added. TearDown removes what is left in that set and
 * compares the count again, so one test cannot disturb the next through the shared registry. The
 * concurrency and fatal-error tests call the registry directly and clean up by other means.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Utils/ThreadNames.h"

namespace
{
    using ThreadID = Utils::ThreadNames::ThreadID;

    // Turns a plain number into an id, so a test can predict the text the registry prints for it.
    ThreadID FakeId(std::uintptr_t value) { return reinterpret_cast<ThreadID>(value); }

    // The registry lives for the whole process: every test removes what it entered.
    class ThreadNamesTest : public testing::Test
    {
    protected:
        void SetUp() override { m_countBefore = Names().GetThreadsCount(); }

        void TearDown() override
        {
            // Ids that the test has already taken out through the Unregister helper are no longer
            // in the set. That matters because unregistering an unknown id ends the process.
            for (ThreadID id : m_registered)
            {
                Names().Unregister(id);
            }
            EXPECT_EQ(Names().GetThreadsCount(), m_countBefore);
        }

        static Utils::ThreadNames& Names() { return Utils::ThreadNames::Instance(); }

        void Register(std::uintptr_t id, const std::string& name)
        {
            // The registry comes first: a duplicate id ends the process in this call, so the set
            // holds ids that were really entered.
            Names().Register(FakeId(id), name);
            m_registered.insert(FakeId(id));
        }

        void Unregister(std::uintptr_t id)
        {
            Names().Unregister(FakeId(id));
            m_registered.erase(FakeId(id));
        }

        size_t m_countBefore = 0;
        std::set<ThreadID> m_registered;
    };

    TEST_F(ThreadNamesTest, MainThreadIsNamedMain)
    {
        // The registry is first used here, on the test program's main thread.
        EXPECT_EQ(Names().ThreadName(Platform::Thread::GetCurrentThreadID()), "main");
        EXPECT_EQ(Names().CurrentThreadName(), "main");
        EXPECT_EQ(&Names(), Utils::ThreadNames::InstancePtr());
    }

    TEST_F(ThreadNamesTest, LookUpOfRegisteredAndUnknownIds)
    {
        Register(0x1001, "alpha");
        EXPECT_EQ(Names().ThreadName(FakeId(0x1001)), "alpha");
        EXPECT_EQ(Names().ThreadName(FakeId(0x1002)), "");
        EXPECT_EQ(Names().ThreadName(nullptr), "");
        EXPECT_EQ(Names().GetThreadsCount(), m_countBefore + 1);
    }

    TEST_F(ThreadNamesTest, OwnInfoListsEntriesInRegistrationOrder)
    {
        Register(7, "seven");
        Register(12345678, "");
        Register(123456789012u, "long");
        const std::string info = Names().OwnInfo();
        // Ids are right-aligned to eight places: 7 gets seven spaces, 12345678 fits exactly, and
        // the twelve-digit id is wider than the column yet printed in full. Only the tail is
        // compared, because entries that existed before the test come first.
        const std::string expectedTail = "       7: seven\n"
                                         "12345678: <unnamed>\n"
                                         "123456789012: long\n";
        ASSERT_GE(info.size(), expectedTail.size());
        EXPECT_EQ(info.substr(info.size() - expectedTail.size()), expectedTail);
        const std::string mainLine = Platform::Thread::ThreadIdToStr(Platform::Thread::GetCurrentThreadID()) + ": main\n";
        EXPECT_EQ(info.find(mainLine), 0u);
    }

    TEST_F(ThreadNamesTest, InfoLeavesUnnamedThreadsOutOnlyWhenAsked)
    {
        Register(21, "named");
        Register(22, "");
        const std::string all = Names().Info(false);
        const std::string named = Names().Info(true);
        EXPECT_NE(all.find("      21: named\n      22: <unnamed>\n"), std::string::npos) << all;
        EXPECT_NE(named.find("      21: named\n"), std::string::npos) << named;
        EXPECT_EQ(named.find("<unnamed>"), std::string::npos) << named;
        // Without a platform snapshot no priorities are known.
        EXPECT_EQ(all.find('['), std::string::npos) << all;
    }

    TEST_F(ThreadNamesTest, UnregisterKeepsTheOrderAndFreesTheId)
    {
        Register(31, "a");
        Register(32, "b");
        Register(33, "c");
        // The entry is removed from the middle, so its neighbours must close up in order.
        // Registering 32 again then puts it at the end, not back in its old place.
        Unregister(32);
        EXPECT_EQ(Names().ThreadName(FakeId(32)), "");
        EXPECT_NE(Names().OwnInfo().find("      31: a\n      33: c\n"), std::string::npos);

        Register(32, "b again");
        EXPECT_NE(Names().OwnInfo().find("      33: c\n      32: b again\n"), std::string::npos);
    }

    TEST_F(ThreadNamesTest, ThreadsRegisterConcurrently)
    {
        std::vector<std::thread> threads;
        for (std::uintptr_t t = 0; t < 4; ++t)
        {
            threads.emplace_back([t] {
                for (std::uintptr_t i = 0; i < 500; ++i)
                {
                    // Each thread has its own id range: thread 0 uses offsets 0 to 499, thread 1
                    // offsets 1000 to 1499. No id can clash, and a duplicate would be fatal.
                    const ThreadID id = FakeId(0x100000 + t * 1000 + i);
                    // The fixture's helper is bypassed because its std::set has no lock.
                    Names().Register(id, "worker");
                    EXPECT_EQ(Names().ThreadName(id), "worker");
                    Names().Unregister(id);
                }
            });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
    }

    TEST_F(ThreadNamesTest, RegistrationErrorsAreFatal)
    {
        // The block runs in a child process, so the first registration does not reach the parent's
        // registry and needs no clean-up. 0x4001 is 16385 in the decimal form the message uses.
        EXPECT_EXIT(
            {
                Names().Register(FakeId(0x4001), "first");
                Names().Register(FakeId(0x4001), "second");
            },
            testing::KilledBySignal(SIGTERM), "Duplicate thread ID 16385");
        // The child process re-runs the test, so the main thread's id there is not ours.
        EXPECT_EXIT(Names().Register(Platform::Thread::GetCurrentThreadID(), "again"), testing::KilledBySignal(SIGTERM),
                    "Duplicate thread ID [1-9][0-9]*");
        EXPECT_EXIT(Names().Unregister(FakeId(0x4002)), testing::KilledBySignal(SIGTERM), "No thread ID 16386");
    }
}  // namespace
