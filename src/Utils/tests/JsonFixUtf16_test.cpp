#include <string>

#include <gtest/gtest.h>

#include "Utils/JsonFixUtf16.h"
#include "Utils/JsonNode.h"
#include "Utils/JsonReader.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace
{
    std::wstring ReadString(const std::wstring& jsonString)
    {
        return Utils::JsonNode(L"[\"" + jsonString + L"\"]")[0].AsString();
    }

    // The counters of the statistics text, as "converted/exceptions".
    std::string Counters()
    {
        const std::string stats = Utils::GetJsonFixUtf16Stats();
        unsigned converted = 0;
        unsigned exceptions = 0;
        EXPECT_EQ(2, std::sscanf(stats.c_str(), "seq converted %u, exceptions %u", &converted, &exceptions)) << stats;
        return std::to_string(converted) + "/" + std::to_string(exceptions);
    }

    std::string Delta(const std::string& before, const std::string& after)
    {
        const auto split = [](const std::string& s) {
            const std::size_t slash = s.find('/');
            return std::make_pair(std::stoul(s.substr(0, slash)), std::stoul(s.substr(slash + 1)));
        };
        const auto b = split(before);
        const auto a = split(after);
        return std::to_string(a.first - b.first) + "/" + std::to_string(a.second - b.second);
    }

    // The plug-in never installs the decoder: the reader works alone while this lives.
    class WithoutDecoder
    {
    public:
        WithoutDecoder() : m_saved(Utils::g_jsonFixUtf16Hook) { Utils::g_jsonFixUtf16Hook = nullptr; }
        ~WithoutDecoder() { Utils::g_jsonFixUtf16Hook = m_saved; }

    private:
        Utils::JsonFixUtf16HookFn m_saved;
    };

    TEST(JsonFixUtf16, InstalledByTheStartUp)
    {
        EXPECT_EQ(&Utils::JsonFixUtf16, Utils::g_jsonFixUtf16Hook);
    }

    TEST(JsonFixUtf16, RunsOfEscapesAreDecodedAsUtf16)
    {
        struct Case
        {
            const wchar_t* json;
            std::wstring withDecoder;
            std::wstring readerAlone;
            const char* counted;  // runs converted / given up while reading with the decoder
        };
        const Case cases[] = {
            {LR"(\uD83D\uDE00)", L"\U0001F600", {wchar_t(0xD83D), wchar_t(0xDE00)}, "1/0"},
            {LR"(\u0041\u0042)", L"AB", L"AB", "1/0"},
            {LR"(\u0041x)", L"Ax", L"Ax", "0/0"},
            {LR"(\uD83Dx)", {wchar_t(0xD83D), L'x'}, {wchar_t(0xD83D), L'x'}, "0/0"},
            {LR"(\uD83D\u0041)", L"\uFFFDA", {wchar_t(0xD83D), L'A'}, "1/0"},
            {LR"(\uDE00\uD83D)", L"\uFFFD\uFFFD", {wchar_t(0xDE00), wchar_t(0xD83D)}, "1/0"},
            {LR"(a\u0041\u00G1b)", {L'a', L'A', wchar_t(1), L'b'}, {L'a', L'A', wchar_t(1), L'b'}, "0/2"},
            {LR"(\u0041\u00)", L"A00", L"A00", "0/2"},
            {LR"(\ud83d\ude00\u00e9\n\u0041)", L"\U0001F600\u00e9\nA", {wchar_t(0xD83D), wchar_t(0xDE00), L'\u00e9', L'\n', L'A'}, "1/0"},
            {LR"(\uFEFF\u0041)", L"\uFEFFA", L"\uFEFFA", "1/0"},
            {LR"(\q\x41)", L"A", L"A", "0/0"},
        };
        for (const Case& c : cases)
        {
            const std::string before = Counters();
            EXPECT_EQ(c.withDecoder, ReadString(c.json)) << Utils::WstringToUtf8(c.json);
            EXPECT_EQ(c.counted, Delta(before, Counters())) << Utils::WstringToUtf8(c.json);
            WithoutDecoder plugin;
            EXPECT_EQ(c.readerAlone, ReadString(c.json)) << Utils::WstringToUtf8(c.json);
        }
    }

    TEST(JsonFixUtf16, DecoderCallsDirectly)
    {
        const std::wstring text = LR"(\u0041\u0042\u0043tail)";
        std::wstring out = L">";
        EXPECT_EQ(18u, Utils::JsonFixUtf16(out, text.data(), text.data() + text.size()));
        EXPECT_EQ(L">ABC", out);
        EXPECT_EQ(0u, Utils::JsonFixUtf16(out, text.data() + 12, text.data() + text.size()));
        EXPECT_EQ(0u, Utils::JsonFixUtf16(out, text.data(), text.data() + 1));
        EXPECT_EQ(L">ABC", out);
    }

    TEST(JsonFixUtf16, WriterOutputReadsBackWithTheDecoder)
    {
        const std::wstring text = L"a\u00e9\U0001F600\U0010FFFF\U00010000z\"\\";
        Utils::JsonObject object;
        object.Add(L"s", text);
        EXPECT_EQ(text, Utils::JsonNode(object.ToString(Utils::c_jsonSingleLineArrays))[L"s"].AsString());
        EXPECT_EQ(text, Utils::JsonNode(object.ToString(Utils::c_jsonRawUtf8))[L"s"].AsString());
    }

    // Every escape of this text fails in the decoder, which the reader then asks again for the
    // next one: 20000 give-ups, each handled without an exception.
    TEST(JsonFixUtf16, TextFullOfBadEscapesReads)
    {
        std::wstring text;
        for (int i = 0; i < 10000; ++i)
        {
            text += LR"(\u0041\u00G1)";
        }
        const std::string before = Counters();
        const std::wstring value = ReadString(text);
        EXPECT_EQ("0/20000", Delta(before, Counters()));
        ASSERT_EQ(20000u, value.size());
        EXPECT_EQ(L'A', value[0]);
        EXPECT_EQ(wchar_t(1), value[1]);
    }
}  // namespace
