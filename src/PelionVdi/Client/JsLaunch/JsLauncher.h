#pragma once

// Start and watch of the JS media engine (an Electron program outside this system).
//
//     auto launcher = PelionVdi::Client::CreateJsLauncher(
//         PelionVdi::Client::JsLauncherParams(log, {appFolder, logFolder, L"40123", L"5000"}, onState));
//     // onState: Starting after the start, Running at the first poll that sees the engine alive,
//     // NotRunning once it has ended (for any reason, a normal exit included).
//
// The engine is started as [executable, arguments...], where the arguments come from the configured
// template PelVdiJsArgs: the template is split at every single blank, each token holding "{}" takes
// the next of the four values (application folder, log folder, WebSocket port, reconnect interval)
// and empty tokens are dropped. The arguments go to the program as an argument vector, never
// through a shell, and its environment is the media host's with LD_LIBRARY_PATH extended by the
// executable's folder (EnvVarUtils::GetPreparedEnv).
//
// The engine is never killed and never waited for: destroying the launcher leaves a running
// engine running (its end is still collected, by the child-process layer). The launcher notices
// the end through its own child's handle, which it looks at every 200 ms.
//
// Thread: the launcher is a message object of the creating message thread; its polls and its state
// reports run there. The free functions are pure and run on any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "OxMeta/OxMetaEnum.h"
#include "PelionVdi/Client/JsLaunch/JsLaunchArgs.h"
#include "PelionVdi/Common/CfgParams.h"
#include "Utils/IBasicInterface.h"

namespace OxLogV2
{
    class Log;
}

namespace PelionVdi
{
    namespace Client
    {
        OX_SMART_ENUM(ProcessState, NotRunning, Starting, Running);

        // What the launcher and the engine handle read of the process. Current() takes it from the
        // loaded configuration, the application set-up and the running system; tests build their
        // own.
        struct JsLaunchEnv
        {
            Common::CfgParams m_cfg;
            // config.ini sets PelVdiJsArgs (the default template is then not in force).
            bool m_jsArgsConfigured = false;
            // Debug mode of the folder. It never changes the engine's arguments: it holds for every
            // user of the folder, so it must open no debugging port.
            bool m_debugMode = false;
            bool m_dellThin = false;
            // The media host's own folder: relative engine paths are taken from there.
            boost::filesystem::path m_exeDir;
            // Where the media host writes its log file; empty when it writes none.
            boost::filesystem::path m_logFilePath;
            // The data folder of the running mode.
            boost::filesystem::path m_dataPath;

            // Needs the application set-up and the configuration (hard assertions otherwise).
            static JsLaunchEnv Current();
        };

        // The template in force: PelVdiJsArgs from the locale's 8-bit text, as written (the built-in
        // default opens no debugging port; one that config.ini writes is kept).
        std::wstring JsArgsTemplate(const JsLaunchEnv& env);

        // ProcessSubstitutionArgs of JsArgsTemplate; an empty template gives no arguments.
        ArgsResult GetJsLauncherArgs(const JsLaunchEnv& env, const std::vector<std::wstring>& values);

        // A path with a root directory unchanged; otherwise baseDir joined with it, with "." and ".."
        // resolved on the text (the disk is not looked at).
        boost::filesystem::path MakeAbsolute(const boost::filesystem::path& path,
                                             const boost::filesystem::path& baseDir);

        // The canonical form (links, "." and ".." resolved); the path unchanged when there is none
        // (a path that does not exist, an unreadable current folder).
        boost::filesystem::path ToCanonical(const boost::filesystem::path& path);

        // The engine's executable: PelVdiElectronExe as written on Dell ThinOS; elsewhere
        // PelVdiJsExe made absolute against the media host's folder (empty stays empty).
        boost::filesystem::path JsExecutablePath(const JsLaunchEnv& env);

        struct JsLauncherParams
        {
            using StateFn = boost::function<void(ProcessState)>;
            using StartedFn = boost::function<void(std::int64_t pid)>;

            JsLauncherParams(const OxLogV2::Log& parentLog, const std::vector<std::wstring>& values,
                             const StateFn& stateFn, const boost::optional<JsLaunchEnv>& env = boost::none,
                             const StartedFn& startedFn = StartedFn())
                : m_parentLog(parentLog), m_values(values), m_stateFn(stateFn), m_env(env), m_startedFn(startedFn)
            {
            }

            // The launcher's log node "JsLauncher" is made under it; it must outlive the launcher.
            const OxLogV2::Log& m_parentLog;
            // Application folder, log folder, WebSocket port, reconnect interval.
            std::vector<std::wstring> m_values;
            // Every change of state, posted to the launcher's thread; may be empty.
            StateFn m_stateFn;
            // None: JsLaunchEnv::Current().
            boost::optional<JsLaunchEnv> m_env;
            // Called at once with the engine's process id when it was started; may be empty.
            StartedFn m_startedFn;
        };

        // On a message thread. Starts the engine unless its executable is missing or is no
        // executable file, or the template is unusable (a warning or an error record; no start, no
        // state report). Arguments that open the engine's debugging port (IsDebugPortArg) are
        // passed all the same, after a warning record that names the argument and its risk. Always
        // returns a launcher, to be destroyed on the same thread.
        std::unique_ptr<Utils::IVirtualDestroy> CreateJsLauncher(const JsLauncherParams& params);
    }  // namespace Client
}  // namespace PelionVdi
