/*
 * Follows records from nodes, streams and the root through the list of directions to the outputs,
 * and checks their order, nesting, failures and headers. The directions and levels are state of
 * the whole process, so the fixture resets them before each test and replaces the outputs
 * afterwards. Changing the directions and creating a node are themselves logged, which is why
 * tests empty the collected texts between their setup and the record they examine. Misuse and
 * silencing run in child processes, so their effects do not reach the other tests.
 */
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <QString>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"

using namespace OxLogV2;
using OxLogV2Test::LineFormatter;
using OxLogV2Test::TextCollector;

namespace
{
    // Writes into a shared journal, so that the order across outputs shows.
    class JournalOutput : public IOutputDevice
    {
    public:
        // The journal is referenced, not owned, so no record may be delivered here once the test's
        // vector is gone.
        JournalOutput(std::vector<std::wstring>& journal, const std::wstring& name) : m_journal(journal), m_name(name) {}
        void Write(const std::wstring& text) override { m_journal.push_back(m_name + L":" + text); }

    private:
        std::vector<std::wstring>& m_journal;
        std::wstring m_name;
    };

    // Writes a record of its own for each of the first `budget` texts it receives.
    class EchoOutput : public TextCollector
    {
    public:
        // The node is only referenced. A budget of 0 makes this a plain collector, which lets a
        // test install it without provoking echoes.
        EchoOutput(const Log& node, int budget) : m_node(node), m_budget(budget) {}
        void Reset(int budget)
        {
            m_texts.clear();
            m_budget = budget;
        }
        void Write(const std::wstring& text) override
        {
            TextCollector::Write(text);
            if (m_budget > 0)
            {
                // The budget drops before the record is made, so the message carries the remaining
                // count: a budget of 2 yields "echo 1" and then "echo 0".
                --m_budget;
                m_node.Add(g_info, "echo {}", m_budget);
            }
        }

    private:
        const Log& m_node;
        int m_budget;
    };

    // Fails once, on the first text after m_throw is set. The text is collected before the
    // exception, so the failed record still shows up in m_texts.
    class ThrowingOutput : public TextCollector
    {
    public:
        void Write(const std::wstring& text) override
        {
            TextCollector::Write(text);
            if (m_throw)
            {
                // Cleared before anything else is logged or thrown, so that only this one write
                // fails and later records get through.
                m_throw = false;
                // Leaves a record pending at the moment the exception leaves the delivery, so a
                // test can see what becomes of it.
                RootNode().Add(g_info, "queued before the failure");
                throw std::runtime_error("disk gone");
            }
        }
        bool m_throw = false;
    };

    // Replaces the whole list within a single change, so the outputs get one switch record and not
    // one for each direction.
    void Install(const std::vector<LogDirections::Direction>& dirs)
    {
        Instance().ChangeDirections([&dirs](LogDirections& list) {
            list.Clear();
            for (const auto& dir : dirs)
            {
                list.Add(dir);
            }
        });
    }
}  // namespace

class LogRouting : public testing::Test
{
protected:
    void SetUp() override
    {
        OxLogV2::DeleteDefaultTmpFile();
        // Levels outlast a test: the stream test, for one, ends with "R = 0" in force, which would
        // mute the nodes of whichever test runs next.
        ASSERT_TRUE(Instance().SetLogLevels(""));
    }
    // The test's outputs refer to the test's locals.
    void TearDown() override { OxLogV2Test::CaptureAll(false); }
};

TEST_F(LogRouting, DirectionsInListOrder)
{
    // Declared before the node and thus destroyed after it, because the node's "dtor" record is
    // still delivered to both outputs.
    std::vector<std::wstring> journal;
    Install({{"A", boost::make_shared<LineFormatter>(), boost::make_shared<JournalOutput>(journal, L"A")},
             {"B", boost::make_shared<LineFormatter>(), boost::make_shared<JournalOutput>(journal, L"B")}});
    journal.clear();
    const Log node(RootNode(), "Order");
    // Drops the "ctor" record that creating the node has just sent to both outputs.
    journal.clear();
    node.Add(g_info, "one");
    node.Add(g_warning, "two");
    // Record by record, not output by output: both A and B get "one" before either gets "two".
    const std::vector<std::wstring> expected = {L"A:Info|R.Order|one", L"B:Info|R.Order|one",
                                                L"A:Warning|R.Order|two", L"B:Warning|R.Order|two"};
    EXPECT_EQ(expected, journal);
}

