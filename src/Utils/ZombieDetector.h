#pragma once

// A member that catches calls on its object after the object was destroyed or overwritten. The
// detector owns a separately allocated block carrying known signatures and the detector's address;
// every check compares block and detector. Checks take no lock and may come from any thread.

#include <cstdint>
#include <string>

namespace Utils
{
    class ZombieDetector
    {
    public:
        class MemBlock
        {
        public:
            static constexpr std::uint32_t c_headerSignature = 0x90C1;
            static constexpr std::uint32_t c_aliveSignature = 0xA110E;

            // Claims the block for pOwner. False when the block already names pOwner as its owner
            // (a left-over of an earlier detector at the same address). A captured block ("!m_captured")
            // and a null owner ("pOwner != 0") are hard assertions.
            bool Capture(const ZombieDetector* pOwner);
            // Checks the captured flag, both signatures and the owner; on failure writes the
            // reason into *reason when reason is not null.
            bool Validate(const ZombieDetector* pOwner, std::string* reason) const;

            bool m_captured;
            std::uint32_t m_headerSignature;
            const ZombieDetector* m_owner;
            std::uint32_t m_aliveSignature;
        };

        explicit ZombieDetector(const char* info = nullptr);
        // Checks the source first ("ZombieDetector copy ctor"); the copy owns a block of its own.
        ZombieDetector(const ZombieDetector& other);
        ZombieDetector& operator=(const ZombieDetector& other);
        // Frees the block: a later check through the dead object fails with "Null memory block".
        ~ZombieDetector();

        // Takes a fresh block. 32 colliding blocks in one initialisation are the hard assertion
        // "ZombieDetector -- collision limit".
        void Init(const char* info);

        // A failed check is the hard assertion "Zombie detected! MemInfo: <reason>[; Ctor Info:
        // <info>][; Assert Info: <msg>]".
        void AssertAlive(const char* msg) const;
        bool Alive() const;
        bool ValidateBlock(MemBlock* block, std::string* reason) const;

    private:
        MemBlock* m_block;
        std::uintptr_t m_mask;
        const char* m_info;
    };

    // "ZombieDetector collisions <count>".
    std::string ZombieDetectorStats();
}  // namespace Utils
