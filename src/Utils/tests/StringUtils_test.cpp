/*
 * Pins down string helpers by example: trimming, padding, letter case, comparison, cutting, number
 * reading, copying into C buffers, and conversion between UTF-8, wide, locale and raw byte forms.
 * One test runs narrow and wide overloads over the same ASCII texts to show that they agree; the
 * others fix concrete results. UTF-8 conversion is checked by hand-made byte sequences and by
 * pseudo-random texts compared with Qt. Broken preconditions go into death tests, where a child
 * process must end by SIGTERM and print the failed condition. Several expectations need a
 * four-byte wchar_t holding one UTF-32 code point.
 */
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QVector>

#include <gtest/gtest.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringCUtils.h"
#include "Utils/StringUtils.h"

namespace
{
    // Vertical tab and form feed survive TrimBlanks but not TrimStr, so the two are not
    // interchangeable. Blanks inside the text stay, and a text of nothing but blanks becomes
    // empty.
    TEST(StringUtilsTrim, BlanksAreOnlySpaceTabLineFeedAndCarriageReturn)
    {
        EXPECT_EQ("ab c", Utils::TrimBlanks(std::string(" \t\r\nab c\n")));
        EXPECT_EQ("\vab\f", Utils::TrimBlanks(std::string("\vab\f")));
        EXPECT_EQ(L"ab c", Utils::TrimBlanks(std::wstring(L" \t\r\nab c\n")));
        EXPECT_EQ("", Utils::TrimBlanks(std::string(" \t \n")));
        EXPECT_EQ("", Utils::TrimBlanks(std::string()));
    }

    TEST(StringUtilsTrim, TrimStrUsesClassicWhiteSpace)
    {
        EXPECT_EQ("ab", Utils::TrimStr(std::string("\vab\f")));
        EXPECT_EQ(L"a b", Utils::TrimStr(std::wstring(L"\v\t a b \r\n")));
        EXPECT_EQ("", Utils::TrimStr(std::string(" \v ")));
        // A byte above 127 is no space in the classic locale.
        EXPECT_EQ("\xa0x\xa0", Utils::TrimStr(std::string("\xa0x\xa0")));
    }

    // Widens char by char without decoding, so it fits ASCII only: where char is signed, a byte
    // above 127 would turn into a huge wide value instead of its character.
    std::wstring W(const std::string& ascii)
    {
        return std::wstring(ascii.begin(), ascii.end());
    }

    TEST(StringUtilsTwins, WideFormsAgreeWithNarrowOnAscii)
    {
        // The last text is split into two literals because a hex escape takes as many hex digits
        // as follow: "\x7f1" would be read as one escape.
        const char* const texts[] = {"", " ", "\t a B\v\f", "\r\nx\n", "File.TXT", "+7 (495) 12-3", "aaa", "a\x7f" "1"};
        // The parts include the empty string and "aaaa", which is longer than the text "aaa", so
        // matches at zero length and past the end are compared too.
        const char* const parts[] = {"", "a", "A", "txt", ".txt", "FILE", "x\n", " 1", "aaaa"};
        for (const std::string text : texts)
        {
            SCOPED_TRACE(testing::Message() << "text '" << text << "'");
            EXPECT_EQ(W(Utils::TrimBlanks(text)), Utils::TrimBlanks(W(text)));
            EXPECT_EQ(W(Utils::TrimStr(text)), Utils::TrimStr(W(text)));
            EXPECT_EQ(W(Utils::GetDigitsOnly(text)), Utils::GetDigitsOnly(W(text)));
            // The size of 4 must stay above the length of the ending, or CutString asserts on the
            // longer texts. "File.TXT" becomes "Fil~".
            EXPECT_EQ(W(Utils::CutString(text, 4, "~")), Utils::CutString(W(text), 4, L"~"));
            for (const std::string part : parts)
            {
                SCOPED_TRACE(testing::Message() << "part '" << part << "'");
                // Here the narrow result serves as the expectation, so a mistake shared by both
                // forms would pass; the fixed values in PrefixAndNoCaseComparisons guard against
                // that.
                EXPECT_EQ(Utils::StringStartWith(text, part), Utils::StringStartWith(W(text), W(part)));
                EXPECT_EQ(Utils::StringEqualNoCase(text, part), Utils::StringEqualNoCase(W(text), W(part)));
                EXPECT_EQ(Utils::StringContainsNoCase(text, part), Utils::StringContainsNoCase(W(text), W(part)));
                EXPECT_EQ(Utils::StartedWithNoCase(text, part), Utils::StartedWithNoCase(W(text), W(part)));
                EXPECT_EQ(Utils::FinishedWithNoCase(text, part), Utils::FinishedWithNoCase(W(text), W(part)));
            }
        }
    }

