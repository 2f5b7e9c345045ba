#pragma once

// Addresses that a listener (TCP server, WebSocket server) is asked to take, and their refusal.
//
// A listener that is given only a port, or builds an address of its own, listens on the loopback
// interface: every interface would offer the port to any host on the network. What a listener
// cannot take is refused with a text, never with an assertion, since the address usually comes from
// config.ini or the command line:
//
//     const OxNet::HostAddrOrError listen = OxNet::ParseListenAddr(rawText);
//     if (!listen.m_addr)
//         ReportServerError(listen.m_error);
//
// Thread-safety: pure functions.

#include <string>

#include "OxNet/HostAddr.h"

namespace OxNet
{
    // "127.0.0.1".
    extern const char* const c_defaultListenHost;

    // Why a listener cannot take the address; empty when it can. Refused: the empty address, a port
    // outside 0..65535 (-1 among them: no port was given), an empty host, and a host that is not an
    // IP address in text form (a listener binds an interface, it resolves no names). The service
    // text is not looked at.
    std::string ListenAddrError(const HostAddr& addr);

    // A listen address from outside text: an optional scheme and "://", then "host:port" or a bare
    // port, which listens on c_defaultListenHost. The port is decimal digits only, 0 letting the
    // system choose. The scheme, as written, becomes the service text; the caller decides what it
    // means ("wss" for TLS). Never throws or asserts: anything else, and whatever ListenAddrError
    // refuses, gives a text that names the input and the reason.
    HostAddrOrError ParseListenAddr(const std::string& text);
}  // namespace OxNet
