/*
 * Checks what a log call turns into on its way from a node to an output: the formatted text, the
 * tag, the path and the fields of the record. The fixture resets the levels, sends all output to a
 * collector in memory and makes one node; most checks then compare the last collected line with
 * Prefix plus the expected message. Making a node or changing its level can log records as well,
 * so the collected texts are cleared after such steps wherever a test counts records. Lazy child
 * nodes, the tracer and null texts are covered on top of the same calls.
 */
#include <csignal>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/LazyLog.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/LogTracer.h"
#include "OxLogV2/tests/LogTestCapture.h"

using namespace OxLogV2;

namespace
{
    // The narrow operator writes S and the wide one W, so the result shows which stream a format
    // string used: "S(7)" from a narrow one, "W(8)" from a wide one.
    struct Streamable
    {
        int value;
    };
    std::ostream& operator<<(std::ostream& os, const Streamable& s) { return os << "S(" << s.value << ")"; }
    std::wostream& operator<<(std::wostream& os, const Streamable& s) { return os << L"W(" << s.value << L")"; }

    // Keeps the last record whole.
    class RecordKeeper : public OxLogV2Test::TextCollector
    {
    };

    class LastRecordFormatter : public OxLogV2Test::LineFormatter
    {
    public:
        std::wstring Format(const LogRecord& record) const override
        {
            // The record is copied because the test reads it after the log call is over. Format is
            // const, hence the mutable member.
            m_last.reset(new LogRecord(record));
            return LineFormatter::Format(record);
        }
        mutable std::unique_ptr<LogRecord> m_last;
    };
}  // namespace

class LogEmit : public testing::Test
{
protected:
    void SetUp() override
    {
        // Levels belong to the shared log root, so settings left by an earlier test are reset
        // before the node is made.
        ASSERT_TRUE(Instance().SetLogLevels(""));
        m_out = OxLogV2Test::CaptureAll();
        m_node.reset(new Log(RootNode(), "Emit", true));
        m_out->m_texts.clear();
    }
    void TearDown() override { m_node.reset(); }

    // The placeholder keeps back() off an empty list, and a missing record then shows up as a
    // plain mismatch.
    std::wstring Last() const { return m_out->m_texts.empty() ? L"<none>" : m_out->m_texts.back(); }
    std::wstring Prefix(const char* tag) const
    {
        const std::string p = std::string(tag) + "|" + m_node->FullName() + "|";
        // Widens char by char, which is right as long as the tag and the path are ASCII.
        return std::wstring(p.begin(), p.end());
    }

    boost::shared_ptr<OxLogV2Test::TextCollector> m_out;
    std::unique_ptr<Log> m_node;
};

TEST_F(LogEmit, TextsAndFormats)
{
    const Log& n = *m_node;
    // Without arguments the text is not treated as a format string, so braces pass through.
    n.Add(g_info, "braces {} stay");
    EXPECT_EQ(Prefix("Info") + L"braces {} stay", Last());
    n.Add(g_info, L"wide {} too");
    EXPECT_EQ(Prefix("Info") + L"wide {} too", Last());
    // Surplus arguments are ignored and are no format error.
    n.Add(g_info, "{}", 1, 2);
    EXPECT_EQ(Prefix("Info") + L"1", Last());
    n.Add(g_info, "{} {} {} {} {} {} {}", -3, 4u, 5L, 6UL, true, 1.5, "c");
    EXPECT_EQ(Prefix("Info") + L"-3 4 5 6 true 1.5 c", Last());
    n.Add(g_info, "{} {} {}", std::string("s"), std::string_view("v"), Streamable{7});
    EXPECT_EQ(Prefix("Info") + L"s v S(7)", Last());
    // A narrow argument in a wide format is widened byte by byte: 0xE9 becomes U+00E9 and is not
    // read as UTF-8.
    n.Add(g_info, L"{} {} {} {}", std::string("n\xe9"), std::wstring(L"w"), L"p", Streamable{8});
    EXPECT_EQ(Prefix("Info") + std::wstring(L"n\u00e9 w p W(8)"), Last());
    n.Add(g_info, "{:>4}|{{}}", 7);
    EXPECT_EQ(Prefix("Info") + L"   7|{}", Last());
    n.Put("put {}", g_warning);
    EXPECT_EQ(Prefix("Warning") + L"put {}", Last());
}

