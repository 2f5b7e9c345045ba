#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/AppConfigOptions.h"
#include "Utils/LexicalCastV2.h"

namespace
{
    using AppUtils::AppConfigItem;
    using AppUtils::MakeConfigItem;

    TEST(MakeFieldFileName, KeyRule)
    {
        struct Case
        {
            const char* name;
            const char* key;
        };
        const Case cases[] = {
            {"m_logToFile", "LogToFile"}, {"m_a", "A"},         {"m_x", "X"},       {"m_1st", "1st"},
            {"m_", "m_"},                 {"m", "m"},           {"", ""},           {"logToFile", "logToFile"},
            {"am_level", "am_level"},     {"m_MAUStartTimeout", "MAUStartTimeout"}, {"M_abc", "M_abc"},
            {"m_\xE0x", "\xE0x"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.key, AppUtils::MakeFieldFileName(c.name)) << "'" << c.name << "'";
        }
    }

    // Sets text through a fresh item of type T holding `initial`; gives the getter's text, or
    // "throws" when the setter threw (the value must then be unchanged).
    template <class T>
    std::string SetAndGet(const T& initial, const std::string& text)
    {
        auto value = std::make_shared<T>(initial);
        const AppConfigItem item = MakeConfigItem(value, "m_opt", "");
        try
        {
            item.setter(text);
        }
        catch (const RUV::Exception&)
        {
            EXPECT_TRUE(*value == initial) << "value changed by a failed set of '" << text << "'";
            return "throws";
        }
        return item.getter();
    }

    struct ConvCase
    {
        const char* text;
        const char* expected;  // getter text after the set, or "throws"
    };

    template <class T>
    void RunCases(const char* typeName, const T& initial, std::initializer_list<ConvCase> cases)
    {
        for (const ConvCase& c : cases)
        {
            EXPECT_EQ(c.expected, SetAndGet<T>(initial, c.text)) << typeName << " from '" << c.text << "'";
        }
    }

    TEST(AppCfgConv, EveryTypeConvertsAndRefusesBadText)
    {
        RunCases<bool>("bool", false,
                       {{"True", "1"}, {"1", "1"}, {"T", "1"}, {"false", "0"}, {"F", "0"}, {"0", "0"},
                        {"yes", "throws"}, {"tRUE", "throws"}, {" 1", "throws"}, {"", "throws"}});
        RunCases<int>("int", 7,
                      {{"-42", "-42"}, {"2147483647", "2147483647"}, {"-2147483648", "-2147483648"},
                       {"2147483648", "throws"}, {"12x", "throws"}, {"", "throws"}, {"1.5", "throws"},
                       {" 1", "throws"}});
        RunCases<unsigned int>("unsigned int", 7u,
                               {{"4294967295", "4294967295"}, {"4294967296", "throws"}, {"abc", "throws"}});
        RunCases<unsigned short>("unsigned short", static_cast<unsigned short>(7),
                                 {{"65535", "65535"}, {"65536", "throws"}, {"8080", "8080"}, {"p", "throws"}});
        RunCases<double>("double", 2.0, {{"1.5", "1.5"}, {"-0.25", "-0.25"}, {"1e3", "1000"}, {"x", "throws"}});
        RunCases<std::string>("string", "old", {{"a b", "\"a b\""}, {"", "\"\""}, {"\"q\"", "\"\"q\"\""}});
        RunCases<Utils::OptionsMap>(
            "map", Utils::OptionsMap{{"old", "1"}},
            {{"b=2; a = 1", "\"a = 1; b = 2; \""}, {"", "\"\""}, {" ; ", "\"\""}, {"no pairs", "throws"},
             {"a=1; a=2", "throws"}});
    }

