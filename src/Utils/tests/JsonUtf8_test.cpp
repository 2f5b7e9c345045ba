// JSON read from and written to UTF-8 bytes: the same values, errors and texts as the wide reader
// and writer give for the same text, with string values kept as bytes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/RestoreScope.h"
#include "Utils/JsonFixUtf16.h"
#include "Utils/JsonNode.h"
#include "Utils/JsonReader.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace JsonUtf8Test
{
    using Utils::ByteArray;
    using Utils::JsonValue;

    // The size is passed along with the pointer, so a zero byte within the text would not end it
    // early, and malformed sequences reach the array untouched.
    ByteArray Of(const std::string& text)
    {
        return ByteArray(text.data(), text.size());
    }

    std::string Bytes(const ByteArray& bytes)
    {
        // The empty array is answered apart, because std::string's constructor from pointer and
        // length needs a valid pointer and nothing here relies on an empty array having one.
        return bytes.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
    }

    // The UTF-8 reading of a value against the wide reading of the same text: strings as the UTF-8
    // form of the wide string, names as the wide name that UTF-8 can hold.
    ::testing::AssertionResult Same(const JsonValue& wide, const JsonValue& utf8)
    {
        // The kinds are settled first, since the getters used in each case below fit one kind
        // only.
        if (wide.Type() != utf8.Type())
        {
            return ::testing::AssertionFailure() << "kinds " << Utils::JsonValueTypeName(wide.Type()) << " and "
                                                 << Utils::JsonValueTypeName(utf8.Type());
        }
        switch (wide.Type())
        {
        case Utils::JsonValueType::String:
            // IsUtf8 has to be asked before GetUtf8, which throws for a string held wide. The wide
            // side is the one converted, because it may hold a lone surrogate that has no UTF-8
            // form of its own.
            if (!utf8.IsUtf8() || Bytes(utf8.GetUtf8()) != Utils::WstringToUtf8(wide.GetStr()))
            {
                return ::testing::AssertionFailure() << "strings '" << Utils::WstringToUtf8(wide.GetStr()) << "' and '"
                                                     << (utf8.IsUtf8() ? Bytes(utf8.GetUtf8()) : "(wide)") << "'";
            }
            return ::testing::AssertionSuccess();
        case Utils::JsonValueType::Array:
            // Equal sizes are a precondition of the loop below, which uses one index for both
            // arrays.
            if (wide.GetArray().size() != utf8.GetArray().size())
            {
                return ::testing::AssertionFailure() << "array sizes";
            }
            for (std::size_t i = 0; i < wide.GetArray().size(); ++i)
            {
                // Recursion takes the comparison down through nested values; the first difference
                // ends it and its message is passed up unchanged.
                const auto r = Same(wide.GetArray()[i], utf8.GetArray()[i]);
                if (!r)
                {
                    return r;
                }
            }
            return ::testing::AssertionSuccess();
        case Utils::JsonValueType::Object:
            if (wide.GetObject().size() != utf8.GetObject().size())
            {
                return ::testing::AssertionFailure() << "member counts";
            }
            // Members are matched by position, so two objects with the same members in another
            // order count as different.
            for (std::size_t i = 0; i < wide.GetObject().size(); ++i)
            {
                const std::wstring name = Utils::Utf8ToWstring(Utils::WstringToUtf8(wide.GetObject()[i].name));
                if (name != utf8.GetObject()[i].name)
                {
                    return ::testing::AssertionFailure() << "names '" << Utils::WstringToUtf8(name) << "' and '"
                                                         << Utils::WstringToUtf8(utf8.GetObject()[i].name) << "'";
                }
                const auto r = Same(wide.GetObject()[i].value, utf8.GetObject()[i].value);
                if (!r)
                {
                    return r;
                }
            }
            return ::testing::AssertionSuccess();
        default:
            // The remaining kinds carry no text, so the two readings can be compared directly.
            return wide == utf8 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "scalars";
        }
    }

    // Both readers on one text: the same outcome, the same error, the same value.
    ::testing::AssertionResult ReadAlike(const std::wstring& text)
    {
        JsonValue wide;
        Utils::JsonReadError wideError;
        const bool wideRead = Utils::JsonRead(text, wide, &wideError);
        // The UTF-8 input is made from the wide text itself, so both readers get the same
        // characters and any difference comes from the reading.
        const std::string utf8 = Utils::WstringToUtf8(text);
        JsonValue narrow;
        Utils::JsonReadError narrowError;
        const bool narrowRead = Utils::JsonReadUtf8(utf8.data(), utf8.data() + utf8.size(), narrow, &narrowError);
        if (wideRead != narrowRead)
        {
            return ::testing::AssertionFailure() << "read " << wideRead << " and " << narrowRead << ": " << utf8;
        }
        if (!wideRead)
        {
            if (wideError.reason != narrowError.reason || wideError.line != narrowError.line ||
                wideError.column != narrowError.column)
            {
                return ::testing::AssertionFailure()
                       << "errors " << wideError.reason << " " << wideError.line << ":" << wideError.column << " and "
                       << narrowError.reason << " " << narrowError.line << ":" << narrowError.column << ": " << utf8;
            }
            // After a failed read only the errors matter; whatever the two values hold by then is
            // not compared.
            return ::testing::AssertionSuccess();
        }
        ::testing::AssertionResult same = Same(wide, narrow);
        if (!same)
        {
            same << " in " << utf8;
        }
        return same;
    }

    using HookScope = TestSupport::ValueScope<Utils::JsonFixUtf16HookFn>;

    const std::vector<std::wstring>& Texts()
    {
        static const std::vector<std::wstring> s_texts = {
            LR"({"ver":"1.1","type":"send","id":7,"data":"{\"k\":\"v\"}"})",
            LR"(["\"\/\\\b\f\n\r\t", "a\qb", "\x41\x4g", "\x4", "\u0041\u00e9"])",
            LR"(["\uD83D\uDE00", "\uD83D", "\uDE00\uD83D", "x\uD83D\uDE00\u0041\u00e9y", "\u00G1", "A\u00", "\u0000"])",
            LR"(["\uD83D\uDE00\uZZ", "\uD83D\uDE00\u12", "\u1"])",
            L"[\"\u00e9t\u00e9 \u20ac \U0001F600\", \"\\\u00e9\", \"\\x\u00e9\u00e9\", \"\\x1\u00e9\"]",
            L"[\"\\u12\u00e9\", \"\\u\u00e9\u00e9\u00e9\u00e9x\", \"\\u\U0001F600\", \"\u00e9\\\"\u00e9\"]",
            L"{\"n\u00e9\":\"\\u00e9\",\"k\\\"ey\":\"v\\\\\",\"\\uD800\":1}",
            L"// comment\n{ /* block */ \"a\" : [1, -2, 3.5, 1e3, +4, .5, 18446744073709551615, true, false, null] }",
            L"[\"ab\\", L"[\"a\\\"", L"{\"a\" 1}", L"[1,]", L"\u00e9\u00e9\t\n  {\"x\":", L"[\"\u00e9\\\u00e9",
            L"{\"a\":[1,2}", L"\n\u00e9 x", L"[\"\\u00e9\\uD83D\\uDE00\\u00", L"[\"\\",
        };
        return s_texts;
    }

    TEST(JsonUtf8Read, ReadsWhatTheWideReaderReadsWithAndWithoutTheUtf16Decoder)
    {
        for (const Utils::JsonFixUtf16HookFn hook : {Utils::JsonFixUtf16HookFn(nullptr), &Utils::JsonFixUtf16})
        {
            // Declared inside the loop so that each pass runs under its own value of the global
            // hook.
            const HookScope with(Utils::g_jsonFixUtf16Hook, hook);
            for (const std::wstring& text : Texts())
            {
                EXPECT_TRUE(ReadAlike(text)) << (hook != nullptr ? "with" : "without") << " the decoder";
            }
        }
    }

    // Texts made of the pieces that matter, in any order: escapes, their digits, characters of one
    // to four bytes, quotes and structure.
    TEST(JsonUtf8Read, ReadsWhatTheWideReaderReadsForManyMixedTexts)
    {
        const std::vector<std::wstring> pieces = {
            L"\"", L"\\", L"\\u", L"\\x", L"D83D", L"DE00", L"00e9", L"4", L"g", L"z", L"\u00e9", L"\u20ac",
            L"\U0001F600", L"{", L"}", L"[", L"]", L":", L",", L"\"k\":", L"1", L" ", L"\n", L"/*", L"*/", L"//",
            L"\\\"", L"\\n", L"a", L"\\uD83D\\uDE00", L"\\x4", L"null",
        };
        // A fixed seed, with remainders taken in place of a library distribution, gives the same
        // texts on every run and every standard library. Adding or moving a piece changes the
        // texts that follow from it.
        std::mt19937 random(20260101);
        const HookScope with(Utils::g_jsonFixUtf16Hook, &Utils::JsonFixUtf16);
        for (int i = 0; i < 4000; ++i)
        {
            // Even rounds begin inside a string of an array, odd rounds inside a member name of an
            // object.
            std::wstring text = i % 2 == 0 ? L"[\"" : L"{\"";
            const std::size_t count = 1 + random() % 12;
            for (std::size_t k = 0; k < count; ++k)
            {
                text += pieces[random() % pieces.size()];
            }
            // About half the texts are left open, to reach the errors at the end of input. The
            // closing does not make a text valid: after a last piece of a single backslash, its
            // quote is escaped and the string stays open.
            if (random() % 2 == 0)
            {
                text += i % 2 == 0 ? L"\"]" : L"\":1}";
            }
            // Stops at the first mismatch; the failure message from ReadAlike carries the text.
            ASSERT_TRUE(ReadAlike(text));
        }
    }

    TEST(JsonUtf8Read, StringValuesStayBytesAndTheTreeReadsThemEitherWay)
    {
        const ByteArray text(std::string(u8"{\"data\":\"caf\u00e9 \\\"x\\\"\",\"n\":5,\"s\":\"plain\"}"));
        const Utils::JsonNode node(text);
        const ByteArray data = node[L"data"].AsUtf8();
        EXPECT_EQ(u8"caf\u00e9 \"x\"", Bytes(data));
        EXPECT_EQ(L"caf\u00e9 \"x\"", node[L"data"].AsString());
        // A number asked for as UTF-8 gives its digits as text.
        EXPECT_EQ("5", Bytes(node[L"n"].AsUtf8()));
        // Handed on, not copied.
        EXPECT_EQ(node[L"s"].AsUtf8().GetConstData(), node[L"s"].AsUtf8().GetConstData());
        EXPECT_EQ(L"{ \"data\": \"caf\u00e9 \\\"x\\\"\", \"n\": 5, \"s\": \"plain\" }", node.NodeToString());
        // Errors count characters, as the wide reader does.
        const auto error = [](auto text) {
            try
            {
                Utils::JsonNode bad(text);
            }
            catch (const Utils::JsonNode::Error& e)
            {
                return e.Message();
            }
            // Reached only when nothing was thrown; the empty result then fails the comparison
            // with the full message below.
            return std::wstring();
        };
        EXPECT_EQ(L"JSON format is incorrect: no colon in pair; Line = 1; Column = 7",
                  error(ByteArray(std::string(u8"{\"\u00e9\u00e9\" 1}"))));
        EXPECT_EQ(error(std::wstring(L"{\"\u00e9\u00e9\" 1}")), error(ByteArray(std::string(u8"{\"\u00e9\u00e9\" 1}"))));
    }

    TEST(JsonUtf8Value, AStringOfBytesIsAStringWithItsOwnGetter)
    {
        const JsonValue bytes = JsonValue::Utf8(ByteArray(std::string(u8"\u00e9t\u00e9")));
        const JsonValue wide(L"\u00e9t\u00e9");
        EXPECT_EQ(Utils::JsonValueType::String, bytes.Type());
        EXPECT_TRUE(bytes.IsUtf8());
        EXPECT_FALSE(wide.IsUtf8());
        // Equality goes by the text, whichever form each side holds it in.
        EXPECT_EQ(bytes, wide);
        EXPECT_NE(bytes, JsonValue(L"ete"));
        EXPECT_EQ(L"\u00e9t\u00e9", bytes.StrToWide());
        EXPECT_EQ(u8"\u00e9t\u00e9", Bytes(wide.StrToUtf8()));
        // GetStr and GetUtf8 are strict and throw for a string of the other form, whereas
        // StrToWide and StrToUtf8 above convert.
        EXPECT_THROW(bytes.GetStr(), Utils::JsonError);
        EXPECT_THROW(wide.GetUtf8(), Utils::JsonError);
        EXPECT_EQ(JsonValue(L""), JsonValue::Utf8(ByteArray()));
        const JsonValue copied = bytes;
        // Both values are alive here, so equal addresses mean that the copy shares the bytes of
        // the first.
        EXPECT_EQ(bytes.GetUtf8().GetConstData(), copied.GetUtf8().GetConstData());
    }

    // The UTF-8 writer's bytes are the UTF-8 form of the wide writer's text, for a UTF-8 string of
    // any bytes (malformed ones as Utf8ToWstring reads them) and for wide strings.
    TEST(JsonUtf8Write, WritesTheUtf8FormOfWhatTheWideWriterWrites)
    {
        std::vector<std::string> payloads = {
            "",
            "plain text",
            "{\"k\":\"v\\n\"}\t\x01\x1f",
            u8"\u00e9\u20ac\U0001F600 \u00a0",
            "\xEF\xBB\xBF" "after a byte-order mark",
            "bad \xC3 byte",
            "cut \xE2\x82",
            "overlong \xC0\xAF",
            "surrogate \xED\xA0\x80",
            u8"nonchar \uFDD0 \uFFFE",
            std::string(100000, 'x') + "\"" + std::string(3, '\\'),
        };
        // Escapes that take the text far beyond the first estimate, so that the output grows.
        std::string euros;
        for (int i = 0; i < 20000; ++i)
        {
            euros += i % 3 == 0 ? "\"" : u8"\u20ac";
        }
        payloads.push_back(euros);
        for (const int options : {0, Utils::c_jsonRawUtf8, Utils::c_jsonSingleLineArrays})
        {
            for (const std::string& payload : payloads)
            {
                Utils::JsonObject bytes;
                bytes.Add(L"ver", L"1.1");
                bytes.Add(L"d\u00e9", JsonValue::Utf8(Of(payload)));
                bytes.Add(L"id", 7);
                // Neither added unit has a UTF-8 form: one is a lone surrogate, the other is one
                // past U+10FFFF, the last code point. The second needs a 32-bit wchar_t; a 16-bit
                // one would cut it to zero.
                bytes.Add(L"w", std::wstring(L"\u00e9") + wchar_t(0xD800) + wchar_t(0x110000));
                Utils::JsonObject wide;
                wide.Add(L"ver", L"1.1");
                // The same payload goes in already decoded, so Utf8ToWstring decides what is
                // expected for malformed bytes. The other members must match those of the first
                // object in value and order.
                wide.Add(L"d\u00e9", Utils::Utf8ToWstring(payload));
                wide.Add(L"id", 7);
                wide.Add(L"w", std::wstring(L"\u00e9") + wchar_t(0xD800) + wchar_t(0x110000));
                EXPECT_EQ(Utils::WstringToUtf8(Utils::JsonWrite(wide.Members(), options)),
                          Bytes(Utils::JsonWriteUtf8(bytes.Members(), options)))
                    << "options " << options << ", payload of " << payload.size() << " bytes";
            }
        }
    }
}  // namespace JsonUtf8Test
