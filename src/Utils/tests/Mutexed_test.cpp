/*
 * Checks that a scope guard holds a mutex for exactly its scope, and that a value bundled with a
 * mutex is reached only through a locking proxy. The guard is probed from a second thread, before
 * and after its ownership moves. Copies of the bundled value are shown to share one value and one
 * lock. The death tests cover a release that throws and a proxy built from null.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "Platform/PlatformThread.h"
#include "Utils/LockGuard.h"
#include "Utils/Mutexed.h"

namespace
{
    // The probe runs on another thread because a recursive mutex would admit its holder again. It
    // unlocks what it gets, and the join makes the result readable without a race.
    bool TryLockElsewhere(Platform::Mutex& mutex)
    {
        bool got = false;
        std::thread other([&]() {
            got = mutex.tryLock();
            if (got)
            {
                mutex.unlock();
            }
        });
        other.join();
        return got;
    }

    TEST(LockGuardTest, HoldsTheMutexForItsScopeAndMovesOwnership)
    {
        Platform::Mutex mutex;
        {
            Utils::LockGuard guard(mutex);
            EXPECT_FALSE(TryLockElsewhere(mutex));
            // Ownership moves without a gap: the mutex is still held afterwards, and it is free
            // once both guards are gone.
            Utils::LockGuard moved(std::move(guard));
            EXPECT_FALSE(TryLockElsewhere(mutex));
        }
        EXPECT_TRUE(TryLockElsewhere(mutex));
    }

    struct ThrowingUnlockMutex
    {
        void lock() {}
        void unlock() { throw std::runtime_error("unlock failed"); }
    };

    // The exception leaves unlock while the guard is being destroyed at the end of the block. It
    // ends the process instead of reaching a caller.
    TEST(LockGuardDeathTest, ExceptionFromTheReleaseHaltsTheProcess)
    {
        EXPECT_EXIT(
            {
                ThrowingUnlockMutex mutex;
                Utils::LockGuard guard(mutex);
            },
            testing::KilledBySignal(SIGTERM), "Halt on unexpected exception at location Utils::LockGuard");
    }

    using IntValue = Utils::Mutexed<int, Platform::MutexRecursive>;

    TEST(MutexedTest, CopiesShareOneValueAndOneMutex)
    {
        IntValue a(0);
        IntValue b(1);
        // Assignment makes a share b's value and mutex instead of copying the 1, so the 7 written
        // through b shows in a and c.
        a = b;
        IntValue c(a);
        *b.LockPtr() = 7;
        EXPECT_EQ(*a.LockPtr(), 7);
        EXPECT_EQ(*c.LockPtr(), 7);

        // The recursive mutex lets the holder take a second proxy.
        auto outer = a.LockPtr();
        auto inner = c.LockPtr();
        *inner = 8;
        EXPECT_EQ(*outer, 8);
    }

    TEST(MutexedTest, ValueIsMovedInAndReachedThroughArrow)
    {
        // A unique_ptr cannot be copied, so this compiles only if the value is moved in. Below,
        // the first star reaches the unique_ptr and the second the int.
        Utils::Mutexed<std::unique_ptr<int>, Platform::MutexRecursive> owned(std::make_unique<int>(10));
        EXPECT_EQ(**owned.LockPtr(), 10);
        Utils::Mutexed<std::string, Platform::MutexRecursive> text(std::string("abc"));
        EXPECT_EQ(text.LockPtr()->size(), 3u);
    }

    TEST(MutexedTest, SelfTestPasses)
    {
        // 512 threads incrementing a value past 32 bits under the lock.
        EXPECT_NO_THROW(Utils::MutexedTest());
    }

    // The check fires when the proxy is constructed, before anything is dereferenced.
    TEST(MutexedDeathTest, NullBodyIsAHardAssertion)
    {
        EXPECT_EXIT(IntValue::Ptr(nullptr), testing::KilledBySignal(SIGTERM), ">>>\nm_p != 0\n<<<");
    }
}  // namespace
