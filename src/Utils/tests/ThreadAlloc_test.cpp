/*
 * Checks that the current allocator is kept per thread, and that a scope object installs one and
 * puts the previous one back when it ends. The tests share the main thread's entry, so each of
 * them must leave it empty.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <boost/make_shared.hpp>

#include "Utils/ThreadAlloc.h"

namespace
{
    // Never hands out memory: the tests compare which object is installed and do not allocate
    // through it.
    class FakeAlloc : public Utils::IRawAlloc
    {
    public:
        Platform::byte* Alloc(std::size_t) override { return nullptr; }
        void Free(Platform::byte*) override {}
    };

    TEST(ThreadAllocTest, EachThreadHasItsOwnAllocator)
    {
        EXPECT_FALSE(Utils::GetThreadAlloc());
        auto mine = boost::make_shared<FakeAlloc>();
        Utils::SetThreadAlloc(mine);
        std::thread other([]() { EXPECT_FALSE(Utils::GetThreadAlloc()); });
        other.join();
        EXPECT_EQ(Utils::GetThreadAlloc(), mine);
        // Clears the entry again, because the other tests expect to end with an empty one.
        Utils::SetThreadAlloc(nullptr);
        EXPECT_FALSE(Utils::GetThreadAlloc());
    }

    TEST(ThreadAllocTest, ScopesNestAndRestoreThePreviousAllocator)
    {
        auto outer = boost::make_shared<FakeAlloc>();
        auto inner = boost::make_shared<FakeAlloc>();
        {
            Utils::ThreadScopeAlloc outerScope(outer);
            EXPECT_EQ(Utils::GetThreadAlloc(), outer);
            {
                Utils::ThreadScopeAlloc innerScope(inner);
                EXPECT_EQ(Utils::GetThreadAlloc(), inner);
            }
            EXPECT_EQ(Utils::GetThreadAlloc(), outer);
        }
        EXPECT_FALSE(Utils::GetThreadAlloc());
    }

    TEST(ThreadAllocTest, PreviousAllocatorThatIsGoneRestoresEmpty)
    {
        auto previous = boost::make_shared<FakeAlloc>();
        Utils::SetThreadAlloc(previous);
        {
            // The scope must not own the allocator it replaced. With its last owner gone there is
            // nothing to restore, and the entry becomes empty.
            Utils::ThreadScopeAlloc scope(boost::make_shared<FakeAlloc>());
            previous.reset();  // the thread entry was the last other owner
        }
        EXPECT_FALSE(Utils::GetThreadAlloc());
    }

    // When the scope ends it expects to find its own allocator still installed; restoring over a
    // foreign one would silently discard it.
    TEST(ThreadAllocDeathTest, ChangingTheAllocatorUnderAScopeIsAHardAssertion)
    {
        EXPECT_EXIT(
            {
                Utils::ThreadScopeAlloc scope(boost::make_shared<FakeAlloc>());
                Utils::SetThreadAlloc(boost::make_shared<FakeAlloc>());
            },
            testing::KilledBySignal(SIGTERM), "GetThreadAlloc\\(\\) == m_cur");
    }
}  // namespace
