/*
 * Loads a fixture brand file through BrandConfig and checks the values read, the lookups, the
 * substitution, reloading and the errors for faulty files. The tests write the file into a scratch
 * directory, and for a fault or a changed list they exchange one piece of its text first.
 * Substitution functions are taken from the configuration once and called again after the current
 * brand changes, which shows that they follow it. The last test leaves the file aside and uses an
 * empty BrandItems directly.
 */
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Brand/BrandConfig.h"
#include "Brand/BrandFile.h"
#include "Brand/tests/BrandFixture.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/IStoragable.h"
#include "Utils/StringUtils.h"

namespace
{
    using Brand::BrandConfig;
    using Brand::BrandItemPtr;

    // gtest constructs a new object for each test, so the scratch directory member is not shared
    // between tests.
    class BrandConfigTest : public testing::Test
    {
    protected:
        BrandConfigTest() : m_scratch("brandcfg") {}

        // Calls with the default name use one and the same path, so a test that loops over
        // variants of the file writes each to the place of the one before.
        std::wstring Write(const std::string& bytes, const char* name = "brand.ini") const
        {
            const boost::filesystem::path path = m_scratch.Path() / name;
            BrandTest::WriteFile(path, bytes);
            return path.wstring();
        }

        std::unique_ptr<BrandConfig> LoadFixture() const
        {
            return std::make_unique<BrandConfig>(Write(BrandTest::FixtureBytes()));
        }

        // A second document for LoadBrands.
        void ReadDocument(const std::string& bytes, Utils::QtIniFile& file) const
        {
            // Uses a name of its own, so the file from which the configuration was loaded stays as
            // it is. The document is filled in place because LoadBrands takes a parsed file, not a
            // path.
            BrandConfig::ReadBrandFile(Write(bytes, "reload.ini"), file);
        }

        TestSupport::ScratchDir m_scratch;
    };

    const std::wstring c_test = L"\u0422\u0435\u0441\u0442";  // the Cyrillic word of the fixture

