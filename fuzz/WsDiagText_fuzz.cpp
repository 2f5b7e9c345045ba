// The readers of the WebSocket diagnostic entries' outside text. Byte 0 picks the reader (its value
// modulo 3):
//   0: the ping settings from the "WsPingJson" configuration value;
//   1: an address typed on the command line, "host:port" or a bare port;
//   2: a bounded number typed on the command line (1..65535).
// The rest of the input is the text.
//
// Oracles besides the sanitizers: settings always lie within their ranges (at least one message of
// at least one character per burst, maxima not below minima); an accepted address has a host and a
// port of 1..65535 written as decimal digits only; an accepted number is the text's value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Tests/WebSock/WsEntryArgs.h"
#include "Tests/WebSock/WsPingCfg.h"

namespace
{
    bool DigitsOnly(const std::string& text)
    {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    }

    void CheckSettings(const std::string& text)
    {
        using PelionVdi::Extras::WsPingCfg;
        const WsPingCfg cfg = PelionVdi::Extras::ParseWsPingCfg(text);
        if (cfg.cntMin < 1 || cfg.cntMax < cfg.cntMin || cfg.cntMax > WsPingCfg::c_maxCount || cfg.lenMin < 1 ||
            cfg.lenMax < cfg.lenMin || cfg.lenMax > WsPingCfg::c_maxLength)
        {
            OxFuzz::Fail("settings out of range: " + std::to_string(cfg.cntMin) + " " + std::to_string(cfg.cntMax) +
                         " " + std::to_string(cfg.lenMin) + " " + std::to_string(cfg.lenMax));
        }
    }

    void CheckAddress(const std::string& text)
    {
        const DiagWs::AddrOrError parsed = DiagWs::ParseHostPort(text, "127.0.0.1", "ws");
        if (!parsed.m_error.empty())
        {
            return;
        }
        const std::size_t colon = text.find(':');
        const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
        if (!DigitsOnly(portText) || parsed.m_addr.Port() < 1 || parsed.m_addr.Port() > 65535 ||
            parsed.m_addr.Host().empty() || !parsed.m_addr.IsConsistent())
        {
            OxFuzz::Fail("an address was accepted: '" + text + "' as " + parsed.m_addr.ToString());
        }
    }

    void CheckNumber(const std::string& text)
    {
        const boost::optional<int> port = DiagWs::ParsePort(text);
        if (!port)
        {
            return;
        }
        if (!DigitsOnly(text) || *port < 1 || *port > 65535 || std::stol(text) != *port)
        {
            OxFuzz::Fail("a port was accepted: '" + text + "' as " + std::to_string(*port));
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t selector = input.TakeByte();
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    switch (selector % 3)
    {
    case 0:
        CheckSettings(text);
        break;
    case 1:
        CheckAddress(text);
        break;
    default:
        CheckNumber(text);
        break;
    }
    return 0;
}
