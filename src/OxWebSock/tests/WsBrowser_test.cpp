// A real browser as the peer of our server: headless Chromium opens a page of ours from a file
// and talks to the server over ws and over wss.

#include <csignal>

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    const char* const c_chromium = "/usr/bin/chromium";

    // Chromium in a process group of its own, so that the browser and every helper process it
    // started are killed together, whatever happens to the test.
    class BrowserProcess : public QProcess
    {
    public:
        ~BrowserProcess() override { KillAll(); }

        void KillAll()
        {
            const qint64 pid = processId();
            if (pid > 0)
            {
                ::kill(-static_cast<pid_t>(pid), SIGKILL);
                waitForFinished(10000);
            }
        }

    protected:
        void setupChildProcess() override { ::setpgid(0, 0); }
    };

    class WsBrowser : public WsTest::WsFixture, public ::testing::WithParamInterface<bool>
    {
    protected:
        ~WsBrowser() override
        {
            OnUser([this]() {
                if (m_srvPeer)
                {
                    m_srvPeer->m_accepted.clear();
                }
                m_srv.reset();
                m_srvPeer.reset();
            });
        }

        std::unique_ptr<WsTest::SrvPeer> m_srvPeer;
        std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;
    };

    TEST_P(WsBrowser, ChromiumExchangesTextAndBinaryBothWays)
    {
        if (!boost::filesystem::exists(c_chromium))
        {
            GTEST_SKIP() << c_chromium << " is missing (Debian package chromium, scripts/install-deps.sh)";
        }
        const bool tls = GetParam();
        OnUser([&]() {
            m_srvPeer = std::make_unique<WsTest::SrvPeer>(m_journal);
            m_srv = std::make_unique<OxWebSock::WebSocketSrv>(
                *m_srvPeer,
                OxWebSock::WebSockSrvOptions(0, "browser", tls ? OxWebSock::GetDefaultSockSrvSslConfig() : nullptr));
        });
        ASSERT_TRUE(m_journal.WaitFor("srv listen"));
        const int port = m_srvPeer->m_bound.Port();

        TestSupport::ScratchDir dir("ws-browser");
        const boost::filesystem::path page = dir.Path() / "page.html";
        boost::filesystem::copy_file(boost::filesystem::path(__FILE__).parent_path() / "WsBrowserPage.html", page);
        const std::string url = "file://" + page.string() + "?url=" + (tls ? "wss" : "ws") +
                                "://127.0.0.1:" + std::to_string(port);

        BrowserProcess browser;
        browser.setProcessChannelMode(QProcess::MergedChannels);
        browser.setStandardOutputFile(QString::fromStdString((dir.Path() / "chromium.log").string()));
        QStringList args = {"--headless=new",
                            "--no-sandbox",
                            "--disable-gpu",
                            "--no-first-run",
                            "--no-default-browser-check",
                            "--disable-extensions",
                            "--disable-background-networking",
                            QString::fromStdString("--user-data-dir=" + (dir.Path() / "profile").string())};
        if (tls)
        {
            // The server's certificate is the process's own self-signed one.
            args << "--ignore-certificate-errors";
        }
        args << QString::fromStdString(url);
        browser.start(c_chromium, args);
        ASSERT_TRUE(browser.waitForStarted(10000));

        // Chromium's start-up (a dozen processes) takes over half a minute on a loaded machine.
        ASSERT_TRUE(m_journal.WaitFor("in0 connected", std::chrono::seconds(90))) << m_journal.Dump();
        OnUser([&]() {
            m_srvPeer->m_accepted[0]->Send(OxWebSock::WsData(std::wstring(L"srv hello")));
            m_srvPeer->m_accepted[0]->Send(OxWebSock::WsData(WsTest::Bytes({5, 6})));
        });
        EXPECT_TRUE(m_journal.WaitFor("in0 text page hello")) << m_journal.Dump();
        EXPECT_TRUE(m_journal.WaitFor("in0 bin 1,2,250")) << m_journal.Dump();
        EXPECT_TRUE(m_journal.WaitFor("in0 text page got srv hello")) << m_journal.Dump();
        EXPECT_TRUE(m_journal.WaitFor("in0 bin 5,6,42")) << m_journal.Dump();
        browser.KillAll();
    }

    INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsBrowser, ::testing::Values(false, true),
                             [](const auto& info) { return info.param ? "Wss" : "Ws"; });
}  // namespace
