#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "Platform/OwnRegularFile.h"

namespace CrashReporter
{
    namespace CrUtils
    {
        // The folder with the build's development version appended as one more element.
        boost::filesystem::path GetVersionedPath(const boost::filesystem::path& folder);
        // A report file just made: its name and the descriptor it was made with.
        struct ClaimedReport
        {
            boost::filesystem::path m_path;
            Platform::OwnFile m_file;
        };

        // Creates the folder when needed and claims the first free name of the form
        // crash-YYMMDD-HHMMSS[-N].crash in it: the file is created empty (mode 0600, never through
        // a link), so that another process reporting into the same folder cannot take it too. The
        // report is written through the returned descriptor: whatever replaces the name meanwhile
        // receives nothing. A folder that cannot be made halts ("Assertion"); a file that cannot be
        // created for another reason than a taken name throws RUV::Exception.
        ClaimedReport AllocateReportName(const boost::filesystem::path& folder);
        // When the condition is false: Halt("Assertion" [": " text]).
        void Assert(bool condition, const std::string& text);
        // "CrashReporter halt\n", the message and the stack trace to standard error and the debug
        // log file, then the end of the process. Takes no lock and runs no hooks.
        [[noreturn]] void Halt(const std::string& message);
    }  // namespace CrUtils
}  // namespace CrashReporter