    // The number is a minimum width. A width below the text's length, even a negative one such as
    // -5, returns the text unchanged.
    TEST(StringUtilsPad, PadsButNeverCuts)
    {
        EXPECT_EQ("007", Utils::PadLeft(std::string("7"), 3, '0'));
        EXPECT_EQ("abc", Utils::PadRight(std::string("abc"), 2, ' '));
        EXPECT_EQ("ab  ", Utils::PadRight(std::string("ab"), 4, ' '));
        EXPECT_EQ("x", Utils::PadLeft(std::string("x"), -5, '0'));
        EXPECT_EQ(L"--7", Utils::PadLeft(std::wstring(L"7"), 3, '-'));
        EXPECT_EQ(L"7..", Utils::PadRight(std::wstring(L"7"), 3, '.'));

        std::string out = "old";
        // True pads on the left and false on the right. The old content of the output is replaced,
        // not appended to.
        Utils::PadString(std::string("ab"), 3, true, '*', out);
        EXPECT_EQ("*ab", out);

        // Padding in place keeps the text.
        std::wstring inPlace = L"ab";
        // Input and output are the same object here, so PadString may not clear the output before
        // it has read the input.
        Utils::PadString(inPlace, 4, false, '.', inPlace);
        EXPECT_EQ(L"ab..", inPlace);
    }

    // The flag tells whether the text was pure ASCII. It does not stop the conversion: the byte
    // 0xE9 is copied as it is, and the 'z' after it still becomes 'Z'.
    TEST(StringUtilsCase, NarrowFormsChangeAsciiLettersOnly)
    {
        bool ok = false;
        EXPECT_EQ("~1@ DOOM", Utils::StringUpCase("~1@ DooM", &ok));
        EXPECT_TRUE(ok);
        // '@' comes just before 'A' in ASCII, so a lower-casing range that began one too early
        // would turn it into a backquote.
        EXPECT_EQ("~1@ doom", Utils::StringLowerCase("~1@ DooM", &ok));
        EXPECT_TRUE(ok);

        EXPECT_EQ("AB\xe9Z", Utils::StringUpCase("ab\xe9z", &ok));
        EXPECT_FALSE(ok);
        EXPECT_EQ("ab\xc9z", Utils::StringLowerCase("AB\xc9Z", &ok));
        EXPECT_FALSE(ok);

        // The flag may be omitted when the caller does not care about bytes outside ASCII.
        EXPECT_EQ("X", Utils::StringUpCase("x"));

        // This overload writes into a string that must already have the input's length, hence the
        // three blanks.
        std::string out(3, ' ');
        EXPECT_TRUE(Utils::StringUpCase("a[z", out));
        EXPECT_EQ("A[Z", out);
    }

    // The letters stay within ASCII because case mapping in the C library depends on the current
    // locale for others.
    TEST(StringUtilsCase, WideFormsUseTheCLibrary)
    {
        EXPECT_EQ(L"ABC1", Utils::StringUpCase(std::wstring(L"aBc1")));
        EXPECT_EQ(L"abc1", Utils::StringLowerCase(std::wstring(L"aBc1")));
    }

    TEST(StringUtilsCase, SelfTestPasses)
    {
        EXPECT_NO_THROW(Utils::StringCaseConvTest());
    }

    // Two characters are offered for an input of three. The expected output is a regular
    // expression matched against stderr, so the parentheses of the printed condition are escaped.
    TEST(StringUtilsCaseDeathTest, OutputOfAnotherSizeIsAnAssertion)
    {
        std::string out(2, ' ');
        EXPECT_EXIT(Utils::StringUpCase("abc", out), testing::KilledBySignal(SIGTERM), "in.size\\(\\) == out.size\\(\\)");
        EXPECT_EXIT(Utils::StringLowerCase("abc", out), testing::KilledBySignal(SIGTERM),
                    "in.size\\(\\) == out.size\\(\\)");
    }

