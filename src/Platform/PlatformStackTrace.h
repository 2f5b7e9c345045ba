#pragma once

#include <string>

namespace Platform
{
    // The calling thread's call stack: at most 32 frames, innermost (this function) first, one line
    // per frame: "<index> <demangled frame text>\n". Empty when the C library gives no frames, or
    // when the installed stack-trace hook (g_pStackTraceHook) says traces are disabled.
    void GetStackTrace(std::string& trace);

    namespace detail
    {
        int backtrace(void** frames, int capacity);
        // One allocation holding every text; release it with free().
        char** backtraceSymbols(void* const* frames, int count);
        // The frame's symbol demangled, or the line unchanged when it holds no mangled name.
        std::string demangle(const char* line);
    }  // namespace detail
}  // namespace Platform
