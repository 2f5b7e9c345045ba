/*
 * Runs real TLS handshakes over the loopback interface between a small server using the settings
 * under test and a client that trusts one chosen certificate. TlsTestConnect starts the client,
 * runs a local event loop until the attempt succeeds, fails or times out, and returns a snapshot
 * for the test to check. Client and server share one thread, so that loop also drives the server's
 * side. A QCoreApplication must therefore exist before the first connection.
 */
#include <memory>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/details/SrvCredentials.h"

namespace
{
    // Serves TLS with the given settings on every connection it accepts.
    class TlsTestServer : public QTcpServer
    {
    public:
        explicit TlsTestServer(const QSslConfiguration& config) : m_config(config) {}

        // Keeps the socket alive after incomingConnection returns, while the handshake goes on in
        // later events. Each new connection replaces and destroys the previous one.
        std::unique_ptr<QSslSocket> m_accepted;

    protected:
        // The base version would wrap the descriptor in a plain QTcpSocket, so it is replaced and
        // not called.
        void incomingConnection(qintptr descriptor) override
        {
            m_accepted = std::make_unique<QSslSocket>();
            m_accepted->setSocketDescriptor(descriptor);
            // The settings must be in place before encryption starts, as the handshake takes its
            // certificate, key and protocol from them.
            m_accepted->setSslConfiguration(m_config);
            m_accepted->startServerEncryption();
        }

    private:
        const QSslConfiguration m_config;
    };

    // Holds copies, so the results outlast the client socket. The defaults describe an attempt
    // that never got through.
    struct TlsTestOutcome
    {
        bool encrypted = false;
        QString socketError;
        QList<QSslError> sslErrors;
        QSslCertificate peerCertificate;
        QSsl::SslProtocol protocol = QSsl::UnknownProtocol;
    };

    // Connects to the server as `peerName`, trusting only `trusted`, and waits for the handshake.
    TlsTestOutcome TlsTestConnect(quint16 port, const QString& peerName, const QSslCertificate& trusted)
    {
        QSslSocket client;
        QSslConfiguration clientConfig = client.sslConfiguration();
        // Replaces the default list of authorities, so the outcome does not depend on what the
        // machine trusts.
        clientConfig.setCaCertificates({trusted});
        clientConfig.setPeerVerifyMode(QSslSocket::VerifyPeer);
        client.setSslConfiguration(clientConfig);

        TlsTestOutcome outcome;
        QEventLoop loop;
        QObject::connect(&client, &QSslSocket::encrypted, &loop, &QEventLoop::quit);
        // Only collects the errors and does not end the loop. As nothing ignores them, Qt drops
        // the connection, and errorOccurred then quits.
        QObject::connect(&client, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
                         [&outcome](const QList<QSslError>& list) { outcome.sslErrors += list; });
        QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
        // Only a guard against a hang: the handshake takes milliseconds.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        // The address is fixed, and peerName is the name the certificate is checked against, so
        // one listener can be tested under several names.
        client.connectToHostEncrypted("127.0.0.1", port, peerName);
        loop.exec();

        outcome.encrypted = client.isEncrypted();
        outcome.socketError = client.errorString();
        outcome.peerCertificate = client.peerCertificate();
        outcome.protocol = client.sessionProtocol();
        return outcome;
    }

    // A client that trusts only the process's generated certificate completes a handshake with a
    // server on the default settings, under either name of the loopback host, without certificate
    // errors; a client that trusts another certificate does not.
    TEST(WsSslHandshake, ClientTrustingTheGeneratedCertificateConnects)
    {
        // QCoreApplication keeps references to argc and argv, so these variables must outlive it.
        int argc = 1;
        char name[] = "OxWebSock_tests";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);

        const OxWebSock::details::SockSrvSslConfigPtr config = OxWebSock::GetDefaultSockSrvSslConfig();
        ASSERT_TRUE(OxWebSock::details::IsSecureSrvSslConfig(config));
        TlsTestServer server(config->m_sslConfiguration);
        // Port 0 lets the system pick a free port, which serverPort() then reports.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        const QSslCertificate generated =
            OxWebSock::details::GetGeneratedSrvCredentials().m_credentials->m_chain.front();

        // The first name is matched by the certificate's DNS entry, the second by its address
        // entry.
        for (const QString& peerName : {QString("localhost"), QString("127.0.0.1")})
        {
            const TlsTestOutcome outcome = TlsTestConnect(server.serverPort(), peerName, generated);
            EXPECT_TRUE(outcome.encrypted) << peerName.toStdString() << ": " << outcome.socketError.toStdString();
            EXPECT_TRUE(outcome.sslErrors.isEmpty())
                << peerName.toStdString() << ": "
                << QString::fromStdWString(OxWebSock::details::CombineQSslErrors(outcome.sslErrors)).toStdString();
            EXPECT_EQ(generated, outcome.peerCertificate);
            EXPECT_TRUE(outcome.protocol == QSsl::TlsV1_2 || outcome.protocol == QSsl::TlsV1_3) << outcome.protocol;
        }

        // Settings that failed are never plain: a server that used them anyway completes no handshake.
        const OxWebSock::details::SockSrvSslConfigPtr failed = OxWebSock::details::MakeSockSrvSslConfig(
            [](const std::string& key) -> boost::optional<std::string> {
                // Only the certificate setting is answered; without the key setting the
                // configuration has to fail.
                return key == OxWebSock::details::c_srvCertFileKey ? boost::optional<std::string>("cert.pem")
                                                                   : boost::none;
            },
            std::string());
        ASSERT_TRUE(OxWebSock::details::SrvSslConfigError(failed));
        TlsTestServer failedServer(failed->m_sslConfiguration);
        ASSERT_TRUE(failedServer.listen(QHostAddress::LocalHost, 0));
        EXPECT_FALSE(TlsTestConnect(failedServer.serverPort(), "localhost", generated).encrypted);

        // Also made for the loopback host but with another key, so trust is the only thing that
        // differs from the successful connections.
        const QSslCertificate stranger =
            OxWebSock::details::GenerateSrvCredentials().m_credentials->m_chain.front();
        const TlsTestOutcome refused = TlsTestConnect(server.serverPort(), "localhost", stranger);
        EXPECT_FALSE(refused.encrypted);
        // Shows that the certificate check caused the refusal, not a connection that never came
        // about.
        EXPECT_FALSE(refused.sslErrors.isEmpty());
    }
}  // namespace
