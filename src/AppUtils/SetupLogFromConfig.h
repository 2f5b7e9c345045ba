#pragma once

// Logging set up from the configuration, once per process: node levels, the directions "cout",
// "file" (plain in debug mode, scrambled otherwise) and "udp", the replay of the records logged
// before, and the cleanup of old log files.
//
//     const AppUtils::LogSetupInfo logInfo =
//         AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths());
//     // keep logInfo while UDP logging is wanted
//
// Until the set-up runs, records go to the default directions (a temporary CSV file and a memory
// store); the set-up replaces them, writes the stored records into the new directions with "_" in
// front of their node path, and deletes the temporary file. Needs the application set-up
// (TamselAppSetup::AppSetupInstance) for the log limits. Runs on the start-up thread; nothing here
// may be called while the log mutex is held.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <QRegExp>
#include <QString>

#include "Utils/IBasicInterface.h"

namespace AppUtils
{
    class AppConfig;
    class AppPaths;

    struct LogSetupInfo : public Utils::IVirtualDestroy
    {
        // The file the "file" direction writes; empty when there is none.
        std::wstring m_logFileName;
        // Set when a "udp" direction was installed. Copies share it; the release of the last copy
        // removes the "udp" direction (the other directions stay).
        boost::shared_ptr<Utils::IVirtualDestroy> m_udpShutdown;
    };

    // The whole set-up. A second call only writes the warning "SetupLogFromConfig() multi-call"
    // and returns an empty result. A log file that cannot be made, a full disk or a bad "LogToUdp"
    // leave their direction out and are reported; the set-up goes on.
    LogSetupInfo SetupLogFromConfig(const AppConfig& cfg, const AppPaths& paths);

    // Where the log file goes: "LogToFile" as it stands when absolute, otherwise under the data
    // folder. Empty outside debug mode when a relative path's volume has no more than the log
    // profile's minimum free space.
    boost::filesystem::path GetLogPathFromConfig(const AppConfig& cfg, const AppPaths& paths);

    // Node levels from "LogNodes"; when it is blank, from the built-in default, the short one with
    // shortDefault.
    void SetLogLevels(const AppConfig& cfg, bool shortDefault);
    // The built-in default of "LogNodes" (the short one with shortDefault), as SetLogLevels takes it.
    const char* DefaultLogLevels(bool shortDefault);

    // Replaces every direction by one plain CSV file direction "file" for the path (a folder gets
    // a generated name); takes the default directions' records over as the set-up does. Throws
    // what the file output throws, leaving the directions as they were. Not bound to the one-shot
    // rule of SetupLogFromConfig.
    void SetupLogToFile(const boost::filesystem::path& path);

    // ".*\.<ext>" without regard to case (not anchored: for "log" it also finds "x.log.old").
    QRegExp MakeRegexpForFileExt(const QString& ext);
}  // namespace AppUtils
