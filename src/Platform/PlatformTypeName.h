#pragma once

#include <string>

namespace Platform
{
    // Readable qualified name of a run-time type-information name: "N5Utils9ByteArrayE" gives
    // "Utils::ByteArray", a pointer gets "*". Template arguments and everything after the first part
    // without a length prefix are dropped; names without length prefixes come back unchanged.
    std::string FormatTypeidName(const char* typeidName);

    // The other direction for an enumeration: scope "Ns::Inner" and name "Kind" give
    // "N2Ns5Inner4KindE".
    std::string MakeEnumTypeid(const std::string& scope, const std::string& name);
}  // namespace Platform