    TEST_F(BrandConfigTest, FixtureLoadsWithItsEdgeCases)
    {
        const std::unique_ptr<BrandConfig> brand = LoadFixture();

        // Texts: substitution items expanded in file order, decoded from Windows-1251.
        const Brand::IBrandConfig::SubstFn subst = brand->GetSubstFunc();
        EXPECT_EQ(brand->GetAppUserModelID(), L"Acme Phone " + c_test);
        // The expected name ties this test to a Linux build, since the "OS" entry is chosen for
        // the system built for.
        EXPECT_EQ(subst(L"<CompanyName> on <OS>"), L"Acme Corp on Linux");
        // The value of Loop is "x<Loop>y". It is inserted once and the search goes on behind it,
        // so the inner placeholder remains in the result.
        EXPECT_EQ(subst(L"a<Loop>b"), L"ax<Loop>yb");
        EXPECT_EQ(subst(L"<Nobody>"), L"<Nobody>");

        const Brand::BrandCommon& common = brand->GetCommon();
        EXPECT_EQ(common.m_appPath, L"Acme Phone");  // no AppPath: the program's alias
        EXPECT_EQ(common.m_appDataPath, L"Acme Phone");
        EXPECT_EQ(common.m_analyticsId, "UA-1");
        EXPECT_EQ(common.m_defaultBrandId, "");
        EXPECT_EQ(common.m_initialCallingCode, "1");
        EXPECT_EQ(common.m_gAuthData, "g");
        EXPECT_FALSE(common.m_printerDriverName.empty());
        EXPECT_EQ(common.m_clientId, "win-id");  // the macOS keys are not read here
        EXPECT_EQ(common.m_clientSecret, "win-secret");

        EXPECT_EQ(brand->GetPublish().m_publishTo, "publish.example");
        EXPECT_EQ(brand->GetPublish().m_publishToPort, 5090u);

        const Brand::BrandFeatures& features = brand->GetFeatures();
        // Comparing the whole map also proves that the text keys of the section, such as
        // DefaultVideoProvider, are not taken for flags.
        EXPECT_EQ(features.m_flags, (std::map<std::wstring, bool>{{L"Fax", false}, {L"Video", true}}));
        // The first operand asks whether the flag exists and the second reads it; a flag set to
        // false, like Fax, exists all the same.
        EXPECT_TRUE(features.Get(L"Video") && *features.Get(L"Video"));
        EXPECT_FALSE(features.Get(L"DefaultRingtone"));
        EXPECT_EQ(features.m_defaultRingtone, "ring.wav");
        EXPECT_EQ(features.m_defaultVideoProvider, "builtin");

        // A repeated application key replaces the whole record; only the platform-neutral fields
        // are read on Linux.
        const BrandConfig::ExternalAppData& zoom = brand->GetZoomApps();
        // Stops the test here if the count is wrong, as the lookups below need both entries.
        ASSERT_EQ(zoom.size(), 2u);
        const Brand::BrandExternalApp& repeated = zoom.at(L"zoom");
        EXPECT_EQ(repeated.m_kind, "Zoom");
        EXPECT_EQ(repeated.m_appClientId, "z2");
        EXPECT_EQ(repeated.m_openUrl, L"");
        EXPECT_EQ(repeated.m_exePath, L"");
        EXPECT_EQ(zoom.at(L"meet").m_openUrl, L"meet://");
        EXPECT_EQ(zoom.at(L"meet").m_appUrl, L"");
        EXPECT_TRUE(brand->GetYtkApps().empty());
        EXPECT_TRUE(brand->GetPelionApps().empty());

        EXPECT_EQ(brand->GetMigration().m_companyName, L"");
        EXPECT_EQ(brand->GetFeedbackUris(), L"https://feedback.example/");
        EXPECT_EQ(brand->GetDorvexGuideUris(), L"https://dorvex.example/guide");

        // The list: empty pieces dropped, the blank of " CA" kept, first listed brand current.
        EXPECT_EQ(brand->GetBrandNames(), (std::vector<std::string>{"US", "DE", " CA", "FR", "BE"}));
        // An assertion rather than an expectation, because the pointer fetched next is
        // dereferenced.
        ASSERT_TRUE(brand->BrandIsSet());
        const BrandItemPtr us = brand->GetBrand();
        EXPECT_EQ(us->m_sectionName, "US");
        EXPECT_EQ(us->m_brandId, 1);
        EXPECT_EQ(us->m_urlSupport, "https://support.example/us");
        EXPECT_EQ(us->m_urlUpdateServer, "https://update.example/");
        EXPECT_EQ(us->m_defaultBrand, "DE");  // [Brands] value: the default brand's name
        EXPECT_FALSE(us->m_syncLanguages);
        EXPECT_TRUE(us->m_emergencyAlert);
        EXPECT_TRUE(us->m_dataCollectionEnabled);
        // The brand keeps the bytes of the file, here Windows-1251, without decoding them.
        EXPECT_EQ(us->m_dataCollectionPath, "/var/dc-\xD2\xE5\xF1\xF2");
        EXPECT_EQ(us->m_languages.m_default, L"en");  // no list of its own: the common one
        EXPECT_EQ(brand->GetLanguages().m_languages.size(), 2u);

        // The blank belongs to the name, so the lookup has to include it.
        const BrandItemPtr ca = brand->GetBrand(" CA");
        EXPECT_EQ(ca->m_countryName, "XX");  // every value from [Brands]
        EXPECT_EQ(ca->m_brandId, 100);
        EXPECT_EQ(ca->m_redirectUri, "acme:redirect");
        EXPECT_TRUE(ca->m_oxAppAvailable);

        const BrandItemPtr de = brand->GetBrand("DE");
        // Does not fit in 32 bits, where it would be cut to 705032704.
        EXPECT_EQ(de->m_brandId, 5000000000LL);
        EXPECT_TRUE(de->m_syncLanguages);
        EXPECT_EQ(de->m_languages.m_default, L"de");
        // The common list calls this language "English", so the name proves that the brand's own
        // list was used.
        EXPECT_EQ(de->m_languages.m_languages.at(L"en").m_name, L"Englisch");

        // The effective table follows the current brand.
        EXPECT_EQ(subst(L"<URLSupport>|<BrandId>"), L"https://support.example/us|1");
        // The entries of the current brand are part of the table handed out here, beside those of
        // the file's substitution section.
        EXPECT_EQ(brand->SubstitutionStrings().at(L"<URLPlatformServer>"), L"https://platform.example/");
        // Five brands yield two schemes, since a scheme used by several brands is listed once.
        EXPECT_EQ(brand->GetUriSchemes(), (std::vector<std::wstring>{L"acme", L"acme-be"}));
    }

