#include "Utils/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace Utils
{
    namespace
    {
        const wchar_t c_hexDigits[] = L"0123456789ABCDEF";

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
            }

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
                    m_out += value.GetBool() ? L"true" : L"false";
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
                    m_out += L"null";
                    break;
                }
            }

            void WriteMembers(const JsonMembers& members)
            {
                m_out += L'{';
                NewLine();
                ++m_level;
                for (auto it = members.begin(); it != members.end(); ++it)
                {
                    Indent();
                    WriteString(it->name);
                    Space();
                    m_out += L':';
                    Space();
                    Write(it->value);
                    if (it + 1 != members.end())
                    {
                        m_out += L',';
                    }
                    NewLine();
                }
                --m_level;
                Indent();
                m_out += L'}';
            }

        private:
            void WriteArray(const JsonArray& array)
            {
                if (m_singleLineArrays && !HasComposite(array))
                {
                    m_out += L'[';
                    Space();
                    for (auto it = array.begin(); it != array.end(); ++it)
                    {
                        Write(*it);
                        if (it + 1 != array.end())
                        {
                            m_out += L',';
                        }
                        Space();
                    }
                    m_out += L']';
                    return;
                }
                m_out += L'[';
                NewLine();
                ++m_level;
                for (auto it = array.begin(); it != array.end(); ++it)
                {
                    Indent();
                    Write(*it);
                    if (it + 1 != array.end())
                    {
                        m_out += L',';
                    }
                    NewLine();
                }
                --m_level;
                Indent();
                m_out += L']';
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

            void NewLine()
            {
                if (m_pretty)
                {
                    m_out += L'\n';
                }
            }

            void Space()
            {
                if (m_pretty)
                {
                    m_out += L' ';
                }
            }

            void Indent()
            {
                if (m_pretty)
                {
                    m_out.append(static_cast<std::size_t>(m_level) * 4, L' ');
                }
            }

            void WriteUnit(unsigned unit)
            {
                const wchar_t text[6] = {L'\\', L'u', c_hexDigits[(unit >> 12) & 0xF], c_hexDigits[(unit >> 8) & 0xF],
                                         c_hexDigits[(unit >> 4) & 0xF], c_hexDigits[unit & 0xF]};
                m_out.append(text, 6);
            }

            // Printable ASCII that needs no escape.
            static bool Plain(wchar_t c)
            {
                static const auto c_table = [] {
                    std::array<bool, 128> table{};
                    for (int i = 0x20; i < 0x7F; ++i)
                    {
                        table[static_cast<std::size_t>(i)] = i != '"' && i != '\\';
                    }
                    return table;
                }();
                return static_cast<std::uint32_t>(c) < 128 && c_table[static_cast<std::size_t>(c)];
            }

            void WriteString(const std::wstring& text)
            {
                m_out += L'"';
                const wchar_t* p = text.data();
                const wchar_t* const end = p + text.size();
                while (p < end)
                {
                    const wchar_t* run = p;
                    while (p < end && Plain(*p))
                    {
                        ++p;
                    }
                    m_out.append(run, static_cast<std::size_t>(p - run));
                    if (p == end)
                    {
                        break;
                    }
                    WriteSpecial(*p++);
                }
                m_out += L'"';
            }

            void WriteSpecial(wchar_t c)
            {
                switch (c)
                {
                case L'"':
                    m_out += L"\\\"";
                    return;
                case L'\\':
                    m_out += L"\\\\";
                    return;
                case L'\b':
                    m_out += L"\\b";
                    return;
                case L'\f':
                    m_out += L"\\f";
                    return;
                case L'\n':
                    m_out += L"\\n";
                    return;
                case L'\r':
                    m_out += L"\\r";
                    return;
                case L'\t':
                    m_out += L"\\t";
                    return;
                default:
                    break;
                }
                if (m_rawUtf8 && c >= 0x80)
                {
                    m_out += c;
                    return;
                }
                const std::uint32_t code = static_cast<std::uint32_t>(c);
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
                m_out.append(p, buffer + 24);
            }

            // The form of printf "%#.<precision>g" in the classic locale, built from to_chars so the
            // process locale cannot put a ',' in.
            void WriteReal(double value)
            {
                if (!std::isfinite(value))
                {
                    m_out += L"null";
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
                m_out.append(text.begin(), text.end());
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
        Writer(options, out).Write(value);
        return out;
    }

    std::wstring JsonWrite(const JsonMembers& members, JsonWriteFormatOption options)
    {
        // One allocation for the usual message: its strings plus room for layout and escapes.
        std::size_t estimate = 16;
        for (const JsonMember& member : members)
        {
            estimate += member.name.size() + 16;
            if (member.value.Type() == JsonValueType::String)
            {
                estimate += member.value.GetStr().size();
            }
        }
        std::wstring out;
        out.reserve(estimate + estimate / 2);
        Writer(options, out).WriteMembers(members);
        return out;
    }
}  // namespace Utils
