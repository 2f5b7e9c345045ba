#pragma once

// The Origin rule of the WebSocket server's handshake. Browsers send an Origin with every
// WebSocket handshake; other programs usually send none.
//
// - No Origin: passes (a program, not a page; the peer check decides on the process).
// - An http or https page: passes only when config.ini lists it under c_allowedOriginsKey.
// - Anything else ("null", file://, an extension's scheme): passes when the server checks the
//   peer's process, or when listed. "null" is what a page loaded from a file sends, and also what
//   a sandboxed iframe of any web page sends: the two can be told apart only by the process that
//   holds the connection, so without the peer check "null" must be listed to pass.

#include <string>
#include <vector>

namespace OxWebSock
{
    // The raw key of config.ini listing further origins a server accepts, comma-separated, each
    // as the browser sends it (for example "http://localhost:8080"): "OxWebSockAllowedOrigins".
    extern const char* const c_allowedOriginsKey;

    namespace details
    {
        // The rule above; origins are compared without case and trailing '/'.
        bool IsOriginAllowed(const std::string& origin, const std::vector<std::string>& allowed, bool peerChecked);

        // The comma-separated list of c_allowedOriginsKey, trimmed, empty items dropped.
        std::vector<std::string> ParseAllowedOrigins(const std::string& text);
    }  // namespace details
}  // namespace OxWebSock
