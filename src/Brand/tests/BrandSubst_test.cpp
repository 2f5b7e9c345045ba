/*
 * Checks placeholder replacement at three levels: one search text in one string, a sorted table
 * applied entry after entry, and BrandSubst, which builds such a table and runs text through it.
 * Expected values often depend on the order of the bracketed keys, because a value inserted by one
 * entry is still seen by the entries after it. The length limit is tested both when an entry is
 * added, where it throws, and when text is processed, where the input comes back unchanged.
 */
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Brand/BrandFile.h"
#include "Brand/BrandSubst.h"
#include "TestSupport/DebugLogCapture.h"

namespace
{
    using Brand::BrandSubst;

    TEST(SubstituteOneString, Cases)
    {
        struct Case
        {
            const wchar_t* text;
            const wchar_t* what;
            const wchar_t* with;
            const wchar_t* expected;
        };
        // For "aaaa" the matches are at 0 and 2, each giving "a", hence "aa". Searching the result
        // again would shrink it to "a", and with "[<X>]" as the replacement it would never end.
        const Case cases[] = {
            {L"a<X>b<X>c", L"<X>", L"1", L"a1b1c"},
            {L"<X><X>", L"<X>", L"", L""},                  // an empty value removes the placeholder
            {L"a<X>b", L"<X>", L"[<X>]", L"a[<X>]b"},        // inserted text is not searched again
            {L"aaaa", L"aa", L"a", L"aa"},                   // left to right, no overlap
            {L"<<X>>", L"<X>", L"v", L"<v>"},                // the outer pair stays
            {L"no placeholder", L"<X>", L"v", L"no placeholder"},
            {L"text", L"", L"v", L"text"},                   // nothing to search for: unchanged
            {L"", L"<X>", L"v", L""},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(Utils::SubstituteOneString(c.text, c.what, c.with), c.expected) << c.text << " / " << c.what;
        }
    }

    TEST(SubstituteStrings, EntriesApplyOnceInKeyOrder)
    {
        // "<A>" sorts before "<P>", "<Q>" after it: what P inserts is searched by Q, not by A.
        const std::map<std::wstring, std::wstring> table{
            {L"<A>", L"alpha"}, {L"<P>", L"<A>+<Q>+<P>"}, {L"<Q>", L"queue"}};
        // Step by step: <A> gives "<P> alpha <Unknown>", <P> gives "<A>+<Q>+<P> alpha <Unknown>",
        // and <Q> then fills in "queue". The inserted <A> stays because its turn is over, the
        // inserted <P> because a replacement is not searched again.
        EXPECT_EQ(Utils::SubstituteStrings(L"<P> <A> <Unknown>", table, nullptr), L"<A>+queue+<P> alpha <Unknown>");
    }

    TEST(SubstituteStrings, TranslationPerEntryAndEmptyMeansUntranslated)
    {
        const std::map<std::wstring, std::wstring> table{{L"<A>", L"apple"}, {L"<B>", L"berry"}, {L"<C>", L"cherry"}};
        std::vector<std::wstring> asked;
        // Returns an empty string for everything but "apple". Empty stands for no translation, so
        // the table's own value goes in and the text ends in "berry" rather than in nothing.
        const Utils::SubstTranslateFn translate = [&asked](const std::wstring& value) {
            asked.push_back(value);
            return value == L"apple" ? std::wstring(L"Apfel") : std::wstring();
        };
        EXPECT_EQ(Utils::SubstituteStrings(L"<A> <B>", table, translate), L"Apfel berry");
        // Once per entry, also for <C>, which the text does not hold.
        EXPECT_EQ(asked, (std::vector<std::wstring>{L"apple", L"berry", L"cherry"}));
    }

