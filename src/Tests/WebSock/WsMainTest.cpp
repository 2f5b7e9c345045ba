/*
 * Runs a WebSocket server and its clients from one message thread and checks the traffic in both
 * directions. The start of listening creates the clients, and each accepted connection adds a
 * server-side transport. Both ends send the same packet sequence, computed from the packet index,
 * so a receiver can check it without being told what was sent. Transports report through a
 * callback to the test object, which counts successes, keeps the first failure and breaks the
 * thread. The result may be read only after that thread has been joined.
 */
#include "Tests/WebSock/WsMainTest.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QSslKey>

#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/WsThread.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "RUV/ErrorsSubsystem.h"
#include "Tests/WebSock/WsEntrySupport.h"
#include "Utils/AppEntry.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"

namespace OxWebSock
{
    namespace MainTest
    {
        namespace
        {
            // The test object: the server, every transport of both ends, the time-out and the
            // verdict. Owned by its thread.
            class WebSockMainTest : public IWebSockSrvEvents, public iCore::MsgObject
            {
            public:
                // Holds the result by reference, and the destructor may still write to it, so the
                // result must outlive this object. The profile is copied.
                WebSockMainTest(WsTestResult& result, const TestProfile& profile)
                    : iCore::MsgObject(iCore::MsgObject::OwnedByThread),
                      m_log(OxLogV2::RootNode(), "WebSockMainTest"),
                      m_result(result),
                      m_profile(profile)
                {
                    const details::SockSrvSslConfigPtr ssl = GetDefaultSockSrvSslConfig();
                    m_log.Add(OxLogV2::g_info, "WebSockMainTest cfg: {}", ssl != nullptr);
                    // The configuration may be null, so its details are logged only when there is
                    // one; of the private key only the length is logged.
                    if (ssl)
                    {
                        m_log.Add(OxLogV2::g_info, "WebSockMainTest cfg: {}, key len: {}",
                                  ssl->m_sslConfiguration.isNull(), ssl->m_sslConfiguration.privateKey().length());
                    }
                    // Port 0 lets the system pick a free port, so a run does not depend on a fixed
                    // one; WsOnStartListen learns the real port.
                    m_srv = std::make_unique<WebSocketSrv>(
                        *this, WebSockSrvOptions(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0), "WebSocketSrv", ssl));
                    // The verdict starts as failed, so a thread that ends before all transports
                    // are done cannot count as a pass.
                    m_result.m_passed = false;

                    m_log.Add(OxLogV2::g_info, "Running timer to fail if exceeded...");
                    // Without a time-out of its own the profile gets four times its longest pause
                    // for each packet: 50 ms and 100 packets would give 50 * 100 * 4 = 20000 ms.
                    const std::int32_t timeoutMs =
                        m_profile.m_timeoutMs ? *m_profile.m_timeoutMs
                                              : m_profile.m_maxDelayMs * static_cast<std::int32_t>(m_profile.m_packets) * 4;
                    RunFunctor([this]() { Fail(L"Test failed with timeout."); }, timeoutMs, false);
                }

                // The order matters: the transports and the server must be gone before
                // FinalizeThreadApi counts the objects left, or their live sockets would be
                // reported as leaks.
                ~WebSockMainTest() override
                {
                    m_transports.clear();
                    m_srv.reset();
                    const WorkStats stats = OxWebSock::FinalizeThreadApi();
                    if (stats.m_isInitialized && stats.m_objectsLeft == 0)
                    {
                        return;
                    }
                    // A leak overturns a pass reported earlier. Its text is appended, so an
                    // earlier failure stays readable in front of it.
                    m_result.m_passed = false;
                    const std::wstring leak = stats.m_isInitialized
                                                  ? fmt::format(L"leaked sockets {}", stats.m_objectsLeft)
                                                  : std::wstring(L"(bad)");
                    m_result.m_error += fmt::format(L"\n{} \n", leak);
                }

                WebSockMainTest(const WebSockMainTest&) = delete;
                WebSockMainTest& operator=(const WebSockMainTest&) = delete;

                // IWebSockSrvEvents
                void WsOnStartListen(WebSocketSrv&, const OxNet::HostAddr& bound) override
                {
                    m_log.Add(OxLogV2::g_info, "Start listenning");
                    // Each connection has two transports here, its client end and its server end:
                    // 3 connections reserve room for 6.
                    m_transports.reserve(2 * m_profile.m_connections);
                    for (std::uint32_t i = 0; i < m_profile.m_connections; ++i)
                    {
                        const WebSockOptions options(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, bound.Port()),
                                                     GetDefaultSockSslConfig());
                        m_transports.push_back(std::make_unique<WsTestTransp>(m_profile, options, CompletedFn()));
                    }
                }

