#pragma once

// The keys of config.ini that no setting has. The configuration ignores them, as it must (the file
// may hold keys of other components), so a misspelled key ("PelVdiTransprtType", "MaxLogsFile")
// takes no effect in silence. The check of a config.ini (vchsim --check-config) names each one,
// with the known key nearest to it:
//
//     for (const AppUtils::UnknownConfigKey& unknown : AppUtils::FindUnknownConfigKeys(section, config.Items()))
//         Notice(unknown.key, unknown.line, unknown.nearest);
//
// Pure functions; any thread.

#include <string>
#include <vector>

#include "AppUtils/AppConfigOptions.h"

namespace Utils
{
    class IniFileSection;
}  // namespace Utils

namespace AppUtils
{
    // The keys that modules read by name through AppConfig::GetRawValue: no item has them. A module
    // that reads another raw key adds it here, or the check names that key as unknown.
    const std::vector<std::string>& RawConfigKeys();

    struct UnknownConfigKey
    {
        std::string key;
        int line = 0;         // zero-based, as the configuration's messages count lines
        std::string nearest;  // the known key closest to it; empty when none is close
    };

    // The items of `section` whose key is neither the key of one of `items` nor a raw key, in file
    // order. A known key is close to an unknown one when they differ, letter case aside, by at most
    // a quarter of the unknown key's length in characters inserted, removed, replaced or swapped
    // with a neighbour; one that differs only in letter case is the closest of all.
    std::vector<UnknownConfigKey> FindUnknownConfigKeys(const Utils::IniFileSection& section,
                                                        const std::vector<AppConfigItem>& items);
}  // namespace AppUtils
