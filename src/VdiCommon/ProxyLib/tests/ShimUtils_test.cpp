// The shim's own utilities, linked in directly: environment functions, the log file, time stamps and
// the release assertion.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ShimTestSupport.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "VdiCommon/ProxyLib/envutils.h"
#include "VdiCommon/ProxyLib/logger.h"
#include "VdiCommon/ProxyLib/rassert.h"

namespace
{
    using namespace ProxyLibTests;

    // Gathers the lines that the utilities hand to their log callback, so a test can compare them.
    struct ShimUtilsLogLines
    {
        std::vector<std::string> lines;
        // The callback holds a pointer to this object, so the object must outlive it and stay
        // where it is.
        Utils::LogCallback Callback()
        {
            return [this](const std::string& line) { lines.push_back(line); };
        }
    };

    // Splits at each colon and keeps empty elements: "/a:" gives "/a" and "", and an empty value
    // gives one empty element.
    std::vector<std::string> SplitColons(const std::string& value)
    {
        std::vector<std::string> elements;
        std::string::size_type start = 0;
        for (;;)
        {
            const auto end = value.find(':', start);
            // For the last element end is npos, and the length is then larger than what is left;
            // substr cuts it to the rest of the text.
            elements.push_back(value.substr(start, end - start));
            if (end == std::string::npos)
                return elements;
            start = end + 1;
        }
    }

    // Counts the elements that mean the current folder in a library path. An empty value counts as
    // 0, although SplitColons would return one element for it; "::" counts as 3.
    long EmptyElements(const std::string& value)
    {
        if (value.empty())
            return 0;
        const auto elements = SplitColons(value);
        return std::count(elements.begin(), elements.end(), std::string());
    }

    // One row: the value before, the paths to add, and the value that should come out.
    struct AppendCase
    {
        std::string current;
        std::vector<std::string> paths;
        std::string expected;
    };

    TEST(ShimEnvUtils, AppendPathsTable)
    {
        // "::" has three empty elements. The new path goes in before the last of them, and the
        // result "::/x:" still has three.
        const std::vector<AppendCase> cases = {
            {"", {"/x", "/y"}, "/x:/y"},          // no empty element for an empty value
            {"/a", {"/x", "/y"}, "/a:/x:/y"},
            {"/a:", {"/x", "/y"}, "/a:/x:/y:"},   // the value's own empty last element stays last
            {"a:b", {"/x", "/y"}, "a:b:/x:/y"},
            {"::", {"/x"}, "::/x:"},
            {"/a", {"/x", "/x"}, "/a:/x:/x"},     // no check for duplicates
            {"/a:/x", {"/x"}, "/a:/x:/x"},
            {"/a", {"", "/x"}, "/a:/x"},          // an empty path would add the current folder
            {"/a", {"/p:q", "/x"}, "/a:/x"},      // a colon would split the path in two
            {"", {""}, ""},
            {"/a", {""}, "/a"},
        };
        for (const AppendCase& c : cases)
        {
            SCOPED_TRACE("current '" + c.current + "', paths '" + Utils::Join(c.paths, ",") + "'");
            ShimUtilsLogLines log;
            const std::string result = Utils::AppendPathsSeparatedByColons(log.Callback(), c.current, c.paths);
            EXPECT_EQ(result, c.expected);
            // The rule behind the table: appending neither adds nor drops an empty element, since
            // each one makes the loader search the current folder.
            EXPECT_EQ(EmptyElements(result), EmptyElements(c.current));
            ASSERT_FALSE(log.lines.empty());
            // The result is logged last, after the lines for paths that were left out.
            EXPECT_EQ(log.lines.back(), "AppendPathsSeparatedByColons '" + c.expected + "'");
            // An empty callback is allowed; it switches the logging off and leaves the result as
            // it is.
            EXPECT_EQ(Utils::AppendPathsSeparatedByColons({}, c.current, c.paths), c.expected);
        }
    }

    TEST(ShimEnvUtils, AppendPathsLogsWhatItLeavesOut)
    {
        ShimUtilsLogLines log;
        // Both paths are unusable, but the list itself is not empty, so the value comes back
        // unchanged and no error is thrown.
        Utils::AppendPathsSeparatedByColons(log.Callback(), "/a", {"", "/p:q"});
        EXPECT_EQ(log.lines, (std::vector<std::string>{"AppendPathsSeparatedByColons skips ''",
                                                       "AppendPathsSeparatedByColons skips '/p:q'",
                                                       "AppendPathsSeparatedByColons '/a'"}));
    }