    TEST_F(BrandConfigTest, LookupsByIdAndCountry)
    {
        const std::unique_ptr<BrandConfig> brand = LoadFixture();
        const Brand::IBrandConfig::SubstFn subst = brand->GetSubstFunc();

        // Same country for FR and BE: the name lookup gives the default, the brand lookup the last.
        EXPECT_EQ(brand->GetBrandByCountry("FR")->m_sectionName, "FR");
        EXPECT_EQ(brand->GetBrandByCountry("US")->m_sectionName, "US");
        // No brand has this country, so the result is the default brand.
        EXPECT_EQ(brand->GetBrandByCountry("ZZ")->m_sectionName, "DE");

        struct Case
        {
            // Empty means that no identifier is given; the country then decides, just as it does
            // for an identifier that no brand has.
            boost::optional<std::int64_t> id;
            const char* country;
            const char* expected;
        };
        // The rows run one after another on the same configuration, so each also shows that the
        // brand chosen before has no influence. An identifier that is found wins over the country,
        // as in the row with 1 and "FR", which gives US.
        const Case cases[] = {
            {boost::none, "US", "US"},
            {std::int64_t(5000000000LL), "US", "DE"},  // the identifier first, all 64 bits of it
            {std::int64_t(1), "FR", "US"},
            {std::int64_t(7), "US", "BE"},             // shared identifier: the name that sorts first
            {std::int64_t(999), "US", "US"},           // unknown identifier: the country
            {std::int64_t(999), "FR", "DE"},           // two brands of that country: the default
            {boost::none, "ZZ", "DE"},
            {std::int64_t(-1), "", "DE"},
            {std::int64_t(100), "", " CA"},
        };
        for (const Case& c : cases)
        {
            brand->SetBrandByIdOrCountryName(c.id, c.country);
            EXPECT_EQ(brand->GetBrand()->m_sectionName, c.expected) << c.country;
            // A substitution function taken before sees the new brand.
            EXPECT_EQ(subst(L"<BrandId>"), std::to_wstring(brand->GetBrand()->m_brandId)) << c.country;
        }
    }

    TEST_F(BrandConfigTest, TranslationRunsOncePerEntryAndNeverWithoutBracket)
    {
        const std::unique_ptr<BrandConfig> brand = LoadFixture();
        int calls = 0;
        // Translates one value and returns an empty text for the others, which then keep their own
        // value.
        const Utils::SubstTranslateFn translate = [&calls](const std::wstring& value) {
            ++calls;
            return value == L"Acme Corp" ? std::wstring(L"Acme GmbH") : std::wstring();
        };
        const Brand::IBrandConfig::SubstTrFn substTr = brand->GetSubstTrFunc();
        EXPECT_EQ(substTr(L"no placeholder here", translate), L"no placeholder here");
        // Without a "<" the text comes back before the table is walked, so the counter still
        // stands at zero and the next count belongs to the second call alone.
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(substTr(L"<CompanyName>", translate), L"Acme GmbH");
        // The text names a single placeholder, yet the function is called for each entry, because
        // the values are translated before their keys are searched.
        EXPECT_EQ(calls, static_cast<int>(brand->SubstitutionStrings().size()));
    }

