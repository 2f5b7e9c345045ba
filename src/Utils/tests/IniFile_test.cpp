/*
 * Checks the ini document: Load takes lines from a source, cuts comments, splits items at the
 * first '=' and collects them in sections, and Dump writes the outcome as one string. LoadAndDump
 * joins the two and turns a parse error into text too, so a table can hold good and bad input side
 * by side. Other tests call the parts directly: comment cutting with its carried depth, the name
 * rule, bool conversion and lookups. The Qt tests read encoded files from a scratch directory, and
 * the last test covers misuse that ends the process.
 */
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ScratchDir.h"
#include "Utils/IniFile.h"
#include "Utils/IStoragable.h"

namespace
{
    using Lines = std::vector<std::string>;

    // The converter that ContDataSrc takes beside its container. The lines here are std::string
    // already, so they pass through unchanged; QtIniFile::ConvertFunctor, tested below, has the
    // harder job of encoding a QString.
    struct SameText
    {
        std::string operator()(const std::string& line) const { return line; }
    };

    using VectorSource = Utils::IniFile::ContDataSrc<Lines, SameText>;

    // Every section as "[name]" followed by its items as " name=value@line".
    std::string Dump(const Utils::IniFile& ini)
    {
        std::string text;
        for (std::size_t s = 0; s < ini.SectionsCount(); ++s)
        {
            const Utils::IniFileSection& section = *ini.Section(s);
            // Nothing separates two sections, so expected strings read like "[S] A=1@1[T] A=2@3".
            // A section without items leaves just its bracketed name.
            text += "[" + section.m_name + "]";
            for (std::size_t i = 0; i < section.ItemsCount(); ++i)
            {
                const Utils::IniFileItem& item = *section.Item(i);
                // m_line counts from zero. An empty value leaves nothing between '=' and '@', as
                // in "E=@2".
                text += " " + item.m_name + "=" + item.m_value + "@" + std::to_string(item.m_line);
            }
        }
        return text;
    }

    // Short names for the configs used in the tables; MakeConfig maps them to flags. Default
    // permits neither sections nor duplicates.
    enum Dialect
    {
        Default,
        Sections,
        SectionsAndDuplicates,
        DuplicateItems,
        NoLineComment,
        Secrets,             // secret keys "Password" and "Token"
        SectionsAndSecrets,  // sections allowed, and the same secret keys
    };

    Utils::IniFileConfig MakeConfig(Dialect dialect)
    {
        Utils::IniFileConfig config;
        // The three permissions are assigned for every dialect, so the expected results do not
        // depend on what IniFileConfig sets for them by itself.
        config.m_sectionsAllowed = dialect == Sections || dialect == SectionsAndDuplicates || dialect == SectionsAndSecrets;
        config.m_duplicateSectionsAllowed = dialect == SectionsAndDuplicates;
        config.m_duplicateItemsAllowed = dialect == SectionsAndDuplicates || dialect == DuplicateItems;
        if (dialect == NoLineComment)
        {
            // An empty marker does not switch line comments off here: the table expects "A=1" to
            // leave nothing but "[default]". The parser of token lines treats an empty marker the
            // other way.
            config.m_lineComment.clear();
        }
        if (dialect == Secrets || dialect == SectionsAndSecrets)
        {
            config.m_secretKeys = {"Password", "Token"};
        }
        return config;
    }

    // The document's dump, or "error: " and the parse error's message.
    std::string LoadAndDump(const Lines& lines, Dialect dialect)
    {
        Utils::IniFile ini;
        const SameText same;
        VectorSource source(lines, same);
        // Parse errors become text; another kind of exception leaves this function and fails the
        // calling test.
        try
        {
            ini.Load(source, MakeConfig(dialect));
        }
        catch (const Utils::IniFileParseError& e)
        {
            // The message is wide and is narrowed here character by character, which keeps the
            // text intact as long as it is ASCII. Cases that expect an error must therefore use
            // ASCII input.
            return "error: " + std::string(e.Message().begin(), e.Message().end());
        }
        // Not reached after an error, so the tables cannot show what a failed load left behind;
        // DocumentKeepsWhatWasAddedBeforeTheError looks at that.
        return Dump(ini);
    }

