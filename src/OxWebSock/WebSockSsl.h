#pragma once

// The TLS settings the WebSocket layer offers by default.

#include "OxWebSock/details/SslConfig.h"

namespace OxWebSock
{
    // New client settings, each call: certificate errors are logged under a level-16 tag and
    // ignored (IgnoreSilent). Such a client accepts any server, so it serves the diagnostic
    // entries that talk to this system's own servers, whose certificates nobody vouches for.
    details::SockSslConfigPtr GetDefaultSockSslConfig();

    // New server settings, each call, as config.ini of the process sets them (MakeSockSrvSslConfig
    // in details/SslConfig.h): the PEM files named by its raw keys, read anew each call, or the
    // process's generated pair. Settings that could not be made carry the reason, which a server
    // reports instead of listening. Any thread.
    details::SockSrvSslConfigPtr GetDefaultSockSrvSslConfig();
}  // namespace OxWebSock
