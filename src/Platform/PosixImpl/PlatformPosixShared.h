#pragma once

// Helpers shared by the POSIX implementations of the platform layer.

#include <string>
#include <vector>

namespace Platform
{
    namespace Posix
    {
        // Runs the program (looked up on PATH when the name has no "/") with the given arguments,
        // no shell involved, and waits for it. Returns its exit status, or -1 when it could not be
        // started or did not exit normally. args[0] is the program.
        int RunProgram(const std::vector<std::string>& args);
    }  // namespace Posix
}  // namespace Platform
