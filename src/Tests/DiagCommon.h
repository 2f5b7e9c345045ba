#pragma once

// What the diagnostic entries of the media host share: the process set-up of an entry, their exit
// codes and outcome, the console line, and the durations of the long-running entries, which a test
// shortens through the environment (the entries start copies of the media host with the
// environment unchanged, so a child runs with the same durations as its starter).
//
//     const auto entry = DiagEntries::StartEntry("VMwareTestProcExe");
//     if (!entry) return DiagEntries::c_exitBadSetup;
//     const int holdMs = DiagEntries::DurationMs("OX_DIAG_PROCEXE_HOLD_MS", 20000);

#include <memory>
#include <optional>
#include <string>

#include <boost/function.hpp>

#include "AppUtils/AppPaths.h"

namespace PelionVdi
{
    namespace Common
    {
        class ServerEntryObj;
    }
}  // namespace PelionVdi

namespace DiagEntries
{
    // The exit codes of every entry: the check passed, it failed, the arguments are unusable, the
    // process could not be set up.
    constexpr int c_exitPassed = 0;
    constexpr int c_exitFailed = 1;
    constexpr int c_exitBadArgs = 2;
    constexpr int c_exitBadSetup = 3;

    // What an entry's test object leaves for the entry: written on the object's thread, read once
    // that thread has ended.
    struct Outcome
    {
        bool m_passed = false;
        // Why it failed, when the object says.
        std::string m_error;

        int ExitCode() const { return m_passed ? c_exitPassed : c_exitFailed; }
    };

    // The process set-up of an entry: the media host's start-up object with the configuration file
    // of that name beside the executable, in the given mode. Null, with "<entry>: <reason>" on
    // standard error (the reason without location or stack trace), when the configuration cannot
    // be loaded: the entry then ends with c_exitBadSetup. Main thread, once per process.
    std::unique_ptr<PelionVdi::Common::ServerEntryObj> StartEntry(
        const std::string& entryName, const std::wstring& configName = L"config.ini",
        AppUtils::TamselAppMode mode = AppUtils::TamselAppMode::VdiModulePelion);

    // A duration in ms written as decimal digits only, 1 to 86400000; nothing for anything else
    // (a sign, blanks, other characters, an empty text, zero, a value beyond the limit).
    std::optional<int> ParseDurationMs(const std::string& text);

    // The duration named by the environment variable, or defaultMs when it is unset. A value that
    // does not parse is reported on standard error and the default is used.
    int DurationMs(const char* variable, int defaultMs);

    // How long an entry that otherwise runs until a key is pressed may run when no key can come:
    // standard input is not a terminal whose foreground group is ours (/dev/null, a pipe, a
    // service). DurationMs("OX_DIAG_UNATTENDED_MS", 600000) then; nothing when a key can come.
    std::optional<int> UnattendedLimitMs();

    // The text of the environment variable, or fallback when it is unset or empty.
    std::string EnvText(const char* variable, const std::string& fallback);

    // Starts the message thread `name` (low priority) through the message-thread runner, runs body on
    // it and returns once the thread has ended. With waitThreadEnd the thread must end by itself
    // (an object that body leaves there breaks it); otherwise it is broken as soon as body returns.
    void RunOnMsgThread(const std::string& name, bool waitThreadEnd, const boost::function<void()>& body);

    // One line on standard output (the text, a newline, a flush), serialised with every other
    // writer of the process through the process-wide recursive mutex.
    void ConsoleLine(const std::string& text);
}  // namespace DiagEntries
