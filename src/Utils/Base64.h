#pragma once

#include <cstdint>
#include <string>

#include "Utils/ByteArray.h"

namespace Utils
{
    namespace Base64
    {
        // Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
        std::string Encode(const void* data, std::uint32_t length);

        // Lenient: decodes up to the first '=' or the first character outside the alphabet
        // (whitespace and line breaks included) and ignores the rest; padding is optional and a
        // single left-over character adds nothing. Never fails. The result always has a block,
        // also when empty.
        ByteArray Decode(const std::string& text);
    }  // namespace Base64
}  // namespace Utils
