// The plug-in's entry points: the virtualisation client (directly, or through the loader shim under
// the names VChEntry / VChEntryEx) hands its table of channel functions to one of them. The entry
// checks the table, registers the channel, sets the plug-in up as an application of its own inside
// the client's process and starts the bridge, all on the client's calling thread.
//
// One plug-in per process: once a driver has been made, every later entry call is refused (a second
// start-up of the application framework would be a hard assertion). An entry that failed before the
// driver existed (a bad table, a refused registration) leaves nothing behind and may be retried.
// Nothing thrown during the start-up reaches the client: the entry then answers 0.

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppStart.h"
#include "AppUtils/FilesCleaner.h"
#include "AppUtils/LogAbnormalExit.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "AppUtils/ThreadTracker.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/LogTag.h"
#include "Platform/PlatformDesktop.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/BoolFromStr.h"
#include "Utils/FuncRAII.h"
#include "VMware/Client/DriverCore.h"
#ifndef OX_VCH_NO_BRIDGE
#include "VMware/Client/VMwareExec.h"
#endif
#include "VMware/Client/WtsCheck.h"
#include "VdiCommon/AppPath.h"
#include "VdiCommon/InstallCrashHook.h"

#define OX_VCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace VMware
{
    namespace Client
    {
        // Lives until the process ends (never deleted): it records an abnormal end of the process,
        // not of the plug-in, and its exit callback must stay registered to the last. External
        // linkage, so that the pointer is kept where leak checkers look for it.
        AppUtils::LogAbnormalExit* g_abnormalExit = nullptr;
    }  // namespace Client
}  // namespace VMware

namespace
{
    // Serialises entry calls; g_driverMade is set for good once a driver exists.
    std::mutex g_entryMutex;
    bool g_driverMade = false;

    void StartUpAfterDriver()
    {
        OxLogV2::Log& root = OxLogV2::RootNode();
        // Destroyed last (at the disconnect, or at the process's end): nothing of the plug-in runs
        // after it, and its log lets its file go. At the process's end (the log silenced for good)
        // the log is left as it is: its outputs go with the process.
        VMware::Client::AddClientObject(std::make_unique<Utils::FuncRAII>([]() {
            if (OxLogV2::SilencedForGood())
            {
                return;
            }
            OxLogV2::RootNode().Add(OxLogV2::g_info, "The plug-in has ended; its log closes");
            OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
        }));
        AppUtils::SetDebugModeNoConsole(true);
        VMware::Client::AddClientObject(
            AppUtils::AppStartWithAsyncDest(VdiCommon::AppPath::GetArgc(), VdiCommon::AppPath::GetArgv()));
        VMware::Client::g_abnormalExit = new AppUtils::LogAbnormalExit("module_last_abnormal_exit.txt");
        root.Add(OxLogV2::g_info, "CreateDriver, StartUp done for OX VMware plugin");

        const boost::filesystem::path pluginDir =
            boost::filesystem::path(VdiCommon::AppPath::GetModulePath()).parent_path();
        const TamselAppSetup::AppSetupParams params(L"config.ini", L"", L"", AppUtils::TamselAppMode::VdiModulePelion,
                                                    TamselAppSetup::VdiMode::VMware, pluginDir);
        const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstanceSet(params);

        AppUtils::CleanFilesData clean;
        clean.DirPath = setup.Paths().ReportPath();
        clean.RemainFilesCnt = 16;
        clean.MaxFilesSizeMb = 20;
        const int cleaned = AppUtils::CleanFiles(clean);
        root.Add(OxLogV2::g_info, L"Clean path '{}' result: {}", clean.DirPath.wstring(), cleaned);

        VdiCommon::InstallCrashHook();
        root.Add(OxLogV2::g_info, "CreateDriver, Config instantiated.");

        const AppUtils::AppConfig& config = AppUtils::AppConfigInstance();
        VMware::Client::AddClientObject(
            std::make_unique<AppUtils::LogSetupInfo>(AppUtils::SetupLogFromConfig(config, setup.Paths())));
        root.Add(OxLogV2::g_info, "CreateDriver, Log instantiated.");

        if (const boost::optional<std::string> text = config.GetRawValue("VMwareModuleShowConsole"))
        {
            const boost::optional<bool> show = Utils::BoolFromStr(*text);
            if (!show)
            {
                RUV_THROW(RUV::Exception, L"VMwareModuleShowConsole is not a boolean: '" + RUV::ToWide(*text) + L"'");
            }
            if (*show)
            {
                Platform::ShowConsolWindow();
            }
        }
        root.Add(OxLogV2::g_info, "CreateDriver, Driver accessible.");

#ifdef OX_VCH_NO_BRIDGE
        RUV_THROW(RUV::Exception, L"The bridge is not part of this build");
#else
        VMware::Client::AddClientObject(VMware::Client::VMwareExec(&VMware::Client::CreateLowLevelTransportFromEnv));
#endif
    }

