#pragma once

// The crash reporter's own settings: switches of the command line ("--cr-trace", "--cr-off",
// "--cr-no-process", "--cr-send", "--cr-crash-count <n>") and the raw configuration key
// "CrashReporterDebug". Set on the start-up thread before other threads run; read from any thread.

#include <string>

namespace AppUtils
{
    class AppConfig;
}

namespace Utils
{
    class ArgStringList;
}

namespace CrashReporter
{
    // Only the debug and trace flags are ever set, and only trace is read; the other fields keep
    // their initial values.
    struct Config
    {
        bool m_debug = false;
        bool m_secondFlag = false;
        int m_intValue = 60;
        bool m_fourthFlag = true;
        bool m_trace = false;
        std::string m_text;
    };

    // The process-wide instance, made on first use; never destroyed.
    Config& GetConfig();
    bool TraceEnabled();

    // "CrashReporterDebug" set to a true value sets debug and trace; a value that is not a boolean
    // throws BadLexicalCast.
    void SetupConfig(const AppUtils::AppConfig& config);

    struct CrInitResult
    {
        bool m_off = false;        // "--cr-off" given
        bool m_noProcess = false;  // "--cr-no-process" given
        bool m_send = false;       // "--cr-send" given
        int m_crashCount = 0;
    };

    // Reads the main arguments recorded by Utils::ExeName (which must exist): "--cr-trace" sets the
    // trace flag; with "--cr-off" the debug log file gets "Crash Reporter is disabled". Then
    // SetupConfig (whose exception passes to the caller).
    CrInitResult CrInitConfig(const AppUtils::AppConfig& config);

    // The value of "--cr-crash-count" among the main arguments recorded by Utils::ExeName.
    int GetCrashCountFromArgs();

    namespace detail
    {
        // The program path is dropped and the rest read as switches. The first "--cr-crash-count"
        // counts; its value as a number, 0 when it is not one, when the arguments do not begin with
        // a switch, or when the switch is absent. An empty list or a switch with other than one value
        // is a hard assertion (our own callers build the list).
        int GetCrashCount(const Utils::ArgStringList& args);
    }  // namespace detail
}  // namespace CrashReporter