                void WsOnNewConnection(WebSocketSrv&, details::WebSockHandle& handle) override
                {
                    m_log.Add(OxLogV2::g_info, "New connection");
                    // The vector mixes both ends, so the accepted ones are counted by their flag.
                    // With 3 connections, a fourth accept finds 3 server sides and fails the test.
                    const std::size_t serverSide = static_cast<std::size_t>(
                        std::count_if(m_transports.begin(), m_transports.end(),
                                      [](const std::unique_ptr<WsTestTransp>& t) { return t->IsServerSide(); }));
                    // Every client connects once: one connection beyond their number is a fault.
                    if (serverSide >= m_profile.m_connections)
                    {
                        Fail(L"Too many server connections.");
                        return;
                    }
                    m_transports.push_back(std::make_unique<WsTestTransp>(m_profile, handle, CompletedFn()));
                }

                void WsOnServerError(WebSocketSrv&, const WsError& error) override
                {
                    m_log.Add(OxLogV2::g_info, L"Error: {}", error.m_text);
                    Fail(error.m_text);
                }

            private:
                WsTestTransp::CompletedFn CompletedFn()
                {
                    // The callback keeps a bare this. That holds because the transports belong to
                    // this object and are cleared in its destructor, so none of them outlives it.
                    return [this](WsTestResult result) { OnCompleted(result); };
                }

                // Called once for each transport that succeeds, but possibly several times for one
                // that fails. The pass is given when both ends of every connection have succeeded.
                void OnCompleted(const WsTestResult& result)
                {
                    if (!result.m_passed)
                    {
                        Fail(result.m_error);
                        return;
                    }
                    ++m_completed;
                    // With 2 connections 4 successes are expected: the third returns below without
                    // a verdict, the fourth sets the pass.
                    const std::size_t expected = 2 * static_cast<std::size_t>(m_profile.m_connections);
                    if (m_completed > m_transports.size())
                    {
                        Fail(L"Completed more sockets than exist.");
                        return;
                    }
                    // Once m_failed is set, late successes of other transports must not turn the
                    // verdict back into a pass.
                    if (m_completed < expected || m_failed)
                    {
                        return;
                    }
                    m_result.m_passed = true;
                    AsyncExit();
                }

                // The first failure names the outcome (later ones are mostly its consequences, such
                // as the peers' disconnects), and clears a pass reported before it.
                void Fail(const std::wstring& text)
                {
                    if (!m_failed)
                    {
                        m_result.m_error = text;
                    }
                    m_failed = true;
                    m_result.m_passed = false;
                    AsyncExit();
                }

                // The break is posted because the callers are mostly inside a callback of a
                // transport or socket, which must return before those objects are destroyed. The
                // functor captures nothing, so it does not depend on this object.
                void AsyncExit()
                {
                    PutFunctor([]() { iCore::CurrentMsgThread().Break(); });
                }

                OxLogV2::Log m_log;
                WsTestResult& m_result;
                std::size_t m_completed = 0;
                // Set by the first failure and not cleared again; it guards both the error text
                // and the verdict.
                bool m_failed = false;
                const TestProfile m_profile;
                std::unique_ptr<WebSocketSrv> m_srv;
                // Both ends of all connections in order of creation. A transport stays here after
                // its success, since closing it early would disconnect a peer that is still
                // sending or receiving.
                std::vector<std::unique_ptr<WsTestTransp>> m_transports;
            };

            // These limits apply to the command line only; RunWsMainTest takes a profile as it is.
            constexpr std::uint32_t c_mainTestMaxConnections = 64;
            constexpr std::uint32_t c_mainTestMaxPackets = 10000;
            constexpr int c_mainTestMaxTimeoutMs = 600000;

