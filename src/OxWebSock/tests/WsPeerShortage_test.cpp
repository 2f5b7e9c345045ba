// The peer check when this process runs short: with every descriptor in use but the one a
// connection takes, the check still judges it through what it keeps open; a check that cannot run
// at all (no descriptor, no memory) judges nobody, says so, and runs again after a pause. The tests
// that lower the descriptor limit do it in a death-test child (the program again, for that test
// alone), which ends with 0 or with its failures on standard error: the program's own limit stays.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxWebSock/PeerProcess.h"
#include "OxWebSock/tests/WsShellClient.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TcpSockets.h"

namespace
{
    using OxWebSock::ProcessId;
    using OxNet::PeerCheck::PeerVerdict;
    using OxNet::PeerCheck::TcpEnds;

    constexpr int c_guardMs = 30000;

    // What a death-test child found wrong; it ends the child once the test's objects are gone.
    class ChildFailures
    {
    public:
        // ok, for a caller that cannot go on without it.
        bool Check(bool ok, const std::string& what)
        {
            if (!ok)
            {
                m_text += "check failed: " + what + "\n";
            }
            return ok;
        }

        [[noreturn]] void Exit() const
        {
            std::cerr << m_text << std::flush;
            std::_Exit(m_text.empty() ? 0 : 1);
        }

    private:
        std::string m_text;
    };

