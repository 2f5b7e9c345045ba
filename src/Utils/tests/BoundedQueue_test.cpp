/*
 * Tests a queue limited both by item count and by total size, and a budget that keeps the same two
 * limits without storing items. The caller states the size of each item, and a push or take that
 * would pass either limit is refused and counted instead of waiting. The budget is also driven
 * from several threads at once, and giving back more than was taken must end the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "Utils/BoundedQueue.h"

namespace BoundedQueueTest
{
    using Utils::BoundedQueue;
    using Utils::QueueBudget;
    using Utils::QueueLimits;

    TEST(BoundedQueue, RefusesWhatWouldPassEitherBoundAndKeepsTheRestInOrder)
    {
        struct Case
        {
            const char* what;
            QueueLimits limits;
            std::vector<std::size_t> sizes;  // pushed in order
            std::vector<bool> taken;
        };
        // Limits are {items, total size}. In the one-over case 4 + 7 = 11 is refused, yet the
        // following 6 still goes in because 4 + 6 = 10 fits. In the last case the largest value
        // plus 1 would wrap to 0, so comparing the plain sum would let the item in.
        const Case cases[] = {
            {"count bound", {2, 100}, {1, 1, 1}, {true, true, false}},
            {"size bound, exactly full", {10, 10}, {4, 6, 0}, {true, true, true}},
            {"size bound, one over", {10, 10}, {4, 7, 6}, {true, false, true}},
            {"item larger than the whole bound", {10, 10}, {11, 10}, {false, true}},
            {"no room at all", {0, 10}, {0}, {false}},
            {"size bound at the largest value", {3, static_cast<std::size_t>(-1)}, {static_cast<std::size_t>(-1), 1}, {true, false}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            BoundedQueue<std::string> queue(c.limits);
            std::size_t refused = 0, refusedSize = 0, held = 0;
            std::vector<std::string> expected;
            for (std::size_t i = 0; i < c.sizes.size(); ++i)
            {
                std::string item = "item" + std::to_string(i);
                const std::string copy = item;
                // std::move only permits taking the item, so after a refusal the string must still
                // hold its text; copy keeps what to compare it with.
                EXPECT_EQ(c.taken[i], queue.TryPush(std::move(item), c.sizes[i])) << i;
                if (c.taken[i])
                {
                    expected.push_back(copy);
                    held += c.sizes[i];
                }
                else
                {
                    EXPECT_EQ(copy, item) << "a refused item stays with the caller";
                    ++refused;
                    refusedSize += c.sizes[i];
                }
            }
            EXPECT_EQ(refused, queue.Refused());
            EXPECT_EQ(refusedSize, queue.RefusedSize());
            EXPECT_EQ(held, queue.Size());
            for (const std::string& want : expected)
            {
                EXPECT_EQ(want, queue.Pop());
            }
            EXPECT_TRUE(queue.Empty());
            EXPECT_EQ(0u, queue.Size());
        }
    }

    TEST(BoundedQueue, PoppingAndRemovingMakeRoomAgain)
    {
        BoundedQueue<int> queue({3, 30});
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_TRUE(queue.TryPush(int(i), 10));
        }
        // Both bounds are reached here, with 3 items and a size of 30.
        EXPECT_FALSE(queue.TryPush(9, 1));
        EXPECT_EQ(0, queue.Pop());
        EXPECT_TRUE(queue.TryPush(3, 10));
        // Removal keeps the order of what stays and gives its room back.
        EXPECT_EQ(2u, queue.RemoveIf([](int v) { return v % 2 == 1; }));
        EXPECT_EQ(1u, queue.Count());
        EXPECT_EQ(10u, queue.Size());
        // The one item left uses 10, so 20 more fills the bound of 30 exactly.
        EXPECT_TRUE(queue.TryPush(4, 20));
        EXPECT_EQ(2, queue.Pop());
        EXPECT_EQ(4, queue.Front());
        queue.Clear();
        EXPECT_TRUE(queue.Empty());
        EXPECT_EQ(0u, queue.Size());
        EXPECT_EQ(1u, queue.Refused()) << "removal and clearing are not refusals";
    }

    TEST(QueueBudget, ProducersAndAConsumerOnOtherThreadsNeverPassTheBounds)
    {
        // Items of 7 reach the count bound first: 50 * 7 = 350 stays below 500.
        QueueBudget budget({50, 500});
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> over{false};
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
        {
            producers.emplace_back([&]() {
                for (int i = 0; i < 20000; ++i)
                {
                    if (budget.TryTake(7))
                    {
                        // Counted only after the take succeeded, so the consumer, which follows
                        // this number, cannot give back more than the budget holds.
                        taken.fetch_add(1);
                    }
                    if (budget.Count() > 50 || budget.Size() > 500)
                    {
                        over = true;
                    }
                }
            });
        }
        std::atomic<bool> producing{true};
        std::size_t given = 0;
        std::thread consumer([&]() {
            // Gives back everything taken, while the producers run and after they end.
            while (producing.load() || given < taken.load())
            {
                if (given < taken.load())
                {
                    budget.Give(7);
                    ++given;
                }
                else
                {
                    std::this_thread::yield();
                }
            }
        });
        for (std::thread& p : producers)
        {
            p.join();
        }
        // Set after the producers are joined, when taken is final; the consumer then drains the
        // remainder and stops.
        producing = false;
        consumer.join();
        EXPECT_FALSE(over);
        EXPECT_EQ(taken.load(), given);
        EXPECT_EQ(0u, budget.Count());
        EXPECT_EQ(0u, budget.Size());
        // Producers do not retry, so each of the 80000 attempts ends up either taken or refused.
        EXPECT_EQ(4u * 20000u, taken.load() + budget.Refused());
        EXPECT_EQ(7u * budget.Refused(), budget.RefusedSize());
    }

    TEST(QueueBudgetDeathTest, GivingBackMoreThanWasTakenIsAHardAssertion)
    {
        QueueBudget budget({5, 50});
        EXPECT_TRUE(budget.TryTake(10));
        // The assertion fires in a child process, so this budget still holds its 10 for the next
        // Give.
        EXPECT_EXIT(budget.Give(11), testing::KilledBySignal(SIGTERM), "m_size >= itemSize");
        budget.Give(10);
        // Size 0 passes the size check, so the item count has to catch this one.
        EXPECT_EXIT(budget.Give(0), testing::KilledBySignal(SIGTERM), "m_items > 0");
    }
}  // namespace BoundedQueueTest
