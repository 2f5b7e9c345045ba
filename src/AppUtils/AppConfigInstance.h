#pragma once

// Process-wide services of the application framework: the one configuration of the process,
// debug mode, the start-up log node "Loading" with timed stages, and the environment record.
//
// The configuration, debug mode and the environment's data-folder source are set on the start-up
// thread before other threads start and only read afterwards; they take no locks.

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>

#include "AppUtils/AppConfig.h"

namespace OxLogV2
{
    class Log;
}

namespace AppUtils
{
    // Makes the process-wide configuration from params; a second call is the hard assertion
    // "g_pCfg == 0". What the construction throws (a config.ini that does not parse, a value that
    // does not convert) passes to the caller and no configuration is kept.
    const AppConfig& AppConfigInstanceSet(const AppConfigParams& params);
    // Hard assertion "g_pCfg != 0" before AppConfigInstanceSet.
    const AppConfig& AppConfigInstance();
    bool AppConfigInstanceInitialized();

    // True when an entry named "debug.mode" (file or folder) lies in the executable's folder.
    // Looked at on the first call only; an error other than absence passes to the caller and
    // nothing is cached.
    bool AppDebugMode();
    // Keeps AppDebugMode from showing the console window; set before the first AppDebugMode call.
    void SetDebugModeNoConsole(bool noConsole);

    // The start-up node "Loading" under the log root; made on first use, any thread.
    const OxLogV2::Log& AppLoadingLog();

    // Runs f and adds "state '<name>' time <ms> ms" to the loading log. An empty name or function is
    // the hard assertion "!name.empty() && f". What f throws passes and nothing is logged.
    void LoadingStage(const std::string& name, const boost::function<void()>& f);

    struct AppEnv
    {
        boost::filesystem::path m_dataPath;
    };

    // A new record whose data folder is the set-up's data path. Before the set-up exists: the hard
    // assertion "g_pAppSetup".
    std::unique_ptr<AppEnv> CreateEnv();
    // The process-wide record, made by CreateEnv on the first call. Any thread.
    const AppEnv& AppEnvInstance();

    // The application set-up (a module above this one) plugs in its data folder here when it is
    // made, so that CreateEnv can reach it.
    using DataPathSourceFn = boost::filesystem::path (*)();
    void SetDataPathSource(DataPathSourceFn fn);

    namespace detail
    {
        // Forgets the cached debug-mode answer (tests only).
        void ResetDebugModeCache();
        // Drops the process-wide configuration and unbinds the process-wide extension registry,
        // so that AppConfigInstanceSet may make a fresh one (tests only: nothing may read the
        // configuration or a section meanwhile).
        void ResetAppConfigInstance();
    }  // namespace detail
}  // namespace AppUtils
