#pragma once

// The log directions that exist from the creation of the log root until the log set-up from the
// configuration replaces them, so that no early record is lost: "tmp-file" writes every record as
// a CSV line to a new start-up log in the temporary folder (when one can be made, see
// CreateStartLogFileOutput), "mem-store" keeps a copy of every record in a formatter collector
// (its output is the null device).

namespace OxLogV2
{
    class LogRoot;

    // Installs "tmp-file" then "mem-store" through one ChangeDirections call. Called once by the
    // LogRoot constructor, before the root node exists. When the temporary file cannot be made
    // (no temporary folder, or one that cannot be written) only "mem-store" is installed and one
    // line on standard error gives the reason; the process goes on.
    void DefaultLogConfig(LogRoot& root);

    // Removes the "tmp-file" direction from the process-wide root and then deletes its file (a
    // failure to delete is ignored). Without such a direction it does nothing; when the direction's
    // output is not a log file output, the direction stays and the root node gets the warning
    // "cast error". Any thread.
    void DeleteDefaultTmpFile();

    // Deletes the start-up logs in the temporary folder that killed processes left behind
    // (RemoveOrphanedStartLogFiles); the number deleted. Any thread; safe while the process ends
    // (system calls only).
    int RemoveOrphanedTmpFiles();

    // Where the log root's debug-mode switch comes from. OxLogV2 cannot ask the application
    // framework itself; the framework plugs its debug-mode test in here before the deferred
    // initialisers run (from a static object). A deferred initialiser of priority 0 then copies the
    // answer into the root; without a provider the switch stays false.
    using DebugModeProvider = bool (*)();
    void SetDebugModeProvider(DebugModeProvider provider);
}  // namespace OxLogV2
