#pragma once

// What the WebSocket diagnostic entries of the media host share: reading their command-line
// arguments (the rules in WsEntryArgs.h), their start-up, the message thread each runs its test
// object on, the end of the WebSocket thread, and their one-line reports on standard output.
//
//     const auto entry = DiagEntries::StartEntry("WebSocketClient");
//     if (!entry) return DiagWs::c_exitBadSetup;
//     DiagWs::RunMsgThread("WebSocketThread", [&]() { (void)new Owner(...); });
//
// Exit codes: those of every diagnostic entry (DiagCommon.h).

#include <cstddef>
#include <functional>
#include <string>

#include <boost/optional.hpp>

#include "OxWebSock/WsThread.h"
#include "Tests/DiagCommon.h"
#include "Tests/WebSock/WsEntryArgs.h"
#include "Utils/ArgStringList.h"

namespace DiagWs
{
    using DiagEntries::c_exitBadArgs;
    using DiagEntries::c_exitBadSetup;
    using DiagEntries::c_exitFailed;
    using DiagEntries::c_exitPassed;

    // The argument at pos, or the empty text when the list is shorter. An argument that exists is
    // logged on the root node as "Arg[<pos>]: <text>".
    std::string ExtractArg(const Utils::ArgStringList& args, std::size_t pos);

    // Runs body once on a new message thread of that name and returns when the thread has ended
    // by itself: body must leave an object behind that breaks the thread within a time limit of
    // its own (the join here waits without one).
    inline void RunMsgThread(const std::string& name, const std::function<void()>& body)
    {
        DiagEntries::RunOnMsgThread(name, true, body);
    }


    // How a separate client gets past the peer check of the server entry, for the entries' lines:
    // "OxWebSockPeerCheck = 0 in the config.ini beside the server's mediahost lets a separate
    // client in (diagnostics only: any local process then gets in)".
    std::string PeerCheckHint();

    // Writes the line and a line feed to standard output and flushes it.
    inline void PrintLine(const std::string& line) { DiagEntries::ConsoleLine(line); }
}  // namespace DiagWs
