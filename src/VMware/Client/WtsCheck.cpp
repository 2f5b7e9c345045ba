/*
 * Decides whether a table of channel functions can be used, for both the plain and the Ex layout.
 * Each IsValid overload first runs the shared Check template on the pointer and the size, and
 * tests the function pointers only if that found no error. The magic number only adds text to the
 * result and does not change the verdict.
 */
#include "VMware/Client/WtsCheck.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace libVMware
{
    namespace WtsCheckDetail
    {
        template <class TTable>
        WtsCheckRes Check(const TTable* table, const char* nullError, const char* sizeError, const char* remarkFormat)
        {
            WtsCheckRes res;
            if (table == nullptr)
            {
                res.m_error = nullError;
                return res;
            }
            if (table->cbSize < CHANNEL_ENTRY_POINTS_SIZE)
            {
                res.m_error = sizeError;
                return res;
            }
            // With the offset at 40, the smallest size that gets in here is 44: a cbSize of 43
            // fails the test and leaves the remark empty.
            if (table->cbSize >= CHANNEL_ENTRY_POINTS_MAGIC_OFFSET + sizeof(std::uint32_t))
            {
                // The table is longer than the part we know; cbSize says the four bytes at offset
                // 40 can be read, and only they are.
                std::uint32_t magic = 0;
                // memcpy reads the bytes without assuming that the address holds a suitably
                // aligned integer.
                std::memcpy(&magic, reinterpret_cast<const char*>(table) + CHANNEL_ENTRY_POINTS_MAGIC_OFFSET,
                            sizeof(magic));
                res.m_remark = fmt::format(remarkFormat, magic, magic == CHANNEL_ENTRY_POINTS_MAGIC ? "" : "not ");
            }
            return res;
        }
    }  // namespace WtsCheckDetail

    std::string WtsCheckRes::ToString() const
    {
        // The remark brings its own leading comma and is kept on failure too: a long table that
        // lacks a function prints "failed 'empty pointer', has magic number ...".
        return fmt::format("{}{}", m_valid ? std::string("ok") : fmt::format("failed '{}'", m_error), m_remark);
    }

    WtsCheckRes IsValid(const CHANNEL_ENTRY_POINTS* table)
    {
        WtsCheckRes res = WtsCheckDetail::Check(table, "empty pointer", "cbSize less than required",
                                                ", has magic number '{:#x}' that is {}expected");
        // A short table must not get past this point, because the pointers read below could lie
        // beyond its cbSize.
        if (table == nullptr || !res.m_error.empty())
        {
            return res;
        }
        res.m_valid = table->pVirtualChannelClose != nullptr && table->pVirtualChannelInit != nullptr &&
                      table->pVirtualChannelOpen != nullptr && table->pVirtualChannelWrite != nullptr;
        if (!res.m_valid)
        {
            res.m_error = "empty pointer";
        }
        return res;
    }

    WtsCheckRes IsValid(const _CHANNEL_ENTRY_POINTS_EX* table)
    {
        WtsCheckRes res = WtsCheckDetail::Check(table, "empty ex pointer", "cbSize less than required for ex",
                                                ", ex has magic number '{:#x}' that is {}expected");
        if (table == nullptr || !res.m_error.empty())
        {
            return res;
        }
        res.m_valid = table->pVirtualChannelCloseEx != nullptr && table->pVirtualChannelInitEx != nullptr &&
                      table->pVirtualChannelOpenEx != nullptr && table->pVirtualChannelWriteEx != nullptr;
        if (!res.m_valid)
        {
            res.m_error = "empty pointer";
        }
        return res;
    }
}  // namespace libVMware
