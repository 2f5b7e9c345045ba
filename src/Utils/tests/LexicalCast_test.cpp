/*
 * Checks conversions between text and numbers, booleans and enumerations in both directions,
 * together with the message and location a failed conversion carries. The cases mostly sit in
 * tables that a loop runs through, tagging each with a trace so that a failure names its input. A
 * failure is seen from two sides: as the BadLexicalCast a test catches, and as a count in
 * CastFailureCounter, which also sees failures that a default value replaces. The locale test
 * depends on an order of steps: obtain a decimal-comma locale, make it the thread's own, prove
 * that it is active, and only then convert.
 */
#include "Utils/LexicalCastV2.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "PelionVdi/Common/ClientTransportType.h"

#if defined(OX_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

using PelionVdi::Common::ClientTransportType;

// An enumeration whose range holds values without a name (1 and 3), so that the unnamed case is
// a valid value and not undefined behaviour.
enum TestShade
{
    Light = 0,
    Dark = 2,
};

namespace LexCastHelpers
{
    // The specialisation has to be declared before the first cast that uses the names of
    // TestShade, because the language does not allow a template to be specialised after it has
    // been implicitly instantiated for the same type.
    template <>
    struct EnumNames<TestShade>
    {
        // Only 0 and 2 have an entry. Casting the value 3 to text therefore finds no name, and a
        // later test expects an empty string for it.
        static constexpr EnumNameItem<TestShade> c_items[] = {
            {Light, "Light"},
            {Dark, "Dark"},
        };

        // The reference in the return type keeps the array type and its length. With plain auto
        // the array would decay to a pointer and could no longer be walked with a range-based for.
        static const auto& Items() { return c_items; }
    };
}  // namespace LexCastHelpers

namespace
{
    // The reason shared by number and boolean failures. An unknown enumeration name has its own
    // reason, "bad string for enum", so the expected messages for those cases do not use this
    // constant.
    const char* const c_badCastReason = "bad lexical cast: source type value could not be interpreted as target";

    // Counts the BadLexicalCast errors that reach the exception hooks while it lives.
    class CastFailureCounter : public RUV::ExceptionHook
    {
    public:
        void Hook(const RUV::BaseException* e) override
        {
            // The hook is handed a base pointer, so the cast picks out the one type of interest.
            // Exceptions of other types pass by uncounted.
            if (dynamic_cast<const BadLexicalCast*>(e) != nullptr)
            {
                ++m_count;
            }
        }

        int m_count = 0;
    };

    // When `converts` is false the cast must throw, and `value` is then not looked at. The tables
    // fill it with 0.
    template <class T>
    struct NumberCase
    {
        const char* text;
        bool converts;
        T value;
    };

    // Each text is tried narrow and, when `wide` is set, wide as well.
    template <class T>
    void CheckTextToNumber(const std::vector<NumberCase<T>>& cases, bool wide)
    {
        for (const NumberCase<T>& c : cases)
        {
            // Every case fails at the same source line, so the trace is what tells them apart. It
            // shows the type's raw name and the text in quotes, which makes leading and trailing
            // blanks visible.
            SCOPED_TRACE(testing::Message() << typeid(T).name() << " from '" << c.text << "'");
            const std::string narrow = c.text;
            // Widening copies each byte into one wide character. That is right only for ASCII
            // text, which is all the tables hold.
            const std::wstring wideText(narrow.begin(), narrow.end());
            if (c.converts)
            {
                // The comparison is exact for double as well, with no tolerance. NaN cannot go
                // through this helper, since it is not equal even to itself.
                EXPECT_EQ(c.value, LexicalCast<T>(narrow));
                if (wide)
                {
                    EXPECT_EQ(c.value, LexicalCast<T>(wideText));
                }
            }
            else
            {
                EXPECT_THROW(LexicalCast<T>(narrow), BadLexicalCast);
                if (wide)
                {
                    EXPECT_THROW(LexicalCast<T>(wideText), BadLexicalCast);
                }
            }
        }
    }

    // For ASCII input only: a byte above 127 would become a wrong or negative wide character
    // instead of being decoded.
    std::wstring Wide(const std::string& text)
    {
        return std::wstring(text.begin(), text.end());
    }

