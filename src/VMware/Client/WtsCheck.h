#pragma once

// The check of the table of channel functions that the client hands to an entry point.
//
//     const libVMware::WtsCheckRes res = libVMware::IsValid(table);
//     log.Add(g_info, "Entry check: {}", res.ToString());   // "ok, has magic number '0x46524450' that is expected"
//
// Valid when the table is there, its cbSize covers the 40 bytes we read and the init, open, close
// and write functions are all present (close is never called, but a table without it is not one
// we trust). A cbSize of 44 or more lets us read the four bytes at offset 40; they only add a
// remark. A cbSize of 41 to 43 covers no whole value there, and nothing past 40 bytes is read.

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
