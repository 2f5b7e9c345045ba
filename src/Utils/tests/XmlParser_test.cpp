/*
 * Pins down how an XML text becomes a flat list of nodes addressed by dotted paths such as
 * cfg.net.addr, and how the text and attributes of those nodes are read, converted and printed.
 * Parsing happens in the constructor, so malformed input is checked there, with MessageOf turning
 * the exception into a string to compare. Nested builds the documents for the two depth tests, one
 * of which parses on the reduced stack that OnSmallStack sets up. The last test covers EscapeXml,
 * which needs no parser.
 */
#include "Utils/XmlParser.h"

#include <pthread.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/LexicalCastV2.h"

namespace XmlParserTest
{
    using Utils::XmlParser;
    using Names = std::vector<std::wstring>;

    // A call that returns normally yields a marker text, so a missing exception fails the
    // comparison with a readable value. Other exception types are not caught and fail the test by
    // escaping.
    std::wstring MessageOf(const std::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (const XmlParser::XmlParserException& e)
        {
            return e.Message();
        }
        return L"(nothing thrown)";
    }

    TEST(XmlParser, ElementsAreListedInDocumentOrderByDottedPath)
    {
        const XmlParser xml(L"<cfg a='1'>x<net port='80'><addr>h</addr></net>y<net port='81'/>"
                            L"<a.b>dotted</a.b><a><b>nested</b></a><Net/></cfg>");
        EXPECT_EQ(xml.ListNodes(), (Names{L"cfg", L"cfg.net", L"cfg.net.addr", L"cfg.net", L"cfg.a.b", L"cfg.a",
                                          L"cfg.a.b", L"cfg.Net"}));
        // Mixed content: the first character data only.
        EXPECT_EQ(xml[L"cfg"].AsString(), L"x");
        // Equal paths: the first in document order wins, the second cannot be reached by name.
        EXPECT_EQ(xml[L"cfg.net"][L"port"].AsString(), L"80");
        // An element named a.b and a b inside an a both get the path cfg.a.b. The former comes
        // first in the text, so the lookup gives dotted, not nested.
        EXPECT_EQ(xml[L"cfg.a.b"].AsString(), L"dotted");
        EXPECT_EQ(xml[L"cfg.net.addr"].AsString(), L"h");
        // The top element is part of every path; names are case-sensitive.
        EXPECT_FALSE(xml.NodeExists(L"net"));
        EXPECT_TRUE(xml.NodeExists(L"cfg.Net"));
        EXPECT_FALSE(xml.NodeExists(L"cfg.NET"));
        EXPECT_FALSE(xml[L"cfg"].AttrExists(L"A"));
        EXPECT_TRUE(xml[L"cfg"].AttrExists(L"a"));
    }

    TEST(XmlParser, TextAndAttributesAreDecodedAndWidened)
    {
        const XmlParser xml(L"<корень атр=\"зна&amp;чение\" empty=''>"
                            L"<c><![CDATA[x<y]]></c><e>a&lt;b&#x1F600;</e><w>line\r\nnext</w></корень>");
        const XmlParser::Node& root = xml[L"корень"];
        EXPECT_EQ(root[L"атр"].AsString(), L"зна&чение");
        // An attribute that is present but empty gives an empty string, while an absent one
        // throws.
        EXPECT_EQ(root[L"empty"].AsString(), L"");
        EXPECT_EQ(root.ListAttributes(), (Names{L"атр", L"empty"}));
        // The root holds child elements but no character data of its own; the text of its children
        // is not gathered into it.
        EXPECT_EQ(root.AsString(), L"");
        EXPECT_EQ(xml[L"корень.c"].AsString(), L"x<y");
        EXPECT_EQ(xml[L"корень.e"].AsString(), L"a<b\U0001F600");
        // XML line-end handling turns \r\n into a single \n.
        EXPECT_EQ(xml[L"корень.w"].AsString(), L"line\nnext");
    }