    // A numeric locale whose decimal point is ',', as a user's locale that Qt installs may be:
    // an installed one, or else one compiled into the test's temporary folder. Null when neither
    // can be had on this machine.
    locale_t CommaDecimalLocale()
    {
        // With a null base, only the numeric category comes from the named locale and the others
        // are those of the "C" locale. The caller owns the returned object and has to free it,
        // which ThreadLocaleScope does.
        for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8"})
        {
            if (const locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0)))
            {
                return loc;
            }
        }
        // The loaded locale stays usable after its files are gone.
        const std::string dir = testing::TempDir() + "LexicalCastLocales." + std::to_string(getpid());
        // The process id in the folder name keeps test processes that run at the same time from
        // deleting each other's files. The quotes hold a path with blanks together in the shell,
        // and && skips localedef when the folder could not be made.
        const std::string build = "mkdir -p '" + dir + "' && localedef -i ru_RU -f UTF-8 '" + dir +
                                  "/ru_RU.UTF-8' >/dev/null 2>&1";
        locale_t loc = static_cast<locale_t>(0);
        // Only a failure to start a child process is caught here. The exit status of localedef is
        // not examined, because newlocale below returns null anyway when no usable locale was
        // produced.
        if (std::system(build.c_str()) != -1)
        {
            // LOCPATH makes the C library search this folder for locales. It changes the
            // environment of the whole process, so it is set just around the one newlocale call
            // and removed right after it.
            setenv("LOCPATH", dir.c_str(), 1);
            {
#if defined(OX_ASAN)
                // The C library keeps the search path it built from LOCPATH for the rest of the
                // process, with no pointer left to it.
                const __lsan::ScopedDisabler keptByTheCLibrary;
#endif
                // The inner block ends right after this call, so the leak checker is switched off
                // for nothing else.
                loc = newlocale(LC_NUMERIC_MASK, "ru_RU.UTF-8", static_cast<locale_t>(0));
            }
            unsetenv("LOCPATH");
        }
        // Runs whether or not the locale could be loaded, so no folder is left either way. A
        // failed removal does not matter to the test; the result is taken and discarded because
        // the C library marks system as a call whose result should be used.
        const int removed = std::system(("rm -rf '" + dir + "'").c_str());
        static_cast<void>(removed);
        return loc;
    }

    // Makes a locale the calling thread's C locale while it lives.
    class ThreadLocaleScope
    {
    public:
        // Takes over ownership of `loc`, which must not be null: uselocale with a null argument
        // only reports the current locale and switches nothing. The returned previous locale is
        // kept for the destructor.
        explicit ThreadLocaleScope(locale_t loc) : m_loc(loc), m_old(uselocale(loc)) {}
        ~ThreadLocaleScope()
        {
            // The old locale has to be put back first, because freeing a locale that a thread
            // still uses is undefined behaviour.
            uselocale(m_old);
            freelocale(m_loc);
        }

    private:
        locale_t m_loc;
        locale_t m_old;
    };
}  // namespace

// Integer text is one optional sign followed by decimal digits up to the end of the text. Leading
// zeros do not mean octal, so "007" is 7. The limits are tested in pairs: 2147483647 converts,
// while 2147483648, one more, is refused rather than wrapped or clamped.
TEST(LexicalCastTest, TextToIntegerIsStrict)
{
    CheckTextToNumber<int>(
        {
            {"42", true, 42},
            {"+42", true, 42},
            {"-42", true, -42},
            {"007", true, 7},
            {"2147483647", true, 2147483647},
            {"-2147483648", true, std::numeric_limits<int>::min()},
            {"2147483648", false, 0},
            {"-2147483649", false, 0},
            {"99999999999999999999", false, 0},
            {"", false, 0},
            {" 42", false, 0},
            {"42 ", false, 0},
            {"4 2", false, 0},
            {"+-1", false, 0},
            {"--1", false, 0},
            {"-", false, 0},
            {"+", false, 0},
            {"0x10", false, 0},
            {"1e3", false, 0},
            {"1.0", false, 0},
            {"1,000", false, 0},
            {"abc", false, 0},
        },
        true);

    CheckTextToNumber<short>({{"-32768", true, -32768}, {"32767", true, 32767}, {"32768", false, 0}}, false);
    // An unsigned target accepts a minus sign as long as the digits themselves fit, and the result
    // wraps: "-1" gives 65536 - 1 = 65535. For "-65536" the digits already exceed 65535, so it is
    // refused.
    CheckTextToNumber<unsigned short>(
        {{"65535", true, 65535}, {"65536", false, 0}, {"-1", true, 65535}, {"-65536", false, 0}}, false);
    // The same wrapping rule at 32 bits: "-1" becomes 4294967296 - 1 = 4294967295.
    CheckTextToNumber<unsigned int>(
        {
            {"4294967295", true, 4294967295u},
            {"4294967296", false, 0},
            {"-1", true, 4294967295u},
            {"-4294967296", false, 0},
        },
        true);
    // These limits are written out for a 64-bit long. On a platform with a 32-bit long the first
    // two rows would not hold.
    CheckTextToNumber<long>(
        {
            {"9223372036854775807", true, std::numeric_limits<long>::max()},
            {"-9223372036854775808", true, std::numeric_limits<long>::min()},
            {"9223372036854775808", false, 0},
        },
        true);
    CheckTextToNumber<unsigned long>(
        {
            {"18446744073709551615", true, std::numeric_limits<unsigned long>::max()},
            {"18446744073709551616", false, 0},
            {"-1", true, std::numeric_limits<unsigned long>::max()},
        },
        true);
}

