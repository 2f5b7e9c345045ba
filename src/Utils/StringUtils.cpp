#include "Utils/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale>
#include <vector>

#include <QString>
#include <QTextCodec>
#include <QVector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtilsTempl.h"

// Self-test check: on failure the message is the checked expression as written.
#define STRING_UTILS_TUT_CHECK(cond) \
    ((cond) ? true : ::RUV::DoException<::RUV::TutException>(::RUV::ToWide(#cond), RUV_LOCATION))

namespace Utils
{
    namespace
    {
        template <class T>
        T CutStr(T s, std::size_t size, const T& ending)
        {
            if (s.size() <= size)
            {
                return s;
            }
            RUV_ASSERT(ending.size() < size);
            s.resize(size - ending.size());
            s += ending;
            return s;
        }

        bool IsBlank(wchar_t c)
        {
            return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r';
        }

        template <class T, class TPred>
        T TrimIf(const T& s, TPred isTrimmed)
        {
            typename T::size_type begin = 0;
            typename T::size_type end = s.size();
            while (begin < end && isTrimmed(s[begin]))
            {
                ++begin;
            }
            while (end > begin && isTrimmed(s[end - 1]))
            {
                --end;
            }
            return s.substr(begin, end - begin);
        }

        template <class T>
        T TrimBlanksT(const T& s)
        {
            return TrimIf(s, [](typename T::value_type c) { return IsBlank(static_cast<wchar_t>(c)); });
        }

        template <class T>
        T TrimStrT(const T& s)
        {
            const std::locale loc;
            return TrimIf(s, [&loc](typename T::value_type c) { return std::isspace(c, loc); });
        }

        // Upper-cases with the ctype facet of the global locale.
        template <class TChar>
        class NoCaseEqual
        {
        public:
            NoCaseEqual() : m_ctype(std::use_facet<std::ctype<TChar>>(m_locale)) {}

            bool operator()(TChar a, TChar b) const { return m_ctype.toupper(a) == m_ctype.toupper(b); }

        private:
            std::locale m_locale;
            const std::ctype<TChar>& m_ctype;
        };

        // Whether a.substr(pos, b.size()) equals b without case; a has at least pos + b.size() chars.
        template <class T>
        bool EqualNoCaseAt(const T& a, typename T::size_type pos, const T& b,
                           const NoCaseEqual<typename T::value_type>& eq)
        {
            for (typename T::size_type i = 0; i < b.size(); ++i)
            {
                if (!eq(a[pos + i], b[i]))
                {
                    return false;
                }
            }
            return true;
        }

        template <class T>
        bool EqualNoCaseT(const T& a, const T& b)
        {
            return a.size() == b.size() && EqualNoCaseAt(a, 0, b, NoCaseEqual<typename T::value_type>());
        }

        template <class T>
        bool ContainsNoCaseT(const T& s, const T& part)
        {
            if (part.size() > s.size())
            {
                return false;
            }
            const NoCaseEqual<typename T::value_type> eq;
            for (typename T::size_type pos = 0; pos + part.size() <= s.size(); ++pos)
            {
                if (EqualNoCaseAt(s, pos, part, eq))
                {
                    return true;
                }
            }
            return false;
        }

        template <class T>
        bool StartedWithNoCaseT(const T& s, const T& prefix)
        {
            return s.size() >= prefix.size() && EqualNoCaseAt(s, 0, prefix, NoCaseEqual<typename T::value_type>());
        }

        template <class T>
        bool FinishedWithNoCaseT(const T& s, const T& suffix)
        {
            return s.size() >= suffix.size() &&
                   EqualNoCaseAt(s, s.size() - suffix.size(), suffix, NoCaseEqual<typename T::value_type>());
        }

        template <class T>
        bool StringStartWithT(const T& s, const T& prefix)
        {
            return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
        }

        template <class T>
        void ClearLastCharIfT(T& s, typename T::value_type c)
        {
            if (!s.empty() && s.back() == c)
            {
                s.pop_back();
            }
        }

        template <class T>
        T GetDigitsOnlyT(const T& s)
        {
            T res;
            for (const auto c : s)
            {
                if (c >= '0' && c <= '9')
                {
                    res.push_back(c);
                }
            }
            return res;
        }

        // Shifts the ASCII letters from..to by `delta`; true when no byte has its high bit set.
        bool ChangeAsciiCase(const std::string& in, std::string& out, char from, char to, int delta)
        {
            bool ascii = true;
            for (std::size_t i = 0; i < in.size(); ++i)
            {
                const char c = in[i];
                if (static_cast<unsigned char>(c) & 0x80)
                {
                    ascii = false;
                }
                out[i] = (c >= from && c <= to) ? static_cast<char>(c + delta) : c;
            }
            return ascii;
        }

        template <class TFn>
        bool AllBytes(const std::string& s, TFn pred)
        {
            for (const char c : s)
            {
                if (!pred(static_cast<unsigned char>(c)))
                {
                    return false;
                }
            }
            return true;
        }

        std::wstring QStringToWstring(const QString& s)
        {
            const QVector<uint> ucs4 = s.toUcs4();
            return std::wstring(ucs4.begin(), ucs4.end());
        }

        bool IsValidCodePoint(wchar_t c)
        {
            return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }

        // Qt would join two surrogate halves stored as separate UTF-32 units into one character
        // and encode a lone one as '?'; both are U+FFFD here, like any invalid code point.
        QString WstringToQString(const std::wstring& s)
        {
            static_assert(sizeof(wchar_t) == sizeof(uint), "wide text is UTF-32");
            if (std::all_of(s.begin(), s.end(), IsValidCodePoint))
            {
                return QString::fromUcs4(reinterpret_cast<const uint*>(s.data()), static_cast<int>(s.size()));
            }
            std::wstring valid(s);
            std::replace_if(valid.begin(), valid.end(), [](wchar_t c) { return !IsValidCodePoint(c); }, L'\uFFFD');
            return QString::fromUcs4(reinterpret_cast<const uint*>(valid.data()), static_cast<int>(valid.size()));
        }

        // Straight to UTF-8, each invalid code point (a surrogate, a value above U+10FFFF or a
        // negative one) as U+FFFD: what the way through QString gives, without its two copies.
        std::size_t Utf8Length(const std::wstring& s)
        {
            static_assert(sizeof(wchar_t) == sizeof(std::uint32_t), "wide text is UTF-32");
            std::size_t size = 0;
            for (const wchar_t ch : s)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(ch);
                size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp < 0x10000 || cp > 0x10FFFF) ? 3 : 4;
            }
            return size;
        }

        char* EncodeUtf8(const std::wstring& s, char* p)
        {
            for (const wchar_t ch : s)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(ch);
                if (cp < 0x80)
                {
                    *p++ = static_cast<char>(cp);
                    continue;
                }
                p += PutUtf8(cp, p);
            }
            return p;
        }

        bool IsUtf8Tail(unsigned char c)
        {
            return (c & 0xC0) == 0x80;
        }

        // Decodes text that is well-formed UTF-8 without a byte-order mark and without
        // noncharacters; false (out unspecified) for anything else, which is left to Qt's decoder
        // and its own way with malformed bytes. Well-formed text decodes the same either way.
        bool DecodeStrictUtf8(const char* p, const char* const end, std::wstring& out)
        {
            if (end - p >= 3 && p[0] == '\xEF' && p[1] == '\xBB' && p[2] == '\xBF')
            {
                return false;
            }
            out.resize(static_cast<std::size_t>(end - p));
            wchar_t* w = &out[0];
            while (p < end)
            {
                if (static_cast<unsigned char>(*p) < 0x80)
                {
                    *w++ = static_cast<wchar_t>(*p++);
                    continue;
                }
                const std::int32_t cp = TakeStrictUtf8(p, end);
                if (cp < 0)
                {
                    return false;
                }
                *w++ = static_cast<wchar_t>(cp);
            }
            out.resize(static_cast<std::size_t>(w - out.data()));
            return true;
        }

        std::wstring DecodeUtf8(const char* p, std::size_t size)
        {
            std::wstring out;
            if (DecodeStrictUtf8(p, p + size, out))
            {
                return out;
            }
            return QStringToWstring(QString::fromUtf8(p, static_cast<int>(size)));
        }

        bool IsAsciiDigit(char c)
        {
            return c >= '0' && c <= '9';
        }

        // strtod of the C locale whatever the process's C locale is (Qt applications install the
        // user's locale, whose decimal point may be ',').
        double CLocaleStrtod(const std::string& text)
        {
            static const locale_t c_cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
            return strtod_l(text.c_str(), nullptr, c_cLocale);
        }

        // The number at the start of a trimmed text in the form [sign] digits [('.'|',') digits]
        // [exponent]; digits may be missing on one side of the separator. 0 when there is none.
        double ReadLeadingNumber(const std::string& text)
        {
            std::string number;
            std::size_t pos = 0;
            if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
            {
                number += text[pos];
                ++pos;
            }
            bool hasDigits = false;
            for (; pos < text.size() && IsAsciiDigit(text[pos]); ++pos)
            {
                number += text[pos];
                hasDigits = true;
            }
            if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && IsAsciiDigit(text[pos + 1]))
            {
                number += '.';
                for (++pos; pos < text.size() && IsAsciiDigit(text[pos]); ++pos)
                {
                    number += text[pos];
                }
                hasDigits = true;
            }
            if (!hasDigits)
            {
                return 0.0;
            }
            if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E'))
            {
                std::size_t expPos = pos + 1;
                if (expPos < text.size() && (text[expPos] == '-' || text[expPos] == '+'))
                {
                    ++expPos;
                }
                if (expPos < text.size() && IsAsciiDigit(text[expPos]))
                {
                    // strtod stops by itself at the end of the exponent digits.
                    number.append(text, pos, std::string::npos);
                }
            }
            return CLocaleStrtod(number);
        }
    }  // namespace

    std::string PadLeft(const std::string& s, int width, char fill)
    {
        std::string out;
        PadString(s, width, true, fill, out);
        return out;
    }

    std::wstring PadLeft(const std::wstring& s, int width, char fill)
    {
        std::wstring out;
        PadString(s, width, true, fill, out);
        return out;
    }

    std::string PadRight(const std::string& s, int width, char fill)
    {
        std::string out;
        PadString(s, width, false, fill, out);
        return out;
    }

    std::wstring PadRight(const std::wstring& s, int width, char fill)
    {
        std::wstring out;
        PadString(s, width, false, fill, out);
        return out;
    }

    std::string TrimBlanks(const std::string& s)
    {
        return TrimBlanksT(s);
    }

    std::wstring TrimBlanks(const std::wstring& s)
    {
        return TrimBlanksT(s);
    }

    std::string TrimStr(const std::string& s)
    {
        return TrimStrT(s);
    }

    std::wstring TrimStr(const std::wstring& s)
    {
        return TrimStrT(s);
    }

    bool StringUpCase(const std::string& in, std::string& out)
    {
        RUV_ASSERT(in.size() == out.size());
        return ChangeAsciiCase(in, out, 'a', 'z', -32);
    }

    bool StringLowerCase(const std::string& in, std::string& out)
    {
        RUV_ASSERT(in.size() == out.size());
        return ChangeAsciiCase(in, out, 'A', 'Z', 32);
    }

    std::string StringUpCase(const std::string& s, bool* ok)
    {
        std::string out(s.size(), '\0');
        const bool res = StringUpCase(s, out);
        if (ok)
        {
            *ok = res;
        }
        return out;
    }

    std::string StringLowerCase(const std::string& s, bool* ok)
    {
        std::string out(s.size(), '\0');
        const bool res = StringLowerCase(s, out);
        if (ok)
        {
            *ok = res;
        }
        return out;
    }

    std::wstring StringUpCase(const std::wstring& s)
    {
        std::wstring out(s);
        for (wchar_t& c : out)
        {
            c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
        }
        return out;
    }

    std::wstring StringLowerCase(const std::wstring& s)
    {
        std::wstring out(s);
        for (wchar_t& c : out)
        {
            c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
        }
        return out;
    }

    bool StringStartWith(const std::string& s, const std::string& prefix)
    {
        return StringStartWithT(s, prefix);
    }

    bool StringStartWith(const std::wstring& s, const std::wstring& prefix)
    {
        return StringStartWithT(s, prefix);
    }

    bool StringEqualNoCase(const std::string& a, const std::string& b)
    {
        return EqualNoCaseT(a, b);
    }

    bool StringEqualNoCase(const std::wstring& a, const std::wstring& b)
    {
        return EqualNoCaseT(a, b);
    }

    bool StringContainsNoCase(const std::string& s, const std::string& part)
    {
        return ContainsNoCaseT(s, part);
    }

    bool StringContainsNoCase(const std::wstring& s, const std::wstring& part)
    {
        return ContainsNoCaseT(s, part);
    }

    bool StartedWithNoCase(const std::string& s, const std::string& prefix)
    {
        return StartedWithNoCaseT(s, prefix);
    }

    bool StartedWithNoCase(const std::wstring& s, const std::wstring& prefix)
    {
        return StartedWithNoCaseT(s, prefix);
    }

    bool FinishedWithNoCase(const std::string& s, const std::string& suffix)
    {
        return FinishedWithNoCaseT(s, suffix);
    }

    bool FinishedWithNoCase(const std::wstring& s, const std::wstring& suffix)
    {
        return FinishedWithNoCaseT(s, suffix);
    }

    std::wstring Utf8ToWstring(const std::string& s)
    {
        return DecodeUtf8(s.data(), s.size());
    }

    std::string WstringToUtf8(const std::wstring& s)
    {
        std::string out(Utf8Length(s), '\0');
        EncodeUtf8(s, &out[0]);
        return out;
    }

    ByteArray WstringToUtf8Bytes(const std::wstring& s)
    {
        const std::size_t size = Utf8Length(s);
        ByteArray out(size);
        if (size > 0)
        {
            EncodeUtf8(s, reinterpret_cast<char*>(out.GetData()));
        }
        out.Resize(size);
        return out;
    }

    std::wstring Utf8BytesToWstring(const ByteArray& bytes)
    {
        if (bytes.IsEmpty())
        {
            return std::wstring();
        }
        return DecodeUtf8(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
    }

    std::int32_t TakeStrictUtf8(const char*& from, const char* const end)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
        const unsigned char* const stop = reinterpret_cast<const unsigned char*>(end);
        if (p >= stop)
        {
            return -1;
        }
        const unsigned char c = *p;
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (c < 0x80)
        {
            cp = c;
            length = 1;
        }
        else if (c >= 0xC2 && c <= 0xDF)
        {
            if (stop - p < 2 || !IsUtf8Tail(p[1]))
            {
                return -1;
            }
            cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            length = 2;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            if (stop - p < 3 || !IsUtf8Tail(p[1]) || !IsUtf8Tail(p[2]))
            {
                return -1;
            }
            cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            // Overlong forms and surrogates.
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
            {
                return -1;
            }
            length = 3;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            if (stop - p < 4 || !IsUtf8Tail(p[1]) || !IsUtf8Tail(p[2]) || !IsUtf8Tail(p[3]))
            {
                return -1;
            }
            cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
            if (cp < 0x10000 || cp > 0x10FFFF)
            {
                return -1;
            }
            length = 4;
        }
        else
        {
            return -1;
        }
        if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFEu) == 0xFFFEu)
        {
            return -1;
        }
        from += length;
        return static_cast<std::int32_t>(cp);
    }

    std::size_t PutUtf8(std::uint32_t cp, char* p)
    {
        if (cp < 0x80)
        {
            *p = static_cast<char>(cp);
            return 1;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        {
            cp = 0xFFFD;
        }
        if (cp < 0x800)
        {
            p[0] = static_cast<char>(0xC0 | (cp >> 6));
            p[1] = static_cast<char>(0x80 | (cp & 0x3F));
            return 2;
        }
        if (cp < 0x10000)
        {
            p[0] = static_cast<char>(0xE0 | (cp >> 12));
            p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            p[2] = static_cast<char>(0x80 | (cp & 0x3F));
            return 3;
        }
        p[0] = static_cast<char>(0xF0 | (cp >> 18));
        p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        p[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }

    // RUV::ToWide is this very conversion, so the assertions here pass wide literals: a failure
    // must not recurse into itself.
    std::wstring LocaleStringToUnicode(const std::string& s)
    {
        if (s.empty())
        {
            return std::wstring();
        }
        QTextCodec* pC = QTextCodec::codecForLocale();
        if (pC == 0)
        {
            RUV::DoAssert(L"pC != 0", RUV_LOCATION, true);
            return std::wstring();
        }
        return QStringToWstring(pC->toUnicode(s.data(), static_cast<int>(s.size())));
    }

    std::string UnicodeToLocaleString(const std::wstring& s)
    {
        if (s.empty())
        {
            return std::string();
        }
        QTextCodec* pC = QTextCodec::codecForLocale();
        if (pC == 0)
        {
            RUV::DoAssert(L"pC != 0", RUV_LOCATION, true);
            return std::string();
        }
        // No bytes is a valid result: Qt's codecs drop U+FEFF (a leading one, or every one), so a text
        // made only of byte-order marks, which may come from outside, encodes to nothing.
        const QByteArray res = pC->fromUnicode(WstringToQString(s));
        return std::string(res.constData(), static_cast<std::size_t>(res.size()));
    }

    std::string ByteArrayToString(const ByteArray& ba)
    {
        ba.AssertIsNotNull();
        return std::string(reinterpret_cast<const char*>(ba.GetConstData()), ba.Size());
    }

    std::wstring ByteArrayToWString(const ByteArray& ba)
    {
        ba.AssertIsNotNull();
        std::wstring res(ba.Size() / sizeof(wchar_t), L'\0');
        std::memcpy(&res[0], ba.GetConstData(), res.size() * sizeof(wchar_t));
        return res;
    }

    ByteArray WstringToByteArray(const std::wstring& s)
    {
        return ByteArray(s.data(), s.size() * sizeof(wchar_t));
    }

    std::string CutString(std::string s, std::size_t size, const std::string& ending)
    {
        return CutStr(std::move(s), size, ending);
    }

    std::wstring CutString(std::wstring s, std::size_t size, const std::wstring& ending)
    {
        return CutStr(std::move(s), size, ending);
    }

    std::wstring QuoteString(const std::wstring& s, std::wstring quote)
    {
        return quote + s + quote;
    }

    void ClearLastCharIf(std::string& s, char c)
    {
        ClearLastCharIfT(s, c);
    }

    void ClearLastCharIf(std::wstring& s, wchar_t c)
    {
        ClearLastCharIfT(s, c);
    }

    bool IsDigitsOnly(const std::string& s)
    {
        return AllBytes(s, [](unsigned char c) { return std::isdigit(c) != 0; });
    }

    bool IsAlphabeticOnly(const std::string& s)
    {
        return AllBytes(s, [](unsigned char c) { return std::isalpha(c) != 0; });
    }

    bool IsAlphanumericOnly(const std::string& s)
    {
        return AllBytes(s, [](unsigned char c) { return std::isalnum(c) != 0; });
    }

    std::string GetDigitsOnly(const std::string& s)
    {
        return GetDigitsOnlyT(s);
    }

    std::wstring GetDigitsOnly(const std::wstring& s)
    {
        return GetDigitsOnlyT(s);
    }

    double StringToDouble(const std::string& s)
    {
        const std::string text = TrimStr(s);
        if (text.empty())
        {
            return 0.0;
        }
        if (std::all_of(text.begin(), text.end(), IsAsciiDigit))
        {
            return LexicalCast<double>(text);
        }
        return ReadLeadingNumber(text);
    }

    double StringToDouble(const std::wstring& s)
    {
        std::string narrow;
        narrow.reserve(s.size());
        for (const wchar_t c : s)
        {
            // DEL stands for any non-ASCII character: neither blank, digit, sign nor separator.
            narrow += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '\x7f';
        }
        return StringToDouble(narrow);
    }

    std::vector<std::wstring> SplitToVec(const std::wstring& str, const std::wstring& delim, bool keepEmpty)
    {
        std::vector<std::wstring> res;
        Split(res, str, delim, keepEmpty);
        return res;
    }

    void StringCaseConvTest()
    {
        bool ok = false;
        STRING_UTILS_TUT_CHECK(StringUpCase("~1@ DooM", &ok) == "~1@ DOOM");
        STRING_UTILS_TUT_CHECK(ok);
        STRING_UTILS_TUT_CHECK(StringLowerCase("~1@ DooM", &ok) == "~1@ doom");
        STRING_UTILS_TUT_CHECK(ok);
        // The middle word is Cyrillic in Windows-1251: bytes above 127 stay and clear the flag.
        STRING_UTILS_TUT_CHECK(StringUpCase("abc \xcf\xf0\xe8\xe2 efgh", &ok) == "ABC \xcf\xf0\xe8\xe2 EFGH");
        STRING_UTILS_TUT_CHECK(!ok);
        STRING_UTILS_TUT_CHECK(StringLowerCase("ABC \xcf\xf0\xe8\xe2 EFGH", &ok) == "abc \xcf\xf0\xe8\xe2 efgh");
        STRING_UTILS_TUT_CHECK(!ok);
    }

    void SplitTest()
    {
        {
            std::vector<std::string> parts;
            STRING_UTILS_TUT_CHECK(Split(parts, std::string("mother north "), std::string(" "), false) == 2);
            STRING_UTILS_TUT_CHECK(parts == std::vector<std::string>({"mother", "north"}));
        }
        {
            std::vector<std::wstring> parts;
            STRING_UTILS_TUT_CHECK(Split(parts, std::wstring(L"<>mother<><>north<>"), std::wstring(L"<>"), true) == 5);
            STRING_UTILS_TUT_CHECK(parts == std::vector<std::wstring>({L"", L"mother", L"", L"north", L""}));
        }
    }
}  // namespace Utils
