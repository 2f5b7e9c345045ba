#pragma once

// What the log set-up needs of the UDP output, and the seam through which the network module
// supplies it.
//
// The UDP output sends every text it receives as datagrams to one "host:port" address, from a
// message thread of its own; it needs the sockets, which sit above the log. The log set-up asks for
// one through CreateLogUdpOutput; the module that owns the sockets installs the factory at
// start-up (SetLogUdpOutputFactory). Without a factory no UDP output can be made.

#include <string>

#include <boost/shared_ptr.hpp>

#include "OxLogV2/LogDirections.h"

namespace OxLogV2
{
    class ILogUdpOutput : public IOutputDevice
    {
    public:
        // IOutputDevice, both from any thread (the log root calls them under the log mutex):
        //   Write queues one text for sending and returns at once; it never waits for the network.
        //   Info is "<address> enabled|disabled ok|blocked", e.g. "10.0.0.5:5555 disabled ok".

        // Sending on or off (a text written while off is dropped); returns the previous state.
        // Any thread.
        virtual bool SetEnabled(bool enabled) = 0;
    };

    // Makes an output for an address that CheckLogUdpAddress accepts; may throw when the address
    // cannot be used (the set-up reports it and goes on without UDP).
    using LogUdpOutputFactory = boost::shared_ptr<ILogUdpOutput> (*)(const std::string& address);

    // Installs the factory (null removes it); returns the one installed before. Any thread.
    LogUdpOutputFactory SetLogUdpOutputFactory(LogUdpOutputFactory factory);
    // An output from the installed factory; empty when none is installed. Throws what the factory
    // throws.
    boost::shared_ptr<ILogUdpOutput> CreateLogUdpOutput(const std::string& address);

    // Why the text is not a "host:port" address, or an empty text when it is one: a host that is
    // not empty, a colon (the last one, so "::1:5000" is host "::1"), a decimal port from 1 to
    // 65535 without sign or blanks.
    std::string CheckLogUdpAddress(const std::string& address);
}  // namespace OxLogV2
