/*
 * Exercises the tree of log nodes: how names are generated and kept unique, which records creation
 * and destruction write, how the tree is listed, and what happens when a node dies before its
 * children or streams. Every fixture test starts with debug mode off, fresh levels and one
 * capturing output, and compares the captured texts. A node with children outlives its owner until
 * the last child is gone. Misuse that ends the process is tested in children.
 */
#include <csignal>
#include <memory>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"

using namespace OxLogV2;

class LogTree : public testing::Test
{
protected:
    void SetUp() override
    {
        // Another test of the program plugs in a provider that turns debug mode on; here a node
        // left with children is an error record, not a hard assertion.
        m_debugMode = Instance().DebugMode();
        Instance().SetDebugMode(false);
        ASSERT_TRUE(Instance().SetLogLevels(""));
        m_out = OxLogV2Test::CaptureAll();
    }
    // Debug mode belongs to the process-wide root, so the value found at the start is put back for
    // the tests that follow.
    void TearDown() override { Instance().SetDebugMode(m_debugMode); }

    bool m_debugMode = false;
    boost::shared_ptr<OxLogV2Test::TextCollector> m_out;
};

TEST_F(LogTree, GeneratedNamesShareOneCounter)
{
    const Log parent(RootNode(), "Gen");
    auto b0 = std::make_unique<Log>(parent, "Bench", true);
    auto b1 = std::make_unique<Log>(parent, "Bench", true);
    const Log b2(parent, "Bench", true);
    EXPECT_EQ("R.Gen.Bench-0", b0->FullName());
    EXPECT_EQ("R.Gen.Bench-1", b1->FullName());
    EXPECT_EQ("R.Gen.Bench-2", b2.FullName());
    // Frees the name "Bench-1", but its number is not used again: the next node gets 3.
    b1.reset();
    const Log b3(parent, "Bench", true);
    EXPECT_EQ("R.Gen.Bench-3", b3.FullName());
    // With no name given, "log" serves as the base, and the number still comes from the parent's
    // one counter, hence 4.
    const Log anonymous(parent, "", true);
    EXPECT_EQ("R.Gen.log-4", anonymous.FullName());
}

TEST_F(LogTree, UniqueNameConflict)
{
    const Log parent(RootNode(), "Uni");
    const Log net(parent, "Net");
    m_out->m_texts.clear();
    // A taken name is not fatal: the newcomer is renamed and the conflict is logged under the
    // parent's path.
    const Log net2(parent, "Net");
    EXPECT_EQ("R.Uni.Net_err-0", net2.FullName());
    EXPECT_TRUE(OxLogV2Test::Contains(m_out->m_texts, L"LogError|R.Uni|Unique name 'Net' conflict, use 'Net_err-0' instead"));
    // The first holder keeps its name, so its children's paths are unaffected by the conflict.
    const Log c(net, "C");
    EXPECT_EQ("R.Uni.Net.C", c.FullName());
}

TEST_F(LogTree, ConstructionRecordFollowsLogInfo)
{
    const Log parent(RootNode(), "Ctor");
    m_out->m_texts.clear();
    {
        const Log child(parent, "A");
        ASSERT_EQ(1u, m_out->m_texts.size());
        // The record contains the node's address, which differs from run to run, so only the parts
        // around it are compared.
        EXPECT_NE(std::wstring::npos, m_out->m_texts[0].find(L"LogInfo|R.Ctor.A|ctor(0x"));
        EXPECT_NE(std::wstring::npos, m_out->m_texts[0].find(L"), lev '32]' inherited"));
    }
    ASSERT_EQ(2u, m_out->m_texts.size());
    EXPECT_EQ(L"LogInfo|R.Ctor.A|dtor", m_out->m_texts[1]);

    // Mask 0x1f covers levels 1 to 5, and LogInfo is level 6, so B writes neither "ctor" nor
    // "dtor". D has no entry of its own and goes by that of R.Ctor.
    ASSERT_TRUE(Instance().SetLogLevels("R.Ctor.B = 0x1f; R.Ctor = 2"));
    m_out->m_texts.clear();
    {
        const Log b(parent, "B");
        const Log d(parent, "D");
    }
    EXPECT_TRUE(m_out->m_texts.empty());  // neither passes LogInfo
}

TEST_F(LogTree, ListingIndentedAndFull)
{
    const Log parent(RootNode(), "List");
    const Log a(parent, "A");
    // The indented form shows bare names with four spaces for each generation; the other form
    // shows full paths. Both pad the names so that the equals signs line up.
    EXPECT_EQ("List                 = 32]\n    A                = 32]", parent.ListTree(true));
    EXPECT_EQ("R.List               = 32]\nR.List.A             = 32]", parent.ListTree(false));
}

