#include "AppUtils/ConfigKeys.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <tuple>
#include <vector>

#include "Utils/IniFile.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        // Insertions, removals, replacements and swaps of neighbours that turn a into b (each
        // character moved at most once); more than `limit` when that is more than `limit`. The
        // texts are no longer than a key of the catalogue plus the limit.
        std::size_t Distance(const std::string& a, const std::string& b, std::size_t limit)
        {
            const std::size_t la = a.size();
            const std::size_t lb = b.size();
            if ((la > lb ? la - lb : lb - la) > limit)
            {
                return limit + 1;
            }
            std::vector<std::vector<std::size_t>> d(la + 1, std::vector<std::size_t>(lb + 1));
            for (std::size_t i = 0; i <= la; ++i)
            {
                d[i][0] = i;
            }
            for (std::size_t j = 0; j <= lb; ++j)
            {
                d[0][j] = j;
            }
            for (std::size_t i = 1; i <= la; ++i)
            {
                for (std::size_t j = 1; j <= lb; ++j)
                {
                    const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                    d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                    if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    {
                        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                    }
                }
            }
            return d[la][lb];
        }

        // The closest of the known keys to an unknown one, or empty: fewest changes letter case
        // aside, then fewest changes, then the first in byte order.
        std::string Nearest(const std::string& key, const std::set<std::string>& known)
        {
            const std::string folded = Utils::StringUpCase(key);
            const std::size_t limit = key.size() / 4;
            std::tuple<std::size_t, std::size_t, std::string> best(limit + 1, 0, std::string());
            for (const std::string& candidate : known)
            {
                const std::size_t caseless = Distance(folded, Utils::StringUpCase(candidate), limit);
                if (caseless > limit || caseless > std::get<0>(best))
                {
                    continue;
                }
                const std::tuple<std::size_t, std::size_t, std::string> found(
                    caseless, Distance(key, candidate, key.size() + candidate.size()), candidate);
                best = std::min(best, found);
            }
            return std::get<2>(best);
        }
    }  // namespace

    const std::vector<std::string>& RawConfigKeys()
    {
        // Never destroyed: the plug-in links this code into another program's process.
        static const std::vector<std::string>* const s_keys = new std::vector<std::string>{
            "CleanFilesJson",
            "CrashReporterDebug",
            "DisableStackTraces",
            "ExitOnKeyPress",
            "MbcAdapterLoss",
            "MbcAdapterMaxPacketSize",
            "MbcRemoteServer",
            "OxWebSockAllowedOrigins",
            "OxWebSockMaxIncomingBytes",
            "OxWebSockPeerCheck",
            "OxWebSockSrvCertFile",
            "OxWebSockSrvKeyFile",
            "OxWebSockThreadKeepAliveTimerMs",
            "PluginDelayMs",
            "VMwareModuleShowConsole",
            "WsPingJson",
        };
        return *s_keys;
    }

    std::vector<UnknownConfigKey> FindUnknownConfigKeys(const Utils::IniFileSection& section,
                                                        const std::vector<AppConfigItem>& items)
    {
        std::set<std::string> known(RawConfigKeys().begin(), RawConfigKeys().end());
        for (const AppConfigItem& item : items)
        {
            known.insert(item.fileName);
        }
        std::vector<UnknownConfigKey> unknown;
        for (std::size_t i = 0; i < section.ItemsCount(); ++i)
        {
            const Utils::IniFileItem& item = *section.Item(i);
            if (known.count(item.m_name) == 0)
            {
                unknown.push_back(UnknownConfigKey{item.m_name, item.m_line, Nearest(item.m_name, known)});
            }
        }
        return unknown;
    }
}  // namespace AppUtils
