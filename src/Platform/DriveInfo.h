#pragma once

// Description of one drive (volume) and its space.

#include <cstdint>
#include <string>

namespace Platform
{
    struct DriveInfo
    {
        enum Type
        {
            Removable = 1,
            Fixed = 2,
            Remote = 4,
            CdRom = 8,
            Ram = 16,
        };

        std::wstring m_name;
        Type m_type = Fixed;
        std::uint64_t m_totalBytes = 0;
        std::uint64_t m_freeBytes = 0;
        // Free space usable by the calling user (may be below m_freeBytes where space is reserved).
        std::uint64_t m_availableBytes = 0;

        // "Removable", "Fixed", "Remote", "CD-Rom", "RAM"; any other code "Unknown".
        static std::wstring TypeToString(Type type);

        // "Drive <name> <type>, total space: <n>, free space: <n>, available: <n>", the sizes
        // with binary unit prefixes ("1.5G").
        std::wstring ToString() const;
    };
}  // namespace Platform
