/*
 * Fixes the behaviour of the JSON reader, the node tree built on it and the writer. The JsonNode
 * constructor parses text into a tree, which is looked up by name, index or dotted path and
 * rendered again; the writer tests start from values and check the exact text for each format
 * option. Errors are compared by their full message, so wording, line and column are part of the
 * contract. The final test sends values through writer and reader and expects them back unchanged.
 */
#include <clocale>
#include <cstdint>
#include <limits>
#include <locale.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/JsonNode.h"
#include "Utils/JsonReader.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace
{
    using Utils::JsonNode;
    using Utils::JsonValue;

    // The message of the JsonNode::Error that fn throws; fails the test when it throws none.
    template <class TFn>
    std::wstring ErrorOf(TFn fn)
    {
        // Other exception types pass through and fail the test on their own. When nothing is
        // thrown, the empty result also fails the caller's comparison with a message.
        try
        {
            fn();
        }
        catch (const JsonNode::Error& e)
        {
            return e.Message();
        }
        ADD_FAILURE() << "no JsonNode::Error";
        return std::wstring();
    }

    std::wstring ParseError(const std::wstring& text)
    {
        return ErrorOf([&] { JsonNode node(text); });
    }

    std::string Narrow(const std::wstring& text)
    {
        return Utils::WstringToUtf8(text);
    }

    TEST(JsonNodeParse, SyntaxErrorsCarryReasonLineAndColumn)
    {
        struct Case
        {
            std::wstring text;
            std::wstring expected;
        };
        // Columns count from 1. After a trailing comma the error points at the comma: in {"a":1,}
        // that is column 7, not the brace at 8. A number out of range is reported at its first
        // character; 18446744073709551616 is one above the largest unsigned 64-bit value and
        // -9223372036854775809 one below the smallest signed one. With a plus sign even the
        // largest unsigned value is refused.
        const Case cases[] = {
            {L"{\"a\":}", L"not a value; Line = 1; Column = 6"},
            {L"{\"a\" 1}", L"no colon in pair; Line = 1; Column = 6"},
            {L"{\"a\":1,}", L"not an object; Line = 1; Column = 7"},
            {L"{\"a\":1 \"b\":2}", L"not an object; Line = 1; Column = 8"},
            {L"{1:2}", L"not an object; Line = 1; Column = 2"},
            {L"{\"abc", L"not an object; Line = 1; Column = 2"},
            {L"{\"a\":\"abc", L"not a value; Line = 1; Column = 6"},
            {L"[1,]", L"not an array; Line = 1; Column = 3"},
            {L"[1 2]", L"not an array; Line = 1; Column = 4"},
            {L"[truex]", L"not an array; Line = 1; Column = 6"},
            {L"[18446744073709551616]", L"not an array; Line = 1; Column = 2"},
            {L"[-9223372036854775809]", L"not an array; Line = 1; Column = 2"},
            {L"[+18446744073709551615]", L"not an array; Line = 1; Column = 2"},
            {L"", L"not a value; Line = 1; Column = 1"},
            {L"  \n  ", L"not a value; Line = 2; Column = 3"},
            {L"nul", L"not a value; Line = 1; Column = 1"},
            // A tab moves on to the next stop of 4 columns.
            {L"{\n\t\"a\" 1}", L"no colon in pair; Line = 2; Column = 9"},
            {L"{\n  \t\"a\" 1}", L"no colon in pair; Line = 2; Column = 9"},
            // "\r\n" is one line break, a lone "\r" is one too.
            {L"{\r\n\"a\":x}", L"not a value; Line = 2; Column = 5"},
            {L"{\r\r\"a\":x}", L"not a value; Line = 3; Column = 5"},
            // An unterminated block comment is not a comment.
            {L"{\"a\":1 /* open", L"not an object; Line = 1; Column = 8"},
            {L"[" + std::wstring(static_cast<std::size_t>(Utils::c_jsonMaxDepth), L'['),
             L"nesting too deep; Line = 1; Column = " + std::to_wstring(Utils::c_jsonMaxDepth + 1)},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(L"JSON format is incorrect: " + c.expected, ParseError(c.text)) << Narrow(c.text);
            EXPECT_FALSE(JsonNode::IsValidJson(c.text)) << Narrow(c.text);
        }
    }

    TEST(JsonNodeParse, DeepNestingIsRefusedWithoutExhaustingTheStack)
    {
        // A million open brackets must be turned down by the depth limit before recursion can use
        // up the stack. GetPrettyJson hands back text it cannot parse, here the same brackets.
        // Exactly c_jsonMaxDepth levels are still accepted.
        const std::wstring deep(1000000, L'[');
        EXPECT_FALSE(JsonNode::IsValidJson(deep));
        EXPECT_EQ(deep, JsonNode::GetPrettyJson(deep));
        const std::size_t limit = static_cast<std::size_t>(Utils::c_jsonMaxDepth);
        const std::wstring deepest = std::wstring(limit, L'[') + std::wstring(limit, L']');
        JsonNode node(deepest);
        EXPECT_EQ(1u, node.SubNodesCount());
    }

    TEST(JsonNodeParse, ScalarRootIsValidJsonButNoDocument)
    {
        // A single value is complete JSON for the reader, but JsonNode needs an object or array as
        // its root, so the same text passes one check and fails the other.
        for (const wchar_t* text : {L"5", L"\"x\"", L"true", L"null"})
        {
            EXPECT_TRUE(JsonNode::IsValidJson(text)) << Narrow(text);
            EXPECT_EQ(L"JSON data is incorrect: root element is not an object and is not an array.", ParseError(text));
        }
    }

    TEST(JsonNodeParse, LenientInputReads)
    {
        struct Case
        {
            std::wstring text;
            std::wstring rendered;
        };
        // Reading stops after the root value, so text behind it is ignored. Comments count as
        // white space, numbers may have a plus sign, leading zeros or no digit on one side of the
        // point, and strings may hold raw control characters. Reals are rendered with up to 17
        // significant digits: 2E-1 appears as 0.20000000000000001, but 1. as 1.
        const Case cases[] = {
            {L"{\"a\":1} trailing", L"{ \"a\": 1 }"},
            {L"[1][2]", L"[ 1 ]"},
            {L"// head\n{ /* in */ \"a\" /**/ : // tail\n 1 }", L"{ \"a\": 1 }"},
            {L"\v\f\r\n\t [ ]", L"[ ]"},
            {L"[+5, -0, 00012, 1., .5, -.5, 1e2, 2E-1]", L"[ 5, 0, 12, 1, 0.5, -0.5, 100, 0.20000000000000001 ]"},
            {L"[\"raw\ttab\nline\"]", L"[ \"raw\\ttab\\nline\" ]"},
            {L"{\"a\":1,\"a\":2}", L"{ \"a\": 1, \"a\": 2 }"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.rendered, JsonNode(c.text).NodeToString()) << Narrow(c.text);
        }
        // Of repeated names, lookups find the first.
        const JsonNode repeated(L"{\"a\":1,\"a\":2}");
        EXPECT_EQ(2u, repeated.SubNodesCount());
        EXPECT_EQ(1, repeated[L"a"].AsInt());
        EXPECT_EQ(1, repeated.FindNode(L"a")->AsInt());
        // An exponent mark without digits spoils the real: the integer 1 is read and "e" ends the array.
        EXPECT_EQ(L"JSON format is incorrect: not an array; Line = 1; Column = 3", ParseError(L"[1e]"));
        EXPECT_EQ(L"JSON format is incorrect: not an array; Line = 1; Column = 3", ParseError(L"[1.5e+]"));
    }

    TEST(JsonNodeParse, NumbersKeepTheirKind)
    {
        // A point or an exponent makes a number real, even when its value is whole; the rest stay
        // integers. One above the signed maximum is kept as unsigned, and a real too large for a
        // double reads as infinity.
        JsonNode node(L"[+5, -0, 1., .5, 1e2, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
                      L"18446744073709551615, 1e999]");
        ASSERT_EQ(10u, node.SubNodesCount());
        EXPECT_EQ(5, node[0].AsInt());
        EXPECT_TRUE(node[1].IsInteger());
        EXPECT_EQ(0, node[1].AsInt());
        EXPECT_TRUE(node[2].IsReal());
        EXPECT_EQ(1.0, node[2].AsDouble());
        EXPECT_EQ(0.5, node[3].AsDouble());
        EXPECT_TRUE(node[4].IsReal());
        EXPECT_EQ(100.0, node[4].AsDouble());
        EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), node[5].AsInt());
        EXPECT_TRUE(node[6].IsInteger());
        EXPECT_EQ(9223372036854775808ull, node[6].AsUInt());
        EXPECT_EQ(L"9223372036854775808", node[6].AsString());
        EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), node[7].AsInt());
        EXPECT_EQ(L"18446744073709551615", node[8].AsString());
        // AsInt does not check the range: 2^64 - 1 comes out as -1, the same 64 bits read as
        // signed.
        EXPECT_EQ(-1, node[8].AsInt());
        EXPECT_EQ(std::numeric_limits<double>::infinity(), node[9].AsDouble());
    }

    // The plug-in's reader: no UTF-16 decoder, even in a test program where the media host's
    // start-up has installed it.
    class WithoutUtf16Decoder
    {
    public:
        WithoutUtf16Decoder() : m_saved(Utils::g_jsonFixUtf16Hook) { Utils::g_jsonFixUtf16Hook = nullptr; }
        ~WithoutUtf16Decoder() { Utils::g_jsonFixUtf16Hook = m_saved; }

    private:
        const Utils::JsonFixUtf16HookFn m_saved;
    };

    TEST(JsonNodeParse, EscapesWithoutTheUtf16Decoder)
    {
        const WithoutUtf16Decoder plugin;
        struct Case
        {
            const wchar_t* json;
            std::wstring value;
        };
        const Case cases[] = {
            {LR"(["\"\/\\\b\f\n\r\t"])", L"\"/\\\b\f\n\r\t"},
            {LR"(["a\qb"])", L"ab"},
            {LR"(["\x41\x4g"])", L"A@"},
            {LR"(["\x4"])", L"4"},
            {LR"(["\u0041\u00e9"])", L"A\u00e9"},
            {LR"(["\uD83D\uDE00"])", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
            {LR"(["\u00G1"])", std::wstring(1, wchar_t(1))},
            {LR"(["A\u00"])", L"A00"},
            {LR"(["\u0000"])", std::wstring(1, L'\0')},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.value, JsonNode(c.json)[0].AsString()) << Narrow(c.json);
        }
    }

    // Strings with escapes are unescaped while their end is searched, several characters at a
    // time: every length of the runs between escapes, a \u or \x after other escapes (read as a
    // whole), strings cut after an escape, and a string far longer than the reader's kept buffer
    // followed by a short one.
    TEST(JsonNodeParse, EscapedStringsWhateverTheirRunsAndLengths)
    {
        const WithoutUtf16Decoder plugin;
        for (std::size_t run = 0; run <= 9; ++run)
        {
            const std::wstring plain(run, L'a');
            const std::wstring json = L"[\"" + plain + L"\\\"" + plain + L"\\n" + plain + L"\\\\" + plain + L"\"]";
            EXPECT_EQ(plain + L"\"" + plain + L"\n" + plain + L"\\" + plain, JsonNode(json)[0].AsString()) << run;
        }
        struct Case
        {
            const wchar_t* json;
            std::wstring value;
        };
        const Case cases[] = {
            {LR"(["ab\n\u0041c"])", L"ab\nAc"},
            {LR"(["\t\x41\/"])", L"\tA/"},
            {LR"(["\xa\"b"])", L"\u00A0\"b"},  // \x takes "a\", the quote is then plain text
            {LR"(["\q\"\u0041"])", L"\"A"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.value, JsonNode(c.json)[0].AsString()) << Narrow(c.json);
        }
        // The closing quote comes after an escaped backslash and must still end the string, while
        // the escaped quote in the name must not.
        EXPECT_EQ(L"v\\", JsonNode(LR"({"k\"ey":"v\\"})")[L"k\"ey"].AsString());
        // Here the quote that would close the string is escaped or absent.
        for (const wchar_t* cut : {LR"(["a\")", LR"(["a\"])", LR"(["\n\")", LR"(["\n\"x)", LR"(["\n\u00)"})
        {
            EXPECT_FALSE(JsonNode::IsValidJson(cut)) << Narrow(cut);
        }
        std::wstring longJson = L"[\"";
        std::wstring longValue;
        for (int i = 0; i < 70000; ++i)
        {
            longJson += L"ab\\\"";
            longValue += L"ab\"";
        }
        // The short string after the long one must not show anything left over from it. The long
        // one has 280000 characters of source and 210000 once read.
        longJson += L"\",\"x\\ty\"]";
        const JsonNode doc(longJson);
        EXPECT_EQ(longValue, doc[0].AsString());
        EXPECT_EQ(L"x\ty", doc[1].AsString());
        EXPECT_EQ(L"c\"d", JsonNode(LR"(["c\"d"])")[0].AsString());
    }

    class JsonNodeTree : public testing::Test
    {
    protected:
        // The children of an array are named after it, so the path to 20 is a.b.b[1]: object a,
        // array b, element b[1].
        JsonNode m_doc{L"{\"a\":{\"b\":[10,20]}}"};
    };

    TEST_F(JsonNodeTree, PathsNameChildrenByTheirNodeNames)
    {
        const JsonNode::Ptr found = m_doc.FindNode(L"a.b.b[1]");
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(20, found->AsInt());
        EXPECT_EQ(L"b[1]", found->Name());
        // None of these leads to a child step by step: a.b[1] leaves out the array itself, names
        // are compared with case and as plain text, so b[01] is not b[1], and the root cannot name
        // itself.
        for (const wchar_t* path : {L"a.b[1]", L"a.", L"", L"x", L"A", L"a.b.b[2]", L"a.b.b[01]", L"_ROOT_"})
        {
            EXPECT_EQ(nullptr, m_doc.FindNode(path)) << Narrow(path);
        }
        // The second argument is the offset at which the path begins; 3 skips zz and its dot.
        EXPECT_EQ(10, m_doc.FindNode(L"zz.a.b.b[0]", 3)->AsInt());
        EXPECT_TRUE(m_doc.NodeExists(L"a.b"));
        EXPECT_FALSE(m_doc.NodeExists(L"b"));
    }

    TEST_F(JsonNodeTree, FoundNodeOutlivesItsTree)
    {
        JsonNode::Ptr found;
        {
            JsonNode doc(L"{\"list\":[[1,[2,3]]]}");
            // The tree's owner ends with this block, so found has to keep alive whatever it needs:
            // its value, its children and the names made up from its ancestors.
            found = doc.FindNode(L"list.list[0].list[0][1]");
        }
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(L"list[0][1]", found->Name());
        EXPECT_EQ(L"[ 2, 3 ]", found->NodeToString());
        EXPECT_EQ(3, (*found)[1].AsInt());
        EXPECT_EQ(L"list[0][1][1]", (*found)[1].Name());
    }

    TEST_F(JsonNodeTree, LookupErrors)
    {
        EXPECT_EQ(L"Node \"x\" does not exist.\nParent node: { \"a\": { \"b\": [ 10, 20 ] } }",
                  ErrorOf([&] { m_doc[L"x"]; }));
        EXPECT_EQ(L"Node \"a\" is not array.", ErrorOf([&] { m_doc[L"a"][0]; }));
        EXPECT_EQ(L"Node \"b\" bad index 2, size 2", ErrorOf([&] { m_doc[L"a"][L"b"][2]; }));
        EXPECT_EQ(L"Node \"_ROOT_\" is not array.", ErrorOf([&] { m_doc[0]; }));
    }

    TEST(JsonNodeNames, RootArrayElements)
    {
        JsonNode node(L"[1,2]");
        ASSERT_EQ(2u, node.SubNodesCount());
        EXPECT_EQ(L"_ROOT_", node.Name());
        EXPECT_EQ(L"_ROOT_[0]", node[0].Name());
        EXPECT_EQ(1, node[0].AsInt());
        // Elements of a root array take the root's own name, yet a path starts with the element
        // and has no step for the root.
        EXPECT_EQ(2, node.FindNode(L"_ROOT_[1]", 0)->AsInt());
        const std::vector<std::wstring> expected = {L"_ROOT_[0]", L"_ROOT_[1]"};
        EXPECT_EQ(expected, node.ListNodes());
    }

    TEST(JsonNodeNames, LongNamesOfManyElementsCostNoMemory)
    {
        // Element names repeat their array's name; a tree must not store them 10000 times over.
        const std::wstring name(30000, L'n');
        std::wstring text = L"{\"" + name + L"\":[";
        for (int i = 0; i < 10000; ++i)
        {
            text += i == 0 ? L"[]" : L",[]";
        }
        text += L"]}";
        // Stored for each element, the names would take 10000 * 30000 characters, 1.2 GB at 4
        // bytes each. They have to be put together when asked for, and the path search must find
        // an element by such a name too.
        JsonNode node(text);
        const JsonNode& list = node[name];
        EXPECT_EQ(10000u, list.SubNodesCount());
        EXPECT_EQ(name + L"[9999]", list[9999].Name());
        EXPECT_NE(nullptr, node.FindNode(name + L"." + name + L"[9999]"));
    }

    TEST(JsonNodeValues, TypedGetters)
    {
        JsonNode node(L"{\"i\":-5,\"r\":1.5,\"t\":true,\"s\":\"x\",\"n\":null,\"o\":{},\"a\":[]}");
        const JsonNode& i = node[L"i"];
        EXPECT_EQ(-5, i.AsInt());
        EXPECT_EQ(L"-5", i.AsString());
        // This is 2^64 - 5, the bits of -5 read as unsigned; the getter reports no error for a
        // negative value.
        EXPECT_EQ(std::numeric_limits<std::uint64_t>::max() - 4, i.AsUInt());
        EXPECT_EQ(-5.0, i.AsDouble());
        EXPECT_EQ(1.5, node[L"r"].AsDouble());
        EXPECT_EQ(L"1.5", node[L"r"].AsString());
        EXPECT_TRUE(node[L"t"].AsBool());
        EXPECT_EQ(L"true", node[L"t"].AsString());
        EXPECT_EQ(L"x", node[L"s"].AsString());
        EXPECT_TRUE(node[L"n"].IsNull());
        EXPECT_TRUE(node[L"o"].IsObject() && node[L"o"].IsEmpty());
        EXPECT_TRUE(node[L"a"].IsArray() && node[L"a"].IsEmpty());

        // The messages carry the compiler's own type names: b for bool, l and m for the signed and
        // unsigned 64-bit integers, d for double, and this one for std::wstring. They hold for
        // GCC-style name mangling with libstdc++ and change with the platform.
        const std::wstring wstringName = L"NSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE";
        struct Case
        {
            std::wstring expected;
            std::wstring actual;
        };
        // An integer is not taken as a bool, a real is not cut to an integer, and a string is not
        // parsed as a number. Null, objects and arrays give no string. The calls run in these
        // initializers, so the messages are all collected before the loop compares them.
        const Case cases[] = {
            {L"Could not convert value of node 'i' to b.\n", ErrorOf([&] { i.AsBool(); })},
            {L"Could not convert value of node 'r' to l.\n", ErrorOf([&] { node[L"r"].AsInt(); })},
            {L"Could not convert value of node 'r' to m.\n", ErrorOf([&] { node[L"r"].AsUInt(); })},
            {L"Could not convert value of node 's' to d.\n", ErrorOf([&] { node[L"s"].AsDouble(); })},
            {L"Could not convert value of node 'n' to " + wstringName + L".\n", ErrorOf([&] { node[L"n"].AsString(); })},
            {L"Could not convert value of node 'o' to " + wstringName + L".\n", ErrorOf([&] { node[L"o"].AsString(); })},
            {L"Could not convert value of node 'a' to " + wstringName + L".\n",
             ErrorOf([&] { node[L"a"].ValueToString(); })},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, c.actual);
        }
    }

    TEST(JsonNodeRender, RendersTheTree)
    {
        EXPECT_EQ(L"{ \"a\": 1, \"b\": [ true, \"x\" ], \"c\": { } }",
                  JsonNode(L"{\"a\":1,\"b\":[true,\"x\"],\"c\":{}}").NodeToString());
        EXPECT_EQ(L"{ \"a\": null }", JsonNode(L"{\"a\":null}").ToString());
        // String values are escaped, names are not.
        EXPECT_EQ(L"{ \"q\"x\": \"a\\\"b\\\\c" + std::wstring(1, wchar_t(1)) + L"\" }",
                  JsonNode(LR"({"q\"x":"a\"b\\c\u0001"})").NodeToString());
        EXPECT_EQ(L"[ [ ], { }, -1, 0.25 ]", JsonNode(L"[[],{},-1,0.25]").NodeToString());
    }

    TEST(JsonNodeRender, EqualityComparesRenderedText)
    {
        EXPECT_TRUE(JsonNode(L"{\"a\":1}") == JsonNode(L"{ \"a\" : 1 }"));
        EXPECT_TRUE(JsonNode(L"{\"a\":1}") != JsonNode(L"{\"a\":\"1\"}"));
        // The name of the compared node is not part of its text, so a and b are equal here. Names
        // inside a node do count.
        EXPECT_TRUE(JsonNode(L"{\"a\":[1]}")[L"a"] == JsonNode(L"{\"b\":[1]}")[L"b"]);
    }

    TEST(JsonNodePaths, ListNodesAndNodePairs)
    {
        JsonNode node(L"{\"a\":{\"b\":1},\"c\":[1,\"x\"],\"d\":true}");
        const std::vector<std::wstring> paths = {L"a", L"a.b", L"c", L"c.c[0]", L"c.c[1]", L"d"};
        EXPECT_EQ(paths, node.ListNodes());
        // Only nodes with a plain value get a pair. Each path is the prefix, a dot and the names,
        // so an empty prefix leaves a leading dot; strings appear without quotes.
        const JsonNode::PairList pairs = {
            {L".a.b", L"1"}, {L".c.c[0]", L"1"}, {L".c.c[1]", L"x"}, {L".d", L"true"}};
        EXPECT_EQ(pairs, node.NodePairs(L""));
        const JsonNode::PairList prefixed = {{L"p.b", L"1"}};
        EXPECT_EQ(prefixed, node[L"a"].NodePairs(L"p"));
        // Null cannot be turned into a string, so a single null stops the whole listing with an
        // exception.
        EXPECT_EQ(L"Could not convert value of node 'a' to NSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE.\n",
                  ErrorOf([] { JsonNode(L"{\"a\":null}").NodePairs(L""); }));
    }

    TEST(JsonNodeText, EscapeSpecialSymbols)
    {
        struct Case
        {
            std::wstring text;
            std::wstring escaped;
        };
        const Case cases[] = {
            {L"a\\b", L"a\\\\b"},
            {L"\r\n\t\"\b\f", L"\\r\\n\\t\\\"\\b\\f"},
            {std::wstring(1, wchar_t(1)), std::wstring(1, wchar_t(1))},
            {L"/\u00e9\U0001F600", L"/\u00e9\U0001F600"},
            {L"", L""},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.escaped, JsonNode::EscapeSpecialSymbols(c.text));
            EXPECT_EQ(Utils::WstringToUtf8(c.escaped), JsonNode::EscapeSpecialSymbols(Utils::WstringToUtf8(c.text)));
        }
    }

    TEST(JsonNodeText, PrettyJson)
    {
        // Text that cannot be parsed comes back unchanged, as in the last check; a plain value is
        // accepted and loses the spaces around it.
        EXPECT_EQ(L"{\n    \"a\" : [\n        1,\n        2\n    ]\n}", JsonNode::GetPrettyJson(L"{\"a\":[1,2]}"));
        EXPECT_EQ(L"5", JsonNode::GetPrettyJson(L" 5 "));
        EXPECT_EQ(L"{\"a\":", JsonNode::GetPrettyJson(L"{\"a\":"));
    }

    TEST(JsonObjectWrite, LayoutByOption)
    {
        Utils::JsonMembers inner = {{L"x", true}};
        Utils::JsonObject object;
        object.Add(L"ver", L"1.1");
        object.Add(L"id", std::int64_t(-7));
        object.Add(L"list", Utils::JsonArray{1, L"s"});
        // An array holding one empty array (braces alone would read as a copy with some compilers).
        object.Add(L"nested", Utils::JsonArray(1, JsonValue(Utils::JsonArray())));
        object.Add(L"o", inner);
        object.Add(L"e", Utils::JsonMembers());
        object.Add(L"n", JsonValue());
        struct Case
        {
            Utils::JsonWriteFormatOption option;
            std::wstring text;
        };
        // With c_jsonSingleLineArrays an array of plain values stays on one line, but one that
        // holds another array is broken up: nested spans three lines while the empty array inside
        // it is written as [ ]. Empty objects take two lines in both indented layouts. Option 0
        // adds no white space.
        const Case cases[] = {
            {0, L"{\"ver\":\"1.1\",\"id\":-7,\"list\":[1,\"s\"],\"nested\":[[]],\"o\":{\"x\":true},\"e\":{},\"n\":null}"},
            {Utils::c_jsonSingleLineArrays,
             L"{\n    \"ver\" : \"1.1\",\n    \"id\" : -7,\n    \"list\" : [ 1, \"s\" ],\n"
             L"    \"nested\" : [\n        [ ]\n    ],\n    \"o\" : {\n        \"x\" : true\n    },\n"
             L"    \"e\" : {\n    },\n    \"n\" : null\n}"},
            {Utils::c_jsonPrettyPrint,
             L"{\n    \"ver\" : \"1.1\",\n    \"id\" : -7,\n    \"list\" : [\n        1,\n        \"s\"\n    ],\n"
             L"    \"nested\" : [\n        [\n        ]\n    ],\n    \"o\" : {\n        \"x\" : true\n    },\n"
             L"    \"e\" : {\n    },\n    \"n\" : null\n}"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.text, object.ToString(c.option)) << c.option;
        }
        EXPECT_EQ(L"{\n}", Utils::JsonObject().ToString(Utils::c_jsonSingleLineArrays));
    }

    TEST(JsonObjectWrite, KeepsAddingOrderAndRepeatedNames)
    {
        Utils::JsonObject object;
        object.Add(L"b", 1);
        object.Add(L"a", 2);
        object.Add(L"b", 3);
        EXPECT_EQ(L"{\"b\":1,\"a\":2,\"b\":3}", object.ToString(0));
    }

    // Escapes make the text far longer than the strings it carries: the output grows as it goes.
    TEST(JsonObjectWrite, EscapesBeyondTheFirstEstimate)
    {
        const std::wstring controls(300, wchar_t(1));
        const std::wstring astral(200, L'\U0001F600');
        Utils::JsonObject object;
        object.Add(L"c", controls);
        object.Add(L"q", std::wstring(500, L'"'));
        object.Add(L"u", astral);
        std::wstring expected = L"{\"c\":\"";
        // Each control character grows from 1 to 6 characters, each quote to 2 and each character
        // above U+FFFF to 12, as two escapes. The 1000 characters of the three values become 5200.
        for (std::size_t i = 0; i < controls.size(); ++i)
        {
            expected += L"\\u0001";
        }
        expected += L"\",\"q\":\"";
        for (int i = 0; i < 500; ++i)
        {
            expected += L"\\\"";
        }
        expected += L"\",\"u\":\"";
        for (std::size_t i = 0; i < astral.size(); ++i)
        {
            expected += L"\\uD83D\\uDE00";
        }
        expected += L"\"}";
        EXPECT_EQ(expected, object.ToString(0));
        // ToString and JsonWrite on the same members must give the same text.
        EXPECT_EQ(expected, Utils::JsonWrite(JsonValue(object.Members()), 0));
        const JsonNode back(object.ToString(Utils::c_jsonSingleLineArrays));
        // What u reads back as depends on the hook: whole characters with the UTF-16 decoder,
        // separate halves without it.
        EXPECT_EQ(controls, back[L"c"].AsString());
        EXPECT_EQ(std::wstring(500, L'"'), back[L"q"].AsString());
    }

    TEST(JsonObjectWrite, CheckTypeWantsAnObject)
    {
        Utils::JsonObject object;
        EXPECT_NO_THROW(object.CheckType(Utils::JsonMembers()));
        try
        {
            object.CheckType(JsonValue(1));
            ADD_FAILURE();
        }
        catch (const Utils::JsonError& e)
        {
            EXPECT_EQ(L"Not an object.", e.Message());
        }
    }

    // Reals get 17 significant digits by default. With trailing zeros removed there are at most
    // 16: 0.1 then prints as 0.1, and 1e16, which has 17 digits, needs an exponent. One digit
    // always stays behind the point, so the text still reads as a real. Infinity and NaN have no
    // JSON form and become null.
    TEST(JsonWrite, StringsAndNumbers)
    {
        struct Case
        {
            JsonValue value;
            Utils::JsonWriteFormatOption option;
            std::wstring text;
        };
        // By default, characters outside printable ASCII become escapes, and the slash stays bare.
        // One above U+FFFF is split: 0x1F600 - 0x10000 = 0xF600 gives 0xD800 + 0x3D and 0xDC00 +
        // 0x200. A lone half keeps its value as an escape, while raw output replaces it.
        const Case cases[] = {
            {L"\"\\/\b\f\n\r\t", 0, L"\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
            {std::wstring{wchar_t(1), wchar_t(0x1F), wchar_t(0x7F), L'\0'}, 0, L"\"\\u0001\\u001F\\u007F\\u0000\""},
            {L"\u00e9\u0436\uFFFF", 0, L"\"\\u00E9\\u0436\\uFFFF\""},
            {L"\U0001F600\U0010FFFF", 0, L"\"\\uD83D\\uDE00\\uDBFF\\uDFFF\""},
            {std::wstring{wchar_t(0xD83D), L'x'}, 0, L"\"\\uD83Dx\""},
            {std::wstring{wchar_t(0x110000), wchar_t(-1)}, 0, L"\"\\uFFFD\\uFFFD\""},
            {L"\u00e9\U0001F600\t", Utils::c_jsonRawUtf8, L"\"\u00e9\U0001F600\\t\""},
            // Raw text carries code points only: surrogates (also two halves in a row) and values
            // above U+10FFFF become U+FFFD, as in every UTF-8 conversion of wide text.
            {std::wstring{wchar_t(0xD83D), L'x', wchar_t(0xDFFF)}, Utils::c_jsonRawUtf8, L"\"\uFFFDx\uFFFD\""},
            {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, Utils::c_jsonRawUtf8, L"\"\uFFFD\uFFFD\""},
            {std::wstring{wchar_t(0x110000), wchar_t(0x7FFFFFFF)}, Utils::c_jsonRawUtf8, L"\"\uFFFD\uFFFD\""},
            {std::wstring{wchar_t(0x80), wchar_t(0xD7FF), wchar_t(0xE000), wchar_t(0x10FFFF)}, Utils::c_jsonRawUtf8,
             std::wstring{L'"', wchar_t(0x80), wchar_t(0xD7FF), wchar_t(0xE000), wchar_t(0x10FFFF), L'"'}},
            {L"\u00e9", Utils::c_jsonAlwaysEscapeNonAscii, L"\"\\u00E9\""},
            {1.5, 0, L"1.5000000000000000"},
            {1.5, Utils::c_jsonRemoveTrailingZeros, L"1.5"},
            {2.0, Utils::c_jsonRemoveTrailingZeros, L"2.0"},
            {0.1, 0, L"0.10000000000000001"},
            {0.1, Utils::c_jsonRemoveTrailingZeros, L"0.1"},
            {-0.00025, Utils::c_jsonRemoveTrailingZeros, L"-0.00025"},
            {1e300, 0, L"1.0000000000000001e+300"},
            {1e300, Utils::c_jsonRemoveTrailingZeros, L"1.0e+300"},
            {1e-7, Utils::c_jsonRemoveTrailingZeros, L"1.0e-07"},
            // Every significant digit before the point: a digit follows it all the same.
            {1e15, Utils::c_jsonRemoveTrailingZeros, L"1000000000000000.0"},
            {-9203777e9, Utils::c_jsonRemoveTrailingZeros, L"-9203777000000000.0"},
            {1e16, 0, L"10000000000000000.0"},
            {1e16, Utils::c_jsonRemoveTrailingZeros, L"1.0e+16"},
            {0.0, 0, L"0.0000000000000000"},
            {std::numeric_limits<double>::infinity(), 0, L"null"},
            {std::numeric_limits<double>::quiet_NaN(), 0, L"null"},
            {std::numeric_limits<std::int64_t>::min(), 0, L"-9223372036854775808"},
            {std::numeric_limits<std::uint64_t>::max(), 0, L"18446744073709551615"},
            {Utils::JsonArray{}, Utils::c_jsonSingleLineArrays, L"[ ]"},
            {Utils::JsonArray{true, JsonValue()}, Utils::c_jsonSingleLineArrays, L"[ true, null ]"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.text, Utils::JsonWrite(c.value, c.option)) << Narrow(c.text);
        }
    }

    TEST(JsonWrite, IndependentOfTheProcessLocale)
    {
        const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8 == static_cast<locale_t>(0))
        {
            GTEST_SKIP() << "no C.UTF-8 locale";
        }
        const locale_t old = uselocale(utf8);
        // In a UTF-8 locale characters such as U+00E9 count as printable, and a writer that asked
        // the locale could leave them raw; they must come out as escapes all the same.
        const std::wstring text = Utils::JsonWrite(Utils::JsonArray{L"\u00e9\U0001F600", 0.5}, 0);
        // The thread gets its old locale back before freelocale, since a locale still in use must
        // not be freed.
        uselocale(old);
        freelocale(utf8);
        EXPECT_EQ(L"[\"\\u00E9\\uD83D\\uDE00\",0.50000000000000000]", text);
    }

    TEST(JsonWrite, RoundTripsThroughTheReader)
    {
        std::wstring all;
        // Covers the zero character, the quote, the backslash and the control characters. There
        // are no surrogates or characters above U+FFFF, so the value read back does not depend on
        // whether the UTF-16 decoder is installed.
        for (wchar_t c = 0; c < 0x800; ++c)
        {
            all += c;
        }
        all += L"\uFFFE\uFFFF";
        Utils::JsonMembers members = {{L"s\"\\", all},
                                      {L"n", Utils::JsonArray{0, -1, std::numeric_limits<std::int64_t>::min(),
                                                              std::numeric_limits<std::uint64_t>::max(), 0.1, -1e-300,
                                                              true, false, JsonValue()}},
                                      {L"e", Utils::JsonMembers()}};
        const JsonValue value(members);
        // 17 significant digits bring back any finite double exactly, which the shorter form with
        // trailing zeros removed cannot promise; that option is not in this list.
        for (Utils::JsonWriteFormatOption option :
             {0, Utils::c_jsonPrettyPrint, Utils::c_jsonSingleLineArrays, Utils::c_jsonRawUtf8})
        {
            JsonValue back;
            Utils::JsonReadError error;
            ASSERT_TRUE(Utils::JsonRead(Utils::JsonWrite(value, option), back, &error)) << error.reason;
            EXPECT_TRUE(back == value) << option;
        }
    }
}  // namespace
