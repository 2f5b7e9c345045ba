/*
 * Finds the JS media engine's executable, starts it with the substituted arguments and watches it
 * until it ends. JsLaunchEnv gathers the settings first, the free functions derive the path and
 * the arguments from it, and the launcher object then checks, starts and polls. The process id is
 * handed over synchronously during the start, whereas state changes are posted as messages. A
 * launcher serves one start: once the engine has ended the polling stops, and another engine needs
 * another launcher.
 */
#include "PelionVdi/Client/JsLaunch/JsLauncher.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/shared_ptr.hpp>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Common/EnvVarUtils.h"
#include "Platform/OsVersion.h"
#include "Platform/PlatformProcExec.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace PelionVdi
{
    namespace Client
    {
        namespace
        {
            // Also how late the end of the engine may be noticed. An engine that ends before the
            // first poll goes from Starting straight to NotRunning, without Running in between.
            const int c_jsPollIntervalMs = 200;
        }  // namespace

        JsLaunchEnv JsLaunchEnv::Current()
        {
            JsLaunchEnv env;
            env.m_cfg = Common::CfgParams::Instance();
            env.m_jsArgsConfigured = static_cast<bool>(Common::g_cfg.Get(&Common::CfgParams::m_pelVdiJsArgs));
            env.m_debugMode = AppUtils::AppDebugMode();
            env.m_dellThin = Platform::OsVersion::IsOSDellThin();
            env.m_exeDir = boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path();
            const AppUtils::AppPaths& paths = TamselAppSetup::AppSetupInstance().Paths();
            env.m_logFilePath = AppUtils::GetLogPathFromConfig(AppUtils::AppConfigInstance(), paths);
            env.m_dataPath = paths.DataPath();
            return env;
        }

        std::wstring JsArgsTemplate(const JsLaunchEnv& env)
        {
            return Utils::LocaleStringToUnicode(env.m_cfg.m_pelVdiJsArgs);
        }

        // An empty template is not a refusal: m_error stays empty, so Start goes on and runs the
        // engine without arguments.
        ArgsResult GetJsLauncherArgs(const JsLaunchEnv& env, const std::vector<std::wstring>& values)
        {
            const std::wstring tmpl = JsArgsTemplate(env);
            if (tmpl.empty())
            {
                return ArgsResult();
            }
            return ProcessSubstitutionArgs(tmpl, values);
        }

        // With baseDir "/opt/host", the path "../js/engine" becomes "/opt/js/engine". Because only
        // the text is worked on, the result can differ from what the disk would give when a folder
        // on the way is a link.
        boost::filesystem::path MakeAbsolute(const boost::filesystem::path& path,
                                             const boost::filesystem::path& baseDir)
        {
            if (path.has_root_directory())
            {
                return path;
            }
            return (baseDir / path).lexically_normal();
        }

        boost::filesystem::path ToCanonical(const boost::filesystem::path& path)
        {
            boost::system::error_code ec;
            // The error_code overload does not throw, so a folder that has not been created yet
            // simply comes back as it was passed in.
            const boost::filesystem::path canonical = boost::filesystem::canonical(path, ec);
            return ec ? path : canonical;
        }

        boost::filesystem::path JsExecutablePath(const JsLaunchEnv& env)
        {
            if (env.m_dellThin)
            {
                // Not joined with m_exeDir: if this path is relative, the checks in Start look it
                // up from the current folder.
                return boost::filesystem::path(env.m_cfg.m_pelVdiElectronExe);
            }
            // Has to be tested before the join: an empty path joined to m_exeDir would name the
            // media host's own folder instead of no executable.
            if (env.m_cfg.m_pelVdiJsExe.empty())
            {
                return boost::filesystem::path();
            }
            return MakeAbsolute(boost::filesystem::path(env.m_cfg.m_pelVdiJsExe), env.m_exeDir);
        }

        namespace
        {
            // Owns the handle of one engine process and the timer that polls it. Every method that
            // touches them runs on the creating message thread, which is why there is no lock.
            class JsLauncher : public iCore::MsgObject
            {
            public:
                // Sets up the timer without starting it; polling begins only once Start has a
                // running process. The callbacks are copied, while the values and the environment
                // are passed to Start and not kept.
                explicit JsLauncher(const JsLauncherParams& params)
                    : m_log(params.m_parentLog, "JsLauncher"),
                      m_timer(std::make_unique<iCore::MsgTimerEx>(getMsgThread())),
                      m_stateFn(params.m_stateFn), m_startedFn(params.m_startedFn)
                {
                }

                ~JsLauncher() override
                {
                    CheckContext();
                    // Also true when Start gave up, so this warning appears for an engine that
                    // never ran as well as for one that has ended.
                    if (!m_started)
                    {
                        m_log.Add(OxLogV2::g_warning, "Process already terminated");
                    }
                    // The timer goes first because its callback holds this object's address and
                    // reads m_proc.
                    m_timer.reset();
                    // The handle goes without a kill or a wait: the child-process layer collects
                    // the engine's end whenever it comes.
                    m_proc.reset();
                }

                // The timer callback and the posted functors hold the address of this object, so
                // it must stay the one instance.
                JsLauncher(const JsLauncher&) = delete;
                JsLauncher& operator=(const JsLauncher&) = delete;

                // Each early return leaves m_state at NotRunning and posts nothing, so a failed
                // start shows in the log but not through m_stateFn. The executable is checked
                // before the template, so with both unusable only the executable is reported.
                void Start(const JsLaunchEnv& env, const std::vector<std::wstring>& values)
                {
                    CheckContext();
                    const boost::filesystem::path exe = JsExecutablePath(env);
                    const std::wstring exeText = Utils::PathToWstring(exe);
                    boost::system::error_code ec;
                    // Follows links, so a link to an executable file passes the checks below. Any
                    // error, such as a folder that may not be searched, ends in the same "Unable
                    // to find" warning as a missing file.
                    const boost::filesystem::file_status status = boost::filesystem::status(exe, ec);
                    if (exe.empty() || ec || status.type() == boost::filesystem::file_not_found)
                    {
                        m_log.Add(OxLogV2::g_warning, L"Unable to find JsLauncher executable: {}", exeText);
                        return;
                    }
                    // Anything else would only show as an engine that ended at once (exit code 127),
                    // and an engine that never ran must end nothing.
                    if (!boost::filesystem::is_regular_file(status) || ::access(exe.c_str(), X_OK) != 0)
                    {
                        m_log.Add(OxLogV2::g_warning, L"JsLauncher executable cannot be run: {}", exeText);
                        return;
                    }

                    const ArgsResult args = GetJsLauncherArgs(env, values);
                    if (!args.m_error.empty())
                    {
                        m_log.Add(OxLogV2::g_error, L"Bad JsLauncher argument template '{}': {}",
                                  JsArgsTemplate(env), args.m_error);
                        m_log.Add(OxLogV2::g_error, L"Process {}started{}", L"NOT ", L"");
                        return;
                    }
                    // Looks at the finished arguments rather than the template, so a switch
                    // brought in by a substituted value is found too. The start goes on either
                    // way.
                    const std::wstring debugPortArg = FindDebugPortArg(args.m_args);
                    if (!debugPortArg.empty())
                    {
                        m_log.Add(OxLogV2::g_warning,
                                  L"PelVdiJsArgs passes {}: any local process of any user can drive the engine "
                                  L"through that port, past the WebSocket peer check; use it only for debugging on a "
                                  L"single-user machine",
                                  debugPortArg);
                    }
                    m_log.Add(OxLogV2::g_info, L"JsLauncher start: {}\nargs:\n{}", exeText, args.m_listing);

                    const QProcessEnvironment childEnv = Common::EnvVarUtils::GetPreparedEnv(m_log, exe);
                    const Platform::ProcExecResult started = Platform::ExecuteProcess(exeText, args.m_args, childEnv);
                    if (!started.m_proc)
                    {
                        m_log.Add(OxLogV2::g_error, L"Process {}started{}", L"NOT ", L"");
                        m_log.Add(OxLogV2::g_error, L"Start failure: {}", started.m_error);
                        return;
                    }
                    // Both are stored before m_startedFn runs. That call happens inside
                    // CreateJsLauncher, so its receiver cannot have the returned launcher yet.
                    m_proc = started.m_proc;
                    m_pid = started.m_pid;
                    if (m_startedFn)
                    {
                        // At once: the engine may connect to the WebSocket server any moment now.
                        m_startedFn(m_pid);
                    }
                    m_started = true;
                    m_timer->Start([this]() { StartPingChildProc(); }, c_jsPollIntervalMs, true);
                    LogState(ProcessState::Starting);
                    m_log.Add(OxLogV2::g_info, L"Process {}started{}", L"", fmt::format(L", pid: {}", m_pid));
                }

            private:
                void LogState(ProcessState state)
                {
                    // m_state begins as NotRunning, so the first Starting counts as a change,
                    // while repeated polls of a living engine add no records or reports.
                    if (state == m_state)
                    {
                        return;
                    }
                    m_state = state;
                    m_log.Add(OxLogV2::g_info, "State: {}", m_state.ToString());
                    if (m_stateFn)
                    {
                        // The state of the moment the message runs: a later change is not reported
                        // twice with an older value.
                        PutFunctor([this]() { m_stateFn(m_state); });
                    }
                }

                void StartPingChildProc()
                {
                    CheckContext();
                    // A zero wait returns at once and so does not hold up the message thread;
                    // false means that the engine is still alive.
                    if (m_proc && !m_proc->Wait(Platform::Interval(0)))
                    {
                        if (m_state != ProcessState::Running)
                        {
                            LogState(ProcessState::Running);
                        }
                        return;
                    }
                    m_log.Add(OxLogV2::g_warning, "Child process has been unloaded. Stop the timer.");
                    if (m_proc)
                    {
                        // The code can be absent even though the process is gone, and the record
                        // then says "unknown".
                        const std::optional<int> code = m_proc->ExitCode();
                        m_log.Add(OxLogV2::g_info, L"Process {} exit code: {}", m_pid,
                                  code ? std::to_wstring(*code) : std::wstring(L"unknown"));
                    }
                    m_started = false;
                    // Stopping here makes the end a single event: without it each further poll
                    // would log the unload and the exit code again.
                    m_timer->Stop();
                    LogState(ProcessState::NotRunning);
                }

                OxLogV2::Log m_log;
                // Empty until a start succeeds. Kept after the engine's end, so that the exit code
                // can be read, and released in the destructor.
                boost::shared_ptr<Platform::IProcExec> m_proc;
                // True from a successful start until the poll that sees the end; read by the
                // destructor alone.
                bool m_started = false;
                std::int64_t m_pid = 0;
                std::unique_ptr<iCore::MsgTimerEx> m_timer;
                // Changed only through LogState, so that each change is logged and posted.
                ProcessState m_state = ProcessState::NotRunning;
                JsLauncherParams::StateFn m_stateFn;
                JsLauncherParams::StartedFn m_startedFn;
            };
        }  // namespace

        std::unique_ptr<Utils::IVirtualDestroy> CreateJsLauncher(const JsLauncherParams& params)
        {
            // An environment given by the caller is used as it is; the running process is
            // consulted only when there is none.
            const JsLaunchEnv env = params.m_env ? *params.m_env : JsLaunchEnv::Current();
            auto launcher = std::make_unique<JsLauncher>(params);
            // A start that fails is not passed on as a result. The caller can tell it from
            // m_startedFn not having been called by the time this function returns.
            launcher->Start(env, params.m_values);
            return launcher;
        }
    }  // namespace Client
}  // namespace PelionVdi