    TEST(IniFileLoad, DialectCases)
    {
        struct Case
        {
            const char* what;
            Dialect dialect;
            Lines lines;
            std::string expected;
        };
        const Case cases[] = {
            {"empty source", Default, {}, "[default]"},
            {"blank and comment lines", Default, {"", "  \t", "// c", "/* a */", "/*", "x = 1", "*/"}, "[default]"},
            {"line comment after a value", Default, {"Key = Value // note"}, "[default] Key=Value@0"},
            {"quoted value keeps a comment marker", Default, {"Path = \"C://dir\""}, "[default] Path=C://dir@0"},
            {"unquoted comment marker cuts", Default, {"Path = C://dir"}, "[default] Path=C:@0"},
            {"block comment across lines", Default, {"/*", "*/ Key = 1"}, "[default] Key=1@1"},
            {"block comment inside a line", Default, {"A /* x */ = 2"}, "[default] A=2@0"},
            {"block comments nest", Default, {"/* /* */ K = 0", "*/ K = 1"}, "[default] K=1@1"},
            {"line comment inside an open block", Default, {"/* // x", "K = 1", "*/", "L = 2"}, "[default] L=2@3"},
            {"marker inside quotes is text", Default, {"K = \"a /* b\""}, "[default] K=a /* b@0"},
            {"one pair of quotes is removed", Default, {"K = \"a\"b\"", "Q = \"", "E = \"\""},
             "[default] K=a\"b@0 Q=\"@1 E=@2"},
            {"no '=' gives an empty value", Default, {"  just a name  "}, "[default] just a name=@0"},
            {"leading '=' gives an empty name", Default, {"= x"}, "[default] =x@0"},
            {"first '=' splits", Default, {"a = b = c"}, "[default] a=b = c@0"},
            {"lines count from zero, empty ones too", Default, {"", "// c", "A=1", "", "B=2"},
             "[default] A=1@2 B=2@4"},
            {"keys are case-sensitive", Default, {"a=1", "A=2"}, "[default] a=1@0 A=2@1"},
            {"empty line-comment marker empties every line", NoLineComment, {"A=1"}, "[default]"},
            {"items before a header go to default", Sections, {"A=1", "[S]", "B=2"}, "[default] A=1@0[S] B=2@2"},
            {"header first makes no default", Sections, {"[S]", "B=2"}, "[S] B=2@1"},
            {"empty section name", Sections, {"[]", "B=2"}, "[] B=2@1"},
            {"duplicate sections allowed", SectionsAndDuplicates, {"[S]", "[S]", "A=1", "A=2"},
             "[S][S] A=1@2 A=2@3"},
            {"duplicate items allowed", DuplicateItems, {"A=1", "A=2"}, "[default] A=1@0 A=2@1"},
            {"section name with blanks, digits, '_' and '-'", Sections, {"[Se c_1-x]"}, "[Se c_1-x]"},

            {"header refused by default", Default, {"A=1", "", "[Sec] // c"},
             "error: Sections not allowed at 2; data: [Sec] // c"},
            {"unopened block-comment end", Default, {"A=1", "*/"}, "error: Can't close global comment at 1; data: */"},
            {"block end glued to text", Default, {"A = x*/"}, "error: Can't close global comment at 0; data: A = x*/"},
            {"header without ']'", Sections, {"[Sec"}, "error: Bad section syntax at 0; data: [Sec"},
            {"duplicate item: both lines", Default, {"A=1", "// c", "A = 2 // again"},
             "error: Duplicate item A at 2 (first at 0); data: A = 2 // again"},
            {"duplicate item, the same key in two sections", Sections, {"[S]", "A=1", "[T]", "A=2"},
             "[S] A=1@1[T] A=2@3"},
            {"duplicate item within a section", Sections, {"A=0", "[S]", "A=1", "A=2"},
             "error: Duplicate item A at 3 (first at 2); data: A=2"},
            {"duplicate section", Sections, {"[S]", "[S]"}, "error: Duplicate section, name S"},
            {"items then an explicit default", Sections, {"A=1", "[default]"}, "error: Duplicate section, name default"},
            {"blanks inside brackets", Sections, {"[ Sec ]"}, "error: Bad identificator  Sec "},
            {"section name starting with a digit", Sections, {"[1st]"}, "error: Bad identificator 1st"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, LoadAndDump(c.lines, c.dialect)) << c.what;
        }
    }

