#pragma once

// One plain line on the standard error stream, outside the log tree, for code that runs before
// (or without) the log tree.

#include <string>

namespace VdiCommon
{
    // "OxSharedUtils <context>: <text>" and a line feed, written whole by one stream operation, in
    // the locale's encoding. The stream stays byte-oriented, so the host process's own narrow
    // writes to it keep working. Any thread; no lock of its own.
    void Log(const std::wstring& context, const std::wstring& text);
    // Log(context, L", err " + error): "OxSharedUtils <context>: , err <error>".
    void LogError(const std::wstring& context, const std::wstring& error);
}  // namespace VdiCommon
