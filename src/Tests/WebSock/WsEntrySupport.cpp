#include "Tests/WebSock/WsEntrySupport.h"

#include "OxLogV2/Log.h"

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
}  // namespace DiagWs
