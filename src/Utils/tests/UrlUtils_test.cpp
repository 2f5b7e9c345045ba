/*
 * Checks percent-encoding and decoding of text, building of query strings, and splitting of URLs
 * and SIP addresses into their parts. Most tests are tables of input and expected output, with
 * narrow text handled as bytes and wide text converted through UTF-8. Decoding and plain URL
 * splitting accept malformed text: what cannot be interpreted is kept or assigned to some part,
 * not rejected. The closing test damages sample URLs byte by byte to confirm this.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "Utils/UrlUtils.h"

namespace
{
    TEST(UrlCoding, EncodesDecodesByTheTable)
    {
        struct EncodeCase
        {
            std::string in;
            bool reserved;  // UrlEncode's encodeReserved; unused for EncodeURLParam
            std::string paramOut;
            std::string urlOut;
        };
        // The parameter encoder escapes everything except letters and digits, even "-", "_", "."
        // and "~". The URL encoder keeps those four, and leaves reserved characters such as "/"
        // and "?" alone unless its flag is set. The row with an explicit length holds a zero byte
        // that would otherwise end the string.
        const EncodeCase cases[] = {
            {"a b-c", false, "a%20b%2Dc", "a%20b-c"},
            {"\xC3\xA9", false, "%C3%A9", "%C3%A9"},
            {"a b/c?", false, "a%20b%2Fc%3F", "a%20b/c?"},
            {"a b/c?", true, "a%20b%2Fc%3F", "a%20b%2Fc%3F"},
            {"~x_y.z-1", true, "%7Ex%5Fy%2Ez%2D1", "~x_y.z-1"},
            {"!#$&'()*+,/:;=?@[]", false, "%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D",
             "!#$&'()*+,/:;=?@[]"},
            {std::string("%\x01\x7F\xFF\0z", 6), true, "%25%01%7F%FF%00z", "%25%01%7F%FF%00z"},
            {"", true, "", ""},
        };
        for (const EncodeCase& c : cases)
        {
            EXPECT_EQ(c.paramOut, Utils::EncodeURLParam(c.in)) << c.in;
            EXPECT_EQ(c.urlOut, Utils::UrlEncode(c.in, c.reserved)) << c.in;
            // Whatever either encoder writes decodes back to the bytes.
            EXPECT_EQ(c.in, Utils::UrlDecode(c.paramOut, false));
            // Decoding must run with the plus option off: the URL encoder can leave a literal "+",
            // which would otherwise come back as a space.
            EXPECT_EQ(c.in, Utils::UrlDecode(c.urlOut, false));
        }

        // With the option on, "+" becomes a space; "%41" becomes "A" either way. The final "%4"
        // lacks its second digit and is copied as it stands.
        EXPECT_EQ("a bA%4", Utils::UrlDecode("a+b%41%4", true));
        EXPECT_EQ("a+bA%4", Utils::UrlDecode("a+b%41%4", false));
        EXPECT_EQ("%zz", Utils::UrlDecode("%zz", true));
        EXPECT_EQ("\xE2\x82\xAC", Utils::UrlDecode("%e2%82%ac", false));
        EXPECT_EQ(std::string("\0", 1), Utils::UrlDecode("%00", false));
    }

    TEST(UrlCoding, WideFormsGoThroughUtf8)
    {
        EXPECT_EQ(L"%C3%A9%20x", Utils::EncodeURLParam(std::wstring(L"\u00e9 x")));
        EXPECT_EQ(L"%E2%82%AC/", Utils::UrlEncode(std::wstring(L"\u20ac/"), false));
        EXPECT_EQ(L"\u20ac a", Utils::UrlDecode(std::wstring(L"%E2%82%AC+a"), true));
        // Decoded bytes that are no UTF-8 become replacement characters.
        EXPECT_EQ(L"\xFFFD", Utils::UrlDecode(std::wstring(L"%FF"), false));
    }

    TEST(UrlCoding, DecodingIsTotalOnMalformedText)
    {
        // A "%" near the end, escapes cut short, a "%" escaping a "%", bytes above 127.
        const struct
        {
            std::string in;
            std::string out;
        } cases[] = {
            {"%", "%"},
            {"%4", "%4"},
            {"x%", "x%"},
            {"%%41", "%A"},
            {"%4%41", "%4A"},
            {"%g1%1g", "%g1%1g"},
            {"\xFF%ff+", "\xFF\xFF "},
            {"%+1", "% 1"},
        };
        // A "%" without two hex digits after it is copied alone, and decoding goes on at the very
        // next character. In "%%41" the first "%" is kept and "%41" still becomes "A"; "%4%41"
        // gives "%4A" in the same way.
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.out, Utils::UrlDecode(c.in, true)) << c.in;
        }
        // Every byte value in every position of a short escape: never more bytes out than in.
        for (int b = 0; b < 256; ++b)
        {
            const char ch = static_cast<char>(b);
            // The three forms place the byte first after the "%", in both digit positions, and
            // second after a valid digit. A complete escape shrinks from three bytes to one.
            for (const std::string& in : {std::string{'%', ch}, std::string{'%', ch, ch}, std::string{'%', '4', ch}})
            {
                EXPECT_LE(Utils::UrlDecode(in, true).size(), in.size());
            }
        }
    }

    TEST(UrlParams, MakeEncodedParamsAndMakeUrl)
    {
        // The parameters come out in the map's key order, not in the order written here, so "a"
        // precedes "b". An empty map gives no "?" at all.
        EXPECT_EQ("?a=x%20y&b=2", Utils::MakeEncodedParams(std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}}));
        EXPECT_EQ("", Utils::MakeEncodedParams(std::map<std::string, std::string>{}));
        EXPECT_EQ("base?k=v", Utils::MakeURL("base", {{"k", "v"}}));
        EXPECT_EQ("b?x?k=v", Utils::MakeURL("b?x", {{"k", "v"}}));
        // Keys are encoded as well as values, and an "&" inside a value is escaped so that it
        // cannot split the parameter.
        EXPECT_EQ(L"base?k=%26&%C3%A9=1", Utils::MakeURL(std::wstring(L"base"), {{L"k", L"&"}, {L"\u00e9", L"1"}}));
        EXPECT_EQ(L"", Utils::MakeEncodedParams(std::map<std::wstring, std::wstring>{}));
    }

    TEST(UrlProtocol, GetAndCut)
    {
        // The result is in upper case, including the default that is used when there is no colon.
        // A colon at the very start gives an empty protocol, not the default.
        EXPECT_EQ(L"SIP", Utils::GetUrlProtocol(L"sip:u1", L"wss"));
        EXPECT_EQ(L"WSS", Utils::GetUrlProtocol(L"u1", L"wss"));
        EXPECT_EQ(L"", Utils::GetUrlProtocol(L":x", L"wss"));

        std::wstring url = L"wss://h/p";
        EXPECT_EQ(L"WSS", Utils::CutUrlProtocol(url, L"x"));
        EXPECT_EQ(L"h/p", url);

        // Only a double slash is cut along with the colon, so the single one here stays, and the
        // first colon ends the protocol even though another follows. Text without a protocol is
        // left unchanged, as the next case shows.
        url = L"sip:/u:2";
        EXPECT_EQ(L"SIP", Utils::CutUrlProtocol(url, L"x"));
        EXPECT_EQ(L"/u:2", url);

        url = L"h/p";
        EXPECT_EQ(L"X", Utils::CutUrlProtocol(url, L"x"));
        EXPECT_EQ(L"h/p", url);
    }

    // One row of the splitting table: the sip flag selects the parser, and result is what that
    // parser must return.
    struct UrlCase
    {
        const char* url;
        bool sip;
        bool result;
        const char* protocol;
        const char* userInfo;
        const char* host;
        const char* port;
        const char* path;
        std::map<std::wstring, std::wstring> params;
    };

    TEST(UrlParts, SplitsUrlsAndSipAddresses)
    {
        const UrlCase cases[] = {
            {"abc://u1@h.d:8080/a/b?x=1&y=%41+B", false, true, "abc", "u1", "h.d", "8080", "/a/b",
             {{L"x", L"1"}, {L"y", L"A B"}}},
            {"h.d:8080/p", false, true, "", "", "h.d", "8080", "/p", {}},
            {"h1:8080", false, true, "h1", "", "8080", "", "", {}},
            {"a.b://h:1/p#f", false, true, "a.b", "", "h", "1", "/p#f", {}},
            {"x <sip:u1@h.d;transport=tcp>", true, true, "sip", "u1", "h.d", "", "", {}},
            {"sip:u1@h.d:5060;lr", true, true, "sip", "u1", "h.d", "5060", "", {}},
            {"", false, true, "", "", "", "", "", {}},
            {"?", false, true, "", "", "", "", "", {{L"", L""}}},
            {"u:p@h", false, true, "u", "p", "h", "", "", {}},
            {"//@:", false, true, "//@", "", "", "", "", {}},
            {"h.d:1:2@x", false, true, "", "h.d:1:2", "x", "", "", {}},
        };
        for (const UrlCase& c : cases)
        {
            Utils::UrlParts parts;
            // Old values are planted so that a row expecting an empty host or no parameters proves
            // that parsing resets them.
            parts.m_host = "stale";
            parts.m_params[L"stale"] = L"1";
            EXPECT_EQ(c.result, c.sip ? parts.ParseSipUrl(c.url) : parts.ParseUrl(std::string(c.url))) << c.url;
            EXPECT_EQ(c.protocol, parts.m_protocol) << c.url;
            EXPECT_EQ(c.userInfo, parts.m_userInfo) << c.url;
            EXPECT_EQ(c.host, parts.m_host) << c.url;
            EXPECT_EQ(c.port, parts.m_port) << c.url;
            EXPECT_EQ(c.path, parts.m_path) << c.url;
            EXPECT_EQ(c.params, parts.m_params) << c.url;
        }
    }

    TEST(UrlParts, SipWithoutClosingBracketLeavesPartsUntouched)
    {
        Utils::UrlParts parts;
        // Fills the parts first, so that the failed calls have something to destroy. In the second
        // failing text both brackets are present, but the closing one comes before the opening
        // one.
        parts.ParseUrl(std::string("abc://h.d/p"));
        EXPECT_FALSE(parts.ParseSipUrl("<sip:u1"));
        EXPECT_FALSE(parts.ParseSipUrl("x>y<z"));
        EXPECT_EQ("abc", parts.m_protocol);
        EXPECT_EQ("h.d", parts.m_host);
        EXPECT_EQ("/p", parts.m_path);
    }

    TEST(UrlParts, WideUrlIsParsed)
    {
        Utils::UrlParts parts;
        EXPECT_TRUE(parts.ParseUrl(std::wstring(L"wss://h.d:9/x?k=v")));
        EXPECT_EQ("wss", parts.m_protocol);
        EXPECT_EQ("h.d", parts.m_host);
        EXPECT_EQ("9", parts.m_port);
        EXPECT_EQ("/x", parts.m_path);
        EXPECT_EQ(L"v", parts[L"k"]);
    }

    TEST(UrlParts, ParamsAccumulateAndLastWins)
    {
        Utils::UrlParts parts;
        // The later "a" replaces the earlier one, "b" without "=" gets an empty value, and the
        // trailing "&" adds an entry with an empty name. The piece with two "=" signs adds
        // nothing.
        parts.ParseParams("a=1&a=2&b&c=d=e&");
        const std::map<std::wstring, std::wstring> expected = {{L"a", L"2"}, {L"b", L""}, {L"", L""}};
        EXPECT_EQ(expected, parts.m_params);

        // A second call adds to the map instead of replacing it: "b" gets a new value and "a"
        // keeps its own. With the empty name and the two new keys that makes the five entries
        // counted below.
        parts.ParseParams("b=3&%C3%A9=%E2%82%AC&bad=%FF");
        EXPECT_EQ(L"3", parts.GetParam(L"b", L"def"));
        EXPECT_EQ(L"2", parts.GetParam(L"a", L"def"));
        EXPECT_EQ(L"\u20ac", parts.GetParamThrow(L"\u00e9"));
        EXPECT_EQ(L"\xFFFD", parts[L"bad"]);

        EXPECT_TRUE(parts.ParamExist(L""));
        EXPECT_FALSE(parts.ParamExist(L"zz"));
        // GetParam falls back to the default for a missing name, while GetParamThrow and the index
        // operator throw and insert nothing, as the final count confirms.
        EXPECT_EQ(L"def", parts.GetParam(L"zz", L"def"));
        EXPECT_THROW(parts.GetParamThrow(L"zz"), std::out_of_range);
        EXPECT_THROW(parts[L"zz"], std::out_of_range);
        EXPECT_EQ(5u, parts.m_params.size());

        parts.clear();
        EXPECT_TRUE(parts.m_params.empty());
        EXPECT_TRUE(parts.m_host.empty());
    }

    // Text from anywhere: every prefix and every single-byte damage of a few URLs splits without
    // failure and without inventing bytes.
    TEST(UrlParts, MalformedUrlsNeverFail)
    {
        const std::string samples[] = {"abc://u1@h.d:8080/a/b?x=1&y=%41+B", "x <sip:u1@h.d;transport=tcp>",
                                       "%%%?&&==//@@::<<>>;;", std::string("h\0.d:1?\xFF=\x80", 11)};
        // The damage bytes are mostly the separators the parsers look for, plus a zero byte and
        // one that is invalid in UTF-8.
        const char damage[] = {':', '/', '?', '@', '<', '>', ';', '=', '&', '%', '+', '.', '\0', '\xFF'};
        for (const std::string& sample : samples)
        {
            for (std::size_t len = 0; len <= sample.size(); ++len)
            {
                // The position equal to the length stands for the undamaged prefix. Nothing is
                // replaced there, so the inner loop stops after one round.
                for (std::size_t at = 0; at <= len; ++at)
                {
                    for (const char d : damage)
                    {
                        std::string text = sample.substr(0, len);
                        if (at < len)
                        {
                            text[at] = d;
                        }
                        Utils::UrlParts parts;
                        EXPECT_TRUE(parts.ParseUrl(text));
                        // The parts are pieces of the input without its separators, so together
                        // they cannot be longer than it. Parameters are stored apart and are not
                        // counted.
                        EXPECT_LE(parts.m_protocol.size() + parts.m_userInfo.size() + parts.m_host.size() +
                                      parts.m_port.size() + parts.m_path.size(),
                                  text.size());
                        // The result is ignored because either answer may be right for damaged
                        // text; the call just has to return without throwing.
                        parts.ParseSipUrl(text);
                        if (at == len)
                        {
                            break;
                        }
                    }
                }
            }
        }
    }
}  // namespace
