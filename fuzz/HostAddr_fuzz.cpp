// The readers of network addresses given as text (config.ini, the command line). Byte 0 picks the
// reader (its value modulo 4):
//   0: a host text, "[scheme://]host" (HostAddr::Addr);
//   1: "host:port" (OxNet::Addr), with the default host "127.0.0.1", or none when bit 2 is set;
//   2: a listen address (ParseListenAddr);
//   3: TryMakeHostAddr, with bytes 1-4 the port (big-endian, signed) and the rest the host text.
// The rest of the input is the text.
//
// Oracles besides the sanitizers: only the documented exceptions leave the throwing readers, with
// their texts; each reader's result is checked against an independent reading of the text; every
// address accepted is consistent, and a listen address is a numeric IPv4 host with a port in
// 0..65535 that a TCP endpoint takes.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "OxNet/HostAddr.h"
#include "OxNet/HostAddrEndPoint.h"
#include "OxNet/ListenAddr.h"
#include "Utils/LexicalCastV2.h"

namespace
{
    const std::string c_separator = "://";

    // The non-empty pieces between "://" separators, counted without the library's splitter.
    std::vector<std::string> SchemePieces(const std::string& text)
    {
        std::vector<std::string> pieces;
        std::size_t at = 0;
        while (true)
        {
            const std::size_t next = text.find(c_separator, at);
            const std::string piece = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (!piece.empty())
            {
                pieces.push_back(piece);
            }
            if (next == std::string::npos)
            {
                return pieces;
            }
            // A text that ends in the separator puts the position exactly at its size, where
            // substr still gives an empty string instead of throwing; the next find then fails and
            // the loop ends.
            at = next + c_separator.size();
        }
    }

    bool AllDigits(const std::string& text)
    {
        // An empty text has to be refused here, since the loop would pass it as all digits.
        if (text.empty())
        {
            return false;
        }
        for (const char c : text)
        {
            if (c < '0' || c > '9')
            {
                return false;
            }
        }
        return true;
    }

    // Digits only, with a value of at most 65535 (leading zeros allowed).
    bool IsListenPort(const std::string& text, int& port)
    {
        if (!AllDigits(text))
        {
            return false;
        }
        // Leading zeros go first so that the length test counts only digits that matter: "00080"
        // becomes "80", and "000" becomes "0", which is an accepted port.
        const std::size_t first = text.find_first_not_of('0');
        const std::string significant = first == std::string::npos ? "0" : text.substr(first);
        // The length test comes before the conversion: at most five digits reach std::stol, so it
        // cannot throw for range. "65536" passes the length test and is refused by value. The port
        // is left untouched on every refusal.
        if (significant.size() > 5 || std::stol(significant) > 65535)
        {
            return false;
        }
        port = static_cast<int>(std::stol(significant));
        return true;
    }

    // Run on each address a reader hands out. Only consistency is judged; the text form, the
    // endpoint conversion and the listen check are called with their results dropped, so that an
    // exception or a sanitizer report in them shows up.
    void CheckAccepted(const OxNet::HostAddr& addr)
    {
        if (!addr.IsConsistent())
        {
            OxFuzz::Fail("an inconsistent address was made: " + addr.ToString());
        }
        addr.ToString();
        if (!addr.IsEmpty())
        {
            boost::asio::ip::tcp::endpoint endPoint;
            OxNet::TryConvertTcpEndPoint(addr, endPoint);
            OxNet::ListenAddrError(addr);
        }
    }

    void CheckHostText(const std::string& text)
    {
        const std::vector<std::string> pieces = SchemePieces(text);
        // One piece is a bare host, two are a scheme and a host. No piece at all, or three and
        // more, must end in the exception checked below.
        const bool expected = pieces.size() == 1 || pieces.size() == 2;
        try
        {
            const OxNet::HostAddr::Addr addr(text);
            if (!expected)
            {
                OxFuzz::Fail("a host text of " + std::to_string(pieces.size()) + " pieces was accepted");
            }
            if (addr.Host() != pieces.back() || addr.Service() != (pieces.size() == 2 ? pieces[0] : std::string()))
            {
                OxFuzz::Fail("host text read as host '" + addr.Host() + "', service '" + addr.Service() + "'");
            }
            // Port 80 is in range, so the text alone decides here. The text has already passed as
            // expected, so an exception from this line is reported by the handlers below.
            CheckAccepted(OxNet::HostAddr(text, 80));
        }
        catch (const BadLexicalCast&)
        {
            OxFuzz::Fail("the host text reader raised a cast error");
        }
        catch (const RUV::Exception& e)
        {
            // A refusal counts as right only for a text that had to be refused, and only with this
            // exact message. Fail aborts and does not throw, so its own reports never arrive here.
            if (expected || e.Message() != RUV::ToWide(text + " is an incorrect address"))
            {
                OxFuzz::Fail(std::string("the host text reader raised: ") + e.what());
            }
        }
    }

