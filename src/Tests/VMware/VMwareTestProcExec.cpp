// The entries "VMwareTestProcExe" and "TestProcExeZombie": child processes started from a message
// thread through the platform's process start, their handles held for a while.
//
// "VMwareTestProcExe" [true | <program path>]: without arguments it starts a second media host as
// "VMwareTestProcExe true", which only waits; with a path it starts that program without
// arguments. It holds the handle for its run time and passes (exit 0) when the child started and
// had not ended with a non-zero code by then. A path that does not exist gives exit code 2, a start
// that fails 1.
// "TestProcExeZombie" [true]: the starter starts two media hosts as "TestProcExeZombie true", which
// end by themselves after their run time, holds both handles without waiting beyond its own run
// time, then waits for both ends (at most their run time plus 10 s for their start-up): it passes
// when both children ended with code 0 and were collected, so that none is left a zombie.
//
// Run times (ms), from the environment: OX_DIAG_PROCEXE_HOLD_MS (20000), OX_DIAG_ZOMBIE_CHILD_MS
// (10000), OX_DIAG_ZOMBIE_PARENT_MS (15000). Results go to the log; nothing to standard output.

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <QProcessEnvironment>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Platform/PlatformProcExec.h"
#include "Tests/DiagCommon.h"
#include "Utils/AppEntry.h"
#include "Utils/BoolFromStr.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace DiagEntries
{
    namespace ProcExecEntries
    {
        namespace
        {
            // Written on the message thread, read by the entry after the join.
            std::wstring OwnExe() { return Utils::LocaleStringToUnicode(Utils::ExeName::Instance().m_exeNameRaw); }

            // The first argument as a boolean word; anything else (and no argument) is false.
            bool FirstArgIsTrue(const Utils::ArgStringList& args)
            {
                if (args.empty())
                {
                    return false;
                }
                OxLogV2::RootNode().Add(OxLogV2::g_info, "FirstArg: {}", args[0]);
                return Utils::BoolFromStr(args[0]).value_or(false);
            }

            class ChildProc : public iCore::MsgObject
            {
            public:
                ChildProc(bool ownExe, bool stop, const std::wstring& path, const std::shared_ptr<Outcome>& outcome)
                    : iCore::MsgObject(OwnedByThread), m_log(OxLogV2::RootNode(), "ChildProc"), m_outcome(outcome)
                {
                    if (stop)
                    {
                        m_outcome->m_passed = true;
                        BreakInTime("Exit by stop flag", HoldMs());
                        return;
                    }
                    std::list<std::wstring> args;
                    if (ownExe)
                    {
                        args = {L"/entry", L"VMwareTestProcExe", L"true"};
                    }
                    const Platform::ProcExecResult result =
                        Platform::ExecuteProcess(path, args, QProcessEnvironment::systemEnvironment());
                    if (!result.m_proc)
                    {
                        m_log.Add(OxLogV2::g_info, "Couldn't launch child process: {}",
                                  Utils::UnicodeToLocaleString(result.m_error));
                        getMsgThread().Break();
                        return;
                    }
                    m_child = result.m_proc;
                    m_log.Add(OxLogV2::g_info, "Child started, pid {}", result.m_pid);
                    BreakInTime("Exit by timeout", HoldMs());
                }

            private:
                static int HoldMs() { return DurationMs("OX_DIAG_PROCEXE_HOLD_MS", 20000); }

                void BreakInTime(const std::string& text, int delayMs)
                {
                    PutFunctor(
                        [this, text]() {
                            m_log.Add(OxLogV2::g_info, text.c_str());
                            if (m_child)
                            {
                                // A child that runs on is fine; one that has ended must have ended
                                // well (a program that could not be executed ends with 127).
                                const std::optional<int> code = m_child->ExitCode();
                                m_outcome->m_passed = !code || *code == 0;
                                m_log.Add(OxLogV2::g_info, "Child {}",
                                          code ? "ended with code " + std::to_string(*code) : std::string("runs"));
                            }
                            getMsgThread().Break();
                        },
                        delayMs, false);
                }

                OxLogV2::Log m_log;
                boost::shared_ptr<Platform::IProcExec> m_child;
                const std::shared_ptr<Outcome> m_outcome;
            };

            class ChildZmbProc : public iCore::MsgObject
            {
            public:
                explicit ChildZmbProc(const std::shared_ptr<Outcome>& outcome)
                    : iCore::MsgObject(OwnedByThread), m_log(OxLogV2::RootNode(), "ChildProc")
                {
                    outcome->m_passed = true;
                    PutFunctor([this]() { getMsgThread().Break(); }, DurationMs("OX_DIAG_ZOMBIE_CHILD_MS", 10000),
                               false);
                }

            private:
                OxLogV2::Log m_log;
            };

            // What a zombie starter allows its children for their start-up, beyond their run time.
            constexpr std::chrono::milliseconds c_childStartAllowance{10000};

            class ParentZmbProc : public iCore::MsgObject
            {
            public:
                explicit ParentZmbProc(const std::shared_ptr<Outcome>& outcome)
                    : iCore::MsgObject(OwnedByThread), m_log(OxLogV2::RootNode(), "ParentProc"), m_outcome(outcome)
                {
                    for (int i = 0; i < 2; ++i)
                    {
                        const Platform::ProcExecResult result =
                            Platform::ExecuteProcess(OwnExe(), {L"/entry", L"TestProcExeZombie", L"true"},
                                                     QProcessEnvironment::systemEnvironment());
                        if (!result.m_proc)
                        {
                            m_log.Add(OxLogV2::g_info, "Couldn't launch child process: {}",
                                      Utils::UnicodeToLocaleString(result.m_error));
                            getMsgThread().Break();
                            return;
                        }
                        m_log.Add(OxLogV2::g_info, "Child started, pid {}", result.m_pid);
                        m_children.push_back(result.m_proc);
                    }
                    PutFunctor([this]() { Finish(); }, DurationMs("OX_DIAG_ZOMBIE_PARENT_MS", 15000), false);
                }

            private:
                // The children should have ended by now, but their run time counts from the end of
                // their own start-up, which on a loaded machine can outlast the starter's run time.
                // Their ends are awaited under one common limit: their run time once more plus a
                // generous allowance for that start-up; only a hung child reaches it.
                void Finish()
                {
                    const auto limit = std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(DurationMs("OX_DIAG_ZOMBIE_CHILD_MS", 10000)) +
                                       c_childStartAllowance;
                    bool passed = true;
                    for (const boost::shared_ptr<Platform::IProcExec>& child : m_children)
                    {
                        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                                   limit - std::chrono::steady_clock::now());
                        const bool ended = child->Wait(Platform::Interval(static_cast<Platform::dword>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
                        const std::optional<int> code = child->ExitCode();
                        m_log.Add(OxLogV2::g_info, "Child {}",
                                  ended && code ? "ended with code " + std::to_string(*code)
                                                : std::string("did not end in time"));
                        passed = passed && ended && code && *code == 0;
                    }
                    m_outcome->m_passed = passed;
                    getMsgThread().Break();
                }

                OxLogV2::Log m_log;
                std::vector<boost::shared_ptr<Platform::IProcExec>> m_children;
                const std::shared_ptr<Outcome> m_outcome;
            };

            int Entry(const Utils::ArgStringList& args)
            {
                const auto entry = StartEntry("VMwareTestProcExe");
                if (!entry)
                {
                    return c_exitBadSetup;
                }
                const bool stop = FirstArgIsTrue(args);
                std::wstring path;
                if (!stop && !args.empty())
                {
                    path = Utils::LocaleStringToUnicode(args[0]);
                }
                const bool ownExe = path.empty();
                if (ownExe)
                {
                    path = OwnExe();
                }
                if (!Utils::PathExists(boost::filesystem::path(path)))
                {
                    OxLogV2::RootNode().Add(OxLogV2::g_info, "Exit because path is incorrect: {}",
                                            Utils::UnicodeToLocaleString(path));
                    return c_exitBadArgs;
                }
                const auto outcome = std::make_shared<Outcome>();
                RunOnMsgThread("WorkerThread", true, [=]() { (void)new ChildProc(ownExe, stop, path, outcome); });
                return outcome->ExitCode();
            }

            int EntryZombie(const Utils::ArgStringList& args)
            {
                const auto entry = StartEntry("TestProcExeZombie");
                if (!entry)
                {
                    return c_exitBadSetup;
                }
                const bool child = FirstArgIsTrue(args);
                const auto outcome = std::make_shared<Outcome>();
                RunOnMsgThread("WorkerThread", true, [=]() {
                    if (child)
                    {
                        (void)new ChildZmbProc(outcome);
                    }
                    else
                    {
                        (void)new ParentZmbProc(outcome);
                    }
                });
                return outcome->ExitCode();
            }

            Utils::AppEntryItem g_vmwareTestProcExe("VMwareTestProcExe", &Entry, false);
            Utils::AppEntryItem g_vmwareTestProcExe2("TestProcExeZombie", &EntryZombie, false);
        }  // namespace
    }  // namespace ProcExecEntries
}  // namespace DiagEntries