    // An empty prefix matches, and a part longer than the text does not. StringStartWith minds the
    // case, so "aB" is no prefix of "abc", unlike in the NoCase functions.
    TEST(StringUtilsCompare, PrefixAndNoCaseComparisons)
    {
        EXPECT_TRUE(Utils::StringStartWith(std::string("abc"), std::string("")));
        EXPECT_TRUE(Utils::StringStartWith(std::string("abc"), std::string("ab")));
        EXPECT_FALSE(Utils::StringStartWith(std::string("abc"), std::string("aB")));
        EXPECT_FALSE(Utils::StringStartWith(std::wstring(L"ab"), std::wstring(L"abc")));

        EXPECT_TRUE(Utils::StringEqualNoCase(std::string("Abc"), std::string("aBC")));
        EXPECT_FALSE(Utils::StringEqualNoCase(std::string("abc"), std::string("abcd")));
        EXPECT_TRUE(Utils::StringEqualNoCase(std::wstring(L"Abc"), std::wstring(L"aBC")));

        EXPECT_TRUE(Utils::StringContainsNoCase(std::string("Hello World"), std::string("o wO")));
        EXPECT_TRUE(Utils::StringContainsNoCase(std::string(""), std::string("")));
        EXPECT_FALSE(Utils::StringContainsNoCase(std::string("ab"), std::string("abc")));
        EXPECT_TRUE(Utils::StringContainsNoCase(std::wstring(L"xxABy"), std::wstring(L"aby")));

        EXPECT_FALSE(Utils::StartedWithNoCase(std::string("ab"), std::string("abc")));
        EXPECT_TRUE(Utils::StartedWithNoCase(std::string("ABcd"), std::string("abC")));
        EXPECT_TRUE(Utils::FinishedWithNoCase(std::string("file.TXT"), std::string(".txt")));
        // The suffix is one character longer than the text. Without a length check, the start
        // position, 3 minus 4, would wrap around.
        EXPECT_FALSE(Utils::FinishedWithNoCase(std::string("txt"), std::string(".txt")));
        EXPECT_TRUE(Utils::FinishedWithNoCase(std::wstring(L"file.TXT"), std::wstring(L".txt")));
    }

    TEST(StringUtilsUnicode, Utf8RoundTripAndReplacement)
    {
        EXPECT_EQ(std::wstring(1, 0xE9), Utils::Utf8ToWstring("\xc3\xa9"));
        EXPECT_EQ(std::wstring(1, 0xFFFD), Utils::Utf8ToWstring("\xff"));
        // One wide character holds the whole code point U+1F600 and becomes four bytes; no
        // surrogate pair is involved in either direction.
        EXPECT_EQ("\xf0\x9f\x98\x80", Utils::WstringToUtf8(std::wstring(1, 0x1F600)));
        EXPECT_EQ(std::wstring(1, 0x1F600), Utils::Utf8ToWstring("\xf0\x9f\x98\x80"));

        // The length is passed because a string built from the bare literal would end at the zero.
        // The converters must go by size() too, or "b" would be lost.
        const std::string withZero("a\0b", 3);
        EXPECT_EQ(std::wstring(L"a\0b", 3), Utils::Utf8ToWstring(withZero));
        EXPECT_EQ(withZero, Utils::WstringToUtf8(std::wstring(L"a\0b", 3)));
        EXPECT_EQ(L"", Utils::Utf8ToWstring(""));
        EXPECT_EQ("", Utils::WstringToUtf8(L""));
    }

    TEST(StringUtilsUnicode, InvalidCodePointsBecomeReplacementCharacters)
    {
        // These three bytes are U+FFFD in UTF-8. Of the four units below, both surrogates and
        // 0x110000, one past the last code point, are replaced; 'a' stays.
        const std::string replacement = "\xef\xbf\xbd";
        // Two surrogate halves are two invalid UTF-32 units, not one character.
        const wchar_t bad[] = {0xD83D, 0xDE00, L'a', 0x110000};
        EXPECT_EQ(replacement + replacement + "a" + replacement, Utils::WstringToUtf8(std::wstring(bad, 4)));
        // An encoded surrogate in UTF-8 is malformed.
        EXPECT_EQ(std::wstring(L"x") + std::wstring(3, 0xFFFD), Utils::Utf8ToWstring("x\xed\xa0\x80"));
    }

    // One row of the decoding table: input bytes and the code points they must give.
    struct Utf8DecodeCase
    {
        // Printed when the row fails, since the loop goes on to the next row and the bytes alone
        // would be hard to tell apart.
        const char* name;
        std::string utf8;
        // One entry for each expected wide character; it is empty for a lone byte-order mark.
        std::vector<std::uint32_t> codePoints;
    };

