/*
 * Runs ParseSwitches over a table of argument lists and compares the error text and the parsed
 * switches with the expected ones. Parsed items are flattened into plain string lists first, so
 * one comparison covers names, values and their order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppUtils/SwitchParser.h"

namespace
{
    struct Case
    {
        const char* title;
        std::vector<std::wstring> args;
        std::wstring error;
        // Each item as its name followed by its values.
        std::vector<std::vector<std::wstring>> items;
    };

    TEST(SwitchParser, Table)
    {
        // In the error rows the expected items are empty: for --a followed by a bare -- the switch
        // a, already read, must not be returned. Only two leading dashes are taken off, so ---x
        // gives the name -x.
        const Case cases[] = {
            {"no arguments", {}, L"", {}},
            {"values follow their switch", {L"--count", L"3", L"--path", L"a", L"b"}, L"",
             {{L"count", L"3"}, {L"path", L"a", L"b"}}},
            {"value first", {L"3", L"--count"}, L"First arg is not switch", {}},
            {"single dash first", {L"-a"}, L"First arg is not switch", {}},
            {"empty switch drops what came before", {L"--a", L"--"}, L"Empty switch", {}},
            {"empty switch first", {L"--", L"x"}, L"Empty switch", {}},
            {"single dash is a value", {L"--a", L"-b"}, L"", {{L"a", L"-b"}}},
            {"repeated name", {L"--a", L"--a", L"1"}, L"", {{L"a"}, {L"a", L"1"}}},
            {"empty value", {L"--a", L""}, L"", {{L"a", L""}}},
            {"three dashes", {L"---x"}, L"", {{L"-x"}}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.title);
            const AppUtils::SwitchParserResult result = AppUtils::ParseSwitches(c.args);
            EXPECT_EQ(c.error, result.error);
            std::vector<std::vector<std::wstring>> items;
            for (const AppUtils::SwitchItem& item : result.switches)
            {
                // Starts with the name alone, so a switch without values becomes a list of one
                // string.
                std::vector<std::wstring> flat{item.name};
                flat.insert(flat.end(), item.values.begin(), item.values.end());
                items.push_back(flat);
            }
            EXPECT_EQ(c.items, items);
        }
    }
}  // namespace
