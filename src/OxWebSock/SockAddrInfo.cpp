#include "OxWebSock/SockAddrInfo.h"

#include <fmt/format.h>

namespace OxWebSock
{
    namespace
    {
        std::string EndToString(const OxNet::HostAddr& end)
        {
            return end.IsEmpty() ? std::string("<empty>") : fmt::format("{}:{}", end.Host(), end.Port());
        }
    }  // namespace

    std::string SockAddrInfo::ToString() const
    {
        return fmt::format("local: {}; remote: {}", EndToString(m_local), EndToString(m_remote));
    }
}  // namespace OxWebSock
