#pragma once

// What the WebSocket diagnostic entries of the media host share: reading their command-line
// arguments (the rules in WsEntryArgs.h), their start-up, the message thread each runs its test
// object on, the end of the WebSocket thread, and their one-line reports on standard output.
//
//     std::unique_ptr<PelionVdi::Common::ServerEntryObj> entry = DiagWs::StartEntry(L"config.ini", "WebSocketClient");
//     if (!entry) return DiagWs::c_exitBadSetup;
//     DiagWs::RunMsgThread("WebSocketThread", [&]() { (void)new Owner(...); });
//
// Exit codes of every entry of this folder: 0 the check passed, 1 it failed, 2 the arguments are
// unusable, 3 the process could not be set up.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "OxWebSock/WsThread.h"
#include "Tests/DiagCommon.h"
#include "Tests/WebSock/WsEntryArgs.h"
#include "Utils/ArgStringList.h"

namespace PelionVdi
{
    namespace Common
    {
        class ServerEntryObj;
    }
}  // namespace PelionVdi

namespace DiagWs
{
    constexpr int c_exitPassed = 0;
    constexpr int c_exitFailed = 1;
    constexpr int c_exitBadArgs = 2;
    constexpr int c_exitBadSetup = 3;

    // The argument at pos, or the empty text when the list is shorter. An argument that exists is
    // logged on the root node as "Arg[<pos>]: <text>".
    std::string ExtractArg(const Utils::ArgStringList& args, std::size_t pos);

    // The start-up object of an entry, with the configuration file of that name beside the
    // executable. Null, with "<entry>: <reason>" on standard error, when the configuration cannot
    // be loaded. Main thread, once per process.
    std::unique_ptr<PelionVdi::Common::ServerEntryObj> StartEntry(const std::wstring& configName,
                                                                  const std::string& entryName);

    // Runs body once on a new message thread of that name and returns when the thread has ended
    // by itself: body must leave an object behind that breaks the thread within a time limit of
    // its own (the join here waits without one).
    inline void RunMsgThread(const std::string& name, const std::function<void()>& body)
    {
        DiagEntries::RunOnMsgThread(name, true, body);
    }


    // Writes the line and a line feed to standard output and flushes it.
    inline void PrintLine(const std::string& line) { DiagEntries::ConsoleLine(line); }
}  // namespace DiagWs
