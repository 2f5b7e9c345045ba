#pragma once

// The UDP log output: every text written to it goes out as datagrams to one "host:port" address,
// from a message thread of its own ("log-udp-sock"). It lives here, above the log, because it needs
// the sockets; the log set-up reaches it through OxLogV2::CreateLogUdpOutput once
// InstallLogUdpOutput has run (done at start-up by this file's static registration).
//
// Datagrams: the text in UTF-8, no header or terminator; a text longer than 512 bytes is cut into
// 512-byte pieces, each but the last followed by "[...]" (at most 517 bytes a datagram; a cut may
// split a UTF-8 sequence). An empty text sends nothing.
//
// Target: a host name is resolved once, on the output's thread, when the first text is sent. The
// resolved addresses are tried in their order: the output opens a socket of the address's family
// (bound to that family's loopback address when the target is a loopback address) and keeps the
// first address to which a datagram could be sent. A datagram the system has no room for is
// dropped, nothing waits.
//
// It never takes the process down: an address text it cannot use, a name that does not resolve
// and an address list of which none can be sent to each block it for good, with one record
// "UDP device error '<reason>'" on the root log.
//
// Thread-safety: Write, Info and SetEnabled from any thread; Write only posts.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "OxLogV2/Output/LogUdpOutput.h"

namespace OxNet
{
    // Datagram payloads for one text, in sending order.
    std::vector<std::string> SplitLogDatagrams(const std::string& utf8);

    boost::shared_ptr<OxLogV2::ILogUdpOutput> CreateLogUdpOutput(const std::string& address);

    // The addresses of host, in the order to try them; empty with error set when it does not
    // resolve. Called on the output's thread.
    using LogUdpResolveFn = std::function<std::vector<boost::asio::ip::udp::endpoint>(
        const std::string& host, int port, std::string& error)>;

    // The system's resolver (getaddrinfo), for datagrams.
    std::vector<boost::asio::ip::udp::endpoint> ResolveLogUdpTarget(const std::string& host, int port, std::string& error);

    // With another resolver (tests).
    boost::shared_ptr<OxLogV2::ILogUdpOutput> CreateLogUdpOutput(const std::string& address, const LogUdpResolveFn& resolve);

    // Makes CreateLogUdpOutput the log's UDP output factory.
    void InstallLogUdpOutput();
}  // namespace OxNet
