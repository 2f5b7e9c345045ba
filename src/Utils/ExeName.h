#pragma once

// The process-wide record of the running executable's path and of its command line.
//
// The start-up code builds it first of all, before logging, configuration or any other thread:
//     Utils::ExeName::Init(argc, argv, "{", "}");
// Afterwards it never changes and any thread reads it without a lock.
//
// A command line may carry two argument sets told apart by a marker: the arguments inside the
// brace (after the open marker, or before the close marker) are the "splitted" ones, the others
// are the "main" ones. Both sets begin with the program path.

#include <memory>
#include <string>

#include "Utils/CmdLineSplitter.h"

namespace Utils
{
    class ExeName
    {
    public:
        // One argument set in the shape of main's parameters; it owns nothing (the texts belong to
        // a splitter of the same record).
        struct CmdLine
        {
            int argc = 0;         // the program path included
            char** argv = nullptr;  // argc texts, then a null pointer
        };

        // Once, on the main thread, at the very start of the process. A second call, argc below 1
        // or a path that does not exist are hard assertions. A marker given twice splits at its
        // first occurrence; the later one is an ordinary argument; argv[0] is never a marker. An
        // argv[0] that does not lead to a file (a bare name found through PATH, a folder, "") gives
        // the running program's file; one that the file-system library cannot make canonical
        // leaves with the library's exception and no record is made.
        static void Init(int argc, char** argv, const std::string& openMarker,
                         const std::string& closeMarker);
        // Hard assertion before Init.
        static const ExeName& Instance();
        // Whether Init has made the record. Code that may run before the start-up (static
        // initialisation, a host process that never runs it) asks this before Instance.
        static bool Recorded();

        // Builds a record without making it the process-wide one; Init uses it.
        ExeName(int argc, char** argv, const std::string& openMarker, const std::string& closeMarker);
        ExeName(const ExeName&) = delete;
        ExeName& operator=(const ExeName&) = delete;

        // The main and splitted sets and the executable's path, for the debug log.
        std::wstring Info() const;

        CmdLine main;
        CmdLine splitted;
        CmdLine raw;  // all arguments as passed, markers included
        CmdLineSplitter rawSplitter;
        std::unique_ptr<const CmdLineSplitter> splitter;
        std::string m_exeName;     // full path in the file-system path encoding
        std::string m_exeNameRaw;  // the same path in the locale's 8-bit encoding
    };

    namespace detail
    {
        // Puts record (none allowed) in place of the process-wide one and gives back the one that
        // was there (tests only: no other thread may read the record meanwhile).
        std::unique_ptr<ExeName> ExchangeExeName(std::unique_ptr<ExeName> record);
    }  // namespace detail
}  // namespace Utils
