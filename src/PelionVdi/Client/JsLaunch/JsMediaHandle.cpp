/*
 * Ties the engine's lifetime to a handle: it trims the engine's old log files, starts the engine
 * through a launcher and turns the engine's end into one error callback. The environment is
 * settled once, so the folder that is cleaned is the same one that is passed to the engine as an
 * argument. State reports come back from the launcher as messages on the creating thread, and only
 * NotRunning is acted on.
 */
#include "PelionVdi/Client/JsLaunch/JsMediaHandle.h"

#include <QString>

#include "AppUtils/FilesCleaner.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "OxLogV2/Log.h"
#include "Utils/FileSystem.h"
#include "iCore/MsgObject.h"

namespace PelionVdi
{
    namespace Client
    {
        namespace
        {
            // What the engine may keep of its own logs.
            const int c_jsLogsKeptFiles = 10;
            // Both limits are applied when a handle is made, so a running engine's logs may grow
            // past them until the next one.
            const unsigned c_jsLogsKeptMb = 20;

            class JsMediaHandle : public iCore::MsgObject
            {
            public:
                JsMediaHandle(const JsMediaParams& params, const JsLaunchEnv& env)
                    : m_log(params.m_parentLog, "JsMedia"), m_errorFn(params.m_errorFn)
                {
                    // Done before the launch, so the clean-up does not meet files that the new
                    // engine has just opened.
                    CleanLogDir(env);
                    m_launcher = CreateJsLauncher(JsLauncherParams(
                        m_log, JsSubstitutionValues(env, params.m_wsPort),
                        [this](ProcessState state) { JsLauncherState(state); }, env, params.m_startedFn));
                }

                ~JsMediaHandle() override
                {
                    CheckContext();
                    // Dropped explicitly while m_log and m_errorFn still exist, since the
                    // launcher's log node sits under m_log and its state callback uses this
                    // object.
                    m_launcher.reset();
                }

                JsMediaHandle(const JsMediaHandle&) = delete;
                JsMediaHandle& operator=(const JsMediaHandle&) = delete;

            private:
                void JsLauncherState(ProcessState state)
                {
                    CheckContext();
                    // The launcher reports NotRunning only after a Starting, so an engine that
                    // could not be started at all does not lead to m_errorFn. Any end counts, an
                    // exit code of 0 included.
                    if (state != ProcessState::NotRunning)
                    {
                        return;
                    }
                    m_log.Add(OxLogV2::g_warning, "JsLauncher process has been shutdown");
                    if (m_errorFn)
                    {
                        // Posted rather than called, so m_errorFn runs after the launcher's own
                        // callback has returned.
                        PutFunctor([this]() { m_errorFn(L"JsLauncher process has been unexpectedly terminated"); });
                    }
                }

                void CleanLogDir(const JsLaunchEnv& env)
                {
                    const boost::filesystem::path dir = GetJsLogDir(env);
                    int result = 0;
                    // Without a folder there is nothing to clean (and no order to refuse).
                    if (!dir.empty())
                    {
                        AppUtils::CleanFilesData order;
                        order.DirPath = dir;
                        order.RemainFilesCnt = c_jsLogsKeptFiles;
                        order.MaxFilesSizeMb = c_jsLogsKeptMb;
                        // Limits the clean-up to files with the extension "log"; others in the
                        // folder are left alone.
                        order.RxFileMask = AppUtils::MakeRegexpForFileExt(QString("log"));
                        result = AppUtils::CleanFiles(order);
                    }
                    m_log.Add(OxLogV2::g_info, L"Clean path '{}' result: {}", Utils::PathToWstring(dir), result);
                }

                OxLogV2::Log m_log;
                JsMediaParams::ErrorFn m_errorFn;
                std::unique_ptr<Utils::IVirtualDestroy> m_launcher;
            };
        }  // namespace

        boost::filesystem::path GetJsLogDir(const JsLaunchEnv& env)
        {
            // The host's log path serves only as a switch here: when the host writes no log, the
            // engine gets no log folder either. The folder itself lies under m_dataPath.
            if (env.m_logFilePath.empty() || env.m_cfg.m_pelVdiJsMediaLogFolder.empty())
            {
                return boost::filesystem::path();
            }
            return ToCanonical(env.m_dataPath / env.m_cfg.m_pelVdiJsMediaLogFolder);
        }

        std::vector<std::wstring> JsSubstitutionValues(const JsLaunchEnv& env, int wsPort)
        {
            std::wstring appFolder;
            // Elsewhere the application folder stays empty but keeps its place as the first value.
            // The template "{} --log-dir={}" then gives just "--log-dir=<log folder>", because the
            // empty first token is dropped after using up its value.
            if (env.m_dellThin && !env.m_cfg.m_pelVdiJsApp.empty())
            {
                appFolder = Utils::PathToWstring(
                    ToCanonical(MakeAbsolute(boost::filesystem::path(env.m_cfg.m_pelVdiJsApp), env.m_exeDir)));
            }
            // The order is a contract with the template, whose "{}" tokens are filled by position;
            // a value inserted in front would shift all the later ones.
            return {appFolder, Utils::PathToWstring(GetJsLogDir(env)), std::to_wstring(wsPort),
                    std::to_wstring(env.m_cfg.m_pelVdiJsReconnIntervalMs)};
        }

        std::unique_ptr<Utils::IVirtualDestroy> CreateJsMediaHandle(const JsMediaParams& params)
        {
            const JsLaunchEnv env = params.m_env ? *params.m_env : JsLaunchEnv::Current();
            return std::make_unique<JsMediaHandle>(params, env);
        }
    }  // namespace Client
}  // namespace PelionVdi
