#pragma once

// The rules for numbers and addresses typed on the command line of the WebSocket diagnostic
// entries: decimal digits only, within the bounds the entry names; a port is 1..65535. Anything
// else ("-1", "12ab", " 80", "0x50") is refused with a text, never converted in part.
//
// Thread-safety: pure functions.

#include <string>

#include <boost/optional.hpp>

#include "OxNet/HostAddr.h"

namespace DiagWs
{
    // Decimal digits only, no sign or blank, value in min..max; nothing otherwise.
    boost::optional<int> ParseBoundedInt(const std::string& text, int min, int max);
    // A port typed by a person: ParseBoundedInt(text, 1, 65535).
    boost::optional<int> ParsePort(const std::string& text);

    // An address typed by a person: "host:port", or a bare port on defaultHost. The host, when
    // given, is not empty; the port as ParsePort. scheme, when not empty, becomes the service text
    // ("ws", "wss"). Never throws.
    struct AddrOrError
    {
        OxNet::HostAddr m_addr;
        std::string m_error;  // empty exactly when m_addr is usable
    };
    AddrOrError ParseHostPort(const std::string& text, const std::string& defaultHost, const std::string& scheme);
}  // namespace DiagWs