TEST_F(LogRouting, RecordsWrittenDuringDeliveryFollowTheCurrentOne)
{
    const Log node(RootNode(), "Echo");
    // With a budget of 0 the switch record written by Install is not answered.
    const auto echo = boost::make_shared<EchoOutput>(node, 0);
    const auto second = boost::make_shared<TextCollector>();
    Install({{"echo", boost::make_shared<LineFormatter>(), echo}, {"second", boost::make_shared<LineFormatter>(), second}});
    echo->m_texts.clear();
    second->m_texts.clear();

    echo->Reset(2);
    node.Add(g_info, "first");
    // The answers wait until the current record has reached all outputs. Were they delivered at
    // once from inside Write, the second collector would get "echo 0" first and "first" last.
    const std::vector<std::wstring> expected = {L"Info|R.Echo|first", L"Info|R.Echo|echo 1 [OxLog recursive call]",
                                                L"Info|R.Echo|echo 0 [OxLog recursive call]"};
    EXPECT_EQ(expected, echo->m_texts);
    EXPECT_EQ(expected, second->m_texts);

    // Thirty-two pending records in one call complete.
    echo->Reset(32);
    node.Add(g_info, "many");
    // 33 is the original record plus 32 answers; the last answer is made when the budget has
    // reached 0. The budget is then used up, so the node's own "dtor" record at the end of the
    // test is not answered through the dying node.
    EXPECT_EQ(33u, echo->m_texts.size());
    EXPECT_EQ(L"Info|R.Echo|echo 0 [OxLog recursive call]", echo->m_texts.back());
}

TEST_F(LogRouting, FailingOutputDoesNotBlockLaterRecords)
{
    const auto failing = boost::make_shared<ThrowingOutput>();
    Install({{"fail", boost::make_shared<LineFormatter>(), failing}});
    failing->m_texts.clear();
    // Set only after Install, whose switch record would otherwise use up the single failure.
    failing->m_throw = true;
    // An exception from an output travels out of Add to the code that logged.
    EXPECT_THROW(RootNode().Add(g_info, "boom"), std::runtime_error);
    RootNode().Add(g_info, "after");
    // Two texts, not three: "boom" was collected before the throw, while "queued before the
    // failure" was dropped with the failed delivery and does not turn up ahead of "after".
    ASSERT_EQ(2u, failing->m_texts.size());
    EXPECT_EQ(L"Info|R|boom", failing->m_texts[0]);
    EXPECT_EQ(L"Info|R|after", failing->m_texts[1]);
}

TEST_F(LogRouting, NodeWhoseCreationRecordFailsIsNotLeftInTheTree)
{
    const Log parent(RootNode(), "Fails");
    const auto failing = boost::make_shared<ThrowingOutput>();
    Install({{"fail", boost::make_shared<LineFormatter>(), failing}});
    failing->m_throw = true;
    // The output fails on the record that the constructor itself writes, so the exception leaves
    // the constructor and no Log object comes into being.
    EXPECT_THROW(Log(parent, "Child"), std::runtime_error);
    // The name is free again: the parent kept nothing of the failed node.
    const Log again(parent, "Child");
    EXPECT_EQ("R.Fails.Child", again.FullName());
    // A leftover node would show here as a second child, and the new one would have been renamed
    // to something like "Child_err-0".
    EXPECT_EQ("R.Fails              = 32]\nR.Fails.Child        = 32]", parent.ListTree(false));
}

