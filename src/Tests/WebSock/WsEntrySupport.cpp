/*
 * Builds the peer check hint from the key's own constant, so that the printed name follows the
 * key, and reads arguments by position, where an absent one and an empty one look alike.
 */
#include "Tests/WebSock/WsEntrySupport.h"

#include "OxLogV2/Log.h"
#include "OxWebSock/PeerProcess.h"

namespace DiagWs
{
    std::string PeerCheckHint()
    {
        return std::string(OxWebSock::c_peerCheckKey) +
               " = 0 in the config.ini beside the server's mediahost lets a separate client in (diagnostics "
               "only: any local process then gets in)";
    }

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
