/*
 * Turns typed numbers and addresses into checked values and refuses whatever does not fit as a
 * whole. ParseHostPort splits the text, has the port checked by ParsePort and so by
 * ParseBoundedInt, and leaves the last word on the host to OxNet::TryMakeHostAddr. Number failures
 * come back as an empty optional, address failures as a text that quotes the input.
 */
#include "Tests/WebSock/WsEntryArgs.h"

namespace DiagWs
{
    boost::optional<int> ParseBoundedInt(const std::string& text, int min, int max)
    {
        // Ten digits already exceed every bound of an int: longer texts are refused before they
        // could overflow.
        if (text.empty() || text.size() > 10)
        {
            return boost::none;
        }
        // Ten digits give at most 9999999999, which long long holds, so the bounds can wait until
        // after the loop.
        long long value = 0;
        for (const char c : text)
        {
            if (c < '0' || c > '9')
            {
                return boost::none;
            }
            value = value * 10 + (c - '0');
        }
        if (value < min || value > max)
        {
            return boost::none;
        }
        return static_cast<int>(value);
    }

    boost::optional<int> ParsePort(const std::string& text) { return ParseBoundedInt(text, 1, 65535); }

    AddrOrError ParseHostPort(const std::string& text, const std::string& defaultHost, const std::string& scheme)
    {
        AddrOrError result;
        // The first colon splits: "1234" is a port on defaultHost, while "a:b:80" leaves "b:80" as
        // the port text, which the digit check refuses.
        const std::size_t colon = text.find(':');
        const std::string host = colon == std::string::npos ? defaultHost : text.substr(0, colon);
        const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
        if (host.empty())
        {
            result.m_error = "'" + text + "' names no host";
            return result;
        }
        const boost::optional<int> port = ParsePort(portText);
        if (!port)
        {
            result.m_error = "'" + text + "' has no port from 1 to 65535";
            return result;
        }
        const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(scheme.empty() ? host : scheme + "://" + host, *port);
        if (!made.m_addr)
        {
            result.m_error = "'" + text + "' is refused: " + made.m_error;
            return result;
        }
        result.m_addr = *made.m_addr;
        return result;
    }
}  // namespace DiagWs
