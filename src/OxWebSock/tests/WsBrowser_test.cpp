// A real browser as the peer of our server: headless Chromium opens a page of ours from a file
// and talks to the server over ws and over wss.

#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/AtEnd.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    const char* const c_chromium = "/usr/bin/chromium";

    // Chromium in a process group of its own, so that the browser and every helper process it
    // started are killed together, whatever happens to the test. Its profile, its output
    // (chromium.log), its TMPDIR and its home (where it would write its crash reports) lie in a
    // folder of its own directly under /tmp: Chromium makes its singleton socket under its TMPDIR
    // and dies at start when that path does not fit a socket address (108 bytes), which the test
    // program's nested temporary folders under a long TMPDIR soon pass. The folder goes with the
    // object, after the browser; when the test has failed, the last lines of the browser's output
    // are printed first. Both the folder and the group are named for the end of the program's run
    // (TestSupport::AtEnd), should the program be killed before the object goes.
    class BrowserProcess : public QProcess
    {
    public:
        BrowserProcess()
        {
            char pattern[] = "/tmp/oxcr-XXXXXX";
            if (::mkdtemp(pattern) != nullptr)
            {
                m_home = pattern;
                m_homeAtEnd = TestSupport::AtEnd::Folder(pattern);
            }
        }

        ~BrowserProcess() override
        {
            const bool failed = ::testing::Test::HasFailure() && !m_home.empty();
            const bool ended = failed && (state() == QProcess::NotRunning || waitForFinished(0));
            const std::string how = !ended                               ? "was still running"
                                    : exitStatus() == QProcess::CrashExit ? "had crashed"
                                                                          : "had ended with " + std::to_string(exitCode());
            KillAll();
            if (failed)
            {
                std::cout << "The browser " << how << "; its output, the last lines (D-Bus complaints left out):\n"
                          << LogTail(40) << std::flush;
            }
            if (m_home.empty())
            {
                return;
            }
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_home, ec);
            if (!ec)
            {
                m_homeAtEnd.Release();
            }
        }

        BrowserProcess(const BrowserProcess&) = delete;
        BrowserProcess& operator=(const BrowserProcess&) = delete;

        void KillAll()
        {
            const qint64 pid = processId();
            if (pid > 0)
            {
                ::kill(-static_cast<pid_t>(pid), SIGKILL);
                waitForFinished(10000);
            }
            m_groupAtEnd.Release();
        }

        // Headless Chromium on url; false when its folder could not be made.
        bool Start(const std::string& url, bool ignoreCertificateErrors)
        {
            boost::system::error_code ec;
            if (m_home.empty() || !boost::filesystem::create_directory(m_home / "tmp", ec))
            {
                return false;
            }
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("TMPDIR", QString::fromStdString((m_home / "tmp").string()));
            env.insert("HOME", QString::fromStdString(m_home.string()));
            env.insert("XDG_CONFIG_HOME", QString::fromStdString((m_home / "config").string()));
            env.insert("XDG_CACHE_HOME", QString::fromStdString((m_home / "cache").string()));
            setProcessEnvironment(env);
            setProcessChannelMode(QProcess::MergedChannels);
            setStandardOutputFile(QString::fromStdString((m_home / "chromium.log").string()));
            QStringList args = {"--headless=new",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-extensions",
                                "--disable-background-networking",
                                QString::fromStdString("--user-data-dir=" + (m_home / "profile").string())};
            if (ignoreCertificateErrors)
            {
                // The server's certificate is the process's own self-signed one.
                args << "--ignore-certificate-errors";
            }
            args << QString::fromStdString(url);
            start(c_chromium, args);
            if (waitForStarted(10000))
            {
                m_groupAtEnd = TestSupport::AtEnd::Group(static_cast<pid_t>(processId()));
            }
            return true;
        }

        // The last lines of the browser's output, each indented.
        std::string LogTail(std::size_t count) const
        {
            std::ifstream in((m_home / "chromium.log").string());
            if (!in)
            {
                return "  (no output at " + (m_home / "chromium.log").string() + ")\n";
            }
            std::deque<std::string> lines;
            for (std::string line; std::getline(in, line);)
            {
                if (line.find("dbus") != std::string::npos)
                {
                    continue;
                }
                lines.push_back(line);
                if (lines.size() > count)
                {
                    lines.pop_front();
                }
            }
            std::string text;
            for (const std::string& line : lines)
            {
                text += "  " + line + "\n";
            }
            return text;
        }

    protected:
        void setupChildProcess() override { ::setpgid(0, 0); }

    private:
        boost::filesystem::path m_home;
        TestSupport::AtEnd m_homeAtEnd;
        TestSupport::AtEnd m_groupAtEnd;
    };

    // A copy of the page beside this file in dir, as a file URL with the query.
    std::string PageUrl(const TestSupport::ScratchDir& dir, const char* page, const std::string& query)
    {
        const boost::filesystem::path copy = dir.Path() / page;
        boost::filesystem::copy_file(boost::filesystem::path(__FILE__).parent_path() / page, copy);
        return "file://" + copy.string() + "?" + query;
    }

    using WsBrowserBase = WsTest::WsServerFixture;

    class WsBrowser : public WsBrowserBase, public ::testing::WithParamInterface<bool>
    {
    };

    class WsBrowserPeer : public WsBrowserBase
    {
    };

    TEST_P(WsBrowser, ChromiumExchangesTextAndBinaryBothWays)
    {
        if (!boost::filesystem::exists(c_chromium))
        {
            GTEST_SKIP() << c_chromium << " is missing (Debian package chromium, scripts/install-deps.sh)";
        }
        const bool tls = GetParam();
        const int port =
            StartServer(OxWebSock::WebSockSrvOptions(0, "browser", tls ? OxWebSock::GetDefaultSockSrvSslConfig() : nullptr));
        ASSERT_GT(port, 0);

        TestSupport::ScratchDir dir("ws-browser");
        const std::string url =
            PageUrl(dir, "WsBrowserPage.html", std::string("url=") + (tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port));

        BrowserProcess browser;
        ASSERT_TRUE(browser.Start(url, tls)) << "no folder of its own for the browser under /tmp";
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

    // A sandboxed iframe sends the Origin "null", as a page loaded from a file does. A browser that
    // is not the server's engine is refused whatever its origin: the iframe's connection is closed
    // at accept, before its handshake (the browser reports 1006), and never offered to the
    // server's user. The page's own server, whose root is this
    // test (the browser is its child), hears what the iframe learnt.
    TEST_F(WsBrowserPeer, SandboxedIframeOfABrowserThatIsNotTheEngineIsRefused)
    {
        if (!boost::filesystem::exists(c_chromium))
        {
            GTEST_SKIP() << c_chromium << " is missing (Debian package chromium, scripts/install-deps.sh)";
        }
        TestSupport::ChildProcess engine({"/bin/sleep", "120"});
        ASSERT_TRUE(engine.Started());
        WsTest::Journal targetJournal;
        std::unique_ptr<WsTest::SrvPeer> targetPeer;
        std::unique_ptr<OxWebSock::WebSocketSrv> target;
        ASSERT_GT(StartServer(OxWebSock::WebSockSrvOptions(0, "report")), 0);
        OnUser([&]() {
            targetPeer = std::make_unique<WsTest::SrvPeer>(targetJournal);
            OxWebSock::WebSockSrvOptions options(0, "target");
            options.m_peerRoot = std::make_shared<OxWebSock::PeerRoot>();
            options.m_peerRoot->Set(engine.Pid());
            target = std::make_unique<OxWebSock::WebSocketSrv>(*targetPeer, options);
        });
        ASSERT_TRUE(targetJournal.WaitFor("srv listen"));

        TestSupport::ScratchDir dir("ws-iframe");
        const std::string url = PageUrl(dir, "WsIframePage.html",
                                        "report=ws://127.0.0.1:" + std::to_string(m_srvPeer->m_bound.Port()) +
                                            "&target=ws://127.0.0.1:" + std::to_string(targetPeer->m_bound.Port()));
        BrowserProcess browser;
        ASSERT_TRUE(browser.Start(url, false)) << "no folder of its own for the browser under /tmp";
        ASSERT_TRUE(browser.waitForStarted(10000));

        // As long as the exchange above allows: Chromium's start-up alone may take half a minute.
        EXPECT_TRUE(m_journal.WaitFor("in0 text iframe closed 1006", std::chrono::seconds(90))) << m_journal.Dump();
        EXPECT_TRUE(m_journal.With("in0 text iframe open").empty()) << m_journal.Dump();
        EXPECT_TRUE(m_journal.With("in0 text iframe text").empty()) << m_journal.Dump();
        EXPECT_TRUE(targetJournal.With("srv conn").empty()) << targetJournal.Dump();
        browser.KillAll();
        OnUser([&]() {
            target.reset();
            targetPeer.reset();
        });
    }

    INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsBrowser, ::testing::Values(false, true),
                             [](const auto& info) { return info.param ? "Wss" : "Ws"; });
}  // namespace
