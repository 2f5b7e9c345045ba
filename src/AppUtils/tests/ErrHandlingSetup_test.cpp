/*
 * Checks how AppUtils::SetupErrorHandling turns config.ini settings into stack traces on
 * exceptions and hard assertions. The helpers write a configuration into a scratch folder, raise
 * an error on purpose and hand back the trace it carried. The set-up works through process-wide
 * hooks and dies when RUV::g_pExceptionStackTraceHook is already set. So a test undoes it at scope
 * end, drops the handle that owns it, or runs it in a child process.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/CfgExtensions.h"
#include "AppUtils/ErrHandlingSetup.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "Platform/PlatformExit.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/RestoreScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    // A configuration read from a config.ini with the given text (none when empty).
    class ErrSetupConfig
    {
    public:
        explicit ErrSetupConfig(const std::string& ini) : m_dir("errsetup")
        {
            // With empty text no file is written at all, so a missing config.ini is what gets
            // tested, not an empty one.
            if (!ini.empty())
            {
                TestSupport::WriteFile(m_dir.Path() / "config.ini", ini);
            }
            m_config = std::make_unique<AppUtils::AppConfig>(
                AppUtils::AppConfigParams(L"", m_dir.Path().string(), false), m_registry);
        }

        const AppUtils::AppConfig& Get() const { return *m_config; }

    private:
        // Members are destroyed in reverse order: the configuration goes before the registry it
        // was built with and the folder it was read from.
        TestSupport::ScratchDir m_dir;
        AppUtils::CfgExtensions m_registry;
        std::unique_ptr<AppUtils::AppConfig> m_config;
    };

    // The INoStackTrace base asks for no trace. Per-thread control honours it, while the
    // controller for tests records one all the same.
    class NoTraceError : public RUV::Exception, public RUV::INoStackTrace
    {
    public:
        using RUV::Exception::Exception;
    };

    // Throws TException and returns the trace it carried, empty if there was none. On the way it
    // checks that what() holds the stack trace heading exactly when the trace is not empty.
    template <class TException>
    std::string ThrownTrace()
    {
        try
        {
            RUV_THROW(TException, L"thrown on purpose");
        }
        catch (const RUV::BaseException& e)
        {
            EXPECT_EQ(e.StackTrace().empty(), std::string(e.what()).find("* Stack trace *") == std::string::npos);
            return e.StackTrace();
        }
        return "not thrown";
    }

    // Takes a hard assertion's trace and description, then turns it into HookRethrow so that the
    // process goes on.
    class AssertionCatcher : public RUV::ExceptionHook
    {
    public:
        void Hook(const RUV::BaseException* e) override
        {
            if (dynamic_cast<const RUV::Assertion*>(e) == nullptr)
            {
                return;
            }
            // Both texts are copied before the throw, because the test gets to see HookRethrow and
            // no longer the assertion itself.
            m_trace = e->StackTrace();
            m_description = e->WhatMsg();
            RUV::DoException<RUV::HookRethrow>(L"assertion caught", RUV_LOCATION);
        }

        std::string m_trace;
        std::wstring m_description;
    };

    // The trace of a hard assertion raised on this thread.
    std::string AssertionTrace(std::wstring* description = nullptr)
    {
        RUV::ScopedHook<AssertionCatcher> catcher;
        EXPECT_THROW(RUV_ASSERT_MSG(false, "checked on purpose"), RUV::HookRethrow);
        if (description != nullptr)
        {
            *description = catcher->m_description;
        }
        return catcher->m_trace;
    }

    TEST(ErrHandlingSetup, PerThreadControlByDefault)
    {
        const ErrSetupConfig config("");
        // Declared before the set-up, so the hooks are undone even when an ASSERT leaves the test
        // early, and after config, so the undo runs while the configuration still exists.
        const TestSupport::AtScopeEnd undo(&AppUtils::detail::UndoErrorHandlingSetup);
        AppUtils::SetupErrorHandling(config.Get());
        ASSERT_NE(nullptr, Platform::g_pStackTraceHook);
        EXPECT_TRUE(Platform::g_pStackTraceHook->StackTraceEnabled());
        ASSERT_NE(nullptr, RUV::g_pExceptionStackTraceHook);

        EXPECT_NE("", ThrownTrace<RUV::Exception>());
        EXPECT_EQ("", ThrownTrace<NoTraceError>());
        EXPECT_NE("", AssertionTrace());
        {
            // Switches traces off for this thread until the closing brace; the check after the
            // block shows that they come back.
            RUV::ExceptionStackTraceScopedDisabler disabler;
            EXPECT_EQ("", ThrownTrace<RUV::Exception>());
            // Assertions keep their trace whatever the thread asked for.
            EXPECT_NE("", AssertionTrace());
        }
        EXPECT_NE("", ThrownTrace<RUV::Exception>());

        // The second set-up dies in the child process of the death test, so the first one stays in
        // force here.
        EXPECT_DEATH(AppUtils::SetupErrorHandling(config.Get()),
                     TestSupport::AssertionText("RUV::g_pExceptionStackTraceHook == nullptr"));
    }

    TEST(ErrHandlingSetup, FirstTraceTimeIsReportedOnce)
    {
        const ErrSetupConfig config("");
        const TestSupport::AtScopeEnd undo(&AppUtils::detail::UndoErrorHandlingSetup);
        AppUtils::SetupErrorHandling(config.Get());
        AppUtils::AppLoadingLog();
        const auto capture = OxLogV2Test::CaptureAll();
        Platform::g_pStackTraceHook->StackTraceTime(5, "0 first\n");
        Platform::g_pStackTraceHook->StackTraceTime(7, "0 second\n");
        // The hook was fed made-up times. Only the call with 5 ms leaves a record, the one with 7
        // ms adds nothing.
        ASSERT_EQ(1u, capture->m_texts.size()) << testing::PrintToString(capture->m_texts);
        EXPECT_EQ(L"Info|R.Loading|PDB loaded in 5 ms at\n0 first\n", capture->m_texts[0]);
    }

    TEST(ErrHandlingSetup, AlwaysOffLeavesAssertionsWithoutTrace)
    {
        const ErrSetupConfig config("ThreadStackCaptureMode=AlwaysOff\n");
        const TestSupport::AtScopeEnd undo(&AppUtils::detail::UndoErrorHandlingSetup);
        AppUtils::SetupErrorHandling(config.Get());
        EXPECT_EQ("", ThrownTrace<RUV::Exception>());
        std::wstring description;
        EXPECT_EQ("", AssertionTrace(&description));
        EXPECT_NE(std::wstring::npos, description.find(L"checked on purpose")) << description;
        EXPECT_EQ(std::wstring::npos, description.find(L"Stack trace")) << description;
    }

    TEST(ErrHandlingSetup, AlwaysOnControllerForTests)
    {
        {
            // The handle owns the controller: leaving the block destroys it, which sets the hook
            // back to null.
            const std::unique_ptr<Utils::IVirtualDestroy> handle = AppUtils::InstallStackTraceControllerForTest();
            EXPECT_NE(nullptr, RUV::g_pExceptionStackTraceHook);
            // Two reasons for no trace meet here, the disabled thread and the INoStackTrace type;
            // the controller overrides both.
            RUV::ExceptionStackTraceScopedDisabler disabler;
            EXPECT_NE("", ThrownTrace<NoTraceError>());
            EXPECT_DEATH(AppUtils::InstallStackTraceControllerForTest(),
                         TestSupport::AssertionText("RUV::g_pExceptionStackTraceHook == nullptr"));
        }
        EXPECT_EQ(nullptr, RUV::g_pExceptionStackTraceHook);
    }

    TEST(ErrHandlingSetupDeathTest, ConfigurationKeys)
    {
        // Each case sets up its own process: the set-up is once per process. The exit code tells
        // 1: the platform hook says traces are enabled, 2: an exception raised after the set-up
        // on a thread that switched traces off got a trace (AlwaysOn), 4: an exception got one.
        const struct
        {
            const char* name;
            const char* ini;
            int code;
            // An empty pattern matches any error output, so those rows check the exit code alone.
            const char* stderrPattern;
        } cases[] = {
            {"absent", "", 1 + 4, ""},
            {"false", "DisableStackTraces=false\n", 1 + 4, ""},
            {"true", "DisableStackTraces=true\n", 0, ""},
            {"true with AlwaysOn", "DisableStackTraces=1\nThreadStackCaptureMode=AlwaysOn\n", 0, ""},
            {"bad boolean", "DisableStackTraces=yes\n", 1 + 4,
             "config.ini: bad value of DisableStackTraces 'yes': Can't cast 'text' -> 'a boolean: [^']*', value 'yes': "
             ".*; the default \\(stack traces enabled\\) is used"},
            {"AlwaysOn", "ThreadStackCaptureMode=AlwaysOn\n", 1 + 2 + 4, ""},
            {"bad mode", "ThreadStackCaptureMode=alwayson\n", 1 + 4,
             "config.ini: bad value of ThreadStackCaptureMode 'alwayson': not one of PerThreadControl, AlwaysOn, "
             "AlwaysOff \\(case-sensitive\\); the default \\(PerThreadControl\\) is used"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const ErrSetupConfig config(c.ini);
            // The block runs in a child process, which leaves this one without hooks for the next
            // case. The first throw has to come before disabler, which stays in force to the end.
            // AlwaysOn adds up to 1 + 4 + 2 = 7, but DisableStackTraces wins over it and gives 0.
            // _Exit skips the usual clean-up at exit, hence the fflush before it.
            EXPECT_EXIT(
                {
                    AppUtils::SetupErrorHandling(config.Get());
                    int code = Platform::g_pStackTraceHook->StackTraceEnabled() ? 1 : 0;
                    code += ThrownTrace<RUV::Exception>().empty() ? 0 : 4;
                    RUV::ExceptionStackTraceScopedDisabler disabler;
                    code += ThrownTrace<RUV::Exception>().empty() ? 0 : 2;
                    std::fflush(nullptr);
                    std::_Exit(code);
                },
                testing::ExitedWithCode(c.code), c.stderrPattern);
        }
    }
}  // namespace
