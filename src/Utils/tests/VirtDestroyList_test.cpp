/*
 * Checks a list that owns objects of unrelated types and destroys them in reverse order of adding,
 * both when it goes out of scope and on Clear. Each holder keeps a callback that runs on
 * destruction, so the recorded names show the real order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/VirtDestroyList.h"

namespace
{
    using Holder = Utils::details::VirtDestroyHolder<Utils::FuncRAII>;

    TEST(VirtDestroyListTest, DestroysLastAddedFirst)
    {
        // Declared outside the block because the callbacks write to it while the list is being
        // destroyed.
        std::vector<std::string> order;
        {
            Utils::VirtDestroyList list;
            for (const char* name : {"network", "bridge", "ui"})
            {
                // The name is captured by value, since the callback runs long after this turn of
                // the loop has ended.
                list.Add(std::make_unique<Holder>([&order, name]() { order.push_back(name); }));
            }
            EXPECT_EQ(list.Size(), 3u);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"ui", "bridge", "network"}));

        order.clear();
        Utils::VirtDestroyList list;
        list.Add(std::make_unique<Holder>([&order]() { order.push_back("a"); }));
        list.Add(std::make_unique<Holder>([&order]() { order.push_back("b"); }));
        list.Clear();
        EXPECT_TRUE(list.Empty());
        EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    }

    // Null is refused with a catchable exception, not a hard assertion, and nothing is added.
    TEST(VirtDestroyListTest, NullItemThrowsAndLeavesTheListUnchanged)
    {
        Utils::VirtDestroyList list;
        try
        {
            list.Add(nullptr);
            FAIL() << "no exception";
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ(e.Message(), L"Null pointer in 'push_back()'");
        }
        EXPECT_TRUE(list.Empty());
    }

    TEST(VirtDestroyHolderTest, OwnsAnObjectBuiltInPlace)
    {
        // The arguments go on to the constructor of the held type, here count and character,
        // giving three x's.
        Utils::details::VirtDestroyHolder<std::string> holder(3, 'x');
        EXPECT_EQ(holder.Get(), "xxx");
    }
}  // namespace