    TEST(XmlParser, TypedAccessorsConvertOrThrow)
    {
        // The numbers sit on type limits: u is 2^64 - 1 and n is 2^32 - 1, so a signed or narrower
        // intermediate type would spoil them.
        const XmlParser xml(L"<r i='-42' u='18446744073709551615' n='4294967295' d='2.5' b='True' bad='12x'>7</r>");
        const XmlParser::Node& r = xml[L"r"];
        EXPECT_EQ(r[L"i"].AsInt(), -42);
        EXPECT_EQ(r[L"u"].AsUInt(), 18446744073709551615ull);
        EXPECT_EQ(r[L"n"].AsUnsigned(), 4294967295u);
        EXPECT_DOUBLE_EQ(r[L"d"].AsDouble(), 2.5);
        EXPECT_TRUE(r[L"b"].AsBool());
        EXPECT_EQ(r.AsInt(), 7);
        EXPECT_EQ(r.AsUInt(), 7u);
        EXPECT_DOUBLE_EQ(r.AsDouble(), 7.0);
        // The whole text has to convert: 12x begins with digits and still throws.
        EXPECT_THROW(r[L"bad"].AsInt(), BadLexicalCast);
        EXPECT_THROW(r[L"bad"].AsBool(), BadLexicalCast);
        // 7 converts to the three number types above but is not accepted as a boolean.
        EXPECT_THROW(r.AsBool(), BadLexicalCast);
    }

    TEST(XmlParser, MissingNamesThrowWithTheName)
    {
        const XmlParser xml(L"<r a='1'/>");
        // The two spaces are right: the empty name stands between them.
        EXPECT_EQ(MessageOf([&] { xml[L""]; }), L"Node  does not exist.");
        EXPECT_EQ(MessageOf([&] { xml[L"r.узел"]; }), L"Node r.узел does not exist.");
        EXPECT_EQ(MessageOf([&] { xml[L"r"][L"b"]; }), L"Attribute b does not exist.");
        EXPECT_EQ(MessageOf([&] { xml[L"r"][L"A"]; }), L"Attribute A does not exist.");
    }

    TEST(XmlParser, ToStringListsEveryNodeFlat)
    {
        const XmlParser xml(L"<cfg><net port=\"80\" host='a&amp;b'/><name>x</name><t k='v'>text</t></cfg>");
        EXPECT_EQ(xml[L"cfg.net"].ToString(), L"<cfg.net\n\t\tport=\"80\"\n\t\thost=\"a&b\"/>");
        // Tags carry full paths, and cfg is closed at once because it has no text of its own; its
        // children follow as separate entries. Values are printed decoded (a&b), so the output is
        // not meant to be parsed again.
        EXPECT_EQ(xml.ToString(), L"<cfg/>\n"
                                  L"<cfg.net\n\t\tport=\"80\"\n\t\thost=\"a&b\"/>\n"
                                  L"<cfg.name>\n\tx\n</cfg.name>\n"
                                  L"<cfg.t\n\t\tk=\"v\">\n\ttext\n</cfg.t>\n");
    }

