#pragma once

// The string toolbox. Narrow text is bytes: UTF-8 where a function says so, otherwise in the code
// page of the system locale. Wide text is UTF-32 (one code point per wchar_t). No function keeps
// state; the locale-dependent ones read the process-wide Qt locale codec, C locale or global
// std::locale, as noted per function.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{
    class ByteArray;

    // `out` becomes `src`, then `width - size` copies of `fill` go in front (`left`) or at the end
    // when that number is positive. Nothing is ever cut. `src` and `out` may be the same string.
    // For wide text `fill` is widened as a signed byte, so only ASCII fill characters are meaningful.
    template <class T>
    void PadString(const T& src, int width, bool left, char fill, T& out)
    {
        out = src;
        const int count = width - static_cast<int>(src.size());
        if (count > 0)
        {
            const auto ch = static_cast<typename T::value_type>(static_cast<signed char>(fill));
            out.insert(left ? out.begin() : out.end(), static_cast<std::size_t>(count), ch);
        }
    }

    std::string PadLeft(const std::string& s, int width, char fill);
    std::wstring PadLeft(const std::wstring& s, int width, char fill);
    std::string PadRight(const std::string& s, int width, char fill);
    std::wstring PadRight(const std::wstring& s, int width, char fill);

    // Strips exactly space, tab, line feed and carriage return from both ends.
    std::string TrimBlanks(const std::string& s);
    std::wstring TrimBlanks(const std::wstring& s);

    // Strips what the global std::locale classifies as space (the classic locale here: also
    // vertical tab and form feed) from both ends.
    std::string TrimStr(const std::string& s);
    std::wstring TrimStr(const std::wstring& s);

    // Narrow case changes touch ASCII letters only, whatever the locale. The result flag is true
    // when no byte has its high bit set. The two-string forms write into an `out` of the same size
    // as `in` (a hard assertion otherwise).
    bool StringUpCase(const std::string& in, std::string& out);
    bool StringLowerCase(const std::string& in, std::string& out);
    std::string StringUpCase(const std::string& s, bool* ok = nullptr);
    std::string StringLowerCase(const std::string& s, bool* ok = nullptr);

    // Wide case changes go through towupper / towlower: the C locale decides.
    std::wstring StringUpCase(const std::wstring& s);
    std::wstring StringLowerCase(const std::wstring& s);

    // Exact prefix test; an empty prefix always matches.
    bool StringStartWith(const std::string& s, const std::string& prefix);
    bool StringStartWith(const std::wstring& s, const std::wstring& prefix);

    // Comparisons without case upper-case both sides with the ctype facet of the global
    // std::locale (ASCII letters only in the classic locale).
    bool StringEqualNoCase(const std::string& a, const std::string& b);
    bool StringEqualNoCase(const std::wstring& a, const std::wstring& b);
    bool StringContainsNoCase(const std::string& s, const std::string& part);
    bool StringContainsNoCase(const std::wstring& s, const std::wstring& part);
    bool StartedWithNoCase(const std::string& s, const std::string& prefix);
    bool StartedWithNoCase(const std::wstring& s, const std::wstring& prefix);
    bool FinishedWithNoCase(const std::string& s, const std::string& suffix);
    bool FinishedWithNoCase(const std::wstring& s, const std::wstring& suffix);

    // Conversions through Qt codecs. They never fail: undecodable or unrepresentable input becomes
    // the codec's replacement (U+FFFD for malformed UTF-8, code points above U+10FFFF and lone
    // surrogates). Embedded zero characters are kept.
    std::wstring Utf8ToWstring(const std::string& s);
    std::string WstringToUtf8(const std::wstring& s);
    // Wide text straight into UTF-8 bytes, as WstringToUtf8 writes them.
    ByteArray WstringToUtf8Bytes(const std::wstring& s);
    // UTF-8 bytes as Utf8ToWstring reads them.
    std::wstring Utf8BytesToWstring(const ByteArray& bytes);

    // One code point of well-formed UTF-8 at p (p is moved past it), or -1 with p unchanged where
    // the bytes are not: a bad or cut sequence, an overlong form, a surrogate, a value above
    // U+10FFFF or a noncharacter. Utf8ToWstring decodes such text itself; anything else (and a
    // text that opens with a byte-order mark) it leaves to Qt's decoder and its own way with it.
    std::int32_t TakeStrictUtf8(const char*& p, const char* end);
    // Appends the UTF-8 form of a code point as WstringToUtf8 writes it (U+FFFD for a surrogate,
    // a value above U+10FFFF or a negative one) and returns the bytes written, 1 to 4.
    std::size_t PutUtf8(std::uint32_t codePoint, char* out);
    std::wstring LocaleStringToUnicode(const std::string& s);
    std::string UnicodeToLocaleString(const std::wstring& s);

    // Byte arrays and text. The array must not be null (hard assertion). The wide forms use the raw
    // 32-bit characters in native byte order; a trailing remainder of 1 to 3 bytes is ignored.
    std::string ByteArrayToString(const ByteArray& ba);
    std::wstring ByteArrayToWString(const ByteArray& ba);
    ByteArray WstringToByteArray(const std::wstring& s);

    // `s` when it has at most `size` characters; otherwise its head followed by `ending`, exactly
    // `size` characters in all. `ending` must be shorter than `size` (hard assertion).
    std::string CutString(std::string s, std::size_t size, const std::string& ending);
    std::wstring CutString(std::wstring s, std::size_t size, const std::wstring& ending);

    std::wstring QuoteString(const std::wstring& s, std::wstring quote);

    // Removes one last character when it equals `c`.
    void ClearLastCharIf(std::string& s, char c);
    void ClearLastCharIf(std::wstring& s, wchar_t c);

    // Byte classes of the C library in the process's C locale; true for an empty text.
    bool IsDigitsOnly(const std::string& s);
    bool IsAlphabeticOnly(const std::string& s);
    bool IsAlphanumericOnly(const std::string& s);

    // The characters '0' to '9' of the text, in order.
    std::string GetDigitsOnly(const std::string& s);
    std::wstring GetDigitsOnly(const std::wstring& s);

    // Reads a decimal number written with either '.' or ',' as the decimal separator, after
    // trimming as TrimStr does: an optional sign, digits, an optional separator with digits and an
    // optional exponent. Reading stops at the first character that does not fit ("3 apples" is 3,
    // "12 345" is 12); a text without a number, or an empty one, gives 0. The result does not depend
    // on the C locale. A text of digits only is read by LexicalCast and throws BadLexicalCast when it
    // does not convert.
    double StringToDouble(const std::string& s);
    // Wide characters outside ASCII never count as digits or separators.
    double StringToDouble(const std::wstring& s);

    // Self-tests; throw RUV::TutException naming the first failed check.
    void StringCaseConvTest();
    void SplitTest();
}  // namespace Utils