    bool AppInitializing(const VdiCommon::WtsEntry& entry)
    {
        OxLogV2::Log& root = OxLogV2::RootNode();
        if (g_driverMade)
        {
            root.Add(OxLogV2::g_error, "Entry refused: the plug-in is started once per process");
            return false;
        }
        AppUtils::ThreadTracker::Instance();
        root.Add(OxLogV2::g_info, "InitializeDriver entered");
        if (!VMware::Client::InitDriverInstance(entry))
        {
            root.Add(OxLogV2::g_info, "InitializeDriver, failed");
            return false;
        }
        g_driverMade = true;
        // Whatever the start-up's outcome, the driver and what the start-up made go at the process's
        // end if no end event came first; registered now, the handler runs before the static
        // objects the start-up made (Qt's, the log's) are destroyed.
        const Utils::FuncRAII armExitCleanup([]() { VMware::Client::ArmExitCleanup(); });
        try
        {
            StartUpAfterDriver();
            return true;
        }
        catch (const RUV::BaseException& e)
        {
            root.Add(OxLogV2::g_error, L"InitializeDriver, start-up failed: {}", e.Message());
        }
        catch (const std::exception& e)
        {
            root.Add(OxLogV2::g_error, "InitializeDriver, start-up failed: {}", e.what());
        }
        return false;
    }

    // For the time of an entry call, the calling thread takes no asynchronous signal: every thread
    // the start-up makes inherits that, so the client's handlers (of SIGTERM, say, which may call
    // exit()) run on the client's own threads, never on one of ours, which the exit handler would
    // have to wait for. The signals of faults stay open, for the client's crash handling. The
    // client's thread gets its mask back, and with it any signal that came meanwhile.
    class AsyncSignalsHeld
    {
    public:
        AsyncSignalsHeld()
        {
            sigset_t held;
            ::sigfillset(&held);
            for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            {
                ::sigdelset(&held, fault);
            }
            m_restore = ::pthread_sigmask(SIG_BLOCK, &held, &m_saved) == 0;
        }
        ~AsyncSignalsHeld()
        {
            if (m_restore)
            {
                ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
            }
        }
        AsyncSignalsHeld(const AsyncSignalsHeld&) = delete;
        AsyncSignalsHeld& operator=(const AsyncSignalsHeld&) = delete;

    private:
        sigset_t m_saved;
        bool m_restore = false;
    };

    // The entry's answer; under the entry mutex. A client may load the plug-in at every start and
    // refuse it (or be refused) each time: an entry that leaves no plug-in running also leaves no
    // early log file in the temporary folder (its records stay in the log's memory store, for a
    // later entry that starts). Once the plug-in has started, its own log set-up has replaced the
    // file; after a start-up that failed the file stays, as the only record of why.
    libVMware::VCBOOL Answer(bool started)
    {
        if (!started && !g_driverMade)
        {
            OxLogV2::DeleteDefaultTmpFile();
        }
        return started ? 1 : 0;
    }

    // The first 40 bytes are copied only after the check has passed (cbSize covers them then).
    libVMware::VCBOOL Entry(libVMware::PCHANNEL_ENTRY_POINTS table)
    {
        try
        {
            const AsyncSignalsHeld held;
            std::lock_guard<std::mutex> lock(g_entryMutex);
            const libVMware::WtsCheckRes check = libVMware::IsValid(table);
            OxLogV2::RootNode().Add(OxLogV2::g_info, "Entry check: {}", check.ToString());
            return Answer(check.m_valid && AppInitializing(VdiCommon::MakeWtsChannelEntry(table)));
        }
        catch (...)
        {
            return 0;  // nothing may unwind into the client
        }
    }

    libVMware::VCBOOL EntryEx(libVMware::PCHANNEL_ENTRY_POINTS_EX table, void* initHandle)
    {
        try
        {
            const AsyncSignalsHeld held;
            std::lock_guard<std::mutex> lock(g_entryMutex);
            const libVMware::WtsCheckRes check = libVMware::IsValid(table);
            OxLogV2::RootNode().Add(OxLogV2::g_info, "Entry check: {}", check.ToString());
            return Answer(initHandle != nullptr && check.m_valid &&
                          AppInitializing(VdiCommon::MakeWtsChannelEntryEx(table, initHandle)));
        }
        catch (...)
        {
            return 0;  // nothing may unwind into the client
        }
    }

}  // namespace

OX_VCH_EXPORT libVMware::VCBOOL VirtualChannelEntry(libVMware::PCHANNEL_ENTRY_POINTS pEntryPoints)
{
    return Entry(pEntryPoints);
}

OX_VCH_EXPORT libVMware::VCBOOL VChEntry(libVMware::PCHANNEL_ENTRY_POINTS pEntryPoints)
{
    return Entry(pEntryPoints);
}

OX_VCH_EXPORT libVMware::VCBOOL VirtualChannelEntryEx(libVMware::PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx,
                                                      void* pInitHandle)
{
    return EntryEx(pEntryPointsEx, pInitHandle);
}

OX_VCH_EXPORT libVMware::VCBOOL VChEntryEx(libVMware::PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, void* pInitHandle)
{
    return EntryEx(pEntryPointsEx, pInitHandle);
}

// The exports keep the types the client and the loader shim call them through.
static_assert(std::is_same<decltype(&VirtualChannelEntry), libVMware::PVIRTUALCHANNELENTRY>::value, "entry");
static_assert(std::is_same<decltype(&VChEntry), libVMware::PVIRTUALCHANNELENTRY>::value, "entry alias");
static_assert(std::is_same<decltype(&VirtualChannelEntryEx), libVMware::PVIRTUALCHANNELENTRYEX>::value, "entry ex");
static_assert(std::is_same<decltype(&VChEntryEx), libVMware::PVIRTUALCHANNELENTRYEX>::value, "entry ex alias");
