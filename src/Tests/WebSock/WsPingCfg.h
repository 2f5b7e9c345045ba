#pragma once

// The settings of the WebSocket ping diagnostic (WsPing.h): how many messages a burst holds and how
// long each is. They come from the raw configuration value "WsPingJson", a JSON object with the
// integer members cntMin, cntMax, lenMin, lenMax; a missing, unreadable or invalid value keeps its
// default, and every value is clamped to the ranges below, so no setting can make the diagnostic
// divide by zero or send without bound.

#include <string>

#include <boost/optional.hpp>

namespace PelionVdi
{
    namespace Extras
    {
        struct WsPingCfg
        {
            // Messages in one burst: 1..c_maxCount, cntMax at least cntMin.
            int cntMin = 1;
            int cntMax = 5;
            // Characters in one message: 1..c_maxLength, lenMax at least lenMin.
            int lenMin = 10;
            int lenMax = 300;

            static constexpr int c_maxCount = 100;
            static constexpr int c_maxLength = 65536;
        };

        // The settings from the text of "WsPingJson" (nothing: the key is not set). Never throws.
        WsPingCfg ParseWsPingCfg(const boost::optional<std::string>& json);
    }  // namespace Extras
}  // namespace PelionVdi
