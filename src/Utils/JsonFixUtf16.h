#pragma once

// The decoder of \u escape runs for the JSON reader (JsonReader.h): wide strings hold one code point
// per character, while JSON writes a character above U+FFFF as two \u escapes (a UTF-16 surrogate
// pair). The media host installs JsonFixUtf16 as the reader's hook during start-up (a deferred
// initialiser of this library, priority 0), so that a run of two or more consecutive \uXXXX escapes
// is decoded together as UTF-16. Without it (the plug-in) every escape becomes one character.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{
    // `first` at the backslash of a \u escape, `last` at the end of the string's text. For a run of
    // at least two well-formed \uXXXX escapes: appends the decoded code points (a surrogate pair
    // gives one; an unpaired surrogate gives U+FFFD) and returns 6 x the run length. Returns 0 for a
    // lone escape; the reader then converts it itself. A run it gives up on (one ending in a bad hex
    // digit or a short escape) is counted in the statistics once per escape, without raising
    // anything: its well-formed escapes are appended one character each, as the reader alone would
    // read them, and taken (6 x their count); a bad escape at `first` gives 0 and is left to the
    // reader. Each escape of a text is thus examined at most twice. Never throws.
    std::size_t JsonFixUtf16(std::wstring& out, const wchar_t* first, const wchar_t* last);

    // "seq converted <runs decoded>, exceptions <escapes of runs given up>".
    std::string GetJsonFixUtf16Stats();

    // The escapes the decoder has examined since the start, for tests and benchmarks of its cost.
    std::uint64_t GetJsonFixUtf16Steps();
}  // namespace Utils