    // What follows the first "=" of a line never reaches an error when a secret key name stands
    // anywhere before that "=": behind a comment, a "[", inside a longer name, in any case.
    TEST(IniFileLoad, SecretValuesStayOutOfErrors)
    {
        struct Case
        {
            const char* what;
            Dialect dialect;
            Lines lines;
            std::string expected;
        };
        const Case cases[] = {
            {"the key itself", Secrets, {"Password = ab*/cd"}, "error: Can't close global comment at 0; data: Password = [hidden]"},
            {"behind a block comment", Secrets, {"/* c */ Password = ab*/cd"},
             "error: Can't close global comment at 0; data: /* c */ Password = [hidden]"},
            {"behind the end of a block comment", Secrets, {"/* a", "*/ Token = x */"},
             "error: Can't close global comment at 1; data: */ Token = [hidden]"},
            {"inside a longer name", Secrets, {"MyPasswordX = ab*/"},
             "error: Can't close global comment at 0; data: MyPasswordX = [hidden]"},
            {"in another case", Secrets, {"password = ab*/"},
             "error: Can't close global comment at 0; data: password = [hidden]"},
            {"behind a '['", Secrets, {"[Password = pa55]"}, "error: Sections not allowed at 0; data: [Password = [hidden]"},
            {"unclosed header", SectionsAndSecrets, {"[Token = pa55"}, "error: Bad section syntax at 0; data: [Token = [hidden]"},
            {"header that is no name", SectionsAndSecrets, {"[Password = pa55]"}, "error: Bad identificator Password = [hidden]"},
            {"a secret name after the '=' is a value", Secrets, {"A = Password */"},
             "error: Can't close global comment at 0; data: A = Password */"},
            {"no secret keys", Default, {"Password = ab*/"}, "error: Can't close global comment at 0; data: Password = ab*/"},
            {"other lines unchanged", Secrets, {"[Sec]"}, "error: Sections not allowed at 0; data: [Sec]"},
            {"a duplicate secret", Secrets, {"Password = a", "Password = b"},
             "error: Duplicate item Password at 1 (first at 0); data: Password = [hidden]"},
            {"secret lines that parse are kept", SectionsAndSecrets, {"[S]", "Password = \"p=1\""}, "[S] Password=p=1@1"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, LoadAndDump(c.lines, c.dialect)) << c.what;
        }
    }

