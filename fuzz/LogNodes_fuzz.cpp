// The "LogNodes" option of config.ini: node levels by full name or by pattern, read at start-up
// into the lookup that gives every log node its level mask.
//
// Input: the option text as it stands in config.ini (UTF-8).
//
// Oracles besides the sanitizers and libFuzzer's time limit (a pattern must not make the start-up
// or a lookup hang): only the RUV exception family leaves the reader; an accepted text has one
// description line per option, in key order, "<key> = <mask>"; looked up, every key that is a node
// name gives its own mask, and every probed name (the keys, the patterns with their "*" filled in,
// a few fixed names) gives the mask of the exact key, else of the first pattern in key order that
// matches the whole name, else none, with matching checked here independently.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "FuzzSupport.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogLevelOptions.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/OptionsMap.h"

namespace
{
    // Whether the glob (only "*" is special, for any run of characters) matches all of the name:
    // cut at its stars, the glob's first piece must begin the name, its last piece end it, and the
    // pieces between must follow one another in the rest, each found at its earliest.
    bool GlobMatches(const std::string& glob, const std::string& name)
    {
        std::vector<std::string> pieces(1);
        for (const char c : glob)
        {
            if (c == '*')
            {
                pieces.emplace_back();
            }
            else
            {
                pieces.back() += c;
            }
        }
        if (pieces.size() == 1)
        {
            return glob == name;
        }
        const std::string& first = pieces.front();
        const std::string& last = pieces.back();
        if (name.size() < first.size() + last.size() || name.compare(0, first.size(), first) != 0 ||
            name.compare(name.size() - last.size(), last.size(), last) != 0)
        {
            return false;
        }
        std::size_t at = first.size();
        const std::size_t end = name.size() - last.size();
        for (std::size_t i = 1; i + 1 < pieces.size(); ++i)
        {
            const std::size_t found = name.substr(0, end).find(pieces[i], at);
            if (found == std::string::npos)
            {
                return false;
            }
            at = found + pieces[i].size();
        }
        return true;
    }

    // The node path of a dotted full name, or null when the name is not one a node may have
    // (empty parts, bytes outside 0x20..0x7F).
    boost::shared_ptr<const OxLogV2::Path> MakePath(const std::string& fullName)
    {
        if (fullName.empty())
        {
            return nullptr;
        }
        for (const char c : fullName)
        {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u > 0x7F)
            {
                return nullptr;
            }
        }
        boost::shared_ptr<const OxLogV2::Path> path;
        std::size_t start = 0;
        for (;;)
        {
            const std::size_t dot = fullName.find('.', start);
            const std::string part = fullName.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (part.empty())
            {
                return nullptr;
            }
            path = boost::make_shared<const OxLogV2::Path>(path, part);
            if (dot == std::string::npos)
            {
                return path;
            }
            start = dot + 1;
        }
    }

    std::string Replace(const std::string& text, char what, const std::string& with)
    {
        std::string out;
        for (const char c : text)
        {
            if (c == what)
            {
                out += with;
            }
            else
            {
                out += c;
            }
        }
        return out;
    }

    void Check(const std::string& text)
    {
        OxLogV2::LevelParseResult result;
        try
        {
            result = OxLogV2::ParseLogLevelOptions(text);
        }
        catch (const RUV::BaseException&)
        {
            return;
        }
        // The reader's own item syntax is the option map's; a text it accepted reads as one.
        const Utils::OptionsMap options = Utils::ParseOptionsMapCont<Utils::OptionsMap>(text);

        // One line per option in key order; each line's mask text, by key.
        std::map<std::string, std::string> maskText;
        std::size_t from = 0;
        for (auto it = options.begin(); it != options.end(); ++it)
        {
            const std::string prefix = it->first + " = ";
            if (result.m_description.compare(from, prefix.size(), prefix) != 0)
            {
                OxFuzz::Fail("the description does not list the options in key order");
            }
            from += prefix.size();
            std::size_t end = result.m_description.find('\n', from);
            if (std::next(it) == options.end())
            {
                end = result.m_description.size();
            }
            if (end == std::string::npos)
            {
                OxFuzz::Fail("the description has fewer lines than options");
            }
            maskText[it->first] = result.m_description.substr(from, end - from);
            from = end + 1;
        }
        if (!options.empty() && from != result.m_description.size() + 1)
        {
            OxFuzz::Fail("the description has more than the options");
        }

        // Besides names made of the keys, names as long as the product's deepest nodes: a pattern
        // must not take long to miss them.
        std::vector<std::string> names = {"R", "R.App", "Web", "R.VChPlugin.Manager.WsLeg.Proto-12",
                                          "R.OxWebSock.QServ.SrvDebug.Connection-345"};
        for (const auto& option : options)
        {
            names.push_back(option.first);
            if (option.first.find('*') != std::string::npos)
            {
                names.push_back(Replace(option.first, '*', ""));
                names.push_back(Replace(option.first, '*', "x"));
                names.push_back(Replace(option.first, '*', "a.b"));
            }
        }
        for (const std::string& name : names)
        {
            const boost::shared_ptr<const OxLogV2::Path> path = MakePath(name);
            if (!path)
            {
                continue;
            }
            // The rule, read independently: the exact key, else the first matching pattern.
            boost::optional<std::string> decider;
            const auto exact = options.find(name);
            if (exact != options.end() && name.find('*') == std::string::npos)
            {
                decider = name;
            }
            else
            {
                for (const auto& option : options)
                {
                    if (option.first.find('*') != std::string::npos && GlobMatches(option.first, name))
                    {
                        decider = option.first;
                        break;
                    }
                }
            }
            const boost::optional<OxLogV2::LogLevelMask> mask = result.m_function(*path);
            if (!decider)
            {
                if (mask)
                {
                    OxFuzz::Fail("a level for '" + name + "', which no option names or matches");
                }
                continue;
            }
            if (!mask || OxLogV2::LevelMaskToString(*mask) != maskText[*decider])
            {
                OxFuzz::Fail("'" + name + "' did not get the level of its option '" + *decider + "'");
            }
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Check(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