TEST_F(LogEmit, FormatFailureIsLoggedInstead)
{
    const Log& n = *m_node;
    // Two placeholders with one argument: the LogError record replaces the Info record, so exactly
    // one text arrives. It quotes the format string and the number of arguments given.
    n.Add(g_info, "{} and {}", 1);
    ASSERT_EQ(1u, m_out->m_texts.size());
    EXPECT_EQ(Prefix("LogError") + L"Unable to format string '{} and {}' for 1 args", Last());
    n.Add(g_info, L"{:d}", L"text");
    EXPECT_EQ(Prefix("LogError") + L"Unable to format string '{:d}' for 1 args", Last());
    n.Add(g_info, "{", 1, 2);
    EXPECT_EQ(Prefix("LogError") + L"Unable to format string '{' for 2 args", Last());

    // Nothing when the node admits the tag but not LogError, or not the tag at all.
    m_out->m_texts.clear();
    // Under this mask g_error is the tag that is admitted while LogError is not, and g_info is the
    // tag that is not admitted at all.
    m_node->SetLevel(LevelToMask(2), false);
    m_out->m_texts.clear();
    n.Add(g_error, "{} {}", 1);
    n.Add(g_info, "{} {}", 1);
    EXPECT_TRUE(m_out->m_texts.empty());
}

TEST_F(LogEmit, RecordFields)
{
    // The test keeps its own pointer to the formatter so that it can read the stored record after
    // the direction has used it.
    const auto fmt = boost::make_shared<LastRecordFormatter>();
    Instance().ChangeDirections([&fmt](LogDirections& dirs) {
        dirs.Clear();
        dirs.Add("last", fmt, boost::make_shared<OxLogV2Test::TextCollector>());
    });
    m_node->Add(g_warning, "x");
    ASSERT_TRUE(fmt->m_last);
    EXPECT_EQ(5, fmt->m_last->m_level);
    EXPECT_EQ("Warning", fmt->m_last->m_tag);
    EXPECT_EQ(m_node->FullName(), fmt->m_last->m_path);
    EXPECT_EQ("main", fmt->m_last->m_threadName);
    EXPECT_FALSE(fmt->m_last->m_time.is_special());

    // join() comes before the checks, so the other thread has finished storing its record. That
    // thread was given no name, and its record carries an empty one.
    std::thread([this]() { m_node->Add(g_warning, "y"); }).join();
    EXPECT_EQ("", fmt->m_last->m_threadName);
    EXPECT_EQ(L"y", fmt->m_last->m_message);
}

TEST_F(LogEmit, LazyNodeCreatesItsChildOnFirstUse)
{
    m_node->SetLevel(LevelToMask(5), false);
    m_out->m_texts.clear();
    // The false argument puts off making the child. A call without a tag goes out as Info, which
    // the parent's mask for level 5 does not admit, so the first call makes no child and logs
    // nothing.
    const OxLazyLog lazy(*m_node, "Lazy", false, 7);
    EXPECT_EQ(nullptr, lazy.Child());
    lazy("dropped {}", 1);
    EXPECT_EQ(nullptr, lazy.Child());
    EXPECT_TRUE(m_out->m_texts.empty());

    // A tag's level decides creation; the child inherits the parent's mask.
    lazy(g_warning, "created {}", 2);
    ASSERT_NE(nullptr, lazy.Child());
    // The last character of the prefix, "|", is cut off so that ".Lazy" can be joined to the
    // parent's path.
    EXPECT_EQ(Prefix("Warning").substr(0, Prefix("Warning").size() - 1) + L".Lazy|created 2", Last());

    // The child already exists with the mask it took over at creation, so the new mask has to be
    // passed down to it; that is what true asks for here.
    m_node->SetLevel(LevelToMask(7), true);
    lazy("plain {}", 3);
    EXPECT_NE(std::wstring::npos, Last().find(L"Info|"));
    lazy(std::cref(g_info), L"wide");
    EXPECT_NE(std::wstring::npos, Last().find(L".Lazy|wide"));

    // With true the child is made in the constructor, before any call.
    const OxLazyLog eager(*m_node, "Eager", true, 7);
    EXPECT_NE(nullptr, eager.Child());
}

