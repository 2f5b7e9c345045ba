/*
 * Checks that the atomic integer's add, increment and decrement return the value held before the
 * change, and that no update is lost between threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Utils/AtomicInt.h"

TEST(AtomicInt, ExchangeAddReturnsThePreviousValue)
{
    Utils::AtomicInt value(1);
    EXPECT_EQ(value.AtomicExchangeAdd(-1), 1);
    EXPECT_EQ(value.AtomicLoad(), 0);
    EXPECT_EQ(value.AtomicIncrement(), 0);
    EXPECT_EQ(value.AtomicIncrement(), 1);
    EXPECT_EQ(value.AtomicDecrement(), 2);
    EXPECT_EQ(value.AtomicLoad(), 1);

    value.AtomicStore(-7);
    // The copy takes the value of this moment; the later store of 3 does not reach it.
    Utils::AtomicInt copy(value);
    value.AtomicStore(3);
    EXPECT_EQ(copy.AtomicLoad(), -7);
}

TEST(AtomicInt, ConcurrentIncrementsAreNotLost)
{
    Utils::AtomicInt counter;
    const auto addMillion = [&counter] {
        for (int i = 0; i < 1000000; ++i)
        {
            counter.AtomicIncrement();
        }
    };
    std::thread first(addMillion);
    std::thread second(addMillion);
    first.join();
    second.join();
    EXPECT_EQ(counter.AtomicLoad(), 2000000);
}
