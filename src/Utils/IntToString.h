#pragma once

// Conversions between 32-bit integers and decimal or hexadecimal text, and hex dumps. The buffer
// forms write into caller storage without touching the heap; parsing is strict (no blanks, no
// locale).

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/PlatformTypes.h"

namespace Utils
{
    // Decimal text of `value` with its terminator. False, `buff` untouched, when `size` is below
    // 11 or the text does not fit (a negative ten-digit value needs 12 bytes).
    bool IntToString(int value, char* buff, std::size_t size);

    // Decimal text, '0'-padded in front of the whole text (sign included) up to `width`:
    // (-5, 4) gives "00-5".
    std::string IntToString(int value, int width);

    // "+5", "0", "-5".
    std::string IntToStringSign(int value);

    // Lower-case hex digits of `value`, at least 2 * minAddBytes of them, after "0x" when asked.
    // False, writing nothing, when `size` is below 9 (11 with the prefix) or minAddBytes lies
    // outside 0 to 4.
    bool IntToHexString(Platform::dword value, char* buff, std::size_t size, bool add0xPrefix, int minAddBytes);
    // minAddBytes outside 0 to 4 is a hard assertion.
    std::string IntToHexString(Platform::dword value, bool add0xPrefix, int minAddBytes);

    // Bytes as pairs of lower-case hex digits separated by single spaces. With maxBytes not 0 and
    // below `size` only that many bytes are dumped, followed by a space and `cutMark`.
    // `pData` must not be null (hard assertion), even for size 0.
    void DumpToHexString(const void* pData, std::size_t size, std::string& out, std::size_t maxBytes,
                         const std::string& cutMark);
    // Cut mark "(...)".
    std::string DumpToHexString(const void* pData, std::size_t size, std::size_t maxBytes);
    void DumpToHexString(const std::vector<unsigned char>& data, std::string& out);
    std::string DumpToHexString(const std::vector<unsigned char>& data);

    // An optional '-' and at least one digit, read up to the first zero character, within the range
    // of a signed 32-bit integer. `value` is set to 0 first; on success it is the number. On a bad
    // character or an overflow the result is false and `value` keeps the digits read before it,
    // without sign. A null or empty text gives false.
    bool StringToInt(const char* s, int& value);
    bool StringToInt(const std::string& s, int& value);
    // Same grammar and range; `value` is written only on success. A negative number is accepted only
    // with `allowNegative` and gives its two's-complement bits ("-1" gives 4294967295).
    bool StringToInt(const std::string& s, unsigned int& value, bool allowNegative);

    // 0..15 for a hex digit of either case, -1 otherwise.
    int HexCharToInt(char c);

    // Hex digits of either case, at most eight, after a required lower-case "0x" when `needPrefix`
    // (without it a prefix is refused). With `digits` > 0 exactly that many digits are read and the
    // rest of the text is ignored. `value` is untouched when the text is empty or lacks the
    // required prefix; otherwise it holds the digits read so far, also on failure.
    bool HexStringToInt(const char* s, unsigned int& value, bool needPrefix, int digits = 0);
    bool HexStringToInt(const std::string& s, unsigned int& value, bool needPrefix);

    // Inverse of DumpToHexString for its exact format ("01 ab ff", one trailing space allowed).
    // Any other text is a hard assertion: pass only dumps this program made.
    std::vector<Platform::byte> HexDumpToVector(const std::string& s);
}  // namespace Utils
