/*
 * Parses option text in one pass: split at semicolons, trim, cut at the first '=', insert. The map
 * is built locally, so an exception hands the caller nothing.
 */
#include "Utils/OptionsMap.h"

#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"
#include "Utils/StringUtilsTempl.h"

namespace Utils
{
    template <class TCont>
    TCont ParseOptionsMapCont(const std::string& text)
    {
        std::vector<std::string> items;
        Split(items, text, std::string(";"), false);

        TCont res;
        for (const std::string& rawItem : items)
        {
            const std::string item = TrimStr(rawItem);
            if (item.empty())
            {
                continue;
            }
            const std::string::size_type eq = item.find('=');
            if (eq == std::string::npos)
            {
                RUV_THROW(RUV::Exception, L"Can't find '=' in " + RUV::ToWide(item));
            }
            const std::string key = TrimStr(item.substr(0, eq));
            // Tested after trimming, so "a=1; a =2" is a repeat; emplace alone would silently keep
            // the first value.
            if (res.count(key) != 0)
            {
                RUV_THROW(RUV::Exception, L"Duplicate key '" + RUV::ToWide(key) + L"'");
            }
            // For "a = b=c" eq is 2, giving key "a" and value "b=c".
            res.emplace(key, TrimStr(item.substr(eq + 1)));
        }
        return res;
    }

    template OptionsMap ParseOptionsMapCont<OptionsMap>(const std::string&);
}  // namespace Utils
