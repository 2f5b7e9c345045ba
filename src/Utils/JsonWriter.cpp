#include "Utils/JsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace Utils
{
    namespace
    {
        const wchar_t c_upperHexDigits[] = L"0123456789ABCDEF";

        // Printable ASCII that needs no escape.
        constexpr std::array<bool, 128> MakePlainTable()
        {
            std::array<bool, 128> table{};
            for (int i = 0x20; i < 0x7F; ++i)
            {
                table[static_cast<std::size_t>(i)] = i != '"' && i != '\\';
            }
            return table;
        }
        constexpr std::array<bool, 128> c_plain = MakePlainTable();

        // The longest text one character can become: a surrogate pair of \u escapes.
        constexpr std::size_t c_maxEscape = 12;

        // Writes into the caller's string through a raw cursor: the string is grown (doubled) only
        // when a write would not fit, and cut to the written length by Finish.
        class Writer
        {
        public:
            Writer(JsonWriteFormatOption options, std::wstring& out)
                : m_out(out),
                  m_pretty((options & (c_jsonPrettyPrint | c_jsonSingleLineArrays)) != 0),
                  m_rawUtf8((options & c_jsonRawUtf8) != 0),
                  m_removeTrailingZeros((options & c_jsonRemoveTrailingZeros) != 0),
                  m_singleLineArrays((options & c_jsonSingleLineArrays) != 0)
            {
                m_out.resize(m_out.capacity());
                m_buffer = &m_out[0];
            }

            void Finish() { m_out.resize(m_length); }

            void Write(const JsonValue& value)
            {
                switch (value.Type())
                {
                case JsonValueType::Object:
                    WriteMembers(value.GetObject());
                    break;
                case JsonValueType::Array:
                    WriteArray(value.GetArray());
                    break;
                case JsonValueType::String:
                    WriteString(value.GetStr());
                    break;
                case JsonValueType::Bool:
                    if (value.GetBool())
                    {
                        Put(L"true", 4);
                    }
                    else
                    {
                        Put(L"false", 5);
                    }
                    break;
                case JsonValueType::Int:
                    if (value.IsUInt64())
                    {
                        WriteUnsigned(value.GetUInt64(), false);
                    }
                    else
                    {
                        const std::int64_t v = value.GetInt64();
                        WriteUnsigned(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), v < 0);
                    }
                    break;
                case JsonValueType::Real:
                    WriteReal(value.GetReal());
                    break;
                case JsonValueType::Null:
                    Put(L"null", 4);
                    break;
                }
            }

            void WriteMembers(const JsonMembers& members)
            {
                Put(L'{');
                NewLine();
                ++m_level;
                for (auto it = members.begin(); it != members.end(); ++it)
                {
                    Indent();
                    WriteString(it->name);
                    if (m_pretty)
                    {
                        Put(L" : ", 3);
                    }
                    else
                    {
                        Put(L':');
                    }
                    Write(it->value);
                    if (it + 1 != members.end())
                    {
                        Put(L',');
                    }
                    NewLine();
                }
                --m_level;
                Indent();
                Put(L'}');
            }

        private:
            void WriteArray(const JsonArray& array)
            {
                if (m_singleLineArrays && !HasComposite(array))
                {
                    Put(L'[');
                    Space();
                    for (auto it = array.begin(); it != array.end(); ++it)
                    {
                        Write(*it);
                        if (it + 1 != array.end())
                        {
                            Put(L',');
                        }
                        Space();
                    }
                    Put(L']');
                    return;
                }
                Put(L'[');
                NewLine();
                ++m_level;
                for (auto it = array.begin(); it != array.end(); ++it)
                {
                    Indent();
                    Write(*it);
                    if (it + 1 != array.end())
                    {
                        Put(L',');
                    }
                    NewLine();
                }
                --m_level;
                Indent();
                Put(L']');
            }

            static bool HasComposite(const JsonArray& array)
            {
                for (const JsonValue& v : array)
                {
                    if (v.Type() == JsonValueType::Object || v.Type() == JsonValueType::Array)
                    {
                        return true;
                    }
                }
                return false;
            }

            // Room for n more characters.
            void Room(std::size_t n)
            {
                if (m_out.size() - m_length < n)
                {
                    m_out.resize(std::max(m_out.size() * 2, m_length + n + 64));
                    m_buffer = &m_out[0];
                }
            }

            void Put(wchar_t c)
            {
                Room(1);
                m_buffer[m_length++] = c;
            }

            void Put(const wchar_t* text, std::size_t length)
            {
                Room(length);
                std::wmemcpy(m_buffer + m_length, text, length);
                m_length += length;
            }

            void NewLine()
            {
                if (m_pretty)
                {
                    Put(L'\n');
                }
            }

            void Space()
            {
                if (m_pretty)
                {
                    Put(L' ');
                }
            }

            void Indent()
            {
                if (m_pretty)
                {
                    const std::size_t count = static_cast<std::size_t>(m_level) * 4;
                    Room(count);
                    std::wmemset(m_buffer + m_length, L' ', count);
                    m_length += count;
                }
            }

            // Needs room for 6 characters.
            void WriteUnit(unsigned unit)
            {
                wchar_t* const p = m_buffer + m_length;
                p[0] = L'\\';
                p[1] = L'u';
                p[2] = c_upperHexDigits[(unit >> 12) & 0xF];
                p[3] = c_upperHexDigits[(unit >> 8) & 0xF];
                p[4] = c_upperHexDigits[(unit >> 4) & 0xF];
                p[5] = c_upperHexDigits[unit & 0xF];
                m_length += 6;
            }

            void WriteString(const std::wstring& text)
            {
                const wchar_t* p = text.data();
                const wchar_t* const end = p + text.size();
                // Every plain character takes one place; an escape asks for its extra room itself.
                Room(text.size() + 2);
                m_buffer[m_length++] = L'"';
                while (p < end)
                {
                    const wchar_t c = *p++;
                    if (static_cast<std::uint32_t>(c) < 128 && c_plain[static_cast<std::size_t>(c)])
                    {
                        m_buffer[m_length++] = c;
                        continue;
                    }
                    Room(c_maxEscape + static_cast<std::size_t>(end - p) + 1);
                    WriteSpecial(c);
                }
                m_buffer[m_length++] = L'"';
            }

            void PutEscape(wchar_t c)
            {
                m_buffer[m_length] = L'\\';
                m_buffer[m_length + 1] = c;
                m_length += 2;
            }

            // Needs room for c_maxEscape characters.
            void WriteSpecial(wchar_t c)
            {
                switch (c)
                {
                case L'"':
                    PutEscape(L'"');
                    return;
                case L'\\':
                    PutEscape(L'\\');
                    return;
                case L'\b':
                    PutEscape(L'b');
                    return;
                case L'\f':
                    PutEscape(L'f');
                    return;
                case L'\n':
                    PutEscape(L'n');
                    return;
                case L'\r':
                    PutEscape(L'r');
                    return;
                case L'\t':
                    PutEscape(L't');
                    return;
                default:
                    break;
                }
                const std::uint32_t code = static_cast<std::uint32_t>(c);
                if (m_rawUtf8 && c >= 0x80)
                {
                    // Raw text holds code points only, whatever converts it to UTF-8 next.
                    const bool valid = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
                    m_buffer[m_length++] = valid ? c : wchar_t(0xFFFD);
                    return;
                }
                if (code <= 0xFFFF)
                {
                    // Lone surrogates stay as their own escape, so they read back unchanged.
                    WriteUnit(code);
                }
                else if (code <= 0x10FFFF)
                {
                    const std::uint32_t v = code - 0x10000;
                    WriteUnit(0xD800 + (v >> 10));
                    WriteUnit(0xDC00 + (v & 0x3FF));
                }
                else
                {
                    WriteUnit(0xFFFD);
                }
            }

            void WriteUnsigned(std::uint64_t magnitude, bool negative)
            {
                wchar_t buffer[24];
                wchar_t* p = buffer + 24;
                do
                {
                    *--p = static_cast<wchar_t>(L'0' + magnitude % 10);
                    magnitude /= 10;
                } while (magnitude != 0);
                if (negative)
                {
                    *--p = L'-';
                }
                Put(p, static_cast<std::size_t>(buffer + 24 - p));
            }

            // The form of printf "%#.<precision>g" in the classic locale, built from to_chars so the
            // process locale cannot put a ',' in.
            void WriteReal(double value)
            {
                if (!std::isfinite(value))
                {
                    Put(L"null", 4);
                    return;
                }
                const int precision = m_removeTrailingZeros ? 16 : 17;
                char sci[64];
                const std::to_chars_result r =
                    std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific, precision - 1);
                const std::string scientific(sci, r.ptr);
                const std::size_t ePos = scientific.find('e');
                const int exponent = std::atoi(scientific.c_str() + ePos + 1);
                std::string text;
                if (exponent < -4 || exponent >= precision)
                {
                    text = scientific;
                }
                else
                {
                    const bool negative = scientific[0] == '-';
                    std::string digits;
                    for (std::size_t i = negative ? 1 : 0; i < ePos; ++i)
                    {
                        if (scientific[i] != '.')
                        {
                            digits += scientific[i];
                        }
                    }
                    if (negative)
                    {
                        text += '-';
                    }
                    if (exponent >= 0)
                    {
                        text.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
                        text += '.';
                        text.append(digits, static_cast<std::size_t>(exponent) + 1, std::string::npos);
                        // printf's form ends in the point when every digit is before it ("1e16" as
                        // "10000000000000000."), which no JSON reader takes: a zero completes it.
                        if (text.back() == '.')
                        {
                            text += '0';
                        }
                    }
                    else
                    {
                        text += "0.";
                        text.append(static_cast<std::size_t>(-exponent - 1), '0');
                        text += digits;
                    }
                }
                if (m_removeTrailingZeros)
                {
                    RemoveTrailingZeros(text);
                }
                Room(text.size());
                for (const char c : text)
                {
                    m_buffer[m_length++] = static_cast<wchar_t>(c);
                }
            }

            // "1.500e+05" -> "1.5e+05", "2.000" -> "2.0": zeros after the last significant digit go,
            // one digit stays after the point.
            static void RemoveTrailingZeros(std::string& text)
            {
                std::string exponent;
                const std::size_t ePos = text.find('e');
                if (ePos != std::string::npos)
                {
                    exponent = text.substr(ePos);
                    text.erase(ePos);
                }
                const std::size_t last = text.find_last_not_of('0');
                if (last != 0 && last != std::string::npos)
                {
                    text.erase(last + (text[last] == '.' ? 2 : 1));
                }
                text += exponent;
            }

            std::wstring& m_out;
            // The string's characters; m_length of them are written.
            wchar_t* m_buffer = nullptr;
            std::size_t m_length = 0;
            const bool m_pretty;
            const bool m_rawUtf8;
            const bool m_removeTrailingZeros;
            const bool m_singleLineArrays;
            int m_level = 0;
        };
    }  // namespace

    std::wstring JsonWrite(const JsonValue& value, JsonWriteFormatOption options)
    {
        std::wstring out;
        Writer writer(options, out);
        writer.Write(value);
        writer.Finish();
        return out;
    }

    std::wstring JsonWrite(const JsonMembers& members, JsonWriteFormatOption options)
    {
        // One allocation for the usual message: its strings plus room for layout and some escapes.
        std::size_t estimate = 64;
        for (const JsonMember& member : members)
        {
            estimate += member.name.size() + 24;
            if (member.value.Type() == JsonValueType::String)
            {
                estimate += member.value.GetStr().size();
            }
        }
        std::wstring out;
        out.reserve(estimate + estimate / 8);
        Writer writer(options, out);
        writer.WriteMembers(members);
        writer.Finish();
        return out;
    }
}  // namespace Utils