    // Every new name is checked against those before it: with an index, not a scan of them all.
    TEST(IniFileLoad, DuplicateChecksAndLookupsCompareFewNames)
    {
        const std::size_t count = 20000;
        Lines items;
        Lines sections;
        for (std::size_t i = 0; i < count; ++i)
        {
            items.push_back("Key" + std::to_string(i) + " = " + std::to_string(i));
            sections.push_back("[S" + std::to_string(i) + "]");
        }
        // 64 comparisons for each name, 1,280,000 in total. Comparing every new name with those
        // before it would take 20000 * 19999 / 2, about 200 million, whereas a binary search among
        // 20000 names needs about 15 steps each. The bound leaves room for the kind of index and
        // still catches a scan.
        const std::uint64_t bound = 64 * count;

        Utils::IniFile ini;
        const SameText same;
        VectorSource itemSource(items, same);
        // The counter keeps running across loads and lookups, so each phase takes its value first
        // and checks the difference.
        std::uint64_t before = Utils::IniFileUtils::NameComparisons();
        ini.Load(itemSource, Utils::IniFileConfig());
        EXPECT_LE(Utils::IniFileUtils::NameComparisons() - before, bound);
        // Without this, a load that dropped items could stay below the bound and pass.
        ASSERT_EQ(count, ini.Section(0)->ItemsCount());
        before = Utils::IniFileUtils::NameComparisons();
        for (std::size_t i = 0; i < count; ++i)
        {
            // A null default makes a missing name throw, so a failed lookup cannot pass as an
            // empty value.
            ASSERT_EQ(std::to_string(i), ini.Section(0)->GetItemValue("Key" + std::to_string(i), nullptr));
        }
        EXPECT_LE(Utils::IniFileUtils::NameComparisons() - before, bound);

        Utils::IniFile withSections;
        VectorSource sectionSource(sections, same);
        before = Utils::IniFileUtils::NameComparisons();
        withSections.Load(sectionSource, MakeConfig(Sections));
        EXPECT_LE(Utils::IniFileUtils::NameComparisons() - before, bound);
        ASSERT_EQ(count, withSections.SectionsCount());
        // The last section is the one a scan from the front would reach last. Comparing pointers
        // shows that the lookup returns the stored section itself.
        EXPECT_EQ(withSections.Section(count - 1), withSections.SectionByName("S" + std::to_string(count - 1)));
    }

    TEST(IniFileLoad, DocumentKeepsWhatWasAddedBeforeTheError)
    {
        Utils::IniFile ini;
        const Lines lines = {"A=1", "B=2", "A=3", "C=4"};
        const SameText same;
        VectorSource source(lines, same);
        EXPECT_THROW(ini.Load(source, Utils::IniFileConfig()), Utils::IniFileParseError);
        EXPECT_EQ("[default] A=1@0 B=2@1", Dump(ini));
    }

    TEST(IniFileSimplifyLine, CommentDepthCarriesOverLines)
    {
        const Utils::IniFileConfig config;
        int depth = 0;
        std::string error;
        EXPECT_EQ("a", Utils::IniFile::SimplifyLine("a /* /* b", config, depth, error));
        EXPECT_EQ(2, depth);
        EXPECT_EQ("", Utils::IniFile::SimplifyLine("*/ c", config, depth, error));
        EXPECT_EQ(1, depth);
        EXPECT_EQ("d", Utils::IniFile::SimplifyLine("*/d", config, depth, error));
        EXPECT_EQ(0, depth);
        // Checked before the last call because the four calls share this string.
        EXPECT_TRUE(error.empty());
        // With the depth at 0 there is no block to close. SimplifyLine reports this through the
        // string and does not throw; in the tables above the same text reaches the user of Load as
        // a parse error with line and data.
        EXPECT_EQ("", Utils::IniFile::SimplifyLine("*/", config, depth, error));
        EXPECT_EQ("Can't close global comment", error);
    }

