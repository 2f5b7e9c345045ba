#include "Tests/DiagCommon.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfigInstance.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "TamselAppSetup/AppSetup.h"
#include "Tests/WebSock/WsEntryArgs.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "iCore/ThreadRunner.h"

namespace DiagEntries
{
    EntrySetup::EntrySetup(AppUtils::TamselAppMode mode)
    {
        const boost::filesystem::path exeDir =
            boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path();
        const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstanceSet(TamselAppSetup::AppSetupParams(
            L"config.ini", L"", L"", mode, TamselAppSetup::VdiMode::VMware, exeDir));
        m_logSetup = AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths());
        m_qtApp = PelionVdi::Common::CreateQtCoreApp();
    }

    EntrySetup::~EntrySetup() = default;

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

    std::string EnvText(const char* variable, const std::string& fallback)
    {
        const char* text = std::getenv(variable);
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
        Utils::GlobalMutexLocker lock;
        std::cout << text << std::endl;
    }
}  // namespace DiagEntries