TEST_F(LogRouting, ChangeDirectionsWritesHeadersToNewOutputsOnly)
{
    const auto out = boost::make_shared<TextCollector>();
    Install({{"one", boost::make_shared<LineFormatter>(L"HEADER"), out}});
    ASSERT_GE(out->m_texts.size(), 2u);
    EXPECT_EQ(L"HEADER", out->m_texts[0]);
    // A find result of 0 means that the text starts with this part. The header comes first, then
    // the switch record with the lists before and after the change.
    EXPECT_EQ(0u, out->m_texts[1].find(L"LogInfo|R|Log directins switch\nbefore:\n"));
    EXPECT_NE(std::wstring::npos,
              out->m_texts[1].find(L"after:\nid 'one'; formatter LineFormatter; device TextCollector"));

    // The same output under a new id and formatter: no header.
    out->m_texts.clear();
    // What counts as new is the output object, not its id or formatter, so "OTHER" is not written
    // and the switch record is the only text.
    Install({{"renamed", boost::make_shared<LineFormatter>(L"OTHER"), out}});
    ASSERT_EQ(1u, out->m_texts.size());
    EXPECT_EQ(0u, out->m_texts[0].find(L"LogInfo|R|Log directins switch"));

    // An empty header is not written.
    const auto fresh = boost::make_shared<TextCollector>();
    Install({{"fresh", boost::make_shared<LineFormatter>(), fresh}});
    ASSERT_EQ(1u, fresh->m_texts.size());
}

TEST_F(LogRouting, DirectionListEditing)
{
    // A list of its own, not the root's, so editing it changes no output and needs no
    // ChangeDirections.
    LogDirections dirs;
    const auto fmt = boost::make_shared<LineFormatter>();
    dirs.Add("a", fmt, boost::make_shared<TextCollector>());
    dirs.Add("b", fmt, boost::make_shared<TextCollector>());
    dirs.Add("c", fmt, boost::make_shared<TextCollector>());
    EXPECT_FALSE(dirs.Remove("x"));
    EXPECT_EQ(3u, dirs.Size());
    EXPECT_TRUE(dirs.Remove("b"));
    ASSERT_EQ(2u, dirs.Size());
    EXPECT_EQ("a", dirs.List()[0].m_id);
    // Removing "b" closes the gap and keeps the order: "c" moves from index 2 to index 1.
    EXPECT_EQ("c", dirs.List()[1].m_id);
    EXPECT_EQ(nullptr, dirs.Find("b"));
    EXPECT_EQ(L"id 'a'; formatter LineFormatter; device TextCollector\n"
              L"id 'c'; formatter LineFormatter; device TextCollector",
              dirs.Info());
    dirs.Clear();
    EXPECT_TRUE(dirs.Empty());
}

// Each EXPECT_EXIT statement runs in a child, so a failed Add leaves this process's list as it
// was. In the last case the switch record written by Install is already answered, so the loop
// needs no further call; a budget of 1000 exceeds what one delivery allows, whereas 32 answers
// pass.
TEST(LogRoutingDeathTest, Misuse)
{
    LogDirections dirs;
    const auto fmt = boost::make_shared<LineFormatter>();
    const auto out = boost::make_shared<TextCollector>();
    EXPECT_EXIT(dirs.Add("", fmt, out), testing::KilledBySignal(SIGTERM), "dir.Valid\\(\\)");
    EXPECT_EXIT(dirs.Add("x", nullptr, out), testing::KilledBySignal(SIGTERM), "dir.Valid\\(\\)");
    // Added in this process, outside a death test, so that the next child starts with "x" already
    // in the list.
    dirs.Add("x", fmt, out);
    EXPECT_EXIT(dirs.Add("x", fmt, out), testing::KilledBySignal(SIGTERM), "Dublicate direction: x");
    // An empty function is refused by an assertion on fn.
    EXPECT_EXIT(Instance().ChangeDirections(LogRoot::ChangeFn()), testing::KilledBySignal(SIGTERM), "fn");

    // An output that answers every record with a record of its own.
    EXPECT_EXIT(
        {
            const Log node(RootNode(), "Loop");
            Install({{"echo", boost::make_shared<LineFormatter>(), boost::make_shared<EchoOutput>(node, 1000)}});
        },
        testing::KilledBySignal(SIGTERM), "maxCounter > 0");
}

