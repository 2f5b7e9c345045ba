/*
 * Pins the exact text that Utils::Pfr::ToString builds from plain structures, in the one-line and
 * the multi-line layout, down to each blank and newline. The sample types come first, since the
 * enumeration needs its name table before any structure holding it is turned into text. Most tests
 * then convert a sample and compare it with a literal, while one drives the Context directly to
 * reach its assertion. The last tests cover FmtCout, which takes narrow or wide text and writes it
 * as UTF-8 lines.
 */
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Utils/PfrToString.h"
#include "TestSupport/TestHelpers.h"

namespace PfrTest
{
    enum class Light
    {
        Red,
        Green,
    };
}  // namespace PfrTest

namespace LexCastHelpers
{
    // Supplies the names for printing Light. The specialization has to stand ahead of the first
    // ToString call that needs it, and a value missing from the table prints as empty text.
    template <>
    struct EnumNames<PfrTest::Light>
    {
        static constexpr EnumNameItem<PfrTest::Light> c_items[] = {
            {PfrTest::Light::Red, "Red"},
            {PfrTest::Light::Green, "Green"},
        };
        static const auto& Items() { return c_items; }
    };
}  // namespace LexCastHelpers

namespace PfrTest
{
    // Has no constructor, so that c_basic can be brace-initialized field by field.
    struct Basic
    {
        std::string text;
        std::vector<int> values;
        int number;
    };

    struct OnlyEmptyVector
    {
        std::vector<int> values;
    };

    struct Leaf
    {
        std::wstring label;
        Light light;
    };

    // A nested aggregate first and last: the field count must not be fooled by it.
    struct Nested
    {
        Leaf first;
        std::uint8_t small;
        std::int64_t big;
        Leaf last;
    };

    // 0.5f is exact in binary, so the float field gives the same digits whether or not it is
    // widened to double.
    struct Doubles
    {
        double a;
        double b;
        float c;
    };

    struct Records
    {
        std::vector<Leaf> leaves;
    };

    // Mode 1 selects the layout with line breaks; an empty doubleFormat keeps the default number
    // format.
    Utils::Pfr::Options MultiLine(const std::wstring& doubleFormat = std::wstring())
    {
        Utils::Pfr::Options options;
        options.mode = 1;
        options.doubleFormat = doubleFormat;
        return options;
    }

    const Basic c_basic{"a", {1, 2}, 3};

    TEST(PfrToStringTest, OneLineExample)
    {
        EXPECT_EQ(L"{ 'a', [ 1, 2 ], 3 }", Utils::Pfr::ToString(c_basic, {}));
    }

    // The separator stays ", " and the line break follows it, so every item but the last of its
    // scope ends in a blank.
    TEST(PfrToStringTest, MultiLineExampleKeepsTheBlankOfEachSeparator)
    {
        EXPECT_EQ(L"{\n"
                  L"    'a', \n"
                  L"    [\n"
                  L"        1, \n"
                  L"        2\n"
                  L"    ], \n"
                  L"    3\n"
                  L"}\n",
                  Utils::Pfr::ToString(c_basic, MultiLine()));
    }

    TEST(PfrToStringTest, ModesOtherThanOneAreOneLine)
    {
        Utils::Pfr::Options options;
        options.mode = 2;
        EXPECT_EQ(L"{ 'a', [ 1, 2 ], 3 }", Utils::Pfr::ToString(c_basic, options));
    }

    TEST(PfrToStringTest, EmptyVector)
    {
        // Opening and closing a scope each add their own blank, which leaves two between the
        // brackets. With line breaks, the empty vector still takes two lines.
        EXPECT_EQ(L"{ [  ] }", Utils::Pfr::ToString(OnlyEmptyVector{}, {}));
        EXPECT_EQ(L"{\n    [\n    ]\n}\n", Utils::Pfr::ToString(OnlyEmptyVector{}, MultiLine()));
    }

    TEST(PfrToStringTest, NestedStructuresAndEnumerations)
    {
        // The 200 in a uint8_t must print as a number and not as a character, and -5000000000 does
        // not fit into 32 bits. Light has int as its fixed underlying type, so 7 is a valid value
        // that has no name.
        const Nested nested{{L"x\u00e9", Light::Green}, 200, -5000000000, {L"", static_cast<Light>(7)}};
        // A value without a name prints as empty text; the last nested structure closes without ", ".
        EXPECT_EQ(L"{ { 'x\u00e9', Green }, 200, -5000000000, { '',  } }", Utils::Pfr::ToString(nested, {}));
        // The unnamed value still gets its line, which holds nothing but eight blanks of
        // indentation.
        EXPECT_EQ(L"{\n"
                  L"    {\n"
                  L"        'x\u00e9', \n"
                  L"        Green\n"
                  L"    }, \n"
                  L"    200, \n"
                  L"    -5000000000, \n"
                  L"    {\n"
                  L"        '', \n"
                  L"        \n"
                  L"    }\n"
                  L"}\n",
                  Utils::Pfr::ToString(nested, MultiLine()));
    }

