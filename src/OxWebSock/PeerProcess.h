#pragma once

// Which local processes a WebSocket server accepts connections from: the server's own process, the
// engine (the peer root) and the engine's descendants, judged by OxNet's peer check
// (OxNet/PeerProcess.h) with its default policy.
//
//     auto root = std::make_shared<OxWebSock::PeerRoot>();
//     OxWebSock::WebSockSrvOptions options(0, "engine");
//     options.m_peerRoot = root;            // nobody but the server's own process passes yet
//     ... start the engine ...
//     root->Set(enginePid);                 // the engine and its descendants pass from now on
//
// config.ini may turn the check off (c_peerCheckKey), for an engine started by someone else and
// for the diagnostic entries; the server then logs that it is off.

#include <string>

#include "OxNet/PeerProcess.h"

namespace OxWebSock
{
    // The raw key of config.ini that turns the peer check off with "0", "off", "false" or "no" (any
    // letter case): "OxWebSockPeerCheck". Absent or any other value: on.
    extern const char* const c_peerCheckKey;

    using OxNet::PeerRoot;
    using OxNet::PeerRootPtr;
    using OxNet::ProcessId;

    namespace details
    {
        // Whether the configured text of c_peerCheckKey turns the check on.
        bool PeerCheckOn(const std::string& configured);
    }  // namespace details
}  // namespace OxWebSock