TEST(LexicalCastTest, TextToDouble)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The whole text has to be consumed, so a number with an unfinished tail such as "1e",
    // "1.5+e"-like endings or "infin" is refused. "1e400" lies beyond the largest double, about
    // 1.8e308, and counts as a failure instead of turning into infinity. Hexadecimal text, which
    // strtod would accept, is refused too.
    CheckTextToNumber<double>(
        {
            {"1e3", true, 1000.0},
            {"-2.5", true, -2.5},
            {".5", true, 0.5},
            {"INF", true, inf},
            {"-Infinity", true, -inf},
            {"+inf", true, inf},
            {"1e", false, 0},
            {"1.5e+", false, 0},
            {"1.5-", false, 0},
            {"infin", false, 0},
            {"1e400", false, 0},
            {" 1", false, 0},
            {"1 ", false, 0},
            {"0x10", false, 0},
            {"", false, 0},
        },
        true);

    // NaN compares unequal to everything, so these texts are checked with isnan instead of going
    // through the table. The form with a parenthesised payload is accepted, but only when the
    // parenthesis is closed.
    for (const char* text : {"nan", "NaN", "nan(1)", "-nan"})
    {
        SCOPED_TRACE(text);
        EXPECT_TRUE(std::isnan(LexicalCast<double>(std::string(text))));
        EXPECT_TRUE(std::isnan(LexicalCast<double>(Wide(text))));
    }
    // isnan says nothing about the sign, so the minus of "-nan" is checked separately.
    EXPECT_TRUE(std::signbit(LexicalCast<double>(std::string("-nan"))));
    EXPECT_THROW(LexicalCast<double>(std::string("nan(1")), BadLexicalCast);
}

TEST(LexicalCastTest, TextToBoolTakesExactlyTheBoolWords)
{
    struct BoolCase
    {
        const char* text;
        bool value;
    };
    const BoolCase words[] = {
        {"0", false}, {"F", false}, {"FALSE", false}, {"f", false}, {"false", false}, {"False", false},
        {"1", true},  {"T", true},  {"TRUE", true},   {"t", true},  {"true", true},   {"True", true},
    };
    // Each word is tried as narrow string, wide string and plain character pointer, since each of
    // these is a different source type for the cast.
    for (const BoolCase& c : words)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, LexicalCast<bool>(std::string(c.text)));
        EXPECT_EQ(c.value, LexicalCast<bool>(Wide(c.text)));
        EXPECT_EQ(c.value, LexicalCast<bool>(c.text));
    }

    // Case counts: "True" and "TRUE" are words but "tRue" is not. "2" shows that the text is
    // matched against the list and not read as a number that is non-zero.
    for (const char* text : {"yes", "tRue", "", " 1", "1 ", "2"})
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(LexicalCast<bool>(std::string(text)), BadLexicalCast);
        EXPECT_THROW(LexicalCast<bool>(Wide(text)), BadLexicalCast);
        EXPECT_THROW(LexicalCast<bool>(text), BadLexicalCast);
    }

    const char* const none = nullptr;
    // With a default at hand, a null text pointer ends in that default rather than in an
    // exception.
    EXPECT_TRUE(LexicalCast<bool>(none, true));
    EXPECT_EQ(true, LexicalCast<bool>("True"));
}