// A library's host process ends: from SilenceForGood on no record is made by any road (a node, a
// stream, the root's own records, another thread) and no output is called. It cannot be undone: in
// a child.
TEST(LogRoutingDeathTest, SilencedForGoodNothingReachesAnOutputAnyMore)
{
    // In this style the child starts the test program anew instead of going on from a bare fork,
    // which suits a body that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The verdict travels in the exit code. It is 0 only if something was captured before the
    // silence, which proves that the capture worked, and the count has not moved since. The early
    // stream covers a body opened before the silence whose end, at reset, would normally write its
    // record.
    EXPECT_EXIT(
        {
            const auto out = OxLogV2Test::CaptureAll();
            const Log node(RootNode(), "Silenced");
            node.Add(g_error, "before");
            auto early = std::make_unique<Stream>(node.Output(g_error));
            const std::size_t before = out->m_texts.size();
            SilenceForGood();
            node.Add(g_error, "after {}", 1);
            node.Add(g_error, L"after");
            node.Output(g_error) << "a stream";
            *early << "a stream opened before";
            early.reset();
            std::thread([&node]() { node.Add(g_error, "another thread"); }).join();
            Instance().RootPutRecord(g_error, L"the root's own");
            std::_Exit(before > 0 && out->m_texts.size() == before && SilencedForGood() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LogRouting, TraceOnceTable)
{
    const RUV::CppLocation location("src/a.cpp", "void f()", 12);
    EXPECT_TRUE(Instance().CheckTraceOnce(location, RootNode()));
    EXPECT_FALSE(Instance().CheckTraceOnce(location, RootNode()));
    EXPECT_FALSE(Instance().CheckTraceOnce(location, RootNode()));
    // The table counts refused calls too: one call that returned true and two that returned false
    // make 3.
    EXPECT_NE(std::wstring::npos, Instance().TraceOnceInfo().find(L"src/a.cpp:12 in void f() = 3"));

    const auto out = OxLogV2Test::CaptureAll();
    const RUV::CppLocation empty(nullptr, nullptr, 0);
    EXPECT_FALSE(Instance().CheckTraceOnce(empty, RootNode()));
    EXPECT_FALSE(Instance().CheckTraceOnce(empty, RootNode()));
    // Both calls with an empty location are refused, but only one error record is written for the
    // two.
    ASSERT_EQ(1u, out->m_texts.size());
    EXPECT_EQ(L"LogError|R|Empty location for 'trace once', stack:\n", out->m_texts[0]);

    const std::wstring full = Instance().FullInfo();
    EXPECT_EQ(0u, full.find(L"* Directions *\nid 'capture'"));
    EXPECT_NE(std::wstring::npos, full.find(L"\n* TraceOnce *\n"));
    EXPECT_NE(std::wstring::npos, full.find(L"\n* Nodes *\nR "));
}

TEST_F(LogRouting, StreamsWriteOneRecordWhenTheLastCopyDies)
{
    const auto out = OxLogV2Test::CaptureAll();
    Log node(RootNode(), "Streams");
    out->m_texts.clear();

    // The temporary stream dies at the end of this statement, and only then are the four pieces
    // written, as one record.
    node.Output(g_info) << "a " << std::string("b ") << QString("c ") << boost::wformat(L"%1%") % 42;
    ASSERT_EQ(1u, out->m_texts.size());
    EXPECT_EQ(L"Info|R.Streams|a b c 42", out->m_texts[0]);

    std::vector<Stream> keep;
    {
        Stream s = node.Output(g_warning);
        s << "kept";
        // The copy shares the body with s, so the end of s writes nothing yet and the count stays
        // at 1.
        keep.push_back(s);
    }
    EXPECT_EQ(1u, out->m_texts.size());
    // Destroys the last copy, which is what writes "kept".
    keep.clear();
    ASSERT_EQ(2u, out->m_texts.size());
    EXPECT_EQ(L"Warning|R.Streams|kept", out->m_texts[1]);

    // Level 2 gives the mask 0x3, and Info is level 7, so the stream below gets no body and what
    // is put into it is discarded.
    node.SetLevel(LevelToMask(2), false);
    out->m_texts.clear();
    {
        Stream s = node.Output(g_info);
        EXPECT_FALSE(s.HasBody());
        s << "dropped";
    }
    EXPECT_TRUE(out->m_texts.empty());

    // Root records ignore every mask.
    ASSERT_TRUE(Instance().SetLogLevels("R = 0"));
    out->m_texts.clear();
    Instance().RootPutRecord(g_logTrace, L"always");
    ASSERT_EQ(1u, out->m_texts.size());
    EXPECT_EQ(L"LogTrace|R|always", out->m_texts[0]);
}
