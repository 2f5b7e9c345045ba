/*
 * Hands out memory blocks, small ones packed into pages and larger ones from the heap, and keeps
 * statistics that reveal damage and leaks. Alloc chooses the route by block size and records it as
 * a magic in the header; Free and the consistency walk rely on that pairing. Pages form a list
 * headed by the one being filled, and their memory is returned only when the implementation is
 * destroyed. BlockAlloc shares that implementation with whoever called GetAlloc, so Close looks at
 * the number of holders before it checks and lets go.
 */
#include "Utils/BlockAlloc.h"

#include <cstring>
#include <limits>
#include <new>

#include <boost/make_shared.hpp>

namespace Utils
{
    namespace BlockAllocDetail
    {
        // BlockHeader: m_magic, then m_size (payload plus the header), both 32-bit. Blocks follow
        // one another without padding, so headers and trailers may sit at any address: they are
        // read and written through memcpy.
        constexpr std::uint64_t c_blockHeaderSize = 8;
        constexpr std::uint64_t c_trailerSize = 4;
        constexpr std::uint32_t c_heapMagic = 0xAAAAAAAAu;
        constexpr std::uint32_t c_pageMagic = 0x55555555u;
        // Stands behind each heap block, but in a page only behind the last block, since the next
        // block's header overwrites it.
        constexpr std::uint32_t c_trailer = 0x33333333u;
        // Block sizes are samples of 32-bit signed statistics, and so are the free bytes of an
        // abandoned page: fewer than a page block plus its trailer, at most the threshold + 2.
        constexpr std::uint64_t c_maxBlockSize = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
        constexpr std::uint64_t c_maxThreshold = c_maxBlockSize - 2;

        std::uint32_t ReadU32(const Platform::byte* at)
        {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void WriteU32(Platform::byte* at, std::uint32_t value)
        {
            std::memcpy(at, &value, sizeof(value));
        }

        void WriteHeader(Platform::byte* header, std::uint32_t magic, std::uint64_t size)
        {
            WriteU32(header, magic);
            WriteU32(header + 4, static_cast<std::uint32_t>(size));
        }

        long SumOf(const BlockAlloc::Stat& stat)
        {
            return stat.Empty() ? 0 : stat.Sum();
        }

        // Compares count and total only, so the order of frees does not matter: blocks of 24 and
        // 40 freed as 40 and 24 still match.
        bool SameSamples(const BlockAlloc::Stat& alloc, const BlockAlloc::Stat& freed)
        {
            if (alloc.Empty() && freed.Empty())
            {
                return true;
            }
            return alloc.Count() == freed.Count() && SumOf(alloc) == SumOf(freed);
        }

        [[noreturn]] void RaiseBadParams(const std::wstring& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<BlockAlloc::BadParams>(location, message, boost::any());
            std::abort();  // DoExceptionPayload throws
        }

        [[noreturn]] void RaiseInconsistency(const std::wstring& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<RUV::Exception>(location, message, boost::any());
            std::abort();  // DoExceptionPayload throws
        }
    }  // namespace BlockAllocDetail

    AsserterContextAssure::AsserterContextAssure()
        : m_checker(false, Platform::Thread::GetCurrentThreadID(), false)  // destroyed on any thread
    {
    }

    // Sits at the start of its page, with the first block right behind it at offset 16. The next
    // free position is not stored but derived as page size less m_availableBytes: 4096 - 4080 = 16
    // for a fresh page of 4096.
    struct BlockAlloc::BlockAllocImpl::PageHeader
    {
        PageHeader* m_next;                // the page started before this one
        std::uint64_t m_availableBytes;    // free bytes at the end of the page
    };

