/*
 * Checks the text of a captured stack trace and, separately, the demangling of single trace lines.
 * A recursive function takes the trace at its deepest call and hands the text back up, so the test
 * decides how many frames there are. The demangler is tested from a table of input and expected
 * output.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Platform/PlatformStackTrace.h"

namespace
{
    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }

    __attribute__((noinline)) std::string Deep(int depth)
    {
        if (depth == 0)
        {
            // This text must be replaced: if it stayed in front, the first line would not start
            // with "0 " and the numbering check would fail.
            std::string trace = "stale";
            Platform::GetStackTrace(trace);
            return trace;
        }
        std::string result = Deep(depth - 1);
        // Keeps the recursion from becoming a loop.
        asm volatile("" : : "r"(&result) : "memory");
        return result;
    }
}  // namespace

TEST(StackTrace, NumberedLinesAtMost32)
{
    const std::string shallow = Deep(0);
    ASSERT_FALSE(shallow.empty());
    EXPECT_EQ(shallow.back(), '\n');

    // Depths 60 down to 0 put 61 calls of Deep on the stack, so the trace has to be cut to give
    // exactly 32 lines.
    const std::vector<std::string> lines = Lines(Deep(60));
    ASSERT_EQ(lines.size(), 32u);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i].rfind(std::to_string(i) + " ", 0), 0u) << lines[i];
    }
}

TEST(StackTrace, Demangle)
{
    struct Case
    {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"_ZN5Utils9ByteArray5ClearEv", "Utils::ByteArray::Clear()"},
        {"3   libfoo.dylib   0x0000000100001234 _ZN5iCore9MsgThread3runEv + 52", "iCore::MsgThread::run()"},
        {"./prog(_ZN5iCore9MsgThread3runEv+0x1d) [0x55d0c0de]", "./prog(_ZN5iCore9MsgThread3runEv+0x1d) [0x55d0c0de]"},
        {"3   libfoo.dylib   0x0000000100001234 main + 52", "main"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Platform::detail::demangle(c.line), c.expected);
    }
}
