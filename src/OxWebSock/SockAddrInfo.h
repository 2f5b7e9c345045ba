#pragma once

// The two ends of a WebSocket connection.

#include <string>

#include "OxNet/HostAddr.h"

namespace OxWebSock
{
    struct SockAddrInfo
    {
        SockAddrInfo() = default;
        SockAddrInfo(const OxNet::HostAddr& local, const OxNet::HostAddr& remote) : m_local(local), m_remote(remote) {}

        // "local: <end>; remote: <end>", each end as host, ':' and the port, or "<empty>" for an end
        // that is not known. The service text is not shown.
        std::string ToString() const;

        OxNet::HostAddr m_local;   // the empty HostAddr when not known
        OxNet::HostAddr m_remote;  // likewise
    };
}  // namespace OxWebSock
