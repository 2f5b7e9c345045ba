/*
 * Gives the diagnostic entries their process set-up, their settings from the environment, a
 * message thread to run on and whole-line console output. Durations pass through one chain, from
 * UnattendedLimitMs to DurationMs to ParseDurationMs, so the same bounds hold for each. The
 * environment is read anew on every call and nothing is cached.
 */
#include "Tests/DiagCommon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "PelionVdi/Common/ServerEntryObj.h"
#include "RUV/ErrorsSubsystem.h"
#include "Tests/WebSock/WsEntryArgs.h"
#include "Utils/DelayInit.h"
#include "iCore/ThreadRunner.h"

namespace DiagEntries
{
    std::unique_ptr<PelionVdi::Common::ServerEntryObj> StartEntry(const std::string& entryName,
                                                                  const std::wstring& configName,
                                                                  AppUtils::TamselAppMode mode)
    {
        try
        {
            return std::make_unique<PelionVdi::Common::ServerEntryObj>(configName, mode);
        }
        catch (const std::exception& e)
        {
            const std::string line = entryName + ": " + RUV::MessageOf(e) + "\n";
            // Written by length and not as a format string, so a percent sign in the reason prints
            // as it stands.
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            return nullptr;
        }
    }

    std::optional<int> ParseDurationMs(const std::string& text)
    {
        const boost::optional<int> value = DiagWs::ParseBoundedInt(text, 1, 86400000);
        return value ? std::optional<int>(*value) : std::nullopt;
    }

    int DurationMs(const char* variable, int defaultMs)
    {
        const char* text = std::getenv(variable);
        if (text == nullptr)
        {
            return defaultMs;
        }
        if (const std::optional<int> value = ParseDurationMs(text))
        {
            return *value;
        }
        std::fprintf(stderr, "%s: '%s' is not a duration in ms (1 to 86400000), %d is used\n", variable, text,
                     defaultMs);
        return defaultMs;
    }

    std::optional<int> UnattendedLimitMs()
    {
        // A background job on a terminal is limited too: its group is not the foreground one, so
        // no key would reach it.
        if (::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp())
        {
            return std::nullopt;
        }
        return DurationMs("OX_DIAG_UNATTENDED_MS", 600000);
    }

    std::string EnvText(const char* variable, const std::string& fallback)
    {
        const char* text = std::getenv(variable);
        // An empty value counts as unset here, without a report, while DurationMs reports it as
        // unusable.
        return text != nullptr && *text != '\0' ? std::string(text) : fallback;
    }

    void RunOnMsgThread(const std::string& name, bool waitThreadEnd, const boost::function<void()>& body)
    {
        iCore::ThreadRunnerFuncProfile profile;
        profile.m_waitThreadEnd = waitThreadEnd ? 1 : 0;
        profile.m_name = name;
        profile.m_priority = Platform::Thread::LowPriority;
        iCore::ThreadRunnerFunc runner(profile, [body](iCore::MsgThread&) { body(); });
    }

    void ConsoleLine(const std::string& text)
    {
        // Held until the function returns, so text, newline and flush of one line are not mixed
        // with another caller's.
        Utils::GlobalMutexLocker lock;
        std::cout << text << std::endl;
    }
}  // namespace DiagEntries
