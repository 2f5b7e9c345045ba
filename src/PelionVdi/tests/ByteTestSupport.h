#pragma once

// Byte arrays of the relay's tests as plain vectors, which GoogleTest compares and prints.

#include <cstdint>
#include <vector>

#include "Utils/ByteArray.h"

namespace PelionVdiTest
{
    using Bytes = std::vector<std::uint8_t>;

    inline Bytes ToBytes(const Utils::ByteArray& a)
    {
        return a.IsEmpty() ? Bytes() : Bytes(a.GetConstData(), a.GetConstData() + a.Size());
    }

    // An array holding the bytes; an empty vector gives an empty array that is not null.
    inline Utils::ByteArray ToArray(const Bytes& b)
    {
        return Utils::ByteArray(b.data(), b.size());
    }
}  // namespace PelionVdiTest
