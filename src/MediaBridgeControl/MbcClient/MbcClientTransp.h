#pragma once

// The media host's choice of the client end of a local link, for the media-bridge control client:
//
//     1. "MbcRemoteServer" in config.ini ("host:port"): a TCP client to that address, whatever the
//        argument says;
//     2. else a TcpClientArg with an address that is not empty: a TCP client to it;
//     3. else a ShMemArg with a name: the shared-memory client over that segment.
//
// Errors are exceptions (RUV::Exception), never a transport in FatalError: a "MbcRemoteServer"
// value that is not "host:port" with a host and a port in 1..65535 names the key and the value; an
// argument that leaves nothing to choose says so. A transport that is made reports its own trouble
// through its state (TcpTransp.h, ShMemTransp.h).
//
// The plug-in has a function of the same name that builds the channel-side end instead
// (VMware/MbcClientTranspVMware); this one is linked only into the media host, so that each
// deliverable carries one definition.
//
// Thread-safety: call on the message thread the transport is to live on.

#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "OxNet/HostAddr.h"

namespace iCore
{
    class MsgThread;
}

namespace OxLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    // No link named by the caller.
    struct NoneArg
    {
    };

    // A TCP link to this address.
    struct TcpClientArg
    {
        OxNet::HostAddr m_addr;
    };

    // The shared-memory link over this segment (name in the locale's encoding).
    struct ShMemArg
    {
        std::string m_name;
    };

    using ClientMbcTranspArg = boost::variant<NoneArg, TcpClientArg, ShMemArg>;

    struct MbcTranspCtorParams
    {
        // The raw text of a config.ini key, or nothing when the key is absent.
        using RawValueFn = std::function<boost::optional<std::string>(const std::string& key)>;

        // The caller's message thread; the transport lives there. Not used by the choice itself.
        iCore::MsgThread& m_thread;
        // Parent node of the transport's records.
        OxLogV2::Log& m_log;
        // Must outlive the transport.
        IMbcTranspEvents& m_events;
        ClientMbcTranspArg m_arg;
        // Reader of "MbcRemoteServer"; empty: the process-wide configuration when it has been made,
        // else the key counts as absent.
        RawValueFn m_rawValueFn;
    };

    // Never empty; throws as the header comment says.
    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params);
}  // namespace MediaBridgeControl
