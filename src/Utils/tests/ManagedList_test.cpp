/*
 * Checks when a list of pointers deletes its items and what it does with empty slots. Tracked
 * items write their id into the fixture's log as they are destroyed, so the tests can compare both
 * which items went and in what order. The constructor's two flags steer the behaviour: the first
 * makes the list own its items, the second permits null slots. Broken rules end the process, so
 * those cases run as death tests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "Utils/ManagedList.h"

namespace
{
    // Records the order in which items are deleted.
    struct Tracked
    {
        // The item keeps a reference to the log, so the log has to outlive it. The fixture's
        // member does, since the lists are locals of the test body.
        Tracked(std::vector<int>& log, int id) : m_log(log), m_id(id) {}
        ~Tracked() { m_log.push_back(m_id); }

        std::vector<int>& m_log;
        int m_id;
    };

    class ManagedListTest : public testing::Test
    {
    protected:
        void Fill(Utils::ManagedList<Tracked>& list, int count)
        {
            for (int i = 0; i < count; ++i)
            {
                list.Add(new Tracked(m_deleted, i));
            }
        }

        std::vector<int> m_deleted;
    };

    TEST_F(ManagedListTest, ResizeToZeroDeletesAllInIndexOrder)
    {
        Utils::ManagedList<Tracked> list;
        list.Resize(0);
        EXPECT_TRUE(list.IsEmpty());

        Fill(list, 3);
        list.Resize(0);
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(m_deleted, (std::vector<int>{0, 1, 2}));
    }

    TEST_F(ManagedListTest, DestructionDeletesRemainingItems)
    {
        {
            Utils::ManagedList<Tracked> list;
            Fill(list, 2);
        }
        EXPECT_EQ(m_deleted, (std::vector<int>{0, 1}));
    }

    TEST_F(ManagedListTest, DeleteRangeRemovesAndKeepsOrder)
    {
        Utils::ManagedList<Tracked> list;
        Fill(list, 5);
        // The end of a range is exclusive, so (2, 2) is empty and deletes nothing.
        list.DeleteRange(2, 2);
        EXPECT_EQ(list.Size(), 5u);
        EXPECT_TRUE(m_deleted.empty());

        // Removes indices 1 and 2. Items 3 and 4 move up, so the list then holds 0, 3, 4.
        list.DeleteRange(1, 3);
        EXPECT_EQ(m_deleted, (std::vector<int>{1, 2}));
        ASSERT_EQ(list.Size(), 3u);
        EXPECT_EQ(list[0]->m_id, 0);
        EXPECT_EQ(list[1]->m_id, 3);
        EXPECT_EQ(list[2]->m_id, 4);

        // With true the slot disappears as well and item 4 moves from index 2 to 1. With false, as
        // in the test of null slots, the slot stays and becomes null.
        list.DoDelete(1, true);
        ASSERT_EQ(list.Size(), 2u);
        EXPECT_EQ(list[1]->m_id, 4);
    }

    TEST_F(ManagedListTest, SetDeletesOnlyWhenOwning)
    {
        Utils::ManagedList<Tracked> owning;
        Fill(owning, 1);
        owning.Set(0, new Tracked(m_deleted, 10));
        EXPECT_EQ(m_deleted, (std::vector<int>{0}));
        EXPECT_EQ(owning[0]->m_id, 10);
        // The slot's own item again: kept, not deleted (and so not deleted twice later).
        owning.Set(0, owning[0]);
        EXPECT_EQ(m_deleted, (std::vector<int>{0}));
        EXPECT_EQ(owning[0]->m_id, 10);

        Tracked a(m_deleted, 20);
        Tracked b(m_deleted, 21);
        {
            // A list that does not own must never delete here: the items live on the stack and
            // would otherwise be destroyed twice. They write to the log only at the end of the
            // test, after the last check.
            Utils::ManagedList<Tracked> borrowing(false);
            borrowing.Add(&a);
            borrowing.Set(0, &b);
            EXPECT_EQ(borrowing[0], &b);
            borrowing.DeleteRange(0, 1);
        }
        EXPECT_EQ(m_deleted, (std::vector<int>{0}));
    }

    TEST_F(ManagedListTest, NullSlotsWhereAllowed)
    {
        Utils::ManagedList<Tracked> list(true, true);
        list.AddEmptyItems(0);
        EXPECT_TRUE(list.IsEmpty());
        list.AddEmptyItems(2);
        // Growing fills the new slots, here 2 and 3, with null, and so needs the second flag.
        list.Resize(4);
        ASSERT_EQ(list.Size(), 4u);
        EXPECT_EQ(list[3], nullptr);
        list.Set(1, new Tracked(m_deleted, 1));
        list.Add(nullptr);
        list.DoDelete(1, false);
        EXPECT_EQ(m_deleted, (std::vector<int>{1}));
        // Four slots plus the added null make five; DoDelete with false emptied a slot without
        // removing it.
        ASSERT_EQ(list.Size(), 5u);
        EXPECT_EQ(list[1], nullptr);
        list.Resize(1);
        EXPECT_EQ(list.Size(), 1u);
    }

    TEST(ManagedListDeathTest, RuleViolationsAreHardAssertions)
    {
        struct Case
        {
            const char* message;
            // A plain function pointer is enough because the lambdas below capture nothing.
            void (*misuse)();
        };
        // The messages are regular expressions, hence the escaped parentheses. Each misuse is
        // built to break just the named rule.
        const Case cases[] = {
            {"index < m_list.size\\(\\)", [] { Utils::ManagedList<std::string> l; (void)l[0]; }},
            {"item != 0", [] { Utils::ManagedList<std::string> l; l.Add(nullptr); }},
            {"m_allowNullItems", [] { Utils::ManagedList<std::string> l; l.AddEmptyItems(1); }},
            {"m_allowNullItems", [] { Utils::ManagedList<std::string> l; l.Resize(2); }},
            {"IndexInRange\\(indx\\)", [] { Utils::ManagedList<std::string> l; l.Set(0, new std::string); }},
            {"pNewItem != 0", [] { Utils::ManagedList<std::string> l; l.Add(new std::string); l.Set(0, nullptr); }},
            {"IndexInRange\\(index\\)", [] { Utils::ManagedList<std::string> l; l.DoDelete(0, true); }},
            {"from < m_list.size\\(\\)",
             [] {
                 Utils::ManagedList<std::string> l;
                 for (int i = 0; i < 3; ++i)
                 {
                     l.Add(new std::string);
                 }
                 // The range is empty, yet it is refused: the start must be a valid index, and 3
                 // is not one in a list of three.
                 l.DeleteRange(3, 3);
             }},
            {"to <= m_list.size\\(\\)", [] { Utils::ManagedList<std::string> l; l.Add(new std::string); l.DeleteRange(0, 2); }},
            {"from <= to",
             [] {
                 Utils::ManagedList<std::string> l;
                 l.Add(new std::string);
                 l.Add(new std::string);
                 // Both bounds are valid for two items, so only their order is wrong.
                 l.DeleteRange(1, 0);
             }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.message);
            // The statement runs in a child process, which must die by SIGTERM with the failed
            // condition printed between the marker lines. The test process itself carries on with
            // the next case.
            EXPECT_EXIT(c.misuse(), testing::KilledBySignal(SIGTERM),
                        std::string("Aborted!.*\n>>>\n") + c.message + "\n<<<\n");
        }
    }
}  // namespace
