#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogLevelOptions.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "Utils/LexicalCastV2.h"

using namespace OxLogV2;

namespace
{
    boost::optional<LogLevelMask> Lookup(const LevelParseResult& result, const std::string& fullName)
    {
        // Build the path chain of a dotted name.
        boost::shared_ptr<const Path> path;
        size_t start = 0;
        while (true)
        {
            const size_t dot = fullName.find('.', start);
            path = boost::make_shared<const Path>(path, fullName.substr(start, dot - start));
            if (dot == std::string::npos)
            {
                break;
            }
            start = dot + 1;
        }
        return result.m_function(*path);
    }

    std::string ParseError(const std::string& options)
    {
        try
        {
            ParseLogLevelOptions(options);
        }
        catch (const BadLexicalCast&)
        {
            return "BadLexicalCast";
        }
        catch (const RUV::BaseException& e)
        {
            return std::string(e.Message().begin(), e.Message().end());
        }
        return "no error";
    }
}  // namespace

TEST(LogLevelOptions, ValueFormsAndLookup)
{
    struct Case
    {
        const char* options;
        const char* node;
        boost::optional<LogLevelMask> mask;
    };
    const Case cases[] = {
        {"R = 3; R.App = 4", "R", 0x7Fu},
        {"R = 3; R.App = 4", "R.App", 0xFFFFu},
        {"R = 3; R.App = 4", "R.App.Sub", boost::none},
        {"R = 0", "R", 0u},
        {"R = 0x0", "R", 0u},
        {"R = 7]", "R", 0x7Fu},
        {"R = 0]", "R", 0u},
        {"R = 32]", "R", 0xFFFFFFFFu},
        {"R = 0x8004", "R", 0x8004u},
        {"R=1", "R", 0x3u},
        {"R = 2", "R", 0x1Fu},
        {"R.* = 0; R.Net = 4", "R.Net", 0xFFFFu},
        {"R.* = 0; R.Net = 4", "R.Web", 0u},
        {"R.* = 0; R.Net = 4", "R.Web.Deep", 0u},
        {"R.* = 0; R.Net = 4", "R", boost::none},
        {"*Client = 1", "R.VdiClient", 0x3u},
        {"*Client = 1", "R.VdiClient.X", boost::none},
        {"R.* = 1; R.App* = 4", "R.App", 0x3u},  // "*" sorts before letters
        {"R.(a)* = 1", "R.(a)x", 0x3u},         // regular-expression characters are literal
        {"R.(a)* = 1", "R.ax", boost::none},
        {"R.*x*x = 1", "R.axbx", 0x3u},         // the last "*" takes more until the end fits
        {"R.*x*x = 1", "R.axb", boost::none},
        {"*.*.* = 1", "R.A.B", 0x3u},
        {"*.*.* = 1", "R.A", boost::none},
        {"R.A** = 1", "R.A", 0x3u},
        {"** = 1", "R.Any.Deep", 0x3u},
        {" ; ;  ", "R", boost::none},
    };
    for (const Case& c : cases)
    {
        const LevelParseResult result = ParseLogLevelOptions(c.options);
        EXPECT_EQ(c.mask, Lookup(result, c.node)) << c.options << " / " << c.node;
    }
}

// Keys come from config.ini: no key may make the reading or a lookup hang or overflow the stack.
// A run of stars, or many stars with a piece that never comes, once made the start-up backtrack for
// ever against names as long as the product's; a key of some ten thousand characters overflowed
// the stack.
TEST(LogLevelOptions, HostileKeysStayCheap)
{
    const std::string nearMiss = "R.VChPlugin.Manager.WsLeg.Proto-12";
    const std::string manyStars = "*R*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*Z";
    const std::string starRun = "R.App.*****************************w";
    const std::string longKey = "R." + std::string(300000, 'x') + "*";
    const LevelParseResult result =
        ParseLogLevelOptions(manyStars + " = 1; " + starRun + " = 2; " + longKey + " = 3");
    EXPECT_EQ(boost::none, Lookup(result, nearMiss));
    EXPECT_EQ(boost::none, Lookup(result, "R.App.SipUA.AudioDrvCtrl.ProxyDrv"));
    EXPECT_EQ(0x3u, Lookup(result, "R.A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q.R.S.T.U.V.W.X.Y.Z"));
    EXPECT_EQ(0x1Fu, Lookup(result, "R.App.Widget.Sw"));
    EXPECT_EQ(0x7Fu, Lookup(result, "R." + std::string(300000, 'x') + ".tail"));
}

