#pragma once

// The loader shim's release assertion, for our own misuse only. The shim runs inside the
// virtualisation client's process, which must not end because of us: a failed assertion is
// reported to the system log and standard error and then thrown as a std::runtime_error, which the
// shim's exports catch and turn into an ordinary failed entry call.

#include <string>

namespace Utils
{
    inline namespace ShimV1
    {
        class ErrorHandle
        {
        public:
            // Reports "Assert failed: '<expression>' Source:\t\t<file>, line <line>" (the file from
            // "src/" on) and throws it. Any thread.
            [[noreturn]] static void DoReleaseAssert(const std::string& expression, const std::string& file, int line);

            // The part of a compiler's source path after its last "/src/"; the whole path without one.
            static std::string SourcePath(const std::string& file);
        };
    }  // namespace ShimV1
}  // namespace Utils

#define SHIM_RELEASE_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::Utils::ErrorHandle::DoReleaseAssert(#condition, __FILE__, __LINE__))