    // Holds the context for a whole method body and leaves it on return as well as on a throw. The
    // methods ending in Locked do not enter it themselves; their callers here already have.
    class BlockAlloc::BlockAllocImpl::Scope
    {
    public:
        explicit Scope(IThreadContextAssure& assure) : m_assure(assure) { m_assure.EnterScope(); }
        ~Scope() { m_assure.LeaveScope(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        IThreadContextAssure& m_assure;
    };

    BlockAlloc::BlockAllocImpl::BlockAllocImpl(const Params& params) : m_params(params)
    {
        using namespace BlockAllocDetail;
        static_assert(sizeof(PageHeader) == 16, "page header layout");
        constexpr std::uint64_t c_minPage = sizeof(PageHeader) + c_blockHeaderSize + c_trailerSize;
        // The minimum is 16 + 8 + 4 = 28 bytes, so 29 is the smallest page accepted. Passing this
        // test also keeps the subtraction for maxThreshold below from wrapping.
        if (m_params.m_pageSize <= c_minPage)
        {
            RaiseBadParams(L"Page size " + std::to_wstring(m_params.m_pageSize) + L" is not above " +
                               std::to_wstring(c_minPage),
                           RUV_LOCATION);
        }
        // Alloc divides by the alignment. Other values need not be powers of two, as the rounding
        // uses division and not bit masks.
        if (m_params.m_alignment == 0)
        {
            RaiseBadParams(L"Alignment 0", RUV_LOCATION);
        }
        // A page block is smaller than the threshold and needs its trailer's room behind it in a
        // fresh page: threshold - 1 + 4 <= page size - 16.
        const std::uint64_t maxThreshold = m_params.m_pageSize - sizeof(PageHeader) - c_trailerSize + 1;
        // For a page of 4096 the limit is 4096 - 16 - 4 + 1 = 4077. The largest page block is then
        // 4076, and with its trailer it fills the 4080 free bytes of a fresh page exactly.
        if (m_params.m_heapThreshold > maxThreshold || m_params.m_heapThreshold > c_maxThreshold)
        {
            RaiseBadParams(L"Heap threshold " + std::to_wstring(m_params.m_heapThreshold) +
                               L" is above the page size less 19 or above 2^31 - 3",
                           RUV_LOCATION);
        }
        if (m_params.m_threadSafe)
        {
            m_contextAssure = std::make_unique<MutexContextAssure>();
        }
        else
        {
            m_contextAssure = std::make_unique<AsserterContextAssure>();
        }
    }

    BlockAlloc::BlockAllocImpl::~BlockAllocImpl()
    {
        while (m_pages != nullptr)
        {
            // The link lives inside the page, so it is read before the page is released. Heap
            // blocks are not on this list; each goes back through Free.
            PageHeader* next = m_pages->m_next;
            ::operator delete(m_pages);
            m_pages = next;
        }
    }

    // Does not touch m_pages: the caller makes the new page current, so a failed allocation leaves
    // the list as it was.
    BlockAlloc::BlockAllocImpl::PageHeader* BlockAlloc::BlockAllocImpl::NewPage(PageHeader* next)
    {
        auto* page = static_cast<PageHeader*>(::operator new(static_cast<std::size_t>(m_params.m_pageSize)));
        page->m_next = next;
        page->m_availableBytes = m_params.m_pageSize - sizeof(PageHeader);
        return page;
    }

    Platform::byte* BlockAlloc::BlockAllocImpl::Alloc(std::size_t requested)
    {
        using namespace BlockAllocDetail;
        Scope scope(*m_contextAssure);
        const std::uint64_t alignment = m_params.m_alignment;
        // Keeps the addition in the rounding below from wrapping to a small size.
        if (requested > std::numeric_limits<std::uint64_t>::max() - (alignment - 1))
        {
            throw std::bad_alloc();
        }
        // Rounds the payload size, not the address: with alignment 8, a request of 13 becomes 20 /
        // 8 * 8 = 16. A request of 0 stays 0 and yields a block that is a header alone.
        const std::uint64_t n = (requested + alignment - 1) / alignment * alignment;
        if (n > c_maxBlockSize - c_blockHeaderSize)
        {
            throw std::bad_alloc();
        }
        const std::uint64_t blockSize = n + c_blockHeaderSize;
        // The header counts towards the threshold: at 1024 with alignment 8, a request of 1016
        // makes a block of 1024 and goes to the heap, while 1008 makes 1016 and goes to a page.
        // BlockCheck depends on this same comparison.
        if (blockSize >= m_params.m_heapThreshold)
        {
            // The trailer comes on top of blockSize and appears neither in the header nor in the
            // statistics.
            auto* header = static_cast<Platform::byte*>(::operator new(blockSize + c_trailerSize));
            WriteHeader(header, c_heapMagic, blockSize);
            WriteU32(header + blockSize, c_trailer);
            m_stats.m_heapAllocSize.Add(static_cast<int>(blockSize));
            return header + c_blockHeaderSize;
        }
        if (m_pages == nullptr)
        {
            m_pages = NewPage(nullptr);
        }
        // Only the current page is tried; what is left in it is given up and recorded as waste.
        // With 40 bytes free, a block of 40 needs 44 with its trailer and starts a new page.
        if (m_pages->m_availableBytes < blockSize + c_trailerSize)
        {
            PageHeader* page = NewPage(m_pages);
            m_stats.m_pageWasteSize.Add(static_cast<int>(m_pages->m_availableBytes));
            m_pages = page;
        }
        Platform::byte* header = AllocPageBlock(m_pages, blockSize);
        m_stats.m_pageAllocSize.Add(static_cast<int>(blockSize));
        return header + c_blockHeaderSize;
    }

    // Cuts the block from the start of the page's free space. The trailer is not deducted from
    // m_availableBytes, so the next header lands on top of it: in a fresh page of 4096, a block of
    // 24 starts at 16, and both its trailer and the next block start at 40.
    Platform::byte* BlockAlloc::BlockAllocImpl::AllocPageBlock(PageHeader* pPage, std::uint64_t size) const
    {
        using namespace BlockAllocDetail;
        RUV_ASSERT_MSG(pPage->m_availableBytes >= size + c_trailerSize,
                       "pPage->m_availableBytes >= size + sizeof(BlockTrailer)");
        auto* page = reinterpret_cast<Platform::byte*>(pPage);
        Platform::byte* header = page + m_params.m_pageSize - pPage->m_availableBytes;
        WriteHeader(header, c_pageMagic, size);
        pPage->m_availableBytes -= size;
        WriteU32(header + size, c_trailer);
        return header;
    }

    // Magic and size must agree on the route, which holds for blocks from Alloc because it used
    // the same threshold.
    bool BlockAlloc::BlockAllocImpl::BlockCheck(std::uint32_t magic, std::uint32_t size) const
    {
        using namespace BlockAllocDetail;
        return (magic == c_heapMagic && size >= m_params.m_heapThreshold) ||
               (magic == c_pageMagic && size < m_params.m_heapThreshold);
    }

    void BlockAlloc::BlockAllocImpl::Free(Platform::byte* p)
    {
        using namespace BlockAllocDetail;
        Scope scope(*m_contextAssure);
        RUV_ASSERT(p != nullptr);
        Platform::byte* header = p - c_blockHeaderSize;
        const std::uint32_t magic = ReadU32(header);
        const std::uint32_t size = ReadU32(header + 4);
        // Must pass before size is used: for a heap block it gives the address of the trailer, and
        // a damaged value would point elsewhere.
        RUV_ASSERT_MSG(BlockCheck(magic, size), "BlockCheck(pBlock) && \"Corrupted memory block!\"");
        if (magic == c_pageMagic)
        {
            // Freeing a page block only counts it. Its header stays intact, which the consistency
            // walk needs to step over it, and its trailer is not tested because a later block may
            // have replaced it.
            m_stats.m_pageFreeSize.Add(static_cast<int>(size));
            RUV_ASSERT_MSG(SumOf(m_stats.m_pageFreeSize) <= SumOf(m_stats.m_pageAllocSize),
                           "m_stats.m_pageFreeSize.Sum() <= m_stats.m_pageAllocSize.Sum()");
            return;  // page memory stays until the allocator goes
        }
        RUV_ASSERT_MSG(magic == c_heapMagic, "pBlock->m_magic == BlockHeader::Location::c_heap");
        RUV_ASSERT_MSG(ReadU32(header + size) == c_trailer, "Header2Trailer(pBlock)->Check()");
        m_stats.m_heapFreeSize.Add(static_cast<int>(size));
        RUV_ASSERT_MSG(SumOf(m_stats.m_heapFreeSize) <= SumOf(m_stats.m_heapAllocSize),
                       "m_stats.m_heapFreeSize.Sum() <= m_stats.m_heapAllocSize.Sum()");
        ::operator delete(header);
    }

    bool BlockAlloc::BlockAllocImpl::IsAllAllocationsFreed() const
    {
        Scope scope(*m_contextAssure);
        return IsAllAllocationsFreedLocked();
    }

    bool BlockAlloc::BlockAllocImpl::IsAllAllocationsFreedLocked() const
    {
        using namespace BlockAllocDetail;
        return SameSamples(m_stats.m_pageAllocSize, m_stats.m_pageFreeSize) &&
               SameSamples(m_stats.m_heapAllocSize, m_stats.m_heapFreeSize);
    }

    std::string BlockAlloc::BlockAllocImpl::VerifyConsistency() const
    {
        Scope scope(*m_contextAssure);
        return VerifyConsistencyLocked();
    }

    // Walks the blocks of each page from the page header to the trailer and returns the text of
    // the first fault found, or an empty text. Freed page blocks are still in place, so the sizes
    // are compared with the allocated total and not with what is in use. Heap blocks are not
    // visited; their trailers are tested in Free.
    std::string BlockAlloc::BlockAllocImpl::VerifyConsistencyLocked() const
    {
        using namespace BlockAllocDetail;
        try
        {
            std::uint64_t total = 0;
            for (const PageHeader* pPage = m_pages; pPage != nullptr; pPage = pPage->m_next)
            {
                const std::uint64_t available = pPage->m_availableBytes;
                const auto* page = reinterpret_cast<const Platform::byte*>(pPage);
                // The range is tested before the read: at least 4 free bytes keep the trailer
                // inside the page, and the upper limit keeps it behind the page header.
                if (available < c_trailerSize || available > m_params.m_pageSize - sizeof(PageHeader) ||
                    ReadU32(page + m_params.m_pageSize - available) != c_trailer)
                {
                    RaiseInconsistency(L"Page trail is corrupted.", RUV_LOCATION);
                }
                const std::uint64_t trail = m_params.m_pageSize - available;
                // Every step is checked to stay before the trail, so a damaged size cannot lead the
                // walk astray or keep it in place.
                for (std::uint64_t pos = sizeof(PageHeader); pos < trail;)
                {
                    // With fewer than 8 bytes left there is no room for a header; the zeros used
                    // instead match neither magic, so BlockCheck fails without a read past the
                    // trail.
                    const std::uint32_t magic = trail - pos >= c_blockHeaderSize ? ReadU32(page + pos) : 0;
                    const std::uint32_t size = trail - pos >= c_blockHeaderSize ? ReadU32(page + pos + 4) : 0;
                    if (!BlockCheck(magic, size) || size < c_blockHeaderSize || size > trail - pos)
                    {
                        RaiseInconsistency(L"Corrupted memory block.", RUV_LOCATION);
                    }
                    total += size;
                    pos += size;
                }
            }
            // A completed walk ends exactly at the trail, so total is the number of block bytes in
            // all listed pages. A difference means that the page list or its free counts no longer
            // fit the statistics.
            if (total != static_cast<std::uint64_t>(SumOf(m_stats.m_pageAllocSize)))
            {
                RaiseInconsistency(L"Paged blocks chain inconsistency.", RUV_LOCATION);
            }
        }
        catch (const RUV::Exception& e)
        {
            return e.what();
        }
        return std::string();
    }

    BlockAlloc::Stats BlockAlloc::BlockAllocImpl::UsageInfo() const
    {
        // The statistics are copied while the scope is held, so the counters returned belong to
        // one moment.
        Scope scope(*m_contextAssure);
        return m_stats;
    }

    // ---- BlockAlloc

    BlockAlloc::BlockAlloc(const Params& params) : m_impl(boost::make_shared<BlockAllocImpl>(params))
    {
    }

    BlockAlloc::~BlockAlloc() = default;

    // The returned pointer shares ownership: it keeps the pages alive after Close and makes
    // ReadyForDelete false for as long as it is held.
    boost::shared_ptr<IRawAlloc> BlockAlloc::GetAlloc() const
    {
        RUV_ASSERT(m_impl);
        return m_impl;
    }

    BlockAlloc::Stats BlockAlloc::UsageInfo() const
    {
        RUV_ASSERT(m_impl);
        return m_impl->UsageInfo();
    }

    std::string BlockAlloc::Validate() const
    {
        RUV_ASSERT(m_impl);
        return m_impl->VerifyConsistency();
    }

    bool BlockAlloc::ReadyForDelete() const
    {
        // True only while this object is the sole holder; after Close the count is 0, which gives
        // false.
        return m_impl.use_count() == 1;
    }

    // A second call does nothing. With m_allowDetach, others may still hold the implementation;
    // their blocks may rightly be in use, so the checks are skipped and the last holder destroys
    // it. After Close, GetAlloc, UsageInfo and Validate end in their assertion.
    void BlockAlloc::Close()
    {
        if (!m_impl)
        {
            return;
        }
        RUV_ASSERT(m_impl->GetParams().m_allowDetach || ReadyForDelete());
        if (ReadyForDelete() && m_impl->GetParams().m_checkOnDestroy)
        {
            const std::string error = m_impl->VerifyConsistency();
            RUV_ASSERT_MSG(error.empty(), "Memory heap corruption: " + error);
            RUV_ASSERT_MSG(m_impl->IsAllAllocationsFreed(),
                           "IsAllAllocationsFreed() && \"Probably there is a memory leak.\"");
        }
        m_impl.reset();
    }
}  // namespace Utils
