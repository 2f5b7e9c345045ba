#include "Utils/JsonReader.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <locale.h>
#include <string>
#include <utility>
#include <vector>

namespace Utils
{
    JsonFixUtf16HookFn g_jsonFixUtf16Hook = nullptr;

    namespace
    {
        unsigned HexDigit(wchar_t c)
        {
            if (c >= L'0' && c <= L'9')
            {
                return static_cast<unsigned>(c - L'0');
            }
            if (c >= L'a' && c <= L'f')
            {
                return static_cast<unsigned>(c - L'a' + 10);
            }
            if (c >= L'A' && c <= L'F')
            {
                return static_cast<unsigned>(c - L'A' + 10);
            }
            return 0;
        }

        bool IsDigit(wchar_t c)
        {
            return c >= L'0' && c <= L'9';
        }

        // The blanks of the classic locale; other Unicode spaces are not blanks here, whatever the
        // process locale says.
        bool IsBlank(wchar_t c)
        {
            return c == L' ' || (c >= L'\t' && c <= L'\r');
        }

        // Classic-locale conversion, so a ',' locale (Qt installs the user's) cannot change a number.
        double ToDouble(const char* text)
        {
            static const locale_t c_cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
            return strtod_l(text, nullptr, c_cLocale);
        }

        // The text between the quotes with its escapes replaced. No escape gives more characters
        // than it takes (the UTF-16 decoder neither), so the result is written in place into a buffer
        // of the input's length and cut at the end.
        void Unescape(const wchar_t* begin, const wchar_t* end, std::wstring& out)
        {
            out.resize(static_cast<std::size_t>(end - begin));
            wchar_t* const buffer = &out[0];
            std::size_t written = 0;
            std::wstring special;
            const wchar_t* i = begin;
            while (i < end)
            {
                // Runs between escapes are short in the usual text (JSON inside a string), so a
                // plain loop beats a library search and copy per run.
                while (i < end && *i != L'\\')
                {
                    buffer[written++] = *i++;
                }
                if (i == end)
                {
                    break;
                }
                if (i + 1 == end)
                {
                    buffer[written++] = L'\\';
                    break;
                }
                ++i;
                switch (*i)
                {
                case L'"':
                case L'/':
                case L'\\':
                    buffer[written++] = *i;
                    break;
                case L'n':
                    buffer[written++] = L'\n';
                    break;
                case L't':
                    buffer[written++] = L'\t';
                    break;
                case L'r':
                    buffer[written++] = L'\r';
                    break;
                default:
                    special.clear();
                    JsonAppendEscChar(special, i, end);
                    RUV_ASSERT(special.size() <= static_cast<std::size_t>(i + 1 - begin) - written);
                    special.copy(buffer + written, special.size());
                    written += special.size();
                    break;
                }
                ++i;
            }
            out.resize(written);
        }

        class Parser
        {
        public:
            Parser(const wchar_t* begin, const wchar_t* end) : m_begin(begin), m_end(end), m_p(begin) {}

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

