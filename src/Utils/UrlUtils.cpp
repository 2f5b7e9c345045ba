/*
 * Escapes and unescapes URL text, builds query strings, and cuts URLs and SIP addresses into
 * parts. The coding works on bytes: the wide functions go through UTF-8 to the narrow ones, and
 * both query builders share one template. In UrlParts, ParseSipUrl strips an address down for
 * ParseUrl, which clears the object, cuts piece after piece off a working copy and gives the query
 * to ParseParams, where the decoder is used again. The order of the cuts decides which piece a
 * character belongs to.
 */
#include "Utils/UrlUtils.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Callers pass only characters they have recognised as hex digits.
        int HexDigitWeight(char c)
        {
            if (c >= '0' && c <= '9')
            {
                return c - '0';
            }
            if (c >= 'A' && c <= 'F')
            {
                return c - 'A' + 10;
            }
            if (c >= 'a' && c <= 'f')
            {
                return c - 'a' + 10;
            }
            RUV_ASSERT_MSG(false, "Invalid char");
            return 0;
        }

        bool IsUrlHexDigit(char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        }

        // Bytes from 128 up are not alphanumeric here, whatever the locale, so each byte of a
        // multi-byte UTF-8 character gets escaped.
        bool IsAsciiAlnum(unsigned char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }

        void AppendPercentEscape(unsigned char c, std::string& out)
        {
            // Room for "%", two digits and the terminating zero. The unsigned type matters: 0xE9
            // gives "%E9", where a negative char would print as eight digits.
            char buff[4];
            std::snprintf(buff, sizeof(buff), "%%%02X", static_cast<unsigned int>(c));
            out += buff;
        }

        template <class TMap, class TString>
        TString MakeEncodedParamsImpl(const TMap& params)
        {
            TString res;
            for (const auto& item : params)
            {
                // An empty res marks the first pair, since an earlier pair leaves at least "?" and
                // "=" behind.
                res += res.empty() ? '?' : '&';
                res += EncodeURLParam(item.first);
                res += '=';
                res += EncodeURLParam(item.second);
            }
            return res;
        }
    }  // namespace

    std::string EncodeURLParam(const std::string& s)
    {
        std::string res;
        res.reserve(s.size());
        for (const char ch : s)
        {
            const auto c = static_cast<unsigned char>(ch);
            if (IsAsciiAlnum(c))
            {
                res += ch;
            }
            else
            {
                AppendPercentEscape(c, res);
            }
        }
        return res;
    }

    std::wstring EncodeURLParam(const std::wstring& s)
    {
        // One character outside ASCII becomes several escapes: U+00E9 gives "%C3%A9".
        return Utf8ToWstring(EncodeURLParam(WstringToUtf8(s)));
    }

    // Without encodeReserved the separators of a whole URL survive; with it "a/b" becomes "a%2Fb".
    // "%" is in neither list, so text that is already escaped is escaped again: "%20" gives
    // "%2520".
    std::string UrlEncode(const std::string& s, bool encodeReserved)
    {
        static const char* const c_unreserved = "-._~";
        static const char* const c_reserved = "!#$&'()*+,/:;=?@[]";
        std::string res;
        res.reserve(s.size());
        for (const char ch : s)
        {
            const auto c = static_cast<unsigned char>(ch);
            // strchr would match the terminating zero: a zero byte is tested apart.
            const bool keep = IsAsciiAlnum(c) ||
                              (c != 0 && (std::strchr(c_unreserved, ch) != nullptr ||
                                          (!encodeReserved && std::strchr(c_reserved, ch) != nullptr)));
            if (keep)
            {
                res += ch;
            }
            else
            {
                AppendPercentEscape(c, res);
            }
        }
        return res;
    }

    std::wstring UrlEncode(const std::wstring& s, bool encodeReserved)
    {
        return Utf8ToWstring(UrlEncode(WstringToUtf8(s), encodeReserved));
    }

    std::string UrlDecode(const std::string& s, bool plusAsSpace)
    {
        std::string res;
        res.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i)
        {
            const char c = s[i];
            // i + 2 must still be an index, so a "%4" at the end is copied as it stands. "%41"
            // gives 4 * 16 + 1 = 65, the letter "A".
            if (c == '%' && i + 2 < s.size() && IsUrlHexDigit(s[i + 1]) && IsUrlHexDigit(s[i + 2]))
            {
                res += static_cast<char>(HexDigitWeight(s[i + 1]) * 16 + HexDigitWeight(s[i + 2]));
                // Together with the loop's own step this passes the whole escape. The new byte is
                // not decoded again: "%2541" gives "%41".
                i += 2;
            }
            else if (c == '+' && plusAsSpace)
            {
                res += ' ';
            }
            else
            {
                res += c;
            }
        }
        return res;
    }

    std::wstring UrlDecode(const std::wstring& s, bool plusAsSpace)
    {
        // Decoding comes before the conversion to wide text, so that the bytes of one character
        // meet: "%D0%9F" becomes the single character U+041F.
        return Utf8ToWstring(UrlDecode(WstringToUtf8(s), plusAsSpace));
    }

    std::string MakeEncodedParams(const std::map<std::string, std::string>& params)
    {
        return MakeEncodedParamsImpl<std::map<std::string, std::string>, std::string>(params);
    }

    std::wstring MakeEncodedParams(const std::map<std::wstring, std::wstring>& params)
    {
        return MakeEncodedParamsImpl<std::map<std::wstring, std::wstring>, std::wstring>(params);
    }

    std::string MakeURL(const std::string& base, const std::map<std::string, std::string>& params)
    {
        return base + MakeEncodedParams(params);
    }

    std::wstring MakeURL(const std::wstring& base, const std::map<std::wstring, std::wstring>& params)
    {
        return base + MakeEncodedParams(params);
    }

    std::wstring GetUrlProtocol(const std::wstring& url, const std::wstring& defaultProtocol)
    {
        const std::size_t colon = url.find(L':');
        // A ":" at the very start gives an empty protocol, not the default one.
        return StringUpCase(colon == std::wstring::npos ? defaultProtocol : url.substr(0, colon));
    }

    std::wstring CutUrlProtocol(std::wstring& url, const std::wstring& defaultProtocol)
    {
        // Must be read before the erase below removes it from url.
        const std::wstring res = GetUrlProtocol(url, defaultProtocol);
        const std::size_t colon = url.find(L':');
        if (colon != std::wstring::npos)
        {
            url.erase(0, colon + 1);
            if (url.compare(0, 2, L"//") == 0)
            {
                url.erase(0, 2);
            }
        }
        return res;
    }

    bool UrlParts::ParseUrl(const std::string& url)
    {
        // ParseParams only adds to the map, so without this a reused object would keep the
        // previous URL's parameters.
        clear();
        std::string rest = url;

        const std::size_t colon = rest.find(':');
        const std::size_t dot = rest.find('.');
        if (colon != std::string::npos)
        {
            // colon + 1 is at most the length, which compare allows, so a ":" at the end raises
            // nothing.
            const bool slashes = rest.compare(colon + 1, 2, "//") == 0;
            if (dot == std::string::npos || dot > colon || slashes)
            {
                m_protocol = rest.substr(0, colon);
                rest.erase(0, colon + (slashes ? 3 : 1));
            }
        }

        // Cut first, so that a "/", "@" or ":" inside the query does not mislead the cuts below.
        const std::size_t query = rest.find('?');
        if (query != std::string::npos)
        {
            ParseParams(rest.substr(query + 1));
            rest.erase(query);
        }

        // Cut before the user information, so an "@" in the path stays there.
        const std::size_t slash = rest.find('/');
        if (slash != std::string::npos)
        {
            m_path = rest.substr(slash);
            rest.erase(slash);
        }

        // Cut before the port, so the ":" of a password is not taken for it: "u:p@h:5060" gives
        // "u:p", then port "5060" and host "h".
        const std::size_t at = rest.find('@');
        if (at != std::string::npos)
        {
            m_userInfo = rest.substr(0, at);
            rest.erase(0, at + 1);
        }

        const std::size_t port = rest.rfind(':');
        if (port != std::string::npos)
        {
            m_port = rest.substr(port + 1);
            rest.erase(port);
        }

        m_host = rest;
        return true;
    }

    bool UrlParts::ParseUrl(const std::wstring& url)
    {
        return ParseUrl(UnicodeToLocaleString(url));
    }

    bool UrlParts::ParseSipUrl(const std::string& url)
    {
        // For example, "<sip:u@h:5060;x=1>;y=2" becomes "sip:u@h:5060;x=1", then "sip:u@h:5060",
        // which ParseUrl cuts into "sip", "u", "h" and "5060".
        std::string address = url;
        const std::size_t open = address.find('<');
        if (open != std::string::npos)
        {
            const std::size_t close = address.find('>', open + 1);
            if (close == std::string::npos)
            {
                return false;
            }
            address = address.substr(open + 1, close - open - 1);
        }
        const std::size_t semicolon = address.find(';');
        if (semicolon != std::string::npos)
        {
            address.erase(semicolon);
        }
        return ParseUrl(address);
    }

    void UrlParts::ParseParams(const std::string& query)
    {
        std::size_t pieceBegin = 0;
        for (;;)
        {
            // After the last "&" find gives npos; min turns that into the query's end, which also
            // ends the loop.
            const std::size_t pieceEnd = std::min(query.find('&', pieceBegin), query.size());
            // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key
            // or value. An empty query or a trailing "&" gives an empty piece, stored under the
            // empty key.
            const std::string piece = query.substr(pieceBegin, pieceEnd - pieceBegin);
            const std::size_t eq = piece.find('=');
            if (eq == std::string::npos)
            {
                // This also empties a value set by an earlier piece: "a=1&a" leaves "a" empty.
                m_params[Utf8ToWstring(UrlDecode(piece, true))].clear();
            }
            else if (piece.find('=', eq + 1) == std::string::npos)
            {
                m_params[Utf8ToWstring(UrlDecode(piece.substr(0, eq), true))] =
                    Utf8ToWstring(UrlDecode(piece.substr(eq + 1), true));
            }
            if (pieceEnd == query.size())
            {
                break;
            }
            pieceBegin = pieceEnd + 1;
        }
    }

    bool UrlParts::ParamExist(const std::wstring& key) const
    {
        return m_params.count(key) != 0;
    }

    std::wstring UrlParts::GetParamThrow(const std::wstring& key) const
    {
        return m_params.at(key);
    }

    // Unlike operator[] of std::map it does not insert an absent key, and so can be const.
    std::wstring UrlParts::operator[](const std::wstring& key) const
    {
        return m_params.at(key);
    }

    std::wstring UrlParts::GetParam(const std::wstring& key, const std::wstring& defaultValue) const
    {
        const auto found = m_params.find(key);
        return found == m_params.end() ? defaultValue : found->second;
    }

    void UrlParts::clear()
    {
        m_protocol.clear();
        m_userInfo.clear();
        m_host.clear();
        m_port.clear();
        m_path.clear();
        m_params.clear();
    }
}  // namespace Utils
