/*
 * Turns 32-bit integers and blocks of bytes into decimal or hexadecimal text and reads such text
 * back. Decimal output goes through one digit writer, and decimal input through one parser that
 * returns status, magnitude and sign apart, so that the signed and unsigned overloads can each
 * decide what a failure or a minus means. Bad numbers and short buffers are reported as false,
 * while misuse of the dump functions or of the string-returning hex form ends in an assertion. The
 * only shared data are constant digit tables.
 */
#include "Utils/IntToString.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace
    {
        const char c_itoa[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        const char c_hexDigits[] = "0123456789abcdef";

        // Digits of the magnitude from the lowest, the sign, then reversed in place. `buff` holds
        // at least 12 bytes.
        void WriteDecimal(int value, char* buff)
        {
            // The magnitude in unsigned arithmetic, so INT_MIN needs no special case.
            unsigned int magnitude =
                value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
            char* p = buff;
            // The test comes last so that 0 still yields one digit. For -50 the buffer grows to
            // "05-" and the reversal gives "-50".
            do
            {
                *p++ = c_itoa[magnitude % 10];
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0)
            {
                *p++ = '-';
            }
            *p = '\0';
            std::reverse(buff, p);
        }

        // Characters WriteDecimal will produce, the sign included but not the terminator, for
        // which the caller adds 1. It must count digits just as WriteDecimal writes them, or the
        // size check would let that run past the buffer.
        std::size_t DecimalLength(int value)
        {
            unsigned int magnitude =
                value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
            std::size_t len = value < 0 ? 1 : 0;
            do
            {
                ++len;
                magnitude /= 10;
            } while (magnitude != 0);
            return len;
        }

        enum class ParseStatus
        {
            Ok,
            Empty,
            BadChar,
            Overflow,
        };

        struct ParsedInt
        {
            ParseStatus status;
            unsigned int magnitude;  // digits read; on failure those before the failing one
            bool negative;
        };

        // Optional '-' then decimal digits up to the terminator, within the signed 32-bit range.
        ParsedInt ParseDecimal(const char* s)
        {
            ParsedInt res{ParseStatus::Empty, 0, false};
            if (s == nullptr || *s == '\0')
            {
                return res;
            }
            if (*s == '-')
            {
                res.negative = true;
                ++s;
            }
            if (*s == '\0')
            {
                res.status = ParseStatus::BadChar;
                return res;
            }
            // The negative side reaches one further: 2147483648 against 2147483647.
            const unsigned int limit =
                res.negative ? 0u - static_cast<unsigned int>(INT_MIN) : static_cast<unsigned int>(INT_MAX);
            for (; *s != '\0'; ++s)
            {
                if (*s < '0' || *s > '9')
                {
                    res.status = ParseStatus::BadChar;
                    return res;
                }
                const unsigned int digit = static_cast<unsigned int>(*s - '0');
                // Tested before multiplying, so the product cannot wrap. After 214748364, a digit
                // 8 gives (2147483647 - 8) / 10 = 214748363 for a positive number, which is
                // smaller, so it overflows; with a minus the quotient is 214748364 and the digit
                // is accepted.
                if (res.magnitude > (limit - digit) / 10)
                {
                    res.status = ParseStatus::Overflow;
                    return res;
                }
                res.magnitude = res.magnitude * 10 + digit;
            }
            res.status = ParseStatus::Ok;
            return res;
        }

        // Negation modulo 2^32: magnitude 5 becomes 4294967291, the bit pattern of -5, and the
        // magnitude of INT_MIN maps to itself.
        unsigned int ApplySign(const ParsedInt& parsed)
        {
            return parsed.negative ? 0u - parsed.magnitude : parsed.magnitude;
        }
    }  // namespace

    bool IntToString(int value, char* buff, std::size_t size)
    {
        // Any text of up to ten characters fits in 11 bytes, so the second test matters only for
        // negative ten-digit values, which take 11 characters and the terminator.
        if (size < 11 || DecimalLength(value) + 1 > size)
        {
            return false;
        }
        WriteDecimal(value, buff);
        return true;
    }

    std::string IntToString(int value, int width)
    {
        char buff[12];
        WriteDecimal(value, buff);
        std::string res(buff);
        // Compared as signed, so that a zero or negative width simply means no padding.
        if (width > static_cast<int>(res.size()))
        {
            res.insert(0, static_cast<std::size_t>(width) - res.size(), '0');
        }
        return res;
    }

    std::string IntToStringSign(int value)
    {
        const std::string text = IntToString(value, 1);
        return value > 0 ? "+" + text : text;
    }

    bool IntToHexString(Platform::dword value, char* buff, std::size_t size, bool add0xPrefix, int minAddBytes)
    {
        if (size < (add0xPrefix ? 11u : 9u) || minAddBytes < 0 || minAddBytes > 4)
        {
            return false;
        }
        char nibbles[8];
        for (int i = 0; i < 8; ++i)
        {
            nibbles[i] = c_hexDigits[(value >> (4 * (7 - i))) & 0xF];
        }
        int first = 0;
        // Stops at the last nibble, so 0 still gives one digit.
        while (first < 7 && nibbles[first] == '0')
        {
            ++first;
        }
        // Moves the start back to keep at least 2 * minAddBytes digits. For value 5 and
        // minAddBytes 1, first falls from 7 to 6 and the text is "05"; with minAddBytes 0 the
        // bound is 8 and changes nothing.
        first = std::min(first, 8 - 2 * minAddBytes);

        char* p = buff;
        if (add0xPrefix)
        {
            *p++ = '0';
            *p++ = 'x';
        }
        const std::size_t count = static_cast<std::size_t>(8 - first);
        std::memcpy(p, nibbles + first, count);
        p[count] = '\0';
        return true;
    }

    std::string IntToHexString(Platform::dword value, bool add0xPrefix, int minAddBytes)
    {
        char buff[11];
        // The array fits the longest result, "0x", eight digits and the terminator, so only
        // minAddBytes can make this fail. The conversion itself is the asserted expression and has
        // to be evaluated in every build.
        RUV_ASSERT(IntToHexString(value, buff, sizeof(buff), add0xPrefix, minAddBytes));
        return buff;
    }

    void DumpToHexString(const void* pData, std::size_t size, std::string& out, std::size_t maxBytes,
                         const std::string& cutMark)
    {
        RUV_ASSERT(pData != 0);
        out.clear();
        if (size == 0)
        {
            return;
        }
        const bool cut = maxBytes != 0 && maxBytes < size;
        const std::size_t count = cut ? maxBytes : size;
        out.reserve(count * 3 + (cut ? cutMark.size() + 1 : 0));
        const auto* bytes = static_cast<const unsigned char*>(pData);
        for (std::size_t i = 0; i < count; ++i)
        {
            if (i != 0)
            {
                out += ' ';
            }
            out += c_hexDigits[bytes[i] >> 4];
            out += c_hexDigits[bytes[i] & 0xF];
        }
        if (cut)
        {
            out += ' ';
            out += cutMark;
        }
    }

    std::string DumpToHexString(const void* pData, std::size_t size, std::size_t maxBytes)
    {
        std::string out;
        DumpToHexString(pData, size, out, maxBytes, "(...)");
        return out;
    }

    void DumpToHexString(const std::vector<unsigned char>& data, std::string& out)
    {
        out.clear();
        // data() of an empty vector may be null, which the pointer overload's assertion would
        // refuse.
        if (!data.empty())
        {
            DumpToHexString(data.data(), data.size(), out, 0, std::string());
        }
    }

    std::string DumpToHexString(const std::vector<unsigned char>& data)
    {
        std::string out;
        DumpToHexString(data, out);
        return out;
    }

    bool StringToInt(const char* s, int& value)
    {
        value = 0;
        const ParsedInt parsed = ParseDecimal(s);
        if (parsed.status != ParseStatus::Ok)
        {
            value = static_cast<int>(parsed.magnitude);
            return false;
        }
        value = static_cast<int>(ApplySign(parsed));
        return true;
    }

    bool StringToInt(const std::string& s, int& value)
    {
        return StringToInt(s.c_str(), value);
    }

    bool StringToInt(const std::string& s, unsigned int& value, bool allowNegative)
    {
        const ParsedInt parsed = ParseDecimal(s.c_str());
        // "-0" passes even without allowNegative, as its value is 0. The parser's signed limit
        // applies here too, so "2147483648" is refused.
        if (parsed.status != ParseStatus::Ok || (parsed.negative && parsed.magnitude != 0 && !allowNegative))
        {
            return false;
        }
        value = ApplySign(parsed);
        return true;
    }

    int HexCharToInt(char c)
    {
        if (c >= '0' && c <= '9')
        {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f')
        {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F')
        {
            return c - 'A' + 10;
        }
        return -1;
    }

    bool HexStringToInt(const char* s, unsigned int& value, bool needPrefix, int digits)
    {
        if (s == nullptr || *s == '\0')
        {
            return false;
        }
        if (needPrefix)
        {
            // The order keeps the reads within the text: s[1] is read only after a '0', s[2] only
            // after the 'x'.
            if (s[0] != '0' || s[1] != 'x' || s[2] == '\0')
            {
                return false;
            }
            s += 2;
        }
        value = 0;
        int count = 0;
        for (; *s != '\0'; ++s)
        {
            // Eight digits fill the 32 bits; a ninth would push the first one out.
            if (count == 8)
            {
                return false;
            }
            const int digit = HexCharToInt(*s);
            if (digit < 0)
            {
                return false;
            }
            value = (value << 4) + static_cast<unsigned int>(digit);
            ++count;
            // With digits = 2, "1fzz" returns here with 31 and the 'z' is never looked at.
            if (digits > 0 && count == digits)
            {
                return true;
            }
        }
        // The text ended first: fine when no count was asked for, a failure when digits were still
        // due.
        return digits <= 0;
    }

    bool HexStringToInt(const std::string& s, unsigned int& value, bool needPrefix)
    {
        return HexStringToInt(s.c_str(), value, needPrefix, 0);
    }

    std::vector<Platform::byte> HexDumpToVector(const std::string& s)
    {
        std::vector<Platform::byte> res;
        res.reserve(s.size() / 3 + 1);
        std::size_t pos = 0;
        while (pos < s.size())
        {
            const std::string subs = s.substr(pos, 2);
            RUV_ASSERT(subs.size() == 2);
            unsigned int val = 0;
            RUV_ASSERT(HexStringToInt(subs, val, false));
            res.push_back(static_cast<Platform::byte>(val));
            pos += 2;
            // The text may end after a pair or after the space that follows it; in the second case
            // the loop condition ends the loop.
            if (pos == s.size())
            {
                break;
            }
            RUV_ASSERT(pos < s.size());
            RUV_ASSERT(s.at(pos) == ' ');
            ++pos;
        }
        return res;
    }
}  // namespace Utils
