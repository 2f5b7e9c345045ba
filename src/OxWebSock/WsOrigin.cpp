/*
 * Decides whether a handshake's Origin is acceptable and splits the configured list of allowed
 * origins. Both sides of a comparison are folded the same way, so list entries may differ from the
 * header in letter case and trailing slashes.
 */
#include "OxWebSock/WsOrigin.h"

#include <algorithm>
#include <cctype>

#include <QString>
#include <QStringList>

namespace OxWebSock
{
    const char* const c_allowedOriginsKey = "OxWebSockAllowedOrigins";

    namespace
    {
        std::string FoldedOrigin(std::string text)
        {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            while (!text.empty() && text.back() == '/')
            {
                text.pop_back();
            }
            return text;
        }
    }  // namespace

    namespace details
    {
        bool IsOriginAllowed(const std::string& origin, const std::vector<std::string>& allowed, bool peerChecked)
        {
            const std::string o = FoldedOrigin(origin);
            if (o.empty())
            {
                return true;
            }
            // An http or https origin must be in the list even when peerChecked is true; other
            // schemes need the list only when it is false.
            const bool webPage = o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0;
            if (!webPage && peerChecked)
            {
                return true;
            }
            return std::any_of(allowed.begin(), allowed.end(),
                               [&o](const std::string& a) { return FoldedOrigin(a) == o; });
        }

        std::vector<std::string> ParseAllowedOrigins(const std::string& text)
        {
            std::vector<std::string> out;
            for (const QString& item : QString::fromStdString(text).split(','))
            {
                // Blank items are dropped: "a, ,b" gives "a" and "b".
                const QString trimmed = item.trimmed();
                if (!trimmed.isEmpty())
                {
                    out.push_back(trimmed.toStdString());
                }
            }
            return out;
        }
    }  // namespace details
}  // namespace OxWebSock
