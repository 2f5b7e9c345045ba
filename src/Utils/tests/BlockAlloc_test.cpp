/*
 * Tests a page-based block allocator through its handle and the raw interface that GetAlloc hands
 * out. Small requests are carved one after another from pages, larger ones go to the heap, and
 * UsageInfo, Validate and IsAllAllocationsFreed show the effect. Some tests damage headers and
 * trails on purpose, first to see Validate report it and then, in child processes, to see
 * assertions end the program. Expected numbers include the 8-byte header and the rounding to the
 * alignment.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "Utils/BlockAlloc.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using Utils::BlockAlloc;
    using TestSupport::AssertionText;
    using TestSupport::RegexLiteral;

    // The braced list is positional, and the thread-safe flag sits between threshold and alignment
    // there, unlike in this parameter list. The defaults give a single-thread allocator whose
    // Close asserts while another reference is held.
    BlockAlloc::Params BlockParams(std::uint64_t pageSize, std::uint64_t threshold, std::uint64_t alignment,
                                  bool threadSafe = false, bool allowDetach = false, bool checkOnDestroy = true)
    {
        return BlockAlloc::Params{"test", pageSize, threshold, threadSafe, alignment, allowDetach, checkOnDestroy};
    }

    // An empty Stat counts as zero, so callers need not ask whether anything was recorded before
    // they read a sum.
    long StatSum(const BlockAlloc::Stat& stat)
    {
        return stat.Empty() ? 0 : stat.Sum();
    }

    // The 8-byte header before a payload: magic, then size.
    std::uint32_t BlockHeaderSize(const Platform::byte* payload)
    {
        std::uint32_t size;
        std::memcpy(&size, payload - 4, sizeof(size));
        return size;
    }

    // A 1-byte payload plus the 8-byte header is 9 bytes, rounded up to 16 at alignment 8. After
    // 62 blocks one more would fit by itself, but the page must also keep 4 bytes for its trail,
    // so the 63rd block opens a new page and the 16 bytes left count as waste.
    TEST(BlockAllocTest, SixtyTwoSmallBlocksFillAPageAndTheNextStartsAnother)
    {
        BlockAlloc alloc(BlockParams(1024, 512, 8));
        const auto raw = alloc.GetAlloc();
        std::vector<Platform::byte*> blocks;
        for (int i = 0; i < 62; ++i)
        {
            blocks.push_back(raw->Alloc(1));
            EXPECT_EQ(16u, BlockHeaderSize(blocks.back()));
        }
        // Back to back in the first page: payload, then the next block's header.
        for (int i = 1; i < 62; ++i)
        {
            EXPECT_EQ(blocks[i - 1] + 16, blocks[i]);
        }
        EXPECT_TRUE(alloc.UsageInfo().m_pageWasteSize.Empty());

        blocks.push_back(raw->Alloc(1));  // 16 bytes left, 20 needed
        const BlockAlloc::Stats stats = alloc.UsageInfo();
        ASSERT_EQ(1u, stats.m_pageWasteSize.Count());
        EXPECT_EQ(16, stats.m_pageWasteSize.Sum());
        EXPECT_EQ(63u, stats.m_pageAllocSize.Count());
        EXPECT_EQ(63 * 16, stats.m_pageAllocSize.Sum());
        EXPECT_TRUE(stats.m_heapAllocSize.Empty());
        EXPECT_EQ("", alloc.Validate());

        for (Platform::byte* p : blocks)
        {
            raw->Free(p);
        }
        EXPECT_EQ(63 * 16, alloc.UsageInfo().m_pageFreeSize.Sum());
        EXPECT_EQ("", alloc.Validate());
        // The all-freed query is reached through the implementation class, so the raw interface is
        // cast down first; a null result would mean another implementation.
        const auto impl = boost::dynamic_pointer_cast<BlockAlloc::BlockAllocImpl>(raw);
        ASSERT_TRUE(impl);
        EXPECT_TRUE(impl->IsAllAllocationsFreed());
    }

    TEST(BlockAllocTest, ThresholdDecidesBetweenPageAndHeap)
    {
        const std::uint64_t threshold = 200;
        BlockAlloc alloc(BlockParams(1024, threshold, 1));
        const auto raw = alloc.GetAlloc();
        // The header counts towards the threshold: 192 + 8 = 200 reaches it and goes to the heap,
        // while 191 + 8 = 199 stays in a page. Alignment 1 keeps rounding out of the sums.
        Platform::byte* heap = raw->Alloc(threshold - 8);
        Platform::byte* page = raw->Alloc(threshold - 9);
        BlockAlloc::Stats stats = alloc.UsageInfo();
        EXPECT_EQ(static_cast<long>(threshold), StatSum(stats.m_heapAllocSize));
        EXPECT_EQ(static_cast<long>(threshold - 1), StatSum(stats.m_pageAllocSize));
        std::memset(heap, 0xEE, threshold - 8);  // the whole payload is ours
        std::memset(page, 0xEE, threshold - 9);
        EXPECT_EQ("", alloc.Validate());
        raw->Free(heap);
        raw->Free(page);
        stats = alloc.UsageInfo();
        EXPECT_EQ(static_cast<long>(threshold), StatSum(stats.m_heapFreeSize));
        EXPECT_EQ(static_cast<long>(threshold - 1), StatSum(stats.m_pageFreeSize));
    }

    TEST(BlockAllocTest, FreshAllocatorIsConsistentAndAllFreed)
    {
        BlockAlloc alloc(BlockParams(64, 45, 4));
        EXPECT_EQ("", alloc.Validate());
        EXPECT_TRUE(boost::dynamic_pointer_cast<BlockAlloc::BlockAllocImpl>(alloc.GetAlloc())->IsAllAllocationsFreed());
        alloc.Close();
        alloc.Close();  // nothing the second time
    }

    TEST(BlockAllocTest, UnfreedBlocksAreReportedAsNotAllFreed)
    {
        // Page and heap blocks both count: freeing one of two page blocks is not enough, and 600
        // bytes, above the threshold of 512, repeats the check on the heap side.
        BlockAlloc alloc(BlockParams(1024, 512, 8, false, false, false));
        const auto raw = alloc.GetAlloc();
        const auto impl = boost::dynamic_pointer_cast<BlockAlloc::BlockAllocImpl>(raw);
        Platform::byte* a = raw->Alloc(10);
        Platform::byte* b = raw->Alloc(20);
        raw->Free(a);
        EXPECT_FALSE(impl->IsAllAllocationsFreed());
        raw->Free(b);
        EXPECT_TRUE(impl->IsAllAllocationsFreed());
        Platform::byte* heap = raw->Alloc(600);
        EXPECT_FALSE(impl->IsAllAllocationsFreed());
        raw->Free(heap);
        EXPECT_TRUE(impl->IsAllAllocationsFreed());
    }

    TEST(BlockAllocTest, ParametersAreCheckedAtConstruction)
    {
        struct Case
        {
            std::uint64_t pageSize;
            std::uint64_t threshold;
            std::uint64_t alignment;
            bool accepted;
        };
        // The threshold may come within 19 bytes of the page size: 1024 - 1005 = 19 passes and
        // 1024 - 1006 = 18 fails. The same gap of 19 does not save a 28-byte page, though 29 is
        // accepted. Alignment 0 is refused, threshold 0 is not, and a threshold of 2^31 is too
        // large even for a page of 2^32 bytes.
        const Case cases[] = {
            {1024, 1005, 8, true},  {1024, 1006, 8, false}, {29, 10, 1, true},
            {28, 9, 1, false},      {1024, 512, 0, false},  {1024, 0, 1, true},
            {std::uint64_t(1) << 32, std::uint64_t(1) << 31, 8, false},
            {std::uint64_t(1) << 32, (std::uint64_t(1) << 31) - 3, 8, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.pageSize) + " " + std::to_string(c.threshold));
            if (c.accepted)
            {
                EXPECT_NO_THROW(BlockAlloc{BlockParams(c.pageSize, c.threshold, c.alignment)});
            }
            else
            {
                EXPECT_THROW(BlockAlloc{BlockParams(c.pageSize, c.threshold, c.alignment)}, BlockAlloc::BadParams);
            }
        }
    }

    TEST(BlockAllocTest, LargestPageBlockFitsAFreshPage)
    {
        // Threshold at its limit: the largest page block (threshold - 1 with its header) and its
        // trail fill a fresh page exactly.
        BlockAlloc alloc(BlockParams(1024, 1005, 1));
        const auto raw = alloc.GetAlloc();
        // The small block takes 9 bytes of the first page, so the big one, 996 + 8 = 1004, no
        // longer fits there beside the 4-byte trail and must open a page of its own. The rest of
        // the first page becomes the single waste entry.
        Platform::byte* small = raw->Alloc(1);
        Platform::byte* big = raw->Alloc(1005 - 9);
        EXPECT_EQ(1u, alloc.UsageInfo().m_pageWasteSize.Count());
        EXPECT_EQ("", alloc.Validate());
        raw->Free(big);
        raw->Free(small);
    }

    TEST(BlockAllocTest, SizesThatCannotBeRepresentedAreBadAlloc)
    {
        BlockAlloc alloc(BlockParams(1024, 512, 16));
        const auto raw = alloc.GetAlloc();
        // Adding the 8-byte header wraps the largest size. With 20 less the addition fits, but
        // rounding up to 16 would wrap. 2^32 would lose its top bit in the 4-byte size field. A
        // refused request must leave the statistics untouched.
        EXPECT_THROW(raw->Alloc(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
        EXPECT_THROW(raw->Alloc(std::numeric_limits<std::size_t>::max() - 20), std::bad_alloc);
        EXPECT_THROW(raw->Alloc(std::size_t(1) << 31), std::bad_alloc);
        EXPECT_THROW(raw->Alloc(std::size_t(1) << 32), std::bad_alloc);
        const BlockAlloc::Stats stats = alloc.UsageInfo();
        EXPECT_TRUE(stats.m_heapAllocSize.Empty());
        EXPECT_TRUE(stats.m_pageAllocSize.Empty());
        // The allocator still works (in thread-safe mode the mutex was released).
        raw->Free(raw->Alloc(3));
    }

    TEST(BlockAllocTest, ValidateFindsDamagedPages)
    {
        BlockAlloc alloc(BlockParams(1024, 512, 8, false, false, false));
        const auto raw = alloc.GetAlloc();
        Platform::byte* first = raw->Alloc(8);
        Platform::byte* newest = raw->Alloc(8);
        ASSERT_EQ("", alloc.Validate());

        // Writing past the newest page block damages the page trail.
        const Platform::byte saved = newest[8];
        // An 8-byte payload fills its 16-byte block exactly, so byte 8 already belongs to the
        // trail.
        newest[8] = 0;
        EXPECT_NE(std::string::npos, alloc.Validate().find("Page trail is corrupted.")) << alloc.Validate();
        newest[8] = saved;
        EXPECT_EQ("", alloc.Validate());

        // A size that would keep the walk in place, one that steps past the trail, a bad magic.
        for (std::uint32_t size : {0u, 8000u, 4u})
        {
            std::uint32_t old;
            std::memcpy(&old, first - 4, 4);
            // Size 4 is less than the 8-byte header, so the next step of the walk would land
            // inside this same block. The old value goes back after each pass, so that each size
            // is tested alone.
            std::memcpy(first - 4, &size, 4);
            EXPECT_NE(std::string::npos, alloc.Validate().find("Corrupted memory block.")) << size;
            std::memcpy(first - 4, &old, 4);
        }
        Platform::byte savedMagic = first[-8];
        first[-8] = 0;
        EXPECT_NE(std::string::npos, alloc.Validate().find("Corrupted memory block."));
        // The header must be whole again before Free, which asserts on a bad magic.
        first[-8] = savedMagic;
        EXPECT_EQ("", alloc.Validate());
        raw->Free(first);
        raw->Free(newest);
    }

    TEST(BlockAllocTest, SeveralThreadsAllocateAndFreeInThreadSafeMode)
    {
        BlockAlloc alloc(BlockParams(4096, 1024, 8, true));
        const auto raw = alloc.GetAlloc();
        constexpr int c_threads = 4;
        constexpr int c_rounds = 3000;
        std::vector<std::thread> threads;
        std::vector<int> errors(c_threads, 0);
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back([&raw, &errors, t]() {
                std::vector<std::pair<Platform::byte*, std::size_t>> live;
                for (int i = 0; i < c_rounds; ++i)
                {
                    // Sizes run from 0 to 1499, on both sides of the 1024 threshold, so the page
                    // and heap paths are mixed.
                    const std::size_t size = static_cast<std::size_t>((i * 37 + t * 11) % 1500);
                    Platform::byte* p = raw->Alloc(size);
                    std::memset(p, t + 1, size);
                    live.emplace_back(p, size);
                    // One round in three keeps its block, so 1000 blocks per thread are still live
                    // when the loop ends. The oldest block is freed first, which leaves time for
                    // others to overwrite it.
                    if (i % 3 != 0)
                    {
                        const auto [q, qSize] = live.front();
                        live.erase(live.begin());
                        for (std::size_t k = 0; k < qSize; ++k)
                        {
                            // The fill value is t + 1, so a byte that differs means something else
                            // wrote into this block. Each thread writes only its own element of
                            // errors, which therefore needs no lock.
                            errors[t] += q[k] != static_cast<Platform::byte>(t + 1);
                        }
                        raw->Free(q);
                    }
                }
                for (const auto& [q, qSize] : live)
                {
                    for (std::size_t k = 0; k < qSize; ++k)
                    {
                        errors[t] += q[k] != static_cast<Platform::byte>(t + 1);
                    }
                    raw->Free(q);
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        EXPECT_EQ(std::vector<int>(c_threads, 0), errors);
        const BlockAlloc::Stats stats = alloc.UsageInfo();
        // The 4 * 3000 = 12000 allocations must be counted exactly; a lost update in the shared
        // statistics would show here.
        EXPECT_EQ(static_cast<unsigned>(c_threads * c_rounds),
                  stats.m_pageAllocSize.Count() + stats.m_heapAllocSize.Count());
        EXPECT_FALSE(stats.m_heapAllocSize.Empty());
        EXPECT_FALSE(stats.m_pageWasteSize.Empty());
        EXPECT_EQ("", alloc.Validate());
        EXPECT_TRUE(boost::dynamic_pointer_cast<BlockAlloc::BlockAllocImpl>(raw)->IsAllAllocationsFreed());
    }

    TEST(BlockAllocTest, DestructorsNeverAssert)
    {
        // A reference outliving its handle without m_allowDetach: the allocator lives on with it.
        boost::shared_ptr<Utils::IRawAlloc> raw;
        {
            BlockAlloc alloc(BlockParams(1024, 512, 8));
            raw = alloc.GetAlloc();
        }
        raw->Free(raw->Alloc(5));
        // The last reference dropped on another thread of a single-thread allocator.
        std::thread([&raw]() { raw.reset(); }).join();
        // Blocks never freed, checks asked for, and no Close.
        BlockAlloc leaky(BlockParams(1024, 512, 8));
        // The block stays in use when leaky is destroyed. The same leak is an assertion when Close
        // is called, but the destructor must pass over it.
        leaky.GetAlloc()->Alloc(5);
    }

    TEST(BlockAllocTest, DetachedAllocatorOutlivesClose)
    {
        // With detaching allowed, Close accepts the reference still held in raw, which would
        // otherwise trip an assertion, and that reference can free its block afterwards.
        BlockAlloc alloc(BlockParams(1024, 512, 8, false, true, true));
        const auto raw = alloc.GetAlloc();
        Platform::byte* p = raw->Alloc(5);
        alloc.Close();  // not the last owner: the blocks in use are no leak
        raw->Free(p);
    }

    TEST(BlockAllocDeathTest, MisuseAndDamageEndTheProcess)
    {
        // EXPECT_EXIT runs its statement in a child process, so damage done there does not reach
        // the next case. A failed assertion is expected to end that child with SIGTERM after
        // printing its condition.
        const auto killed = testing::KilledBySignal(SIGTERM);
        // The first Free brings the freed sum to 16, equal to the allocated sum; the second would
        // make it 32.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                const auto raw = alloc.GetAlloc();
                Platform::byte* p = raw->Alloc(1);
                raw->Free(p);
                raw->Free(p);
            },
            killed, AssertionText(RegexLiteral("m_stats.m_pageFreeSize.Sum() <= m_stats.m_pageAllocSize.Sum()")));
        // 600 + 8 = 608 is a multiple of 8, so no padding follows the payload and byte 600 belongs
        // to the trailer of this heap block.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                const auto raw = alloc.GetAlloc();
                Platform::byte* p = raw->Alloc(600);
                p[600] = 0;  // past the rounded payload
                raw->Free(p);
            },
            killed, AssertionText(RegexLiteral("Header2Trailer(pBlock)->Check()")));
        // The first header byte is part of the magic, which Free checks.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                const auto raw = alloc.GetAlloc();
                Platform::byte* p = raw->Alloc(8);
                p[-8] = 0;
                raw->Free(p);
            },
            killed, AssertionText(RegexLiteral("BlockCheck(pBlock) && \"Corrupted memory block!\"")));
        // An allocator made without the thread-safe flag is bound to one thread, so an Alloc from
        // a second one must assert.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                const auto raw = alloc.GetAlloc();
                std::thread([&raw]() { raw->Alloc(1); }).join();
            },
            killed, AssertionText(RegexLiteral("Current()")));
    }

    TEST(BlockAllocDeathTest, CloseChecksOwnershipPagesAndLeaks)
    {
        const auto killed = testing::KilledBySignal(SIGTERM);
        // raw still shares the allocator, so the handle is not the last owner and Close asserts.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                const auto raw = alloc.GetAlloc();
                alloc.Close();
            },
            killed, AssertionText(RegexLiteral("m_impl->GetParams().m_allowDetach || ReadyForDelete()")));
        // The temporary reference is gone by the time Close runs, so the ownership check passes
        // and the unfreed block is what fails.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                alloc.GetAlloc()->Alloc(1);
                alloc.Close();
            },
            killed, AssertionText(RegexLiteral("IsAllAllocationsFreed() && \"Probably there is a memory leak.\"")));
        // The block is left unfreed as well, yet the damaged page is what gets reported: the page
        // check comes before the leak check.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(BlockParams(1024, 512, 8));
                Platform::byte* p = alloc.GetAlloc()->Alloc(8);
                p[8] = 0;  // the page trail
                alloc.Close();
            },
            killed, "Aborted!.*\n>>>\nMemory heap corruption: .*Page trail is corrupted\\.");
    }
}  // namespace
