/*
 * Starts a client program from the folder of the running executable, hands it the link address as
 * its last argument and holds the resulting process. CreateClient builds the object and launches
 * once; a failed launch is logged and leaves the object without a process, which the caller learns
 * from Started. When an end callback was given, a successful launch also sets up a timer that
 * polls the process and reports its end one time. The timer runs on the message thread that made
 * the launch.
 */
#include "PelionVdi/Client/PluginBridge/ExecClient.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Common/EnvVarUtils.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace PelionVdi
{
    namespace Client
    {
        namespace
        {
            class ExecClient : public IClientProc
            {
            public:
                // Copies what it needs from the parameters, so they may go away after
                // construction. The launch itself is a separate call.
                explicit ExecClient(const ClientParams& params)
                    : m_log(params.log, "Exec", false, OxLogV2::Allow),
                      m_exeName(params.exeName),
                      m_mode(params.mode),
                      m_breakThreadOnFailure(params.breakThreadOnFailure),
                      m_startProcess(params.startProcess),
                      m_onEnded(params.onEnded)
                {
                    // Filled in here so that LaunchClient can call the starter without checking
                    // for an empty function.
                    if (!m_startProcess)
                    {
                        m_startProcess = [](const std::wstring& path, const std::list<std::wstring>& args,
                                            const QProcessEnvironment& env) {
                            // Standard input of the client program is none of the media host's
                            // business; its key-press exit also stays off that way.
                            Platform::ProcExecOptions options;
                            options.m_stdinFromDevNull = true;
                            return Platform::ExecuteProcess(path, args, env, options);
                        };
                    }
                }

                // Releasing the handle neither ends nor waits for the child; the process layer
                // reaps it once it ends. The watch goes with the object.
                ~ExecClient() override = default;

                // The process is not released when it ends, so this stays true afterwards: it
                // tells whether the launch succeeded, not whether the child still runs.
                bool Started() const override { return static_cast<bool>(m_proc); }
                std::int64_t Pid() const override { return m_pid; }

                // Each failure path logs its reason, goes through Failed and returns with m_proc
                // null and m_pid 0; nothing is thrown for a child that could not be started.
                void LaunchClient(int port, const std::string& shMemName)
                {
                    RUV_ASSERT_MSG(port > 0 || !shMemName.empty(), "port > 0 || !shMemName.empty()");
                    // Only the folder is taken from the running executable's path: "/opt/app/host"
                    // with the name "mediahost" gives "/opt/app/mediahost".
                    const boost::filesystem::path exePath =
                        boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path() / m_exeName;
                    // Looked up before the start so that a missing file gets its own log record,
                    // apart from a start that was tried and failed.
                    if (!Utils::PathExists(exePath))
                    {
                        m_log.Add(OxLogV2::g_error, L"Launch '{}': cannot find exe file by path '{}'", m_exeName,
                                  exePath.wstring());
                        Failed();
                        return;
                    }

                    std::list<std::wstring> args;
                    if (m_mode)
                    {
                        // The text follows the word directly, with no separator: "x" becomes
                        // "modex". Characters are widened one by one, so the text has to be plain
                        // ASCII.
                        args.push_back(fmt::format(L"{}{}", L"mode", std::wstring(m_mode->begin(), m_mode->end())));
                    }
                    // The segment name wins when both a name and a port are given; the port is
                    // then not passed on.
                    if (!shMemName.empty())
                    {
                        args.push_back(std::wstring(shMemName.begin(), shMemName.end()));
                    }
                    else
                    {
                        args.push_back(fmt::format(L"{}:{}", L"127.0.0.1", port));
                    }

                    Platform::ProcExecResult result;
                    try
                    {
                        // Inside the try block too, so an exception while the environment is
                        // prepared counts as a failed launch like one from the starter.
                        const QProcessEnvironment env = Common::EnvVarUtils::GetPreparedEnv(m_log, exePath);
                        result = m_startProcess(exePath.wstring(), args, env);
                    }
                    catch (const std::exception& e)
                    {
                        result.m_error = Utils::ExceptionInfo(e).ToString();
                        result.m_proc.reset();
                    }
                    // Covers both kinds of failure: a starter that returned no process and one
                    // that threw, whose text was put into m_error above.
                    if (!result.m_proc)
                    {
                        m_log.Add(OxLogV2::g_error, L"Launch '{}' failed: {}", exePath.wstring(), result.m_error);
                        Failed();
                        return;
                    }
                    m_proc = result.m_proc;
                    m_pid = result.m_pid;
                    m_log.Add(OxLogV2::g_info, L"Launched: {}", exePath.wstring());
                    if (m_onEnded)
                    {
                        // Comes after m_proc is set, because the timer function dereferences it
                        // without a check.
                        WatchEnd();
                    }
                }

            private:
                // Polled: the child is ours, collected by whoever looks first (the handle or the
                // process-wide reaper), and a look is one system call that never blocks.
                void WatchEnd()
                {
                    m_endTimer = std::make_unique<iCore::MsgTimerEx>(iCore::CurrentMsgThread());
                    // Fires every EndPollMs (100 ms) until stopped, so an end is noticed up to
                    // about that much later.
                    m_endTimer->Start(
                        [this]() {
                            if (!m_proc->Ended())
                            {
                                return;
                            }
                            // Stopped before the callback, so that the end is reported once and
                            // not again on the next tick.
                            m_endTimer->Stop();
                            const std::optional<int> code = m_proc->ExitCode();
                            m_log.Add(OxLogV2::g_warning, "Media host (pid {}) ended, exit code {}", m_pid,
                                      code ? std::to_string(*code) : std::string("unknown"));
                            // Killed before its log set-up, it left its start-up log behind.
                            if (const int removed = OxLogV2::RemoveOrphanedTmpFiles())
                            {
                                m_log.Add(OxLogV2::g_info, "Removed {} start-up log file(s) of ended processes", removed);
                            }
                            // Called from inside the timer's function, which this object owns:
                            // destroying the object here would destroy the function while it runs.
                            m_onEnded(code);
                        },
                        ClientParams::EndPollMs, true);
                }

                // Breaking the thread only asks its loop to end; control still returns through
                // LaunchClient, and the caller gets its object.
                void Failed()
                {
                    if (m_breakThreadOnFailure)
                    {
                        m_log.Add(OxLogV2::g_error, "cannot launch, breaking the thread");
                        iCore::CurrentMsgThread().Break();
                    }
                }

                OxLogV2::Log m_log;
                const std::wstring m_exeName;
                const boost::optional<std::string> m_mode;
                const bool m_breakThreadOnFailure;
                // Not const like its neighbours, since the constructor replaces an empty starter.
                ClientParams::StartFn m_startProcess;
                const ClientParams::EndedFn m_onEnded;
                boost::shared_ptr<Platform::IProcExec> m_proc;
                std::int64_t m_pid = 0;
                // Declared last and so destroyed first, while the process, the callback and the
                // log that its function uses still exist.
                std::unique_ptr<iCore::MsgTimerEx> m_endTimer;
            };
        }  // namespace

        // Returns an object even when the launch failed, so callers must ask Started rather than
        // test the pointer.
        std::unique_ptr<IClientProc> CreateClient(const ClientParams& params)
        {
            auto client = std::make_unique<ExecClient>(params);
            client->LaunchClient(params.port, params.shMemName);
            return client;
        }
    }  // namespace Client
}  // namespace PelionVdi