    TEST(PfrToStringTest, VectorOfStructures)
    {
        const Records records{{{L"a", Light::Red}, {L"b", Light::Green}}};
        EXPECT_EQ(L"{ [ { 'a', Red }, { 'b', Green } ] }", Utils::Pfr::ToString(records, {}));
        // A vector can also be the top-level value; it then has no braces around it.
        EXPECT_EQ(L"[ 1, 2 ]", Utils::Pfr::ToString(std::vector<int>{1, 2}, {}));
    }

    TEST(PfrToStringTest, DoubleFormats)
    {
        const Doubles values{0.01, -3.19, 0.5f};
        // The default shows up to 17 significant digits: -3.19 has no exact binary form and comes
        // out as -3.1899999999999999, while 0.01 rounds back to 0.01.
        EXPECT_EQ(L"{ 0.01, -3.1899999999999999, 0.5 }", Utils::Pfr::ToString(values, {}));
        Utils::Pfr::Options oneDigit;
        // The format starts with the colon, as inside a replacement field of fmt. One decimal
        // turns 0.01 into 0.0 and -3.19 into -3.2.
        oneDigit.doubleFormat = L":.1f";
        EXPECT_EQ(L"{ 0.0, -3.2, 0.5 }", Utils::Pfr::ToString(values, oneDigit));
    }

    TEST(PfrToStringTest, RejectedDoubleFormatThrows)
    {
        Utils::Pfr::Options bad;
        bad.doubleFormat = L":q";
        EXPECT_THROW(Utils::Pfr::ToString(Doubles{1, 2, 3}, bad), fmt::format_error);
    }

    TEST(PfrToStringTest, ClosingWithoutOpeningIsAHardAssertion)
    {
        Utils::Pfr::Context oneLine(Utils::Pfr::Options{});
        // Without line breaks the indentation level is not checked, so a lone closing bracket is
        // simply written behind its blank.
        oneLine.ScopeEnd(L']', true);
        EXPECT_EQ(L" ]", oneLine.Text());

        // The statement runs in a child process, because the failed assertion ends the process
        // with SIGTERM.
        EXPECT_EXIT(
            {
                Utils::Pfr::Context ctx(MultiLine());
                ctx.ScopeEnd(L'}', true);
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("m_indentLevel > 0"));
    }

    // Records what reaches the wide Output.
    class PfrRecordingSink : public Utils::FmtCout
    {
    public:
        using Utils::FmtCout::Output;
        // Overriding one overload hides the others of the base class; the using-declaration keeps
        // the std::string one callable on the sink.
        void Output(const std::wstring& text) override { m_seen.push_back(text); }
        std::vector<std::wstring> m_seen;
    };

    TEST(FmtCoutTest, NarrowTextReachesTheWideOutput)
    {
        PfrRecordingSink sink;
        sink.Output(std::string("abc"));
        sink.Output(std::string());
        EXPECT_EQ((std::vector<std::wstring>{L"abc", L""}), sink.m_seen);
    }

    TEST(FmtCoutTest, WritesLinesAsUtf8)
    {
        testing::internal::CaptureStdout();
        Utils::g_fmtCout.Output(std::string());
        Utils::g_fmtCout.Output(std::wstring(L"caf\u00e9 \u20ac"));
        Utils::g_fmtCout.Output(std::string("plain"));
        // Every call ends its line, even for empty text. U+00E9 becomes C3 A9 and U+20AC becomes
        // E2 82 AC.
        EXPECT_EQ("\ncaf\xC3\xA9 \xE2\x82\xAC\nplain\n", testing::internal::GetCapturedStdout());
    }

    TEST(FmtCoutTest, UsageExamplePrintsBothLayouts)
    {
        testing::internal::CaptureStdout();
        Utils::Pfr::UsageExample();
        // The same 0.125 is printed in full in the first layout and as 0.1 in the second, so the
        // two calls use different double formats.
        EXPECT_EQ("{ 'sample', 7, [ { 1, 2 }, { 3, 4 } ], { 'tag', Full, 0.125 }, 42 }\n"
                  "\n"
                  "{\n"
                  "    'sample', \n"
                  "    7, \n"
                  "    [\n"
                  "        {\n"
                  "            1, \n"
                  "            2\n"
                  "        }, \n"
                  "        {\n"
                  "            3, \n"
                  "            4\n"
                  "        }\n"
                  "    ], \n"
                  "    {\n"
                  "        'tag', \n"
                  "        Full, \n"
                  "        0.1\n"
                  "    }, \n"
                  "    42\n"
                  "}\n"
                  "\n"
                  "\n",
                  testing::internal::GetCapturedStdout());
    }
}  // namespace PfrTest
