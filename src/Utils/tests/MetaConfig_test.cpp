/*
 * Checks how lines of the form "name = value" are parsed, converted and stored in typed variables,
 * and how those variables are written back as text. The fixture registers three of its own members
 * with a configuration; a load then passes text through a loader, which splits it into pairs, and
 * the configuration converts each pair and stores it in the matching member. Syntax errors and
 * duplicate names are reported by the loader, unknown names and bad values by the configuration.
 * The death tests pin the order of calls: fields are added first, Complete runs once, and listing
 * comes after that.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "Utils/MetaConfig.h"
#include "Utils/StringUtils.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    // Each literal becomes one line of input, read as UTF-8, so a continued value is written as
    // two or more neighbouring entries.
    Utils::StringList MetaLines(std::initializer_list<const char*> lines)
    {
        Utils::StringList list;
        for (const char* line : lines)
        {
            list.append(QString::fromUtf8(line));
        }
        return list;
    }

    std::string MetaText(const QString& s)
    {
        return s.toStdString();
    }

    // Three fields in a configuration that ignores the case of names.
    class MetaConfigTest : public testing::Test
    {
    protected:
        // The order of registration is also the order of the listing and of the saved lines. The
        // third argument is a description: "count" comes back after "--" in the listing and after
        // "//" in the saved line, and an empty one adds neither.
        MetaConfigTest()
        {
            m_config.Add(m_optBool, "optBool", "");
            m_config.Add(m_optInt, "optInt", "count");
            m_config.Add(m_optQString, "optQString", "");
            m_config.Complete();
        }

        // The message of the exception a load throws; empty when it throws none.
        template <class TException>
        std::string LoadError(const Utils::StringList& lines, bool loaderIgnoresCase = true)
        {
            // Only TException and types derived from it are caught. Another exception escapes to
            // the test framework and fails the test, so a matching message also confirms the kind
            // of error.
            try
            {
                m_config.LoadFrom(Utils::MetaConfigLoader(lines, loaderIgnoresCase));
            }
            catch (const TException& e)
            {
                return Utils::WstringToUtf8(e.Message());
            }
            return std::string();
        }

        void Load(const Utils::StringList& lines, bool loaderIgnoresCase = true)
        {
            m_config.LoadFrom(Utils::MetaConfigLoader(lines, loaderIgnoresCase));
        }

        bool m_optBool = false;
        int m_optInt = 0;
        QString m_optQString;
        // Declared after the three variables, so it is destroyed before the storage it writes to.
        // The argument true makes field names match without regard to case.
        Utils::MetaConfig m_config{true};
    };

    TEST_F(MetaConfigTest, SelfTestPassesAndPrintsListingThenSavedLines)
    {
        EXPECT_NO_THROW(Utils::MetaConfig::RunTest(true));
        // Capture starts after the first run, so only the second run's output is compared. The
        // saved lines are printed with nothing between them, which is why "formal" runs straight
        // into "TimeToRunMs" below.
        testing::internal::CaptureStdout();
        Utils::MetaConfig::RunTest(false);
        EXPECT_EQ("TestName (string) -- Test name, formal\n"
                  "TimeToRunMs (integer) -- Time to run in ms\n"
                  "LogFileName (string)\n"
                  "DropPackets (boolean) -- Enable drop L2 packets\n"
                  "\n\n"
                  "TestName = TestLapd // Test name, formal"
                  "TimeToRunMs = 100 // Time to run in ms"
                  "LogFileName = "
                  "DropPackets = true // Enable drop L2 packets",
                  testing::internal::GetCapturedStdout());
    }

    TEST_F(MetaConfigTest, ContinuationLinesJoinValues)
    {
        struct Case
        {
            Utils::StringList lines;
            bool optBool;
            int optInt;
            const char* optQString;
        };
        // Each piece of a continued value is trimmed before it is joined: "begin", "text" and
        // "end" give "begintextend". Blank and comment-only lines do not end a continuation. A
        // line that has its own "name =" starts a new pair even after a backslash, so "optBool = 1
        // \" keeps the value 1, and a backslash on the very last line is accepted.
        const Case cases[] = {
            {MetaLines({"optBool = t\\", "rue", "optInt = 1"}), true, 1, ""},
            {MetaLines({"optQString = begin \\", "\\ //comment", "", "// only a comment", "text \\", "end"}), false,
             0, "begintextend"},
            {MetaLines({"optBool = 1 \\", "optQString = text"}), true, 0, "text"},
            {MetaLines({"optBool = \\", "true\\", "optInt = 100\\", "optQString = text\\"}), true, 100, "text"},
            // Quotes are ordinary characters.
            {MetaLines({"optQString = \"begin \t\"\\", "\"text \"\\", "end"}), false, 0, "\"begin \t\"\"text \"end"},
            // Only the final backslash continues; one inside the value is text.
            {MetaLines({"optQString = x\\y\\", "z"}), false, 0, "x\\yz"},
            {MetaLines({"optQString = C:\\dir\\\\", "file"}), false, 0, "C:\\dir\\file"},
            {MetaLines({"optQString = a\\b"}), false, 0, "a\\b"},
            // "//" starts a comment anywhere; names and values are trimmed; no value is empty text.
            {MetaLines({"  OPTINT=  -7  // set", "optQString ="}), false, -7, ""},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(MetaText(c.lines.join(" | ")));
            // The variables live as long as the fixture, so a value from the previous case could
            // satisfy or spoil this one. Cases that name only some fields expect false, 0 and
            // empty text for the others.
            m_optBool = false;
            m_optInt = 0;
            m_optQString.clear();
            ASSERT_NO_THROW(Load(c.lines));
            EXPECT_EQ(c.optBool, m_optBool);
            EXPECT_EQ(c.optInt, m_optInt);
            EXPECT_EQ(c.optQString, MetaText(m_optQString));
        }
    }

    TEST_F(MetaConfigTest, BadTextThrowsWithTheLineOrName)
    {
        EXPECT_EQ("Line 2: \\",
                  LoadError<Utils::MetaConfigLoader::SyntaxError>(MetaLines({"optQString = begin ", "\\", "end"})));
        EXPECT_EQ("Line 3: optBool",
                  LoadError<Utils::MetaConfigLoader::SyntaxError>(
                      MetaLines({"optQString = some \\", "text ", "optBool"})));
        // Names are compared trimmed and without case, but the message quotes the raw line with
        // its outer spaces.
        EXPECT_EQ("Line 2:  OPTQSTRING = text2  ", LoadError<Utils::MetaConfigLoader::DuplicateName>(MetaLines(
                                                     {"optQString = text", " OPTQSTRING = text2  ", "optBool = T"})));
        // The pending pair is stored before the next line's name is checked.
        EXPECT_EQ("Line 2: optInt = 2",
                  LoadError<Utils::MetaConfigLoader::DuplicateName>(MetaLines({"optInt = 1\\", "optInt = 2"})));
        EXPECT_EQ("String: text", LoadError<Utils::MetaConfig::BadConversion>(MetaLines({"optInt = text"})));
        // The value does not fit a 32-bit int, and the load throws rather than wrapping or
        // clamping it.
        EXPECT_EQ("String: 99999999999",
                  LoadError<Utils::MetaConfig::BadConversion>(MetaLines({"optInt = 99999999999"})));
        // A rejected boolean is quoted in upper case, not as it was written.
        EXPECT_EQ("String: MAYBE", LoadError<Utils::MetaConfig::BadConversion>(MetaLines({"optBool = maybe"})));
        EXPECT_EQ("_unknownOpt_", LoadError<Utils::MetaConfig::UnknownFieldName>(
                                      MetaLines({"optQString = text", "_unknownOpt_ = text2"})));
        // The loader accepts an empty name as a pair. The configuration then rejects it, as no
        // field can be registered under an empty name.
        EXPECT_THROW(Load(MetaLines({"= value"})), Utils::MetaConfig::UnknownFieldName);
    }

    TEST_F(MetaConfigTest, FailedLoadLeavesEveryVariableUnchanged)
    {
        Load(MetaLines({"optBool = true", "optInt = 5", "optQString = kept"}));
        // In each list the bad line comes last, after valid ones. A load that stored values while
        // still converting would already have replaced "kept" when the error appeared.
        const Utils::StringList failing[] = {
            MetaLines({"optQString = new", "optInt = 6", "optBool = maybe"}),
            MetaLines({"optQString = new", "optInt = six"}),
            MetaLines({"optQString = new", "optInt = 6", "nope = 1"}),
        };
        for (const Utils::StringList& lines : failing)
        {
            SCOPED_TRACE(MetaText(lines.join(" | ")));
            // The common base class is expected because the lists fail in two ways: a bad value in
            // the first two, an unknown name in the third.
            EXPECT_THROW(Load(lines), RUV::Exception);
            EXPECT_TRUE(m_optBool);
            EXPECT_EQ(5, m_optInt);
            EXPECT_EQ("kept", MetaText(m_optQString));
        }
    }

    TEST_F(MetaConfigTest, BooleanAndIntegerSpellings)
    {
        struct Case
        {
            const char* text;
            bool value;
        };
        const Case cases[] = {{"true", true}, {"TrUe", true}, {"t", true},  {"T", true},  {"1", true},
                              {"false", false}, {"F", false},  {"f", false}, {"0", false}, {"FALSE", false}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            // Starting from the opposite value makes a load that stores nothing fail the check.
            m_optBool = !c.value;
            // The temporary string lives until the end of the full expression, so the pointer is
            // still valid while MetaLines copies the text.
            Load(MetaLines({(std::string("optBool = ") + c.text).c_str()}));
            EXPECT_EQ(c.value, m_optBool);
        }
        // The whole text must match: "10" is not read as "1", and "tru" is not completed to
        // "true".
        for (const char* bad : {"yes", "10", "tru", "-1"})
        {
            EXPECT_FALSE(LoadError<Utils::MetaConfig::BadConversion>(
                             MetaLines({(std::string("optBool = ") + bad).c_str()}))
                             .empty())
                << bad;
        }
        // The limits of a 32-bit int: the lowest value loads, while 2147483648, one above the
        // highest, is refused. Hexadecimal notation is refused as well.
        Load(MetaLines({"optInt = -2147483648"}));
        EXPECT_EQ(-2147483648LL, m_optInt);
        EXPECT_FALSE(LoadError<Utils::MetaConfig::BadConversion>(MetaLines({"optInt = 2147483648"})).empty());
        EXPECT_FALSE(LoadError<Utils::MetaConfig::BadConversion>(MetaLines({"optInt = 0x10"})).empty());
    }

    TEST_F(MetaConfigTest, CaseSensitiveLoaderMaySetOneFieldTwice)
    {
        // A case-sensitive loader keeps both names as separate pairs. The configuration ignores
        // case and maps both to m_optInt, so the later pair wins and leaves 2.
        Load(MetaLines({"optint = 1", "OPTINT = 2"}), false);
        EXPECT_EQ(2, m_optInt);
        EXPECT_FALSE(LoadError<Utils::MetaConfigLoader::DuplicateName>(MetaLines({"optint = 1", "OPTINT = 2"}), true)
                         .empty());
        const Utils::MetaConfigLoader loader(MetaLines({"a = 1", "A = 2"}), false);
        EXPECT_EQ(2, loader.Count());
        EXPECT_TRUE(loader.NameExists("a", false));
        EXPECT_FALSE(loader.NameExists("b", true));
        EXPECT_TRUE(loader.NameExists("A", true));
    }

    TEST_F(MetaConfigTest, SaveListAndReload)
    {
        Load(MetaLines({"optBool = 1", "optInt = -12", "optQString = two words"}));
        // SaveTo appends to the list and leaves existing entries alone. Booleans are saved in one
        // spelling, so the "1" loaded above comes back as "true".
        Utils::StringList saved = MetaLines({"kept"});
        m_config.SaveTo(saved);
        EXPECT_EQ(MetaLines({"kept", "optBool = true", "optInt = -12 // count", "optQString = two words"}), saved);
        EXPECT_EQ("optBool (boolean)\noptInt (integer) -- count\noptQString (string)\n",
                  MetaText(m_config.ListAllFields()));

        // "kept" has no "=" and would be a syntax error on reload. The saved "// count" needs no
        // such care, since the loader drops comments.
        saved.removeFirst();
        m_optBool = false;
        m_optInt = 0;
        m_optQString.clear();
        Load(saved);
        EXPECT_TRUE(m_optBool);
        EXPECT_EQ(-12, m_optInt);
        EXPECT_EQ("two words", MetaText(m_optQString));
        EXPECT_EQ(m_config.FindByName("OPTINT", true), m_config.FindByName("optInt", false));
        EXPECT_EQ(nullptr, m_config.FindByName("OPTINT", false));
    }

    TEST(MetaConfigDeathTest, MisuseOfTheConfigurationEndsTheProcess)
    {
        using TestSupport::AssertionText;
        using TestSupport::RegexLiteral;
        // Runs the misuse on a configuration that is already complete. The helper is called inside
        // EXPECT_EXIT, so only the child process ends.
        const auto completed = [](const std::function<void(Utils::MetaConfig&, int&)>& misuse) {
            int value = 0;
            Utils::MetaConfig config(true);
            config.Add(value, "Value", "");
            config.Complete();
            misuse(config, value);
        };
        // Runs the misuse while fields are still being added, before Complete.
        const auto adding = [](const std::function<void(Utils::MetaConfig&, int&)>& misuse) {
            int value = 0;
            Utils::MetaConfig config(true);
            config.Add(value, "Value", "");
            misuse(config, value);
        };
        EXPECT_EXIT(completed([](Utils::MetaConfig& c, int& v) { c.Add(v, "Other", ""); }),
                    testing::KilledBySignal(SIGTERM), AssertionText(RegexLiteral("!m_completed")));
        EXPECT_EXIT(completed([](Utils::MetaConfig& c, int&) { c.Complete(); }), testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("!m_completed")));
        // "VALUE" collides with "Value" because this configuration ignores case.
        EXPECT_EXIT(adding([](Utils::MetaConfig& c, int& v) { c.Add(v, "VALUE", ""); }),
                    testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("FindByName(name, m_namesIgnoreCase) == 0")));
        EXPECT_EXIT(adding([](Utils::MetaConfig& c, int& v) { c.Add(v, "", ""); }), testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("name.size() > 0")));
        EXPECT_EXIT(adding([](Utils::MetaConfig& c, int&) { c.ListAllFields(); }), testing::KilledBySignal(SIGTERM),
                    AssertionText(RegexLiteral("m_completed")));
    }
}  // namespace
