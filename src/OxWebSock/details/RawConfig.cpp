/*
 * Looks up a raw key in the process-wide configuration, and answers with nothing while that
 * configuration has not been initialized yet.
 */
#include "OxWebSock/details/RawConfig.h"

#include "AppUtils/AppConfigInstance.h"

namespace OxWebSock
{
    namespace details
    {
        boost::optional<std::string> ProcessRawValue(const std::string& key)
        {
            if (!AppUtils::AppConfigInstanceInitialized())
            {
                return boost::none;
            }
            return AppUtils::AppConfigInstance().GetRawValue(key);
        }
    }  // namespace details
}  // namespace OxWebSock