TEST(LogLevelOptions, DescriptionInKeyOrder)
{
    EXPECT_EQ("R = Info]\nR.App = User]", ParseLogLevelOptions("R.App = 4; R = 3").m_description);
    EXPECT_EQ("", ParseLogLevelOptions("").m_description);
}

TEST(LogLevelOptions, BadStrings)
{
    struct Case
    {
        const char* options;
        const char* error;
    };
    const Case cases[] = {
        {"R = 33]", "Unable to parse mode '33]' for node 'R'"},
        {"R = -1]", "Unable to parse mode '-1]' for node 'R'"},
        {"R =", "Unable to parse mode '' for node 'R'"},
        {"R = 0xZZ", "Unable to parse mode '0xZZ' for node 'R'"},
        {"R = 5", "Can't map legacy level 5"},
        {"R = -1", "Can't map legacy level -1"},
        {"R = Info", "BadLexicalCast"},
        {"R = Info]", "BadLexicalCast"},
        {"R = 0X1", "BadLexicalCast"},
        {"R = #0000013", "BadLexicalCast"},  // once undefined behaviour inside the reading
        {"R = #0000013]", "BadLexicalCast"},
        {"R = 40000", "Can't map legacy level 40000"},
        {"R = 40000]", "Unable to parse mode '40000]' for node 'R'"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.error, ParseError(c.options)) << c.options;
    }
    EXPECT_NE("no error", ParseError("R"));            // no "="
    EXPECT_NE("no error", ParseError("R = 1; R = 2"));  // key twice
}

TEST(LogLevelOptions, SetLogLevelsRecomputesTheTree)
{
    const auto out = OxLogV2Test::CaptureAll();
    Log app(RootNode(), "App");
    const Log appChild(app, "Child");
    const Log other(RootNode(), "Other");

    ASSERT_TRUE(Instance().SetLogLevels("R = 3; R.App = 4"));
    EXPECT_TRUE(OxLogV2Test::Contains(out->m_texts, L"LogInfo|R|New log levels set:\nR = Info]\nR.App = User]"));
    EXPECT_EQ("R                    = Info]", RootNode().ListTree(true).substr(0, 28));
    EXPECT_TRUE(app.Active(16));
    EXPECT_TRUE(appChild.Active(16));
    EXPECT_FALSE(other.Active(8));
    EXPECT_TRUE(other.Active(7));

    // A new node takes its configured mask.
    {
        const Log late(RootNode(), "App2");
        EXPECT_FALSE(late.Active(8));
    }

    // A bad string changes nothing and is reported through the root, whatever the masks.
    out->m_texts.clear();
    EXPECT_FALSE(Instance().SetLogLevels("R = 0; R.App = 9"));
    EXPECT_TRUE(app.Active(16));
    ASSERT_EQ(1u, out->m_texts.size());
    EXPECT_EQ(L"LogError|R|Failed to set log level options 'R = 0; R.App = 9'; exception:\n"
              L"Can't map legacy level 9",
              out->m_texts[0]);

    // By hand: exactly this mask for the subtree until the next recomputation.
    app.SetLevel(0x1, true);
    EXPECT_FALSE(appChild.Active(2));
    ASSERT_TRUE(Instance().SetLogLevels("R = 0"));
    EXPECT_FALSE(RootNode().Active(1));
    EXPECT_FALSE(app.Active(1));
    out->m_texts.clear();
    app.Add(g_important, "silenced");
    EXPECT_TRUE(out->m_texts.empty());

    // No entries at all: every node inherits the root's full mask.
    ASSERT_TRUE(Instance().SetLogLevels(" ; "));
    EXPECT_TRUE(appChild.Active(31));
}
