// The URL readers: percent-decoding, the URL and SIP splitter and the query reader. Byte 0: bit 0
// "+" as space, bit 1 reserved characters encoded; the rest is the text.
//
// Oracles besides the sanitizers: nothing throws; decoding never lengthens a text; both encoders
// write only unreserved characters, reserved ones (when kept) and "%XX", and decode back to the
// bytes; the splitter always succeeds and its pieces are pieces of the text; a SIP address is
// refused exactly for a "<" without a later ">"; a query gives at most one key per "&" piece.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Utils/StringUtils.h"
#include "Utils/UrlUtils.h"

namespace
{
    bool EncodedCharOk(char c, bool reservedKept)
    {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        return alnum || c == '%' || (c != 0 && std::strchr("-._~", c) != nullptr) ||
               (reservedKept && c != 0 && std::strchr("!#$&'()*+,/:;=?@[]", c) != nullptr);
    }

    void CheckEncoded(const std::string& encoded, const std::string& text, bool reservedKept, bool plusAsSpace)
    {
        for (const char c : encoded)
        {
            if (!EncodedCharOk(c, reservedKept))
            {
                OxFuzz::Fail("an encoder wrote a character it must escape");
            }
        }
        // A kept "+" reads as a space under plusAsSpace: compare only without it.
        if ((!plusAsSpace || encoded.find('+') == std::string::npos) && Utils::UrlDecode(encoded, plusAsSpace) != text)
        {
            OxFuzz::Fail("an encoded text does not decode back to its bytes");
        }
    }

    void CheckPiece(const std::string& piece, const std::string& text)
    {
        if (!piece.empty() && text.find(piece) == std::string::npos)
        {
            OxFuzz::Fail("a piece of the URL is not in its text");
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
    const std::uint8_t switches = input.TakeByte();
    const bool plusAsSpace = (switches & 1) != 0;
    const bool encodeReserved = (switches & 2) != 0;
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());

    if (Utils::UrlDecode(text, plusAsSpace).size() > text.size())
    {
        OxFuzz::Fail("decoding lengthened the text");
    }
    CheckEncoded(Utils::EncodeURLParam(text), text, false, plusAsSpace);
    CheckEncoded(Utils::UrlEncode(text, encodeReserved), text, !encodeReserved, plusAsSpace);
    Utils::UrlDecode(Utils::Utf8ToWstring(text), plusAsSpace);

    Utils::UrlParts parts;
    if (!parts.ParseUrl(text))
    {
        OxFuzz::Fail("ParseUrl failed");
    }
    for (const std::string* piece : {&parts.m_protocol, &parts.m_userInfo, &parts.m_host, &parts.m_port, &parts.m_path})
    {
        CheckPiece(*piece, text);
    }
    const std::size_t open = text.find('<');
    const bool sipRefusable = open != std::string::npos && text.find('>', open + 1) == std::string::npos;
    if (parts.ParseSipUrl(text) == sipRefusable)
    {
        OxFuzz::Fail("ParseSipUrl refused the wrong text");
    }
    parts.ParseUrl(Utils::Utf8ToWstring(text));

    Utils::UrlParts query;
    query.ParseParams(text);
    if (query.m_params.size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1)
    {
        OxFuzz::Fail("more query keys than pieces");
    }
    return 0;
}
