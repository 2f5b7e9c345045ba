/*
 * Turns the configured text into on or off after dropping whitespace and lowering letters, so " O
 * f F " counts as "off" and an empty text leaves the check on.
 */
#include "OxWebSock/PeerProcess.h"

#include <cctype>

namespace OxWebSock
{
    const char* const c_peerCheckKey = "OxWebSockPeerCheck";

    namespace details
    {
        bool PeerCheckOn(const std::string& configured)
        {
            std::string text;
            for (const char c : configured)
            {
                // The casts matter for bytes above 0x7F: as negative values they would be
                // undefined behaviour in the ctype functions.
                if (!std::isspace(static_cast<unsigned char>(c)))
                {
                    text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            return text != "0" && text != "off" && text != "false" && text != "no";
        }
    }  // namespace details
}  // namespace OxWebSock
