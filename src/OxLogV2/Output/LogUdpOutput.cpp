/*
 * Holds one process-wide factory pointer that another module swaps in, makes outputs through it,
 * and checks "host:port" texts; creation passes the address on without running that check, so a
 * caller does it first.
 */
#include "OxLogV2/Output/LogUdpOutput.h"

#include <atomic>

namespace OxLogV2
{
    namespace
    {
        std::atomic<LogUdpOutputFactory> g_logUdpOutputFactory{nullptr};
    }  // namespace

    LogUdpOutputFactory SetLogUdpOutputFactory(LogUdpOutputFactory factory)
    {
        return g_logUdpOutputFactory.exchange(factory);
    }

    boost::shared_ptr<ILogUdpOutput> CreateLogUdpOutput(const std::string& address)
    {
        // Loaded once, so the null test and the call use the same pointer even if another thread
        // swaps the factory in between.
        const LogUdpOutputFactory factory = g_logUdpOutputFactory.load();
        if (factory == nullptr)
        {
            return boost::shared_ptr<ILogUdpOutput>();
        }
        return factory(address);
    }

    std::string CheckLogUdpAddress(const std::string& address)
    {
        const std::string::size_type colon = address.rfind(':');
        if (colon == std::string::npos)
        {
            return "no ':' between host and port";
        }
        if (colon == 0)
        {
            return "no host before ':'";
        }
        const std::string port = address.substr(colon + 1);
        if (port.empty())
        {
            return "no port after ':'";
        }
        unsigned long value = 0;
        for (const char c : port)
        {
            if (c < '0' || c > '9')
            {
                return "the port is not a decimal number";
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Tested after each digit, so value stays at or below 655359 and a long port cannot
            // overflow: "70000" ends here at its fifth digit, while "00080" passes as 80.
            if (value > 65535)
            {
                return "the port is not in 1..65535";
            }
        }
        if (value == 0)
        {
            return "the port is not in 1..65535";
        }
        return std::string();
    }
}  // namespace OxLogV2