    TEST(AppCfgConv, MapErrorsAreTheParsersTexts)
    {
        auto value = std::make_shared<Utils::OptionsMap>();
        const AppConfigItem item = MakeConfigItem(value, "m_quickDial", "");
        const std::pair<const char*, const wchar_t*> cases[] = {
            {"a=1; nothing", L"Can't find '=' in nothing"},
            {"k=1;k=2", L"Duplicate key 'k'"},
        };
        for (const auto& c : cases)
        {
            try
            {
                item.setter(c.first);
                ADD_FAILURE() << "no exception for " << c.first;
            }
            catch (const RUV::Exception& e)
            {
                EXPECT_EQ(c.second, e.Message());
            }
        }
    }

    TEST(AppCfgConv, BadNumberThrowsBadLexicalCast)
    {
        auto value = std::make_shared<int>(0);
        const AppConfigItem item = MakeConfigItem(value, "m_winMinWidth", "");
        try
        {
            item.setter("wide");
            ADD_FAILURE() << "no exception";
        }
        catch (const BadLexicalCast& e)
        {
            EXPECT_NE(std::wstring::npos, e.Message().find(L"Can't cast '")) << e.what();
            EXPECT_NE(std::wstring::npos, e.Message().find(L"value 'wide'")) << e.what();
        }
    }

    TEST(AppCfgConv, WideTextIsWindows1251)
    {
        auto value = std::make_shared<std::wstring>(L"Logs");
        const AppConfigItem item = MakeConfigItem(value, "m_logToFile", "");
        // "/var/Логи" in Windows-1251.
        item.setter("/var/\xCB\xEE\xE3\xE8");
        EXPECT_EQ(L"/var/\u041B\u043E\u0433\u0438", *value);
        for (const wchar_t c : *value)
        {
            EXPECT_GT(c, 0);
        }
        EXPECT_EQ("\"/var/\xCB\xEE\xE3\xE8\"", item.getter());

        // High bytes that are no letters keep their meaning too.
        item.setter("\xB9\x80");
        EXPECT_EQ(L"\u2116\u0402", *value);
        EXPECT_EQ("\"\xB9\x80\"", item.getter());

        // Outside the code page.
        *value = L"\u4E2D";
        EXPECT_EQ("\"?\"", item.getter());
    }

    TEST(AppConfigItem, CopiesShareTheValueAndMovesEmptyTheSource)
    {
        auto value = std::make_shared<int>(1);
        const AppUtils::ConfigOption<int> option(value);
        const AppUtils::ConfigOption<int> optionCopy = option;
        AppConfigItem item = MakeConfigItem(option.m_value, "m_maxLogsFiles", "The maximum count of log files");
        const AppConfigItem itemCopy = item;

        itemCopy.setter("5");
        EXPECT_EQ(5, option.Value());
        EXPECT_EQ(5, optionCopy.Value());
        EXPECT_EQ("5", item.getter());
        EXPECT_EQ("MaxLogsFiles", itemCopy.fileName);

        AppConfigItem moved(std::move(item));
        EXPECT_EQ("m_maxLogsFiles", moved.name);
        EXPECT_EQ("5", moved.getter());
        EXPECT_TRUE(item.name.empty() && item.fileName.empty() && item.description.empty());
        EXPECT_TRUE(item.getter.empty() && item.setter.empty());
    }

    TEST(AppConfigItem, HiddenPrefixIsTenCharacters)
    {
        AppConfigItem item;
        const std::pair<const char*, bool> cases[] = {
            {"[hidden!] secret", true}, {"[hidden!] ", true}, {"[hidden!]", false},
            {"[hidden!]x", false},      {" [hidden!] x", false}, {"", false},
        };
        for (const auto& c : cases)
        {
            item.description = c.first;
            EXPECT_EQ(c.second, item.IsHidden()) << "'" << c.first << "'";
        }
    }

    TEST(ConfigOptionDeathTest, EmptyOptionIsAHardAssertion)
    {
        const AppUtils::ConfigOption<bool> empty;
        EXPECT_EXIT(empty.Value(), testing::KilledBySignal(SIGTERM), "m_value && \"Option value is empty\"");
    }
}  // namespace
