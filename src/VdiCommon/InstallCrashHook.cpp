/*
 * Looks first for an existing hook, then at the configuration switch, and only then fills in the
 * hook's parameters: the folder from the application set-up, the dump choice from the
 * configuration.
 */
#include "VdiCommon/InstallCrashHook.h"

#include "AppUtils/AppConfigInstance.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/CrUtils.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "TamselAppSetup/AppSetup.h"

namespace VdiCommon
{
    namespace
    {
        // A mode added later gets the VDI module's folder unless it is named here.
        boost::filesystem::path ModeReportFolder()
        {
            const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstance();
            return setup.Params().m_appMode == AppUtils::TamselAppMode::VdiModulePelion
                       ? setup.Paths().VdiPelionAppReportPath()
                       : setup.Paths().VdiAppReportPath();
        }
    }  // namespace

    void InstallCrashHook()
    {
        const OxLogV2::Log& log = OxLogV2::RootNode();
        // Tested before the configuration is touched, so a repeated call returns without reading
        // AppConfigInstance.
        if (CrashReporter::IsHookSet())
        {
            log.Add(OxLogV2::g_info, "InstallCrashHook: crash hook is already setup");
            return;
        }
        const AppUtils::AppConfig& config = AppUtils::AppConfigInstance();
        if (!config.m_vdiCrashHookEnabled.Value())
        {
            log.Add(OxLogV2::g_info, "InstallCrashHook: crash hook is disabled by config");
            return;
        }

        CrashReporter::HookParams params;
        params.m_firstValue = 0;
        params.m_reportFolder = CrashReporter::CrUtils::GetVersionedPath(ModeReportFolder());
        params.m_fullDump = config.m_fullCrashDump.Value();
        params.m_crashCount = 0;
        params.m_disableOsDialog = false;
        params.m_mode = CrashReporter::WinHookMode::Internal;
        CrashReporter::InstallHook(params);
        // Written after InstallHook has returned, so an exception thrown from it leaves no such
        // record.
        log.Add(OxLogV2::g_info, "InstallCrashHook: installed");
    }
}  // namespace VdiCommon
