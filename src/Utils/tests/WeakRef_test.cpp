/*
 * Checks weak references that a host hands out and that become empty when the host is destroyed.
 * Each Create links a new body to the host; copies of a reference share that body, and the link
 * goes away with the last copy. The host and its references belong to one thread, and breaking
 * that rule or reading an empty reference is a hard assertion, tested in child processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "Utils/WeakRef.h"

namespace
{
    class IWeakRefTestee
    {
    public:
        virtual ~IWeakRefTestee() = default;
        virtual int Id() const = 0;
    };

    // An object that hands out references to itself.
    class WeakRefTestee : public IWeakRefTestee
    {
    public:
        explicit WeakRefTestee(int id) : m_id(id) {}
        int Id() const override { return m_id; }

        // The type is given explicitly so that the reference holds the interface pointer;
        // deduction from "this" would pick the concrete class.
        Utils::WeakRef<IWeakRefTestee*> ByPointer() { return m_host.Create<IWeakRefTestee*>(this); }
        Utils::WeakRef<IWeakRefTestee&> ByReference() { return m_host.Create<IWeakRefTestee&>(*this); }
        // Counts linked bodies, not copies: one per Create whose references are still held.
        std::size_t Links() const { return m_host.BindCount(); }

    private:
        int m_id;
        // Being a member, the host is destroyed together with the object, and that is what empties
        // the references given out.
        Utils::WeakRefHost m_host;
    };

    TEST(WeakRefTest, ReferencesReachTheirValuesWhileTheHostLives)
    {
        WeakRefTestee object(7);
        const auto first = object.ByPointer();
        const auto second = object.ByPointer();
        const auto byReference = object.ByReference();
        EXPECT_FALSE(first.Empty());
        EXPECT_EQ(first.Value(), second.Value());
        EXPECT_EQ(first.Value(), &object);
        EXPECT_EQ(&byReference.Value(), &object);
        EXPECT_EQ(byReference.Value().Id(), 7);

        Utils::WeakRefHost host;
        const auto text = host.Create<std::string>("Doom");
        EXPECT_EQ(text.Value(), "Doom");
        // The type is deduced as int here. The reference is a temporary, so its link is gone again
        // by the end of the statement.
        EXPECT_EQ(host.Create(16).Value(), 16);
    }

    TEST(WeakRefTest, DestroyingTheHostEmptiesEveryReferenceAndCopy)
    {
        auto object = std::make_unique<WeakRefTestee>(1);
        const auto ref = object->ByPointer();
        const auto copy = ref;
        // A default reference has no body at all; after the assignment below it shares the body of
        // the one copied.
        Utils::WeakRef<IWeakRefTestee*> assigned;
        EXPECT_TRUE(assigned.Empty());
        assigned = copy;
        const auto byReference = object->ByReference();

        object.reset();
        EXPECT_TRUE(ref.Empty());
        EXPECT_TRUE(copy.Empty());
        EXPECT_TRUE(assigned.Empty());
        EXPECT_TRUE(byReference.Empty());
    }

    TEST(WeakRefTest, ReleasingTheLastCopyUnlinksItsBody)
    {
        WeakRefTestee object(1);
        // Holding the references by unique_ptr lets the test end each copy at a chosen moment.
        auto first = std::make_unique<Utils::WeakRef<IWeakRefTestee*>>(object.ByPointer());
        auto firstCopy = std::make_unique<Utils::WeakRef<IWeakRefTestee*>>(*first);
        const auto second = object.ByPointer();
        // Three references but two links: the first and its copy share a body, the second has its
        // own. Releasing the first leaves 2, and releasing its copy leaves 1.
        EXPECT_EQ(object.Links(), 2u);

        first.reset();
        EXPECT_EQ(object.Links(), 2u);
        firstCopy.reset();
        EXPECT_EQ(object.Links(), 1u);
        EXPECT_EQ(second.Value(), &object);
    }

    TEST(WeakRefTest, ReferencesMayOutliveTheHost)
    {
        // Declared before the block so that the host dies first. The final reset then releases a
        // body whose host no longer exists, and must not try to unlink from it.
        auto outliving = std::make_unique<Utils::WeakRef<int>>();
        {
            Utils::WeakRefHost host;
            *outliving = host.Create(3);
        }
        EXPECT_TRUE(outliving->Empty());
        outliving.reset();
    }

    TEST(WeakRefTest, SelfTestPasses)
    {
        EXPECT_NO_THROW(Utils::WeakRefTest());
    }

    TEST(WeakRefDeathTest, ReadingAnEmptyReferenceIsAHardAssertion)
    {
        // There are two ways to be empty, each with its own assertion: here a body exists but its
        // host is gone, while a default reference has no body to ask.
        EXPECT_EXIT(
            {
                auto host = std::make_unique<Utils::WeakRefHost>();
                const auto ref = host->Create(16);
                host.reset();
                ref.Value();
            },
            testing::KilledBySignal(SIGTERM), ">>>\nValid\\(\\)\n<<<");
        EXPECT_EXIT(Utils::WeakRef<int>().Value(), testing::KilledBySignal(SIGTERM), ">>>\nm_body != 0\n<<<");
    }

    TEST(WeakRefDeathTest, ForeignLinksAreAHardAssertion)
    {
        // Unlinking is checked from both ends: a host accepts only links it holds, and a body
        // accepts the call only from its own host.
        EXPECT_EXIT(
            {
                Utils::WeakRefHost host;
                Utils::WeakRefHost stranger;
                host.Delete(&stranger);
            },
            testing::KilledBySignal(SIGTERM), ">>>\ni != m_binds.end\\(\\)\n<<<");
        EXPECT_EXIT(
            {
                Utils::WeakRefHost host;
                Utils::WeakRefHost stranger;
                Utils::WeakRef<int>::Body body(&host, 1);
                body.Delete(&stranger);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nm_pOwner == pSender\n<<<");
    }

    TEST(WeakRefDeathTest, UseOnAnotherThreadIsAHardAssertion)
    {
        // Creating, releasing and destroying on a foreign thread all stop at this same check.
        const std::string threadCheck = ">>>\nCurrent\\(\\)\n<<<";
        // The host is built inside the statement, so it belongs to the child process's thread and
        // only the lambda runs on a foreign one. SIGTERM ends the whole process, whichever thread
        // raised the assertion.
        EXPECT_EXIT(
            {
                Utils::WeakRefHost host;
                std::thread other([&]() { host.Create(1); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
        // The last copy released elsewhere while the host lives unlinks on the wrong thread.
        EXPECT_EXIT(
            {
                Utils::WeakRefHost host;
                auto ref = std::make_unique<Utils::WeakRef<int>>(host.Create(1));
                std::thread other([&]() { ref.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
        // Destroying the host elsewhere is refused even when it has no references.
        EXPECT_EXIT(
            {
                auto host = std::make_unique<Utils::WeakRefHost>();
                std::thread other([&]() { host.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), threadCheck);
    }
}  // namespace
