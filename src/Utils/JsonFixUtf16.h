#pragma once

// The decoder of \u escape runs for the JSON reader (JsonReader.h): wide strings hold one code point
// per character, while JSON writes a character above U+FFFF as two \u escapes (a UTF-16 surrogate
// pair). The media host installs JsonFixUtf16 as the reader's hook during start-up (a deferred
// initialiser of this library, priority 0), so that a run of two or more consecutive \uXXXX escapes
// is decoded together as UTF-16. Without it (the plug-in) every escape becomes one character.

#include <cstddef>
#include <string>

namespace Utils
{
    // `first` at the backslash of a \u escape, `last` at the end of the string's text. For a run of
    // at least two well-formed \uXXXX escapes: appends the decoded code points (a surrogate pair
    // gives one; an unpaired surrogate gives U+FFFD) and returns 6 x the run length. Returns 0 for a
    // lone escape, and for a run it gives up on (a bad hex digit, a short escape), counting the
    // latter in the statistics without raising anything; the reader then converts the one escape
    // itself. Never throws.
    std::size_t JsonFixUtf16(std::wstring& out, const wchar_t* first, const wchar_t* last);

    // "seq converted <runs decoded>, exceptions <runs given up>".
    std::string GetJsonFixUtf16Stats();
}  // namespace Utils
