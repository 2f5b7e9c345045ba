// The entry "iCoreWaitLoop": the wait loop across two processes. Without arguments it is the
// parent: it starts a second media host as "ChildProc" and ends by itself after its run time
// (exit 1 when the child could not be started). "ChildProc" waits for its parent's end,
// "ChildMutex <name>" for the named mutex; a child ends with exit code 0 when an event of the wait
// loop ended it, and with 1 when its own time limit ("Self exit!") or an error did. Unusable
// arguments give exit code 2. Every line of a child and its wait loop goes to the log (tag "con")
// and to standard output.
//
// Run times (ms), from the environment: OX_DIAG_WAITLOOP_PARENT_MS (parent, 20000) and
// OX_DIAG_WAITLOOP_CHILD_MS (the child's self exit, 30000).

#include <exception>
#include <memory>
#include <string>

#include <QProcessEnvironment>

#include <fmt/format.h>

#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "OxMeta/OxMetaEnum.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Platform/PlatformProcExec.h"
#include "RUV/ErrorsSubsystem.h"
#include "Tests/DiagCommon.h"
#include "Utils/AppEntry.h"
#include "Utils/BoolFromStr.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace DiagEntries
{
    namespace WaitLoopEntry
    {
        namespace
        {
            const char* const c_entryName = "iCoreWaitLoop";

            OX_SMART_ENUM(LaunchType, ChildProc, ChildMutex);

            const OxLogV2::Tag g_consoleTag("con", OxLogV2::KnownLogLevel::Warning);

            // One line to the log and to standard output, neither interleaved nor reordered
            // against other writers.
            void Log(const std::string& text)
            {
                Utils::GlobalMutexLocker lock;
                OxLogV2::RootNode().Add(g_consoleTag, text.c_str());
                ConsoleLine(text);
            }

            // Written on the message thread, read by the entry after the join.
            class ParentProc : public iCore::MsgObject
            {
            public:
                explicit ParentProc(const std::shared_ptr<Outcome>& outcome)
                    : iCore::MsgObject(OwnedByThread), m_log(OxLogV2::RootNode(), "ParentProc")
                {
                    const std::wstring exe = Utils::LocaleStringToUnicode(Utils::ExeName::Instance().m_exeNameRaw);
                    const std::list<std::wstring> args = {L"/entry", Utils::LocaleStringToUnicode(c_entryName),
                                                          Utils::LocaleStringToUnicode(
                                                              LaunchType(LaunchType::ChildProc).ToString())};
                    const Platform::ProcExecResult result =
                        Platform::ExecuteProcess(exe, args, QProcessEnvironment::systemEnvironment());
                    if (!result.m_proc)
                    {
                        Log("Couldn't launch child process: " + Utils::UnicodeToLocaleString(result.m_error));
                        getMsgThread().Break();
                        return;
                    }
                    // Released with this object; the child is neither waited for nor killed.
                    m_child = result.m_proc;
                    outcome->m_passed = true;
                    Log(fmt::format("child started, pid {}", result.m_pid));
                    PutFunctor([this]() { getMsgThread().Break(); },
                               DurationMs("OX_DIAG_WAITLOOP_PARENT_MS", 20000), false);
                }

            private:
                OxLogV2::Log m_log;
                boost::shared_ptr<Platform::IProcExec> m_child;
            };

            class ChildProc : public iCore::MsgObject
            {
            public:
                ChildProc(const std::string& mutexName, const std::shared_ptr<Outcome>& outcome)
                    : iCore::MsgObject(OwnedByThread), m_log(OxLogV2::RootNode(), "ChildProc")
                {
                    UtilsHL::WaitParams params;
                    params.m_print = &Log;
                    params.m_breakThread = true;
                    // Any event of the loop is what the child waits for.
                    params.m_callback = [outcome](UtilsHL::WaitEventType) { outcome->m_passed = true; };
                    m_waitLoop = std::make_unique<UtilsHL::iCoreWaitLoop>(params);

                    try
                    {
                        UtilsHL::WaitItems what;
                        what.m_parent = mutexName.empty();
                        what.m_keyboard = ExitOnKeyPress();
                        what.m_mutexName = mutexName;
                        UtilsHL::WaitItemsList items = UtilsHL::GetWaitItems(what);
                        m_waitLoop->Wait(items);
                    }
                    catch (const std::exception& e)
                    {
                        Log("Can't wait: " + RUV::MessageOf(e));
                        getMsgThread().Break();
                        return;
                    }
                    PutFunctor(
                        [this]() {
                            Log("Self exit!");
                            getMsgThread().Break();
                        },
                        DurationMs("OX_DIAG_WAITLOOP_CHILD_MS", 30000), false);
                }

            private:
                // "ExitOnKeyPress" of config.ini; absent is false. A value that is not a boolean
                // word throws.
                bool ExitOnKeyPress() const
                {
                    const boost::optional<std::string> raw =
                        AppUtils::AppConfigInstance().GetRawValue("ExitOnKeyPress");
                    if (!raw)
                    {
                        return false;
                    }
                    OxLogV2::RootNode().Add(OxLogV2::g_info, "ExitOnKeyPress: {}", *raw);
                    const boost::optional<bool> value = Utils::BoolFromStr(*raw);
                    if (!value)
                    {
                        RUV_THROW(RUV::Exception, RUV::ToWide("ExitOnKeyPress is not a boolean: '" + *raw + "'"));
                    }
                    return *value;
                }

                OxLogV2::Log m_log;
                std::unique_ptr<UtilsHL::iCoreWaitLoop> m_waitLoop;
            };

            int Run(const Utils::ArgStringList& args)
            {
                bool parent = args.empty();
                std::string mutexName;
                if (!parent)
                {
                    LaunchType type;
                    if (!type.FromString(args[0], false))
                    {
                        ConsoleLine(fmt::format("{}: unknown launch type '{}' (none, ChildProc, ChildMutex <name>)",
                                                c_entryName, args[0]));
                        return c_exitBadArgs;
                    }
                    if (type == LaunchType::ChildMutex && args.size() >= 2)
                    {
                        mutexName = args[1];
                    }
                }

                const auto entry = StartEntry(c_entryName);
                if (!entry)
                {
                    return c_exitBadSetup;
                }
                const auto outcome = std::make_shared<Outcome>();
                RunOnMsgThread("WorkerThread", true, [parent, mutexName, outcome]() {
                    if (parent)
                    {
                        (void)new ParentProc(outcome);
                    }
                    else
                    {
                        (void)new ChildProc(mutexName, outcome);
                    }
                });
                return outcome->ExitCode();
            }

            Utils::AppEntryItem g_waitLoopEntry(c_entryName, &Run, true);
        }  // namespace
    }  // namespace WaitLoopEntry
}  // namespace DiagEntries
