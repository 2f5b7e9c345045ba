#pragma once

// What the diagnostic entries of the media host share: the process set-up of an entry, the console
// line, and the durations of the long-running entries, which a test shortens through the
// environment (the entries start copies of the media host with the environment unchanged, so a
// child runs with the same durations as its starter).
//
//     DiagEntries::EntrySetup setup(AppUtils::TamselAppMode::VdiModulePelion);
//     const int holdMs = DiagEntries::DurationMs("OX_DIAG_PROCEXE_HOLD_MS", 20000);

#include <memory>
#include <optional>
#include <string>

#include <boost/function.hpp>

#include "AppUtils/AppPaths.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "Utils/IBasicInterface.h"

namespace DiagEntries
{
    // The application set-up of an entry (config.ini beside the executable, mode as given, VDI mode
    // VMware), its log from the configuration and the Qt core application. Main thread, once per
    // process; a configuration that does not load passes its exception to the caller.
    class EntrySetup
    {
    public:
        explicit EntrySetup(AppUtils::TamselAppMode mode);
        ~EntrySetup();
        EntrySetup(const EntrySetup&) = delete;
        EntrySetup& operator=(const EntrySetup&) = delete;

    private:
        AppUtils::LogSetupInfo m_logSetup;
        std::unique_ptr<Utils::IVirtualDestroy> m_qtApp;
    };

    // A duration in ms written as decimal digits only, 1 to 86400000; nothing for anything else
    // (a sign, blanks, other characters, an empty text, zero, a value beyond the limit).
    std::optional<int> ParseDurationMs(const std::string& text);

    // The duration named by the environment variable, or defaultMs when it is unset. A value that
    // does not parse is reported on standard error and the default is used.
    int DurationMs(const char* variable, int defaultMs);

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
