/*
 * Exercises counted references to an object: Target takes its counting from Utils::SafeRefServer,
 * while a Utils::SafeRef reaches it through a chosen face and counts itself in and out. A
 * reference has to be gone before its target dies. The tests observe a breach in two ways: through
 * a bool handed to the constructor, or, with no bool, through the end of the process by SIGTERM
 * with a report on stderr. Death cases run in a child process, so what they leave behind does not
 * touch the other tests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "Utils/SafeRef.h"

namespace
{
    // Has no counting of its own, so a SafeRef<IObserver> built from a Target pointer must take
    // the counting side from that pointer.
    class IObserver
    {
    public:
        virtual ~IObserver() = default;
        virtual int Value() const = 0;
    };

    class Target : public Utils::SafeRefServer, public IObserver
    {
    public:
        Target() = default;
        // The bool turns true at construction and is read after the target has gone, so it must be
        // declared outside the target's scope.
        explicit Target(bool* clean) : Utils::SafeRefServer(clean) {}
        explicit Target(const std::string& name) : Utils::SafeRefServer(name) {}

        int Value() const override { return 42; }
    };

    // A second path to the owner face: the virtual base keeps one.
    class DiamondTarget : public Target, public virtual Utils::ISafeRefOwner
    {
    };

    TEST(SafeRefTest, ReferencesReachTheirTargetThroughEachFace)
    {
        Target target;
        Utils::SafeRef<IObserver> observer(&target);
        Utils::SafeRef<const Target> constRef(&target);
        // Copy-initialisation compiles only while the constructor from a pointer is not explicit.
        Utils::SafeRef<Target> plain = &target;
        EXPECT_EQ(observer->Value(), 42);
        EXPECT_EQ((*constRef).Value(), 42);
        EXPECT_EQ(plain.Get(), &target);
        EXPECT_FALSE(observer.IsEmpty());
        EXPECT_EQ(observer.GetTypeInfo(), "<unsupported>");

        DiamondTarget diamond;
        Utils::SafeRef<IObserver> toDiamond(&diamond);
        EXPECT_EQ(toDiamond->Value(), 42);
    }

    TEST(SafeRefTest, EmptyReferences)
    {
        Utils::SafeRef<IObserver> byDefault;
        // The cast gives the null a pointer type, so this goes through the conversion from
        // Target*; a bare nullptr has a type of its own.
        Utils::SafeRef<IObserver> fromNull(static_cast<Target*>(nullptr));
        Utils::SafeRef<IObserver> fromNullptr(nullptr);
        for (const auto* ref : {&byDefault, &fromNull, &fromNullptr})
        {
            EXPECT_TRUE(ref->IsEmpty());
            EXPECT_EQ(ref->Get(), nullptr);
        }
    }

    TEST(SafeRefTest, ReleasedReferencesLeaveTheServerCleanAndAFlagTrue)
    {
        bool clean = false;
        {
            Target target(&clean);
            EXPECT_TRUE(clean);
            Utils::SafeRef<IObserver> a(&target);
            {
                // Locals die in reverse order: d, c and b at the inner brace, then a, then target.
                // The flag is read after all of them.
                Utils::SafeRef<IObserver> b(a);
                Utils::SafeRef<IObserver> c;
                c = b;
                c = c;  // releases and re-takes
                Utils::SafeRef<IObserver> d;
                d = Utils::SafeRef<IObserver>();
            }
        }
        EXPECT_TRUE(clean);
    }

    TEST(SafeRefTest, CleanFlagTurnsFalseWhenReferencesAreLeft)
    {
        bool clean = false;
        auto target = std::make_unique<Target>(&clean);
        // Left behind on purpose: the flag is how the creator learns it; the reference is never
        // used again, and never destroyed. Built in static storage: a heap object would be a leak.
        alignas(Utils::SafeRef<IObserver>) static unsigned char storage[sizeof(Utils::SafeRef<IObserver>)];
        new (storage) Utils::SafeRef<IObserver>(target.get());
        // One reference is still counted here. Because a flag was given, the process goes on,
        // unlike in the death test below.
        target.reset();
        EXPECT_FALSE(clean);
    }

    TEST(SafeRefTest, CountingFromManyThreads)
    {
        bool clean = false;
        {
            Target target(&clean);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
            {
                threads.emplace_back([&target]() {
                    for (int i = 0; i < 10000; ++i)
                    {
                        // Each round takes two references and drops two, so 8 threads make 160000
                        // of each; a lost update would leave the count off zero.
                        Utils::SafeRef<IObserver> ref(&target);
                        Utils::SafeRef<IObserver> copy(ref);
                    }
                });
            }
            for (auto& t : threads)
            {
                // The threads use target by reference, so they must end before its scope does.
                t.join();
            }
        }
        EXPECT_TRUE(clean);
    }

    TEST(SafeRefDeathTest, ServerDestroyedWithReferencesReportsCountTypeAndName)
    {
        // The pattern holds the mangled name of Target in the unnamed namespace, so renaming or
        // moving the class breaks the match. It names Target although the reference is to
        // IObserver.
        EXPECT_EXIT(
            {
                auto* target = new Target();
                new Utils::SafeRef<IObserver>(target);
                delete target;
            },
            testing::KilledBySignal(SIGTERM), "~SafeRefServer 1 TYPE \\{N12_GLOBAL__N_16TargetE\\}");
        // The type is recorded once, by the first reference, and kept after the count fell to 0.
        EXPECT_EXIT(
            {
                auto* target = new Target("log-root");
                for (int i = 0; i < 3; ++i)
                {
                    // Brings the count to 1 and back to 0 three times; only the two heap
                    // references after the loop remain, hence the 2.
                    Utils::SafeRef<IObserver> passing(target);
                }
                new Utils::SafeRef<IObserver>(target);
                new Utils::SafeRef<const Target>(target);
                delete target;
            },
            testing::KilledBySignal(SIGTERM), "~SafeRefServer 2 TYPE \\{N12_GLOBAL__N_16TargetE\\} NAME log-root");
    }

    TEST(SafeRefDeathTest, MisuseIsAHardAssertion)
    {
        EXPECT_EXIT(
            {
                Utils::SafeRef<IObserver> empty;
                empty->Value();
            },
            testing::KilledBySignal(SIGTERM), ">>>\nm_pIntf\n<<<");
        // No reference was taken, so the value before the decrement is 0 and the check fails.
        EXPECT_EXIT(
            {
                Target target;
                target.DecSafeRef(nullptr);
            },
            testing::KilledBySignal(SIGTERM), "prevVal > 0");
    }
}  // namespace
