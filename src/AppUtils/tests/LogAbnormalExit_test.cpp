/*
 * Checks what an abnormal exit leaves in a text file beside the executable, and when that file
 * must stay untouched. The fixture moves the executable name into a death-test folder, where a
 * debug.mode file turns recording on. Three tests end a child process by a failed assertion or a
 * normal exit, and the parent then inspects the file in the shared folder. The last test hands
 * exit notices to the recorder in its own process, so it can look at the file and at standard
 * error after each one.
 */
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/LogAbnormalExit.h"
#include "Platform/PlatformExit.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/AppConfigScope.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"

namespace
{
    namespace fs = boost::filesystem;

    const char* const c_abnormalExitFile = "last_abnormal_exit.txt";
    const std::string c_utf8Bom = "\xEF\xBB\xBF";

    // The folder of the executable's record, with debug.mode in it or not; shared with the
    // death-test children, which check and write there.
    class AbnormalExitTest : public testing::Test
    {
    protected:
        AbnormalExitTest() : m_dir("abnexit"), m_exe(TestSupport::StandInExe(m_dir.Path() / "host")) {}

        void SetDebugMode(bool on) const
        {
            if (on)
            {
                TestSupport::WriteFile(m_dir.Path() / "debug.mode", "");
            }
            else
            {
                // Removing a file that is not there is no error, so switching off needs no earlier
                // switching on.
                fs::remove(m_dir.Path() / "debug.mode");
            }
            // The debug-mode answer is cached, so the reset must follow the file change; otherwise
            // an answer from before it could still be used.
            AppUtils::detail::ResetDebugModeCache();
        }

        fs::path Record() const { return m_dir.Path() / c_abnormalExitFile; }

        TestSupport::DeathTestDir m_dir;
        TestSupport::ExeNameScope m_exe;
        TestSupport::DebugModeScope m_debugMode;
    };

    // Never destroyed, as its users keep it.
    void InstallAbnormalExitRecord()
    {
        // The function-local static makes one object per process however often this is called, and
        // since the pointer is not deleted, no destructor runs at exit.
        static AppUtils::LogAbnormalExit* const s_record = new AppUtils::LogAbnormalExit(c_abnormalExitFile);
        (void)s_record;
    }

    // "d.MM hh:mm:ss: " and the text of the exit.
    bool IsRecordOf(const std::string& content, const std::string& message)
    {
        // Takes "7.03 14:05:09: " but not "07.03 14:05:09: ", as the day has no leading zero. The
        // stamp must come first, so callers cut off a byte-order mark before passing the text.
        static const std::regex s_stamp("^[1-9][0-9]?\\.[01][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]: ");
        return std::regex_search(content, s_stamp) && content.find(message) != std::string::npos &&
               !content.empty() && content.back() == '\n';
    }

    // Plain EXPECTs only before a death test: its child runs the test again up to that point.
    TEST_F(AbnormalExitTest, DebugModeRecordsEachAbnormalExit)
    {
        SetDebugMode(true);
        EXPECT_EXIT(
            {
                InstallAbnormalExitRecord();
                RUV_ASSERT_MSG(false, "first failure");
            },
            testing::KilledBySignal(SIGTERM), "first failure");
        const std::string first = Utils::ReadWholeFile(Record());
        EXPECT_EQ(0u, first.find(c_utf8Bom)) << first;
        // Clamping the offset keeps substr from throwing when the record is shorter than the mark;
        // an empty file then gives a failed check that shows the content.
        EXPECT_TRUE(IsRecordOf(first.substr(std::min(first.size(), c_utf8Bom.size())), "\nfirst failure\n")) << first;

        // The next abnormal exit replaces the record; the file existed, so no byte-order mark.
        EXPECT_EXIT(
            {
                InstallAbnormalExitRecord();
                RUV_ASSERT_MSG(false, "second failure");
            },
            testing::KilledBySignal(SIGTERM), "second failure");
        const std::string second = Utils::ReadWholeFile(Record());
        EXPECT_TRUE(IsRecordOf(second, "\nsecond failure\n")) << second;
        EXPECT_EQ(std::string::npos, second.find("first failure")) << second;
    }

    TEST_F(AbnormalExitTest, NormalEndLeavesTheRecordAlone)
    {
        SetDebugMode(true);
        // The known text makes a change by the child visible, whether it overwrites, appends or
        // deletes.
        TestSupport::WriteFile(Record(), "earlier record\n");
        EXPECT_EXIT(
            {
                InstallAbnormalExitRecord();
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ("earlier record\n", Utils::ReadWholeFile(Record()));
    }

    TEST_F(AbnormalExitTest, NothingOutsideDebugMode)
    {
        SetDebugMode(false);
        const AppUtils::LogAbnormalExit record(c_abnormalExitFile);
        EXPECT_TRUE(record.RecordFile().empty());
        EXPECT_EXIT(
            {
                InstallAbnormalExitRecord();
                RUV_ASSERT_MSG(false, "no record");
            },
            testing::KilledBySignal(SIGTERM), "no record");
        EXPECT_FALSE(fs::exists(Record()));
    }

    TEST_F(AbnormalExitTest, OnlyTheFirstNoticeIsWrittenAndFailuresGoToStandardError)
    {
        SetDebugMode(true);
        AppUtils::LogAbnormalExit record(c_abnormalExitFile);
        EXPECT_EQ(Record(), record.RecordFile());

        Platform::ExitInformation info;
        // A notice with code 1 creates no file, while the code 0 notice below does. Handle is not
        // limited to one write: the same object tries again with the later code 0 notices.
        info.m_code = 1;
        info.m_text = L"final notice";
        record.Handle(info);
        EXPECT_FALSE(fs::exists(Record()));

        info.m_code = 0;
        info.m_text = L"line one\nline two \u00e9";
        record.Handle(info);
        const std::string content = Utils::ReadWholeFile(Record());
        EXPECT_TRUE(IsRecordOf(content.substr(c_utf8Bom.size()), "line one\nline two \xC3\xA9\n")) << content;

        // A link planted under the record's name is not followed, nor is a folder written to.
        TestSupport::ScratchDir elsewhere("abnexit-target");
        const fs::path victim = elsewhere.Path() / "victim.txt";
        TestSupport::WriteFile(victim, "keep");
        fs::remove(Record());
        fs::create_symlink(victim, Record());
        testing::internal::CaptureStderr();
        record.Handle(info);
        // The refusal is reported on standard error and not thrown out of Handle. Comparing the
        // whole text also shows that nothing else is printed there.
        EXPECT_EQ("\nLogAbnormalExit: exception Can't open file " + Record().string() + "\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_EQ("keep", Utils::ReadWholeFile(victim));

        // Nor is a hard link to another file emptied or written.
        fs::remove(Record());
        // Removing the record's name took away the symbolic link and not its target, so victim.txt
        // still exists to be linked.
        fs::create_hard_link(victim, Record());
        testing::internal::CaptureStderr();
        record.Handle(info);
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("LogAbnormalExit: exception "));
        EXPECT_EQ("keep", Utils::ReadWholeFile(victim));

        fs::remove(Record());
        // The record's name must be free before a folder can take it; removing the hard link
        // leaves victim.txt itself in place.
        fs::create_directory(Record());
        testing::internal::CaptureStderr();
        record.Handle(info);
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("LogAbnormalExit: exception "));
    }
}  // namespace
