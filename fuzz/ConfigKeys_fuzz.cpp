// The check's search for keys of config.ini that no setting has (vchsim --check-config), with the
// known key nearest to each: the file read as the configuration reads it (Windows-1251, no
// sections, no key twice), against a few items and the raw keys. The input is the file.
//
// Oracles besides the sanitizers: no exception; the keys named are exactly the file's keys that
// are neither an item's nor a raw key, in file order with their lines; a nearest key is a known
// one, its length within a quarter of the unknown key's from that key's, and the same letters in
// another case whenever a known key has them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppUtils/AppConfigOptions.h"
#include "AppUtils/ConfigKeys.h"
#include "FuzzSupport.h"
#include "Utils/IniFile.h"
#include "Utils/StringList.h"
#include "Utils/StringUtils.h"

namespace
{
    const char* const c_codec = "Windows-1251";

    const std::vector<AppUtils::AppConfigItem>& Items()
    {
        static const std::vector<AppUtils::AppConfigItem>* const s_items = [] {
            auto* items = new std::vector<AppUtils::AppConfigItem>();
            for (const char* name : {"m_pelVdiTransportType", "m_maxLogsFiles", "m_logToFile", "m_a"})
            {
                items->push_back(AppUtils::MakeConfigItem(std::make_shared<int>(0), name, ""));
            }
            return items;
        }();
        return *s_items;
    }

    std::set<std::string> KnownKeys()
    {
        std::set<std::string> known(AppUtils::RawConfigKeys().begin(), AppUtils::RawConfigKeys().end());
        for (const AppUtils::AppConfigItem& item : Items())
        {
            known.insert(item.fileName);
        }
        return known;
    }

    void CheckNearest(const AppUtils::UnknownConfigKey& unknown, const std::set<std::string>& known)
    {
        const std::string folded = Utils::StringUpCase(unknown.key);
        for (const std::string& key : known)
        {
            if (Utils::StringUpCase(key) == folded && Utils::StringUpCase(unknown.nearest) != folded)
            {
                OxFuzz::Fail("the same letters in another case are not the nearest key: " + unknown.key);
            }
        }
        if (unknown.nearest.empty())
        {
            return;
        }
        if (known.count(unknown.nearest) == 0)
        {
            OxFuzz::Fail("a nearest key that is not known: " + unknown.nearest);
        }
        const std::size_t a = unknown.key.size();
        const std::size_t b = unknown.nearest.size();
        if ((a > b ? a - b : b - a) > a / 4)
        {
            OxFuzz::Fail("a nearest key too far in length: " + unknown.key + " -> " + unknown.nearest);
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    Items();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Utils::StringList lines(data, static_cast<int>(size), c_codec);
    const Utils::QtIniFile::ConvertFunctor convert(c_codec);
    Utils::QtIniFile::LinesSource source(lines, convert);
    Utils::QtIniFile ini;
    try
    {
        ini.Load(source, Utils::IniFileConfig());
    }
    catch (const Utils::IniFileParseError&)
    {
        return 0;  // the configuration refuses the file: nothing to check
    }
    const Utils::IniFileSection& section = *ini.Section(0);
    std::vector<AppUtils::UnknownConfigKey> found;
    try
    {
        found = AppUtils::FindUnknownConfigKeys(section, Items());
    }
    catch (const std::exception& e)
    {
        OxFuzz::Fail(std::string("the search raised: ") + e.what());
    }
    const std::set<std::string> known = KnownKeys();
    std::size_t next = 0;
    for (std::size_t i = 0; i < section.ItemsCount(); ++i)
    {
        const Utils::IniFileItem& item = *section.Item(i);
        if (known.count(item.m_name) != 0)
        {
            continue;
        }
        if (next == found.size() || found[next].key != item.m_name || found[next].line != item.m_line)
        {
            OxFuzz::Fail("an unknown key not named in its place: " + item.m_name);
        }
        CheckNearest(found[next], known);
        ++next;
    }
    if (next != found.size())
    {
        OxFuzz::Fail("a key named that is known or not in the file: " + found[next].key);
    }
    return 0;
}