    TEST(IniFileUtils, IdentifierRule)
    {
        struct Case
        {
            const char* name;
            bool ok;
        };
        // A name starts with an ASCII letter and goes on with letters, digits, '_', '-' or blanks;
        // an empty name passes, which is why "[]" is a valid header. The "\xC0" cases matter
        // because such a char is negative where char is signed, and the ctype functions must not
        // be given a negative value other than EOF.
        const Case cases[] = {
            {"", true},        {"a", true},         {"Z9_- x", true}, {"9a", false}, {"_a", false},
            {"-a", false},     {" a", false},       {"a.b", false},   {"a=b", false}, {"a\tb", false},
            {"\xC0", false},   {"a\xC0", false},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.ok, Utils::IniFileUtils::IdentificatorOK(c.name)) << "'" << c.name << "'";
        }
    }

    TEST(IniFileItem, AsBool)
    {
        struct Case
        {
            const char* value;
            bool result;
            bool error;
        };
        // The text is compared, not its numeric value, so "01" is an error although "1" is true.
        // Letter case does not matter. A failed conversion returns false, so the result alone
        // cannot tell "yes" from "0"; the flag does.
        const Case cases[] = {
            {"0", false, false},     {"1", true, false},      {"true", true, false}, {"False", false, false},
            {"t", true, false},      {"F", false, false},     {"tRuE", true, false}, {"yes", false, true},
            {"", false, true},       {"01", false, true},
        };
        for (const Case& c : cases)
        {
            const Utils::IniFileItem item(std::string("Flag = ") + c.value, 3, '"');
            // Starts as the opposite of the expected flag, so the check passes only if AsBool
            // writes the flag on success as well as on failure.
            bool error = !c.error;
            EXPECT_EQ(c.result, item.AsBool(&error)) << c.value;
            EXPECT_EQ(c.error, error) << c.value;
        }
    }

    TEST(IniFileItem, ConvertExceptionText)
    {
        const Utils::IniFileItem item("Flag = yes", 3, '"');
        try
        {
            // Called without the error pointer, the same failed conversion throws instead of
            // setting a flag.
            item.AsBool();
            ADD_FAILURE() << "no exception";
        }
        catch (const Utils::IniFileItem::ConvertException& e)
        {
            EXPECT_EQ(L"Can't convert item's Flag value yes to boolin line 3", e.Message());
        }
    }

    TEST(IniFileLookup, ByNameFirstMatchAndMisses)
    {
        Utils::IniFile ini;
        Utils::IniFileSection* pSection = ini.CreateAndRegisterSection("S", true);
        pSection->AddItem(new Utils::IniFileItem("A = 1", 0, '"'), false);
        // With false as the second argument a repeated name is accepted and stored behind the
        // first; with true, as further down, it is refused.
        pSection->AddItem(new Utils::IniFileItem("A = 2", 1, '"'), false);

        EXPECT_EQ(pSection, ini.SectionByName("S"));
        EXPECT_EQ(nullptr, ini.SectionByName("s"));
        // Among equal names the item added first wins, so the value is 1 and not 2.
        EXPECT_EQ("1", pSection->FindItem("A")->m_value);
        EXPECT_EQ(nullptr, pSection->FindItem("a"));
        EXPECT_EQ("1", pSection->GetItemValue("A", nullptr));
        EXPECT_EQ("dflt", pSection->GetItemValue("B", "dflt"));

        try
        {
            // The default decides what a missing item means: a string is returned in its place,
            // while nullptr marks the item as required and makes the call throw.
            pSection->GetItemValue("B", nullptr);
            ADD_FAILURE() << "no exception";
        }
        catch (const Utils::IniFileSection::ItemNotFound& e)
        {
            EXPECT_EQ(L"Item not found, name B", e.Message());
        }
        try
        {
            ini.ThrowSectionNotFound("T");
        }
        catch (const Utils::IniFile::SectionNotFound& e)
        {
            EXPECT_EQ(L"Section not found, name T", e.Message());
        }
        try
        {
            pSection->AddItem(new Utils::IniFileItem("A = 3", 2, '"'), true);
            ADD_FAILURE() << "no exception";
        }
        catch (const Utils::IniFileParseError& e)
        {
            // AddItem names just the item. The message seen through Load also gives both line
            // numbers and the raw line.
            EXPECT_EQ(L"Duplicate item A", e.Message());
        }
        // The refused item leaves the section as it was, with the two items from the start of the
        // test.
        EXPECT_EQ(2u, pSection->ItemsCount());
    }

    // gtest builds a new fixture object for each TEST_F, so each test gets its own ScratchDir and
    // the repeated name "config.ini" does not carry content from one test to the next.
    class QtIniFileTest : public testing::Test
    {
    protected:
        std::string Write(const std::string& name, const std::string& bytes)
        {
            const std::string path = (m_dir.Path() / name).string();
            // Binary mode keeps CR LF and the encoded bytes exactly as given. The stream is a
            // temporary, so it is flushed and closed at the end of this statement, before the path
            // is handed to LoadFile.
            std::ofstream(path, std::ios::binary) << bytes;
            return path;
        }

        TestSupport::ScratchDir m_dir{"inifile"};
    };

    TEST_F(QtIniFileTest, Windows1251BytesComeBackUnchanged)
    {
        // "Name" is the Cyrillic "Ivan" in Windows-1251; lines end in CR LF.
        const std::string path = Write("config.ini", "// first\r\nName = \"\xC8\xE2\xE0\xED\"\r\nLast=1");
        Utils::QtIniFile ini;
        ini.LoadFile(QString::fromStdString(path), "Windows-1251", Utils::IniFileConfig());
        // The stored value holds the bytes of the file's encoding, one for each letter here, not
        // UTF-8. A CR left on the line would show up before "@1". The last line counts although no
        // line end follows it.
        EXPECT_EQ("[default] Name=\xC8\xE2\xE0\xED@1 Last=1@2", Dump(ini));
    }

    TEST_F(QtIniFileTest, ParseErrorNamesTheLine)
    {
        const std::string path = Write("config.ini", "A=1\n\n[S]\n");
        Utils::QtIniFile ini;
        try
        {
            ini.LoadFile(QString::fromStdString(path), "Windows-1251", Utils::IniFileConfig());
            ADD_FAILURE() << "no exception";
        }
        catch (const Utils::IniFileParseError& e)
        {
            EXPECT_EQ(L"Sections not allowed at 2; data: [S]", e.Message());
        }
    }

    TEST_F(QtIniFileTest, MissingFileOrFolderIsAnIoError)
    {
        // The second path is the scratch directory itself: it exists but is no file, and must give
        // the same error as an absent one. Both elements are std::string, since the braced list
        // needs one common type.
        for (const std::string& path : {(m_dir.Path() / "absent.ini").string(), m_dir.Path().string()})
        {
            Utils::QtIniFile ini;
            try
            {
                ini.LoadFile(QString::fromStdString(path), "Windows-1251", Utils::IniFileConfig());
                ADD_FAILURE() << "no exception for " << path;
            }
            catch (const Utils::IStoragable::IoError& e)
            {
                EXPECT_EQ(QString::fromStdString(path + " - isn`t a file").toStdWString(), e.Message());
            }
        }
    }

    TEST(QtIniFileConvertFunctor, EncodesAndStopsAtZero)
    {
        const Utils::QtIniFile::ConvertFunctor convert("Windows-1251");
        EXPECT_EQ("\xC8\xE2", convert(QString::fromUtf8("\xD0\x98\xD0\xB2")));
        // The length 5 is needed to get the zero into the QString; without it fromUtf8 would stop
        // there by itself and the check would prove nothing about the functor.
        EXPECT_EQ("ab", convert(QString::fromUtf8("ab\0cd", 5)));
    }

    TEST(IniFileDeathTest, MisuseIsAHardAssertion)
    {
        // EXPECT_EXIT runs the statement in a child process, so the signal does not end the test
        // program. Two things must hold: the child dies by SIGTERM, and its stderr matches the
        // pattern, here the text of the failed condition. gtest does not offer KilledBySignal on
        // Windows.
        EXPECT_EXIT(Utils::IniFileSection("S").AddItem(nullptr, false), testing::KilledBySignal(SIGTERM),
                    "pItem != 0");
        EXPECT_EXIT(Utils::QtIniFile::ConvertFunctor(nullptr), testing::KilledBySignal(SIGTERM), "pEncoding != 0");
        EXPECT_EXIT(Utils::QtIniFile::ConvertFunctor("No-Such-Codec"), testing::KilledBySignal(SIGTERM),
                    "m_pCodec != 0");
        // A source over an empty container is at its end from the start, so reading from it breaks
        // the rule that Eof() must be false before ReadNextLine. The parentheses in the pattern
        // are escaped because they would otherwise form a group instead of matching the text
        // "Eof()".
        EXPECT_EXIT(
            {
                const Lines none;
                const SameText same;
                VectorSource source(none, same);
                source.ReadNextLine();
            },
            testing::KilledBySignal(SIGTERM), "!Eof\\(\\)");
    }
}  // namespace
