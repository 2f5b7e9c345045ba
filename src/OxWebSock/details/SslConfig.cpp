/*
 * Turns two configured paths, of a PEM certificate file and a PEM key file, into the shared
 * settings a TLS server runs with. MakeSockSrvSslConfig takes the credentials from those files or
 * from the generated pair, applies the protocol policy, and installs chain and key. A failure is
 * not thrown: its text travels up in m_error and ends in settings made by Failed. A server
 * therefore asks SrvSslConfigError before it listens, and IsSecureSrvSslConfig tells usable
 * settings from failed or absent ones.
 */
#include "OxWebSock/details/SslConfig.h"

#include <boost/make_shared.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTextCodec>

#include "OxWebSock/details/SrvCredentials.h"

namespace OxWebSock
{
    namespace details
    {
        const char* const c_srvCertFileKey = "OxWebSockSrvCertFile";
        const char* const c_srvKeyFileKey = "OxWebSockSrvKeyFile";

        namespace
        {
            // A PEM certificate chain or key is a few kilobytes; a configured path that names
            // anything much larger is a mistake, and is not read into memory.
            constexpr qint64 c_maxPemFileBytes = 1024 * 1024;

            std::wstring Wide(const QString& text)
            {
                return text.toStdWString();
            }

            // config.ini is Windows-1251 text, and so are the paths it names.
            QString ConfigText(const std::string& raw)
            {
                // Looked up by name once and kept; Qt owns the codec, so nothing deletes it here.
                // Where Qt has no such codec, Latin-1 stands in, which reads ASCII paths alike but
                // not Cyrillic ones.
                static QTextCodec* const s_codec = QTextCodec::codecForName("Windows-1251");
                return s_codec != nullptr ? s_codec->toUnicode(raw.c_str(), static_cast<int>(raw.size()))
                                          : QString::fromLatin1(raw.c_str(), static_cast<int>(raw.size()));
            }

            // TLS 1.2 or later, and clients are not asked for certificates.
            void SetServerPolicy(QSslConfiguration& ssl)
            {
                ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
                ssl.setProtocol(QSsl::TlsV1_2OrLater);
            }

            // The configuration is not null but holds no certificate and no key: a server that missed
            // the error would still run in secure mode, where every handshake fails, never plain ws.
            SockSrvSslConfigPtr Failed(const std::wstring& why)
            {
                const SockSrvSslConfigPtr config = boost::make_shared<SockSrvSslConfig>();
                config->m_error = L"Server TLS settings: " + why;
                // Setting the policy makes the configuration differ from a default-made one, so
                // isNull() is false although certificate and key are missing.
                SetServerPolicy(config->m_sslConfiguration);
                return config;
            }

            // The whole file, or why not. Only regular files are opened: a device or a pipe named
            // by mistake could block the reader or never end.
            boost::optional<QByteArray> ReadPemFile(const QString& path, const char* key, std::wstring& error)
            {
                const std::wstring what = L"the file '" + Wide(path) + L"' of " + QString::fromLatin1(key).toStdWString();
                const QFileInfo info(path);
                if (!info.exists())
                {
                    error = what + L" does not exist";
                    return boost::none;
                }
                if (!info.isFile())
                {
                    error = what + L" is not a regular file";
                    return boost::none;
                }
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                {
                    error = what + L" cannot be read: " + Wide(file.errorString());
                    return boost::none;
                }
                // Asking for one byte over the limit tells a full file from an oversized one
                // without a separate size query: a file of 1048576 bytes yields 1048576 and
                // passes, a larger one yields 1048577 and is refused below.
                const QByteArray bytes = file.read(c_maxPemFileBytes + 1);
                // QFile::read returns an empty array on failure, just as for an empty file, so the
                // error state is asked for separately. An empty file passes here and is left to
                // the PEM loader.
                if (file.error() != QFileDevice::NoError)
                {
                    error = what + L" cannot be read: " + Wide(file.errorString());
                    return boost::none;
                }
                if (bytes.size() > c_maxPemFileBytes)
                {
                    error = what + L" is larger than " + std::to_wstring(c_maxPemFileBytes) + L" bytes";
                    return boost::none;
                }
                return bytes;
            }

            SrvCredentialsOrError ReadConfiguredCredentials(const std::string& certRaw, const std::string& keyRaw,
                                                            const std::string& baseDir)
            {
                // Two encodings meet here: baseDir is decoded as a system file name, the
                // configured paths by ConfigText. An absolute path comes through absoluteFilePath
                // unchanged.
                const QDir base(QFile::decodeName(baseDir.c_str()));
                SrvCredentialsOrError result;
                // A failure here ends the work before the key file is opened. The returned result
                // then has the error text but no credentials, which is how the caller recognises
                // failure.
                const boost::optional<QByteArray> certPem =
                    ReadPemFile(base.absoluteFilePath(ConfigText(certRaw)), c_srvCertFileKey, result.m_error);
                if (!certPem)
                {
                    return result;
                }
                boost::optional<QByteArray> keyPem =
                    ReadPemFile(base.absoluteFilePath(ConfigText(keyRaw)), c_srvKeyFileKey, result.m_error);
                if (!keyPem)
                {
                    return result;
                }
                result = LoadPemSrvCredentials(*certPem, *keyPem);
                // Overwrites the key text in this buffer before its memory is released. It has to
                // follow the load, which reads the buffer, and is why keyPem is not const like
                // certPem.
                keyPem->fill('\0');
                return result;
            }
        }  // namespace

        boost::optional<WsError> SrvSslConfigError(const SockSrvSslConfigPtr& config)
        {
            if (!config || config->m_error.empty())
            {
                return boost::none;
            }
            return WsError(WsErrorType::WsInitialError, config->m_error);
        }

        bool IsSecureSrvSslConfig(const SockSrvSslConfigPtr& config)
        {
            // Settings made by Failed also carry a configuration that is not null, so the error
            // text must be tested too.
            return config && config->m_error.empty() && !config->m_sslConfiguration.isNull();
        }

        std::wstring CombineQSslErrors(const QList<QSslError>& errors)
        {
            std::wstring text;
            for (const QSslError& error : errors)
            {
                text += Wide(error.errorString()) + L"\n";
            }
            return text;
        }

        SockSrvSslConfigPtr MakeSockSrvSslConfig(const RawValueFn& rawValue, const std::string& baseDir)
        {
            const boost::optional<std::string> certFile = rawValue(c_srvCertFileKey);
            const boost::optional<std::string> keyFile = rawValue(c_srvKeyFileKey);
            // True when exactly one key is set, for example a certificate path without a key path.
            // Past this check certFile speaks for both, so *keyFile below is not read while empty.
            if (certFile.has_value() != keyFile.has_value())
            {
                return Failed(std::wstring(L"both ") + QString::fromLatin1(c_srvCertFileKey).toStdWString() +
                              L" and " + QString::fromLatin1(c_srvKeyFileKey).toStdWString() +
                              L" must be set, or neither");
            }
            const SrvCredentialsOrError credentials = certFile ? ReadConfiguredCredentials(*certFile, *keyFile, baseDir)
                                                               : GetGeneratedSrvCredentials();
            if (!credentials.m_credentials)
            {
                return Failed(credentials.m_error);
            }

            const SockSrvSslConfigPtr config = boost::make_shared<SockSrvSslConfig>();
            SetServerPolicy(config->m_sslConfiguration);
            config->m_sslConfiguration.setLocalCertificateChain(credentials.m_credentials->m_chain);
            config->m_sslConfiguration.setPrivateKey(credentials.m_credentials->m_key);
            return config;
        }
    }  // namespace details
}  // namespace OxWebSock