            int RunWebSockMainTestEntry(const Utils::ArgStringList& args)
            {
                std::unique_ptr<PelionVdi::Common::ServerEntryObj> entry =
                    DiagEntries::StartEntry("WebSockMainTest");
                if (!entry)
                {
                    return DiagWs::c_exitBadSetup;
                }
                TestProfile profile;
                const std::string connections = DiagWs::ExtractArg(args, 0);
                const std::string packets = DiagWs::ExtractArg(args, 1);
                const std::string timeout = DiagWs::ExtractArg(args, 2);
                // An empty text keeps the profile's default, while an unusable one gives an empty
                // optional. So "0" or "65" connections are refused and not replaced by the
                // default.
                const boost::optional<int> c =
                    connections.empty() ? boost::optional<int>(static_cast<int>(profile.m_connections))
                                        : DiagWs::ParseBoundedInt(connections, 1, c_mainTestMaxConnections);
                const boost::optional<int> p = packets.empty()
                                                   ? boost::optional<int>(static_cast<int>(profile.m_packets))
                                                   : DiagWs::ParseBoundedInt(packets, 1, c_mainTestMaxPackets);
                // Here 0 means that no time-out was given. It cannot clash with a typed value,
                // because a typed "0" is below the lower bound and refused; m_timeoutMs then stays
                // unset and the test object computes its limit.
                const boost::optional<int> t =
                    timeout.empty() ? boost::optional<int>(0) : DiagWs::ParseBoundedInt(timeout, 1, c_mainTestMaxTimeoutMs);
                if (!c || !p || !t)
                {
                    const std::string reason = fmt::format(
                        "arguments are [connections 1..{}] [packets 1..{}] [time-out ms 1..{}]",
                        c_mainTestMaxConnections, c_mainTestMaxPackets, c_mainTestMaxTimeoutMs);
                    OxLogV2::RootNode().Add(OxLogV2::g_error, "WebSockMainTest: {}", reason);
                    DiagWs::PrintLine("WebSockMainTest: bad arguments: " + reason);
                    return DiagWs::c_exitBadArgs;
                }
                profile.m_connections = static_cast<std::uint32_t>(*c);
                profile.m_packets = static_cast<std::uint32_t>(*p);
                if (*t > 0)
                {
                    profile.m_timeoutMs = *t;
                }
                const WsTestResult result = RunWsMainTest(profile);
                const std::string text = Utils::WstringToUtf8(ResultText(result));
                // The text is written by its length and not as a format, so a percent sign in an
                // error message does no harm.
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
                return result.m_passed ? DiagWs::c_exitPassed : DiagWs::c_exitFailed;
            }

