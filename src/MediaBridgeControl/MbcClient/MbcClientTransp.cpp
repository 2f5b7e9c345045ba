/*
 * Decides which kind of link the client gets and builds it. CreateClientMbcTransport first asks
 * for the configured server text, which RemoteServerAddr turns into an address or refuses with an
 * exception; without that text it looks at the caller's argument. Both TCP sources end in one
 * address variable, and shared memory is tried when that stays empty.
 */
#include "MediaBridgeControl/MbcClient/MbcClientTransp.h"

#include <exception>

#include <fmt/format.h>

#include "AppUtils/AppConfigInstance.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace MediaBridgeControl
{
    namespace MbcChooserDetail
    {
        const char* const c_remoteServerKey = "MbcRemoteServer";

        boost::optional<std::string> RemoteServerValue(const MbcTranspCtorParams& params)
        {
            // A reader given by the caller decides alone: when it returns nothing, the key counts
            // as absent and the process-wide configuration is not asked.
            if (params.m_rawValueFn)
            {
                return params.m_rawValueFn(c_remoteServerKey);
            }
            if (!AppUtils::AppConfigInstanceInitialized())
            {
                return boost::none;
            }
            return AppUtils::AppConfigInstance().GetRawValue(c_remoteServerKey);
        }

        // Marked noreturn because callers go on as if the value were good: after the catch blocks
        // below, host and port are used without a further test.
        [[noreturn]] void ThrowBadRemoteServer(const std::string& value, const std::wstring& why)
        {
            RUV_THROW(RUV::Exception, fmt::format(L"{} '{}' is refused: {}", Utils::LocaleStringToUnicode(c_remoteServerKey),
                                                  Utils::LocaleStringToUnicode(value), why));
        }

        // The address of a "host:port" value; the host must not be empty and the port must be one a
        // TCP client can connect to.
        OxNet::HostAddr RemoteServerAddr(const std::string& value)
        {
            std::string host;
            int port = -1;
            try
            {
                const OxNet::Addr split(value, std::string());
                host = split.Host();
                port = split.Port();
            }
            catch (const RUV::BaseException& e)
            {
                ThrowBadRemoteServer(value, L"no host:port: " + e.Message());
            }
            catch (const std::exception& e)
            {
                ThrowBadRemoteServer(value, L"no host:port: " + Utils::LocaleStringToUnicode(e.what()));
            }
            if (host.empty())
            {
                ThrowBadRemoteServer(value, L"the host is empty");
            }
            if (port < 1 || port > 65535)
            {
                ThrowBadRemoteServer(value, L"the port is outside 1..65535");
            }
            const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(host, port);
            if (!made.m_addr)
            {
                ThrowBadRemoteServer(value, Utils::LocaleStringToUnicode(made.m_error));
            }
            return *made.m_addr;
        }
    }  // namespace MbcChooserDetail

    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params)
    {
        // Starts empty, and empty means that TCP is not chosen. A TcpClientArg with an empty
        // address leaves it so, and the code falls through to the final throw.
        OxNet::HostAddr addr;
        if (const boost::optional<std::string> configured = MbcChooserDetail::RemoteServerValue(params))
        {
            // A bad configured value throws from here, so it never falls back to the argument,
            // even when that names a usable link.
            addr = MbcChooserDetail::RemoteServerAddr(*configured);
        }
        else if (const TcpClientArg* tcp = boost::get<TcpClientArg>(&params.m_arg))
        {
            addr = tcp->m_addr;
        }
        if (!addr.IsEmpty())
        {
            return CreateTcpClientTransp(params.m_log, addr, params.m_events);
        }
        const ShMemArg* shMem = boost::get<ShMemArg>(&params.m_arg);
        if (shMem && !shMem->m_name.empty())
        {
            return std::make_unique<ShMemTransp>(params.m_log, shMem->m_name, params.m_events, false);
        }
        RUV_THROW(RUV::Exception, L"No local link to choose: config.ini has no MbcRemoteServer, and the argument names "
                                  L"neither a TCP address nor a shared-memory segment");
    }
}  // namespace MediaBridgeControl