TEST(LexicalCastTest, NumberToText)
{
    // The smallest int is a special case for anything that negates before printing, because
    // 2147483648 does not fit into an int.
    EXPECT_EQ("-2147483648", LexicalCast<std::string>(std::numeric_limits<int>::min()));
    EXPECT_EQ("65535", LexicalCast<std::string>(static_cast<unsigned short>(65535)));
    EXPECT_EQ("4294967295", LexicalCast<std::string>(4294967295u));
    EXPECT_EQ("-9223372036854775808", LexicalCast<std::string>(std::numeric_limits<long>::min()));
    EXPECT_EQ("18446744073709551615", LexicalCast<std::string>(std::numeric_limits<unsigned long>::max()));
    EXPECT_EQ(L"-7", LexicalCast<std::wstring>(-7));
    EXPECT_EQ(L"4294967295", LexicalCast<std::wstring>(4294967295u));
    EXPECT_EQ(L"18446744073709551615", LexicalCast<std::wstring>(std::numeric_limits<unsigned long>::max()));

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct DoubleCase
    {
        double value;
        const char* text;
    };
    // The expected texts carry up to 17 significant digits without trailing zeros. That is why 0.1
    // shows its rounding error in the last digit while 100.0 is just "100". Seventeen digits are
    // enough to tell any two doubles apart, which the read-back loop below relies on.
    const DoubleCase doubles[] = {
        {0.1, "0.10000000000000001"},
        {1.0, "1"},
        {1.5, "1.5"},
        {100.0, "100"},
        {-0.25, "-0.25"},
        {1e300, "1.0000000000000001e+300"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
        {-nan, "-nan"},
    };
    for (const DoubleCase& c : doubles)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, LexicalCast<std::string>(c.value));
        EXPECT_EQ(Wide(c.text), LexicalCast<std::wstring>(c.value));
    }

    // What is written reads back to the same double.
    for (const double value : {0.1, 1.0 / 3.0, 123456.789e-20, -4.9e-324})
    {
        // The exact comparison is intended. The last value is the smallest denormal with a minus
        // sign, so reading has to accept a result in the underflow range instead of reporting it
        // as a failure.
        EXPECT_EQ(value, LexicalCast<double>(LexicalCast<std::string>(value)));
    }

    // The blank matters: a conversion by stream extraction would stop after "same".
    EXPECT_EQ("same text", LexicalCast<std::string>(std::string("same text")));
}

TEST(LexicalCastTest, DoubleToTextIgnoresTheCLocale)
{
    const locale_t comma = CommaDecimalLocale();
    // Without such a locale the test is reported as skipped, not as passed. The check also has to
    // come before the scope below, which needs a non-null locale.
    if (comma == static_cast<locale_t>(0))
    {
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    }
    const ThreadLocaleScope scope(comma);
    char printed[16];
    // Proves that the comma locale is really in effect. Without this check the expectations below
    // would also pass under an ordinary locale and show nothing.
    std::snprintf(printed, sizeof(printed), "%.1f", 0.5);
    ASSERT_STREQ("0,5", printed) << "the C library now writes a decimal comma";

    EXPECT_EQ("0.5", LexicalCast<std::string>(0.5));
    EXPECT_EQ("0.10000000000000001", LexicalCast<std::string>(0.1));
    EXPECT_EQ(L"-0.375", LexicalCast<std::wstring>(-0.375));
    // An exponent of 20 is beyond 17 digits, so the value is written in exponent form.
    EXPECT_EQ("3e+20", LexicalCast<std::string>(3e20));
    // Reading happens while the comma locale is still active, so these two lines cover both
    // directions: neither writing nor reading may follow the thread's locale.
    EXPECT_EQ(2.75, LexicalCast<double>(LexicalCast<std::string>(2.75)));
    EXPECT_EQ(2.75, LexicalCast<double>(LexicalCast<std::wstring>(2.75)));
}

TEST(LexicalCastTest, EnumerationsByExactName)
{
    EXPECT_EQ(PelionVdi::Common::Tcp, LexicalCast<ClientTransportType>(std::string("Tcp")));
    EXPECT_EQ(PelionVdi::Common::SharedMemory, LexicalCast<ClientTransportType>(std::string("SharedMemory")));
    // The name must match completely and in its case. A number is not accepted in place of a name,
    // and neither is a name with something after it.
    for (const char* text : {"tcp", "TCP", "Tcp ", "", "1", "SharedMemoryX"})
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(LexicalCast<ClientTransportType>(std::string(text)), BadLexicalCast);
    }
    EXPECT_EQ(PelionVdi::Common::Tcp,
              LexicalCast<ClientTransportType>(std::string("tcp"), PelionVdi::Common::Tcp));

    EXPECT_EQ("Tcp", LexicalCast<std::string>(PelionVdi::Common::Tcp));
    EXPECT_EQ("SharedMemory", LexicalCast<std::string>(PelionVdi::Common::SharedMemory));
    EXPECT_EQ(L"Tcp", LexicalCast<std::wstring>(PelionVdi::Common::Tcp));
    EXPECT_EQ("Dark", LexicalCast<std::string>(Dark));
    // A value without a name gives empty text and no exception, unlike the opposite direction,
    // where an unknown name throws.
    EXPECT_EQ("", LexicalCast<std::string>(static_cast<TestShade>(3)));
}

