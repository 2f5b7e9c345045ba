#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
        // JsonNode accepts only an object or array as its root, so the string is wrapped in an
        // array and read back as element 0. The argument is raw JSON text: its escapes are still
        // undecoded and a bare quote would end the string.
        return Utils::JsonNode(L"[\"" + jsonString + L"\"]")[0].AsString();
    }

    // The counters of the statistics text, as "converted/exceptions".
    std::string Counters()
    {
        const std::string stats = Utils::GetJsonFixUtf16Stats();
        unsigned converted = 0;
        unsigned exceptions = 0;
        // The counters are read out of a text, so a change to its wording fails here.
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

    // Another hook (or none) while this lives.
    class WithHook
    {
    public:
        // The old hook is saved before the new one is set, and the destructor restores it. Nested
        // objects must end in reverse order for that to work, which scopes guarantee.
        explicit WithHook(Utils::JsonFixUtf16HookFn hook) : m_saved(Utils::g_jsonFixUtf16Hook)
        {
            Utils::g_jsonFixUtf16Hook = hook;
        }
        ~WithHook() { Utils::g_jsonFixUtf16Hook = m_saved; }

    private:
        Utils::JsonFixUtf16HookFn m_saved;
    };

    // The plug-in never installs the decoder: the reader works alone while this lives.
    class WithoutDecoder : public WithHook
    {
    public:
        WithoutDecoder() : WithHook(nullptr) {}
    };

    TEST(JsonFixUtf16, InstalledByTheStartUp)
    {
        // The hook must be set before the tests run; the others count on it for their results with
        // the decoder.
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
            // Declared after the counted read and destroyed at the end of each pass, so the next
            // case starts with the decoder again.
            WithoutDecoder plugin;
            EXPECT_EQ(c.readerAlone, ReadString(c.json)) << Utils::WstringToUtf8(c.json);
        }
    }

    TEST(JsonFixUtf16, DecoderCallsDirectly)
    {
        const std::wstring text = LR"(\u0041\u0042\u0043tail)";
        std::wstring out = L">";
        // The result is the number of source characters used, 3 escapes of 6, and the text is
        // appended to what out already holds. Zero leaves the escape to the reader, here for the
        // single escape at offset 12 and for a text cut after its backslash.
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
        // Characters above U+FFFF that are written as two escapes come back as one wide character
        // only while the decoder is installed; the raw form on the next line carries them
        // unescaped.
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

    // Characters outside printable ASCII as \x<hex>, so a failing case shows what it read.
    std::string Shown(const std::wstring& text)
    {
        std::string out;
        for (const wchar_t c : text)
        {
            // The backslash goes out as \x5C, so it cannot be mistaken for the start of a hex
            // form. The hex has no fixed width: \x1A in the tables can be character 1 followed by
            // the letter A.
            if (c >= 0x20 && c < 0x7F && c != L'\\')
            {
                out += static_cast<char>(c);
            }
            else
            {
                char hex[16];
                std::snprintf(hex, sizeof(hex), "\\x%X", static_cast<unsigned>(c));
                out += hex;
            }
        }
        return out;
    }

    // What a text gave when the decoder was first written: a given-up run is counted once for every
    // escape the reader asks about again, and each of its escapes reads as one character.
    TEST(JsonFixUtf16, TrickyRunsReadAsTheyAlwaysDid)
    {
        struct Case
        {
            const wchar_t* json;
            const char* withDecoder;  // as Shown() prints it
            const char* counted;      // runs converted / given up
            const char* readerAlone;
        };
        // The counts follow from where the reader asks. With two good escapes, a bad one and two
        // good ones it is refused at the first three, then the last two convert together: 1/3.
        // Halves in a refused run stay as they are; those in a converted run pair up from the
        // left, so D800 D800 DC00 gives U+FFFD and U+10000. An escaped backslash makes the u after
        // it plain text, and \U is not a Unicode escape.
        const Case cases[] = {
            {LR"(\u0041)", "A", "0/0", "A"},
            {LR"(\u00G1)", R"(\x1)", "0/1", R"(\x1)"},
            {LR"(\u00G1\u0041)", R"(\x1A)", "0/1", R"(\x1A)"},
            {LR"(\u00G1\u0041\u0042)", R"(\x1AB)", "1/1", R"(\x1AB)"},
            {LR"(\u0041\u0042\u00G1\u0043\u0044)", R"(AB\x1CD)", "1/3", R"(AB\x1CD)"},
            {LR"(\uD83D\uDE00\u00G1)", R"(\xD83D\xDE00\x1)", "0/3", R"(\xD83D\xDE00\x1)"},
            {LR"(\uD83D\u00G1\uDE00)", R"(\xD83D\x1\xDE00)", "0/2", R"(\xD83D\x1\xDE00)"},
            {LR"(\u0041\u004)", "A004", "0/2", "A004"},
            {LR"(\u0041\u0042\u004)", "AB004", "0/3", "AB004"},
            {LR"(\u0041\u)", "A", "0/2", "A"},
            {LR"(\u004)", "004", "0/1", "004"},
            {LR"(\u)", "", "0/1", ""},
            {LR"(\u0041\n\u0042)", R"(A\xAB)", "0/0", R"(A\xAB)"},
            {LR"(\\u0041\u0042)", R"(\x5Cu0041B)", "0/0", R"(\x5Cu0041B)"},
            {LR"(\u0041\\u0042)", R"(A\x5Cu0042)", "0/0", R"(A\x5Cu0042)"},
            {LR"(\u0041\U0042)", "A0042", "0/0", "A0042"},
            {LR"(\ud83d\ude00)", R"(\x1F600)", "1/0", R"(\xD83D\xDE00)"},
            {LR"(\uDBFF\uDFFF)", R"(\x10FFFF)", "1/0", R"(\xDBFF\xDFFF)"},
            {LR"(\uDC00\uD800\uDC00)", R"(\xFFFD\x10000)", "1/0", R"(\xDC00\xD800\xDC00)"},
            {LR"(\uD800\uD800\uDC00)", R"(\xFFFD\x10000)", "1/0", R"(\xD800\xD800\xDC00)"},
            {LR"(\u0000\u0000)", R"(\x0\x0)", "1/0", R"(\x0\x0)"},
            {LR"(\u0041\u00G1\u0042\u0043)", R"(A\x1BC)", "1/2", R"(A\x1BC)"},
            {LR"(\u0041\u00G1\u0042)", R"(A\x1B)", "0/2", R"(A\x1B)"},
            {LR"(\u0041\u00 1)", R"(A\x1)", "0/2", R"(A\x1)"},
            {LR"(x\u0041\u00G1\u00G1y)", R"(xA\x1\x1y)", "0/3", R"(xA\x1\x1y)"},
            {LR"(\u0041\x41\u0042)", "AAB", "0/0", "AAB"},
            {LR"(\uD83D\uDE00\uD83D\uDE00)", R"(\x1F600\x1F600)", "1/0", R"(\xD83D\xDE00\xD83D\xDE00)"},
            {LR"(\u12345)", R"(\x12345)", "0/0", R"(\x12345)"},
            {LR"(\u0041\u0042\u0043\u0044\u0045\u0046\u0047\u00g1\u0048)", R"(ABCDEFG\x1H)", "0/8",
             R"(ABCDEFG\x1H)"},
            {LR"(\uFFFF\uFFFE\uD83D)", R"(\xFFFF\xFFFE\xFFFD)", "1/0", R"(\xFFFF\xFFFE\xD83D)"},
            {LR"(\uDE00\uDE00\u004G)", R"(\xDE00\xDE00@)", "0/3", R"(\xDE00\xDE00@)"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(Utils::WstringToUtf8(c.json));
            const std::string before = Counters();
            EXPECT_EQ(c.withDecoder, Shown(ReadString(c.json)));
            EXPECT_EQ(c.counted, Delta(before, Counters()));
            WithoutDecoder plugin;
            EXPECT_EQ(c.readerAlone, Shown(ReadString(c.json)));
        }
    }

    // The decoder as it was first written, with counters of its own: each call scans the run from
    // its first escape and gives up, or decodes, the whole of it.
    struct FirstDecoder
    {
        static std::uint32_t s_converted;
        static std::uint32_t s_givenUp;

        static bool Hex(wchar_t c, unsigned& value)
        {
            // Any other character maps to 16, one past the largest digit, and so reports failure.
            // The value is spoiled by then, but the caller drops it.
            const unsigned digit = c >= L'0' && c <= L'9'   ? unsigned(c - L'0')
                                   : c >= L'a' && c <= L'f' ? unsigned(c - L'a' + 10)
                                   : c >= L'A' && c <= L'F' ? unsigned(c - L'A' + 10)
                                                            : 16u;
            value = value * 16 + digit;
            return digit < 16;
        }

        // Static, because the hook is a plain function pointer. Returns the source characters
        // consumed, or 0 to leave the first escape to the reader.
        static std::size_t Decode(std::wstring& out, const wchar_t* first, const wchar_t* last)
        {
            std::vector<unsigned> units;
            const wchar_t* pos = first;
            bool bad = false;
            while (last - pos >= 2 && pos[0] == L'\\' && pos[1] == L'u')
            {
                unsigned value = 0;
                // The length test comes first, so the four digits are read only when they lie
                // inside the text.
                bad = last - pos < 6 || !Hex(pos[2], value) || !Hex(pos[3], value) || !Hex(pos[4], value) ||
                      !Hex(pos[5], value);
                if (bad)
                {
                    break;
                }
                units.push_back(value);
                pos += 6;
            }
            // One good escape followed by a bad one also leaves a single unit, so bad has to be
            // tested too: that run counts as given up, while a lone good escape is not counted.
            if (!bad && units.size() == 1)
            {
                return 0;
            }
            if (bad || units.empty())
            {
                ++s_givenUp;
                return 0;
            }
            for (std::size_t i = 0; i < units.size(); ++i)
            {
                // A high half pairs with the low half right after it, and the extra step of i
                // skips that one. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
                if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                {
                    out += static_cast<wchar_t>(0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                    ++i;
                }
                else
                {
                    out += static_cast<wchar_t>(units[i] >= 0xD800 && units[i] <= 0xDFFF ? 0xFFFD : units[i]);
                }
            }
            ++s_converted;
            return units.size() * 6;
        }
    };
    std::uint32_t FirstDecoder::s_converted = 0;
    std::uint32_t FirstDecoder::s_givenUp = 0;

    // The string value of "<text>", or "<not read>".
    std::string ReadShown(const std::wstring& text)
    {
        // JsonRead takes a bare string as the root. A refused text gives a marker instead of a
        // test failure, since the two decoders only have to agree on it.
        const std::wstring json = L"\"" + text + L"\"";
        Utils::JsonValue value;
        if (!Utils::JsonRead(json, value, nullptr))
        {
            return "<not read>";
        }
        return Shown(value.GetStr());
    }

    // Every text of up to five pieces (escapes good, bad and cut short, at the end and inside, and
    // pieces that complete or break an escape next to them) reads and counts as with the first
    // decoder.
    TEST(JsonFixUtf16, EveryShortMixOfPiecesReadsAndCountsAsTheFirstDecoder)
    {
        const std::vector<std::wstring> pieces = {LR"(\u0041)", LR"(\uD83D)", LR"(\uDE00)", LR"(\u00G1)", LR"(\u00)",
                                                  LR"(\u)",     L"F",         LR"(\\)",     LR"(\n)"};
        std::vector<std::size_t> digits;
        std::size_t checked = 0;
        for (std::size_t length = 1; length <= 5; ++length)
        {
            digits.assign(length, 0);
            for (;;)
            {
                std::wstring text;
                for (const std::size_t d : digits)
                {
                    text += pieces[d];
                }
                const std::string before = Counters();
                const std::string actual = ReadShown(text);
                const std::string counted = Delta(before, Counters());
                // The reference decoder's counters are running totals too, so they are noted
                // before its read.
                const std::uint32_t converted = FirstDecoder::s_converted;
                const std::uint32_t givenUp = FirstDecoder::s_givenUp;
                std::string expected;
                {
                    // The block ends the swap before the next text is read with the real decoder.
                    WithHook first(&FirstDecoder::Decode);
                    expected = ReadShown(text);
                }
                const std::string expectedCounted = std::to_string(FirstDecoder::s_converted - converted) + "/" +
                                                    std::to_string(FirstDecoder::s_givenUp - givenUp);
                if (actual != expected || counted != expectedCounted)
                {
                    ADD_FAILURE() << Utils::WstringToUtf8(text) << ": read " << actual << " counted " << counted
                                  << ", the first decoder " << expected << " counted " << expectedCounted;
                    return;
                }
                ++checked;
                std::size_t i = 0;
                // Counts up in base 9 with the first digit lowest: 8 0 becomes 0 1. When the carry
                // runs past the last digit, every text of this length has been tried.
                while (i < length && ++digits[i] == pieces.size())
                {
                    digits[i++] = 0;
                }
                if (i == length)
                {
                    break;
                }
            }
        }
        // The sum 9 + 81 + 729 + 6561 + 59049, for lengths 1 to 5.
        EXPECT_EQ(66429u, checked);
    }

    // A long run that ends in a bad escape: the reader asks about each escape of it in turn, and
    // the decoder must not scan the rest of the run again each time.
    TEST(JsonFixUtf16, LongRunEndingInABadEscapeIsExaminedAtMostTwicePerEscape)
    {
        const std::size_t count = 10000;
        std::wstring text;
        for (std::size_t i = 0; i < count; ++i)
        {
            text += LR"(\u0041)";
        }
        text += LR"(\u00G1)";
        const std::string before = Counters();
        const std::uint64_t steps = Utils::GetJsonFixUtf16Steps();
        const std::wstring value = ReadString(text);
        // Scanning to the bad escape on every call would take 10001 + 10000 + ... + 1, about 50
        // million steps, against the 20002 allowed here. The decoder therefore has to remember
        // between calls that the run is bad.
        EXPECT_LE(Utils::GetJsonFixUtf16Steps() - steps, 2 * (count + 1));
        EXPECT_EQ("0/" + std::to_string(count + 1), Delta(before, Counters()));
        EXPECT_EQ(std::wstring(count, L'A') + wchar_t(1), value);
    }
}  // namespace
