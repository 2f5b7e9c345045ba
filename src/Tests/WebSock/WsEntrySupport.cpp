#include "Tests/WebSock/WsEntrySupport.h"

#include <cstdio>
#include <exception>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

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
}  // namespace DiagWs
