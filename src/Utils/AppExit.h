#pragma once

#include <string>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    // The same value as the error layer's: file (may be null), function (may be null), line;
    // ToString() is "file:line in function", empty without a file.
    using CppLocation = RUV::CppLocation;

    // Last-resort exit: writes "AppExit, reason: " and the reason (with location: " @ " and its
    // text) to standard error and aborts. No exit notices, no clean-up. Any thread.
    [[noreturn]] void AppExit(const std::wstring& reason);
    [[noreturn]] void AppExit(const std::wstring& reason, const CppLocation& location);
}  // namespace Utils
