#pragma once

// The raw keys of config.ini that the WebSocket layer reads, through a reader that tests can
// replace.

#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

namespace OxWebSock
{
    namespace details
    {
        // The text of a key of config.ini, or nothing when it is not set.
        using RawValueFn = boost::function<boost::optional<std::string>(const std::string&)>;

        // The process-wide configuration's raw value (AppUtils::AppConfig::GetRawValue); nothing
        // before that configuration exists. Any thread.
        boost::optional<std::string> ProcessRawValue(const std::string& key);
    }  // namespace details
}  // namespace OxWebSock
