#pragma once

// The level-option string of the configuration: "R = 3; R.App = 4; R.Net* = 0x1f; R.Web = 7]".
//
// Keys are full node names or patterns with "*"; values are a hexadecimal mask ("0x..."), "n]"
// (levels 1 to n, n from 0 to 32) or a legacy level number (0 Off, 1 Error, 2 Warning, 3 Info,
// 4 User). Options are taken in byte order of their keys; an exact name wins over patterns, and
// among patterns the first key in byte order that matches the whole full name decides.

#include <string>

#include "OxLogV2/LogRoot.h"

namespace OxLogV2
{
    struct LevelParseResult
    {
        // Shares one immutable mapper between its copies.
        LevelMaskFn m_function;
        // One "<key> = <mask text>" line per option, in key order, joined with "\n".
        std::string m_description;
    };

    // Throws RUV::Exception (or the lexical-cast and option-map exceptions) on a bad string.
    LevelParseResult ParseLogLevelOptions(const std::string& options);
}  // namespace OxLogV2
