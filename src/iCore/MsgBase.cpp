#include "iCore/MsgBase.h"

#include <mutex>
#include <vector>

#include "Platform/PlatformThread.h"
#include "Utils/AtomicInt.h"
#include "Utils/DelayInit.h"

namespace iCore
{
    namespace
    {
        Utils::AtomicInt Counter(0);
        Utils::AtomicInt GThreadCounter(0);
        // Created by a deferred initialiser at start-up and never destroyed.
        Platform::Mutex* GPLock = nullptr;
        Utils::DelayInit g_lockInit(GPLock, 0);

        MsgObjectBase* CheckedDestination(MsgObjectBase* pObject)
        {
            RUV_ASSERT(pObject);
            return pObject;
        }

        // ---- recycling storage of messages

        struct FreeBlock
        {
            FreeBlock* next;
        };

        // Size classes; a message of the benchmark's kind (a functor of a few pointers) fits the
        // first.
        constexpr std::size_t c_classSizes[] = {64, 128, 256};
        constexpr int c_classCount = 3;
        // Blocks per batch moved between a thread and the store. The store keeps up to 64 MiB of
        // idle blocks per class, so that a burst of a million queued messages is recycled, as the
        // C library's allocator would keep that memory too.
        constexpr std::size_t c_batchBlocks = 64;
        constexpr std::size_t c_storeBytesPerClass = std::size_t(64) << 20;

        int ClassOf(std::size_t size)
        {
            for (int c = 0; c < c_classCount; ++c)
            {
                if (size <= c_classSizes[c])
                {
                    return c;
                }
            }
            return -1;
        }

        void FreeList(FreeBlock* p)
        {
            while (p != nullptr)
            {
                FreeBlock* next = p->next;
                ::operator delete(p);
                p = next;
            }
        }

        // Full batches (lists of c_batchBlocks blocks) handed between threads. Created on first
        // use, never destroyed: messages may be freed during static destruction.
        class BatchStore
        {
        public:
            static BatchStore& Instance()
            {
                static BatchStore* store = new BatchStore();
                return *store;
            }

            FreeBlock* Take(int cls)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                std::vector<FreeBlock*>& batches = m_batches[cls];
                if (batches.empty())
                {
                    return nullptr;
                }
                FreeBlock* batch = batches.back();
                batches.pop_back();
                return batch;
            }

