#include "Utils/JsonReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <locale.h>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Utils
{
    JsonFixUtf16HookFn g_jsonFixUtf16Hook = nullptr;

    namespace
    {
        template <class Ch>
        unsigned HexDigit(Ch c)
        {
            if (c >= '0' && c <= '9')
            {
                return static_cast<unsigned>(c - '0');
            }
            if (c >= 'a' && c <= 'f')
            {
                return static_cast<unsigned>(c - 'a' + 10);
            }
            if (c >= 'A' && c <= 'F')
            {
                return static_cast<unsigned>(c - 'A' + 10);
            }
            return 0;
        }

        template <class Ch>
        bool IsDigit(Ch c)
        {
            return c >= '0' && c <= '9';
        }

        // The blanks of the classic locale; other Unicode spaces are not blanks here, whatever the
        // process locale says.
        template <class Ch>
        bool IsBlank(Ch c)
        {
            return c == ' ' || (c >= '\t' && c <= '\r');
        }

        // Classic-locale conversion, so a ',' locale (Qt installs the user's) cannot change a number.
        double ToDouble(const char* text)
        {
            static const locale_t c_cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
            return strtod_l(text, nullptr, c_cLocale);
        }

        // How many units one character takes: always 1 in wide text; in UTF-8 the length its lead
        // byte announces, cut to what is left (a stray tail byte counts as one), so that whatever
        // the bytes are, a character never reaches past end.
        inline std::size_t CharUnits(const wchar_t*, const wchar_t*) { return 1; }
        inline std::size_t CharUnits(const char* p, const char* end)
        {
            const unsigned char c = static_cast<unsigned char>(*p);
            const std::size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            return std::min<std::size_t>(length, static_cast<std::size_t>(end - p));
        }

        // Whether [p, end) holds at least n characters.
        template <class Ch>
        bool HasChars(const Ch* p, const Ch* end, std::size_t n)
        {
            for (; n > 0; --n)
            {
                if (p >= end)
                {
                    return false;
                }
                p += CharUnits(p, end);
            }
            return true;
        }

        // The first quote or backslash in [p, end), else end. Sixteen bytes or four characters at a
        // time with SSE2 (always there on x86-64): the string scan is most of the reading time of a
        // message. In UTF-8 neither byte occurs inside a character of more than one byte.
        const wchar_t* FindQuoteOrBackslash(const wchar_t* p, const wchar_t* end)
        {
#if defined(__SSE2__)
            static_assert(sizeof(wchar_t) == 4, "four characters per 128-bit load");
            const __m128i quote = _mm_set1_epi32(L'"');
            const __m128i backslash = _mm_set1_epi32(L'\\');
            while (end - p >= 4)
            {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const int mask = _mm_movemask_epi8(
                    _mm_or_si128(_mm_cmpeq_epi32(chunk, quote), _mm_cmpeq_epi32(chunk, backslash)));
                if (mask != 0)
                {
                    return p + __builtin_ctz(static_cast<unsigned>(mask)) / 4;
                }
                p += 4;
            }
#endif
            while (p < end && *p != L'"' && *p != L'\\')
            {
                ++p;
            }
            return p;
        }

        const char* FindQuoteOrBackslash(const char* p, const char* end)
        {
#if defined(__SSE2__)
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            while (end - p >= 16)
            {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const int mask =
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
                if (mask != 0)
                {
                    return p + __builtin_ctz(static_cast<unsigned>(mask));
                }
                p += 16;
            }
#endif
            while (p < end && *p != '"' && *p != '\\')
            {
                ++p;
            }
            return p;
        }

        // Copies the characters from `from` up to the first backslash (and with stopAtQuote, the
        // first quote), or up to end, to `to` and returns their count; `from` is left on the
        // character that stopped the copy. May write up to one load's worth of units beyond the
        // count, never beyond to + (end - from).
        template <bool stopAtQuote, class Ch>
        std::size_t CopyRun(const Ch*& from, const Ch* end, Ch* to)
        {
            const Ch* const start = from;
            const Ch* i = from;
#if defined(__SSE2__)
            constexpr std::ptrdiff_t c_perLoad = 16 / sizeof(Ch);
            const __m128i quote = sizeof(Ch) == 4 ? _mm_set1_epi32('"') : _mm_set1_epi8('"');
            const __m128i backslash = sizeof(Ch) == 4 ? _mm_set1_epi32('\\') : _mm_set1_epi8('\\');
            while (end - i >= c_perLoad)
            {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (i - start)), chunk);
                __m128i stops = sizeof(Ch) == 4 ? _mm_cmpeq_epi32(chunk, backslash) : _mm_cmpeq_epi8(chunk, backslash);
                if (stopAtQuote)
                {
                    stops = _mm_or_si128(stops, sizeof(Ch) == 4 ? _mm_cmpeq_epi32(chunk, quote)
                                                                : _mm_cmpeq_epi8(chunk, quote));
                }
                const int mask = _mm_movemask_epi8(stops);
                if (mask != 0)
                {
                    i += __builtin_ctz(static_cast<unsigned>(mask)) / sizeof(Ch);
                    from = i;
                    return static_cast<std::size_t>(i - start);
                }
                i += c_perLoad;
            }
#endif
            while (i < end && *i != '\\' && !(stopAtQuote && *i == '"'))
            {
                to[i - start] = *i;
                ++i;
            }
            from = i;
            return static_cast<std::size_t>(i - start);
        }

        // What each ASCII character after a backslash stands for when the escape is one of
        // \" \/ \\ \b \f \n \r \t; 0 for any other.
        struct ShortEscapes
        {
            wchar_t plain[128] = {};
            constexpr ShortEscapes()
            {
                plain['"'] = L'"';
                plain['/'] = L'/';
                plain['\\'] = L'\\';
                plain['b'] = L'\b';
                plain['f'] = L'\f';
                plain['n'] = L'\n';
                plain['r'] = L'\r';
                plain['t'] = L'\t';
            }
        };
        constexpr ShortEscapes c_shortEscapes;

        template <class Ch>
        wchar_t ShortEscape(Ch c)
        {
            const auto unit = static_cast<std::make_unsigned_t<Ch>>(c);
            return unit < 128 ? c_shortEscapes.plain[unit] : 0;
        }

        // A thread's buffer for strings with escapes, as long as the rest of the document, so that
        // a string is unescaped while its end is searched. Kept between documents up to
        // c_keptScratch characters. Busy while a reader uses it; a reader that finds it busy (a
        // read nested in a hook) takes a buffer of its own.
        constexpr std::size_t c_keptScratch = 64 * 1024;

        struct ThreadScratch
        {
            std::unique_ptr<wchar_t[]> data;
            std::size_t size = 0;
            bool busy = false;
        };

        class StringScratch
        {
        public:
            StringScratch() = default;
            ~StringScratch()
            {
                if (m_thread != nullptr)
                {
                    if (m_thread->size > c_keptScratch)
                    {
                        m_thread->data.reset();
                        m_thread->size = 0;
                    }
                    m_thread->busy = false;
                }
            }
            StringScratch(const StringScratch&) = delete;
            StringScratch& operator=(const StringScratch&) = delete;

            // Room for size characters.
            wchar_t* Get(std::size_t size)
            {
                if (m_thread == nullptr && m_own == nullptr)
                {
                    thread_local ThreadScratch t_scratch;
                    if (!t_scratch.busy)
                    {
                        t_scratch.busy = true;
                        m_thread = &t_scratch;
                    }
                }
                std::unique_ptr<wchar_t[]>& data = m_thread != nullptr ? m_thread->data : m_own;
                std::size_t& capacity = m_thread != nullptr ? m_thread->size : m_ownSize;
                if (capacity < size)
                {
                    data.reset();
                    data.reset(new wchar_t[size]);
                    capacity = size;
                }
                return data.get();
            }

        private:
            ThreadScratch* m_thread = nullptr;
            std::unique_ptr<wchar_t[]> m_own;
            std::size_t m_ownSize = 0;
        };

        // One escape of UTF-8 text, as JsonAppendEscChar reads the same escape of wide text: `it` on
        // the character after the backslash; what the escape stands for is appended to `out` as
        // wide characters, and `it` is left on the last byte it used. Characters are taken whole,
        // so a multi-byte character takes the place one wide character takes there.
        void AppendEscapeUtf8(std::wstring& out, const char*& it, const char* end)
        {
            switch (*it)
            {
            case 'x':
                if (HasChars(it, end, 3))
                {
                    const char* const high = it + 1;
                    const char* const low = high + CharUnits(high, end);
                    out += static_cast<wchar_t>(HexDigit(*high) * 16 + HexDigit(*low));
                    it = low + CharUnits(low, end) - 1;
                }
                return;
            case 'u':
            {
                const JsonFixUtf16HookFn hook = g_jsonFixUtf16Hook;
                if (hook != nullptr)
                {
                    // The hook reads a run of \uXXXX escapes and the six units after it: it is
                    // shown that much, each byte as one wide unit (a byte of a multi-byte character
                    // as one that is no backslash, 'u' or digit, as the character would be).
                    const char* const first = it - 1;
                    std::size_t run = 0;
                    while (end - (first + run) >= 6 && first[run] == '\\' && first[run + 1] == 'u' &&
                           std::all_of(first + run + 2, first + run + 6, [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                           }))
                    {
                        run += 6;
                    }
                    const std::size_t shown = std::min<std::size_t>(run + 6, static_cast<std::size_t>(end - first));
                    std::wstring wide(shown, L'\0');
                    for (std::size_t i = 0; i < shown; ++i)
                    {
                        const unsigned char c = static_cast<unsigned char>(first[i]);
                        wide[i] = c < 0x80 ? static_cast<wchar_t>(c) : static_cast<wchar_t>(0xFFFD);
                    }
                    const std::size_t taken = hook(out, wide.data(), wide.data() + shown);
                    if (taken > 0)
                    {
                        RUV_ASSERT(taken >= 2 && taken <= shown);
                        it += taken - 2;
                        return;
                    }
                }
                if (HasChars(it, end, 5))
                {
                    unsigned code = 0;
                    const char* digit = it;
                    for (int i = 1; i <= 4; ++i)
                    {
                        digit += CharUnits(digit, end);
                        code = code * 16 + HexDigit(*digit);
                    }
                    out += static_cast<wchar_t>(code);
                    it = digit + CharUnits(digit, end) - 1;
                }
                return;
            }
            default:
            {
                const wchar_t plain = ShortEscape(*it);
                if (plain != 0)
                {
                    out += plain;
                }
                it += CharUnits(it, end) - 1;
                return;
            }
            }
        }

        // One escape of either text's units: `it` on the character after the backslash.
        inline void AppendEscape(std::wstring& out, const wchar_t*& it, const wchar_t* end)
        {
            JsonAppendEscChar(out, it, end);
        }
        inline void AppendEscape(std::wstring& out, const char*& it, const char* end)
        {
            AppendEscapeUtf8(out, it, end);
        }

        // The units of the text's form that what an escape stood for takes, and that form written
        // at `to`.
        inline std::size_t SpecialUnits(const std::wstring& special, const wchar_t*) { return special.size(); }
        inline std::size_t SpecialUnits(const std::wstring& special, const char*)
        {
            std::size_t length = 0;
            char units[4];
            for (const wchar_t c : special)
            {
                length += PutUtf8(static_cast<std::uint32_t>(c), units);
            }
            return length;
        }
        inline void PutSpecial(const std::wstring& special, wchar_t* to) { special.copy(to, special.size()); }
        inline void PutSpecial(const std::wstring& special, char* to)
        {
            for (const wchar_t c : special)
            {
                to += PutUtf8(static_cast<std::uint32_t>(c), to);
            }
        }

        // The text between the quotes with its escapes replaced, written to out (room for end - begin
        // units, never more needed: no escape gives more than it takes, the UTF-16 decoder neither,
        // nor the UTF-8 form of what an escape stands for, written as WstringToUtf8 would); the
        // units written.
        template <class Ch>
        std::size_t Unescape(const Ch* begin, const Ch* end, Ch* out)
        {
            std::size_t written = 0;
            std::wstring special;
            const Ch* i = begin;
            while (i < end)
            {
                // Runs between escapes are short in the usual text (JSON inside a string), so they
                // are copied inline rather than by a library search and copy per run. Writing ahead
                // of the count stays within the buffer: written never passes i - begin.
                written += CopyRun<false>(i, end, out + written);
                if (i == end)
                {
                    break;
                }
                if (i + 1 == end)
                {
                    out[written++] = '\\';
                    break;
                }
                ++i;
                const wchar_t plain = ShortEscape(*i);
                if (plain != 0)
                {
                    out[written++] = static_cast<Ch>(plain);
                }
                else
                {
                    special.clear();
                    AppendEscape(special, i, end);
                    const std::size_t length = SpecialUnits(special, out);
                    RUV_ASSERT(written + length <= static_cast<std::size_t>(i + 1 - begin));
                    PutSpecial(special, out + written);
                    written += length;
                }
                ++i;
            }
            return written;
        }

        // Reads wide text (Ch = wchar_t: strings as wide text) or UTF-8 (Ch = char: string values as
        // UTF-8 bytes, member names decoded). The rules are the same for both: only the units differ,
        // and in UTF-8 a character of several bytes is taken whole wherever one character is.
        template <class Ch>
        class Parser
        {
        public:
            Parser(const Ch* begin, const Ch* end) : m_begin(begin), m_end(end), m_p(begin) {}

            bool Run(JsonValue& value, JsonReadError* error)
            {
                SkipBlanks();
                const Result r = ParseValue(value);
                if (r == Result::NoMatch)
                {
                    Fail(m_p, "not a value");
                }
                if (r == Result::Ok)
                {
                    return true;
                }
                if (error != nullptr)
                {
                    FillError(*error);
                }
                return false;
            }

        private:
            enum class Result
            {
                Ok,
                NoMatch,  // no value starts here; nothing consumed
                Failed,   // a syntax error was recorded
            };

            Result Fail(const Ch* where, const char* reason)
            {
                m_errorPos = where;
                m_reason = reason;
                return Result::Failed;
            }

            void FillError(JsonReadError& error) const
            {
                error.reason = m_reason;
                int line = 1;
                int column = 1;
                for (const Ch* p = m_begin; p < m_errorPos; ++p)
                {
                    switch (*p)
                    {
                    case '\n':
                        ++line;
                        column = 1;
                        break;
                    case '\r':
                        if (p + 1 == m_end || p[1] != '\n')
                        {
                            ++line;
                            column = 1;
                        }
                        break;
                    case '\t':
                        column += 4 - (column - 1) % 4;
                        break;
                    default:
                        // Columns count characters: a UTF-8 character's tail bytes add none.
                        column += sizeof(Ch) == 1 && (static_cast<unsigned char>(*p) & 0xC0) == 0x80 ? 0 : 1;
                        break;
                    }
                }
                error.line = line;
                error.column = column;
            }

            // Blanks and comments; an unterminated block comment is not skipped (it then fails as
            // whatever token was expected at its "/").
            void SkipBlanks()
            {
                for (;;)
                {
                    while (m_p < m_end && IsBlank(*m_p))
                    {
                        ++m_p;
                    }
                    if (m_end - m_p < 2 || m_p[0] != '/')
                    {
                        return;
                    }
                    if (m_p[1] == '/')
                    {
                        m_p += 2;
                        while (m_p < m_end && *m_p != '\n' && *m_p != '\r')
                        {
                            ++m_p;
                        }
                    }
                    else if (m_p[1] == '*')
                    {
                        const Ch* q = m_p + 2;
                        while (m_end - q >= 2 && !(q[0] == '*' && q[1] == '/'))
                        {
                            ++q;
                        }
                        if (m_end - q < 2)
                        {
                            return;
                        }
                        m_p = q + 2;
                    }
                    else
                    {
                        return;
                    }
                }
            }

            bool Literal(const char* word, std::size_t length)
            {
                if (static_cast<std::size_t>(m_end - m_p) < length)
                {
                    return false;
                }
                for (std::size_t i = 0; i < length; ++i)
                {
                    if (m_p[i] != word[i])
                    {
                        return false;
                    }
                }
                m_p += length;
                return true;
            }

            Result ParseValue(JsonValue& value)
            {
                if (m_p == m_end)
                {
                    return Result::NoMatch;
                }
                switch (*m_p)
                {
                case '"':
                    return ParseStringValue(value) ? Result::Ok : Result::NoMatch;
                case '{':
                    return ParseObject(value);
                case '[':
                    return ParseArray(value);
                case 't':
                    if (!Literal("true", 4))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue(true);
                    return Result::Ok;
                case 'f':
                    if (!Literal("false", 5))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue(false);
                    return Result::Ok;
                case 'n':
                    if (!Literal("null", 4))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue();
                    return Result::Ok;
                default:
                    return ParseNumber(value) ? Result::Ok : Result::NoMatch;
                }
            }

            // m_p on the opening quote: the string as the value's kind of string (wide text, or
            // UTF-8 bytes), or as a member's name (wide text). False (nothing consumed) when the
            // string does not end.
            bool ParseStringValue(JsonValue& value)
            {
                if constexpr (std::is_same<Ch, char>::value)
                {
                    ByteArray text;
                    if (!ParseUtf8String(text))
                    {
                        return false;
                    }
                    value = JsonValue::Utf8(text);
                }
                else
                {
                    std::wstring text;
                    if (!ParseString(text))
                    {
                        return false;
                    }
                    value = JsonValue(std::move(text));
                }
                return true;
            }

            bool ParseName(std::wstring& name)
            {
                if constexpr (std::is_same<Ch, char>::value)
                {
                    ByteArray text;
                    if (!ParseUtf8String(text))
                    {
                        return false;
                    }
                    name = Utf8BytesToWstring(text);
                    return true;
                }
                else
                {
                    return ParseString(name);
                }
            }

            // UTF-8: the end is found first (a backslash takes the next character with it, whatever
            // it is), then the text between the quotes is unescaped once, into an array of its own
            // length: no escape gives more bytes than it takes.
            bool ParseUtf8String(ByteArray& out)
            {
                const Ch* const begin = m_p + 1;
                const Ch* q = begin;
                bool escaped = false;
                for (;;)
                {
                    q = FindQuoteOrBackslash(q, m_end);
                    if (q >= m_end)
                    {
                        return false;
                    }
                    if (*q == '"')
                    {
                        break;
                    }
                    escaped = true;
                    if (m_end - q <= 2)
                    {
                        return false;
                    }
                    q += 1 + CharUnits(q + 1, m_end);
                    if (q >= m_end)
                    {
                        return false;
                    }
                }
                const std::size_t length = static_cast<std::size_t>(q - begin);
                if (!escaped)
                {
                    out = ByteArray(begin, length);
                }
                else
                {
                    out = ByteArray(length);
                    out.Resize(Unescape(begin, q, reinterpret_cast<char*>(out.GetData())));
                }
                m_p = q + 1;
                return true;
            }

            // m_p on the opening quote. False (nothing consumed) when the string does not end.
            bool ParseString(std::wstring& out)
            {
                const wchar_t* const begin = m_p + 1;
                const wchar_t* q = FindQuoteOrBackslash(begin, m_end);
                if (q >= m_end)
                {
                    return false;
                }
                if (*q == L'"')
                {
                    out.assign(begin, static_cast<std::size_t>(q - begin));
                    m_p = q + 1;
                    return true;
                }
                return ParseEscapedString(begin, q, out);
            }

            // The string from begin has its first backslash at q. The usual escapes are replaced in
            // the same pass that looks for the closing quote; at a \u or \x escape, which read up to
            // the string's end, the end is found first and the whole text unescaped as such.
            bool ParseEscapedString(const wchar_t* begin, const wchar_t* q, std::wstring& out)
            {
                // Never more characters out than in: the rest of the document is enough room, also
                // for the writes ahead of the copies.
                wchar_t* const buffer = m_scratch.Get(static_cast<std::size_t>(m_end - begin));
                std::copy(begin, q, buffer);
                std::size_t written = static_cast<std::size_t>(q - begin);
                for (;;)
                {
                    // q on a backslash, which takes the next character with it, whatever it is.
                    if (m_end - q <= 2)
                    {
                        return false;
                    }
                    const wchar_t c = q[1];
                    if (c == L'u' || c == L'x')
                    {
                        return ParseStringWithCodes(begin, q, out);
                    }
                    // Written without a branch on it; any other escape stands for nothing.
                    const wchar_t plain = ShortEscape(c);
                    buffer[written] = plain;
                    written += plain != 0 ? 1 : 0;
                    q += 2;
                    written += CopyRun<true>(q, m_end, buffer + written);
                    if (q >= m_end)
                    {
                        return false;
                    }
                    if (*q == L'"')
                    {
                        out.assign(buffer, written);
                        m_p = q + 1;
                        return true;
                    }
                }
            }

            // The string from begin, with q on a backslash that starts an escape: finds the closing
            // quote, then unescapes the text between the quotes.
            bool ParseStringWithCodes(const wchar_t* begin, const wchar_t* q, std::wstring& out)
            {
                for (;;)
                {
                    if (m_end - q <= 2)
                    {
                        return false;
                    }
                    q = FindQuoteOrBackslash(q + 2, m_end);
                    if (q >= m_end)
                    {
                        return false;
                    }
                    if (*q == L'"')
                    {
                        break;
                    }
                }
                out.resize(static_cast<std::size_t>(q - begin));
                out.resize(Unescape(begin, q, &out[0]));
                m_p = q + 1;
                return true;
            }

            // A real (with '.' or exponent), else a signed 64-bit integer, else an unsigned one.
            bool ParseNumber(JsonValue& value)
            {
                const Ch* q = m_p;
                const bool negative = q < m_end && *q == '-';
                const bool sign = q < m_end && (*q == '-' || *q == '+');
                if (sign)
                {
                    ++q;
                }
                const Ch* const intBegin = q;
                while (q < m_end && IsDigit(*q))
                {
                    ++q;
                }
                const Ch* const intEnd = q;
                std::size_t digits = static_cast<std::size_t>(intEnd - intBegin);
                bool isReal = false;
                if (q < m_end && *q == '.')
                {
                    const Ch* f = q + 1;
                    while (f < m_end && IsDigit(*f))
                    {
                        ++f;
                    }
                    digits += static_cast<std::size_t>(f - q - 1);
                    if (digits > 0)
                    {
                        isReal = true;
                        q = f;
                    }
                }
                if (digits > 0 && q < m_end && (*q == 'e' || *q == 'E'))
                {
                    const Ch* e = q + 1;
                    if (e < m_end && (*e == '+' || *e == '-'))
                    {
                        ++e;
                    }
                    const Ch* const expDigits = e;
                    while (e < m_end && IsDigit(*e))
                    {
                        ++e;
                    }
                    if (e > expDigits)
                    {
                        isReal = true;
                        q = e;
                    }
                    else
                    {
                        // An exponent mark without digits spoils the real; an integer may remain.
                        isReal = false;
                    }
                }
                if (isReal)
                {
                    std::string text;
                    text.reserve(static_cast<std::size_t>(q - m_p));
                    for (const Ch* c = m_p + (sign && !negative ? 1 : 0); c < q; ++c)
                    {
                        text += static_cast<char>(*c);
                    }
                    value = JsonValue(ToDouble(text.c_str()));
                    m_p = q;
                    return true;
                }
                if (intEnd == intBegin)
                {
                    return false;
                }
                std::uint64_t magnitude = 0;
                for (const Ch* c = intBegin; c < intEnd; ++c)
                {
                    const std::uint64_t digit = static_cast<std::uint64_t>(*c - '0');
                    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    {
                        return false;
                    }
                    magnitude = magnitude * 10 + digit;
                }
                const std::uint64_t maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                if (negative)
                {
                    if (magnitude > maxSigned + 1)
                    {
                        return false;
                    }
                    value = JsonValue(static_cast<std::int64_t>(0 - magnitude));
                }
                else if (magnitude <= maxSigned)
                {
                    value = JsonValue(static_cast<std::int64_t>(magnitude));
                }
                else if (!sign)
                {
                    value = JsonValue(static_cast<unsigned long>(magnitude));
                }
                else
                {
                    return false;
                }
                m_p = intEnd;
                return true;
            }

            Result Enter()
            {
                if (++m_depth > c_jsonMaxDepth)
                {
                    return Fail(m_p, "nesting too deep");
                }
                ++m_p;
                SkipBlanks();
                return Result::Ok;
            }

            Result ParseObject(JsonValue& value)
            {
                if (Enter() != Result::Ok)
                {
                    return Result::Failed;
                }
                // Room for the members of a usual message at once instead of growing 1, 2, 4.
                if (m_memberStack.capacity() == 0)
                {
                    m_memberStack.reserve(8);
                }
                const std::size_t base = m_memberStack.size();
                if (m_p < m_end && *m_p == '"')
                {
                    JsonMember member;
                    if (ParseName(member.name))
                    {
                        for (;;)
                        {
                            SkipBlanks();
                            if (m_p == m_end || *m_p != ':')
                            {
                                return Fail(m_p, "no colon in pair");
                            }
                            ++m_p;
                            SkipBlanks();
                            const Result r = ParseValue(member.value);
                            if (r == Result::NoMatch)
                            {
                                return Fail(m_p, "not a value");
                            }
                            if (r == Result::Failed)
                            {
                                return r;
                            }
                            m_memberStack.push_back(std::move(member));
                            SkipBlanks();
                            if (m_p == m_end || *m_p != ',')
                            {
                                break;
                            }
                            const Ch* const comma = m_p;
                            ++m_p;
                            SkipBlanks();
                            member = JsonMember();
                            if (m_p == m_end || *m_p != '"' || !ParseName(member.name))
                            {
                                m_p = comma;
                                break;
                            }
                        }
                    }
                }
                return Leave('}', "not an object", m_memberStack, base, value);
            }

            Result ParseArray(JsonValue& value)
            {
                if (Enter() != Result::Ok)
                {
                    return Result::Failed;
                }
                if (m_elementStack.capacity() == 0)
                {
                    m_elementStack.reserve(8);
                }
                const std::size_t base = m_elementStack.size();
                JsonValue element;
                Result r = ParseValue(element);
                if (r == Result::Failed)
                {
                    return r;
                }
                if (r == Result::Ok)
                {
                    m_elementStack.push_back(std::move(element));
                    for (;;)
                    {
                        SkipBlanks();
                        if (m_p == m_end || *m_p != ',')
                        {
                            break;
                        }
                        const Ch* const comma = m_p;
                        ++m_p;
                        SkipBlanks();
                        r = ParseValue(element);
                        if (r == Result::Failed)
                        {
                            return r;
                        }
                        if (r == Result::NoMatch)
                        {
                            m_p = comma;
                            break;
                        }
                        m_elementStack.push_back(std::move(element));
                    }
                }
                return Leave(']', "not an array", m_elementStack, base, value);
            }

            // Expects the closing bracket, then moves the container's items from the shared stack
            // (above base) into the value: its own vector is allocated once, at its final size.
            template <class TItem>
            Result Leave(char close, const char* reason, std::vector<TItem>& stack, std::size_t base,
                         JsonValue& value)
            {
                SkipBlanks();
                if (m_p == m_end || *m_p != close)
                {
                    return Fail(m_p, reason);
                }
                ++m_p;
                --m_depth;
                std::vector<TItem> items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                                         std::make_move_iterator(stack.end()));
                stack.resize(base);
                value = JsonValue(std::move(items));
                return Result::Ok;
            }

            const Ch* const m_begin;
            const Ch* const m_end;
            const Ch* m_p;
            int m_depth = 0;
            // Members and elements of the containers being read, innermost last.
            std::vector<JsonMember> m_memberStack;
            std::vector<JsonValue> m_elementStack;
            const Ch* m_errorPos = nullptr;
            const char* m_reason = "";
            StringScratch m_scratch;
        };
    }  // namespace

    bool JsonRead(const wchar_t* begin, const wchar_t* end, JsonValue& value, JsonReadError* error)
    {
        Parser<wchar_t> parser(begin, end);
        return parser.Run(value, error);
    }

    bool JsonReadUtf8(const char* begin, const char* end, JsonValue& value, JsonReadError* error)
    {
        Parser<char> parser(begin, end);
        return parser.Run(value, error);
    }

    bool JsonRead(const std::wstring& text, JsonValue& value, JsonReadError* error)
    {
        return JsonRead(text.data(), text.data() + text.size(), value, error);
    }

    void JsonAppendEscChar(std::wstring& out, const wchar_t*& it, const wchar_t* end)
    {
        switch (*it)
        {
        case L'x':
            if (end - it >= 3)
            {
                const unsigned high = HexDigit(it[1]);
                const unsigned low = HexDigit(it[2]);
                out += static_cast<wchar_t>(high * 16 + low);
                it += 2;
            }
            break;
        case L'u':
        {
            const JsonFixUtf16HookFn hook = g_jsonFixUtf16Hook;
            if (hook != nullptr)
            {
                const std::size_t taken = hook(out, it - 1, end);
                if (taken > 0)
                {
                    RUV_ASSERT(taken >= 2 && taken <= static_cast<std::size_t>(end - (it - 1)));
                    it += taken - 2;
                    break;
                }
            }
            if (end - it >= 5)
            {
                unsigned code = 0;
                for (int i = 1; i <= 4; ++i)
                {
                    code = code * 16 + HexDigit(it[i]);
                }
                out += static_cast<wchar_t>(code);
                it += 4;
            }
            break;
        }
        default:
        {
            const wchar_t plain = ShortEscape(*it);
            if (plain != 0)
            {
                out += plain;
            }
            break;
        }
        }
    }
}  // namespace Utils
