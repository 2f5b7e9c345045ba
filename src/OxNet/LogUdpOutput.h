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
// It never takes the process down: an address text it cannot use, a failed bind and the first
// send error each block it for good, with one record "UDP device error '<reason>'" on the root log.
// It binds to 127.0.0.1 when the target is a loopback address, else to every IPv4 interface.
//
// Thread-safety: Write, Info and SetEnabled from any thread; Write only posts.

#include <memory>
#include <string>

#include "OxLogV2/Output/LogUdpOutput.h"

namespace OxNet
{
    // Datagram payloads for one text, in sending order.
    std::vector<std::string> SplitLogDatagrams(const std::string& utf8);

    boost::shared_ptr<OxLogV2::ILogUdpOutput> CreateLogUdpOutput(const std::string& address);

    // Makes CreateLogUdpOutput the log's UDP output factory.
    void InstallLogUdpOutput();
}  // namespace OxNet
