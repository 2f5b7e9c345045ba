/*
 * Checks the parsing of "key = value; key = value" text into a map and the typed reading of values
 * from that map. The parser splits items at semicolons and throws on a malformed item or a
 * repeated key. Extraction returns an empty optional for a missing key, and its last argument
 * decides whether a value that cannot be converted does the same or ends the process.
 */
#include <csignal>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/OptionsMap.h"
#include "Utils/OptionsMapExtract.h"

namespace
{
    TEST(ParseOptionsMapCont, ItemsKeysAndValuesAreTrimmed)
    {
        struct Case
        {
            const char* text;
            Utils::OptionsMap expected;
        };
        // Blank items between semicolons are skipped. Only the first "=" separates, so "a = b = c"
        // gives the value "b = c". An empty key or value is allowed, and keys differ by case.
        const Case cases[] = {
            {"R = 3; R.App = 4", {{"R", "3"}, {"R.App", "4"}}},
            {" ; ;a=1;; ", {{"a", "1"}}},
            {"a = b = c", {{"a", "b = c"}}},
            {"= x", {{"", "x"}}},
            {"a =", {{"a", ""}}},
            {"A=1; a=2", {{"A", "1"}, {"a", "2"}}},
            {"\ta\v=\f1\r\n", {{"a", "1"}}},
            {"", {}},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, Utils::ParseOptionsMapCont(c.text)) << "'" << c.text << "'";
        }
    }

    TEST(ParseOptionsMapCont, MalformedItemStopsTheParse)
    {
        struct Case
        {
            const char* text;
            std::wstring message;
        };
        // The message quotes the item trimmed at its ends, with inner spaces kept. A repeated key
        // is an error even when its second value is empty.
        const Case cases[] = {
            {"a=1; b", L"Can't find '=' in b"},
            {"a=1;  b c ;c=3", L"Can't find '=' in b c"},
            {"a=1; a=2", L"Duplicate key 'a'"},
            {"a=1; a =", L"Duplicate key 'a'"},
        };
        for (const Case& c : cases)
        {
            try
            {
                Utils::ParseOptionsMapCont(c.text);
                // The message is compared only in the handler, so without this line a parse that
                // throws nothing would pass unnoticed.
                ADD_FAILURE() << "no exception for '" << c.text << "'";
            }
            catch (const RUV::Exception& e)
            {
                EXPECT_EQ(c.message, e.Message()) << "'" << c.text << "'";
            }
        }
    }

    TEST(Extract, TypedValues)
    {
        const Utils::OptionsMap opts = {{"n", "12"}, {"bad", "x"}, {"on", "True"}, {"yes", "yes"}, {"neg", "-7"}};

        EXPECT_EQ(boost::optional<int>(12), Utils::Extract<int>(opts, "n", false));
        EXPECT_EQ(boost::optional<int>(-7), Utils::Extract<int>(opts, "neg", false));
        // A missing key is not a bad value: the result is empty even with the last argument true.
        EXPECT_EQ(boost::none, Utils::Extract<int>(opts, "m", true));
        EXPECT_EQ(boost::none, Utils::Extract<int>(opts, "bad", false));

        EXPECT_EQ(boost::optional<bool>(true), Utils::Extract<bool>(opts, "on", false));
        EXPECT_EQ(boost::none, Utils::Extract<bool>(opts, "yes", false));
        EXPECT_EQ(boost::none, Utils::Extract<bool>(opts, "n", false));
    }

    TEST(ExtractDeathTest, BadValueAssertsWhenAsked)
    {
        const Utils::OptionsMap opts = {{"n", "x"}};
        // The pattern uses (.|\n)* because the key and the reason for the failure may stand on
        // different lines of the output.
        EXPECT_EXIT(Utils::Extract<int>(opts, "n", true), testing::KilledBySignal(SIGTERM),
                    "Exception for value 'n' (.|\n)*Can't cast");
    }
}  // namespace
