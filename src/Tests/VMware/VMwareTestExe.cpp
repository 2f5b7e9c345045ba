// The entry "VMwareTestElf" [detached [program [arguments...]]]: starts a program with QProcess
// from a message thread, by default the JS engine's launcher under the application's data folder,
// detached. Detached, the program's start and process id are reported; attached, its standard
// output and error are logged as they come and its end is awaited for at most
// OX_DIAG_LAUNCHER_WAIT_MS (30000 ms). The line "StartTestProc: <started>, <pid>" goes to the log and
// to standard output. Exit code 0 when the program started (and, attached, ended normally with
// code 0 in time), 1 otherwise, 2 for a first argument that is not a boolean word.

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <fmt/format.h>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Tests/DiagCommon.h"
#include "Utils/AppEntry.h"
#include "Utils/BoolFromStr.h"
#include "UtilsQt/QtEnumToString.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace DiagEntries
{
    namespace LauncherEntry
    {
        namespace
        {
            // Written on the message thread, read by the entry after the join.
            QString DefaultLauncher()
            {
                return QStandardPaths::writableLocation(QStandardPaths::DataLocation) +
                       QStringLiteral("/OxAppVdiModule/VMware/JsLauncher/launcher");
            }

            // Text up to the first zero byte.
            std::string BytesText(const QByteArray& bytes) { return QString(bytes.constData()).toStdString(); }

            class RunBody : public iCore::MsgObject
            {
            public:
                RunBody() : iCore::MsgObject(OwnedByThread), m_log(OxLogV2::RootNode(), "RunBody") {}

                bool RunTestImpl(bool detached, const QString& exe, const QStringList& args)
                {
                    m_process = std::make_shared<QProcess>();
                    QProcess* const process = m_process.get();
                    QObject::connect(
                        process, &QProcess::readyReadStandardOutput, process,
                        [this, process]() {
                            m_log.Add(OxLogV2::g_info, "RES: {}", BytesText(process->readAllStandardOutput()));
                        },
                        Qt::DirectConnection);
                    QObject::connect(
                        process, &QProcess::readyReadStandardError, process,
                        [this, process]() {
                            m_log.Add(OxLogV2::g_warning, "ERR: {}", BytesText(process->readAllStandardError()));
                        },
                        Qt::DirectConnection);

                    const QString dir = QFileInfo(exe).absolutePath();
                    m_log.Add(OxLogV2::g_info, "Start, detached '{}', exe '{}', dir '{}', args '{}'",
                              detached ? "true" : "false", exe.toStdString(), dir.toStdString(),
                              args.join(QLatin1Char(' ')).toStdString());

                    bool started = false;
                    qint64 pid = 0;
                    bool passed = false;
                    if (detached)
                    {
                        started = QProcess::startDetached(exe, args, dir, &pid);
                        passed = started && pid > 0;
                    }
                    else
                    {
                        const int waitMs = DurationMs("OX_DIAG_LAUNCHER_WAIT_MS", 30000);
                        process->setWorkingDirectory(dir);
                        process->start(exe, args, QIODevice::ReadWrite);
                        started = process->waitForStarted(waitMs);
                        pid = started ? process->processId() : 0;
                        if (started && process->waitForFinished(waitMs))
                        {
                            m_log.Add(OxLogV2::g_warning, "StartTestProc, code: {}, {}, {}", process->exitCode(),
                                      UtilsQt::QtEnumToString(process->exitStatus()),
                                      UtilsQt::QtEnumToString(process->error()));
                            passed = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
                        }
                        else if (started)
                        {
                            m_log.Add(OxLogV2::g_warning, "StartTestProc: no end within {} ms", waitMs);
                        }
                    }
                    const std::string report = fmt::format("StartTestProc: {}, {}", started, pid);
                    m_log.Add(OxLogV2::g_warning, report.c_str());
                    ConsoleLine(report);
                    return passed;
                }

            private:
                OxLogV2::Log m_log;
                // Destroyed with the thread's objects; a program still running then is killed.
                std::shared_ptr<QProcess> m_process;
            };

            int Entry(const Utils::ArgStringList& args)
            {
                bool detached = true;
                Utils::ArgStringList rest = args;
                if (!rest.empty())
                {
                    const boost::optional<bool> value = Utils::BoolFromStr(rest.front());
                    if (!value)
                    {
                        ConsoleLine("usage: VMwareTestElf [detached (true, 1, false, 0...) [program [arguments...]]]");
                        return c_exitBadArgs;
                    }
                    detached = *value;
                    rest.pop_front();
                }

                const auto entry = StartEntry("VMwareTestElf", L"config.ini", AppUtils::TamselAppMode::VdiModule);
                if (!entry)
                {
                    return c_exitBadSetup;
                }
                const auto outcome = std::make_shared<Outcome>();
                // The whole test runs in the thread's first work; the thread is broken after it.
                RunOnMsgThread("VMwareTestElfThread", false, [detached, rest, outcome]() {
                    Utils::ArgStringList programArgs = rest;
                    QString exe = DefaultLauncher();
                    if (!programArgs.empty())
                    {
                        exe = QString::fromStdString(programArgs.front());
                        programArgs.pop_front();
                    }
                    QStringList list;
                    for (const std::string& arg : programArgs)
                    {
                        list << QString::fromUtf8(arg.c_str());
                    }
                    outcome->m_passed = (new RunBody())->RunTestImpl(detached, exe, list);
                });
                OxLogV2::RootNode().Add(OxLogV2::g_info, "Finished VMwareTestElf");
                return outcome->ExitCode();
            }
        }  // namespace
    }  // namespace LauncherEntry
}  // namespace DiagEntries

namespace Tests
{
    namespace VMware
    {
        namespace Client
        {
            Utils::AppEntryItem g_vmwareTestElf("VMwareTestElf", &DiagEntries::LauncherEntry::Entry, false);
        }  // namespace Client
    }  // namespace VMware
}  // namespace Tests
