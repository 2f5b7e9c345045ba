#pragma once

#include <cstdint>

namespace Platform
{
    using byte = std::uint8_t;
    using word = std::uint16_t;
    using dword = std::uint32_t;
}  // namespace Platform
