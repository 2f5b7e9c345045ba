/*
 * Switches the log root from its start-up directions to the ones the configuration asks for:
 * console, file and UDP. SetupLogFromConfig sets the levels, prepares the UDP output and the log
 * path, swaps the directions in one ChangeDirections call, replays the records collected so far
 * and, outside debug mode, cleans old files. The replaced directions must live until
 * DefaultConfigMove has taken their records, and must be dropped before Finish deletes the
 * temporary file. SetupLogToFile makes the same swap with a single file direction and leaves
 * g_configDone alone, so a configured set-up can still follow it.
 */
#include "AppUtils/SetupLogFromConfig.h"

#include <cstdint>
#include <exception>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppPaths.h"
#include "AppUtils/FilesCleaner.h"
#include "CrashReporter/CrHook.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRecord.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogCoutOutput.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "OxLogV2/Output/LogUdpOutput.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/DebugLogFile.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils
{
    namespace
    {
        using OxLogV2::LogDirections;
        using DirectionList = std::vector<LogDirections::Direction>;

        // The fallback when the configured levels are blank. SetupLogFromConfig passes
        // shortDefault = true and gets this set; the long one is for callers that pass false.
        const char* const c_shortDefaultLevels =
            "R = 3; R.App = 4; R.App.SipUA.AudioDrvCtrl.ProxyDrv = 3; R.App.ResRouter = 2; "
            "R.App.SipUA.RemoteMedia = 4; R.OxWebSock = 4";
        const char* const c_longDefaultLevels =
            "R = 2; R.App.ServiceCall = 3; R.App.Platform = 3; R.App.UserInfo = 4; R.App.PjADWatcher = 3; "
            "R.App.AudioDevSelector = 3; R.App.UI = 3; R.App.UI.Qml = 2; R.App.Platform.Trans-0 = 4; "
            "R.App.Platform.Trans-1 = 4; R.App.LoginPrc = 4; R.App.DbProfile = 3; R.App.ApplicationSettings = 3; "
            "R.App.ServiceNotification = 3; R.App.BadgeCounter = 4; R.App.ResRouter = 1; R.App.SipUA.RemoteMedia = 3";

        const char* const c_udpDirection = "udp";
        // The direction of the default configuration that writes the early records to a temporary
        // file (OxLogV2/DefaultCfg).
        const char* const c_defaultTmpDirection = "tmp-file";

        // Set as the last step of SetupLogFromConfig, so a run cut short by an exception does not
        // count as done. It is read and written without a lock, so the set-up must not run on two
        // threads at once.
        bool g_configDone = false;

        // The records and the temporary file of the default directions, taken over once the new
        // directions are in place. Taking the records after the switch (rather than before it)
        // also catches what was logged while the change was being made.
        class DefaultConfigMove
        {
        public:
            // The old directions, already out of the log root.
            explicit DefaultConfigMove(const DirectionList& old)
            {
                // Points into the caller's list and is used only inside this constructor. The
                // object keeps nothing that refers to old, which is what lets TakeOverDefaults
                // clear the list before Finish.
                const LogDirections::Direction* collectorDir = nullptr;
                for (const LogDirections::Direction& dir : old)
                {
                    // Only the default configuration's own file is temporary; a log file that an
                    // earlier SetupLogToFile opened is a real log and stays.
                    const auto* file = dir.m_id == c_defaultTmpDirection
                                           ? dynamic_cast<const OxLogV2::LogFileOutputBase*>(dir.m_output.get())
                                           : nullptr;
                    if (file != nullptr && m_tmpFile.empty())
                    {
                        m_tmpFile = file->FileName();
                    }
                    // The record store is recognised by its formatter's type, whatever the
                    // direction's id, whereas the temporary file needs both the id and the type.
                    // In both cases the first match wins.
                    if (collectorDir == nullptr &&
                        dynamic_cast<const OxLogV2::FormatterCollector*>(dir.m_formatter.get()) != nullptr)
                    {
                        collectorDir = &dir;
                    }
                }
                // A missing piece does not stop the move: the text is kept and Finish logs it
                // through the new directions. This happens, for example, when SetupLogToFile has
                // already replaced the default directions.
                if (m_tmpFile.empty())
                {
                    m_diagnostics.push_back(L"Unable to find temp file");
                }
                if (collectorDir == nullptr)
                {
                    m_diagnostics.push_back(L"Unable to find memory record store");
                    return;
                }
                // The dynamic_cast in the loop has already proved the type, so a static_cast is
                // enough here.
                const auto& collector = static_cast<const OxLogV2::FormatterCollector&>(*collectorDir->m_formatter);
                // The collector's list is guarded by the log mutex: a late delivery through the old
                // list may still be running.
                OxLogV2::LogLock lock(OxLogV2::Instance().LogMutex());
                // Swapping moves ownership of the records here without copying them, so the log
                // mutex is held only briefly, and the collector is left empty.
                m_records.swap(collector.m_records);
            }

            DefaultConfigMove(const DefaultConfigMove&) = delete;
            DefaultConfigMove& operator=(const DefaultConfigMove&) = delete;

            // Deletes the temporary file and writes the stored records into the directions now in
            // force. Once.
            void Finish()
            {
                const OxLogV2::Log& root = OxLogV2::RootNode();
                // A file that cannot be removed only adds a diagnostic; the stored records are
                // still replayed.
                if (!m_tmpFile.empty() && !Utils::RemoveFile(m_tmpFile))
                {
                    m_diagnostics.push_back(L"Unable to remove file '" + Utils::PathToWstring(m_tmpFile) + L"'");
                }
                if (!m_records.empty())
                {
                    root.Add(OxLogV2::g_logInfo, "--- going to copy {} records from default log config ---",
                             m_records.size());
                    for (const OxLogV2::LogRecord& record : m_records)
                    {
                        // The path is changed on a copy, so the stored record stays as it was. The
                        // leading underscore marks a replayed record: a path "R.App" comes out as
                        // "_R.App" and can be told from one logged directly.
                        OxLogV2::LogRecord copy(record);
                        copy.m_path.insert(0, 1, '_');
                        OxLogV2::Instance().PutRecord(copy);
                    }
                    root.Add(OxLogV2::g_logInfo, "--- {} records are copied from default log config ---",
                             m_records.size());
                }
                if (!m_diagnostics.empty())
                {
                    std::wstring text = L"DefaultConfigMove diagnostic:\n";
                    // The line break goes before each entry but the first, as the heading already
                    // ends with one. Two entries give a heading and two lines, with no empty line
                    // at the end.
                    for (std::size_t i = 0; i < m_diagnostics.size(); ++i)
                    {
                        text += (i == 0 ? L"" : L"\n") + m_diagnostics[i];
                    }
                    root.Add(OxLogV2::g_logError, text.c_str());
                }
                m_records.clear();
            }

        private:
            fs::path m_tmpFile;
            boost::ptr_vector<OxLogV2::LogRecord> m_records;
            std::vector<std::wstring> m_diagnostics;
        };

        // Takes the replaced directions out of the root and hands them back, so that their outputs
        // are destroyed after the log mutex is released (a file output closes its file then).
        template <class TEdit>
        DirectionList ReplaceDirections(const TEdit& edit)
        {
            // The list is copied before Clear, so the copies keep the outputs alive past the
            // change. The edit starts from an empty list and must add every direction that is to
            // remain in force, since nothing is carried over.
            DirectionList old;
            OxLogV2::Instance().ChangeDirections([&old, &edit](LogDirections& dirs) {
                old = dirs.List();
                dirs.Clear();
                edit(dirs);
            });
            return old;
        }

        // The order of the three steps matters: the constructor takes the file name and records
        // while the directions still exist, clear() then releases the old outputs, and only after
        // that does Finish delete the temporary file and replay the records.
        void TakeOverDefaults(DirectionList& old)
        {
            DefaultConfigMove move(old);
            old.clear();
            move.Finish();
        }

        // A handle whose destruction takes the UDP direction out of the log root.
        // SetupLogFromConfig hands it out in m_udpShutdown, so whoever holds the last reference
        // decides when UDP logging stops.
        class UdpDirectionShutdown : public Utils::IVirtualDestroy
        {
        public:
            ~UdpDirectionShutdown() override
            {
                // An exception leaving a destructor would end the process, so the whole removal
                // runs inside this guard.
                RUV::TryCatchUnexpected(
                    []() {
                        // Declared outside the change so that the reference held here is dropped
                        // only after ChangeDirections has returned, as in ReplaceDirections.
                        DirectionList removed;
                        OxLogV2::Instance().ChangeDirections([&removed](LogDirections& dirs) {
                            if (const LogDirections::Direction* dir = dirs.Find(c_udpDirection))
                            {
                                // Copied before Remove, because dir points into the list being
                                // edited. When the direction is already gone, Find gives null and
                                // nothing happens.
                                removed.push_back(*dir);
                                dirs.Remove(c_udpDirection);
                            }
                        });
                    },
                    RUV::TryCatchAlways, L"AppUtils::UdpDirectionShutdown");
            }
        };

        // Prefers the wide message of a RUV exception; any other exception has its what() text
        // widened.
        std::wstring ExceptionText(const std::exception& e)
        {
            if (const auto* ruv = dynamic_cast<const RUV::BaseException*>(&e))
            {
                return ruv->Message();
            }
            return OxLogV2::detail::WidenChars(e.what());
        }

        // The UDP output for "LogToUdp" ("host:port" or "host:port;mode"), made and switched before
        // the directions change; empty, with the reason in error, when there is none to add.
        boost::shared_ptr<OxLogV2::ILogUdpOutput> MakeUdpOutput(const std::string& option, std::wstring& error)
        {
            if (option.empty())
            {
                return nullptr;
            }
            // "host:5000;off" splits into the address "host:5000" and the mode "off". Without a
            // semicolon, find gives npos and substr returns the whole option.
            const std::string::size_type semicolon = option.find(';');
            const std::string address = option.substr(0, semicolon);
            // The comparison is exact and case-sensitive: any other mode, such as "OFF", leaves
            // the output switched on.
            const bool off = semicolon != std::string::npos && option.compare(semicolon + 1, std::string::npos, "off") == 0;
            const std::string problem = OxLogV2::CheckLogUdpAddress(address);
            const std::wstring prefix = L"Can't start logging to UDP '" + Utils::LocaleStringToUnicode(option) + L"'; ";
            if (!problem.empty())
            {
                error = prefix + L"LogToUdp must be host:port[;off]: " + Utils::LocaleStringToUnicode(problem);
                return nullptr;
            }
            boost::shared_ptr<OxLogV2::ILogUdpOutput> output;
            try
            {
                output = OxLogV2::CreateLogUdpOutput(address);
            }
            catch (const std::exception& e)
            {
                error = prefix + ExceptionText(e);
                return nullptr;
            }
            // A null result without an exception is a separate case, reported with its own reason.
            if (!output)
            {
                error = prefix + L"this program has no UDP log output";
                return nullptr;
            }
            // A switched-off output is still returned and so still becomes a direction; it is only
            // disabled.
            if (off)
            {
                output->SetEnabled(false);
            }
            return output;
        }

        // The configured log file; an empty result (and the reason in the start-up debug log) when
        // it cannot be made.
        OxLogV2::FileOutputRes MakeLogFileOutput(const fs::path& path, bool debug)
        {
            try
            {
                const std::wstring name = Utils::PathToWstring(path);
                // Debug mode selects the plain file output, any other mode the Enc one. This runs
                // inside the directions change, so a failure is written to DebugLogFile rather
                // than through the log root.
                return debug ? OxLogV2::CreateLogFileOutput(name) : OxLogV2::CreateLogEncFileOutput(name);
            }
            catch (const std::exception& e)
            {
                Utils::DebugLogFile::Write(L"Can't start logging to file; " + ExceptionText(e), true);
            }
            return OxLogV2::FileOutputRes();
        }

        void AttachLogToCrashReports(const std::wstring& fileName)
        {
            // The log works without the attachment, so a failure here becomes a warning and the
            // set-up goes on.
            try
            {
                CrashReporter::AttachFile(Utils::PathFromWstring(fileName), "log");
            }
            catch (const std::exception& e)
            {
                OxLogV2::RootNode().Add(OxLogV2::g_warning, L"Can't attach the log file to crash reports; {}",
                                        ExceptionText(e));
            }
        }

        // Only names that the log outputs make are candidates: the folder may be shared with files
        // that are not ours. logPath is the configured path (a file name when it has an extension).
        void CleanLogFolder(const TamselAppSetup::AppLogProfile& profile, const fs::path& logPath,
                            const std::wstring& logFileName)
        {
            // The folder comes from the file actually opened, not from the configured path, which
            // may itself name a folder.
            const fs::path logFile = Utils::PathFromWstring(logFileName);
            // For a configured "logs/app.txt" the name "app.txt" is passed on, so the mask also
            // finds names such as "app.txt_pid77". For a path without an extension it stays empty
            // and only the generated names match.
            const QString configuredName =
                logPath.has_extension() ? QString::fromStdWString(Utils::PathToWstring(logPath.filename())) : QString();
            CleanFilesData order;
            order.DirPath = logFile.parent_path();
            order.RemainFilesCnt = profile.maxLogsFiles;
            order.MaxFilesSizeMb = static_cast<std::uint32_t>(profile.maxLogsSizeMb);
            order.RxFileMask = MakeLogFileMask(configuredName);
            // Keeps the log file now being written out of the deletion. Escaping makes the dots
            // and parentheses of a name like "log_..._pid77(2).log" literal; unescaped, the
            // parentheses would form a group and the pattern would miss that name.
            order.RxFileSkip = QRegExp(QRegExp::escape(QString::fromStdWString(Utils::PathToWstring(logFile.filename()))),
                                       Qt::CaseInsensitive);
            const int deleted = CleanFiles(order);
            OxLogV2::RootNode().Add(OxLogV2::g_info, "CleanLogFiles {} file(s) was(were) deleted.", deleted);
        }

        void CleanByJsonOrder(const AppConfig& cfg, const AppPaths& paths)
        {
            const boost::optional<std::string> raw = cfg.GetRawValue("CleanFilesJson");
            const std::wstring text = raw ? Utils::LocaleStringToUnicode(*raw) : std::wstring();
            // A missing option gives an empty text, for which the parser silently returns none.
            // The data folder is passed in, and an order pointing outside it is refused there.
            const boost::optional<CleanFilesData> order = CleanFilesDataFromJson(text, paths.DataPath());
            if (!order)
            {
                return;
            }
            const int deleted = CleanFiles(*order);
            // -1 means that CleanFiles refused the order, so there is no count to report.
            if (deleted != -1)
            {
                OxLogV2::RootNode().Add(OxLogV2::g_info, "CleanLogFiles by JSON cfg {} file(s) was(were) deleted.",
                                        deleted);
            }
        }

        // The free space of a path's volume, asked of the nearest folder that exists (the log
        // folder itself is made only with the first log file).
        boost::optional<std::uint64_t> VolumeFreeBytes(fs::path path)
        {
            // Climbs towards the root until something exists: if "/data/logs/app" and "/data/logs"
            // are missing, "/data" is asked. The error_code overload keeps exists from throwing,
            // and a path that cannot be examined counts as missing. A relative path with no
            // existing part runs out and gives none.
            boost::system::error_code ec;
            while (!path.empty() && !fs::exists(path, ec))
            {
                path = path.parent_path();
            }
            return path.empty() ? boost::none : Utils::GetDiskFreeSpaceBytes(path);
        }
    }  // namespace

    boost::filesystem::path GetLogPathFromConfig(const AppConfig& cfg, const AppPaths& paths)
    {
        const fs::path option = Utils::PathFromWstring(cfg.m_logToFile.Value());
        // A path with a root directory is used as it stands, without the free-space check below;
        // other paths go under the data folder.
        if (option.has_root_directory())
        {
            return option;
        }
        const fs::path path = paths.DataPath() / option;
        if (!AppDebugMode())
        {
            // The minimum is widened to 64 bits before it is multiplied, so the byte count does
            // not overflow 32 bits from 4096 MB upwards.
            const std::uint64_t minMb =
                static_cast<std::uint64_t>(TamselAppSetup::AppSetupInstance().GetLogProfile().minDiskSpaceToLogMb);
            if (minMb > 0)
            {
                const boost::optional<std::uint64_t> freeBytes = VolumeFreeBytes(path);
                // With a minimum of 100 MB the limit is 104857600 bytes, and exactly that much
                // free space is already too little. The empty path makes SetupLogFromConfig leave
                // out the file direction. When the free space cannot be found out, file logging
                // goes ahead.
                if (freeBytes && minMb * 1048576u >= *freeBytes)
                {
                    return fs::path();
                }
            }
        }
        return path;
    }

    const char* DefaultLogLevels(bool shortDefault) { return shortDefault ? c_shortDefaultLevels : c_longDefaultLevels; }

    void SetLogLevels(const AppConfig& cfg, bool shortDefault)
    {
        // Trimmed first, so an option made up of blanks counts as unset and gets the defaults.
        std::string options = Utils::TrimBlanks(cfg.m_logNodes.Value());
        if (options.empty())
        {
            options = DefaultLogLevels(shortDefault);
        }
        OxLogV2::Instance().SetLogLevels(options);
    }

    LogSetupInfo SetupLogFromConfig(const AppConfig& cfg, const AppPaths& paths)
    {
        LogSetupInfo res;
        const OxLogV2::Log& root = OxLogV2::RootNode();
        // A repeated call changes nothing and returns an empty result, so it gives its caller no
        // file name and no UDP handle.
        if (g_configDone)
        {
            root.Add(OxLogV2::g_warning, "SetupLogFromConfig() multi-call");
            return res;
        }
        // Levels are set before the directions change, so they already apply to whatever is logged
        // during the switch.
        SetLogLevels(cfg, true);
        const bool debug = AppDebugMode();

        // Everything that can fail or take another lock is done outside the directions change.
        std::wstring udpError;
        const boost::shared_ptr<OxLogV2::ILogUdpOutput> udp = MakeUdpOutput(cfg.m_logToUdp.Value(), udpError);
        const fs::path logPath = GetLogPathFromConfig(cfg, paths);
        const bool toCout = cfg.m_logToCout.Value();

        // Declared outside the lambda because the device and the final file name are needed after
        // the change. It stays empty when there is no path or the file could not be made.
        OxLogV2::FileOutputRes file;
        DirectionList old = ReplaceDirections([&](LogDirections& dirs) {
            if (toCout)
            {
                dirs.Add("cout", OxLogV2::CreateQuickFormatter(), boost::make_shared<OxLogV2::LogCoutOutput>());
            }
            if (!logPath.empty())
            {
                file = MakeLogFileOutput(logPath, debug);
                if (file.m_device)
                {
                    dirs.Add("file", OxLogV2::CreateCsvFormatter(), file.m_device);
                }
            }
            if (udp)
            {
                dirs.Add(c_udpDirection, OxLogV2::CreateQuickFormatter(), udp);
            }
        });
        // Made only when a UDP direction was added, a disabled one included; otherwise the caller
        // gets a null handle.
        if (udp)
        {
            res.m_udpShutdown = boost::make_shared<UdpDirectionShutdown>();
        }
        if (file.m_device)
        {
            // The name reported by the output, not the configured path, is what the caller, the
            // crash reports and the cleaning below work with.
            res.m_logFileName = file.m_fileName;
            AttachLogToCrashReports(res.m_logFileName);
        }
        // Must come after the new directions are in force, since the stored records are replayed
        // into whatever the root holds at this moment.
        TakeOverDefaults(old);
        // A process killed before its log set-up leaves its start-up log behind; the next set-up
        // of any of them removes it.
        if (const int orphans = OxLogV2::RemoveOrphanedTmpFiles())
        {
            root.Add(OxLogV2::g_info, "Removed {} start-up log file(s) of processes that ended before their log set-up",
                     orphans);
        }

        if (!udpError.empty())
        {
            root.Add(OxLogV2::g_error, udpError.c_str());
        }
        // Opening the file in a viewer is left out: the platform has no such service.
        if (debug && cfg.m_logFileOpen.Value() && !res.m_logFileName.empty())
        {
            root.Add(OxLogV2::g_warning, L"LogFileOpen: the log file is not opened, no viewer on this platform: {}",
                     res.m_logFileName);
        }

        const TamselAppSetup::AppLogProfile profile = TamselAppSetup::AppSetupInstance().GetLogProfile();
        // In debug mode nothing is deleted. Otherwise the log folder is cleaned only when a log
        // file was opened, while the JSON order is carried out either way.
        if (!debug)
        {
            if (!res.m_logFileName.empty())
            {
                CleanLogFolder(profile, logPath, res.m_logFileName);
            }
            CleanByJsonOrder(cfg, paths);
        }

        root.Add(OxLogV2::g_info, "Direction setup for config.ini is completed");
        root.Add(OxLogV2::g_info, L"GetLogPathFromConfig: {}\nres.m_logFileName: {}", Utils::PathToWstring(logPath),
                 res.m_logFileName);
        root.Add(OxLogV2::g_info, profile.ToString().c_str());
        // Reached only when all the steps above have returned; from here on, further calls get the
        // multi-call warning.
        g_configDone = true;
        return res;
    }

    void SetupLogToFile(const boost::filesystem::path& path)
    {
        const std::wstring name = Utils::PathToWstring(path);
        // Clears whatever was in force, console and UDP included, and leaves one plain file
        // direction, whatever the debug mode.
        DirectionList old = ReplaceDirections([&name](LogDirections& dirs) {
            dirs.Add("file", OxLogV2::CreateCsvFormatter(), OxLogV2::CreateLogFileOutput(name).m_device);
        });
        TakeOverDefaults(old);
    }

    QRegExp MakeRegexpForFileExt(const QString& ext)
    {
        // "log" gives ".*\.log", matched without regard to case. The extension is inserted
        // unescaped, so special characters in it act as pattern syntax. There is no end anchor:
        // exactMatch rejects "x.log.old", but a search with indexIn finds it.
        return QRegExp(QStringLiteral(".*\\.%1").arg(ext), Qt::CaseInsensitive, QRegExp::RegExp);
    }
}  // namespace AppUtils