TEST_F(LogTree, ParentDiesBeforeItsChild)
{
    auto parent = std::make_unique<Log>(RootNode(), "Dying");
    auto child = std::make_unique<Log>(*parent, "Kid");
    m_out->m_texts.clear();
    // Only the owner goes here. The child keeps the node in the tree, so an error with the
    // remaining subtree is written instead of the plain "dtor".
    parent.reset();
    ASSERT_EQ(1u, m_out->m_texts.size());
    EXPECT_EQ(L"Error|R.Dying|dtor: 0 copy remains + 1 children\nDying                = 32]\n    Kid              = 32]",
              m_out->m_texts[0]);
    child->Add(g_info, "still here");
    EXPECT_EQ(L"Info|R.Dying.Kid|still here", m_out->m_texts.back());
    child.reset();
    // The child's end releases the parent's node as well, whose "dtor" therefore comes last.
    EXPECT_EQ(L"LogInfo|R.Dying|dtor", m_out->m_texts.back());
}

TEST_F(LogTree, ChildrenInfoShortForm)
{
    // A node with children whose owner dies while another holder keeps it: LogInfo, short info.
    const Log parent(RootNode(), "Short");
    // With Allow, dying before the children is reported as LogInfo and not as an error.
    auto node = std::make_unique<Log>(parent, "N", false, Allow);
    const Log a(*node, "A");
    const Log b(*node, "B");
    const Log c(*node, "C");
    m_out->m_texts.clear();
    node.reset();
    ASSERT_FALSE(m_out->m_texts.empty());
    // The short form names the first two children and replaces the third by dots.
    EXPECT_EQ(L"LogInfo|R.Short.N|dtor: 0 copy remains + 3 children\nA\nB\n...", m_out->m_texts[0]);
}

TEST(LogTreeDeathTest, Misuse)
{
    const Log parent(RootNode(), "Death");
    // The message also gives the name's bytes in hex (61 2e 62 is "a.b"), which makes characters
    // visible that do not print, such as the tab in the next case.
    EXPECT_EXIT(Log(parent, "a.b"), testing::KilledBySignal(SIGTERM), "Bad log name 'a.b' \\(61 2e 62\\)");
    EXPECT_EXIT(Log(parent, "a\tb"), testing::KilledBySignal(SIGTERM), "Bad log name");
    EXPECT_EXIT(Log(parent, "\xc3\xa9"), testing::KilledBySignal(SIGTERM), "Bad log name");
    EXPECT_EXIT(Log(parent, ""), testing::KilledBySignal(SIGTERM), "!origName.empty\\(\\)");
    EXPECT_EXIT(RootNode().Active(0), testing::KilledBySignal(SIGTERM), "level > 0");
    // Calling the destructor directly ends the node but leaves its memory allocated, unlike
    // delete, so the following Add still finds the mark of a dead node.
    EXPECT_EXIT(
        {
            auto* dead = new Log(parent, "Dead");
            dead->~Log();
            dead->Add(g_info, "x");
        },
        testing::KilledBySignal(SIGTERM), "Log node\\(0x[0-9a-f]+\\) is dead");
    // Debug mode is switched on in the child process only. It turns the error record for remaining
    // children into a hard assertion.
    EXPECT_EXIT(
        {
            Instance().SetDebugMode(true);
            auto* p = new Log(parent, "Dbg");
            new Log(*p, "Kid");
            delete p;
        },
        testing::KilledBySignal(SIGTERM), "OxLog detached children, node R.Death.Dbg; 1 children");
    // A stream still referring to its node when the node dies.
    EXPECT_EXIT(
        {
            auto* node = new Log(parent, "Leak");
            const Stream kept = node->Output(g_info);
            delete node;
        },
        testing::KilledBySignal(SIGTERM), "~SafeRefServer 1 TYPE \\{N7OxLogV23Log4ImplE\\} NAME R.Death.Leak");
}

TEST_F(LogTree, StreamsReleaseTheirNode)
{
    // Streams and their copies give back their references, so the node may die after them.
    auto node = std::make_unique<Log>(RootNode(), "Released");
    {
        const Stream a = node->Output(g_info);
        // The copy refers to the node too, so all three streams have to be gone before the node
        // may die.
        const Stream b = a;
        const Stream other = node->Output(g_warning);
    }
    // Drops everything written so far, so that the node's "dtor" is the only text left to compare.
    m_out->m_texts.clear();
    node.reset();
    ASSERT_EQ(1u, m_out->m_texts.size());
    EXPECT_EQ(L"LogInfo|R.Released|dtor", m_out->m_texts[0]);
}
