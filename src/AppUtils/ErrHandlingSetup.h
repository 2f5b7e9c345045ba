#pragma once

// How stack traces are captured, chosen from the configuration once at start-up.
//
//     AppUtils::SetupErrorHandling(AppUtils::AppConfigInstance());   // start-up thread, once
//
// Two switches are installed:
// - the platform's stack-trace hook (Platform::g_pStackTraceHook): "DisableStackTraces" = true in
//   config.ini switches every stack trace of the process off (Platform::GetStackTrace gives an
//   empty trace);
// - RUV's exception stack-trace controller (RUV::g_pExceptionStackTraceHook) in the mode named by
//   "ThreadStackCaptureMode", which decides per exception and assertion whether it gets its trace.
//
// In the default mode code that raises exceptions as part of its normal work switches capture off
// for its thread (RUV::ExceptionStackTraceScopedDisabler); assertions always keep their trace.

#include <memory>

#include "OxMeta/OxMetaEnum.h"
#include "Utils/IBasicInterface.h"

namespace AppUtils
{
    class AppConfig;

    // PerThreadControl: assertions always get their trace; other exceptions unless they carry
    //     RUV::INoStackTrace or the raising thread switched traces off.
    // AlwaysOn: every exception and assertion gets its trace.
    // AlwaysOff: none gets one.
    OX_SMART_ENUM(ThreadStackCaptureMode, PerThreadControl, AlwaysOn, AlwaysOff);

    // Installs both switches for the life of the process. A "DisableStackTraces" value that is not
    // a boolean, or a "ThreadStackCaptureMode" that names no mode, is reported on standard error and
    // in the loading log, and the default is used (traces enabled; PerThreadControl). A second call
    // is the hard assertion "RUV::g_pExceptionStackTraceHook == nullptr". Start-up thread, before
    // other threads raise exceptions.
    void SetupErrorHandling(const AppConfig& config);

    // The controller in mode AlwaysOn; destroying the handle uninstalls it. A controller installed
    // already is the hard assertion "RUV::g_pExceptionStackTraceHook == nullptr".
    std::unique_ptr<Utils::IVirtualDestroy> InstallStackTraceControllerForTest();

    namespace detail
    {
        // Uninstalls and frees both switches of SetupErrorHandling, so that it may run again (tests
        // only: no other thread may raise or take a trace meanwhile).
        void UndoErrorHandlingSetup();
    }  // namespace detail
}  // namespace AppUtils
