/*
 * Turns a JSON value or a list of object members into JSON text, wide or UTF-8, in one depth-first
 * pass. An entry point creates the output, wraps it in WideOut or Utf8Out and gives that to a
 * Writer, which keeps a raw pointer into the output's storage and its own count of characters
 * written. Room has to be asked for before characters are stored, and it may replace the pointer
 * when the output grows. The output is larger than its text until Finish cuts it to the count, so
 * Finish must come last, after Write or WriteMembers.
 */
#include "Utils/JsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        const char c_upperHexDigits[] = "0123456789ABCDEF";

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
        // Built at compile time. It has 128 entries, so a character must be tested to be below 128
        // before it is used as an index.
        constexpr std::array<bool, 128> c_plain = MakePlainTable();

        // The longest text one character can become: a surrogate pair of \u escapes.
        constexpr std::size_t c_maxEscape = 12;

        // Where a writer writes: a wide string, grown with resize, or UTF-8 bytes, whose storage
        // is not cleared first.
        class WideOut
        {
        public:
            explicit WideOut(std::wstring& out) : m_out(out) {}
            wchar_t* Begin()
            {
                // Opens up all the capacity the string already has, so a reserve made by the
                // caller is used before any growth. Even an empty string gives a valid pointer to
                // its terminator.
                m_out.resize(m_out.capacity());
                return &m_out[0];
            }
            wchar_t* Grow(std::size_t length, std::size_t size)
            {
                // resize keeps the characters already written, so the length is not needed here;
                // the parameter exists to match Utf8Out.
                m_out.resize(size);
                (void)length;
                return &m_out[0];
            }
            std::size_t Size() const { return m_out.size(); }
            void Finish(std::size_t length) { m_out.resize(length); }

        private:
            std::wstring& m_out;
        };

        // Its size for the Writer is the array's capacity; the array's own size is set only in
        // Finish. Growth therefore has to be told how many bytes to carry over.
        class Utf8Out
        {
        public:
            explicit Utf8Out(ByteArray& out) : m_out(out) {}
            char* Begin() { return reinterpret_cast<char*>(m_out.GetData()); }
            char* Grow(std::size_t length, std::size_t size)
            {
                // A new block is filled with just the written bytes, then takes the old one's
                // place. The pointer from the earlier Begin is no longer good, so a fresh one is
                // returned.
                ByteArray larger(size);
                std::memcpy(larger.GetData(), m_out.GetConstData(), length);
                // Moved, not shared: a shared block would be copied (without the bytes written so
                // far, which its size does not count yet) at the next write.
                m_out = std::move(larger);
                return Begin();
            }
            std::size_t Size() const { return m_out.Capacity(); }
            void Finish(std::size_t length) { m_out.Resize(length); }

        private:
            ByteArray& m_out;
        };

        // Writes through a raw cursor into its output, grown (doubled) only when a write would not
        // fit, and cut to the written length by Finish. Ch is wchar_t (wide text) or char (UTF-8).
        template <class Ch, class Out>
        class Writer
        {
        public:
            Writer(JsonWriteFormatOption options, Out out)
                : m_out(out),
                  m_pretty((options & (c_jsonPrettyPrint | c_jsonSingleLineArrays)) != 0),
                  m_rawUtf8((options & c_jsonRawUtf8) != 0),
                  m_removeTrailingZeros((options & c_jsonRemoveTrailingZeros) != 0),
                  m_singleLineArrays((options & c_jsonSingleLineArrays) != 0)
            {
                m_buffer = m_out.Begin();
            }

            // Drops the unused tail. Without this call wide text would keep the filler characters
            // that resize put after the last written one.
            void Finish() { m_out.Finish(m_length); }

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
                    // The form is tested first because GetStr throws for a UTF-8 string and
                    // GetUtf8 for a wide one.
                    if (value.IsUtf8())
                    {
                        WriteUtf8String(value.GetUtf8());
                    }
                    else
                    {
                        WriteString(value.GetStr());
                    }
                    break;
                case JsonValueType::Bool:
                    if (value.GetBool())
                    {
                        Put("true", 4);
                    }
                    else
                    {
                        Put("false", 5);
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
                        // Negating in unsigned arithmetic avoids signed overflow for the lowest
                        // value: -9223372036854775808 gives the magnitude 9223372036854775808 and
                        // the sign is passed apart.
                        WriteUnsigned(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), v < 0);
                    }
                    break;
                case JsonValueType::Real:
                    WriteReal(value.GetReal());
                    break;
                case JsonValueType::Null:
                    Put("null", 4);
                    break;
                }
            }

            // Writes a whole object, braces included. It serves nested objects as well as the
            // entry points that are given bare members, so those need no JsonValue built around
            // them. Repeated names are written as often as they occur.
            void WriteMembers(const JsonMembers& members)
            {
                Put('{');
                NewLine();
                // The level goes up after the opening brace and down before the closing one, so
                // the members stand one step deeper and the closing brace lines up with the line
                // that opened it. With pretty printing an empty object still takes two lines.
                ++m_level;
                for (auto it = members.begin(); it != members.end(); ++it)
                {
                    Indent();
                    WriteString(it->name);
                    if (m_pretty)
                    {
                        Put(" : ", 3);
                    }
                    else
                    {
                        Put(':');
                    }
                    Write(it->value);
                    // No comma may follow the last member, since JSON does not allow one there.
                    if (it + 1 != members.end())
                    {
                        Put(',');
                    }
                    NewLine();
                }
                --m_level;
                Indent();
                Put('}');
            }

        private:
            void WriteArray(const JsonArray& array)
            {
                // Only an array of plain values goes on one line: 1 and 2 give "[ 1, 2 ]" and an
                // empty array gives "[ ]". One object or array among the elements sends the whole
                // array to the layout below, with one element per line.
                if (m_singleLineArrays && !HasComposite(array))
                {
                    Put('[');
                    Space();
                    for (auto it = array.begin(); it != array.end(); ++it)
                    {
                        Write(*it);
                        if (it + 1 != array.end())
                        {
                            Put(',');
                        }
                        Space();
                    }
                    Put(']');
                    return;
                }
                Put('[');
                NewLine();
                ++m_level;
                for (auto it = array.begin(); it != array.end(); ++it)
                {
                    Indent();
                    Write(*it);
                    if (it + 1 != array.end())
                    {
                        Put(',');
                    }
                    NewLine();
                }
                --m_level;
                Indent();
                Put(']');
            }

            // Looks at the direct elements only; that is enough, because a deeper value can only
            // sit inside an element that is itself composite.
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
                // m_length never exceeds the size, so the subtraction cannot wrap. Doubling keeps
                // the total copying proportional to the text, and the second bound covers a
                // request larger than that: size 10 with nothing written and n 20 gives max(20,
                // 84), so 84.
                if (m_out.Size() - m_length < n)
                {
                    m_buffer = m_out.Grow(m_length, std::max(m_out.Size() * 2, m_length + n + 64));
                }
            }

            // One ASCII character.
            void Put(char c)
            {
                Room(1);
                m_buffer[m_length++] = static_cast<Ch>(c);
            }

            // ASCII text.
            void Put(const char* text, std::size_t length)
            {
                Room(length);
                for (std::size_t i = 0; i < length; ++i)
                {
                    // Each char is widened to Ch by a plain cast, which is right for ASCII only;
                    // other text has to go through the string writers.
                    m_buffer[m_length + i] = static_cast<Ch>(text[i]);
                }
                m_length += length;
            }

            void NewLine()
            {
                if (m_pretty)
                {
                    Put('\n');
                }
            }

            void Space()
            {
                if (m_pretty)
                {
                    Put(' ');
                }
            }

            void Indent()
            {
                if (m_pretty)
                {
                    // Four spaces per open object or array.
                    const std::size_t count = static_cast<std::size_t>(m_level) * 4;
                    Room(count);
                    std::fill(m_buffer + m_length, m_buffer + m_length + count, static_cast<Ch>(' '));
                    m_length += count;
                }
            }

            // Needs room for 6 characters.
            void WriteUnit(unsigned unit)
            {
                Ch* const p = m_buffer + m_length;
                p[0] = '\\';
                p[1] = 'u';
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
                m_buffer[m_length++] = '"';
                while (p < end)
                {
                    const wchar_t c = *p++;
                    // The cast to unsigned comes first, so a negative wchar_t becomes a large
                    // number and fails the range test instead of indexing before the table.
                    if (static_cast<std::uint32_t>(c) < 128 && c_plain[static_cast<std::size_t>(c)])
                    {
                        m_buffer[m_length++] = static_cast<Ch>(c);
                        continue;
                    }
                    // Asks for the longest escape, one place for each character still to come and
                    // the closing quote. That renews the room reserved at the start, so plain
                    // characters can go on being stored unchecked however many escapes came
                    // before.
                    Room(c_maxEscape + static_cast<std::size_t>(end - p) + 1);
                    WriteSpecial(static_cast<std::uint32_t>(c));
                }
                m_buffer[m_length++] = '"';
            }

            // UTF-8 bytes, written as the wide text Utf8ToWstring makes of them would be: well-formed
            // text is decoded here character by character; anything else goes through Utf8ToWstring
            // itself, so that its way with malformed bytes stays the one way.
            void WriteUtf8String(const ByteArray& text)
            {
                // Remembered so that the fallback can drop all that was written for this string,
                // the opening quote included.
                const std::size_t start = m_length;
                const char* p = text.IsEmpty() ? nullptr : reinterpret_cast<const char*>(text.GetConstData());
                const char* const end = p + text.Size();
                Room(text.Size() + 2);
                m_buffer[m_length++] = '"';
                // Text that opens with the byte order mark EF BB BF skips the loop, so the
                // fallback decides what becomes of the mark.
                const bool bom = end - p >= 3 && p[0] == '\xEF' && p[1] == '\xBB' && p[2] == '\xBF';
                while (!bom && p < end)
                {
                    const unsigned char c = static_cast<unsigned char>(*p);
                    if (c < 128 && c_plain[c])
                    {
                        m_buffer[m_length++] = static_cast<Ch>(c);
                        ++p;
                        continue;
                    }
                    // Control characters, the quote and the backslash come this way too, not just
                    // multi-byte characters. A negative result means the bytes are not
                    // well-formed.
                    const std::int32_t code = TakeStrictUtf8(p, end);
                    if (code < 0)
                    {
                        break;
                    }
                    // Remaining bytes are counted as remaining characters. That is enough, since a
                    // byte gives at most one plain character and each other code point asks for
                    // its own room here.
                    Room(c_maxEscape + static_cast<std::size_t>(end - p) + 1);
                    WriteSpecial(static_cast<std::uint32_t>(code));
                }
                // Bytes are left over only after a mark or malformed input. Going back to the
                // start discards the partial text, and WriteString then writes the string anew
                // with its own quotes and its own room.
                if (p < end)
                {
                    m_length = start;
                    WriteString(Utf8BytesToWstring(text));
                    return;
                }
                m_buffer[m_length++] = '"';
            }

            void PutEscape(char c)
            {
                m_buffer[m_length] = '\\';
                m_buffer[m_length + 1] = static_cast<Ch>(c);
                m_length += 2;
            }

            // Needs room for c_maxEscape characters.
            void WriteSpecial(std::uint32_t code)
            {
                switch (code)
                {
                case '"':
                    PutEscape('"');
                    return;
                case '\\':
                    PutEscape('\\');
                    return;
                case '\b':
                    PutEscape('b');
                    return;
                case '\f':
                    PutEscape('f');
                    return;
                case '\n':
                    PutEscape('n');
                    return;
                case '\r':
                    PutEscape('r');
                    return;
                case '\t':
                    PutEscape('t');
                    return;
                default:
                    break;
                }
                if (m_rawUtf8 && code >= 0x80 && static_cast<std::int32_t>(code) >= 0)
                {
                    // Raw text holds code points only, whatever converts it to UTF-8 next.
                    const bool valid = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
                    PutRaw(valid ? code : 0xFFFD);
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

            // One code point as it is: a wide character, or its UTF-8 bytes.
            void PutRaw(std::uint32_t code)
            {
                if constexpr (sizeof(Ch) == 1)
                {
                    // PutUtf8 returns the number of bytes it stored. The caller's room for
                    // c_maxEscape covers them, as a code point takes at most four bytes in UTF-8.
                    m_length += PutUtf8(code, m_buffer + m_length);
                }
                else
                {
                    m_buffer[m_length++] = static_cast<Ch>(code);
                }
            }

            void WriteUnsigned(std::uint64_t magnitude, bool negative)
            {
                // The largest 64-bit number has 20 digits, so 24 places also hold a sign. Digits
                // come out lowest first and are therefore filled in from the end.
                char buffer[24];
                char* p = buffer + 24;
                // The test comes after the first digit, so zero is written as "0" and not as
                // nothing.
                do
                {
                    *--p = static_cast<char>('0' + magnitude % 10);
                    magnitude /= 10;
                } while (magnitude != 0);
                if (negative)
                {
                    *--p = '-';
                }
                Put(p, static_cast<std::size_t>(buffer + 24 - p));
            }

            // The form of printf "%#.<precision>g" in the classic locale, built from to_chars so the
            // process locale cannot put a ',' in.
            void WriteReal(double value)
            {
                // JSON has no number form for infinity or NaN, so these are written as null and do
                // not read back as reals.
                if (!std::isfinite(value))
                {
                    Put("null", 4);
                    return;
                }
                // 17 significant digits are enough for every double to read back exactly. 16 give
                // shorter text, with 0.1 as "0.1" instead of "0.10000000000000001", but two
                // neighbouring doubles can then share one text.
                const int precision = m_removeTrailingZeros ? 16 : 17;
                char sci[64];
                const std::to_chars_result r =
                    std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific, precision - 1);
                const std::string scientific(sci, r.ptr);
                const std::size_t ePos = scientific.find('e');
                // The exponent is read from the rounded text and not computed from the value, so a
                // value that rounds up to the next power of ten already has the right one. atoi
                // accepts the sign, so "+05" gives 5.
                const int exponent = std::atoi(scientific.c_str() + ePos + 1);
                std::string text;
                // The %g rule: very small numbers and those with more digits before the point than
                // the precision keep the exponent form. 0.00001 has exponent -5 and stays
                // scientific, while 0.0001 is written out.
                if (exponent < -4 || exponent >= precision)
                {
                    text = scientific;
                }
                else
                {
                    const bool negative = scientific[0] == '-';
                    std::string digits;
                    // Collects the significant digits without sign or point, so that the point can
                    // be put elsewhere below.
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
                        // One more digit than the exponent stands before the point: 1500 has
                        // exponent 3, so "1500" goes first and the remaining digits follow the
                        // point.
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
                        // Zeros between the point and the first significant digit: 0.00015 has
                        // exponent -4, so three zeros follow "0." and then the digits from 15 on.
                        text.append(static_cast<std::size_t>(-exponent - 1), '0');
                        text += digits;
                    }
                }
                if (m_removeTrailingZeros)
                {
                    RemoveTrailingZeros(text);
                }
                Put(text.data(), text.size());
            }

            // "1.500e+05" -> "1.5e+05", "2.000" -> "2.0": zeros after the last significant digit go,
            // one digit stays after the point.
            static void RemoveTrailingZeros(std::string& text)
            {
                std::string exponent;
                const std::size_t ePos = text.find('e');
                // The exponent is set aside first, or its own zeros would be taken for trailing
                // ones, as in "1.5e+10".
                if (ePos != std::string::npos)
                {
                    exponent = text.substr(ePos);
                    text.erase(ePos);
                }
                // WriteReal always passes text with a point, so the search stops there at the
                // latest and never eats zeros of the whole part: "100.000" stops at the point and
                // keeps one zero, giving "100.0".
                const std::size_t last = text.find_last_not_of('0');
                if (last != 0 && last != std::string::npos)
                {
                    text.erase(last + (text[last] == '.' ? 2 : 1));
                }
                text += exponent;
            }

            // Holds a reference to the caller's output, so that output must outlive the writer.
            Out m_out;
            // The output's characters; m_length of them are written.
            Ch* m_buffer = nullptr;
            // Never more than the output's size. It is the only record of how much is written, as
            // the output itself reports all its storage.
            std::size_t m_length = 0;
            const bool m_pretty;
            const bool m_rawUtf8;
            const bool m_removeTrailingZeros;
            const bool m_singleLineArrays;
            // Number of objects and multi-line arrays now open; used for indenting only.
            int m_level = 0;
        };
    }  // namespace

    std::wstring JsonWrite(const JsonValue& value, JsonWriteFormatOption options)
    {
        // Nothing is reserved here, so the text starts in the string's own small storage and grows
        // by doubling.
        std::wstring out;
        Writer<wchar_t, WideOut> writer(options, WideOut(out));
        writer.Write(value);
        writer.Finish();
        return out;
    }

    namespace
    {
        // One allocation for the usual message: its strings plus room for layout and some escapes.
        std::size_t EstimateSize(const JsonMembers& members)
        {
            std::size_t estimate = 64;
            for (const JsonMember& member : members)
            {
                // 24 places per member stand for quotes, separators, indent and a short scalar.
                // Nested objects and arrays are not measured. One member with a 4-letter name and
                // 100 characters of text gives 64 + 28 + 100 = 192, and an eighth more makes 216.
                // A guess too low costs only a growth step, since Room still checks.
                estimate += member.name.size() + 24;
                if (member.value.Type() == JsonValueType::String)
                {
                    estimate += member.value.IsUtf8() ? member.value.GetUtf8().Size() : member.value.GetStr().size();
                }
            }
            return estimate + estimate / 8;
        }
    }  // namespace

    std::wstring JsonWrite(const JsonMembers& members, JsonWriteFormatOption options)
    {
        std::wstring out;
        // The writer takes over this capacity in WideOut::Begin, so the reserve must come before
        // the writer is made.
        out.reserve(EstimateSize(members));
        Writer<wchar_t, WideOut> writer(options, WideOut(out));
        writer.WriteMembers(members);
        writer.Finish();
        return out;
    }

    ByteArray JsonWriteUtf8(const JsonMembers& members, JsonWriteFormatOption options)
    {
        // The estimate sets the first block's room. Characters go into it as UTF-8 directly, with
        // no wide text made in between except for strings that need the fallback in
        // WriteUtf8String.
        ByteArray out(EstimateSize(members));
        Writer<char, Utf8Out> writer(options, Utf8Out(out));
        writer.WriteMembers(members);
        writer.Finish();
        return out;
    }
}  // namespace Utils
