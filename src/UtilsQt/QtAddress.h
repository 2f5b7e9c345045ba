#pragma once

// Address texts. Part of the UtilsQtExtras library (Qt Network).

#include <string>

namespace UtilsQt
{
    // The text before the last ':'; the whole text when it has none.
    std::string CutPort(const std::string& address);

    // Whether the address, without a port (CutPort), is an IPv4 address as QHostAddress reads it.
    bool IsIPv4(const std::string& address);
}  // namespace UtilsQt
