#pragma once

// Splits an argument list of the form "--name value... --name value..." into named switches.
// A plain function of its input; any thread.

#include <string>
#include <vector>

namespace AppUtils
{
    struct SwitchItem
    {
        std::wstring name;  // without the leading "--"
        std::vector<std::wstring> values;
    };

    struct SwitchParserResult
    {
        std::wstring error;  // empty on success; switches is then the parse, else empty
        std::vector<SwitchItem> switches;
    };

    // Never throws on bad input: "First arg is not switch" when the first argument is not a switch,
    // "Empty switch" for an argument of exactly "--". A single dash makes a value, not a switch.
    SwitchParserResult ParseSwitches(const std::vector<std::wstring>& args);
}  // namespace AppUtils
