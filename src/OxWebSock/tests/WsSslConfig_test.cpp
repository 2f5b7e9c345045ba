/*
 * Exercises the building of TLS settings for both ends of the WebSocket layer, with most cases on
 * the server end. A server case passes raw settings, as a lookup function from SslConfig, and a
 * base folder to MakeSockSrvSslConfig, then inspects the QSslConfiguration, the error text and the
 * answers of IsSecureSrvSslConfig and SrvSslConfigError. Three outcomes are told apart: a usable
 * key and certificate, generated or read from PEM files; a failure that carries its reason; and no
 * settings at all. PEM files must be written to the scratch folder before the settings that name
 * them are built.
 */
#include "OxWebSock/WebSockSsl.h"

#include <map>
#include <string>

#include <QDateTime>
#include <QHostAddress>
#include <QSslSocket>

#include <gtest/gtest.h>

#include "OxWebSock/details/SrvCredentials.h"
#include "OxWebSock/tests/SslTestPems.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using OxWebSock::details::SockSrvSslConfigPtr;
    using OxWebSock::details::SrvCredentialsOrError;
    using OxWebSockTest::KeyKind;
    using OxWebSockTest::TestPems;

    using SslRawKeys = std::map<std::string, std::string>;

    // The lambda captures the map by value, so the returned function stays valid after a temporary
    // map such as the one in SslConfig({}) is gone.
    OxWebSock::details::RawValueFn SslConfig(const SslRawKeys& keys)
    {
        return [keys](const std::string& key) -> boost::optional<std::string> {
            const auto found = keys.find(key);
            if (found == keys.end())
            {
                // A key that is not in the map yields none, so a setting can be left out
                // altogether: a map with only the certificate key is expected to fail with the
                // "both ... must be set" reason.
                return boost::none;
            }
            return found->second;
        };
    }

    // Returns the full path for settings that need an absolute one. Callers that name the file
    // relative to the base folder ignore the result.
    std::string WriteSslFile(const TestSupport::ScratchDir& dir, const std::string& name, const QByteArray& bytes)
    {
        TestSupport::WriteFile(dir.Path() / name, bytes.toStdString());
        return (dir.Path() / name).string();
    }

    TEST(WsSslConfig, DefaultClientSettingsIgnoreSilently)
    {
        const OxWebSock::details::SockSslConfigPtr first = OxWebSock::GetDefaultSockSslConfig();
        const OxWebSock::details::SockSslConfigPtr second = OxWebSock::GetDefaultSockSslConfig();
        ASSERT_TRUE(first && second);
        // Both pointers are still held here, so different addresses prove two separate objects; a
        // caller may change its own settings without touching another's.
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(0, first->m_errorHandling.CastToInt());
        EXPECT_EQ("IgnoreSilent", first->m_errorHandling.ToString());

        const OxMeta::EnumRawInfo& info = OxWebSock::details::WsSslErrorHandling::RawInfo();
        // Stops the test before indexes 1 and 2 are read from the raw name and value arrays, which
        // would be out of range with fewer entries.
        ASSERT_EQ(3u, info.m_count);
        EXPECT_STREQ("Ignore", info.m_names[1]);
        EXPECT_STREQ("Process", info.m_names[2]);
        EXPECT_EQ(2, info.m_values[2]);
    }

    TEST(WsSslConfig, CombinedErrorsOneLineEach)
    {
        // No errors give empty text, not a lone line break. With errors, each one is followed by
        // its own line break, the last included, so two errors give two breaks.
        EXPECT_EQ(L"", OxWebSock::details::CombineQSslErrors({}));
        const QSslError expired(QSslError::CertificateExpired);
        const QSslError selfSigned(QSslError::SelfSignedCertificate);
        const std::wstring text = OxWebSock::details::CombineQSslErrors({expired, selfSigned});
        EXPECT_EQ(expired.errorString().toStdWString() + L"\n" + selfSigned.errorString().toStdWString() + L"\n", text);
        // Guards the comparison above: if Qt gave no text for the error, bare line breaks could
        // satisfy it.
        EXPECT_FALSE(expired.errorString().isEmpty());
    }

    // The pair a process makes for itself when config.ini names no files.
    TEST(WsSslConfig, GeneratedPairIsUsableForTheLoopbackHost)
    {
        // Nothing below can work without a TLS library that Qt can load, so the test stops here
        // and prints the library version string Qt reports.
        ASSERT_TRUE(QSslSocket::supportsSsl()) << QSslSocket::sslLibraryVersionString().toStdString();
        const SrvCredentialsOrError made = OxWebSock::details::GetGeneratedSrvCredentials();
        // The credentials are dereferenced from here on, so a failed generation must end the test,
        // with its own error text as the message.
        ASSERT_TRUE(made.m_credentials) << QString::fromStdWString(made.m_error).toStdString();
        EXPECT_EQ(L"", made.m_error);
        ASSERT_EQ(1, made.m_credentials->m_chain.size());
        const QSslCertificate cert = made.m_credentials->m_chain.front();
        const QSslKey key = made.m_credentials->m_key;

        EXPECT_FALSE(cert.isNull());
        EXPECT_TRUE(OxWebSockTest::SignedByItself(cert));
        EXPECT_EQ(QStringList{"localhost"}, cert.subjectInfo(QSslCertificate::CommonName));
        const auto names = cert.subjectAlternativeNames();
        EXPECT_EQ(QStringList{"localhost"}, names.values(QSsl::DnsEntry));
        ASSERT_EQ(1, names.values(QSsl::IpAddressEntry).size());
        // Compared as addresses and not as text, so the way Qt spells the entry does not matter.
        EXPECT_EQ(QHostAddress(QHostAddress::LocalHost), QHostAddress(names.values(QSsl::IpAddressEntry).front()));

        // Taken after the pair was made, so a start date at the moment of generation still passes.
        // The end must fall more than 300 and at most 366 days ahead: a validity of 365 days fits,
        // one of 30 days or two years does not.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        EXPECT_LE(cert.effectiveDate(), now);
        EXPECT_GT(cert.expiryDate(), now.addDays(300));
        EXPECT_LE(cert.expiryDate(), now.addDays(366));

        EXPECT_FALSE(key.isNull());
        EXPECT_EQ(QSsl::Rsa, key.algorithm());
        EXPECT_EQ(QSsl::PrivateKey, key.type());
        EXPECT_EQ(2048, key.length());
        EXPECT_TRUE(OxWebSockTest::KeyBelongsToCertificate(key, cert));

        // Made once per process.
        const SrvCredentialsOrError again = OxWebSock::details::GetGeneratedSrvCredentials();
        ASSERT_TRUE(again.m_credentials);
        EXPECT_EQ(cert, again.m_credentials->m_chain.front());
        EXPECT_EQ(key, again.m_credentials->m_key);

        // Each generation is a pair of its own.
        const SrvCredentialsOrError other = OxWebSock::details::GenerateSrvCredentials();
        ASSERT_TRUE(other.m_credentials);
        EXPECT_NE(cert.serialNumber(), other.m_credentials->m_chain.front().serialNumber());
        // Together with the differing serial number this shows that a new key was made, not just a
        // new certificate around the old key.
        EXPECT_FALSE(OxWebSockTest::KeyBelongsToCertificate(other.m_credentials->m_key, cert));
    }

    TEST(WsSslConfig, WithoutFilesTheServerUsesTheGeneratedPair)
    {
        // Covers the two ways to have no files: a lookup that answers none to every key, and the
        // default getter. The list of pointers lives as long as the loop, so the reference stays
        // valid.
        for (const SockSrvSslConfigPtr& config :
             {OxWebSock::details::MakeSockSrvSslConfig(SslConfig({}), std::string()),
              OxWebSock::GetDefaultSockSrvSslConfig()})
        {
            ASSERT_TRUE(config);
            EXPECT_EQ(L"", config->m_error);
            EXPECT_FALSE(OxWebSock::details::SrvSslConfigError(config));
            EXPECT_TRUE(OxWebSock::details::IsSecureSrvSslConfig(config));
            const QSslConfiguration& ssl = config->m_sslConfiguration;
            EXPECT_FALSE(ssl.isNull());
            EXPECT_EQ(QSsl::TlsV1_2OrLater, ssl.protocol());
            // With VerifyNone the server does not ask the connecting client for a certificate.
            EXPECT_EQ(QSslSocket::VerifyNone, ssl.peerVerifyMode());
            // The settings must carry the pair shared by the whole process, because a client in
            // the same process can then trust exactly that certificate.
            EXPECT_EQ(OxWebSock::details::GetGeneratedSrvCredentials().m_credentials->m_chain.front(),
                      ssl.localCertificate());
            EXPECT_TRUE(OxWebSockTest::KeyBelongsToCertificate(ssl.privateKey(), ssl.localCertificate()));
        }
        // Each call builds new settings.
        EXPECT_NE(OxWebSock::GetDefaultSockSrvSslConfig().get(), OxWebSock::GetDefaultSockSrvSslConfig().get());
    }

    TEST(WsSslConfig, PemFilesNamedByConfig)
    {
        const TestSupport::ScratchDir dir("ws-ssl-files");
        const TestPems rsa = OxWebSockTest::MakeSelfSignedPems(KeyKind::Rsa);
        const TestPems ec = OxWebSockTest::MakeSelfSignedPems(KeyKind::Ec);
        // Supplies the second certificate of the chain files, so that both the length and the
        // order of a loaded chain can be checked.
        const TestPems other = OxWebSockTest::MakeSelfSignedPems(KeyKind::Rsa);
        // A pair that could not be made ends the test here, instead of showing up later as a
        // misleading failure of the settings.
        ASSERT_FALSE(rsa.cert.isEmpty() || rsa.key.isEmpty() || ec.key.isEmpty());
        const std::string rsaCert = WriteSslFile(dir, "rsa-cert.pem", rsa.cert);
        WriteSslFile(dir, "rsa-key.pem", rsa.key);
        WriteSslFile(dir, "ec-cert.pem", ec.cert);
        WriteSslFile(dir, "ec-key.pem", ec.key);
        // A chain file: the server's certificate first, then one that vouches for it.
        WriteSslFile(dir, "chain.pem", rsa.cert + other.cert);
        // The same with the old block name OpenSSL also reads (and Qt's reader does not): the
        // server still serves the certificate its key was checked against.
        QByteArray oldName = rsa.cert;
        // "-----BEGIN CERTIFICATE-----" becomes "-----BEGIN X509 CERTIFICATE-----", and the end
        // line likewise. Only the first block is renamed: a reader that skips it would find one
        // certificate instead of two and would serve the second one, which does not match the key.
        oldName.replace("BEGIN CERTIFICATE", "BEGIN X509 CERTIFICATE").replace("END CERTIFICATE", "END X509 CERTIFICATE");
        WriteSslFile(dir, "old-name-chain.pem", oldName + other.cert);

        const struct
        {
            SslRawKeys keys;
            QSsl::KeyAlgorithm algorithm;
            // Counts the server's own certificate too, so a file with a single certificate gives
            // 1.
            int chainLength;
        } cases[] = {
            {{{"OxWebSockSrvCertFile", rsaCert}, {"OxWebSockSrvKeyFile", (dir.Path() / "rsa-key.pem").string()}},
             QSsl::Rsa,
             1},
            // Relative paths are taken from the base folder.
            {{{"OxWebSockSrvCertFile", "ec-cert.pem"}, {"OxWebSockSrvKeyFile", "ec-key.pem"}}, QSsl::Ec, 1},
            {{{"OxWebSockSrvCertFile", "chain.pem"}, {"OxWebSockSrvKeyFile", "rsa-key.pem"}}, QSsl::Rsa, 2},
            {{{"OxWebSockSrvCertFile", "old-name-chain.pem"}, {"OxWebSockSrvKeyFile", "rsa-key.pem"}}, QSsl::Rsa, 2},
        };
        for (const auto& c : cases)
        {
            // The first case names its files by absolute path, so it also shows that such a path
            // is not joined to the base folder passed here.
            const SockSrvSslConfigPtr config = OxWebSock::details::MakeSockSrvSslConfig(SslConfig(c.keys), dir.Path().string());
            ASSERT_TRUE(config);
            EXPECT_EQ(L"", config->m_error);
            ASSERT_TRUE(OxWebSock::details::IsSecureSrvSslConfig(config));
            const QSslConfiguration& ssl = config->m_sslConfiguration;
            EXPECT_EQ(c.chainLength, ssl.localCertificateChain().size());
            EXPECT_EQ(c.algorithm, ssl.privateKey().algorithm());
            EXPECT_EQ(QSsl::TlsV1_2OrLater, ssl.protocol());
            EXPECT_TRUE(OxWebSockTest::KeyBelongsToCertificate(ssl.privateKey(), ssl.localCertificate()));
            // Rules out a silent fall back to the generated pair, which would satisfy the other
            // checks for an RSA key with a chain of one.
            EXPECT_NE(OxWebSock::details::GetGeneratedSrvCredentials().m_credentials->m_chain.front(),
                      ssl.localCertificate());
        }
        // Absolute paths have to load without a base folder as well.
        EXPECT_EQ(QSslCertificate(rsa.cert, QSsl::Pem),
                  OxWebSock::details::MakeSockSrvSslConfig(SslConfig(cases[0].keys), std::string())
                      ->m_sslConfiguration.localCertificate());
        // Index 3 is the chain with the old block name; a case inserted before it would shift this
        // index.
        const QSslConfiguration oldNameSsl =
            OxWebSock::details::MakeSockSrvSslConfig(SslConfig(cases[3].keys), dir.Path().string())->m_sslConfiguration;
        EXPECT_EQ(QSslCertificate(rsa.cert, QSsl::Pem), oldNameSsl.localCertificate());
        // value(1) gives a null certificate when the chain is too short, so a lost second entry
        // fails the comparison instead of reading out of range.
        EXPECT_EQ(QSslCertificate(other.cert, QSsl::Pem), oldNameSsl.localCertificateChain().value(1));
    }

    // Asked-for settings that cannot be made are never plain ws: they carry the reason, which the
    // server reports as its initial error.
    TEST(WsSslConfig, UnusableFilesAreTheServersInitialError)
    {
        const TestSupport::ScratchDir dir("ws-ssl-bad");
        const TestPems rsa = OxWebSockTest::MakeSelfSignedPems(KeyKind::Rsa);
        const TestPems other = OxWebSockTest::MakeSelfSignedPems(KeyKind::Rsa);
        // A matching pair of a sound but unsupported kind, which leaves the key's algorithm as the
        // only ground for refusal.
        const TestPems ed = OxWebSockTest::MakeSelfSignedPems(KeyKind::Ed25519);
        const TestPems locked = OxWebSockTest::MakeSelfSignedPems(KeyKind::Rsa, "secret");
        ASSERT_FALSE(ed.key.isEmpty() || locked.key.isEmpty());
        // Makes sure the pass phrase really was applied; with an unencrypted key the pass phrase
        // case below would test nothing.
        ASSERT_NE(std::string::npos, locked.key.toStdString().find("ENCRYPTED"));
        WriteSslFile(dir, "cert.pem", rsa.cert);
        WriteSslFile(dir, "key.pem", rsa.key);
        WriteSslFile(dir, "other-key.pem", other.key);
        WriteSslFile(dir, "ed-cert.pem", ed.cert);
        WriteSslFile(dir, "ed-key.pem", ed.key);
        WriteSslFile(dir, "locked-cert.pem", locked.cert);
        WriteSslFile(dir, "locked-key.pem", locked.key);
        WriteSslFile(dir, "empty.pem", QByteArray());
        // The block markers are right but the body does not decode, so finding the markers alone
        // must not count as having a certificate.
        WriteSslFile(dir, "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
        // Begins with a good certificate, so only the size can be at fault: the padding alone is
        // 1024 * 1024 = 1048576 bytes, and the certificate takes the file over that limit.
        WriteSslFile(dir, "huge.pem", rsa.cert + QByteArray(1024 * 1024, '\n'));
        // A folder exists but cannot be read as a file, which must give a different reason from a
        // missing path.
        boost::filesystem::create_directory(dir.Path() / "folder.pem");

        const struct
        {
            SslRawKeys keys;
            // A part of the expected text, not the whole, since the full message also has a common
            // beginning that is checked separately.
            const wchar_t* reason;
        } cases[] = {
            {{{"OxWebSockSrvCertFile", "cert.pem"}}, L"both OxWebSockSrvCertFile and OxWebSockSrvKeyFile must be set"},
            {{{"OxWebSockSrvKeyFile", "key.pem"}}, L"both OxWebSockSrvCertFile and OxWebSockSrvKeyFile must be set"},
            {{{"OxWebSockSrvCertFile", "missing.pem"}, {"OxWebSockSrvKeyFile", "key.pem"}}, L"does not exist"},
            {{{"OxWebSockSrvCertFile", "cert.pem"}, {"OxWebSockSrvKeyFile", "missing.pem"}}, L"does not exist"},
            {{{"OxWebSockSrvCertFile", "folder.pem"}, {"OxWebSockSrvKeyFile", "key.pem"}}, L"is not a regular file"},
            {{{"OxWebSockSrvCertFile", ""}, {"OxWebSockSrvKeyFile", "key.pem"}}, L"is not a regular file"},
            {{{"OxWebSockSrvCertFile", "huge.pem"}, {"OxWebSockSrvKeyFile", "key.pem"}}, L"is larger than 1048576 bytes"},
            {{{"OxWebSockSrvCertFile", "empty.pem"}, {"OxWebSockSrvKeyFile", "key.pem"}}, L"No PEM certificate"},
            {{{"OxWebSockSrvCertFile", "garbage.pem"}, {"OxWebSockSrvKeyFile", "key.pem"}}, L"No PEM certificate"},
            {{{"OxWebSockSrvCertFile", "cert.pem"}, {"OxWebSockSrvKeyFile", "cert.pem"}}, L"No PEM private key"},
            {{{"OxWebSockSrvCertFile", "locked-cert.pem"}, {"OxWebSockSrvKeyFile", "locked-key.pem"}},
             L"a key with a pass phrase is not supported"},
            {{{"OxWebSockSrvCertFile", "cert.pem"}, {"OxWebSockSrvKeyFile", "other-key.pem"}},
             L"The private key does not belong to the certificate"},
            {{{"OxWebSockSrvCertFile", "ed-cert.pem"}, {"OxWebSockSrvKeyFile", "ed-key.pem"}},
             L"The private key is neither RSA nor EC"},
        };
        for (const auto& c : cases)
        {
            // The map is sorted and the certificate key comes before the private key's, so this
            // reads "cert.pem / other-key.pem". With a single setting both ends are the same
            // entry, as in "cert.pem / cert.pem".
            const std::string what = c.keys.begin()->second + " / " + c.keys.rbegin()->second;
            const SockSrvSslConfigPtr config = OxWebSock::details::MakeSockSrvSslConfig(SslConfig(c.keys), dir.Path().string());
            ASSERT_TRUE(config) << what;
            EXPECT_EQ(0u, config->m_error.find(L"Server TLS settings: ")) << what;
            EXPECT_NE(std::wstring::npos, config->m_error.find(c.reason))
                << what << " -> " << QString::fromStdWString(config->m_error).toStdString();
            // Nothing may be left half set: even when both files load and only fail to match,
            // neither certificate nor key stays in the configuration.
            EXPECT_TRUE(config->m_sslConfiguration.localCertificate().isNull()) << what;
            EXPECT_TRUE(config->m_sslConfiguration.privateKey().isNull()) << what;
            EXPECT_EQ(QSsl::TlsV1_2OrLater, config->m_sslConfiguration.protocol()) << what;
            EXPECT_FALSE(OxWebSock::details::IsSecureSrvSslConfig(config)) << what;
            const boost::optional<OxWebSock::WsError> error = OxWebSock::details::SrvSslConfigError(config);
            ASSERT_TRUE(error) << what;
            EXPECT_EQ(OxWebSock::WsErrorType::WsInitialError, error->m_type);
            EXPECT_EQ(config->m_error, error->m_text);
        }
        // The key's bytes never appear in the reason.
        const SockSrvSslConfigPtr mismatch = OxWebSock::details::MakeSockSrvSslConfig(
            SslConfig({{"OxWebSockSrvCertFile", "cert.pem"}, {"OxWebSockSrvKeyFile", "other-key.pem"}}),
            dir.Path().string());
        // The search is case sensitive, so the "private key" in the reason itself does not match;
        // only the capitals of a PEM header would.
        EXPECT_EQ(std::wstring::npos, mismatch->m_error.find(L"PRIVATE KEY"));
    }

    TEST(WsSslConfig, AbsentOrNullSettingsArePlainNotFailed)
    {
        // Both functions must accept a null pointer. Null or default settings are neither failed
        // nor secure, which keeps them apart from failed settings, where an error is present, and
        // from usable ones, which are secure.
        EXPECT_FALSE(OxWebSock::details::SrvSslConfigError(SockSrvSslConfigPtr()));
        EXPECT_FALSE(OxWebSock::details::IsSecureSrvSslConfig(SockSrvSslConfigPtr()));
        const SockSrvSslConfigPtr empty = boost::make_shared<OxWebSock::details::SockSrvSslConfig>();
        EXPECT_FALSE(OxWebSock::details::SrvSslConfigError(empty));
        EXPECT_FALSE(OxWebSock::details::IsSecureSrvSslConfig(empty));
    }
}  // namespace
