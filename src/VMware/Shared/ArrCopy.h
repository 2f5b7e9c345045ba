#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "RUV/ErrorsSubsystem.h"

namespace VMware
{
    namespace Shared
    {
        // Zero-fills target, then copies the characters of src into it. A src longer than the array
        // is a hard assertion (callers pass the constant channel name). A src of exactly the array's
        // size leaves no terminating zero: the client's name field is a fixed-size field.
        template <std::size_t TArrSize>
        void ArrCopy(std::string_view src, char (&target)[TArrSize])
        {
            std::fill(target, target + TArrSize, '\0');
            RUV_ASSERT(TArrSize >= src.size());
            std::copy(src.begin(), src.end(), target);
        }
    }  // namespace Shared
}  // namespace VMware
