#pragma once

// Scopes for the process-wide services of the application framework (AppUtils), for the test
// programs that link it. Each puts the process back as it found it, so that the next test of the
// program starts without the test's configuration or cached answers.
//     TestSupport::AppConfigScope config(AppUtils::AppConfigParams(L"", dir.string(), false));
//     TestSupport::DebugModeScope debugMode;   // before the marker is made or looked for

#include "AppUtils/AppConfigInstance.h"

namespace TestSupport
{
    // The process-wide configuration (AppUtils::AppConfigInstance): made from the parameters, or
    // left to the code under test (the application set-up makes it). At the end whatever
    // configuration there is is dropped and the extension sections are unbound.
    class AppConfigScope
    {
    public:
        AppConfigScope() = default;
        explicit AppConfigScope(const AppUtils::AppConfigParams& params) { AppUtils::AppConfigInstanceSet(params); }
        ~AppConfigScope() { AppUtils::detail::ResetAppConfigInstance(); }
        AppConfigScope(const AppConfigScope&) = delete;
        AppConfigScope& operator=(const AppConfigScope&) = delete;
    };

    // The cached debug-mode answer (AppUtils::AppDebugMode) is forgotten at the start and at the
    // end, so that it is looked up again beside the executable of the test's record.
    class DebugModeScope
    {
    public:
        DebugModeScope() { AppUtils::detail::ResetDebugModeCache(); }
        ~DebugModeScope() { AppUtils::detail::ResetDebugModeCache(); }
        DebugModeScope(const DebugModeScope&) = delete;
        DebugModeScope& operator=(const DebugModeScope&) = delete;
    };
}  // namespace TestSupport
