#pragma once

// The logs of a whole-chain run, read by the simulated client while the chain runs and after it:
// each process writes one file, log_<date>_<time>_pid<pid>.log, under the run's
// $XDG_DATA_HOME/OxAppVdiModule/Universal/Logs (the plug-in's bears the client's pid, each media
// host's its own). The files are scrambled ("LOGZ") outside debug mode; a scrambled file is read
// through its unscrambled copy, <name>_dc.log, made beside it at each read.
//
//     const std::vector<std::string> records = Sim::LogRecords(Sim::LogFileOf(Sim::ChainLogFolder(), ::getpid()));
//     const std::size_t drops = Sim::CountRecords(records, "dropped");
//
// Plain functions of files and texts: any thread, no state of their own.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Sim
{
    // The run's log folder: $XDG_DATA_HOME (else $HOME/.local/share)/OxAppVdiModule/Universal/Logs.
    std::string ChainLogFolder();

    // The log files of the folder by the pid in their names (not the unscrambled copies).
    std::map<pid_t, std::string> LogFiles(const std::string& folder);
    // The log file of one process; empty when it has none (yet).
    std::string LogFileOf(const std::string& folder, pid_t pid);

    // The records of a log file in order, each with its further lines ("||||...") after a '\n'. A
    // record starts with its time ("hh:mm:ss.mmm ..."); the header line is none. Empty when the file
    // does not exist or does not unscramble; a file still being written gives what it holds.
    std::vector<std::string> LogRecords(const std::string& file);

    // How many records contain text, ignoring the case of ASCII letters.
    std::size_t CountRecords(const std::vector<std::string>& records, const std::string& text);

    // A record's level as its line names it ("Info", "Warning", "Error", ...): the fourth field,
    // "hh:mm:ss.mmm date|thread| [path] | [Level] |text"; empty for a line without one.
    std::string RecordLevel(const std::string& record);
    // Warning or Error: the records that tell of trouble.
    bool TellsOfTrouble(const std::string& record);

    // The most records of [from, end) that tell of trouble within any one second of their times
    // (their "hh:mm:ss"), and that second; 0 and empty when none does.
    struct BusiestSecond
    {
        std::size_t records = 0;
        std::string second;
    };
    BusiestSecond TroubleRecordsBusiestSecond(const std::vector<std::string>& records, std::size_t from);
}  // namespace Sim
