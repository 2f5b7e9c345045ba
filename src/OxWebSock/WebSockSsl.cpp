#include "OxWebSock/WebSockSsl.h"

#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

#include "Utils/ExeName.h"

namespace OxWebSock
{
    details::SockSslConfigPtr GetDefaultSockSslConfig()
    {
        const details::SockSslConfigPtr config = boost::make_shared<details::SockSslConfig>();
        config->m_errorHandling = details::WsSslErrorHandling::IgnoreSilent;
        return config;
    }

    details::SockSrvSslConfigPtr GetDefaultSockSrvSslConfig()
    {
        // Relative paths are taken from the executable's folder, where config.ini lies; the
        // executable's record is only asked for when a path is configured.
        const bool filesNamed = details::ProcessRawValue(details::c_srvCertFileKey) ||
                                details::ProcessRawValue(details::c_srvKeyFileKey);
        const std::string exeDir =
            filesNamed ? boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path().string()
                       : std::string();
        return details::MakeSockSrvSslConfig(&details::ProcessRawValue, exeDir);
    }
}  // namespace OxWebSock