            void Give(int cls, FreeBlock* batch)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    std::vector<FreeBlock*>& batches = m_batches[cls];
                    if (batches.size() < c_storeBytesPerClass / (c_batchBlocks * c_classSizes[cls]))
                    {
                        batches.push_back(batch);
                        return;
                    }
                }
                FreeList(batch);
            }

        private:
            BatchStore()
            {
                for (std::vector<FreeBlock*>& batches : m_batches)
                {
                    batches.reserve(64);
                }
            }

            std::mutex m_mutex;
            std::vector<FreeBlock*> m_batches[c_classCount];
        };

        struct Slot
        {
            // The list being filled or emptied, its length, and at most one full batch in
            // reserve, so that a thread that frees as much as it allocates never reaches the store.
            FreeBlock* head;
            std::size_t count;
            FreeBlock* full;
        };

        // A thread's blocks. Plain data, so that reaching it costs no initialisation check; the
        // reaper below hands the blocks back when the thread ends.
        struct ThreadCache
        {
            Slot slots[c_classCount];
            bool reaperArmed;
            // Set once the reaper ran: blocks freed later on the thread (by other thread-local
            // destructors) bypass the cache.
            bool gone;
        };

        thread_local ThreadCache t_cache;

        void GiveBack(ThreadCache& cache)
        {
            for (int cls = 0; cls < c_classCount; ++cls)
            {
                Slot& slot = cache.slots[cls];
                FreeList(slot.head);
                if (slot.full != nullptr)
                {
                    BatchStore::Instance().Give(cls, slot.full);
                }
                slot = Slot{nullptr, 0, nullptr};
            }
        }

        struct Reaper
        {
            ~Reaper()
            {
                t_cache.gone = true;
                GiveBack(t_cache);
            }
        };

        thread_local Reaper t_reaper;

        void ArmReaper(ThreadCache& cache)
        {
            if (!cache.reaperArmed)
            {
                cache.reaperArmed = true;
                // Reaching the reaper constructs it and registers its destructor for this thread.
                static_cast<void>(&t_reaper);
            }
        }

        // Slow path of an allocation: refill from the reserve, the store or the C library.
        void* Refill(ThreadCache& cache, int cls)
        {
            ArmReaper(cache);
            Slot& slot = cache.slots[cls];
            if (slot.full != nullptr)
            {
                slot.head = slot.full;
                slot.full = nullptr;
            }
            else
            {
                slot.head = BatchStore::Instance().Take(cls);
                if (slot.head == nullptr)
                {
                    return ::operator new(c_classSizes[cls]);
                }
            }
            slot.count = c_batchBlocks;
            return nullptr;
        }
    }  // namespace

    namespace detail
    {
        void* MsgAlloc(std::size_t size)
        {
            const int cls = ClassOf(size);
            ThreadCache& cache = t_cache;
            if (cls < 0 || cache.gone)
            {
                return ::operator new(cls < 0 ? size : c_classSizes[cls]);
            }
            Slot& slot = cache.slots[cls];
            if (slot.head == nullptr)
            {
                if (void* p = Refill(cache, cls))
                {
                    return p;
                }
            }
            FreeBlock* block = slot.head;
            slot.head = block->next;
            --slot.count;
            return block;
        }

        void MsgFree(void* p, std::size_t size) noexcept
        {
            if (p == nullptr)
            {
                return;
            }
            const int cls = ClassOf(size);
            ThreadCache& cache = t_cache;
            if (cls < 0 || cache.gone)
            {
                ::operator delete(p);
                return;
            }
            ArmReaper(cache);
            Slot& slot = cache.slots[cls];
            FreeBlock* block = static_cast<FreeBlock*>(p);
            block->next = slot.head;
            slot.head = block;
            if (++slot.count < c_batchBlocks)
            {
                return;
            }
            if (slot.full != nullptr)
            {
                BatchStore::Instance().Give(cls, slot.full);
            }
            slot.full = slot.head;
            slot.head = nullptr;
            slot.count = 0;
        }
    }  // namespace detail

    void ICheckObject::SignatureCheck(std::uint32_t signature) const
    {
        RUV_ASSERT_MSG(signature == m_checkSignature.load(std::memory_order_relaxed),
                       "signature == m_checkSignature.Get()");
    }

    MsgBase::MsgBase(MsgObjectBase* pObject)
        : m_destination(CheckedDestination(pObject)), m_signature(pObject->GetCheckSignature())
    {
    }

    MsgBase::~MsgBase() = default;

    void MsgBase::SignatureCheck() const
    {
        if (m_signature != 0)
        {
            m_destination->SignatureCheck(m_signature);
        }
    }

    void MsgBase::CheckDestination() const { RUV_ASSERT(!m_destination->getDestroyRequested()); }

    void MsgBase::CounterCheck() { RUV_ASSERT_MSG(Counter.AtomicLoad() == 0, "Counter.Get() == 0"); }

    MsgBase::MsgCounter::MsgCounter() { Counter.AtomicIncrement(); }
    MsgBase::MsgCounter::MsgCounter(const MsgCounter&) { Counter.AtomicIncrement(); }
    MsgBase::MsgCounter::~MsgCounter() { Counter.AtomicDecrement(); }

    namespace detail
    {
        void AssertNotNull(bool notNull) { RUV_ASSERT_MSG(notNull, "p != 0"); }
    }  // namespace detail

    ThreadMsgCounterChecker::ThreadMsgCounterChecker()
    {
        RUV_ASSERT(GPLock != 0);
        std::lock_guard<Platform::Mutex> lock(*GPLock);
        GThreadCounter.AtomicIncrement();
    }

    ThreadMsgCounterChecker::~ThreadMsgCounterChecker()
    {
        RUV_ASSERT(GPLock != 0);
        std::lock_guard<Platform::Mutex> lock(*GPLock);
        RUV_ASSERT_MSG(GThreadCounter.AtomicLoad() != 0, "GThreadCounter.Get()");
        if (GThreadCounter.AtomicDecrement() == 1)
        {
            MsgBase::CounterCheck();
        }
    }
}  // namespace iCore