    // An empty list is an error of the caller and throws, unlike a list whose paths are all
    // skipped.
    TEST(ShimEnvUtils, AppendPathsRefusesAnEmptyList)
    {
        try
        {
            Utils::AppendPathsSeparatedByColons({}, "/a:b", {});
            // Reached only when nothing was thrown: it marks the test as failed and leaves it.
            FAIL() << "no error";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "AppendPathsSeparatedByColons wrong args, path '/a:b', paths ''");
        }
    }

    TEST(ShimEnvUtils, JoinPutsTheSeparatorBetweenItemsOnly)
    {
        EXPECT_EQ(Utils::Join({}, ","), "");
        EXPECT_EQ(Utils::Join({"a"}, ","), "a");
        // An empty item keeps its place between two separators; Join drops nothing.
        EXPECT_EQ(Utils::Join({"a", "", "c"}, ", "), "a, , c");
    }

    // Unset and empty both return an empty text, so the log line is what tells them apart. Each
    // block's EnvScope restores the variable before the next one starts.
    TEST(ShimEnvUtils, GetEnvVarLogsOnlyASetVariable)
    {
        const char* name = "OX_SHIM_TEST_VARIABLE";
        {
            EnvScope unset(name, std::nullopt);
            ShimUtilsLogLines log;
            EXPECT_EQ(Utils::GetEnvVar(log.Callback(), name), "");
            EXPECT_TRUE(log.lines.empty());
        }
        {
            EnvScope empty(name, std::string());
            ShimUtilsLogLines log;
            EXPECT_EQ(Utils::GetEnvVar(log.Callback(), name), "");
            EXPECT_EQ(log.lines, std::vector<std::string>{"GetEnvVar 'OX_SHIM_TEST_VARIABLE' : ''"});
        }
        {
            EnvScope set(name, std::string("v 1"));
            ShimUtilsLogLines log;
            EXPECT_EQ(Utils::GetEnvVar(log.Callback(), name), "v 1");
            EXPECT_EQ(log.lines, std::vector<std::string>{"GetEnvVar 'OX_SHIM_TEST_VARIABLE' : 'v 1'"});
            EXPECT_EQ(Utils::GetEnvVar({}, name), "v 1");
        }
    }

    TEST(ShimEnvUtils, SetEnvVarOverwritesOrFailsWithItsText)
    {
        const char* name = "OX_SHIM_TEST_VARIABLE";
        // SetEnvVar changes the real environment of the test process, so this scope supplies the
        // old value and also puts the state from before the test back.
        EnvScope restore(name, std::string("old"));
        ShimUtilsLogLines log;
        Utils::SetEnvVar(log.Callback(), name, "new");
        EXPECT_EQ(GetEnv(name), std::optional<std::string>("new"));
        EXPECT_EQ(log.lines, std::vector<std::string>{"SetEnvVar 'OX_SHIM_TEST_VARIABLE' : 'new'"});

        try
        {
            // setenv refuses a name with '=' in it, which makes the failure certain on each run.
            Utils::SetEnvVar(log.Callback(), "A=B", "v");
            FAIL() << "no error";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "SetEnv failed to set 'A=B' : 'v'");
        }
        // Still the one line from the first call: a failed set is reported by the exception and
        // not in the log.
        EXPECT_EQ(log.lines.size(), 1u);
    }

    TEST(ShimDateTime, FormatsTwoDigitFieldsAndMilliseconds)
    {
        std::tm local{};
        // tm_year counts from 1900 and tm_mon from zero, so month 2 is March and appears as "03".
        // The date runs year, month, day, and 7 milliseconds are filled up to "007".
        local.tm_year = 2024 - 1900;
        local.tm_mon = 2;
        local.tm_mday = 2;
        local.tm_hour = 9;
        local.tm_min = 5;
        local.tm_sec = 3;
        EXPECT_EQ(Utils::DateTimeHelper::Format(local, 7), "09:05:03.007 24/03/02");
        // The year 2009 checks that the two-digit year keeps its leading zero, and the other
        // fields are at the upper end of their ranges.
        local.tm_year = 2009 - 1900;
        local.tm_mon = 11;
        local.tm_mday = 31;
        local.tm_hour = 23;
        local.tm_min = 59;
        local.tm_sec = 59;
        EXPECT_EQ(Utils::DateTimeHelper::Format(local, 999), "23:59:59.999 09/12/31");
    }

    TEST(ShimDateTime, LocalTimeHasTheStampShape)
    {
        const std::string now = Utils::DateTimeHelper::GetLocalTime();
        // The stamp is 21 characters long: 12 for the time, a space and 8 for the date. The size
        // check rules out trailing text, which IsStampAt lets pass.
        EXPECT_TRUE(IsStampAt(now) && now.size() == 21) << now;
    }

    // The descriptor of the open file at the path, or -1.
    int OpenDescriptorOf(const fs::path& path)
    {
        // Each entry is a link named after a descriptor number that points to the open file, so
        // the matching link's name is the answer. A link that can't be read gives an empty path
        // and doesn't match.
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
        {
            boost::system::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == path)
                return std::stoi(entry.path().filename().string());
        }
        return -1;
    }

    bool IsCloseOnExec(int fd)
    {
        const int flags = ::fcntl(fd, F_GETFD);
        // fcntl returns -1 on failure, and -1 has all bits set, so the sign must be tested before
        // the flag.
        return flags >= 0 && (flags & FD_CLOEXEC) != 0;
    }

    TEST(ShimLogger, CreatesAPrivateCloseOnExecFileAndWritesStampedLines)
    {
        TestSupport::ScratchDir dir("shimlog");
        const fs::path path = dir.Path() / "proxy_lib.log";
        TakeSyslog();
        {
            // The logger lives in its own block, so that its destructor has closed the file by the
            // time the descriptor is looked for again.
            Utils::Logger logger(path.string());
            EXPECT_FALSE(logger.IsEmpty());
            logger.Add("first");
            logger.Add("second line");
            // Flushed at once: readable while the logger is open.
            EXPECT_EQ(LogMessages(path), (std::vector<std::string>{"first", "second line"}));

            struct stat info{};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            const int fd = OpenDescriptorOf(path);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(IsCloseOnExec(fd));
        }
        EXPECT_EQ(OpenDescriptorOf(path), -1);
        const auto records = TakeSyslog();
        // The system log gets the opening alone; the two lines added go to the file only.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, LOG_INFO);
        EXPECT_EQ(records[0].text, "Logger opened file: '" + path.string() + "'");
    }

    TEST(ShimLogger, EmptiesAnEarlierFileOfOursAndMakesItPrivate)
    {
        TestSupport::ScratchDir dir("shimlog");
        const fs::path path = dir.Path() / "proxy_lib.log";
        // The old text is longer than the new line, so a file written over without being emptied
        // would show a remainder. The mode is widened because the mode given to open applies just
        // to files it creates, and an existing one has to be tightened separately.
        TestSupport::WriteFile(path, "old content that is longer than the new\n");
        ::chmod(path.c_str(), 0644);
        {
            Utils::Logger logger(path.string());
            logger.Add("new");
        }
        EXPECT_EQ(LogMessages(path), std::vector<std::string>{"new"});
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }

    // Things planted where the log file should be: each is refused and left as it was; the logger
    // reports the failed open once and its first failed line once.
    TEST(ShimLogger, RefusesAnythingButARegularFileOfOurs)
    {
        // A name for the trace and a function that puts something at the log's path. It may also
        // make the file "other", whose fate is checked afterwards.
        struct Planted
        {
            const char* what;
            std::function<void(const fs::path& log, const fs::path& other)> plant;
        };
        const std::vector<Planted> cases = {
            {"symbolic link to a file", [](const fs::path& log, const fs::path& other) {
                 TestSupport::WriteFile(other, "precious\n");
                 fs::create_symlink(other, log);
             }},
            {"dangling symbolic link", [](const fs::path& log, const fs::path& other) {
                 // The target is not made. An open that follows the link and may create files
                 // would bring it into being.
                 fs::create_symlink(other, log);
             }},
            {"second name of a file (hard link)", [](const fs::path& log, const fs::path& other) {
                 TestSupport::WriteFile(other, "precious\n");
                 // A second name is a regular file of the same user, so neither its type nor its
                 // owner gives it away; its link count does.
                 fs::create_hard_link(other, log);
             }},
            {"named pipe without a reader", [](const fs::path& log, const fs::path&) {
                 // A blocking open for writing would wait for a reader, so a logger that did this
                 // would hang the test instead of failing it. The ASSERT leaves just this lambda,
                 // not the test.
                 ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
             }},
            {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
        };
        for (const Planted& c : cases)
        {
            SCOPED_TRACE(c.what);
            TestSupport::ScratchDir dir("shimlog");
            const fs::path log = dir.Path() / "proxy_lib.log";
            const fs::path other = dir.Path() / "other";
            c.plant(log, other);
            // Asked after planting and before the logger runs: true for the two cases that write
            // "other", false for the rest.
            const bool otherExisted = fs::exists(other);
            TakeSyslog();
            {
                Utils::Logger logger(log.string());
                EXPECT_TRUE(logger.IsEmpty());
                logger.Add("one");
                logger.Add("two");
            }
            const auto records = TakeSyslog();
            // One record for the failed open and one for the first line; the second Add must stay
            // silent.
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].priority, LOG_WARNING);
            EXPECT_EQ(records[0].text, "Logger cannot open file: '" + log.string() + "'");
            EXPECT_EQ(records[1].priority, LOG_WARNING);
            EXPECT_EQ(records[1].text, "Logger cannot write to file " + log.string());
            if (otherExisted)
            {
                EXPECT_EQ(ReadLines(other), std::vector<std::string>{"precious"});
            }
            else
            {
                EXPECT_FALSE(fs::exists(other)) << "a dangling link was followed";
            }
        }
    }

    TEST(ShimLogger, RefusesAFileOfAnotherUser)
    {
        // Giving a file to another user takes root's rights, so the test is skipped for ordinary
        // users.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs to hand a file to another user";
        TestSupport::ScratchDir dir("shimlog");
        const fs::path log = dir.Path() / "proxy_lib.log";
        TestSupport::WriteFile(log, "theirs\n");
        ::chmod(log.c_str(), 0666);
        // The file is open to all for writing by now, so it is the foreign owner that makes the
        // logger refuse it.
        ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
        {
            Utils::Logger logger(log.string());
            EXPECT_TRUE(logger.IsEmpty());
            logger.Add("one");
        }
        EXPECT_EQ(ReadLines(log), std::vector<std::string>{"theirs"});
        TakeSyslog();
    }

    TEST(ShimLogger, AFolderThatDoesNotExistGivesALoggerWithoutFile)
    {
        TestSupport::ScratchDir dir("shimlog");
        const fs::path log = dir.Path() / "missing" / "proxy_lib.log";
        TakeSyslog();
        Utils::Logger logger(log.string());
        EXPECT_TRUE(logger.IsEmpty());
        logger.Add("one");
        // Closing a logger that has no file must do no harm, and must not make it report the next
        // line again: the count below stays at two, one for the open and one for the first Add.
        logger.Close();
        logger.Add("two");
        EXPECT_EQ(TakeSyslog().size(), 2u);
        // The logger does not make the missing folder on its own.
        EXPECT_FALSE(fs::exists(log.parent_path()));
    }

    TEST(ShimReleaseAssert, ReportsAndThrowsInsteadOfEndingTheProcess)
    {
        TakeSyslog();
        // The capture has to start before the assertion writes, and it lasts until
        // GetCapturedStderr in the handler.
        testing::internal::CaptureStderr();
        try
        {
            SHIM_RELEASE_ASSERT(1 + 1 == 3);
            FAIL() << "no error";
        }
        catch (const std::runtime_error& error)
        {
            const std::string text = error.what();
            // The expected text holds the condition as written in the source and the path from
            // below "src". It stops before the line number, which is checked for digits alone so
            // that edits above don't break the test.
            const std::string expected = "Assert failed: '1 + 1 == 3' Source:\t\tVdiCommon/ProxyLib/tests/"
                                         "ShimUtils_test.cpp, line ";
            EXPECT_EQ(text.substr(0, expected.size()), expected);
            // The min keeps substr within the text: a message shorter than expected gives an empty
            // line number and a failed check, not an out_of_range exception.
            const std::string line = text.substr(std::min(text.size(), expected.size()));
            EXPECT_TRUE(!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) << text;
            // The same text goes three ways and differs in its ending: none in the exception, two
            // line breaks on the error stream, one in the system log.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), text + "\n\n");
            const auto records = TakeSyslog();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].priority, LOG_ERR);
            EXPECT_EQ(records[0].text, text + "\n");
        }
        // A condition that holds must pass without an exception; one thrown here is outside the
        // try block and would fail the test.
        SHIM_RELEASE_ASSERT(1 + 1 == 2);
    }

    TEST(ShimReleaseAssert, SourcePathStartsAfterTheLastSrcFolder)
    {
        // The path has two "src" folders and the cut comes after the second, so "a/src/" goes too.
        // A path without such a folder is returned whole.
        EXPECT_EQ(Utils::ErrorHandle::SourcePath("/work/src/a/src/VdiCommon/x.cpp"), "VdiCommon/x.cpp");
        EXPECT_EQ(Utils::ErrorHandle::SourcePath("x.cpp"), "x.cpp");
    }
}  // namespace
