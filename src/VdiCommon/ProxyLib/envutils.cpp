/*
 * Reads and sets environment variables and extends colon-separated lists held in them. The value
 * passes through the caller: GetEnvVar copies it out, AppendPathsSeparatedByColons builds a new
 * string without touching the environment, and SetEnvVar stores a value. Nothing is kept between
 * calls, so a caller doing all three must serialise the whole sequence, or a change made in
 * between is overwritten.
 */
#include "envutils.h"

#include <cstdlib>
#include <stdexcept>

namespace Utils
{
    inline namespace ShimV1
    {
        std::string Join(const std::vector<std::string>& items, const std::string& separator)
        {
            std::string result;
            for (std::size_t i = 0; i < items.size(); ++i)
            {
                if (i != 0)
                    result += separator;
                result += items[i];
            }
            return result;
        }

        std::string GetEnvVar(const LogCallback& log, const std::string& name)
        {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr)
                return {};
            // Copied at once, because a later setenv may invalidate the pointer that getenv
            // returned.
            std::string result(value);
            if (log)
                log("GetEnvVar '" + name + "' : '" + result + "'");
            return result;
        }

        std::string AppendPathsSeparatedByColons(const LogCallback& log, const std::string& current,
                                                 const std::vector<std::string>& paths)
        {
            // Tests the list as given, before filtering: a list holding just unusable paths, such
            // as one empty string, does not throw and gives `current` back unchanged.
            if (paths.empty())
            {
                throw std::runtime_error("AppendPathsSeparatedByColons wrong args, path '" + current +
                                         "', paths '" + Join(paths, ",") + "'");
            }
            std::vector<std::string> usable;
            for (const std::string& path : paths)
            {
                // Inside the list "/x:y" would be read as two elements, "/x" and "y".
                if (path.empty() || path.find(':') != std::string::npos)
                {
                    if (log)
                        log("AppendPathsSeparatedByColons skips '" + path + "'");
                    continue;
                }
                usable.push_back(path);
            }

            std::string result = current;
            if (!usable.empty())
            {
                // back() below needs a non-empty string, so the empty case has to be tested first.
                const std::string added = Join(usable, ":");
                if (current.empty())
                    result = added;
                else if (current.back() == ':')
                    result = current + added + ":";
                else
                    result = current + ":" + added;
            }
            if (log)
                log("AppendPathsSeparatedByColons '" + result + "'");
            return result;
        }

        void SetEnvVar(const LogCallback& log, const std::string& name, const std::string& value)
        {
            if (::setenv(name.c_str(), value.c_str(), 1) != 0)
                throw std::runtime_error("SetEnv failed to set '" + name + "' : '" + value + "'");
            if (log)
                log("SetEnvVar '" + name + "' : '" + value + "'");
        }
    }  // namespace ShimV1
}  // namespace Utils
