/*
 * Turns a drive description into one line of readable text, with the type as a word and the three
 * sizes shortened by binary prefixes.
 */
#include "Platform/DriveInfo.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Utils/QtHelpers.h"

namespace Platform
{
    namespace
    {
        std::wstring SizeText(std::uint64_t bytes)
        {
            // Counts in steps of 1024: 1610612736 bytes, which is 1.5 * 1024^3, read "1.5G".
            return Utils::PrefixFormat(static_cast<long>(bytes), 1024, 1, QStringLiteral("%1%2")).toStdWString();
        }
    }  // namespace

    std::wstring DriveInfo::TypeToString(Type type)
    {
        switch (type)
        {
        case Removable: return L"Removable";
        case Fixed: return L"Fixed";
        case Remote: return L"Remote";
        case CdRom: return L"CD-Rom";
        case Ram: return L"RAM";
        // Also takes combined values such as 3, which equals no single enumerator.
        default: return L"Unknown";
        }
    }

    std::wstring DriveInfo::ToString() const
    {
        return fmt::format(L"Drive {} {}, total space: {}, free space: {}, available: {}", m_name,
                           TypeToString(m_type), SizeText(m_totalBytes), SizeText(m_freeBytes),
                           SizeText(m_availableBytes));
    }
}  // namespace Platform