    TEST(BrandSubst, AddExpandsWithEarlierEntriesWhateverTheKeyOrder)
    {
        BrandSubst subst;
        subst.AddSubst(std::wstring(L"Z"), std::wstring(L"zed"), false);
        subst.AddSubst(std::wstring(L"A"), std::wstring(L"a<Z>"), true);      // "<Z>" sorts after "<A>"
        subst.AddSubst(std::wstring(L"B"), std::wstring(L"b<Z>"), false);     // kept as written
        subst.AddSubst(std::wstring(L"Self"), std::wstring(L"<Self>!"), true);  // not yet present: stays
        // Names are passed bare but stored with their brackets, so the sort order is that of
        // "<A>", "<B>" and so on.
        const BrandSubst::Map expected{
            {L"<A>", L"azed"}, {L"<B>", L"b<Z>"}, {L"<Self>", L"<Self>!"}, {L"<Z>", L"zed"}};
        EXPECT_EQ(subst.SubstitutionStrings(), expected);
        // <B> first becomes "b<Z>"; <Z> sorts later, so the same pass still expands it to "bzed".
        // With a key sorting before <B> the inner placeholder would remain.
        EXPECT_EQ(subst.Process(L"<B>", nullptr), L"bzed");
        // A value holding its own placeholder: replaced once per occurrence, and processing ends.
        EXPECT_EQ(subst.Process(L"<Self><Self>", nullptr), L"<Self>!<Self>!");

        // Adding a name a second time replaces the stored value instead of keeping the first one.
        subst.AddSubst(std::wstring(L"A"), std::wstring(L"again"), true);
        EXPECT_EQ(subst.SubstitutionStrings().at(L"<A>"), L"again");
    }

    TEST(SubstituteOneString, AResultPastTheLimitIsRefusedBeforeItIsBuilt)
    {
        // The replacement "12345" has five characters and "<X>" three, so each match adds two:
        // "ab<X>" grows from 5 to 7, which passes a limit of 7 and fails one of 6.
        const struct
        {
            std::wstring text;
            std::size_t maxLength;
            bool refused;
        } cases[] = {
            {L"<X><X>", 10, false},          // 2 x 5
            {L"<X><X>", 9, true},
            {L"ab<X>", 7, false},            // growing by 2
            {L"ab<X>", 6, true},
            {std::wstring(20, L'a'), 5, false},  // longer than the limit, but nothing to replace
            {L"<X>" + std::wstring(20, L'a'), 5, true},
        };
        for (const auto& c : cases)
        {
            if (c.refused)
            {
                EXPECT_THROW(Utils::SubstituteOneString(c.text, L"<X>", L"12345", c.maxLength), std::length_error)
                    << c.maxLength;
            }
            else
            {
                // The bound is the larger of limit and input length because text without a match
                // comes back whole: 20 characters pass although the limit is 5.
                EXPECT_LE(Utils::SubstituteOneString(c.text, L"<X>", L"12345", c.maxLength).size(),
                          std::max(c.maxLength, c.text.size()));
            }
        }
        // Shrinking is never refused.
        EXPECT_EQ(Utils::SubstituteOneString(L"<X><X>", L"<X>", L"1", 1), L"11");
    }