    TEST(XmlParser, MalformedTextThrowsTheParserDescriptionAndCharacterOffset)
    {
        struct Case
        {
            std::wstring text;
            std::wstring message;
        };
        // Offsets count from zero. In <a></b> the mismatch is reported at 5, the b of the end tag;
        // in the ä case that b is character 6, though it would be byte 8 in UTF-8.
        const Case cases[] = {
            {L"", L"No document element found at offset 0"},
            {L"just text", L"No document element found at offset 9"},
            {L"<!-- only a comment -->", L"No document element found at offset 23"},
            {L"<a>", L"Start-end tags mismatch at offset 2"},
            {L"<a></b>", L"Start-end tags mismatch at offset 5"},
            // The offset counts characters of the text, not bytes of its UTF-8 form.
            {L"<ä>ö</b>", L"Start-end tags mismatch at offset 6"},
            {L"<a x=1/>", L"Error parsing element attribute at offset 5"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(MessageOf([&] { XmlParser xml(c.text); }), c.message) << c.text;
        }
    }

    TEST(XmlParser, TextEndsAtTheFirstNul)
    {
        // The explicit length keeps what follows the NUL: 4 + 1 + 4 = 9 characters. Built from the
        // literal alone, the string would already end at the NUL and the test would prove nothing.
        const std::wstring withNul(L"<a/>\0<b/>", 9);
        EXPECT_EQ(XmlParser(withNul).ListNodes(), Names{L"a"});
        EXPECT_THAT(MessageOf([] { XmlParser xml(std::wstring(L"<a>\0</a>", 8)); }),
                    testing::StartsWith(L"Start-end tags mismatch"));
    }

    // Runs fn on a thread whose stack is too small for one frame per nesting level.
    void OnSmallStack(void (*fn)(void*), void* arg)
    {
        // pthread_create passes one pointer, so the function and its argument travel together in
        // this struct.
        struct Call
        {
            void (*fn)(void*);
            void* arg;
        } call{fn, arg};
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        // 256 KiB shared by 2800 levels leaves about 93 bytes for each, too little for a recursive
        // call per level.
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, &attr,
                      [](void* p) -> void* {
                          Call* c = static_cast<Call*>(p);
                          c->fn(c->arg);
                          return nullptr;
                      },
                      &call),
                  0);
        // Joining before the return is essential: the thread uses call, which lives in this frame,
        // and writes its results through arg.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    }

    std::wstring Nested(std::size_t depth)
    {
        std::wstring text;
        // Seven characters per level: three for <e> and four for </e>.
        text.reserve(depth * 7);
        for (std::size_t i = 0; i < depth; ++i)
        {
            text += L"<e>";
        }
        for (std::size_t i = 0; i < depth; ++i)
        {
            text += L"</e>";
        }
        return text;
    }

    TEST(XmlParser, DeepNestingIsWalkedWithoutRecursion)
    {
        // The thread function has no captures, so its results come back through this struct, and
        // the checks run on the main thread after the join.
        struct Result
        {
            std::size_t nodes = 0;
            std::size_t lastNameLength = 0;
            std::wstring error;
        } result;
        OnSmallStack(
            [](void* p) {
                Result& r = *static_cast<Result*>(p);
                try
                {
                    // The path at level k has 2k - 1 characters, so all paths together have 2800 *
                    // 2800 = 7 840 000, just below the limit of 8388608 tested next.
                    const XmlParser xml(Nested(2800));
                    const Names names = xml.ListNodes();
                    r.nodes = names.size();
                    r.lastNameLength = names.back().size();
                }
                catch (const XmlParser::XmlParserException& e)
                {
                    r.error = e.Message();
                }
            },
            &result);
        EXPECT_EQ(result.error, L"");
        EXPECT_EQ(result.nodes, 2800u);
        // The deepest path is 2800 one-letter names joined by 2799 dots.
        EXPECT_EQ(result.lastNameLength, 2 * 2800u - 1);
    }

    TEST(XmlParser, PathsGrowingWithTheSquareOfTheDepthAreRefused)
    {
        // 100 000 levels would give paths of 10^10 characters in total.
        EXPECT_EQ(MessageOf([] { XmlParser xml(Nested(100000)); }),
                  L"The element paths of the document exceed 8388608 bytes in total");
    }

    TEST(EscapeXml, ReplacesSpecialCharactersAndDropsControlsOnRequest)
    {
        // The space after \x1F is needed: b is a hex digit and would otherwise become part of the
        // escape.
        const std::wstring text = std::wstring(L"a\"&'<>\t\r\n\x01\x1F b") + wchar_t(-5) + L"я";
        EXPECT_EQ(Utils::EscapeXml(text, false),
                  std::wstring(L"a&quot;&amp;&apos;&lt;&gt;\t\r\n\x01\x1F b") + wchar_t(-5) + L"я");
        // With true, the tab, \x01, \x1F and the negative character vanish, while \r and \n stay.
        EXPECT_EQ(Utils::EscapeXml(text, true), L"a&quot;&amp;&apos;&lt;&gt;\r\n bя");
        EXPECT_EQ(Utils::EscapeXml(L"", true), L"");
    }
}  // namespace XmlParserTest