    TEST_F(BrandConfigTest, ReloadReplacesTheListAndAFailedOneKeepsIt)
    {
        const std::unique_ptr<BrandConfig> brand = LoadFixture();
        const Brand::IBrandConfig::SubstFn subst = brand->GetSubstFunc();
        // Two brands have this country, so the default DE becomes current. It is not the first
        // listed brand, which lets the checks below tell a kept brand from one chosen anew.
        brand->SetBrandByIdOrCountryName(boost::none, "FR");
        const BrandItemPtr before = brand->GetBrand();
        ASSERT_EQ(before->m_sectionName, "DE");

        Utils::QtIniFile broken;
        // Identifier 7 belongs to FR and BE, so the fault lies neither in the current brand nor in
        // the first listed one. The reload must still be refused as a whole.
        ReadDocument(BrandTest::FixtureWith("BrandId = 7\nURIScheme", "BrandId = seven\nURIScheme"), broken);
        EXPECT_THROW(brand->LoadBrands(broken), Brand::BrandFileError);
        // Compares the pointers: the very same object must still be current, not an equal one read
        // again.
        EXPECT_EQ(brand->GetBrand(), before);
        EXPECT_EQ(brand->GetBrandNames().size(), 5u);
        // The substitution table must be left alone too, so it still gives the identifier of DE.
        EXPECT_EQ(subst(L"<BrandId>"), L"5000000000");

        Utils::QtIniFile changed;
        // Shortens the list and puts FR in front of DE, so a changed order shows as well as the
        // dropped names.
        ReadDocument(BrandTest::FixtureWith("Brands = US;;DE; CA;FR;BE;", "Brands = FR;DE"), changed);
        brand->LoadBrands(changed);
        // DE was current and is still listed, but a successful reload does not keep the choice.
        EXPECT_EQ(brand->GetBrand()->m_sectionName, "FR");  // the first listed again
        EXPECT_EQ(brand->GetBrandNames(), (std::vector<std::string>{"FR", "DE"}));
        EXPECT_EQ(subst(L"<BrandId>"), L"7");
        // The brand held from before the reload is still whole.
        EXPECT_EQ(before->m_brandId, 5000000000LL);
        // A reload builds new objects even for a brand that was listed before, so the pointers
        // differ.
        EXPECT_NE(brand->GetBrand("DE"), before);
    }

    // [Subst] entries "<prefix>01" to "<prefix>40" where each holds two placeholders of the next
    // (forward) or of the one before (backward): 2.5 KB that would expand to 2^40 characters.
    std::string NestedSubst(const char* prefix, bool forward)
    {
        std::string entries;
        // The leading zero makes the alphabetical order of the keys equal to the numerical one.
        // Without it "10" would sort before "2", and the chain would not unfold from entry to
        // entry in one pass over the table.
        const auto name = [prefix](int i) { return prefix + std::string(i < 10 ? "0" : "") + std::to_string(i); };
        for (int i = 1; i <= 40; ++i)
        {
            const int inner = forward ? i + 1 : i - 1;
            // The innermost entry ends the chain with a plain "x": the 40th when each names the
            // next, the first when each names the one before.
            const bool last = forward ? i == 40 : i == 1;
            // Backward entries are expanded as they are added and double each time: entry 1 has
            // one character, entry 21 has 2^20, which is just allowed, and entry 22 is refused.
            // Forward entries are stored short, since the names in them are not known yet. They
            // fail in the trial expansion, where "<F01>" has grown to 5 * 2^17 = 655360 characters
            // after 17 steps and the next doubling would pass the limit.
            entries += name(i) + " = " + (last ? std::string("x") : "<" + name(inner) + "><" + name(inner) + ">") + "\n";
        }
        return entries;
    }

