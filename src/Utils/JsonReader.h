#pragma once

// The JSON reader of the system. Lenient by design, because the texts it reads were always read
// this way:
// - whitespace, "//" line comments and "/* */" block comments are skipped between tokens;
// - text after the first complete value is ignored;
// - numbers may carry a '+' sign, a leading or trailing '.', leading zeros; a real needs a '.' or an
//   exponent; integers that do not fit 64 bits signed are kept unsigned when they fit that range;
// - strings may hold raw control characters; a backslash with any character is an escape:
//   \" \/ \\ \b \f \n \r \t as usual, \xHH, \uHHHH (a non-hex digit counts as 0; a short escape at
//   the end of the string appends nothing), any other escape is dropped. Runs of \u escapes go to the
//   UTF-16 hook first when one is installed (JsonFixUtf16.h).
// Nesting deeper than c_jsonMaxDepth objects and arrays is refused, so hostile input cannot exhaust
// the stack; memory stays proportional to the input.
//
// Thread-safe: no state besides the hook, which is written only during start-up.

#include <cstddef>
#include <string>

#include "Utils/JsonValue.h"

namespace Utils
{
    constexpr int c_jsonMaxDepth = 256;

    // Why and where a text did not read. line and column count from 1; a tab moves the column to
    // the next tab stop (every 4 columns); "\r\n", "\r" and "\n" each end a line.
    struct JsonReadError
    {
        // "not a value", "not an object", "not an array", "no colon in pair" or "nesting too deep"
        std::string reason;
        int line = 0;
        int column = 0;
    };

    // Reads the first JSON value of [begin, end) into value. On failure returns false, leaves value
    // unspecified and fills *error when error is not null.
    bool JsonRead(const wchar_t* begin, const wchar_t* end, JsonValue& value, JsonReadError* error);
    bool JsonRead(const std::wstring& text, JsonValue& value, JsonReadError* error);
    // The same of UTF-8 text, by the same rules: string values come as UTF-8 bytes
    // (JsonValue::Utf8), member names as wide text, and each character of several bytes counts as
    // one character (columns of errors, the digits of \x and \u escapes, the escaped character).
    // A value reads as the UTF-8 form (WstringToUtf8) of what JsonRead reads from the same text in
    // wide form, byte for byte; a character UTF-8 cannot hold (a lone surrogate of an escape)
    // becomes U+FFFD, in names too. Bytes that are not UTF-8 are taken as they are.
    bool JsonReadUtf8(const char* begin, const char* end, JsonValue& value, JsonReadError* error);

    // The decoder of \u runs. Called with `first` at the backslash of a \u escape and `last` at the
    // end of the string's text (before its closing quote). Returns the number of characters it took
    // from `first` on, having appended what they stand for to out, or 0 to leave this one escape to
    // the reader. Must not throw.
    using JsonFixUtf16HookFn = std::size_t (*)(std::wstring& out, const wchar_t* first, const wchar_t* last);

    // Empty until the media host installs its decoder at start-up; written only then (before other
    // threads read JSON), read without a lock.
    extern JsonFixUtf16HookFn g_jsonFixUtf16Hook;

    // The escape reader: `it` is on the character after a backslash, `end` the end of the string's
    // text. Appends what the escape stands for and leaves `it` on the last character it used.
    void JsonAppendEscChar(std::wstring& out, const wchar_t*& it, const wchar_t* end);
}  // namespace Utils