    int HighestOpenDescriptor()
    {
        rlimit limit = {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        int highest = 0;
        for (int fd = 0; fd < 65536 && static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd)
        {
            highest = ::fcntl(fd, F_GETFD) != -1 ? fd : highest;
        }
        return highest;
    }

    // The descriptor limit lowered to `limit`, with every slot below it taken (by copies of
    // /dev/null) but, with oneFree, the highest of those that were free; the limit and the slots
    // are given back at Restore or when it goes. Descriptors at or above the limit stay usable: only
    // new ones must come from below it.
    class TightDescriptors
    {
    public:
        TightDescriptors(int limit, bool oneFree)
        {
            const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (source < 0 || ::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            {
                return;
            }
            m_fillers.push_back(source);
            rlimit tight = m_saved;
            tight.rlim_cur = static_cast<rlim_t>(limit);
            if (::setrlimit(RLIMIT_NOFILE, &tight) != 0)
            {
                return;
            }
            m_lowered = true;
            for (int fd = 0; (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;)
            {
                m_fillers.push_back(fd);
            }
            if (!oneFree)
            {
                return;
            }
            auto highest = m_fillers.end();
            for (auto it = m_fillers.begin(); it != m_fillers.end(); ++it)
            {
                if (*it < limit && (highest == m_fillers.end() || *it > *highest))
                {
                    highest = it;
                }
            }
            if (highest != m_fillers.end())
            {
                ::close(*highest);
                m_fillers.erase(highest);
                m_freed = true;
            }
        }
        ~TightDescriptors() { Restore(); }
        TightDescriptors(const TightDescriptors&) = delete;
        TightDescriptors& operator=(const TightDescriptors&) = delete;

        // Whether the limit is down and the slots are taken as asked.
        bool Ready(bool oneFree) const { return m_lowered && m_freed == oneFree; }

        void Restore()
        {
            if (m_lowered)
            {
                ::setrlimit(RLIMIT_NOFILE, &m_saved);
                m_lowered = false;
            }
            for (const int fd : m_fillers)
            {
                ::close(fd);
            }
            m_fillers.clear();
        }

    private:
        rlimit m_saved = {};
        std::vector<int> m_fillers;
        bool m_lowered = false;
        bool m_freed = false;
    };

    // An accepted connection of a listener of this process's, within the guard; -1 when none came.
    int AcceptWithin(int listener, std::uint16_t& clientPort)
    {
        pollfd p = {listener, POLLIN, 0};
        if (::poll(&p, 1, c_guardMs) != 1)
        {
            return -1;
        }
        sockaddr_in peer = {};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        clientPort = ntohs(peer.sin_port);
        return fd;
    }

    std::string VerdictText(const PeerVerdict& v)
    {
        return std::string(v.m_pass ? "pass" : "refused") + ", holder " + std::to_string(v.m_holder) + ", why \"" +
               v.m_why + "\"" + (v.m_noLiveRoot ? ", no live root" : "") + (v.m_notJudged ? ", not judged" : "");
    }

    bool SameVerdict(const PeerVerdict& a, const PeerVerdict& b)
    {
        return a.m_pass == b.m_pass && a.m_holder == b.m_holder && a.m_why == b.m_why &&
               a.m_noLiveRoot == b.m_noLiveRoot && a.m_notJudged == b.m_notJudged;
    }

    // Connections held by this process, the engine, the engine's child and an outsider, each to a
    // listener of its own (so that each accepted end is known to be whose), checked in one batch.
    void KeptCheckerJudgesWithNoDescriptorFree(ChildFailures& failures)
    {
        struct Listener
        {
            int fd = -1;
            int port = 0;
            ~Listener() { ::close(fd); }
        } listeners[4];
        for (Listener& l : listeners)
        {
            l.fd = TestSupport::ListenOnLoopback(4, l.port);
        }
        const auto dev = [&](int i) { return "/dev/tcp/127.0.0.1/" + std::to_string(listeners[i].port); };
        const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(listeners[0].port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        failures.Check(::connect(own, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, "own connection");
        // The engine holds one connection and its child (a subshell) another.
        TestSupport::ChildProcess engine({"/bin/bash", "-c",
                                          "exec 3<>" + dev(1) + "; ( exec 4<>" + dev(2) +
                                              "; echo helper $BASHPID; read -r _ <&4 ) & read -r _ <&3"});
        TestSupport::ChildProcess outsider({"/bin/bash", "-c", "exec 3<>" + dev(3) + "; read -r _ <&3"});
        const std::optional<std::string> helperLine = engine.ReadLine(c_guardMs);
        failures.Check(helperLine && helperLine->rfind("helper ", 0) == 0, "the engine's child started");
        const std::int64_t helper = helperLine ? std::atoll(helperLine->c_str() + 7) : 0;

        std::vector<TcpEnds> connections(4);
        std::vector<int> accepted;
        for (std::size_t i = 0; i < 4; ++i)
        {
            accepted.push_back(AcceptWithin(listeners[i].fd, connections[i].m_clientPort));
            failures.Check(accepted.back() >= 0, "connection " + std::to_string(i) + " accepted");
            connections[i].m_clientAddr = {127, 0, 0, 1};
            connections[i].m_serverAddr = {127, 0, 0, 1};
            connections[i].m_serverPort = static_cast<std::uint16_t>(listeners[i].port);
        }
        OxWebSock::PeerRoot root;
        root.Set(engine.Pid());
        const std::int64_t self = ::getpid();
        const std::int64_t uid = ::geteuid();
        const struct
        {
            const char* name;
            bool pass;
            std::int64_t holder;
            std::string why;
        } expected[] = {
            {"this process's", true, self, ""},
            {"the engine's", true, engine.Pid(), ""},
            {"the engine's child's", true, helper, ""},
            {"the outsider's", false, 0,
             "neither the engine process " + std::to_string(engine.Pid()) +
                 " nor one of its descendants holds the client's socket"},
        };

        const auto checker = OxNet::PeerCheck::CreatePeerChecker("/proc", self, uid);
        const std::vector<PeerVerdict> roomy = checker->Check(connections, root.Get());
        std::vector<std::vector<PeerVerdict>> tight;
        std::vector<PeerVerdict> oneOff;
        {
            TightDescriptors limit(HighestOpenDescriptor() + 2, false);
            failures.Check(limit.Ready(false), "no descriptor left");
            // Twice: the spare the first check gave up is held again for the second.
            tight.push_back(checker->Check(connections, root.Get()));
            tight.push_back(checker->Check(connections, root.Get()));
            oneOff = OxNet::PeerCheck::CheckPeers("/proc", connections, root.Get(), self, uid);
        }
        for (std::size_t i = 0; i < 4; ++i)
        {
            const auto& e = expected[i];
            const PeerVerdict& v = roomy.at(i);
            failures.Check(v.m_pass == e.pass && v.m_holder == e.holder && v.m_why == e.why && !v.m_notJudged,
                           std::string(e.name) + " connection with descriptors to spare: " + VerdictText(v));
            for (const std::vector<PeerVerdict>& kept : tight)
            {
                failures.Check(SameVerdict(kept.at(i), v),
                               std::string(e.name) + " connection, none free, kept checker: " + VerdictText(kept.at(i)));
            }
            const PeerVerdict& o = oneOff.at(i);
            failures.Check(!o.m_pass && o.m_notJudged && !o.m_noLiveRoot &&
                               o.m_why.find("Too many open files") != std::string::npos,
                           std::string(e.name) + " connection, none free, one-off check: " + VerdictText(o));
        }
        for (const int fd : accepted)
        {
            ::close(fd);
        }
        ::close(own);
    }

    TEST(WsPeerShortage, KeptCheckerJudgesWithNoDescriptorFree)
    {
        EXPECT_EXIT(
            {
                ChildFailures failures;
                KeptCheckerJudgesWithNoDescriptorFree(failures);
                failures.Exit();
            },
            ::testing::ExitedWithCode(0), "");
    }

    // ---- The server, with an engine of bash whose child connects.

    class WsPeerShortageServer : public WsTest::WsServerFixture
    {
    protected:
        int StartServer()
        {
            OxWebSock::WebSockSrvOptions options(0, "short");
            options.m_peerRoot = m_root;
            return WsServerFixture::StartServer(options);
        }

        // Records whose text holds `part`.
        static std::vector<std::wstring> RecordsWith(WsTest::LockedCapture& capture, const std::wstring& part)
        {
            std::vector<std::wstring> found;
            for (const std::wstring& text : capture.Texts())
            {
                if (text.find(part) != std::wstring::npos)
                {
                    found.push_back(text);
                }
            }
            return found;
        }

        static bool WaitForRecord(WsTest::LockedCapture& capture, const std::wstring& part)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_guardMs);
            while (RecordsWith(capture, part).empty())
            {
                if (std::chrono::steady_clock::now() > end)
                {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        }

        static std::string Narrow(const std::vector<std::wstring>& texts)
        {
            std::string out;
            for (const std::wstring& text : texts)
            {
                out += std::string(text.begin(), text.end()) + "\n";
            }
            return out;
        }

        // An engine whose child connects once the test writes to the FIFO `go` (opened here for
        // writing, so that the write needs no descriptor). The caller names it the root.
        struct Engine
        {
            Engine(const TestSupport::ScratchDir& dir, int port)
                : go((dir.Path() / "go").string()),
                  made(::mkfifo(go.c_str(), 0600) == 0),
                  process({"/bin/bash", "-c",
                           std::string(WsTest::c_shellClient) + "read -r _ <'" + go + "'; ( ws " + std::to_string(port) +
                               " 'engine hello' ) 2>/dev/null"}),
                  writer(::open(go.c_str(), O_RDWR | O_CLOEXEC))
            {
            }
            ~Engine() { ::close(writer); }

            bool Started() const { return made && process.Started() && writer >= 0; }
            bool Go() const { return ::write(writer, "go\n", 3) == 3; }

            const std::string go;
            const bool made;
            TestSupport::ChildProcess process;
            const int writer;
        };

        // The bodies of the tests below, run in their death-test children.
        void EngineGetsInWithOneFree(ChildFailures& failures);
        void CheckWithNoDescriptorWaits(ChildFailures& failures);

        OxWebSock::PeerRootPtr m_root = std::make_shared<OxWebSock::PeerRoot>();
    };

    // The engine's connection arrives while the server has exactly one descriptor free, which
    // accepting it takes: the check needs more (sock_diag's socket, the folders of /proc) and reads
    // them through what it keeps open, so the engine gets in and nobody is refused.
    void WsPeerShortageServer::EngineGetsInWithOneFree(ChildFailures& failures)
    {
        const auto capture = WsTest::LockedCapture::Install();
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer-one-free");
        Engine engine(dir, port);
        if (!failures.Check(engine.Started(), "engine started"))
        {
            return;
        }
        m_root->Set(engine.process.Pid());
        TightDescriptors limit(HighestOpenDescriptor() + 2, true);
        failures.Check(limit.Ready(true), "one descriptor free");
        failures.Check(engine.Go(), "engine told to connect");
        const std::string status = engine.process.ReadLine(c_guardMs).value_or("none");
        if (failures.Check(status == "status HTTP/1.1 101 Switching Protocols", "engine answered: " + status))
        {
            failures.Check(m_journal.WaitFor("in0 text engine hello"), "engine's text arrived:\n" + m_journal.Dump());
        }
        limit.Restore();
        failures.Check(RecordsWith(*capture, L"refused").empty(),
                       "no refusal:\n" + Narrow(RecordsWith(*capture, L"refused")));
    }

    TEST_F(WsPeerShortageServer, EngineGetsInWithOneDescriptorFree)
    {
#if defined(OX_ASAN)
        // The sanitizers' own checks (the first check of an object's dynamic type on the server's
        // threads among them) open descriptors, and misreport once none is left.
        GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
        EXPECT_EXIT(
            {
                ChildFailures failures;
                EngineGetsInWithOneFree(failures);
                failures.Exit();
            },
            ::testing::ExitedWithCode(0), "");
    }

    // With no descriptor at all for the check (the one free slot goes to the engine's connection,
    // and what the check keeps sits above the limit), the connection is not refused: it waits, the
    // log says once that the check could not run for a want of the server's own (then counts, at
    // most a record a second), and once descriptors are back the engine gets in.
    void WsPeerShortageServer::CheckWithNoDescriptorWaits(ChildFailures& failures)
    {
        const auto capture = WsTest::LockedCapture::Install();
        // The lowest free slot, taken before the server opens anything: the limit goes just above
        // it, so that all the server holds lies beyond.
        const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int port = StartServer();
        TestSupport::ScratchDir dir("ws-peer-none-free");
        Engine engine(dir, port);
        ::close(placeholder);
        if (!failures.Check(placeholder >= 0 && engine.Started(), "engine started"))
        {
            return;
        }
        m_root->Set(engine.process.Pid());
        TightDescriptors limit(placeholder + 1, true);
        failures.Check(limit.Ready(true), "one descriptor free");
        failures.Check(engine.Go(), "engine told to connect");
        if (!failures.Check(WaitForRecord(*capture, L"Peer check could not run: "),
                            "a record that the check could not run:\n" + Narrow(capture->Texts())))
        {
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        // The checks go on failing, counted: a record a second.
        failures.Check(WaitForRecord(*capture, L"Peer check still cannot run: "), "a record with counts");
        failures.Check(!engine.process.ReadLine(0).has_value(), "the engine waits, unanswered");
        limit.Restore();
        const std::string status = engine.process.ReadLine(c_guardMs).value_or("none");
        if (!failures.Check(status == "status HTTP/1.1 101 Switching Protocols", "engine answered: " + status))
        {
            return;
        }
        failures.Check(m_journal.WaitFor("in0 text engine hello"), "engine's text arrived:\n" + m_journal.Dump());
        failures.Check(WaitForRecord(*capture, L"Peer check runs again after "), "the end record");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        const std::vector<std::wstring> first = RecordsWith(*capture, L"Peer check could not run: ");
        failures.Check(first.size() == 1 && first[0].find(L"Too many open files") != std::wstring::npos &&
                           first[0].find(L"no verdict on the peer") != std::wstring::npos,
                       "one record of the want, naming it:\n" + Narrow(first));
        const std::vector<std::wstring> updates = RecordsWith(*capture, L"Peer check still cannot run: ");
        failures.Check(updates.size() <= static_cast<std::size_t>(seconds) + 1,
                       std::to_string(seconds) + " s, at most a record a second:\n" + Narrow(updates));
        failures.Check(RecordsWith(*capture, L"refused").empty(),
                       "no refusal:\n" + Narrow(RecordsWith(*capture, L"refused")));
    }

    TEST_F(WsPeerShortageServer, CheckWithNoDescriptorWaitsInsteadOfRefusing)
    {
#if defined(OX_ASAN)
        // The sanitizers' own checks (the first check of an object's dynamic type on the server's
        // threads among them) open descriptors, and misreport once none is left.
        GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
        EXPECT_EXIT(
            {
                ChildFailures failures;
                CheckWithNoDescriptorWaits(failures);
                failures.Exit();
            },
            ::testing::ExitedWithCode(0), "");
    }
}  // namespace
