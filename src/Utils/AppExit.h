#pragma once

#include <string>

namespace Utils
{
    // A source location for the last-resort exit.
    struct CppLocation
    {
        const char* file;      // may be null
        const char* function;  // may be null
        int line;

        CppLocation(const char* file, const char* function, int line)
            : file(file), function(function), line(line)
        {
        }

        // "file:line in function"; empty when the file is null, nothing after " in " without a
        // function.
        std::string ToString() const;
    };

    // Last-resort exit: writes "AppExit, reason: " and the reason (with location: " @ " and its
    // text) to standard error and aborts. No exit notices, no clean-up. Any thread.
    [[noreturn]] void AppExit(const std::wstring& reason);
    [[noreturn]] void AppExit(const std::wstring& reason, const CppLocation& location);
}  // namespace Utils
