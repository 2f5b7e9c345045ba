/*
 * Checks a detector that tells whether the object holding it is still alive, by way of a memory
 * block that carries two signatures and the address of its owner. Several tests build the detector
 * in raw storage, destroy it there and then ask it again, which is the situation it has to
 * recognise. The block's own Capture and Validate are tested on blocks filled in by hand. Failed
 * hard checks end the process with SIGTERM, so those cases run in child processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "Utils/ZombieDetector.h"

namespace
{
    using Utils::ZombieDetector;

    using Storage = std::aligned_storage<sizeof(ZombieDetector), alignof(ZombieDetector)>::type;

    // A block accepts one owner only, so a copy that shared the block of its source would fail
    // here as "Different owner".
    TEST(ZombieDetectorTest, LiveDetectorsAndCopiesEachOwnABlock)
    {
        ZombieDetector detector("ctor info");
        EXPECT_TRUE(detector.Alive());
        ZombieDetector copy(detector);
        ZombieDetector assigned;
        assigned = detector;
        // Self-assignment must not cost the detector its block.
        assigned = assigned;
        for (const ZombieDetector* d : {&detector, &copy, &assigned})
        {
            EXPECT_TRUE(d->Alive());
            d->AssertAlive("still alive");
        }
    }

    TEST(ZombieDetectorTest, DestroyedDetectorReportsNullBlock)
    {
        Storage storage;
        // Placement new lets the destructor run while the storage stays in place, so the
        // detector's bytes can still be read afterwards.
        auto* detector = new (&storage) ZombieDetector();
        detector->~ZombieDetector();
        EXPECT_FALSE(detector->Alive());
        std::string reason;
        EXPECT_FALSE(detector->ValidateBlock(nullptr, &reason));
        EXPECT_EQ(reason, "Null memory block");
    }

    // Every round leaves a dead detector behind at the same address. Nothing that remains of it
    // may make the next one look dead, or the destroyed one look alive.
    TEST(ZombieDetectorTest, FreshDetectorAtAReusedAddressIsAlive)
    {
        Storage storage;
        for (int i = 0; i < 100; ++i)
        {
            auto* detector = new (&storage) ZombieDetector("reused");
            EXPECT_TRUE(detector->Alive()) << i;
            detector->~ZombieDetector();
            EXPECT_FALSE(detector->Alive()) << i;
        }
    }

    TEST(ZombieDetectorTest, ValidateBlockNamesTheFirstFailingCheck)
    {
        ZombieDetector detector;
        ZombieDetector other;
        // A block at an address the detector's mask does not cover.
        ZombieDetector::MemBlock foreign{true, ZombieDetector::MemBlock::c_headerSignature, &detector,
                                         ZombieDetector::MemBlock::c_aliveSignature};
        std::string reason;
        // The signatures and the owner are right in this block, so the address alone makes it
        // fail.
        EXPECT_FALSE(detector.ValidateBlock(&foreign, &reason));
        EXPECT_EQ(reason, "Bad pointer to block");
        // The reason is optional; a null pointer must not change the result.
        EXPECT_FALSE(detector.ValidateBlock(&foreign, nullptr));

        struct Case
        {
            ZombieDetector::MemBlock block;
            const char* reason;
        };
        // Each block has one wrong field and is otherwise like the valid one below, so the reason
        // names exactly that field.
        const Case cases[] = {
            {{false, 0x90C1, &detector, 0xA110E}, "Not captured!"},
            {{true, 0x90C2, &detector, 0xA110E}, "Bad header signature"},
            {{true, 0x90C1, &detector, 0xA110F}, "Bad alive signature"},
            {{true, 0x90C1, &other, 0xA110E}, "Different owner"},
        };
        for (const Case& c : cases)
        {
            std::string why;
            EXPECT_FALSE(c.block.Validate(&detector, &why)) << c.reason;
            EXPECT_EQ(why, c.reason);
        }
        // On success the reason text must be left as it was.
        std::string untouched = "unchanged";
        EXPECT_TRUE((ZombieDetector::MemBlock{true, 0x90C1, &detector, 0xA110E}).Validate(&detector, &untouched));
        EXPECT_EQ(untouched, "unchanged");
    }

    // An uncaptured block that still names this detector is refused with false and stays
    // uncaptured. With a null owner the same call succeeds and fills in what Validate asks for.
    TEST(ZombieDetectorTest, BlockStillNamingTheOwnerIsNotCaptured)
    {
        ZombieDetector detector;
        ZombieDetector::MemBlock leftOver{false, 0, &detector, 0};
        EXPECT_FALSE(leftOver.Capture(&detector));
        EXPECT_FALSE(leftOver.m_captured);

        ZombieDetector::MemBlock fresh{false, 0, nullptr, 0};
        EXPECT_TRUE(fresh.Capture(&detector));
        EXPECT_TRUE(fresh.Validate(&detector, nullptr));
    }

    TEST(ZombieDetectorTest, StatsText)
    {
        // rfind from position 0 finds the text only at the very start, so this is a prefix test;
        // what follows the prefix is left open.
        EXPECT_EQ(Utils::ZombieDetectorStats().rfind("ZombieDetector collisions ", 0), 0u);
    }

    // A function of its own, because the commas in the braced initialiser would split the argument
    // of the EXPECT_EXIT macro. Capturing a captured block is a hard assertion, unlike the
    // left-over owner, which just returns false.
    void CaptureTwice()
    {
        ZombieDetector detector;
        ZombieDetector::MemBlock captured{true, 0x90C1, nullptr, 0xA110E};
        captured.Capture(&detector);
    }

    // A block without an owner could not be told from a free one, so a null owner is asserted on.
    void CaptureWithoutOwner()
    {
        ZombieDetector::MemBlock block{false, 0, nullptr, 0};
        block.Capture(nullptr);
    }

    TEST(ZombieDetectorDeathTest, FailedChecksAreHardAssertions)
    {
        // The report joins the block's failure, the text given to the constructor and the text
        // given to AssertAlive. Parts without a text are left out, as the next two cases show.
        EXPECT_EXIT(
            {
                Storage storage;
                auto* detector = new (&storage) ZombieDetector("MyRunner");
                detector->~ZombieDetector();
                detector->AssertAlive("CtFuncRunner::Fire");
            },
            testing::KilledBySignal(SIGTERM),
            "Zombie detected! MemInfo: Null memory block; Ctor Info: MyRunner; Assert Info: CtFuncRunner::Fire");
        // A bitwise copy names the original as owner of its block.
        EXPECT_EXIT(
            {
                ZombieDetector original;
                Storage storage;
                std::memcpy(&storage, &original, sizeof(ZombieDetector));
                reinterpret_cast<ZombieDetector*>(&storage)->AssertAlive(nullptr);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nZombie detected! MemInfo: Different owner\n<<<");
        // The copy constructor checks its source and supplies the assert text itself, so a dead
        // detector cannot be copied into a live one.
        EXPECT_EXIT(
            {
                Storage storage;
                auto* detector = new (&storage) ZombieDetector();
                detector->~ZombieDetector();
                ZombieDetector copy(*detector);
            },
            testing::KilledBySignal(SIGTERM), "Null memory block; Assert Info: ZombieDetector copy ctor");
        EXPECT_EXIT(CaptureTwice(), testing::KilledBySignal(SIGTERM), ">>>\n!m_captured\n<<<");
        EXPECT_EXIT(CaptureWithoutOwner(), testing::KilledBySignal(SIGTERM), ">>>\npOwner != 0\n<<<");
    }
}  // namespace
