/*
 * Tests the crash hook by letting child processes fail and reading what they leave behind. A child
 * installs the hook, may add data, and ends through a hard assertion or exit notices; the parent
 * then checks the signal, the standard error text and, where one is expected, the report file.
 * Child and parent share nothing but the folder, so every result has to show in one of those three
 * places.
 */
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QMutex>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/CrHookDetail.h"
#include "CrashReporter/tests/CrReportReader.h"
#include "Platform/PlatformExit.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    namespace fs = boost::filesystem;
    using TestSupport::ChildCheck;

    // The hook exists once per process: every test that installs one does so in a death-test child.

    CrashReporter::HookParams HookTestParams(const fs::path& folder)
    {
        // m_mode has no initialiser in HookParams, so it is set here along with the folder; the
        // other members keep their defaults.
        CrashReporter::HookParams params;
        params.m_reportFolder = folder;
        params.m_mode = CrashReporter::WinHookMode::Internal;
        return params;
    }

    void HookTestFail()
    {
        // The variable's name matters: the assertion reports its expression as text, and the tests
        // look for hookTestInvariant on standard error and in text-brief.
        const bool hookTestInvariant = false;
        RUV_ASSERT(hookTestInvariant);
    }


    // Builds the full list of expected section names, with tail for those after text. Whether
    // jenkins belongs in it depends on the build, so the build is asked. Without a CI link, a tail
    // of user gives date-time, build-info, version, os-version, thread, text-brief, text, user.
    std::vector<std::string> HookTestSections(const std::vector<std::string>& tail)
    {
        std::vector<std::string> names = {"date-time", "build-info", "version"};
        if (!AppUtils::AppBuildInfo().JenkinsUrl().empty())
            names.push_back("jenkins");
        names.insert(names.end(), {"os-version", "thread", "text-brief", "text"});
        names.insert(names.end(), tail.begin(), tail.end());
        return names;
    }

    // The one report of the folder.
    CrReportTest::Report OnlyReport(const fs::path& folder)
    {
        const std::vector<fs::path> files = CrReportTest::ReportFiles(folder);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a void function. The code
        // therefore goes on after a failure, and the next line must cope with an empty list.
        EXPECT_EQ(1u, files.size()) << folder;
        return files.empty() ? CrReportTest::Report() : CrReportTest::ReadReport(files.front());
    }

    // Runs in the parent process itself, so it would fail if another test installed a hook outside
    // a child.
    TEST(CrHook, AdditionsBeforeInstallationKeepNothing)
    {
        EXPECT_FALSE(CrashReporter::IsHookSet());
        EXPECT_FALSE(CrashReporter::AttachFile("/tmp/a.log", "log"));
        EXPECT_FALSE(CrashReporter::SetExtraInfo(L"info"));
        EXPECT_FALSE(CrashReporter::ResetCrashCount(3));
    }

    TEST(CrHookDeathTest, HardAssertionWritesTheReportAndEndsTheProcess)
    {
        struct Case
        {
            const char* title;
            bool attach;
            bool extra;
            // Names expected after text, in report order.
            std::vector<std::string> tail;
        };
        const Case cases[] = {
            {"bare", false, false, {"user"}},
            {"attachments", true, false, {"user", "attach-log", "attach-second"}},
            {"extra info", false, true, {"extra-info", "user"}},
            {"both", true, true, {"extra-info", "user", "attach-log", "attach-second"}},
        };
        // One folder for all cases: a death-test child runs the test body again up to its own case,
        // the checks of the earlier cases included, and must find their reports.
        TestSupport::DeathTestDir dir("crhook");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.title);
            // The report folder and its parents do not exist yet.
            const fs::path folder = dir.Path() / c.title / "reports";
            // The early attach must come before InstallHook to be refused. The exact comparison of
            // section names further down then shows that nothing of it was kept, since
            // attach-early is in no tail.
            EXPECT_EXIT(
                {
                    ChildCheck(!CrashReporter::AttachFile(dir.Path() / "early.log", "early"), "early attach");
                    CrashReporter::InstallHook(HookTestParams(folder));
                    ChildCheck(CrashReporter::IsHookSet(), "hook set");
                    ChildCheck(CrashReporter::ResetCrashCount(2), "crash count");
                    if (c.attach)
                    {
                        // Neither file is created; the report must name both all the same.
                        CrashReporter::AttachFile(dir.Path() / "a.log", "log");
                        CrashReporter::AttachFile(dir.Path() / "b.txt", "second");
                    }
                    if (c.extra)
                        ChildCheck(CrashReporter::SetExtraInfo(L"first\nsecond"), "extra info");
                    HookTestFail();
                },
                testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("hookTestInvariant"));

            const CrReportTest::Report report = OnlyReport(folder);
            EXPECT_TRUE(report.hasBom);
            EXPECT_TRUE(report.wellFormed);
            EXPECT_EQ(HookTestSections(c.tail), report.Names());
            EXPECT_EQ("hookTestInvariant", report.Value("text-brief"));
            // A position of 0 means that the text starts with this; what follows is left open.
            EXPECT_EQ(0u, report.Value("text").find("Exception \n>>>\nhookTestInvariant\n")) << report.Value("text");
            // The assertion fails on the child's main thread, and the section names the thread
            // that failed.
            EXPECT_EQ(0u, report.Value("thread").find("main ("));
            if (c.attach)
            {
                EXPECT_EQ((dir.Path() / "a.log").string(), report.Value("attach-log"));
                EXPECT_EQ((dir.Path() / "b.txt").string(), report.Value("attach-second"));
            }
            if (c.extra)
            {
                // The line break in the value survives and does not end the section.
                EXPECT_EQ("first\nsecond", report.Value("extra-info"));
            }
        }
    }

    TEST(CrHookDeathTest, OnlyTheFinalNoticeWrites)
    {
        TestSupport::DeathTestDir dir("crhook");
        // The first notice, with code 0, must leave the folder empty; the second, with code 1,
        // writes the report. Death by SIGTERM instead of exit code 1 shows that the _Exit behind
        // it was not reached, and "^$" demands that nothing went to standard error.
        EXPECT_EXIT(
            {
                CrashReporter::InstallHook(HookTestParams(dir.Path()));
                Platform::ExitInformation info;
                info.m_code = 0;
                info.m_text = L"first notice";
                Platform::NotifyExitHandles(info);
                ChildCheck(CrReportTest::ReportFiles(dir.Path()).empty(), "no report after the first notice");
                info.m_code = 1;
                info.m_briefText = L"final brief";
                Platform::NotifyExitHandles(info);
                std::_Exit(1);  // not reached: the final notice ends the process
            },
            testing::KilledBySignal(SIGTERM), "^$");
        const CrReportTest::Report report = OnlyReport(dir.Path());
        EXPECT_EQ("final brief", report.Value("text-brief"));
        // The same info object serves both notices, so the final one still carries the text set
        // for the first.
        EXPECT_EQ("first notice", report.Value("text"));
    }

    TEST(CrHookDeathTest, SecondInstallationIsAHardAssertionThatStillReports)
    {
        TestSupport::DeathTestDir dir("crhook");
        EXPECT_EXIT(
            {
                CrashReporter::InstallHook(HookTestParams(dir.Path()));
                CrashReporter::AttachFile(dir.Path() / "a.log", "log");
                CrashReporter::InstallHook(HookTestParams(dir.Path() / "other"));
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("g_pHook == 0"));
        // The assertion came before the mutex was taken: the report has what the mutex guards.
        const CrReportTest::Report report = OnlyReport(dir.Path());
        // The failed expression inside InstallHook becomes the brief text, like that of any other
        // hard assertion.
        EXPECT_EQ("g_pHook == 0", report.Value("text-brief"));
        EXPECT_EQ((dir.Path() / "a.log").string(), report.Value("attach-log"));
        // The first hook stays in force: its folder gets the report, and the folder of the refused
        // call is not even created.
        EXPECT_FALSE(fs::exists(dir.Path() / "other"));
    }

    TEST(CrHookDeathTest, BusyHookMutexLeavesOutWhatItGuards)
    {
        TestSupport::DeathTestDir dir("crhook");
        EXPECT_EXIT(
            {
                CrashReporter::InstallHook(HookTestParams(dir.Path()));
                CrashReporter::AttachFile(dir.Path() / "a.log", "log");
                CrashReporter::SetExtraInfo(L"extra");
                // A thread that takes the mutex and never gives it back.
                std::promise<void> held;
                std::thread holder([&held] {
                    CrashReporter::detail::CrashHookMutex().lock();
                    // Signalled only once lock() has returned. Without this the main thread could
                    // fail before the mutex is taken, and the report would then include the
                    // guarded data.
                    held.set_value();
                    // The temporary promise lives until the end of the statement, so it is neither
                    // fulfilled nor broken and wait() never returns.
                    std::promise<void>().get_future().wait();
                });
                holder.detach();
                held.get_future().wait();
                HookTestFail();
            },
            testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("hookTestInvariant"));
        const CrReportTest::Report report = OnlyReport(dir.Path());
        EXPECT_TRUE(report.wellFormed);
        // extra-info and attach-log are missing although both were set: the callback gave up on
        // the mutex after c_callbackLockWaitMs, so this test takes about two seconds.
        EXPECT_EQ(HookTestSections({"user"}), report.Names());
        // The exit texts arrive with the notice and not from behind the mutex, so they are still
        // there.
        EXPECT_EQ("hookTestInvariant", report.Value("text-brief"));
    }

    TEST(CrHookDeathTest, ReportThatCannotBeWrittenHalts)
    {
        TestSupport::DeathTestDir dir("crhook");
        // The report folder is a file: it "exists", but no report can be made in it.
        TestSupport::WriteFile(dir.Path() / "file", "");
        // Creating a file below a regular file fails with "Not a directory". That is not a taken
        // name, so AllocateReportName throws instead of trying the next number, and the exception
        // ends in a halt.
        EXPECT_EXIT(
            {
                CrashReporter::InstallHook(HookTestParams(dir.Path() / "file"));
                HookTestFail();
            },
            testing::KilledBySignal(SIGTERM),
            "CrashReporter halt\nUnexpected exception in Callback\\(\\); Exception \n>>>\nCan't create file "
            ".*/file/crash-.*: Not a directory\n<<<");
        // Here the folder itself cannot be made, so the halt comes from Assert. Its text is empty,
        // which gives "Assertion" without a colon, and the pattern expects it after the output of
        // the original failure.
        EXPECT_EXIT(
            {
                CrashReporter::InstallHook(HookTestParams(dir.Path() / "file" / "sub"));
                HookTestFail();
            },
            testing::KilledBySignal(SIGTERM), "Aborted!.*CrashReporter halt\nAssertion\n");
    }
}  // namespace
