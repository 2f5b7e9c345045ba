#pragma once

// The TLS settings of the WebSocket layer: what a client does with certificate errors, and the
// certificate, key and protocol of a server. Settings are made once and then shared read-only by
// shared pointer, across threads.

#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <QList>
#include <QSslConfiguration>
#include <QSslError>

#include "OxMeta/OxMetaEnum.h"
#include "OxWebSock/WsError.h"
#include "OxWebSock/details/RawConfig.h"

namespace OxWebSock
{
    namespace details
    {
        // What a client does with the certificate errors of its server: IgnoreSilent logs them
        // under a level-16 tag and ignores them, Ignore logs a warning and ignores them, Process
        // logs an error and lets the handshake fail.
        OX_SMART_ENUM(WsSslErrorHandling, IgnoreSilent, Ignore, Process);

        // A client's settings; their presence makes the client use "wss".
        struct SockSslConfig
        {
            WsSslErrorHandling m_errorHandling;
        };

        // A server's settings. A server given settings must check them before it listens
        // (SrvSslConfigError): settings that were asked for but could not be made carry the reason,
        // and the server refuses to start rather than serve plain ws. Their configuration is then
        // one without certificate and key, in which no handshake succeeds, so that even a server that
        // skipped the check would not serve plain ws. Otherwise the server is secure when the
        // configuration is not null (IsSecureSrvSslConfig).
        struct SockSrvSslConfig
        {
            QSslConfiguration m_sslConfiguration;
            std::wstring m_error;  // empty when the settings were made
        };

        using SockSslConfigPtr = boost::shared_ptr<SockSslConfig>;
        using SockSrvSslConfigPtr = boost::shared_ptr<SockSrvSslConfig>;

        // The error a server reports instead of listening (kind WsInitialError, the settings'
        // reason), when its settings failed; nothing for absent or usable settings.
        boost::optional<WsError> SrvSslConfigError(const SockSrvSslConfigPtr& config);

        // True when the settings are present, made and carry a configuration that is not null.
        bool IsSecureSrvSslConfig(const SockSrvSslConfigPtr& config);

        // Each error's text followed by "\n", in list order; empty for an empty list.
        std::wstring CombineQSslErrors(const QList<QSslError>& errors);

        // The raw keys of config.ini naming the server's PEM files: "OxWebSockSrvCertFile" (the
        // certificate, optionally followed by its chain) and "OxWebSockSrvKeyFile" (its private
        // key, RSA or EC, without pass phrase). A relative path is taken from baseDir.
        extern const char* const c_srvCertFileKey;
        extern const char* const c_srvKeyFileKey;

        // The server settings as configured: with both keys set, the pair read from their files;
        // with neither, the process's generated pair (SelfSignedCert.h). One key without the other,
        // a file that cannot be read or parsed, and a key that does not belong to the certificate
        // give settings that carry the reason. Peers are not asked for certificates; the protocol
        // is TLS 1.2 or later.
        SockSrvSslConfigPtr MakeSockSrvSslConfig(const RawValueFn& rawValue, const std::string& baseDir);
    }  // namespace details
}  // namespace OxWebSock
