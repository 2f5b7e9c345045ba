/*
 * Decides whether a text names an address that a listener can bind, and builds the HostAddr when
 * it does. ParseListenAddr peels off the scheme, splits host from port, lets TryMakeHostAddr build
 * the value and then passes it to ListenAddrError, which also serves addresses built elsewhere.
 * Each refusal in the parser goes through Refuse, so its errors share one prefix that quotes the
 * input.
 */
#include "OxNet/ListenAddr.h"

#include <cstddef>

namespace OxNet
{
    // The extern declaration in the header gives this constant external linkage; a const at
    // namespace scope would otherwise be private to this file.
    const char* const c_defaultListenHost = "127.0.0.1";

    namespace
    {
        const std::string c_schemeSeparator = "://";

        // Decimal digits only, with a value of at most 65535; leading zeros are allowed and the digit
        // count is not limited, so "00080" is 80.
        bool ParsePortDigits(const std::string& text, int& port)
        {
            if (text.empty())
            {
                return false;
            }
            // The limit is tested after each digit, so value never exceeds 655359 and cannot
            // overflow however long the text is. "70000" fails at its fifth digit, and port is
            // then left unchanged.
            long value = 0;
            for (const char c : text)
            {
                if (c < '0' || c > '9')
                {
                    return false;
                }
                value = value * 10 + (c - '0');
                if (value > 65535)
                {
                    return false;
                }
            }
            port = static_cast<int>(value);
            return true;
        }

        bool AllDigits(const std::string& text)
        {
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        }

        HostAddrOrError Refuse(const std::string& text, const std::string& why)
        {
            HostAddrOrError result;
            result.m_error = "Listen address '" + text + "': " + why;
            return result;
        }
    }  // namespace

    std::string ListenAddrError(const HostAddr& addr)
    {
        // Has to come before the port test, which would describe the empty address as "no port".
        if (addr.IsEmpty())
        {
            return "no address";
        }
        if (addr.Port() < 0 || addr.Port() > 65535)
        {
            return addr.Port() == -1 ? std::string("no port")
                                     : "the port " + std::to_string(addr.Port()) + " is outside 0..65535";
        }
        // HostAddr accepts a service without a host, so this case needs its own refusal here.
        if (addr.Host().empty())
        {
            return "no host";
        }
        if (!IpAddressFromText(addr.Host()))
        {
            return "the host '" + addr.Host() + "' is not an IP address";
        }
        return std::string();
    }

    HostAddrOrError ParseListenAddr(const std::string& text)
    {
        if (text.empty())
        {
            return Refuse(text, "empty");
        }
        std::string scheme;
        std::string rest = text;
        const std::size_t separator = text.find(c_schemeSeparator);
        if (separator != std::string::npos)
        {
            scheme = text.substr(0, separator);
            rest = text.substr(separator + c_schemeSeparator.size());
            if (scheme.empty())
            {
                return Refuse(text, "no scheme before '://'");
            }
            if (rest.find(c_schemeSeparator) != std::string::npos)
            {
                return Refuse(text, "more than one '://'");
            }
        }
        if (rest.empty())
        {
            return Refuse(text, "no port");
        }

        std::string host;
        std::string portText;
        // The first colon divides, so an IPv6 host does not fit this form: "::1:80" is refused for
        // having no host before the colon.
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos)
        {
            // A text without a colon that is not a number, such as "localhost", is taken as a host
            // whose port is missing.
            if (!AllDigits(rest))
            {
                return Refuse(text, "no port");
            }
            host = c_defaultListenHost;
            portText = rest;
        }
        else
        {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            if (host.empty())
            {
                return Refuse(text, "no host before ':'");
            }
        }
        if (!AllDigits(portText))
        {
            return Refuse(text, "the port '" + portText + "' is not a decimal number");
        }
        int port = -1;
        // The text is known to be all digits by now, so a failure can only mean a value above
        // 65535.
        if (!ParsePortDigits(portText, port))
        {
            return Refuse(text, "the port " + portText + " is outside 0..65535");
        }

        const HostAddrOrError made = TryMakeHostAddr(scheme.empty() ? host : scheme + c_schemeSeparator + host, port);
        if (!made.m_addr)
        {
            return Refuse(text, made.m_error);
        }
        // This is where a host name is refused: "localhost:80" makes a consistent HostAddr but is
        // not an IP address.
        const std::string why = ListenAddrError(*made.m_addr);
        if (!why.empty())
        {
            return Refuse(text, why);
        }
        return made;
    }
}  // namespace OxNet
