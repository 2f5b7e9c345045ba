#pragma once

// The check of the table of channel functions that the client hands to an entry point.
//
//     const libVMware::WtsCheckRes res = libVMware::IsValid(table);
//     log.Add(g_info, "Entry check: {}", res.ToString());   // "ok, has magic number '0x46524450' that is expected"
//
// Valid when the table is there, its cbSize covers the 40 bytes we read and the init, open, close
// and write functions are all present (close is never called, but a table without it is not one
// we trust). A cbSize above 40 lets us read the value at offset 40; it only adds a remark.

#include <string>

#include "VMware/Shared/VChannelApi.h"

namespace libVMware
{
    struct WtsCheckRes
    {
        bool m_valid = false;
        std::string m_error;
        std::string m_remark;

        // "ok" or "failed '<error>'", then the remark.
        std::string ToString() const;
    };

    WtsCheckRes IsValid(const CHANNEL_ENTRY_POINTS* table);
    WtsCheckRes IsValid(const _CHANNEL_ENTRY_POINTS_EX* table);
}  // namespace libVMware