    // Malformed bytes: each byte Qt's decoder cannot use is one U+FFFD; a leading byte-order mark
    // is dropped; noncharacters and embedded zeros are kept.
    TEST(StringUtilsUnicode, Utf8DecodingTable)
    {
        // How many replacements come out matters as much as where. E0 80 AF gives three, one for
        // each byte, while C3 28 gives one and then '(', because the byte after a broken lead is
        // decoded afresh.
        const std::uint32_t r = 0xFFFD;
        // The row that starts with a zero byte passes its length, 20, since the literal would
        // otherwise end at once. The byte-order mark is split from "a" because 'a' is a hex digit
        // and would be drawn into the escape.
        const std::vector<Utf8DecodeCase> cases = {
            {"ascii and every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0x61, 0xE9, 0x20AC, 0x1F600}},
            {"lowest and highest of each length", std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 20),
             {0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x10FFFF}},
            {"byte-order mark dropped", "\xEF\xBB\xBF" "a", {0x61}},
            {"byte-order mark alone", "\xEF\xBB\xBF", {}},
            {"byte-order mark inside kept", "a\xEF\xBB\xBF", {0x61, 0xFEFF}},
            {"noncharacters kept", "\xEF\xBF\xBE\xEF\xB7\x90\xF0\x9F\xBF\xBF", {0xFFFE, 0xFDD0, 0x1FFFF}},
            {"overlong two bytes", "\xC0\xAF", {r, r}},
            {"overlong three bytes", "\xE0\x80\xAF", {r, r, r}},
            {"encoded surrogate", "\xED\xA0\x80", {r, r, r}},
            {"above U+10FFFF", "\xF4\x90\x80\x80", {r, r, r, r}},
            {"lead byte F5", "\xF5\x80\x80\x80", {r, r, r, r}},
            {"five-byte form", "\xF8\x88\x80\x80\x80", {r, r, r, r, r}},
            {"truncated four bytes", "\xF0\x9F\x98", {r, r, r}},
            {"truncated three bytes", "\xE2\x82", {r, r}},
            {"lone lead byte", "\xC3", {r}},
            {"lone tail byte", "\x80", {r}},
            {"FE FF", "\xFE\xFF", {r, r}},
            {"lead byte before ASCII", "\xC3\x28", {r, 0x28}},
            {"broken three bytes", "\xE2\x28\xA1", {r, 0x28, r}},
        };
        for (const Utf8DecodeCase& c : cases)
        {
            // The range constructor converts each 32-bit value to wchar_t, so the rows above
            // 0xFFFF need a wchar_t wider than 16 bits.
            const std::wstring expected(c.codePoints.begin(), c.codePoints.end());
            EXPECT_EQ(expected, Utils::Utf8ToWstring(c.utf8)) << c.name;
        }
    }

    // The direct converters against the way through Qt's codec on many texts: identical results.
    TEST(StringUtilsUnicode, ConvertersAgreeWithQtCodec)
    {
        // A fixed seed makes the texts the same in every run, so a failure can be repeated. It
        // must not be zero: the xorshift steps below would then return zero for ever.
        std::uint32_t state = 2463534242u;
        const auto next = [&state]() {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        // Bytes drawn mostly from the interesting ranges of UTF-8.
        const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xBB};
        for (int round = 0; round < 20000; ++round)
        {
            std::string bytes;
            // Lengths run from 0 to 11, so empty texts occur as well. The wide half of the round
            // uses the same length.
            const std::size_t length = next() % 12;
            for (std::size_t i = 0; i < length; ++i)
            {
                // One byte in four, on average, has a free value and the rest come from the pool.
                // Purely random bytes would seldom line up into valid or nearly valid sequences of
                // three or four bytes.
                bytes.push_back(static_cast<char>(next() % 4 == 0 ? next() & 0xFF : pool[next() % sizeof(pool)]));
            }
            // The size is passed since the bytes may contain zeros. toUcs4() joins the surrogate
            // pairs that QString stores, giving one value per code point as in the wide string.
            const QVector<uint> viaQt = QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size())).toUcs4();
            // ASSERT stops at the first difference, so one defect does not print thousands of
            // failures; the offending bytes are shown with it.
            ASSERT_EQ(std::wstring(viaQt.begin(), viaQt.end()), Utils::Utf8ToWstring(bytes)) << ::testing::PrintToString(bytes);

