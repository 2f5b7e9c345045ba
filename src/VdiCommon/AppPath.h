#pragma once

// The module path of a loaded plug-in and a one-element argument vector built from it. The plug-in
// has no command line of its own: when it starts its application framework it passes GetArgc() and
// GetArgv() as the program's argument count and vector, so that the framework sees the plug-in's own
// file where a program's path would be.
//
// Each value is built once, on first use, under thread-safe one-time initialisation, and kept until
// the process ends; later calls only read it. Any thread.

#include <string>

namespace VdiCommon
{
    class AppPath
    {
    public:
        // The canonical path (absolute, links, "." and ".." resolved) of the module that holds this
        // code; the path as the loader reported it when it cannot be made canonical. The same object
        // on every call. A module the loader cannot name is the hard assertion "!path.empty()".
        static const std::string& GetModulePath();
        // One element, pointing at the characters of GetModulePath(), followed by the null end mark.
        static char** GetArgv();
        static int GetArgc() { return 1; }

        // The canonical form of a loader's path, taken against the current directory when relative;
        // the path unchanged when the current directory or the canonical form cannot be had.
        static std::string CanonicalModulePath(const std::string& loaderPath);
    };
}  // namespace VdiCommon
