#pragma once

// The WebSocket echo server of the entry "WebSocketServer": every message a client sends, text or
// binary, goes back unchanged on the same connection; any number of connections at once.
//
//     mediahost /entry WebSocketServer [<port> | <host>:<port>] [true|TRUE] [<run ms>]
//
// It listens on 127.0.0.1 unless a host is given (a port alone never opens the server to the
// network), port 1234 by default, over TLS with the process's server certificate when the second
// argument is "true" or "TRUE". It runs until a key is pressed on its terminal, the run time given
// has passed (without one and with no terminal to press a key on: DiagEntries::UnattendedLimitMs),
// or the server fails. Standard output gets "WebSocketServer: listening on <port>" once it
// listens, then a line that says whether the peer check is on ("WebSocketServer: peer check on:
// ..." or "WebSocketServer: peer check off ..."), and "WebSocketServer: failed: <reason>" when it
// fails. Exit code 0 after a normal end, 1 after a server error (the port taken, TLS settings
// unusable), 2 for unusable arguments (a listen host that is no IP address among them), 3 when
// config.ini does not load.
//
// With the peer check on (the default) only the server's own process and its descendants may
// connect: a WebSocketClient entry run as a process of its own needs OxWebSockPeerCheck = 0 in the
// config.ini beside the server's mediahost (diagnostics only: any local process then gets in).

#include <functional>

#include "OxWebSock/SockAddrInfo.h"
#include "Utils/ArgStringList.h"

namespace OxWebSock
{
    // Called on the server's message thread once for each connection that comes up.
    using EchoServerConnectedFn = std::function<void(const SockAddrInfo&)>;

    namespace tests
    {
        // Runs the echo server with the entry's arguments on a message thread of its own and
        // returns the entry's exit code once that thread has ended. The caller has made the Qt
        // core application and set logging up. The callback may be empty.
        int ExecEchoServer(const Utils::ArgStringList& args, const EchoServerConnectedFn& onConnected);
    }  // namespace tests

    // The echo server over TLS on 127.0.0.1:12345; sets the process up first when nothing did.
    // Nothing in the system calls it. Returns as ExecEchoServer.
    int ExecWsSockServerEntry();
}  // namespace OxWebSock
