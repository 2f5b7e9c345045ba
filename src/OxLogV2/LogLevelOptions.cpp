#include "OxLogV2/LogLevelOptions.h"

#include <map>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <fmt/format.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IntToString.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/OptionsMap.h"

namespace OxLogV2
{
    namespace
    {
        // Whether the key matches all of the full name, each "*" of the key standing for any run
        // of characters (dots included) and every other character for itself. Keys come from
        // config.ini, so the time must stay bounded whatever they hold: literal runs are matched
        // left to right and a mismatch only lets the last "*" take one more character, which
        // costs at most the product of the two lengths, with neither recursion nor allocation.
        bool KeyMatches(const std::string& key, const std::string& name)
        {
            std::size_t k = 0;
            std::size_t n = 0;
            std::size_t lastStar = std::string::npos;
            std::size_t lastStarName = 0;
            while (n < name.size())
            {
                if (k < key.size() && key[k] == '*')
                {
                    lastStar = k++;
                    lastStarName = n;
                }
                else if (k < key.size() && key[k] == name[n])
                {
                    ++k;
                    ++n;
                }
                else if (lastStar != std::string::npos)
                {
                    k = lastStar + 1;
                    n = ++lastStarName;
                }
                else
                {
                    return false;
                }
            }
            while (k < key.size() && key[k] == '*')
            {
                ++k;
            }
            return k == key.size();
        }

        // Immutable once built; shared by the copies of the lookup function.
        class LevelMapper
        {
        public:
            void AddExact(const std::string& key, LogLevelMask mask)
            {
                if (!m_exact.insert(std::make_pair(key, mask)).second)
                {
                    RUV_THROW(RUV::Exception, RUV::ToWide(fmt::format("Duplicate node {}", key)));
                }
            }

            void AddPattern(const std::string& key, LogLevelMask mask)
            {
                m_patterns.emplace_back(key, mask);
            }

            boost::optional<LogLevelMask> Lookup(const Path& path) const
            {
                const std::string& name = path.FullName();
                const auto it = m_exact.find(name);
                if (it != m_exact.end())
                {
                    return it->second;
                }
                for (const auto& pattern : m_patterns)
                {
                    if (KeyMatches(pattern.first, name))
                    {
                        return pattern.second;
                    }
                }
                return boost::none;
            }

        private:
            std::map<std::string, LogLevelMask> m_exact;
            std::vector<std::pair<std::string, LogLevelMask>> m_patterns;
        };

        [[noreturn]] void ThrowUnableToParse(const std::string& value, const std::string& key)
        {
            RUV_THROW(RUV::Exception,
                      RUV::ToWide(fmt::format("Unable to parse mode '{}' for node '{}'", value, key)));
        }

        LogLevelMask ParseMask(const std::string& key, const std::string& value)
        {
            if (value.empty())
            {
                ThrowUnableToParse(value, key);
            }
            if (value.compare(0, 2, "0x") == 0)
            {
                unsigned int mask = 0;
                if (!Utils::HexStringToInt(value, mask, true))
                {
                    ThrowUnableToParse(value, key);
                }
                return mask;
            }
            if (value.back() == ']')
            {
                // Read as int: Boost's reading of short types multiplies in int and overflows on
                // some texts ("#0000013") before it refuses them.
                const auto level = LexicalCastInWords<int>(value.substr(0, value.size() - 1));
                if (level < 0 || level > 32)
                {
                    ThrowUnableToParse(value, key);
                }
                return LevelToMask(static_cast<LogLevel>(level));
            }
            const auto legacy = LexicalCastInWords<int>(value);
            LogLevel level = 0;
            if (!LegacyLevelToLevel(legacy, level))
            {
                RUV_THROW(RUV::Exception, RUV::ToWide(fmt::format("Can't map legacy level {}", legacy)));
            }
            return LevelToMask(level);
        }
    }  // namespace

    LevelParseResult ParseLogLevelOptions(const std::string& options)
    {
        const Utils::OptionsMap map = Utils::ParseOptionsMapCont<Utils::OptionsMap>(options);
        const auto mapper = boost::make_shared<LevelMapper>();
        std::string description;
        for (const auto& option : map)
        {
            const LogLevelMask mask = ParseMask(option.first, option.second);
            if (option.first.find('*') == std::string::npos)
            {
                mapper->AddExact(option.first, mask);
            }
            else
            {
                mapper->AddPattern(option.first, mask);
            }
            if (!description.empty())
            {
                description += "\n";
            }
            description += fmt::format("{} = {}", option.first, LevelMaskToString(mask));
        }
        LevelParseResult result;
        result.m_function = [mapper](const Path& path) { return mapper->Lookup(path); };
        result.m_description = description;
        return result;
    }
}  // namespace OxLogV2
