#pragma once

// An arena allocator that checks itself. Small requests are carved one after another from large
// pages and never reused: freeing a small block only counts it, and the pages go back to the system
// when the allocator is destroyed. Requests from a threshold upwards go to the general heap one by
// one and are released on free. Every block carries a header (magic number and size), heap blocks
// also a trailer, and five running statistics prove that everything allocated was freed.
//
//     Utils::BlockAlloc::Params params{"msgs", 64 * 1024, 4096, true, 8, false, true};
//     Utils::BlockAlloc alloc(params);
//     boost::shared_ptr<Utils::IRawAlloc> raw = alloc.GetAlloc();
//     Platform::byte* p = raw->Alloc(100);
//     raw->Free(p);
//     raw.reset();
//     alloc.Close();      // the checks: ownership, page consistency, every block freed
//
// With m_threadSafe any thread may call it (one mutex serialises every operation); otherwise every
// call must come from the creating thread (a hard assertion). Misuse and corruption found by Alloc,
// Free and Close are hard assertions; Validate reports instead. Destructors never assert: the
// checks run in Close.
//
// Page layout: PageHeader (16 bytes), then blocks back to back in allocation order (8-byte header,
// payload), then the trail marker 0x33333333 that marks the start of the free space.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"
#include "Utils/StatisticElement.h"
#include "Utils/ThreadAlloc.h"
#include "Utils/ThreadContext.h"

namespace Utils
{
    // Guards a scope of an object that may or may not be shared between threads.
    class IThreadContextAssure : public IBasicInterface
    {
    public:
        virtual void EnterScope() = 0;
        virtual void LeaveScope() = 0;
    };

    // Serialises the scopes with a non-recursive mutex.
    class MutexContextAssure : public IThreadContextAssure
    {
    public:
        void EnterScope() override { m_mutex.lock(); }
        void LeaveScope() override { m_mutex.unlock(); }

    private:
        Platform::Mutex m_mutex;
    };

    // Asserts that every scope is entered on the creating thread ("Current()").
    class AsserterContextAssure : public IThreadContextAssure
    {
    public:
        AsserterContextAssure();
        void EnterScope() override { m_checker.Assert(); }
        void LeaveScope() override {}

    private:
        ThreadContextChecker m_checker;
    };

    class BlockAlloc
    {
    public:
        // A parameter set the allocator cannot work with (see Params).
        class BadParams : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // No defaults: the creator sets every field.
        struct Params
        {
            std::string m_name;            // kept with the parameters; nothing reads it
            std::uint64_t m_pageSize;      // bytes per page with its header; more than 28
            // A request whose rounded size plus the 8-byte header reaches this goes to the heap. At
            // most m_pageSize - 19, so that every page block fits a fresh page, and at most
            // 2^31 - 3, so that page block sizes fit the 32-bit statistics.
            std::uint64_t m_heapThreshold;
            bool m_threadSafe;             // mutex; otherwise bound to the creating thread
            std::uint64_t m_alignment;     // sizes are rounded up to a multiple of it; at least 1
            bool m_allowDetach;            // references from GetAlloc may outlive the handle
            bool m_checkOnDestroy;         // Close checks the pages and that every block was freed
        };

        using Stat = StatisticElement<int, long, unsigned int>;

        // Samples are block sizes with their header, except m_pageWasteSize: the free bytes of a
        // page abandoned because a request did not fit.
        struct Stats
        {
            Stat m_pageAllocSize{"", ""};
            Stat m_heapAllocSize{"", ""};
            Stat m_pageWasteSize{"", ""};
            Stat m_pageFreeSize{"", ""};
            Stat m_heapFreeSize{"", ""};
        };

        class BlockAllocImpl : public IRawAlloc
        {
        public:
            // Throws BadParams for a page size of 28 or less, an alignment of 0, or a threshold
            // above m_pageSize - 19 or 2^31 - 3.
            explicit BlockAllocImpl(const Params& params);
            BlockAllocImpl(const BlockAllocImpl&) = delete;
            BlockAllocImpl& operator=(const BlockAllocImpl&) = delete;
            // Releases the pages; heap blocks never freed are not tracked and stay allocated.
            ~BlockAllocImpl() override;

            // At least size bytes. std::bad_alloc when the rounded size would overflow or the block
            // would not fit the 32-bit statistics (2 GiB), and when the heap is exhausted.
            Platform::byte* Alloc(std::size_t size) override;
            // A block of this allocator; null, a damaged header or trailer and a double free that
            // shows in the sums are hard assertions.
            void Free(Platform::byte* p) override;

            // Every allocation was matched by a free, for the page and the heap blocks alike.
            bool IsAllAllocationsFreed() const;
            // Walks the pages; empty when they are intact, else the error's description.
            std::string VerifyConsistency() const;
            Stats UsageInfo() const;
            const Params& GetParams() const { return m_params; }

        private:
            struct PageHeader;

            // Scope of the context assurance; every public operation opens one.
            class Scope;

            // Carves a block of `size` bytes with its header from the page; returns its header.
            Platform::byte* AllocPageBlock(PageHeader* pPage, std::uint64_t size) const;
            bool BlockCheck(std::uint32_t magic, std::uint32_t size) const;
            bool IsAllAllocationsFreedLocked() const;
            std::string VerifyConsistencyLocked() const;
            PageHeader* NewPage(PageHeader* next);

            PageHeader* m_pages = nullptr;  // newest first
            const Params m_params;
            Stats m_stats;
            std::unique_ptr<IThreadContextAssure> m_contextAssure;
        };

        // Throws BadParams (see BlockAllocImpl).
        explicit BlockAlloc(const Params& params);
        BlockAlloc(const BlockAlloc&) = delete;
        BlockAlloc& operator=(const BlockAlloc&) = delete;
        // Drops the handle's reference without any check (Close checks).
        ~BlockAlloc();

        // Another owner of the allocator. After Close, the hard assertion "m_impl".
        boost::shared_ptr<IRawAlloc> GetAlloc() const;
        Stats UsageInfo() const;
        // Empty when the pages are intact, else the error's description.
        std::string Validate() const;

        // Checks and drops the handle's reference. Without m_allowDetach the handle must be the
        // last owner (hard assertion "m_impl->GetParams().m_allowDetach || ReadyForDelete()"). When
        // it is and m_checkOnDestroy is set, damaged pages ("Memory heap corruption: ...") and
        // blocks never freed ("Probably there is a memory leak.") are hard assertions. A second
        // call does nothing.
        void Close();

    private:
        bool ReadyForDelete() const;

        boost::shared_ptr<BlockAllocImpl> m_impl;
    };
}  // namespace Utils
