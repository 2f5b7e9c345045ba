#pragma once

// The standard CRC-32 (IEEE 802.3, zlib, PNG: polynomial 0x04C11DB7 reflected, preset and final XOR
// 0xFFFFFFFF) that guards the frames and packet headers on the local link and the virtual channel.
//
//     const std::uint32_t crc = Utils::UpdateCRC32(data, size, 0xFFFFFFFF, true);
//
// Continuing a computation over several buffers: pass the un-finalised result of the previous call
// as `crc` and set `final` only on the last one. Thread-safe: no state.

#include <cstdint>

namespace Utils
{
    // Runs `length` bytes from pData through the register `crc` and returns it, XORed with
    // 0xFFFFFFFF when `final` is set. A length of 0 or less processes no bytes.
    std::uint32_t UpdateCRC32(const void* pData, int length, std::uint32_t crc, bool final);

    // Self-test against the CRC of the bytes 0..31; throws RUV::TutException on a mismatch.
    void TestRawCrc32();
}  // namespace Utils