TEST(LexicalCastTest, FailureMessageNamesRawTypesValueAndReason)
{
    try
    {
        LexicalCast<int>(std::string("abc"));
        FAIL() << "no exception";
    }
    catch (const BadLexicalCast& e)
    {
        // The type names are the mangled ones that typeid yields with GCC's C++ ABI and library,
        // so this expectation is bound to that toolchain. 'i' is int, and the long name is
        // std::string.
        EXPECT_EQ(L"Can't cast 'NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE' -> 'i', value 'abc': "
                  L"bad lexical cast: source type value could not be interpreted as target",
                  e.Message());
        EXPECT_TRUE(e.Payload().empty());
        // Only a part of the path and of the function name is compared, because the full strings
        // depend on where and how the code is built.
        EXPECT_NE(nullptr, std::strstr(e.GetLocation().file, "LexicalCastV2"));
        EXPECT_NE(nullptr, std::strstr(e.GetLocation().function, "LexicalCastImpl"));
    }

    struct MessageCase
    {
        std::function<void()> cast;
        std::wstring message;
    };
    // The wide source keeps its accented letter in the message. In the second case the literal
    // decays to a pointer, hence 'PKc', a pointer to const char, as the source type.
    const MessageCase cases[] = {
        {[] { LexicalCast<double>(std::wstring(L"x\u00e9")); },
         L"Can't cast 'NSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE' -> 'd', value 'x\u00e9': " +
             Wide(c_badCastReason)},
        {[] { LexicalCast<bool>("yes"); }, L"Can't cast 'PKc' -> 'b', value 'yes': " + Wide(c_badCastReason)},
        {[] { LexicalCast<ClientTransportType>(std::string("tcp")); },
         L"Can't cast 'NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE' -> "
         L"'N9PelionVdi6Common19ClientTransportTypeE', value 'tcp': bad string for enum"},
    };
    for (const MessageCase& c : cases)
    {
        try
        {
            c.cast();
            // ADD_FAILURE records the problem and lets the loop go on to the next case, whereas
            // FAIL would leave the test.
            ADD_FAILURE() << "no exception";
        }
        catch (const BadLexicalCast& e)
        {
            EXPECT_EQ(c.message, e.Message());
        }
    }

    try
    {
        LexicalCast<ClientTransportType>(std::string("tcp"));
    }
    catch (const RUV::Exception& e)
    {
        // For enumerations the recorded place is StrToEnum and not LexicalCastImpl as for numbers.
        // That this cast throws at all is already proven by the last row of the table above.
        EXPECT_NE(nullptr, std::strstr(e.GetLocation().function, "StrToEnum"));
    }
}

