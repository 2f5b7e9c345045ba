/*
 * Detects use of an object that has been destroyed, overwritten or copied byte by byte. A detector
 * owns a heap block that records the detector's address and two signatures; Init allocates and
 * captures it, and Alive and AssertAlive go through ValidateBlock to compare it with the detector
 * asking. Copying never shares a block: the target gets a new one and takes over only the info
 * pointer. The pointer is stored, not the text, so the string must outlive the detector.
 */
#include "Utils/ZombieDetector.h"

#include <new>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/AtomicInt.h"

namespace Utils
{
    namespace
    {
        AtomicInt g_ptrCollisions;

        const int c_collisionLimit = 32;

        // Only m_captured is cleared: a block whose memory still names a detector as its owner is
        // how a left-over of an earlier detector at the same address is recognised.
        ZombieDetector::MemBlock* AllocBlock()
        {
            void* raw = ::operator new(sizeof(ZombieDetector::MemBlock));
            auto* block = static_cast<ZombieDetector::MemBlock*>(raw);
            block->m_captured = false;
            return block;
        }

        // The contents are not wiped on release, so an owner left in the memory can still be
        // noticed by Capture when the block is handed out again.
        void FreeBlock(ZombieDetector::MemBlock* block)
        {
            if (block != nullptr)
            {
                ::operator delete(block);
            }
        }
    }  // namespace

    bool ZombieDetector::MemBlock::Capture(const ZombieDetector* pOwner)
    {
        RUV_ASSERT(!m_captured);
        RUV_ASSERT(pOwner != 0);
        // False leaves the block uncaptured, and Init goes on to another. Taking it would let a
        // stale pointer, kept from an earlier detector at this address, look valid.
        if (m_owner == pOwner)
        {
            return false;
        }
        m_captured = true;
        m_headerSignature = c_headerSignature;
        m_owner = pOwner;
        m_aliveSignature = c_aliveSignature;
        return true;
    }

    bool ZombieDetector::MemBlock::Validate(const ZombieDetector* pOwner, std::string* reason) const
    {
        RUV_ASSERT(pOwner != 0);
        const char* failure = nullptr;
        // The first failed test gives the reason, so damaged signatures are reported ahead of a
        // differing owner.
        if (!m_captured)
        {
            failure = "Not captured!";
        }
        else if (m_headerSignature != c_headerSignature)
        {
            failure = "Bad header signature";
        }
        else if (m_aliveSignature != c_aliveSignature)
        {
            failure = "Bad alive signature";
        }
        else if (m_owner != pOwner)
        {
            failure = "Different owner";
        }
        if (failure == nullptr)
        {
            return true;
        }
        if (reason != nullptr)
        {
            *reason = failure;
        }
        return false;
    }

    ZombieDetector::ZombieDetector(const char* info) : m_block(nullptr), m_mask(0), m_info(nullptr) { Init(info); }

    ZombieDetector::ZombieDetector(const ZombieDetector& other) : m_block(nullptr), m_mask(0), m_info(nullptr)
    {
        other.AssertAlive("ZombieDetector copy ctor");
        Init(other.m_info);
    }

    ZombieDetector& ZombieDetector::operator=(const ZombieDetector& other)
    {
        if (&other != this)
        {
            other.AssertAlive("ZombieDetector operator=");
            Init(other.m_info);
        }
        return *this;
    }

    ZombieDetector::~ZombieDetector()
    {
        MemBlock* block = m_block;
        // Cleared before the block is released, so the detector does not hold a pointer to freed
        // memory; ValidateBlock reports null as a failure of its own.
        m_block = nullptr;
        FreeBlock(block);
        m_mask = 0;
    }

    void ZombieDetector::Init(const char* info)
    {
        m_info = info;
        std::vector<MemBlock*> setAside;
        MemBlock* block = AllocBlock();
        while (!block->Capture(this))
        {
            // Kept allocated, so that the next allocation returns another block.
            setAside.push_back(block);
            // Counts once per Init, not per block: three rejected blocks in a row add 1. The 32nd
            // rejected block trips the assertion below.
            if (setAside.size() == 1)
            {
                g_ptrCollisions.AtomicIncrement();
            }
            if (setAside.size() >= static_cast<size_t>(c_collisionLimit))
            {
                RUV_ASSERT_MSG(false, "ZombieDetector -- collision limit");
            }
            block = AllocBlock();
        }
        // On assignment the old block is released only now; while it was still allocated, the new
        // one could not land at the same address.
        FreeBlock(m_block);
        m_block = block;
        // The complement makes the test in ValidateBlock give zero for the recorded address. For a
        // block at 0x1000, a pointer altered to 0x1008 leaves 0x8 and is refused before it is
        // dereferenced.
        m_mask = ~reinterpret_cast<std::uintptr_t>(block);
        for (MemBlock* p : setAside)
        {
            FreeBlock(p);
        }
    }

    bool ZombieDetector::ValidateBlock(MemBlock* block, std::string* reason) const
    {
        const char* failure = nullptr;
        if (block == nullptr)
        {
            failure = "Null memory block";
        }
        else if ((reinterpret_cast<std::uintptr_t>(block) & m_mask) != 0)
        {
            failure = "Bad pointer to block";
        }
        if (failure != nullptr)
        {
            if (reason != nullptr)
            {
                *reason = failure;
            }
            return false;
        }
        return block->Validate(this, reason);
    }

    bool ZombieDetector::Alive() const { return ValidateBlock(m_block, nullptr); }

    void ZombieDetector::AssertAlive(const char* msg) const
    {
        std::string reason;
        if (ValidateBlock(m_block, &reason))
        {
            return;
        }
        // A full text reads "Zombie detected! MemInfo: Different owner; Ctor Info: A; Assert Info:
        // B"; a null info or msg leaves its part out.
        std::string text = "Zombie detected! MemInfo: " + reason;
        if (m_info != nullptr)
        {
            text += "; Ctor Info: ";
            text += m_info;
        }
        if (msg != nullptr)
        {
            text += "; Assert Info: ";
            text += msg;
        }
        RUV_ASSERT_MSG(false, text);
    }

    std::string ZombieDetectorStats()
    {
        return "ZombieDetector collisions " + std::to_string(g_ptrCollisions.AtomicLoad());
    }
}  // namespace Utils
