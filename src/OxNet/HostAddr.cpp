/*
 * Turns host texts, IP addresses and predefined hosts into address values. SplitHostText cuts a
 * host text and InconsistencyOf judges the parts; the constructors from text and TryMakeHostAddr
 * both rest on these two, so they agree on what is acceptable. The constructors meet in one
 * private constructor that asserts consistency, while TryMakeHostAddr runs the same checks
 * beforehand and hands back a failure as text. The namespace-level Addr reads "host:port" on its
 * own path, without these checks.
 */
#include "OxNet/HostAddr.h"

#include <cstddef>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtilsTempl.h"

namespace OxNet
{
    namespace
    {
        constexpr int c_maxPort = 65535;

        // Zero passes and -1, the unset port, does not, so a caller that accepts an unset port
        // must test for it before calling.
        bool PortInRange(int port)
        {
            return port >= 0 && port <= c_maxPort;
        }

        // The pieces of a host text between its "://" separators, empty ones dropped: one piece is
        // a host, two a service and a host. False for any other count.
        bool SplitHostText(const std::string& text, std::string& host, std::string& service)
        {
            std::vector<std::string> pieces;
            Utils::Split(pieces, text, std::string("://"), false);
            if (pieces.size() == 1)
            {
                host = pieces[0];
                service.clear();
                return true;
            }
            if (pieces.size() == 2)
            {
                service = pieces[0];
                host = pieces[1];
                return true;
            }
            // Neither output has been written on this path, so a caller must not use them after
            // false.
            return false;
        }

        // Why host, service and port do not form a consistent address; empty when they do.
        std::string InconsistencyOf(const std::string& host, const std::string& service, int port)
        {
            // The empty address has to be recognised before the range check, which would otherwise
            // refuse its -1 as "no port".
            if (host.empty() && service.empty() && port == -1)
            {
                return std::string();
            }
            if (!PortInRange(port))
            {
                return port == -1 ? std::string("no port") : fmt::format("the port {} is outside 0..65535", port);
            }
            // A service alone is enough to pass: "wss" with port 443 and no host is consistent,
            // while port 443 with neither text gives "no host".
            if (host.empty() && service.empty())
            {
                return "no host";
            }
            return std::string();
        }

        std::string SpecHostText(SpecHost host)
        {
            // A value cast from an integer outside the enum matches no case and runs on to the
            // assertion below.
            switch (host)
            {
            case SpecHost::LoopbackV4:
                return "127.0.0.1";
            case SpecHost::LoopbackV6:
                return "::1";
            case SpecHost::BroadcastV4:
                return "255.255.255.255";
            case SpecHost::AnyV4:
                return "0.0.0.0";
            case SpecHost::AnyV6:
                return "::";
            }
            RUV_ASSERT_MSG(false, "Wrong enum");
            return std::string();
        }

        std::string IpToText(const boost::asio::ip::address& address)
        {
            try
            {
                return address.to_string();
            }
            catch (const boost::system::system_error&)
            {
                // The system could not write the address (an IPv6 scope it cannot name).
                RUV_ASSERT_MSG(false, "!ec");
            }
            return std::string();
        }
    }  // namespace

    HostAddr::Addr::Addr(const std::string& text)
    {
        if (!SplitHostText(text, m_host, m_service))
        {
            RUV::DoException<RUV::Exception>(RUV::ToWide(text + " is an incorrect address"), RUV_LOCATION);
        }
    }

    HostAddr::Addr::Addr(const boost::asio::ip::address& address) : m_host(IpToText(address)) {}

    HostAddr::HostAddr(SpecHost host, int port) : HostAddr(Addr(SpecHostText(host)), port) {}

    HostAddr::HostAddr(const std::string& hostText, int port) : HostAddr(Addr(hostText), port) {}

    HostAddr::HostAddr(const boost::asio::ip::address& address, int port) : HostAddr(Addr(address), port) {}

    // The other constructors with arguments delegate to this one, so the check sees the final
    // texts and port. Inside HostAddr the name Addr means the nested class, not the OxNet::Addr
    // defined further down.
    HostAddr::HostAddr(const Addr& addr, int port) : m_addr(addr), m_port(port)
    {
        RUV_ASSERT(IsConsistent());
    }

    bool HostAddr::IsEmpty() const
    {
        return Host().empty() && Service().empty() && m_port == -1;
    }

    bool HostAddr::IsConsistent() const
    {
        return InconsistencyOf(Host(), Service(), m_port).empty();
    }

    std::string HostAddr::ToString() const
    {
        return "Host: " + Host() + " Service: " + Service() + " Port: " + std::to_string(m_port);
    }

    Addr::Addr(const std::string& text, const std::string& defaultHost)
    {
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
        {
            // Tested before the port is converted, so "abc" with an empty default host reports the
            // missing default and not the bad number.
            if (defaultHost.empty())
            {
                RUV::DoException<RUV::Exception>(RUV::ToWide("Default IP is empty for " + text), RUV_LOCATION);
            }
            m_host = defaultHost;
            m_port = LexicalCastInWords<int>(text);
            return;
        }
        // ":7000" gives an empty host and port 7000; the default host is used only when there is
        // no colon at all.
        m_host = text.substr(0, colon);
        m_port = LexicalCastInWords<int>(text.substr(colon + 1));
    }

    boost::optional<boost::asio::ip::address> IpAddressFromText(const std::string& text)
    {
        // The reader takes a C string: a zero character would end the text early.
        if (text.find('\0') != std::string::npos)
        {
            return boost::none;
        }
        boost::system::error_code ec;
        // With an error code argument make_address reports failure through ec instead of throwing,
        // so a name such as "localhost" ends as an empty result.
        const boost::asio::ip::address ip = boost::asio::ip::make_address(text, ec);
        if (ec)
        {
            return boost::none;
        }
        return ip;
    }

    HostAddrOrError TryMakeHostAddr(const std::string& hostText, int port)
    {
        HostAddrOrError result;
        std::string host;
        std::string service;
        if (!SplitHostText(hostText, host, service))
        {
            result.m_error = "'" + hostText + "' is an incorrect address";
            return result;
        }
        const std::string why = InconsistencyOf(host, service, port);
        if (!why.empty())
        {
            result.m_error = "'" + hostText + "' port " + std::to_string(port) + ": " + why;
            return result;
        }
        // Parses again, as checked above: neither throws nor asserts.
        result.m_addr = HostAddr(hostText, port);
        return result;
    }
}  // namespace OxNet
