#pragma once

// Percent-coding of URL texts, query strings, the scheme of a URL and a small splitter of URLs and
// SIP addresses. The narrow forms work on bytes (normally UTF-8); each wide form converts its
// argument to UTF-8, applies the narrow form and converts the result back (malformed UTF-8 becomes
// U+FFFD). Nothing here validates: coding is total and the splitter cuts at fixed characters.
// No shared state: every function may be called from any thread.

#include <map>
#include <string>

namespace Utils
{
    // Every byte but an ASCII letter or digit becomes "%XX" (upper-case hex), "-._~" and space too.
    std::string EncodeURLParam(const std::string& s);
    std::wstring EncodeURLParam(const std::wstring& s);

    // Letters, digits and "-._~" stay; the reserved "!#$&'()*+,/:;=?@[]" stay unless
    // `encodeReserved`; every other byte becomes "%XX".
    std::string UrlEncode(const std::string& s, bool encodeReserved);
    std::wstring UrlEncode(const std::wstring& s, bool encodeReserved);

    // "%" with two hex digits (either case) becomes that byte; a "%" without them is copied; "+"
    // becomes a space when `plusAsSpace`. The result is not validated ("%00" gives a zero byte).
    std::string UrlDecode(const std::string& s, bool plusAsSpace);
    std::wstring UrlDecode(const std::wstring& s, bool plusAsSpace);

    // "" for an empty map, else "?k1=v1&k2=v2" in key order, keys and values EncodeURLParam'd.
    std::string MakeEncodedParams(const std::map<std::string, std::string>& params);
    std::wstring MakeEncodedParams(const std::map<std::wstring, std::wstring>& params);

    // `base` + MakeEncodedParams(params); a "?" already in `base` is not noticed.
    std::string MakeURL(const std::string& base, const std::map<std::string, std::string>& params);
    std::wstring MakeURL(const std::wstring& base, const std::map<std::wstring, std::wstring>& params);

    // The text before the first ":" of `url`, or `defaultProtocol` without one; upper-cased.
    std::wstring GetUrlProtocol(const std::wstring& url, const std::wstring& defaultProtocol);
    // The same; when `url` has a ":", it also loses everything up to that ":" and then a leading "//".
    std::wstring CutUrlProtocol(std::wstring& url, const std::wstring& defaultProtocol);

    // The pieces of a URL, cut as ParseUrl describes. No piece is percent-decoded except the
    // query parameters.
    struct UrlParts
    {
        std::string m_protocol;  // the scheme, without its ":"
        std::string m_userInfo;  // the text before "@" in the authority
        std::string m_host;
        std::string m_port;      // the text after the last ":" of the authority
        std::string m_path;      // from the first "/" after the authority, without the query
        std::map<std::wstring, std::wstring> m_params;  // decoded query parameters

        // Clears, then cuts, in this order: a scheme before the first ":" (taken only when no "."
        // comes before that ":", or when "//" follows it: "h.d:8080" is a host and a port, while
        // "h1:8080" is the scheme "h1" and the host "8080"); the query after the first "?"; the path
        // from the first "/"; user information before the first "@"; the port after the last ":";
        // the host is what remains. A fragment is not recognised. Always true.
        bool ParseUrl(const std::string& url);
        // `url` is converted to the locale's code page (not UTF-8) first.
        bool ParseUrl(const std::wstring& url);

        // A SIP address: the text between the first "<" and the next ">" when there is a "<" (false,
        // parts untouched, without a later ">"), cut before its first ";" and parsed with ParseUrl.
        bool ParseSipUrl(const std::string& url);

        // Adds the pairs of a query (without its "?"): pieces between "&", each "key" (empty value)
        // or "key=value", both UrlDecode'd with "+" as space and read as UTF-8; the last occurrence
        // of a key wins; a piece with two or more "=" is ignored. The map is not cleared first.
        void ParseParams(const std::string& query);

        bool ParamExist(const std::wstring& key) const;
        // An absent key throws std::out_of_range.
        std::wstring GetParamThrow(const std::wstring& key) const;
        std::wstring operator[](const std::wstring& key) const;
        std::wstring GetParam(const std::wstring& key, const std::wstring& defaultValue) const;

        void clear();
    };
}  // namespace Utils