            std::wstring wide;
            for (std::size_t i = 0; i < length; ++i)
            {
                // The six kinds are ASCII, surrogates (0xD800 to 0xDFFF), the whole code space,
                // its upper edge (0x10FFFF to 0x110001), the top three 32-bit values, and values
                // below 0x10000. Uniform values would hardly touch the edges.
                const std::uint32_t kind = next() % 6;
                const std::uint32_t value = kind == 0   ? next() % 0x80
                                            : kind == 1 ? 0xD800 + next() % 0x800
                                            : kind == 2 ? next() % 0x110000
                                            : kind == 3 ? 0x10FFFF + next() % 3
                                            : kind == 4 ? 0xFFFFFFFFu - next() % 3
                                                        : next() % 0x10000;
                wide.push_back(static_cast<wchar_t>(value));
            }
            // The former way: invalid code points to U+FFFD, then Qt's UCS-4 and UTF-8 codecs.
            std::wstring valid = wide;
            for (wchar_t& ch : valid)
            {
                // The cast matters where wchar_t is signed: 0xFFFFFFFF would be -1 there, and a
                // signed comparison would not find it above 0x10FFFF.
                const std::uint32_t cp = static_cast<std::uint32_t>(ch);
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                {
                    ch = 0xFFFD;
                }
            }
            // The pointer cast treats the wide characters as 32-bit units, which again requires
            // wchar_t and uint to have the same size.
            const std::string viaQtUtf8 =
                QString::fromUcs4(reinterpret_cast<const uint*>(valid.data()), static_cast<int>(valid.size())).toStdString();
            ASSERT_EQ(viaQtUtf8, Utils::WstringToUtf8(wide));
        }
    }

    TEST(StringUtilsUnicode, LocaleConversionsRoundTrip)
    {
        EXPECT_EQ(L"", Utils::LocaleStringToUnicode(""));
        EXPECT_EQ("", Utils::UnicodeToLocaleString(L""));
        EXPECT_EQ(L"plain text", Utils::LocaleStringToUnicode("plain text"));
        EXPECT_EQ("plain text", Utils::UnicodeToLocaleString(L"plain text"));
        // The encoded bytes are not compared, because they depend on the locale's codec; only the
        // way back is. The codec must be able to express Cyrillic for this to hold.
        const std::wstring cyrillic = L"\u041f\u0440\u0438\u0432\u0435\u0442";
        EXPECT_EQ(cyrillic, Utils::LocaleStringToUnicode(Utils::UnicodeToLocaleString(cyrillic)));
    }

    // Both outcomes are accepted: the mark may vanish, giving no bytes, or be encoded, which takes
    // three bytes in UTF-8. An empty result for a text that is not empty must not be treated as a
    // failure.
    TEST(StringUtilsUnicode, TextThatEncodesToNoBytesIsNoError)
    {
        // Locale codecs drop a (leading) byte-order mark; such text may come from a file or a peer.
        EXPECT_LE(Utils::UnicodeToLocaleString(std::wstring(1, 0xFEFF)).size(), 3u);
        // Only the last byte is checked, as the mark may or may not have left bytes before it.
        EXPECT_EQ('x', Utils::UnicodeToLocaleString(std::wstring(1, 0xFEFF) + L"x").back());
    }

    // The bytes are copied without any encoding, so zeros survive and a wide string takes four
    // bytes per character: two characters give 8. The capacity is equal to that, with no spare
    // room.
    TEST(StringUtilsByteArray, ConversionsKeepRawBytes)
    {
        const std::string bytes("a\0b", 3);
        EXPECT_EQ(bytes, Utils::ByteArrayToString(Utils::ByteArray(bytes)));

        const std::wstring wide = L"\u0416z";
        const Utils::ByteArray ba = Utils::WstringToByteArray(wide);
        EXPECT_EQ(8u, ba.Size());
        EXPECT_EQ(8u, ba.Capacity());
        EXPECT_EQ(wide, Utils::ByteArrayToWString(ba));

        // A remainder of 1 to 3 bytes is ignored.
        EXPECT_EQ(2u, Utils::ByteArrayToWString(Utils::ByteArray(9, 0x41)).size());
        EXPECT_EQ(L"", Utils::ByteArrayToWString(Utils::ByteArray(std::size_t(3))));
    }

    // A default-constructed array is null, which differs from an array that has a size, and both
    // conversions refuse it.
    TEST(StringUtilsByteArrayDeathTest, NullArrayIsAnAssertion)
    {
        EXPECT_EXIT(Utils::ByteArrayToString(Utils::ByteArray()), testing::KilledBySignal(SIGTERM), "!IsNull\\(\\)");
        EXPECT_EXIT(Utils::ByteArrayToWString(Utils::ByteArray()), testing::KilledBySignal(SIGTERM), "!IsNull\\(\\)");
    }

    TEST(StringUtilsCut, CutsToExactSizeWithTheEnding)
    {
        // The size includes the ending: 5 leaves room for "ab" and three dots.
        EXPECT_EQ("ab...", Utils::CutString("abcdefgh", 5, "..."));
        EXPECT_EQ("abc", Utils::CutString("abc", 5, "..."));
        // The ending has 6 characters, more than the size, yet nothing fails: the text fits, so no
        // cut is made and the ending is not used.
        EXPECT_EQ("abcde", Utils::CutString("abcde", 5, "......"));
        EXPECT_EQ(L"abc~", Utils::CutString(L"abcdefgh", 4, L"~"));
        EXPECT_EQ(L"'x'", Utils::QuoteString(L"x", L"'"));
    }

    // With size 3 an ending of 3 would leave no room for the text itself. Equal lengths are
    // therefore refused as well, once a cut is needed.
    TEST(StringUtilsCutDeathTest, EndingMustBeShorterThanTheSize)
    {
        EXPECT_EXIT(Utils::CutString("abcdefgh", 3, "..."), testing::KilledBySignal(SIGTERM),
                    "ending.size\\(\\) < size");
    }

    TEST(StringUtilsMisc, LastCharDigitsAndClasses)
    {
        // At most one character is removed per call, so "a//" keeps one slash. Another last
        // character or an empty string leaves the text unchanged.
        std::string s = "a//";
        Utils::ClearLastCharIf(s, '/');
        EXPECT_EQ("a/", s);
        Utils::ClearLastCharIf(s, 'x');
        EXPECT_EQ("a/", s);
        std::string empty;
        Utils::ClearLastCharIf(empty, '/');
        EXPECT_EQ("", empty);
        std::wstring w = L"ab";
        Utils::ClearLastCharIf(w, L'b');
        EXPECT_EQ(L"a", w);

        EXPECT_EQ("7495123", Utils::GetDigitsOnly(std::string("+7 (495) 123")));
        // Other scripts' digits (here Arabic-Indic and fullwidth) are not kept.
        EXPECT_EQ(L"19", Utils::GetDigitsOnly(std::wstring(L"1\u0661\uff12 9")));

        // An empty text counts as digits only, so a caller that needs a number has to check for
        // emptiness separately.
        EXPECT_TRUE(Utils::IsDigitsOnly(""));
        EXPECT_TRUE(Utils::IsDigitsOnly("0123"));
        EXPECT_FALSE(Utils::IsDigitsOnly("12 3"));
        EXPECT_TRUE(Utils::IsAlphabeticOnly("abZ"));
        EXPECT_FALSE(Utils::IsAlphabeticOnly("ab1"));
        EXPECT_TRUE(Utils::IsAlphanumericOnly("ab1"));
        EXPECT_FALSE(Utils::IsAlphanumericOnly("ab-1"));
        // 0xE9 is a letter in Latin-1, but the check does not accept it as one.
        EXPECT_FALSE(Utils::IsAlphanumericOnly("\xe9"));
    }

    // Blanks in front are skipped, then the longest start that forms a number is read and the rest
    // is ignored: "1.5.3" gives 1.5 and "7e" gives 7, since its exponent has no digits. If nothing
    // can be read the result is 0, so "abc" and a real zero look the same to the caller.
    TEST(StringUtilsNumber, StringToDoubleReadsEitherSeparator)
    {
        struct Case
        {
            const char* text;
            double expected;
        };
        const Case cases[] = {
            {" 2,50 ", 2.5},   {"10", 10.0},       {"", 0.0},        {"  ", 0.0},     {"1.5", 1.5},
            {"1,5", 1.5},      {"-1.5", -1.5},     {"+2,25", 2.25},  {"-3", -3.0},    {".5", 0.5},
            {"-,5", -0.5},     {"3 apples", 3.0},  {"12 345", 12.0}, {"abc", 0.0},    {"-", 0.0},
            {"3.", 3.0},       {"1.5.3", 1.5},     {"1e3", 1000.0},  {"2,5E-1", 0.25}, {"7e", 7.0},
            {"4x2", 4.0},      {"007.50", 7.5},
        };
        for (const Case& c : cases)
        {
            const std::string narrow = c.text;
            EXPECT_DOUBLE_EQ(c.expected, Utils::StringToDouble(narrow)) << "text: '" << c.text << "'";
            EXPECT_DOUBLE_EQ(c.expected, Utils::StringToDouble(std::wstring(narrow.begin(), narrow.end())))
                << "wide text: '" << c.text << "'";
        }
    }

    // Unreadable text gives 0, but a number too large for a double throws. 400 nines are about
    // 1e400, beyond the limit near 1.8e308, while 1 with 300 zeros still fits.
    TEST(StringUtilsNumber, DigitsOnlyTextBeyondDoubleRangeThrows)
    {
        EXPECT_THROW(Utils::StringToDouble(std::string(400, '9')), BadLexicalCast);
        EXPECT_DOUBLE_EQ(1e300, Utils::StringToDouble("1" + std::string(300, '0')));
    }

    TEST(StringUtilsNumber, StringToDoubleWideIgnoresCharactersOutsideAscii)
    {
        EXPECT_DOUBLE_EQ(2.5, Utils::StringToDouble(std::wstring(L" 2,5 ")));
        // U+0131 and U+0132 end in the bytes of '1' and '2': they are not digits.
        EXPECT_DOUBLE_EQ(0.0, Utils::StringToDouble(std::wstring(L"\u0131\u0132")));
        // U+012E ends in the byte of '.', so narrowing by truncation would read 1.5. Reading has
        // to stop at the 1.
        EXPECT_DOUBLE_EQ(1.0, Utils::StringToDouble(std::wstring(L"1\u012e5")));
    }

    // False means that the terminator landed in the last element, not that text was surely lost:
    // "abc" fits a buffer of 4 exactly and is copied whole, yet reports false, just like "abcdef".
    TEST(StringCUtils, CopyStringToBufferReportsAFilledBuffer)
    {
        struct Case
        {
            const char* src;
            const char* expected;
            bool complete;
        };
        const Case cases[] = {
            {"ab", "ab", true}, {"", "", true}, {"abc", "abc", false}, {"abcdef", "abc", false},
        };
        for (const Case& c : cases)
        {
            // Filling with 'x' leaves no zero in the buffer, so a missing terminator would show
            // up.
            char buff[4] = {'x', 'x', 'x', 'x'};
            EXPECT_EQ(c.complete, Utils::CopyStringToBuffer(buff, c.src, sizeof(buff))) << c.src;
            EXPECT_STREQ(c.expected, buff) << c.src;
        }

        // A buffer of one element has room for the terminator alone, so even the empty text fills
        // it and returns false.
        char one[1] = {'x'};
        EXPECT_FALSE(Utils::CopyStringToBuffer(one, "", 1));
        EXPECT_EQ('\0', one[0]);
        EXPECT_FALSE(Utils::CopyStringToBuffer(one, "abc", 1));
        EXPECT_EQ('\0', one[0]);

        wchar_t wbuff[4] = {L'x', L'x', L'x', L'x'};
        // The size counts elements, not bytes: passing sizeof(wbuff) would allow writing past the
        // end.
        EXPECT_FALSE(Utils::CopyStringToBuffer(wbuff, L"abcdef", 4));
        EXPECT_STREQ(L"abc", wbuff);
        EXPECT_TRUE(Utils::CopyStringToBuffer(wbuff, L"a", 4));
        EXPECT_STREQ(L"a", wbuff);
    }

    // Without one element there is no place for the terminator, so size 0 is refused before
    // anything is written.
    TEST(StringCUtilsDeathTest, ZeroSizedBufferIsAnAssertion)
    {
        char buff[1];
        EXPECT_EXIT(Utils::CopyStringToBuffer(buff, "a", 0), testing::KilledBySignal(SIGTERM), "buffSize >= 1");
        wchar_t wbuff[1];
        EXPECT_EXIT(Utils::CopyStringToBuffer(wbuff, L"a", 0), testing::KilledBySignal(SIGTERM), "buffSize >= 1");
    }
}  // namespace