            Result Fail(const wchar_t* where, const char* reason)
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
                for (const wchar_t* p = m_begin; p < m_errorPos; ++p)
                {
                    switch (*p)
                    {
                    case L'\n':
                        ++line;
                        column = 1;
                        break;
                    case L'\r':
                        if (p + 1 == m_end || p[1] != L'\n')
                        {
                            ++line;
                            column = 1;
                        }
                        break;
                    case L'\t':
                        column += 4 - (column - 1) % 4;
                        break;
                    default:
                        ++column;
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
                    if (m_end - m_p < 2 || m_p[0] != L'/')
                    {
                        return;
                    }
                    if (m_p[1] == L'/')
                    {
                        m_p += 2;
                        while (m_p < m_end && *m_p != L'\n' && *m_p != L'\r')
                        {
                            ++m_p;
                        }
                    }
                    else if (m_p[1] == L'*')
                    {
                        const wchar_t* q = m_p + 2;
                        while (m_end - q >= 2 && !(q[0] == L'*' && q[1] == L'/'))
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

            bool Literal(const wchar_t* word, std::size_t length)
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
                case L'"':
                {
                    std::wstring text;
                    if (!ParseString(text))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue(std::move(text));
                    return Result::Ok;
                }
                case L'{':
                    return ParseObject(value);
                case L'[':
                    return ParseArray(value);
                case L't':
                    if (!Literal(L"true", 4))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue(true);
                    return Result::Ok;
                case L'f':
                    if (!Literal(L"false", 5))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue(false);
                    return Result::Ok;
                case L'n':
                    if (!Literal(L"null", 4))
                    {
                        return Result::NoMatch;
                    }
                    value = JsonValue();
                    return Result::Ok;
                default:
                    return ParseNumber(value) ? Result::Ok : Result::NoMatch;
                }
            }

            // m_p on the opening quote. False (nothing consumed) when the string does not end.
            bool ParseString(std::wstring& out)
            {
                const wchar_t* const begin = m_p + 1;
                const wchar_t* q = begin;
                bool escaped = false;
                for (;;)
                {
                    if (q >= m_end)
                    {
                        return false;
                    }
                    const wchar_t c = *q;
                    if (c == L'"')
                    {
                        break;
                    }
                    if (c == L'\\')
                    {
                        escaped = true;
                        q += 2;
                    }
                    else
                    {
                        ++q;
                    }
                }
                if (escaped)
                {
                    Unescape(begin, q, out);
                }
                else
                {
                    out.assign(begin, static_cast<std::size_t>(q - begin));
                }
                m_p = q + 1;
                return true;
            }

            // A real (with '.' or exponent), else a signed 64-bit integer, else an unsigned one.
            bool ParseNumber(JsonValue& value)
            {
                const wchar_t* q = m_p;
                const bool negative = q < m_end && *q == L'-';
                const bool sign = q < m_end && (*q == L'-' || *q == L'+');
                if (sign)
                {
                    ++q;
                }
                const wchar_t* const intBegin = q;
                while (q < m_end && IsDigit(*q))
                {
                    ++q;
                }
                const wchar_t* const intEnd = q;
                std::size_t digits = static_cast<std::size_t>(intEnd - intBegin);
                bool isReal = false;
                if (q < m_end && *q == L'.')
                {
                    const wchar_t* f = q + 1;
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
                if (digits > 0 && q < m_end && (*q == L'e' || *q == L'E'))
                {
                    const wchar_t* e = q + 1;
                    if (e < m_end && (*e == L'+' || *e == L'-'))
                    {
                        ++e;
                    }
                    const wchar_t* const expDigits = e;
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
                    for (const wchar_t* c = m_p + (sign && !negative ? 1 : 0); c < q; ++c)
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
                for (const wchar_t* c = intBegin; c < intEnd; ++c)
                {
                    const std::uint64_t digit = static_cast<std::uint64_t>(*c - L'0');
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
                if (m_p < m_end && *m_p == L'"')
                {
                    JsonMember member;
                    if (ParseString(member.name))
                    {
                        for (;;)
                        {
                            SkipBlanks();
                            if (m_p == m_end || *m_p != L':')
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
                            if (m_p == m_end || *m_p != L',')
                            {
                                break;
                            }
                            const wchar_t* const comma = m_p;
                            ++m_p;
                            SkipBlanks();
                            member = JsonMember();
                            if (m_p == m_end || *m_p != L'"' || !ParseString(member.name))
                            {
                                m_p = comma;
                                break;
                            }
                        }
                    }
                }
                return Leave(L'}', "not an object", m_memberStack, base, value);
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
                        if (m_p == m_end || *m_p != L',')
                        {
                            break;
                        }
                        const wchar_t* const comma = m_p;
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
                return Leave(L']', "not an array", m_elementStack, base, value);
            }

            // Expects the closing bracket, then moves the container's items from the shared stack
            // (above base) into the value: its own vector is allocated once, at its final size.
            template <class TItem>
            Result Leave(wchar_t close, const char* reason, std::vector<TItem>& stack, std::size_t base,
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

            const wchar_t* const m_begin;
            const wchar_t* const m_end;
            const wchar_t* m_p;
            int m_depth = 0;
            // Members and elements of the containers being read, innermost last.
            std::vector<JsonMember> m_memberStack;
            std::vector<JsonValue> m_elementStack;
            const wchar_t* m_errorPos = nullptr;
            const char* m_reason = "";
        };
    }  // namespace

    bool JsonRead(const wchar_t* begin, const wchar_t* end, JsonValue& value, JsonReadError* error)
    {
        Parser parser(begin, end);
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
        case L'"':
            out += L'"';
            break;
        case L'/':
            out += L'/';
            break;
        case L'\\':
            out += L'\\';
            break;
        case L'b':
            out += L'\b';
            break;
        case L'f':
            out += L'\f';
            break;
        case L'n':
            out += L'\n';
            break;
        case L'r':
            out += L'\r';
            break;
        case L't':
            out += L'\t';
            break;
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
            break;
        }
    }
}  // namespace Utils