            Utils::AppEntryItem g_webSockMainTestEntry("WebSockMainTest", &RunWebSockMainTestEntry, false);
        }  // namespace

        // Sender and receiver both call this, so the packet may depend on nothing but the
        // arguments. The generator is made anew for each call and seeded from the index: index 0
        // gives seed 17, index 1 gives 20. Any outside state, such as the transport's own
        // m_random, would make the two ends disagree.
        WsData GetWsDataForPkgIndex(std::int32_t index, std::uint32_t minLength, std::uint32_t maxLength)
        {
            Utils::Random random(static_cast<std::uint32_t>(index) * 3u + 17u);
            const std::uint32_t kind = random.Next(0xFFFFFFFFu);
            // maxLength must not be below minLength, or the unsigned difference wraps to a huge
            // number. Lengths of 10 and 20 pass 11 to Next; equal lengths pass 1.
            const std::uint32_t length = minLength + random.Next(maxLength - minLength + 1u);
            const std::string chars = random.RandomString(static_cast<int>(length));
            // An odd draw makes a binary message, an even one a text message, so a run can
            // exercise both kinds over the same connection.
            if (kind % 2 == 1)
            {
                return WsData(Utils::ByteArray(chars));
            }
            return WsData(Utils::LocaleStringToUnicode(chars));
        }

        WsTestResult RunWsMainTest(const TestProfile& profile)
        {
            WsTestResult result;
            // The call returns after the thread has ended, so the captured references stay valid
            // and the result already includes the leak check of the destructor. The thread owns
            // the new object, hence no delete here.
            DiagWs::RunMsgThread("WebSocketThread", [&]() { (void)new WebSockMainTest(result, profile); });
            return result;
        }

        std::wstring ResultText(const WsTestResult& result)
        {
            const std::wstring outcome =
                result.m_passed ? std::wstring(L"passed") : fmt::format(L"failed: \n{} \n", result.m_error);
            return fmt::format(L"Websocket client/server test: {}\n", outcome);
        }

        // Shared part of the two public constructors. They create the socket in their own bodies,
        // when all fields set here are ready, because the socket receives *this as the target of
        // its events. The test object's vector owns the transport, not the thread.
        WsTestTransp::WsTestTransp(const TestProfile& profile, bool serverSide, const CompletedFn& completedFn)
            : iCore::MsgObject(iCore::MsgObject::NotOwnedByThread),
              m_serverSide(serverSide),
              m_completedFn(completedFn),
              m_profile(profile)
        {
            // The callback is later called without a check, so an empty one has to be caught here.
            RUV_ASSERT(completedFn);
        }

        WsTestTransp::WsTestTransp(const TestProfile& profile, const WebSockOptions& options,
                                   const CompletedFn& completedFn)
            : WsTestTransp(profile, false, completedFn)
        {
            m_sock = std::make_unique<WebSocket>(*this, options);
        }

        WsTestTransp::WsTestTransp(const TestProfile& profile, details::WebSockHandle& handle,
                                   const CompletedFn& completedFn)
            : WsTestTransp(profile, true, completedFn)
        {
            m_sock = std::make_unique<WebSocket>(*this, handle);
        }

        // Ends the socket while the rest of the object is still whole, since the socket refers to
        // it for its events.
        WsTestTransp::~WsTestTransp() { m_sock.reset(); }

        // Sending starts here for either end. A second event is refused because it would start a
        // second chain of send timers beside the first.
        void WsTestTransp::WsOnConnected(WebSocket& sock)
        {
            if (m_connected)
            {
                ReportFailure(L"Socket is already connected.");
                return;
            }
            // m_sock is assigned only after the socket's constructor has returned, so an event
            // raised from inside that constructor would also end up here as a mismatch.
            if (&sock != m_sock.get())
            {
                ReportFailure(L"Socket owner address mismatch in WsOnConnected().");
                return;
            }
            m_connected = true;
            StartSendTimer();
        }

        void WsTestTransp::WsOnData(WebSocket& sock, const WsData& data)
        {
            if (&sock != m_sock.get())
            {
                ReportFailure(L"Socket owner address mismatch in WsOnData().");
                return;
            }
            // The peer sends exactly m_packets: one more is a fault.
            if (m_received >= m_profile.m_packets)
            {
                ReportFailure(L"More packages came to WsOnData() than expected.");
                return;
            }
            // The number received so far is the index of the packet now due: after 5 good packets
            // the next must equal the one built for index 5. Lost or swapped packets thus show up
            // as wrong data.
            if (data != GetWsDataForPkgIndex(static_cast<std::int32_t>(m_received), m_profile.m_minLength,
                                             m_profile.m_maxLength))
            {
                ReportFailure(fmt::format(L"Wrong socket data came for data index: {} \n", m_received));
                return;
            }
            ++m_received;
            CheckCompleted();
        }

        // Any error is a failure, even a disconnect after this end has finished, so both ends must
        // stay open until the test object destroys them.
        void WsTestTransp::WsOnError(WebSocket& sock, const WsError& error)
        {
            const std::wstring prefix =
                &sock != m_sock.get() ? std::wstring(L"Socket owner address mismatch in WsOnError().\n") : std::wstring();
            ReportFailure(prefix + error.m_text);
        }

        // Forms a chain with SendStep: each step arms the next timer, so one is pending at a time,
        // and the chain stops when m_sent reaches m_packets.
        void WsTestTransp::StartSendTimer()
        {
            if (m_sent >= m_profile.m_packets)
            {
                return;
            }
            // Bounds of 5 and 20 ms pass 16 to Next and add the draw to 5. The draw comes from
            // m_random, so the timing has no influence on the packet contents.
            const std::int32_t delay =
                m_profile.m_minDelayMs +
                static_cast<std::int32_t>(m_random.Next(static_cast<std::uint32_t>(m_profile.m_maxDelayMs - m_profile.m_minDelayMs + 1)));
            RunFunctor([this]() { SendStep(); }, delay, false);
        }

        void WsTestTransp::SendStep()
        {
            const std::uint32_t burst = static_cast<std::uint32_t>(
                m_profile.m_minBurst +
                static_cast<std::int32_t>(m_random.Next(static_cast<std::uint32_t>(m_profile.m_maxBurst - m_profile.m_minBurst + 1))));
            // The last burst is cut to what remains: with 100 packets, 98 sent and a burst of 5,
            // two go out. This cap keeps m_sent from passing m_packets, so the subtraction cannot
            // wrap.
            const std::uint32_t count = std::min(burst, m_profile.m_packets - m_sent);
            for (std::uint32_t i = 0; i < count; ++i)
            {
                // The index is the number sent so far and must rise by one for each packet, in
                // step with the receiver's count.
                m_sock->Send(GetWsDataForPkgIndex(static_cast<std::int32_t>(m_sent), m_profile.m_minLength,
                                                  m_profile.m_maxLength));
                ++m_sent;
            }
            // The peer's packets may all have arrived before the last own one is sent, so success
            // can fall due here as well as in WsOnData. The exit it may cause is only posted, so
            // this object still exists for the next call.
            CheckCompleted();
            StartSendTimer();
        }

        void WsTestTransp::CheckCompleted()
        {
            if (m_completed || m_sent < m_profile.m_packets || m_received < m_profile.m_packets)
            {
                return;
            }
            // Set before the callback runs, so that success is reported once, however often this
            // check is called.
            m_completed = true;
            m_completedFn(WsTestResult{true, std::wstring()});
        }

        // Leaves m_completed alone, so a transport can report several failures, or one after its
        // success; the test object sorts out which counts.
        void WsTestTransp::ReportFailure(const std::wstring& text) { m_completedFn(WsTestResult{false, text}); }
    }  // namespace MainTest

    // Blocks the caller until the test thread has ended; the profile's own defaults apply.
    std::wstring ExecWsSockTest() { return MainTest::ResultText(MainTest::RunWsMainTest(MainTest::TestProfile())); }
}  // namespace OxWebSock
