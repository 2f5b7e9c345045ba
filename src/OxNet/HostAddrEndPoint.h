#pragma once

// A HostAddr as a boost.asio endpoint, for addresses that need no name resolution.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "OxNet/HostAddr.h"

namespace OxNet
{
    // Fills the endpoint and gives true when the address is an IP address in text form (IPv4 dotted
    // decimal, or IPv6 with an optional scope id) without a service. A service or a host name gives
    // false: such an address must be resolved by name. An empty address is our misuse (hard assertion
    // "!addr.IsEmpty()").
    bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& endPoint);
    bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& endPoint);
}  // namespace OxNet
