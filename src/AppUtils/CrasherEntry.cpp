#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/Crasher.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"

namespace AppUtils
{
    namespace
    {
        // The exit code of an entry whose process could not be set up.
        constexpr int c_crasherExitBadSetup = 3;

        // The application set-up of the media host (config.ini beside the executable), made by the
        // entry when the process has none. Throws what the configuration throws.
        void SetUpCrasherApp()
        {
            const boost::filesystem::path exeDir =
                boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path();
            TamselAppSetup::AppSetupInstanceSet(TamselAppSetup::AppSetupParams(
                L"config.ini", L"", L"", TamselAppMode::VdiModulePelion, TamselAppSetup::VdiMode::VMware, exeDir));
        }
    }  // namespace

    int CrasherEntryMain(const Utils::ArgStringList& args)
    {
        const bool ownSetUp = !TamselAppSetup::AppSetupInstanceInitialized();
        if (ownSetUp)
        {
            try
            {
                SetUpCrasherApp();
            }
            catch (const std::exception& e)
            {
                const std::string line = "CrasherEntry: " + RUV::MessageOf(e) + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
                return c_crasherExitBadSetup;
            }
        }
        RUV_ASSERT(AppUtils::IntallCrashReporter());
        // After the hook, so that its reports name the log file. Kept until the crash.
        LogSetupInfo logSetup;
        if (ownSetUp)
        {
            logSetup = SetupLogFromConfig(AppConfigInstance(), TamselAppSetup::AppSetupInstance().Paths());
        }
        Crasher crasher;
        crasher.AddMsgThread();
        if (args.empty() || args.size() > 2)
        {
            std::cout << "Extra args: crash_type [thread_name]" << "\n"
                      << "\n"
                      << crasher.Info() << "\n";
            std::cout.flush();
            return -1;
        }
        CrashType type;
        type.FromString(args[0], true);
        const std::string threadName = args.size() > 1 ? args[1] : std::string();
        crasher.Crash(threadName, type);
        return 0;
    }

    namespace
    {
        Utils::AppEntryItem g_crasherEntry("CrasherEntry", &CrasherEntryMain, true);
    }  // namespace
}  // namespace AppUtils
