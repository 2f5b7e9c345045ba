// What the WebSocket server lets in: the Origin check of the handshake with the list of
// config.ini's "OxWebSockAllowedOrigins", and the incoming size limits of
// "OxWebSockMaxIncomingBytes".
//
// Input: byte 0 bit 0 picks the reader. 0: the rest up to the first line feed is the allowed list,
// the rest after it the Origin header's value; bit 1 set means the server checks the peer's
// process. 1: bit 1 set means the key is absent; otherwise the rest is its value.
//
// Oracles besides the sanitizers, against independent readings: the allowed list is its comma-
// separated items, trimmed of white space, empty ones dropped, in order; an origin, ASCII letters
// folded to lower case and trailing "/" dropped, passes when it is empty, when it equals an item
// read the same way, or, with the peer check, when it starts with neither "http://" nor
// "https://"; every listed item is allowed as it stands, in upper case and with a trailing "/". The limits are the defaults with an empty
// warning for an absent key; for a value they are that number when it is decimal digits only, at
// least the minimum and at most Qt's largest message (the frame limit cut to Qt's largest frame),
// else the defaults with a warning that names the key and the value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <QString>
#include <QWebSocket>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "OxWebSock/WebSocketSrv.h"
#include "OxWebSock/WsIncomingLimits.h"

namespace
{
    // The items as a user reads the list: QString's notion of white space, as the server's.
    std::vector<std::string> ExpectedItems(const std::string& text)
    {
        std::vector<std::string> items;
        std::string item;
        for (std::size_t i = 0; i <= text.size(); ++i)
        {
            if (i == text.size() || text[i] == ',')
            {
                const QString trimmed = QString::fromStdString(item).trimmed();
                if (!trimmed.isEmpty())
                {
                    items.push_back(trimmed.toStdString());
                }
                item.clear();
            }
            else
            {
                item += text[i];
            }
        }
        return items;
    }

    std::string Folded(std::string text)
    {
        for (char& c : text)
        {
            if (c >= 'A' && c <= 'Z')
            {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        while (!text.empty() && text.back() == '/')
        {
            text.pop_back();
        }
        return text;
    }

    bool ExpectedAllowed(const std::string& origin, const std::vector<std::string>& allowed, bool peerChecked)
    {
        const std::string o = Folded(origin);
        if (o.empty() || (peerChecked && o.compare(0, 7, "http://") != 0 && o.compare(0, 8, "https://") != 0))
        {
            return true;
        }
        for (const std::string& a : allowed)
        {
            if (Folded(a) == o)
            {
                return true;
            }
        }
        return false;
    }

    std::string Upper(std::string text)
    {
        for (char& c : text)
        {
            if (c >= 'a' && c <= 'z')
            {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return text;
    }

    void CheckOrigins(const std::string& list, const std::string& origin, bool peerChecked)
    {
        const std::vector<std::string> allowed = OxWebSock::details::ParseAllowedOrigins(list);
        if (allowed != ExpectedItems(list))
        {
            OxFuzz::Fail("the allowed list is not its trimmed, non-empty comma-separated items");
        }
        if (OxWebSock::details::IsOriginAllowed(origin, allowed, peerChecked) !=
            ExpectedAllowed(origin, allowed, peerChecked))
        {
            OxFuzz::Fail("the origin '" + origin + "' was judged against the rule");
        }
        for (const std::string& item : allowed)
        {
            for (const std::string& form : {item, Upper(item), item + "/"})
            {
                if (!OxWebSock::details::IsOriginAllowed(form, allowed, peerChecked))
                {
                    OxFuzz::Fail("the listed origin '" + form + "' was refused");
                }
            }
        }
    }

    void CheckLimits(const boost::optional<std::string>& value)
    {
        bool askedOther = false;
        std::string warning = "not cleared";
        const OxWebSock::WsIncomingLimits limits = OxWebSock::details::ReadWsIncomingLimits(
            [&](const std::string& key) -> boost::optional<std::string> {
                if (key != OxWebSock::c_maxIncomingBytesKey)
                {
                    askedOther = true;
                    return boost::none;
                }
                return value;
            },
            warning);
        if (askedOther)
        {
            OxFuzz::Fail("the limits were read from another key");
        }
        const std::uint64_t qtMessage = QWebSocket::maxIncomingMessageSize();
        const std::uint64_t qtFrame = QWebSocket::maxIncomingFrameSize();

        // The value as decimal digits, leading zeros and all; anything else or too long is none.
        boost::optional<std::uint64_t> number;
        if (value && !value->empty() && value->find_first_not_of("0123456789") == std::string::npos)
        {
            const std::size_t first = std::min(value->find_first_not_of('0'), value->size());
            const std::string digits = value->substr(first);
            if (digits.size() <= 19)
            {
                number = digits.empty() ? 0 : std::stoull(digits);
            }
        }
        const bool good = number && *number >= OxWebSock::c_minMaxIncomingBytes && *number <= qtMessage;
        const std::uint64_t message = good ? *number : OxWebSock::c_defaultMaxIncomingBytes;
        const std::uint64_t frame = good ? std::min(*number, qtFrame) : OxWebSock::c_defaultMaxIncomingBytes;
        if (limits.m_maxMessageBytes != message || limits.m_maxFrameBytes != frame)
        {
            OxFuzz::Fail("the limits differ from an independent reading of the value");
        }
        const bool warned = !warning.empty();
        if (warned != (value && !good))
        {
            OxFuzz::Fail("a warning without a bad value, or a bad value without one");
        }
        if (warned && (warning.find(OxWebSock::c_maxIncomingBytesKey) == std::string::npos ||
                       warning.find("'" + *value + "'") == std::string::npos))
        {
            OxFuzz::Fail("the warning does not name the key and the value");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    OxFuzz::DropLogRecords();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    const std::string rest(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    if ((mode & 1) == 0)
    {
        const std::size_t lineEnd = rest.find('\n');
        const std::string list = rest.substr(0, lineEnd);
        const std::string origin = lineEnd == std::string::npos ? std::string() : rest.substr(lineEnd + 1);
        CheckOrigins(list, origin, (mode & 2) != 0);
    }
    else
    {
        CheckLimits((mode & 2) != 0 ? boost::none : boost::optional<std::string>(rest));
    }
    return 0;
}
