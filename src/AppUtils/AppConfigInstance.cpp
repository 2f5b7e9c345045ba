/*
 * Holds the process-wide state of the framework in file-level variables: the configuration, the
 * debug-mode answer and the source of the data path. The configuration must be set before it is
 * read, and the data-path source before the environment is first asked for; both are asserted.
 * Debug mode, the loading log and the environment are worked out on first use and then kept.
 */
#include "AppUtils/AppConfigInstance.h"

#include <chrono>

#include <boost/filesystem/operations.hpp>

#include "AppUtils/CfgExtensions.h"
#include "OxLogV2/Log.h"
#include "Platform/PlatformDesktop.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExeName.h"

namespace AppUtils
{
    namespace
    {
        AppConfig* g_pCfg = nullptr;

        bool g_debugComputed = false;
        bool g_debugEnabled = false;
        bool g_debugModeNoConsole = false;

        DataPathSourceFn g_dataPathSource = nullptr;
    }  // namespace

    const AppConfig& AppConfigInstanceSet(const AppConfigParams& params)
    {
        RUV_ASSERT(g_pCfg == 0);
        // The pointer is assigned only once the constructor has returned, so a throw leaves it
        // null, and code run during construction cannot yet use AppConfigInstance.
        g_pCfg = new AppConfig(params);
        return *g_pCfg;
    }

    const AppConfig& AppConfigInstance()
    {
        RUV_ASSERT(g_pCfg != 0);
        return *g_pCfg;
    }

    bool AppConfigInstanceInitialized()
    {
        return g_pCfg != nullptr;
    }

    bool AppDebugMode()
    {
        if (!g_debugComputed)
        {
            const boost::filesystem::path exe(Utils::ExeName::Instance().m_exeName);
            const boost::filesystem::path marker = exe.parent_path() / "debug.mode";
            // This overload throws on errors, and it runs before either flag is set, so a failed
            // check is repeated at the next call. For "/opt/app/run" the marker is
            // "/opt/app/debug.mode".
            const bool enabled = boost::filesystem::exists(marker);
            g_debugEnabled = enabled;
            g_debugComputed = true;
            if (enabled && !g_debugModeNoConsole)
            {
                Platform::ShowConsolWindow();
            }
        }
        return g_debugEnabled;
    }

    void SetDebugModeNoConsole(bool noConsole)
    {
        g_debugModeNoConsole = noConsole;
    }

    const OxLogV2::Log& AppLoadingLog()
    {
        // Never deleted, so the log can still be used while other static objects are being
        // destroyed at exit.
        static const OxLogV2::Log* const s_log = new OxLogV2::Log(OxLogV2::RootNode(), "Loading");
        return *s_log;
    }

    void LoadingStage(const std::string& name, const boost::function<void()>& f)
    {
        RUV_ASSERT(!name.empty() && f);
        // A steady clock is not affected by changes to the system time.
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Integer division drops the fraction: 1,999,999 ns is logged as 1 ms.
        const long long ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
        AppLoadingLog().Add(OxLogV2::g_info, "state '{}' time {} ms", name, ms);
    }

    void SetDataPathSource(DataPathSourceFn fn)
    {
        g_dataPathSource = fn;
    }

    std::unique_ptr<AppEnv> CreateEnv()
    {
        RUV_ASSERT_MSG(g_dataPathSource != nullptr, "g_pAppSetup");
        auto env = std::make_unique<AppEnv>();
        env->m_dataPath = g_dataPathSource();
        return env;
    }

    const AppEnv& AppEnvInstance()
    {
        // Released on purpose and never freed. If CreateEnv throws, the static stays uninitialised
        // and the next call tries again; after success, a new data-path source has no effect here.
        static const AppEnv* const s_env = CreateEnv().release();
        return *s_env;
    }

    namespace detail
    {
        void ResetDebugModeCache()
        {
            g_debugComputed = false;
            g_debugEnabled = false;
        }

        void ResetAppConfigInstance()
        {
            // References handed out earlier dangle from here on. Deleting null is harmless, so
            // this also works when no configuration was made.
            delete g_pCfg;
            g_pCfg = nullptr;
            GetGlobalCfgExt().Unbind();
        }
    }  // namespace detail
}  // namespace AppUtils
