#pragma once

// The exchange the simulated client plays with the engine (the page in engine/page.html, or the
// native stand-in driven by EngineDriver): the texts and ids both ends agree on.
//
// Engine side, on its first "transport_state" with "connected" true:
//   "send" id 1  data c_pageHello
//   "send" id 2  data PageBig()
//   "send" id 3  data "state:" + the text of that "transport_state"
// on every "recv": "send" id 1000 + id_orig, data "echo:" + data; a "recv" of c_reconnectCmd
//   then closes the WebSocket and opens it again, and sends "send" id 4 data c_reconnected.
// Hosted side, on the first RemoteSideStatus true from each session's media host: its own
// RemoteSideStatus true, then Data 501 c_hostedHello and Data 502 HostedBig(), each while its echo
// has not come (a media host that ended took them along); with the reconnection step, after
// both echoes Data 503 c_reconnectCmd, and after c_reconnected Data 504 c_afterReconnect. Before
// the disconnect, Data 505 c_lastWords, whose echo the client leaves pending and then cancels.

#include <cstdint>
#include <string>

namespace Sim
{
    namespace Scenario
    {
        constexpr const char* c_pageHello = "hello from the page";
        constexpr const char* c_hostedHello = "hello from the hosted side";
        constexpr const char* c_reconnectCmd = "cmd:reconnect";
        constexpr const char* c_reconnected = "reconnected";
        constexpr const char* c_afterReconnect = "hello again after the reconnection";
        constexpr const char* c_lastWords = "last words before the disconnect";
        constexpr const char* c_echoPrefix = "echo:";
        constexpr const char* c_statePrefix = "state:";

        constexpr std::int64_t c_idPageHello = 1;
        constexpr std::int64_t c_idPageBig = 2;
        constexpr std::int64_t c_idPageState = 3;
        constexpr std::int64_t c_idPageReconnected = 4;
        constexpr std::int64_t c_idHostedHello = 501;
        constexpr std::int64_t c_idHostedBig = 502;
        constexpr std::int64_t c_idReconnectCmd = 503;
        constexpr std::int64_t c_idAfterReconnect = 504;
        constexpr std::int64_t c_idLastWords = 505;
        constexpr std::int64_t c_echoIdOffset = 1000;
        // The flood's Data carry ids from here on (vchsim --flood); the engine echoes them as usual.
        constexpr std::int64_t c_idFloodFirst = 100000;
        // A burst's messages carry ids from here on, in order, both ways; the receiving end
        // acknowledges each with a message of the same id and the text c_burstAck.
        constexpr std::int64_t c_idBurstFirst = 200000;
        constexpr const char* c_burstAck = "ack";

        // 4000 ASCII characters from a 64-letter alphabet, drawn by a 32-bit linear congruential
        // generator (the page draws the same): barely compressible, so that even deflated it fills
        // more than one channel message.
        inline std::string PageBig()
        {
            static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
            std::string text;
            std::uint32_t x = 12345;
            while (text.size() < 4000)
            {
                x = x * 1103515245u + 12345u;
                text += alphabet[(x >> 16) % 64];
            }
            return text;
        }

        // size ASCII characters from the 64-letter alphabet of PageBig, drawn by the same generator
        // seeded by the id: barely compressible (deflate keeps about three quarters), and no two ids
        // alike. The stand-in engine's copy must draw the same characters.
        inline std::string NumberedText(std::int64_t id, std::size_t size)
        {
            static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
            std::string text(size, ' ');
            std::uint32_t x = static_cast<std::uint32_t>(id) * 2654435761u + 1u;
            for (char& c : text)
            {
                x = x * 1103515245u + 12345u;
                c = alphabet[(x >> 16) % 64];
            }
            return text;
        }

        // About 7 KB of UTF-8 with two- and three-byte characters, barely compressible.
        inline std::string HostedBig()
        {
            static const char* const pieces[] = {"a", "b", "c", "d", "e", "f", "g", "h", "0", "1", "2", "3",
                                                  "\xC3\xA4", "\xC3\xB6", "\xC3\xBC", "\xE2\x82\xAC"};
            std::string text;
            std::uint32_t x = 777;
            for (int i = 0; i < 5000; ++i)
            {
                x = x * 1664525u + 1013904223u;
                text += pieces[(x >> 20) % 16];
            }
            return text;
        }
    }  // namespace Scenario
}  // namespace Sim
