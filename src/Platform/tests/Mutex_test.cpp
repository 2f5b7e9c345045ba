/*
 * Checks whether a mutex lets its owner lock it again. Other threads must be kept out until the
 * last unlock. The probe runs on a second thread because a tryLock by the owner would succeed on a
 * recursive mutex and prove nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/PlatformThread.h"

namespace
{
    bool TryLockFromOtherThread(Platform::Mutex& mutex)
    {
        bool taken = false;
        std::thread([&] {
            taken = mutex.tryLock(0);
            if (taken)
            {
                mutex.unlock();
            }
        }).join();
        return taken;
    }
}  // namespace

TEST(Mutex, RecursionModeDecidesASecondLockByTheOwner)
{
    Platform::Mutex plain;
    Platform::Mutex recursive(true);
    Platform::MutexRecursive alwaysRecursive;
    const struct
    {
        const char* name;
        Platform::Mutex& mutex;
        bool relockable;
    } cases[] = {
        {"Mutex()", plain, false},
        {"Mutex(true)", recursive, true},
        {"MutexRecursive", alwaysRecursive, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.mutex.lock();
        EXPECT_EQ(c.mutex.tryLock(0), c.relockable);
        if (c.relockable)
        {
            // Undoes the second lock, so that exactly one level is left for the probe to run into.
            c.mutex.unlock();
        }
        EXPECT_FALSE(TryLockFromOtherThread(c.mutex));
        c.mutex.unlock();
        EXPECT_TRUE(TryLockFromOtherThread(c.mutex));
    }
}

TEST(Mutex, RecursiveMutexIsReleasedOnlyAfterAsManyUnlocks)
{
    Platform::MutexRecursive mutex;
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    // Two locks and one unlock leave one level held.
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}