    // Every fault of the file is an exception naming what is wrong and where.
    TEST_F(BrandConfigTest, FaultsOfTheFileThrowNamingKeyAndSection)
    {
        // Stands for the exception type expected, which tells a missing section, a missing key and
        // an unusable value apart.
        enum Kind
        {
            SectionMissing,
            KeyMissing,
            BadValue
        };
        // One fault: the text to look for in the fixture, what takes its place, the type of
        // exception, and the pieces that its message must contain.
        struct Case
        {
            const char* from;
            std::string to;
            Kind kind;
            std::vector<const char*> mentions;
        };
        // Some absent keys count as a bad value rather than a missing key: compare the rows
        // removing AnalyticsId and PublishToPort. The 20-digit identifier exceeds the 64-bit
        // maximum of 9223372036854775807. A per-brand key is missing only when neither the brand
        // nor the common section has it, hence "US or Brands". The last row gives DE three
        // languages where the common list has two.
        const Case cases[] = {
            {"[Subst]", "[Substitutes]", SectionMissing, {"Subst"}},
            // 2^21 characters from the 22nd entry on; a value may name entries that come later.
            {"Loop = x<Loop>y\n", NestedSubst("B", false), BadValue, {"[Subst]", "key B22:", "1048576 characters"}},
            {"Loop = x<Loop>y\n", NestedSubst("F", true), BadValue, {"[Subst]", "key F01:", "1048576 characters"}},
            {"[Publish]", "[Publishing]", SectionMissing, {"Publish"}},
            {"PublishToPort = 5090\n", "", KeyMissing, {"PublishToPort", "Publish"}},
            {"PublishToPort = 5090", "PublishToPort = many", BadValue, {"PublishToPort", "[Publish]", "many"}},
            {"Fax = false", "Fax = maybe", BadValue, {"[Features]", "Fax", "maybe"}},
            {"DefaultVideoProvider = builtin\n", "", KeyMissing, {"DefaultVideoProvider", "Features"}},
            {"\"ClientId\": \"z2\"}", "\"ClientId\": \"z2\"", BadValue, {"[Zoom]", "Data", "JSON"}},
            {"\"meet\": {\"OpenURL\": \"meet://\", \"URLWin\": \"w\"}", "\"meet\": [1]", BadValue, {"[Zoom]", "meet"}},
            {"AnalyticsId = UA-1\n", "", BadValue, {"[Common]", "AnalyticsId"}},
            {"ClientIdWin = win-id\n", "", BadValue, {"[Common]", "ClientIdWin"}},
            {"ClientSecretWin = win-secret", "ClientSecretWin =", BadValue, {"[Common]", "ClientSecretWin"}},
            {"[Brands]", "[MigrationFrom]\nMigrationCompanyName = a\nMigrationAppPath = b\nURLLernMore = c\n[Brands]",
             KeyMissing, {"MigrationBrandName", "MigrationFrom"}},
            {"\"default\": \"en\"}", "\"default\": \"fr\"}", BadValue, {"[Brands]", "LngList", "invalid default"}},
            {"\"default\": \"en\"}", "\"default\": 1", BadValue, {"[Brands]", "LngList", "JSON"}},
            {"[{\"name\": \"English\", \"code\": \"en\", \"layout\": \"us\"}, {\"name\": \"Deutsch\", \"code\": \"de\", "
             "\"layout\": \"de\"}], \"default\": \"en\"}",
             "[], \"default\": \"en\"}", BadValue, {"[Brands]", "LngList", "No language"}},
            {"DorvexGuideLink = \"https://dorvex.example/guide\"\n", "", KeyMissing, {"DorvexGuideLink", "Brands"}},
            {"DefaultBrand = DE", "DefaultBrand =", BadValue, {"[Brands]", "DefaultBrand"}},
            {"DefaultBrand = DE", "DefaultBrand = XY", BadValue, {"[Brands]", "DefaultBrand", "XY"}},
            {"Brands = US;;DE; CA;FR;BE;", "Brands = ;;", BadValue, {"[Brands]", "Brands", "No brands"}},
            {"Brands = US;;DE; CA;FR;BE;\n", "", KeyMissing, {"Brands"}},
            {"BrandId = 1\n", "BrandId = 1x\n", BadValue, {"[US]", "BrandId", "1x"}},
            {"BrandId = 5000000000", "BrandId = 99999999999999999999", BadValue, {"[DE]", "BrandId"}},
            {"SyncLanguages = 1", "SyncLanguages = yes", BadValue, {"[DE]", "SyncLanguages"}},
            {"URLUserGuide = \"https://guide.example/\"\n", "", KeyMissing, {"URLUserGuide", "US or Brands"}},
            {"{\"name\": \"Englisch\", \"code\": \"en\", \"layout\": \"us\"}",
             "{\"name\": \"Englisch\", \"code\": \"en\", \"layout\": \"us\"}, {\"name\": \"F\", \"code\": \"fr\", \"layout\": \"fr\"}",
             BadValue, {"[DE]", "LngList", "subarray"}},
        };
        for (const Case& c : cases)
        {
            // Adds the replaced text to every failure message of this round, as the checks are the
            // same for all rows.
            SCOPED_TRACE(c.from);
            const std::wstring path = Write(BrandTest::FixtureWith(c.from, c.to));
            try
            {
                BrandConfig brand(path);
                // Reached only when the constructor did not throw. The failure is not fatal, so
                // the remaining rows still run.
                ADD_FAILURE() << "loaded";
            }
            catch (const RUV::Exception& e)
            {
                // Converted to UTF-8 because the mentions are narrow strings; it also serves as
                // the text of a failed check.
                const std::string message = Utils::WstringToUtf8(e.Message());
                switch (c.kind)
                {
                case SectionMissing:
                    // The pointer form of dynamic_cast yields null for another type instead of
                    // throwing, so a wrong kind is reported together with its message.
                    EXPECT_NE(dynamic_cast<const Utils::IniFile::SectionNotFound*>(&e), nullptr) << message;
                    break;
                case KeyMissing:
                    EXPECT_NE(dynamic_cast<const Utils::IniFileSection::ItemNotFound*>(&e), nullptr) << message;
                    break;
                case BadValue:
                    EXPECT_NE(dynamic_cast<const Brand::BrandFileError*>(&e), nullptr) << message;
                    break;
                }
                for (const char* mention : c.mentions)
                {
                    EXPECT_NE(message.find(mention), std::string::npos) << message << " lacks " << mention;
                }
            }
        }
    }

    TEST_F(BrandConfigTest, UnreadableFiles)
    {
        // Names a file that was not written, by lengthening the path of one that was.
        EXPECT_THROW(BrandConfig(Write(BrandTest::FixtureBytes()) + L".missing"), Utils::IStoragable::IoError);
        // A directory exists but cannot be read as a file, and must give the same error as a
        // missing one.
        EXPECT_THROW(BrandConfig(m_scratch.Path().wstring()), Utils::IStoragable::IoError);
        // Renaming the section leaves two called [DE]; the parser refuses the document before any
        // brand is read.
        EXPECT_THROW(BrandConfig(Write(BrandTest::FixtureWith("[US]", "[DE]"))), Utils::IniFileParseError);
    }

    TEST(BrandItemsDeathTest, UnknownNamesAreTheCallersFault)
    {
        // Nothing is loaded, so no name is listed and any would do.
        Brand::BrandItems items;
        // The assertion ends the process with SIGTERM, so the call runs in a child and the text is
        // matched against its stderr.
        EXPECT_EXIT(items.Set("nowhere"), testing::KilledBySignal(SIGTERM), "Brand not found in brands: nowhere");
    }
}  // namespace
