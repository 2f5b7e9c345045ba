#include "OxLogV2/LogLevelOptions.h"

#include <map>
#include <regex>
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
        // Every regular-expression character of the key is escaped, then each escaped "*" becomes
        // ".*": "R.*" gives "R\..*".
        std::string KeyToPattern(const std::string& key)
        {
            static const std::string special = ".^$|()[]{}*+?\\";
            std::string escaped;
            for (const char ch : key)
            {
                if (special.find(ch) != std::string::npos)
                {
                    escaped += '\\';
                }
                escaped += ch;
            }
            std::string pattern;
            for (size_t i = 0; i < escaped.size(); ++i)
            {
                if (escaped.compare(i, 2, "\\*") == 0)
                {
                    pattern += ".*";
                    ++i;
                }
                else
                {
                    pattern += escaped[i];
                }
            }
            return pattern;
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
                m_patterns.emplace_back(std::regex(KeyToPattern(key), std::regex::ECMAScript), mask);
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
                    if (std::regex_match(name, pattern.first))
                    {
                        return pattern.second;
                    }
                }
                return boost::none;
            }

        private:
            std::map<std::string, LogLevelMask> m_exact;
            std::vector<std::pair<std::regex, LogLevelMask>> m_patterns;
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
                const auto level = LexicalCast<std::int16_t>(value.substr(0, value.size() - 1));
                if (level < 0 || level > 32)
                {
                    ThrowUnableToParse(value, key);
                }
                return LevelToMask(level);
            }
            const auto legacy = LexicalCast<std::int16_t>(value);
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
