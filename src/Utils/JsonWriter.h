#pragma once

// The JSON writer of the system. Layout by option bits:
// - none: compact, {"a":1,"b":[1,2]}
// - c_jsonPrettyPrint: one member or element per line, four blanks per level, " : " between name
//   and value, the closing bracket on a line of its own ({} is written "{\n}");
// - c_jsonSingleLineArrays (implies pretty printing): as above, but an array without object or array
//   elements goes on one line, "[ 1, 2 ]", "[ ]". Every outgoing message of the system uses it.
// Strings escape '"', '\\', backspace, form feed, line feed, carriage return and tab by their short
// escapes. Other characters outside printable ASCII become \uXXXX (upper-case hex; above U+FFFF a
// UTF-16 surrogate pair), unless c_jsonRawUtf8 asks for them unchanged (a surrogate or a value above
// U+10FFFF, which no UTF-8 text can carry, is then written as U+FFFD); the result never depends on
// the process locale. A UTF-8 string value (JsonValue::Utf8) is written as the wide text
// Utf8ToWstring makes of it would be. Reals are written with 17 significant digits and a decimal point ("1.5000000000000000"),
// with c_jsonRemoveTrailingZeros with 16 and without the trailing zeros ("1.5"); a real that is not
// finite is written as null, which JSON can carry.

#include <string>

#include "Utils/JsonValue.h"

namespace Utils
{
    // Option bits, combined with '|'.
    using JsonWriteFormatOption = int;
    constexpr JsonWriteFormatOption c_jsonPrettyPrint = 1;
    constexpr JsonWriteFormatOption c_jsonRawUtf8 = 2;
    constexpr JsonWriteFormatOption c_jsonRemoveTrailingZeros = 4;
    constexpr JsonWriteFormatOption c_jsonSingleLineArrays = 8;
    // Has no effect beyond the default: non-ASCII is escaped unless c_jsonRawUtf8 is given.
    constexpr JsonWriteFormatOption c_jsonAlwaysEscapeNonAscii = 16;

    std::wstring JsonWrite(const JsonValue& value, JsonWriteFormatOption options);
    // The object made of these members.
    std::wstring JsonWrite(const JsonMembers& members, JsonWriteFormatOption options);
    // The same object as UTF-8 bytes: the UTF-8 form (WstringToUtf8) of what JsonWrite writes, byte
    // for byte; a UTF-8 string value is written without being widened.
    ByteArray JsonWriteUtf8(const JsonMembers& members, JsonWriteFormatOption options);
}  // namespace Utils
