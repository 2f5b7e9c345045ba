#include "Tests/WebSock/WsEntrySupport.h"

#include <cstdio>
#include <exception>

#include "OxLogV2/Log.h"
#include "OxWebSock/details/ThreadApi.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace DiagWs
{
    std::string ExtractArg(const Utils::ArgStringList& args, std::size_t pos)
    {
        if (pos >= args.size())
        {
            return std::string();
        }
        OxLogV2::RootNode().Add(OxLogV2::g_info, "Arg[{}]: {}\n", pos, args[pos]);
        return args[pos];
    }

    std::unique_ptr<PelionVdi::Common::ServerEntryObj> StartEntry(const std::wstring& configName,
                                                                  const std::string& entryName)
    {
        try
        {
            return std::make_unique<PelionVdi::Common::ServerEntryObj>(configName);
        }
        catch (const std::exception& e)
        {
            const RUV::BaseException* own = dynamic_cast<const RUV::BaseException*>(&e);
            const std::string reason = own ? Utils::WstringToUtf8(own->Message()) : std::string(e.what());
            const std::string line = entryName + ": " + reason + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            return nullptr;
        }
    }

    void RunMsgThread(const std::string& name, const std::function<void()>& body)
    {
        iCore::ThreadRunnerFuncProfile profile;
        // The test object ends the thread itself; stopping the runner only waits for that.
        profile.m_waitThreadEnd = 1;
        profile.m_name = name;
        profile.m_priority = Platform::Thread::LowPriority;
        profile.m_createTimeoutMs = 0;
        profile.m_joinTimeoutMs = 0;
        profile.m_noWaitThreadCheck = false;
        iCore::ThreadRunnerFunc runner(profile, [body](iCore::MsgThread&) { body(); });
    }

    OxWebSock::WorkStats FinalizeWebSocketsDrained()
    {
        // Each marker runs after everything queued before it, including the removal steps the
        // previous marker's predecessors queued; three rounds cover the two steps with room.
        const Utils::CtRef<OxWebSock::details::IThreadApi*> api = OxWebSock::details::GetThreadApi();
        for (int round = 0; round < 3; ++round)
        {
            if (!api.CompleteAllPendings())
            {
                break;
            }
        }
        return OxWebSock::FinalizeThreadApi();
    }

    void PrintLine(const std::string& line)
    {
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}  // namespace DiagWs