// A value a person wrote: the same conversion, the same leading text, the value and the reason,
// with the kind of value each type takes in words where the raw names stand.
TEST(LexicalCastTest, InWordsNamesTheKindOfValueInsteadOfTheTypes)
{
    struct Case
    {
        std::function<void()> cast;
        std::wstring message;
    };
    const std::wstring bad = Wide(c_badCastReason);
    // Narrow, wide and pointer sources are all called 'text'. For integers the description spells
    // out the limits of the target type, so unsigned short reads "from 0 to 65535"; for
    // enumerations it lists the accepted names.
    const Case cases[] = {
        {[] { LexicalCastInWords<ClientTransportType>(std::string("tcp")); },
         L"Can't cast 'text' -> 'one of SharedMemory, Tcp (case-sensitive)', value 'tcp': bad string for enum"},
        {[] { LexicalCastInWords<int>(std::string("5s")); },
         L"Can't cast 'text' -> 'a whole number from -2147483648 to 2147483647', value '5s': " + bad},
        {[] { LexicalCastInWords<unsigned short>(std::string("70000")); },
         L"Can't cast 'text' -> 'a whole number from 0 to 65535', value '70000': " + bad},
        {[] { LexicalCastInWords<unsigned int>(std::wstring(L"x")); },
         L"Can't cast 'text' -> 'a whole number from 0 to 4294967295', value 'x': " + bad},
        {[] { LexicalCastInWords<double>(std::string("big")); }, L"Can't cast 'text' -> 'a number', value 'big': " + bad},
        {[] { LexicalCastInWords<bool>("yes"); },
         L"Can't cast 'text' -> 'a boolean: 1, T, TRUE, t, true, True or 0, F, FALSE, f, false, False', value "
         L"'yes': " +
             bad},
    };
    for (const Case& c : cases)
    {
        try
        {
            c.cast();
            ADD_FAILURE() << "no exception";
        }
        catch (const BadLexicalCast& e)
        {
            EXPECT_EQ(c.message, e.Message());
        }
    }

    // Otherwise a LexicalCast: the value on success, the default on failure, seen by the hooks.
    RUV::ScopedHook<CastFailureCounter> counter;
    EXPECT_EQ(PelionVdi::Common::Tcp, LexicalCastInWords<ClientTransportType>(std::string("Tcp")));
    EXPECT_EQ(65535, LexicalCastInWords<unsigned short>(std::string("65535")));
    EXPECT_EQ(7, LexicalCastInWords<int>(std::string("x"), 7));
    // The counter was installed after the table loop, so those failures are not in it. The two
    // successful casts add nothing and the "x" replaced by 7 adds one.
    EXPECT_EQ(1, counter->m_count);
    try
    {
        LexicalCastInWords<ClientTransportType>(std::string("tcp"));
    }
    catch (const RUV::Exception& e)
    {
        EXPECT_NE(nullptr, std::strstr(e.GetLocation().function, "StrToEnum"));
    }
}

// Values in messages are rendered for reading, not for reading back: a double gets six significant
// digits here where LexicalCast writes up to 17, and an unnamed enumeration value appears as its
// number instead of empty text. In the last check the byte 0xC3 is 195, as a signed char 195 - 256
// = -61, and 0xA9 is 169 - 256 = -87.
TEST(LexicalCastTest, MessageValueRendering)
{
    using LexCastHelpers::ValToStr;
    EXPECT_EQ(L"1.5", ValToStr(1.5));
    EXPECT_EQ(L"0.333333", ValToStr(1.0 / 3.0));
    EXPECT_EQ(L"3", ValToStr(static_cast<TestShade>(3)));
    EXPECT_EQ(L"-12", ValToStr(-12));
    EXPECT_EQ(L"text", ValToStr(std::wstring(L"text")));
    // Narrow text is widened byte by byte, as signed chars.
    EXPECT_EQ(std::wstring(1, static_cast<wchar_t>(-61)) + static_cast<wchar_t>(-87), ValToStr(std::string("\xc3\xa9")));
}

TEST(LexicalCastTest, DefaultReplacesOnlyFailures)
{
    RUV::ScopedHook<CastFailureCounter> counter;

    // The valid digits at the start do not rescue "12x"; the default replaces the whole result.
    EXPECT_EQ(5, LexicalCast<int>(std::string("12x"), 5));
    EXPECT_EQ(1, counter->m_count) << "the hooks see a failure that ends in the default";

    EXPECT_EQ(12, LexicalCast<int>(std::string("12"), 5));
    EXPECT_EQ(1.5, LexicalCast<double>(std::wstring(L"1.5"), 0.0));
    // Still 1: a conversion that succeeds ignores its default and raises nothing for the hooks to
    // see.
    EXPECT_EQ(1, counter->m_count);

    const std::string empty;
    // Empty text is a failure for every type tried here, not a zero or false, so each of these
    // calls returns its default.
    EXPECT_EQ(-1, LexicalCast<int>(empty, -1));
    EXPECT_EQ(3u, LexicalCast<unsigned int>(empty, 3u));
    EXPECT_EQ(7, LexicalCast<short>(empty, static_cast<short>(7)));
    EXPECT_EQ(2.5, LexicalCast<double>(empty, 2.5));
    EXPECT_TRUE(LexicalCast<bool>(empty, true));
    EXPECT_THROW(LexicalCast<long>(empty), BadLexicalCast);
    // boost::none as the default means that there is none, so the failure is thrown as usual.
    EXPECT_THROW(LexicalCast<bool>(empty, boost::none), BadLexicalCast);
    // One from "12x", five from the empty texts replaced by defaults and two from the casts that
    // threw: 1 + 5 + 2 = 8.
    EXPECT_EQ(8, counter->m_count);
}