    void CheckHostPort(const std::string& text, bool withDefault)
    {
        const std::string defaultHost = withDefault ? "127.0.0.1" : "";
        // The first colon splits the text, so "a:b:80" must give the host "a".
        const std::size_t colon = text.find(':');
        try
        {
            const OxNet::Addr addr(text, defaultHost);
            const std::string expectedHost = colon == std::string::npos ? defaultHost : text.substr(0, colon);
            // Without a colon the host must be the default one. With no default either, the reader
            // has to throw, so coming this far is already a failure.
            if (addr.Host() != expectedHost || (colon == std::string::npos && !withDefault))
            {
                OxFuzz::Fail("'" + text + "' read as host '" + addr.Host() + "'");
            }
            const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(addr.Host(), addr.Port());
            // True when address and error are both present or both absent; exactly one of them is
            // allowed.
            if (made.m_addr.has_value() == !made.m_error.empty())
            {
                OxFuzz::Fail("TryMakeHostAddr gave both or neither of address and error");
            }
            if (made.m_addr)
            {
                CheckAccepted(*made.m_addr);
            }
        }
        catch (const BadLexicalCast&)
        {
            // A port that is not a number.
        }
        catch (const RUV::Exception& e)
        {
            // This exception is right only when the text has no colon and no default host was
            // given, and then only with this message.
            if (colon != std::string::npos || withDefault || e.Message() != RUV::ToWide("Default IP is empty for " + text))
            {
                OxFuzz::Fail(std::string("the host:port reader raised: ") + e.what());
            }
        }
    }

    // Whether ParseListenAddr must accept the text, and then what it must give.
    bool ExpectedListen(const std::string& text, std::string& scheme, std::string& host, int& port)
    {
        // The scheme is cut off before the search for a colon, because the separator itself
        // contains one. An empty scheme or a second separator is refused, unlike in SchemePieces,
        // which skips empty pieces. The outputs mean something only when the result is true.
        std::string rest = text;
        const std::size_t separator = text.find(c_separator);
        if (separator != std::string::npos)
        {
            scheme = text.substr(0, separator);
            rest = text.substr(separator + c_separator.size());
            if (scheme.empty() || rest.find(c_separator) != std::string::npos)
            {
                return false;
            }
        }
        const std::size_t colon = rest.find(':');
        std::string portText = rest;
        // Without a colon the whole remainder is the port: "8080" means port 8080 on the default
        // listen host.
        host = OxNet::c_defaultListenHost;
        if (colon != std::string::npos)
        {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
        }
        in_addr ipv4;
        return !host.empty() && host.find('\0') == std::string::npos && IsListenPort(portText, port) &&
               ::inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
    }

    void CheckListen(const std::string& text)
    {
        const OxNet::HostAddrOrError parsed = OxNet::ParseListenAddr(text);
        if (parsed.m_addr.has_value() == !parsed.m_error.empty())
        {
            OxFuzz::Fail("ParseListenAddr gave both or neither of address and error");
        }
        std::string scheme;
        std::string host;
        int port = -1;
        const bool expected = ExpectedListen(text, scheme, host, port);
        if (expected != parsed.m_addr.has_value())
        {
            // The two verdicts differ here, so the side read for the message exists: the error
            // when the address was refused, the address when it was accepted.
            OxFuzz::Fail(expected ? "a listen address was refused: " + parsed.m_error
                                  : "a listen address was accepted: " + parsed.m_addr->ToString());
        }
        if (!parsed.m_addr)
        {
            return;
        }
        const OxNet::HostAddr& addr = *parsed.m_addr;
        if (addr.Host() != host || addr.Service() != scheme || addr.Port() != port)
        {
            OxFuzz::Fail("a listen address was read as " + addr.ToString());
        }
        if (!OxNet::ListenAddrError(addr).empty())
        {
            OxFuzz::Fail("an accepted listen address is refused: " + OxNet::ListenAddrError(addr));
        }
        CheckAccepted(addr);
        boost::asio::ip::tcp::endpoint endPoint;
        // The endpoint is demanded only of an address without a scheme; with one, CheckAccepted
        // merely runs the conversion.
        if (scheme.empty() && (!OxNet::TryConvertTcpEndPoint(addr, endPoint) || endPoint.port() != port))
        {
            OxFuzz::Fail("a listen address gives no endpoint: " + addr.ToString());
        }
    }

    void CheckTryMake(const std::string& text, int port)
    {
        const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(text, port);
        const std::vector<std::string> pieces = SchemePieces(text);
        // The host text follows the same piece rule as in CheckHostText, and the port must lie in
        // 0..65535, so -1 and 65536 are both refused with an error.
        const bool expected = (pieces.size() == 1 || pieces.size() == 2) && port >= 0 && port <= 65535;
        if (expected != made.m_addr.has_value() || made.m_addr.has_value() == !made.m_error.empty())
        {
            OxFuzz::Fail("TryMakeHostAddr('" + text + "', " + std::to_string(port) + ") gave '" + made.m_error + "'");
        }
        if (made.m_addr)
        {
            CheckAccepted(*made.m_addr);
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
    // Gathered unsigned, so that shifting never touches a sign bit; the cast at the call makes it
    // signed. Bytes 00 00 01 BB give 443, FF FF FF FF give -1.
    std::uint32_t portBits = 0;
    if (selector % 4 == 3)
    {
        for (int i = 0; i < 4; ++i)
        {
            portBits = (portBits << 8) | input.TakeByte();
        }
    }
    // Built after the port bytes are taken, so they are not part of the text. The explicit length
    // keeps NUL bytes inside it.
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    switch (selector % 4)
    {
    case 0:
        CheckHostText(text);
        break;
    case 1:
        // Bit 2 does not change the value modulo 4: selector 1 runs with the default host,
        // selector 5 without it.
        CheckHostPort(text, (selector & 4) == 0);
        break;
    case 2:
        CheckListen(text);
        break;
    default:
        CheckTryMake(text, static_cast<std::int32_t>(portBits));
        break;
    }
    return 0;
}