TEST_F(LogEmit, LazyNodeConcurrentFirstUseCreatesOneChild)
{
    m_node->SetLevel(LevelToMask(7), false);
    const OxLazyLog late(*m_node, "Late", false, 8);
    ASSERT_EQ(nullptr, late.Child());
    // Raised after the assert, so the first call from one of the threads is what creates the
    // child. This mask also lets the child's "ctor(" record through, by which creations are
    // counted.
    m_node->SetLevel(LevelToMask(8), false);
    m_out->m_texts.clear();

    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
    {
        // i is captured by value because the loop goes on changing it; late may be captured by
        // reference because the threads are joined before it goes out of scope.
        threads.emplace_back([&late, i]() { late("from {}", i); });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    // One construction record, no name conflict, every call emitted through the one child.
    size_t ctors = 0;
    size_t emitted = 0;
    for (const std::wstring& text : m_out->m_texts)
    {
        EXPECT_EQ(std::wstring::npos, text.find(L"_err")) << text;
        ctors += text.find(L".Late|ctor(") != std::wstring::npos ? 1 : 0;
        emitted += text.find(L".Late|from ") != std::wstring::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, ctors);
    EXPECT_EQ(8u, emitted);
}

TEST_F(LogEmit, TracerLocationsAndOnce)
{
    struct Case
    {
        const char* file;
        const char* text;
    };
    // Every "../" is cut out as text, with either slash, and the path is not resolved:
    // "src/../b/./a.cpp" keeps "src" and "./", where resolving it would give "b/a.cpp".
    const Case cases[] = {
        {"../../src/a.cpp", "@\"src/a.cpp:3 in f\""},
        {"..\\..\\src\\a.cpp", "@\"src\\a.cpp:3 in f\""},
        {"src/../b/./a.cpp", "@\"src/b/./a.cpp:3 in f\""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.text, Tracer::LocationToStr(RUV::CppLocation(c.file, "f", 3))) << c.file;
    }
    EXPECT_EQ("@\"\"", Tracer::LocationToStr(RUV::CppLocation(nullptr, nullptr, 0)));

    const RUV::CppLocation once("trace_once.cpp", "g", 1);
    m_node->SetLevel(LevelToMask(4), false);
    m_out->m_texts.clear();
    // The form that takes the text at once does not use up the location while the node is
    // inactive, so "first" still gets through below and "second" is the one dropped.
    Tracer::Trace(once, true, *m_node, g_info, "inactive");
    EXPECT_TRUE(m_out->m_texts.empty());
    m_node->SetLevel(LevelToMask(7), false);
    m_out->m_texts.clear();
    Tracer::Trace(once, true, *m_node, g_info, "first");
    Tracer::Trace(once, true, *m_node, g_info, "second");
    ASSERT_EQ(1u, m_out->m_texts.size());
    EXPECT_EQ(Prefix("Info") + L"@\"trace_once.cpp:1 in g\" first", Last());
    // With once set to false a location that is already used up logs again.
    Tracer::Trace(once, false, *m_node, g_info, "always");
    EXPECT_EQ(2u, m_out->m_texts.size());

    // The stream form uses up the location even on an inactive node.
    const RUV::CppLocation streamOnce("trace_stream.cpp", "h", 2);
    m_node->SetLevel(LevelToMask(4), false);
    Tracer::Trace(streamOnce, true, *m_node, g_info) << "lost";
    m_node->SetLevel(LevelToMask(7), false);
    m_out->m_texts.clear();
    Tracer::Trace(streamOnce, true, *m_node, g_info) << "never";
    EXPECT_TRUE(m_out->m_texts.empty());
    Tracer::Trace(streamOnce, false, *m_node, g_info) << "text";
    EXPECT_EQ(Prefix("Info") + L"@\"trace_stream.cpp:2 in h\" text", Last());

    m_node->SetLevel(LevelToMask(8), false);
    m_out->m_texts.clear();
    {
        // The constructor logs "scope>" and the destructor "scope<", so the block must end before
        // the second text is checked.
        ScopeTracer scope(*m_node, RUV::CppLocation("s.cpp", "k", 9));
        EXPECT_EQ(Prefix("LogTrace") + L"scope> @\"s.cpp:9 in k\"", Last());
    }
    EXPECT_EQ(Prefix("LogTrace") + L"scope< @\"s.cpp:9 in k\"", Last());
}

// EXPECT_EXIT runs its statement in a child process and matches the pattern against that process's
// stderr. The condition text differs between Add, Put and Trace, so each pattern shows that the
// call was stopped by its own check.
TEST(LogEmitDeathTest, NullTexts)
{
    const Log node(RootNode(), "Null");
    EXPECT_EXIT(node.Add(g_info, static_cast<const char*>(nullptr)), testing::KilledBySignal(SIGTERM), "pMsg != nullptr");
    EXPECT_EXIT(node.Add(g_info, static_cast<const char*>(nullptr), 1), testing::KilledBySignal(SIGTERM),
                "pMsg != nullptr");
    EXPECT_EXIT(node.Put(nullptr, g_info), testing::KilledBySignal(SIGTERM), "pData != 0");
    EXPECT_EXIT(Tracer::Trace(RUV_LOCATION, false, node, g_info, nullptr), testing::KilledBySignal(SIGTERM),
                "pMsg != 0");
}
