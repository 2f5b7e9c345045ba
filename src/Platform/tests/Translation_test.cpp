/*
 * Checks text translation with and without an installed translator function. Without one, the
 * source text itself comes back as a wide string with its count placeholders filled in; with one,
 * the translator's result is returned. The translator is shared by the whole process, so the
 * fixture clears it after each test. Two tests call back into the translation functions from
 * inside a running translator.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/PlatformTranslation.h"

namespace
{
    class Translation : public ::testing::Test
    {
    protected:
        // An empty Translator brings back the built-in behaviour. It must go before the next test,
        // since a translator may hold references to locals of the test that set it.
        void TearDown() override { Platform::SetTranslation(Platform::Translator()); }
    };

    TEST_F(Translation, WithoutTranslatorReplacesCountPlaceholders)
    {
        // A count of -1 leaves the placeholders as they are, while another negative count such as
        // -7 is filled in.
        struct
        {
            const char* source;
            int n;
            const wchar_t* expected;
        } const cases[] = {
            {"%n files, %Ln bytes, again %n", 5, L"5 files, 5 bytes, again 5"},
            {"%n files, %Ln bytes", -1, L"%n files, %Ln bytes"},
            {"%n files, %Ln bytes", -7, L"-7 files, -7 bytes"},
            {"%n files, %Ln bytes", 0, L"0 files, 0 bytes"},
            {"no placeholder", 3, L"no placeholder"},
            {"caf\xC3\xA9 %n", 2, L"caf\u00E9 2"},
            {"", 4, L""},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.expected, Platform::tr(c.source, nullptr, c.n)) << c.source << " n=" << c.n;
        }
        EXPECT_EQ(L"", Platform::Translate("Ctx", nullptr));
    }

    TEST_F(Translation, TranslatorReceivesAllArgumentsAndMayCallTrItself)
    {
        std::string seenContext;
        std::string seenDisambiguation;
        int seenN = 0;
        Platform::SetTranslation([&](const char* context, const char* source, const char* disambiguation, int n) {
            seenContext = context;
            // A null disambiguation is turned into a marker, because assigning a null pointer to a
            // std::string is undefined.
            seenDisambiguation = disambiguation != nullptr ? disambiguation : "<null>";
            seenN = n;
            if (std::string(source) == "outer %n")
            {
                // Runs with the translation lock held.
                return L"[" + Platform::tr("inner") + L"]";
            }
            // Widens each char by itself, which is enough for the ASCII texts used here.
            return L"T:" + std::wstring(source, source + std::char_traits<char>::length(source));
        });

        EXPECT_EQ(L"T:hello", Platform::Translate("Ctx", "hello", "menu", 9));
        EXPECT_EQ("Ctx", seenContext);
        EXPECT_EQ("menu", seenDisambiguation);
        EXPECT_EQ(9, seenN);

        EXPECT_EQ(L"[T:inner]", Platform::tr("outer %n", nullptr, 3));
        // The nested call for "inner" ran last and overwrote the captured values; tr() passes
        // "Platform" as the context.
        EXPECT_EQ("Platform", seenContext);

        Platform::SetTranslation(Platform::Translator());
        EXPECT_EQ(L"outer 3", Platform::tr("outer %n", nullptr, 3));
    }

    TEST_F(Translation, TranslatorMayReplaceItselfWhileRunning)
    {
        // Only the translator owns the token: it dies with the translator's function object.
        static std::weak_ptr<int> s_token;
        auto token = std::make_shared<int>(1);
        s_token = token;
        Platform::SetTranslation([token](const char*, const char*, const char*, int) {
            Platform::SetTranslation([](const char*, const char*, const char*, int) { return std::wstring(L"new"); });
            return std::wstring(s_token.expired() ? L"destroyed while running" : L"old");
        });
        // Drops the test's own reference, so that s_token expires as soon as the lambda's copy is
        // destroyed.
        token.reset();

        EXPECT_EQ(L"old", Platform::tr("text"));
        EXPECT_TRUE(s_token.expired());
        EXPECT_EQ(L"new", Platform::tr("text"));
    }
}  // namespace
