#pragma once

// A self-contained test of the WebSocket server and client: one TLS server on 127.0.0.1 and a
// number of TLS clients in this process; over every connection both ends send the same sequence of
// pseudo-random packets in small bursts at random intervals, and each end checks that it receives
// exactly that sequence. A packet is computed from its index alone, so nothing is stored for the
// comparison.
//
//     mediahost /entry WebSockMainTest [<connections> [<packets> [<time-out ms>]]]
//
// The entry prints "Websocket client/server test: passed" (or "failed: ..." with the reason) and
// returns 0 when the test passed, 1 when it failed, 2 for unusable arguments.
//
// Thread: RunWsMainTest runs everything on a message thread "WebSocketThread" of its own and
// returns after that thread has ended; the test objects below live on a message thread and are
// public only for the tests of this folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "OxLogV2/Log.h"
#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WebSocketSrv.h"
#include "Utils/Random.h"
#include "iCore/MsgObject.h"

namespace OxWebSock
{
    // The entry's whole test with its fixed parameters; returns the printed text, the result line
    // and a line feed. Nothing in the system calls it.
    std::wstring ExecWsSockTest();

    namespace MainTest
    {
        struct WsTestResult
        {
            bool m_passed = false;
            std::wstring m_error;
        };

        struct TestProfile
        {
            std::int32_t m_minDelayMs = 30;
            std::int32_t m_maxDelayMs = 150;
            std::uint32_t m_minLength = 1;
            std::uint32_t m_maxLength = 256;
            std::uint32_t m_connections = 8;
            // Packets each end sends and must receive.
            std::uint32_t m_packets = 16;
            std::int32_t m_minBurst = 1;
            std::int32_t m_maxBurst = 3;
            // Unset: m_maxDelayMs * m_packets * 4.
            boost::optional<std::int32_t> m_timeoutMs;
        };

        // The packet of that index: odd draws give a binary message, even ones a text message, of
        // m_minLength..m_maxLength characters of the digits and ASCII letters.
        WsData GetWsDataForPkgIndex(std::int32_t index, std::uint32_t minLength, std::uint32_t maxLength);

        // Runs the test on its own message thread "WebSocketThread" and returns when that thread
        // has ended. Needs the Qt core application. Finalises the WebSocket thread at its end.
        WsTestResult RunWsMainTest(const TestProfile& profile);

        // The outcome as printed: "Websocket client/server test: passed\n", or with
        // "failed: \n<error> \n" in place of "passed".
        std::wstring ResultText(const WsTestResult& result);

        // One end of one connection. It sends the profile's packets on its own schedule and checks
        // what arrives; it reports {true} once when both counts are complete, and {false, reason}
        // for every fault it sees. Not owned by its thread: its creator destroys it.
        class WsTestTransp : public iCore::MsgObject, public IWebSockEvents
        {
        public:
            using CompletedFn = std::function<void(WsTestResult)>;

            // A client end. completedFn is required (hard assertion "completedFn").
            WsTestTransp(const TestProfile& profile, const WebSockOptions& options, const CompletedFn& completedFn);
            // The server end of a pending accepted connection.
            WsTestTransp(const TestProfile& profile, details::WebSockHandle& handle, const CompletedFn& completedFn);
            ~WsTestTransp() override;

            WsTestTransp(const WsTestTransp&) = delete;
            WsTestTransp& operator=(const WsTestTransp&) = delete;

            bool IsServerSide() const { return m_serverSide; }

            // IWebSockEvents
            void WsOnConnected(WebSocket& sock) override;
            void WsOnData(WebSocket& sock, const WsData& data) override;
            void WsOnError(WebSocket& sock, const WsError& error) override;

        private:
            WsTestTransp(const TestProfile& profile, bool serverSide, const CompletedFn& completedFn);
            void StartSendTimer();
            void SendStep();
            void CheckCompleted();
            void ReportFailure(const std::wstring& text);

            bool m_connected = false;
            bool m_completed = false;
            const bool m_serverSide;
            // Starts in the same state at every end, so every end follows the same schedule.
            Utils::Random m_random;
            const CompletedFn m_completedFn;
            const TestProfile m_profile;
            std::uint32_t m_sent = 0;
            std::uint32_t m_received = 0;
            std::unique_ptr<WebSocket> m_sock;
        };
    }  // namespace MainTest
}  // namespace OxWebSock
