#pragma once

// Byte arrays of the relay's tests as plain vectors, which GoogleTest compares and prints, and the
// UTF-8 texts of the relay's road as the wide literals the tests write them in.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"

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

    // A text as the relay's road carries it, and back.
    inline Utils::ByteArray Utf8(const std::wstring& text)
    {
        return Utils::WstringToUtf8Bytes(text);
    }

    inline std::wstring Wide(const Utils::ByteArray& utf8)
    {
        return Utils::Utf8BytesToWstring(utf8);
    }
}  // namespace PelionVdiTest