    TEST(BrandSubst, ExpansionsStopAtTheLimitNamingTheKey)
    {
        BrandSubst subst;
        subst.AddSubst(std::wstring(L"N0"), std::wstring(L"x"), false);
        // Each entry is the one before it doubled: N0 has 1 character, N1 has 2, and N20 has 2^20
        // = 1048576, exactly the limit, which is still accepted.
        for (int i = 1; i <= 20; ++i)
        {
            const std::wstring inner = L"<N" + std::to_wstring(i - 1) + L">";
            subst.AddSubst(L"N" + std::to_wstring(i), inner + inner, true);
        }
        ASSERT_EQ(subst.SubstitutionStrings().at(L"<N20>").size(), BrandSubst::c_maxValueLength);
        try
        {
            // Two copies of N20 would make 2097152 characters.
            subst.AddSubst(std::wstring(L"N21"), std::wstring(L"<N20><N20>"), true);
            ADD_FAILURE() << "no refusal";
        }
        catch (const Brand::BrandFileError& e)
        {
            // The message names the key as it was passed in, without brackets.
            EXPECT_EQ(e.Message(), L"Brand file: section [Subst], key N21: its value expands to more than 1048576 "
                                   L"characters");
        }
        // A refused value leaves no entry behind, so the table is as it was before the call.
        EXPECT_EQ(subst.SubstitutionStrings().count(L"<N21>"), 0u);
        // Kept as written, the value is expanded by Process ("<Big>" sorts before "<N20>"), under
        // the same limit.
        subst.AddSubst(std::wstring(L"Big"), std::wstring(L"<N20><N20>"), false);
        EXPECT_EQ(subst.Process(L"<N20>", nullptr).size(), BrandSubst::c_maxValueLength);
        // Past it the text comes back as it was, and the debug log says why.
        const std::size_t logged = TestSupport::DebugLogCapture::Inst().Text().size();
        // <Big> turns into "<N20><N20>" before the limit is hit, yet the caller gets the original
        // text back, not that intermediate state.
        EXPECT_EQ(subst.Process(L"<Big>", nullptr), L"<Big>");
        EXPECT_EQ(subst.Process(L"<N20>!<N20>", nullptr), L"<N20>!<N20>");
        // Comparing from the remembered offset skips whatever was logged earlier; the two messages
        // follow each other without a separator.
        EXPECT_EQ(TestSupport::DebugLogCapture::Inst().Text().substr(logged),
                  L"Brand substitution: the text '<Big>' expands to more than 1048576 characters; it is left as it "
                  L"is"
                  L"Brand substitution: the text '<N20>!<N20>' expands to more than 1048576 characters; it is left "
                  L"as it is");
    }

    TEST(BrandSubst, TextWithoutBracketNeverReachesTheTable)
    {
        BrandSubst subst;
        subst.AddSubst(std::wstring(L"A"), std::wstring(L"1"), false);
        subst.AddSubst(std::wstring(L"B"), std::wstring(L"2"), false);
        // Counts translations, which happen once per table entry, so with two entries the count
        // shows whether the table was walked at all.
        int calls = 0;
        const Utils::SubstTranslateFn translate = [&calls](const std::wstring&) {
            ++calls;
            return std::wstring();
        };
        EXPECT_EQ(subst.Process(L"plain > text", translate), L"plain > text");
        EXPECT_EQ(calls, 0);
        // A single "<" is enough to walk the table, even though no placeholder can match: two
        // entries, two calls.
        EXPECT_EQ(subst.Process(L"one <", translate), L"one <");
        EXPECT_EQ(calls, 2);
        Platform::Mutex mutex;
        EXPECT_EQ(subst.Process(mutex, L"<A><B>", translate), L"12");
        EXPECT_EQ(calls, 4);
        EXPECT_TRUE(mutex.tryLock());  // released again
        // The successful tryLock took the mutex, so it has to be given back before the mutex is
        // destroyed.
        mutex.unlock();
    }

    TEST(BrandSubst, OsEntryAndEightBitNamesInTheFileEncoding)
    {
        BrandSubst subst;
        subst.AddOSSubst();
        // The expected value ties this test to a Linux build.
        EXPECT_EQ(subst.Process(L"<OS>", nullptr), L"Linux");
        // Windows-1251 bytes, whatever the process locale.
        subst.AddSubst(std::string("\xC8\xEC\xFF"), std::string("\xD2\xE5\xF1\xF2"), false);
        // Name and value are both decoded: 0xC8 0xEC 0xFF become U+0418 U+043C U+044F, without
        // which the wide placeholder would find no entry.
        EXPECT_EQ(subst.Process(L"<\u0418\u043C\u044F>", nullptr), L"\u0422\u0435\u0441\u0442");
        subst.Clear();
        EXPECT_TRUE(subst.SubstitutionStrings().empty());
    }
}  // namespace
